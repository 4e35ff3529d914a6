/*
 * Puts the noise reduction behind a caller-owned block whose contents are checked on entry. Init
 * must come first: it clears the block, loads default parameters, builds the transform plan inside
 * the block and stamps the magic word that the parameter calls and apply look for. Apply also
 * tests the two guards, advances the shared frame counter and hands the channels to the per-frame
 * processing. The parameters set here are read there on the next frame.
 */
#include "vocis/record/src_lib/src_rnr/vocis_rnr_api.h"

#include <cstring>

#include "vocis/common/state_offset.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_state.h"

using namespace vocis::record::rnr;

namespace {

const vocis_version_info g_vocis_rnr_version = {"rvds4.0", "VOCIS RECORD V1.0.0 RNR",
                                                __DATE__ " " __TIME__};

// 4 microphones run one channel, 3 as many as the output has (at most the three channel
// states); -1 when that does not fit.
int32_t channel_count(int32_t mics, int32_t out_channels) {
  if (mics == 4) return 1;
  if (mics == 3) return out_channels >= 1 && out_channels <= 3 ? out_channels : -1;
  // One or two microphones map to as many channels; init has already refused counts outside 1 to
  // 4.
  return mics;
}

// Reports the first value out of range. The depth range matters beyond tuning: the 48 kHz gain
// rule indexes its floor table with depth - 2, so 2 to 20 gives 0 to 18. tiny_level is not tested.
int32_t check_params(const record_rnr_params& p) {
  if (p.nr_depth < 2 || p.nr_depth > 20) return RECORD_RNR_ERR_DEPTH;
  if (p.noise_threshold_db < -80 || p.noise_threshold_db > -20) return RECORD_RNR_ERR_THRESHOLD;
  if (p.level_check_off != 0 && p.level_check_off != 1) return RECORD_RNR_ERR_LEVEL_CHECK;
  if (p.noise_band_count < 45 || p.noise_band_count > 65) return RECORD_RNR_ERR_BAND_COUNT;
  return 0;
}

// Values are kept twice: the 32-bit words serve get_params, the 16-bit fields serve the
// processing. tiny_level exists only as a word, which the small-sample step reads. Within the
// ranges of check_params the narrowing loses nothing.
void store_params(state_block& s, const record_rnr_params& p) {
  s.params[kDepth] = p.nr_depth;
  s.params[kThreshold] = p.noise_threshold_db;
  s.params[kLevelCheckOff] = p.level_check_off;
  s.params[kNoiseBandCount] = p.noise_band_count;
  s.params[kTinyLevel] = p.tiny_level;
  s.depth = static_cast<int16_t>(p.nr_depth);
  s.threshold = static_cast<int16_t>(p.noise_threshold_db);
  s.level_check_off = static_cast<int16_t>(p.level_check_off);
  s.noise_band_limit = static_cast<int16_t>(p.noise_band_count);
}

bool guards_intact(const state_block& s) {
  return s.head_guard == RECORD_RNR_GUARD && s.tail_guard == RECORD_RNR_GUARD;
}

}  // namespace

