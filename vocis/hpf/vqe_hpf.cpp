// The "hpf" enhancement module: one second-order section per instance, its coefficient rows chosen
// by the work rate and the cut-off.
#include <cstdlib>

#include "mpi/diag.h"
#include "qv_vqe_hpf.h"
#include "vocis_hpf.h"

namespace {

// State of one stream. The coefficient pointers refer to rows of the constant tables and are not
// owned, so freeing the instance releases all of it. Two channels need two instances, or their
// histories would mix.
struct HpfInstance {
  int32_t reserved;
  const int32_t* coef_a;
  const int32_t* coef_b;
  int16_t x_hist[2];
  int32_t y_hist[2];
};

struct RateTables {
  int32_t rate;
  const vocis_hpf_row* a;
  const vocis_hpf_row* b;
};

constexpr RateTables kRates[VOCIS_HPF_RATES] = {
    {8000, g_vocis_hpf_coef_a_8k, g_vocis_hpf_coef_b_8k},
    {11025, g_vocis_hpf_coef_a_11k, g_vocis_hpf_coef_b_11k},
    {12000, g_vocis_hpf_coef_a_12k, g_vocis_hpf_coef_b_12k},
    {16000, g_vocis_hpf_coef_a_16k, g_vocis_hpf_coef_b_16k},
    {22050, g_vocis_hpf_coef_a_22k, g_vocis_hpf_coef_b_22k},
    {48000, g_vocis_hpf_coef_a_48k, g_vocis_hpf_coef_b_48k},
};

constexpr int32_t kPresetFreq = 120;

// Turns the cut-off into a row number from 0 to 2, which must match the row order of the
// coefficient tables. With usr_mode 0 the requested frequency is ignored and overwritten.
int32_t hpf_get_index(qv_hpf_cfg& cfg, int32_t* index) {
  if (cfg.usr_mode == 0) {
    cfg.hpf_freq = kPresetFreq;
    *index = 1;
    return 0;
  }
  switch (cfg.hpf_freq) {
    case 80:
      *index = 0;
      return 0;
    case 120:
      *index = 1;
      return 0;
    case 150:
      *index = 2;
      return 0;
    default:
      QV_DIAG("VQEV2 HPF unsupported freq(%d)\n", cfg.hpf_freq);
      return -1;
  }
}

// The rate must match exactly: 44100 fails although 48000 is listed. index has to be a valid row
// already; 16000 with index 1 selects {kOne, 32436737, -15695571} as the denominator.
int32_t qv_hpf_get_config(HpfInstance& inst, int32_t sample_rate, int32_t index) {
  for (const RateTables& t : kRates) {
    if (t.rate == sample_rate) {
      inst.coef_a = t.a[index];
      inst.coef_b = t.b[index];
      return 0;
    }
  }
  QV_DIAG("VQE HPF unsupported samplerate(%d)\n", sample_rate);
  return -1;
}

const vqe_module_handle g_audio_hpf_work_handle = {
    "hpf", 0, nullptr, vqe_hpf_init, vqe_hpf_process, vqe_hpf_deinit, 0};

}  // namespace

extern "C" {

const vqe_module_handle* qv_vqe_hpf_get_handle(void) { return &g_audio_hpf_work_handle; }

int32_t vqe_hpf_init(void** instance, int32_t sample_rate, const void* config) {
  if (instance == nullptr || config == nullptr) {
    QV_DIAG("hpf_handle or hpf_config is empty!\n");
    return -1;
  }
  const auto* module = static_cast<const vqe_module_config*>(config);
  if (module->module_cfg == nullptr) {
    QV_DIAG("param is empty!\n");
    return -1;
  }
  // Zeroed memory clears both histories, so the filter starts as if after silence.
  auto* inst = static_cast<HpfInstance*>(std::calloc(1, sizeof(HpfInstance)));
  if (inst == nullptr) {
    QV_DIAG("malloc fail!\n");
    return -1;
  }
  // The preset writes its cut-off back, so the caller's configuration shows what runs.
  auto& cfg = *const_cast<qv_hpf_cfg*>(static_cast<const qv_hpf_cfg*>(module->module_cfg));
  int32_t index = 0;
  // The rate lookup runs only once index is known to be valid. On failure *instance is left
  // untouched.
  if (hpf_get_index(cfg, &index) != 0 || qv_hpf_get_config(*inst, sample_rate, index) != 0) {
    QV_DIAG("qv_hpf_get_config fail!\n");
    std::free(inst);
    return -1;
  }
  *instance = inst;
  return 0;
}

int32_t vqe_hpf_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr || in == nullptr || out == nullptr) return -1;
  auto* inst = static_cast<HpfInstance*>(instance);
  // len counts bytes, so 320 means 160 samples. The histories are updated in place, so a stream's
  // frames must arrive in order.
  vocis_hpf_vqe_commen(in->data, out->data, inst->coef_a, inst->coef_b, inst->x_hist, inst->y_hist,
                       in->len / 2);
  out->len = in->len;
  out->ref = in->ref;
  return 0;
}

// A null instance is accepted, because free ignores it.
int32_t vqe_hpf_deinit(void* instance) {
  std::free(instance);
  return 0;
}

}  // extern "C"
