#include <cstring>

#include "vocis/anr/src_lib/inc/vocis_ipc_anr.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/state_offset.h"

using vocis::anr::state;

const vocis_anr_params_default g_vocis_anr_params = {{0, 1, 25, 32767, 25, 0, 0, 0, 1, 0}, {}};

namespace {

const vocis_version_info g_vocis_anr_version = {"DS-5_RVDS4.0", "VOCIS IPC V1.0.0 ANR",
                                                __DATE__ " " __TIME__};

struct rate_setup {
  int32_t fft_len, win_len, frame_len, bands, order;
};
constexpr rate_setup kRates[2] = {{256, 160, 80, 24, 8}, {512, 320, 160, 30, 9}};

state* valid_state(void* handle) {
  auto* s = static_cast<state*>(handle);
  return s->magic == VOCIS_ANR_MAGIC ? s : nullptr;
}

void copy_params(state& s, const vocis_anr_params& p, bool with_rate) {
  const uint8_t rate = s.params.rate_index;
  s.params = p;
  s.params.reserved = 0;
  if (!with_rate) s.params.rate_index = rate;
}

}  // namespace

extern "C" {

int32_t vocis_ipc_anr_check(const vocis_anr_params* p, int32_t check_rate) {
  if (check_rate && p->rate_index > 1) return VOCIS_ANR_ERR_RATE;
  if (p->hpf_switch > 1) return VOCIS_ANR_ERR_HPF;
  if (static_cast<uint16_t>(p->nr_intensity) > 25) return VOCIS_ANR_ERR_INTENSITY;
  if (p->low_band_weight < 16384) return VOCIS_ANR_ERR_LOW_BAND_WEIGHT;
  if (p->vad_noise_level_db < 10 || p->vad_noise_level_db > 30) return VOCIS_ANR_ERR_VAD_LEVEL;
  if (static_cast<uint16_t>(p->noise_floor_bias) > 1024) return VOCIS_ANR_ERR_FLOOR_BIAS;
  if (static_cast<uint16_t>(p->high_band_noise_slope) > 24567 || p->high_band_atten < 0)
    return VOCIS_ANR_ERR_HIGH_BAND;
  if (p->music_probe_switch > 1) return VOCIS_ANR_ERR_MUSIC_SWITCH;
  return 0;
}

int32_t vocis_ipc_anr_get_size(int32_t* size) {
  if (size == nullptr) return VOCIS_ANR_ERR_SIZE_NULL;
  *size = VOCIS_ANR_MEM_SIZE;
  return 0;
}

int32_t vocis_ipc_anr_init(void** handle, void* mem, int32_t mem_size,
                           const vocis_anr_params* params) {
  if (handle == nullptr) return VOCIS_ANR_ERR_HANDLE_NULL;
  if (mem == nullptr) return VOCIS_ANR_ERR_MEM_NULL;
  if (params == nullptr) return VOCIS_ANR_ERR_PARAMS_NULL;
  if (const int32_t ret = vocis_ipc_anr_check(params, 1); ret != 0) return ret;
  if (mem_size < VOCIS_ANR_MEM_SIZE) return VOCIS_ANR_ERR_MEM_SIZE;

  auto* s = vocis::state_at<state>(mem, vocis::state_align(mem, 0, 8));
  std::memset(static_cast<void*>(s), 0, VOCIS_ANR_STATE_SIZE);
  copy_params(*s, *params, true);
  const rate_setup& r = kRates[s->params.rate_index];
  s->fft_len = r.fft_len;
  s->win_len = r.win_len;
  s->frame_len = r.frame_len;
  s->bands = r.bands;
  if (vocis_fft_init_c_sc32(vocis::anr::fft_spec(*s), r.order) != 0) return VOCIS_ANR_ERR_FFT;
  s->tonal.sum_ref = 0x158000;
  s->tonal.theta_max = 0x160000;
  s->tonal.theta_min = 0x140000;
  for (int16_t& q : s->gain_smooth) q = vocis::anr::kGainSmoothInit;
  s->magic = VOCIS_ANR_MAGIC;
  *handle = s;
  return 0;
}

int32_t vocis_ipc_anr_apply(void* handle, const int16_t* in, int16_t* out) {
  if (handle == nullptr) return VOCIS_ANR_ERR_HANDLE_NULL;
  if (in == nullptr) return VOCIS_ANR_ERR_IN_NULL;
  if (out == nullptr) return VOCIS_ANR_ERR_OUT_NULL;
  state* s = valid_state(handle);
  if (s == nullptr) return VOCIS_ANR_ERR_MAGIC;
  vocis::anr::vocis_ipc_anr_process(*s, in, out);
  return 0;
}

int32_t vocis_ipc_anr_set_params(void* handle, const vocis_anr_params* params) {
  if (handle == nullptr) return VOCIS_ANR_ERR_HANDLE_NULL;
  if (params == nullptr) return VOCIS_ANR_ERR_PARAMS_NULL;
  state* s = valid_state(handle);
  if (s == nullptr) return VOCIS_ANR_ERR_MAGIC;
  if (const int32_t ret = vocis_ipc_anr_check(params, 0); ret != 0) return ret;
  copy_params(*s, *params, false);
  return 0;
}

int32_t vocis_ipc_anr_get_params(void* handle, vocis_anr_params* params) {
  if (handle == nullptr) return VOCIS_ANR_ERR_HANDLE_NULL;
  if (params == nullptr) return VOCIS_ANR_ERR_PARAMS_NULL;
  state* s = valid_state(handle);
  if (s == nullptr) return VOCIS_ANR_ERR_MAGIC;
  *params = s->params;
  return 0;
}

int32_t vocis_ipc_anr_get_version(const vocis_version_info** version) {
  if (version == nullptr) return VOCIS_ANR_ERR_VERSION_NULL;
  *version = &g_vocis_anr_version;
  return 0;
}

}  // extern "C"