extern "C" {

// Init loads the library defaults, so a frame before the first set_params never reads a zero
// depth (the 48 kHz gain floor is indexed by it); all three channels start from the same noise
// state.
int32_t record_record_vocis_rnr_init(record_rnr_state* state, int32_t rate_index, int32_t mic_count,
                                     int32_t out_channels) {
  if (!state) return RECORD_RNR_ERR_NULL_STATE;
  if (rate_index != 1 && rate_index != 2) return RECORD_RNR_ERR_RATE;
  if (mic_count < 1 || mic_count > 4) return RECORD_RNR_ERR_MICS;
  const int32_t channels = channel_count(mic_count, out_channels);
  if (channels < 0) return RECORD_RNR_ERR_MICS;
  // The arguments are checked before this point, so a refused init leaves an already running block
  // untouched.
  std::memset(state, 0, sizeof *state);
  state_block& s = block(state);
  s.rate_index = rate_index;
  s.channels = static_cast<int16_t>(channels);
  // The window spans two frames, 960 or 320 samples, and the next power of two above it is the
  // transform length; the processing pads the difference with zeros.
  s.fft_len = rate_index == 2 ? 1024 : 512;
  s.win_len = rate_index == 2 ? 960 : 320;
  s.bands = kBands;
  for (record_rnr_channel& c : s.channel) {
    record_record_fnr_init_bark_noise(c);
    record_record_fnr_init_music(c.music);
  }
  store_params(s, record_record_g_vocis_rnr_params);
  // Needs fft_len set above. The plan lives in the block's own memory and is kept as an offset
  // from the block's start, which fft_cfg turns back into a pointer.
  s.fft_cfg =
      vocis::state_offset(&s, record_record_vocis_fft_fft_alloc_r2c_int32(s.fft_len, s.fft_memory));
  s.magic = RECORD_RNR_MAGIC;
  s.head_guard = s.tail_guard = RECORD_RNR_GUARD;
  return 0;
}

int32_t record_record_vocis_rnr_set_params(record_rnr_state* state, const record_rnr_params* params,
                                           int8_t hlpf_switch) {
  if (!state) return RECORD_RNR_ERR_NULL_STATE;
  if (!params) return RECORD_RNR_ERR_NULL_PARAMS;
  state_block& s = block(state);
  if (s.magic != RECORD_RNR_MAGIC) return RECORD_RNR_ERR_MAGIC;
  // All values are checked before one is stored, so a refused set leaves the previous parameters
  // in force.
  if (const int32_t r = check_params(*params); r != 0) return r;
  store_params(s, *params);
  s.hlpf_switch = hlpf_switch;
  return 0;
}

// tiny_level and reserved in the caller's structure are left as they were.
int32_t record_record_vocis_rnr_get_params(const record_rnr_state* state, record_rnr_params* out) {
  if (!state) return RECORD_RNR_ERR_NULL_STATE;
  if (!out) return RECORD_RNR_ERR_NULL_PARAMS;
  const state_block& s = block(state);
  if (s.magic != RECORD_RNR_MAGIC) return RECORD_RNR_ERR_MAGIC;
  out->nr_depth = s.params[kDepth];
  out->noise_threshold_db = s.params[kThreshold];
  out->level_check_off = s.params[kLevelCheckOff];
  out->noise_band_count = s.params[kNoiseBandCount];
  return 0;
}

int32_t record_record_vocis_rnr_apply(record_rnr_state* state, const int32_t* in0,
                                      const int32_t* in1, const int32_t* in2, int32_t* out0,
                                      int32_t* out1, int32_t* out2) {
  if (!state) return RECORD_RNR_ERR_NULL_STATE;
  state_block& s = block(state);
  if (s.magic != RECORD_RNR_MAGIC) return RECORD_RNR_ERR_MAGIC;
  const int32_t* const in[3] = {in0, in1, in2};
  int32_t* const out[3] = {out0, out1, out2};
  // Only the channels in use need pointers; the rest may be null. These tests precede the counter,
  // so a refused call does not count as a frame.
  for (int c = 0; c < s.channels; ++c) {
    if (!in[c]) return RECORD_RNR_ERR_NULL_INPUT;
    if (!out[c]) return RECORD_RNR_ERR_NULL_OUTPUT;
  }
  if (!guards_intact(s)) return RECORD_RNR_ERR_GUARD;
  // The first frame after init is number 1, on which the smoothing and gain rules skip their
  // memory; numbers below 10 select the start-up speech test.
  s.frame_count = s.frame_count >= kCounterWrap ? kCounterRestart : s.frame_count + 1;
  return record_record_vocis_fnr_process(s, in, out);
}

int32_t record_record_vocis_rnr_get_version(const vocis_version_info** version) {
  if (!version) return RECORD_RNR_ERR_VERSION_NULL;
  *version = &g_vocis_rnr_version;
  return 0;
}

}  // extern "C"
