/*
 * Adapts the gain control library to the module interface of the enhancement chain. Init turns the
 * configuration into library parameters, allocates the instance and the library's memory block,
 * and publishes the instance only once both are ready. Process then cuts a chain frame into
 * library frames and runs the library on each, writing narrow or wide output as fixed at init.
 * Deinit takes the instance back, so it must come after the last process call.
 */
#include "vocis/agc/vqe_agc.h"

#include <cstdlib>

#include "mpi/diag.h"
#include "vocis/common/vqe_adapter.h"
#include "vocis/agc/src_lib/inc/vocis_agc.h"

namespace {

static_assert(vocis::adapter::talk_frame(8000) == VOCIS_AGC_FRAME_8K &&
              vocis::adapter::talk_frame(16000) == VOCIS_AGC_FRAME_16K);

// The user's values, or the work mode's preset.
void choose_params(const vqe_module_config& cfg, vocis_agc_params& p) {
  // A null module_cfg or a usr_mode of 0 falls through to the work mode's preset.
  const auto* user = static_cast<const qv_agc_cfg*>(cfg.module_cfg);
  if (user != nullptr && user->usr_mode != 0) {
    p.target_level = user->target_level;
    p.noise_floor = user->noise_floor;
    p.max_gain = user->max_gain;
    p.adjust_speed = user->adjust_speed;
    p.improve_snr = user->improve_snr;
    p.use_hpf = user->use_hpf;
    p.output_mode = user->output_mode;
    p.noise_suppress_switch = user->noise_suppress_switch;
    // The depth is not read from the user's configuration: it follows the suppression switch, with
    // the same pairs as the presets below, 921 when on and 716 when off.
    p.suppress_depth = static_cast<int16_t>(user->noise_suppress_switch != 0 ? 921 : 716);
    return;
  }
  p.target_level = -2;
  p.noise_floor = -40;
  p.output_mode = 0;
  if (cfg.work_mode == 1) {
    p.max_gain = 10;
    p.adjust_speed = 5;
    p.improve_snr = 0;
    p.noise_suppress_switch = 0;
    p.suppress_depth = 716;
  } else {
    // adjust_speed and improve_snr are not set here, so they keep the values copied from
    // g_vocis_agc_params.
    p.max_gain = 15;
    p.noise_suppress_switch = 1;
    p.suppress_depth = 921;
  }
}

// On failure the block is not left allocated, so the caller has only the instance itself to free.
int32_t agc_init_vocis(vqe_agc_ctx& ctx, const vocis_agc_params& params) {
  int32_t size = 0, second = 0;
  int32_t ret = vocis_agc_get_size(&size, &second);
  if (ret != 0) {
    QV_DIAG_AT(90, "vocis_agc_get_size fail! ERROR ID: %d.\n", ret);
    return -1;
  }
  if (size != 0) {
    ctx.mem = std::malloc(static_cast<size_t>(size));
    if (ctx.mem == nullptr) {
      QV_DIAG_AT(97, "malloc fail!\n");
      return -1;
    }
  }
  // The library keeps its state inside ctx.mem, so the block has to live as long as the handle.
  ret = vocis_agc_init(&ctx.handle, ctx.mem, size, &params);
  if (ret != 0) {
    QV_DIAG_AT(106, "vocis_agc_init fail! ERROR ID: %d.\n", ret);
    std::free(ctx.mem);
    ctx.mem = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

VQE_ADAPTER_HANDLE(agc)

int32_t vqe_agc_init(void** instance, int32_t sample_rate, const void* config) {
  if (instance == nullptr || config == nullptr) {
    QV_DIAG_AT(138, "agc_handle or config is NULL!\n");
    return -1;
  }
  const auto& cfg = *static_cast<const vqe_module_config*>(config);
  // The library reads 16-bit samples only; 32-bit input would be half read.
  if (cfg.in_wide != 0) {
    QV_DIAG("AGC does not take 32-bit input!\n");
    return -1;
  }
  auto* ctx = vocis::adapter::new_instance<vqe_agc_ctx>();
  if (ctx == nullptr) {
    QV_DIAG_AT(149, "Malloc Fail!\n");
    return -1;
  }
  vocis_agc_params params = g_vocis_agc_params;
  // Every rate but 8000 gets index 1 at first; the frame length check below turns away the
  // unsupported ones before the parameters are used.
  params.rate_index = sample_rate == 8000 ? 0 : 1;
  ctx->frame = static_cast<uint32_t>(vocis::adapter::talk_frame(sample_rate));
  // Any other rate has no frame length, and process could never cut its frames.
  if (ctx->frame == 0) {
    if (sample_rate == 48000)
      QV_DIAG_AT(165, "AGC unsupported 48k samplerate!\n");
    else
      QV_DIAG("AGC unsupported samplerate %d!\n", sample_rate);
    std::free(ctx);
    return -1;
  }
  choose_params(cfg, params);
  if (agc_init_vocis(*ctx, params) != 0) {
    std::free(ctx);
    return -1;
  }
  ctx->in_wide = 0;
  ctx->out_wide = cfg.out_wide != 0 ? 1 : 0;
  *instance = ctx;
  return 0;
}

int32_t vqe_agc_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr || in == nullptr || out == nullptr) {
    QV_DIAG_AT(197, "param is NULL!\n");
    return -1;
  }
  const auto& ctx = *static_cast<const vqe_agc_ctx*>(instance);
  const int32_t samples = in->len / 2;
  // Init refuses a frame length of 0, so the remainder taken below has a nonzero divisor.
  const auto frame = static_cast<int32_t>(ctx.frame);
  // Only whole frames are processed: a remainder would be read and written past the frame.
  if (in->len < 0 || in->len % 2 != 0 || samples % frame != 0) {
    QV_DIAG("frame of %d bytes is not a whole number of %d-sample frames!\n", in->len, frame);
    return -1;
  }
  // Wide output holds two int32 values per input sample, hence 8 bytes: 160 samples give 1280
  // bytes wide and 320 narrow.
  out->len = ctx.out_wide ? 8 * samples : 2 * samples;
  out->ref = in->ref;
  auto* wide = reinterpret_cast<int32_t*>(out->data);
  const int32_t ret = vocis::adapter::each_frame(samples, frame, [&](int32_t done) {
    // Both output positions lie in out->data, and out_wide is passed along with them. For the
    // second 80-sample frame done is 80, so the narrow output starts 80 samples in and the wide
    // output 160 int32 values in.
    return vocis_agc_apply(ctx.handle, in->data + done, nullptr, 0, 0, VOCIS_AGC_MODE_NORMAL, 32767,
                           0, ctx.out_wide, out->data + done,
                           wide + VOCIS_AGC_WIDE_VALUES(frame) * (done / frame));
  });
  if (ret != 0) QV_DIAG_AT(230, "vocis_agc_apply fail, ret = %d!\n", ret);
  return ret;
}

int32_t vqe_agc_deinit(void* instance) {
  // The block is a separate allocation from the instance, so the helper is given the member that
  // holds it.
  return vocis::adapter::delete_instance<vqe_agc_ctx, &vqe_agc_ctx::mem>(instance);
}

}  // extern "C"
