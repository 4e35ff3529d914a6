/*
 * Fits the echo canceller library to the init, process and deinit calls of an enhancement module.
 * Init builds a parameter set from the library's defaults, the sample rate and the user's record,
 * then has the library set up its state in a block held by the instance. Process uses the handle
 * and frame size that init stored, so it needs a successful init first.
 */
#include "vocis/aec/vqe_aec.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "mpi/diag.h"
#include "platform/safe_mem.h"
#include "vocis/common/vqe_adapter.h"
#include "vocis/aec/src_lib/inc/vocis_aec.h"

namespace {

// A frame size of 0 from talk_frame means the rate is refused, and params is then left untouched.
// Any accepted rate other than 8000 gets index 1.
bool choose_rate(int32_t sample_rate, vqe_aec_ctx& ctx, vocis_aec_params& params) {
  ctx.frame = vocis::adapter::talk_frame(sample_rate);
  if (ctx.frame != 0) {
    params.rate_index = sample_rate == 8000 ? 0 : 1;
    return true;
  }
  // The refusal is the init's own line.
  if (sample_rate == 48000)
    ::mpi::diag("vqe_aec_init", __LINE__, "AEC Unsupported 48k samplerate!\n");
  else
    ::mpi::diag("vqe_aec_init", __LINE__, "AEC Unsupported samplerate %d!\n", sample_rate);
  return false;
}

// User mode takes the user's fields; default mode sets the module's own second band,
// echo-return-loss model and voice protection, the same at both rates.
int32_t aec_init_set_cfg(const qv_aec_cfg& user, vocis_aec_params& p) {
  // Fields not assigned in this branch, such as near_all_pass_energy and echo_band_low, keep the
  // values the caller loaded from g_vocis_aec_params.
  if (user.usr_mode == 0) {
    p.cozy_noisy_mode = 1;
    p.double_talk_threshold = 20000;
    p.echo_band_low2 = 8;
    p.echo_band_high2 = 17;
    constexpr int16_t kErlBand[] = {5, 17, 28, 32, 45, 56};
    constexpr int16_t kErl[] = {11, 12, 16, 14, 15, 12, 16};
    // std::copy checks no destination size: p.erl_band must hold at least six entries and p.erl at
    // least seven.
    std::copy(std::begin(kErlBand), std::end(kErlBand), p.erl_band);
    std::copy(std::begin(kErl), std::end(kErl), p.erl);
    p.voice_protect_freq_l = 5;
    p.voice_protect_freq_l1 = 10;
    return 0;
  }
  p.cozy_noisy_mode = static_cast<uint8_t>(user.cozy_noisy_mode);
  p.near_all_pass_energy = static_cast<uint8_t>(user.near_all_pass_energy);
  p.double_talk_threshold = user.double_talk_threshold;
  p.echo_band_low = user.echo_band_low;
  p.echo_band_high = user.echo_band_high;
  p.echo_band_low2 = user.echo_band_low2;
  p.echo_band_high2 = user.echo_band_high2;
  // The destination size bounds the copy, so a user array larger than the library's makes init
  // fail instead of overrunning p.
  errno_t ret = memcpy_s(p.erl_band, sizeof p.erl_band, user.erl_band, sizeof user.erl_band);
  if (ret != QV_EOK) {
    QV_DIAG("erl_band memcpy_s fail, ret = 0x%x.\n", static_cast<unsigned>(ret));
    return -1;
  }
  ret = memcpy_s(p.erl, sizeof p.erl, user.erl, sizeof user.erl);
  if (ret != QV_EOK) {
    QV_DIAG("erl memcpy_s fail, ret = 0x%x.\n", static_cast<unsigned>(ret));
    return -1;
  }
  p.voice_protect_freq_l = user.voice_protect_freq_l;
  p.voice_protect_freq_l1 = user.voice_protect_freq_l1;
  return 0;
}

// On success ctx owns the block; on failure the block is already freed and ctx.mem is null,
// leaving the caller only ctx to free.
int32_t aec_init_vocis(vqe_aec_ctx& ctx, const vocis_aec_params& params) {
  uint32_t size = 0;
  vocis_aec_get_size(&size, &params);
  // malloc's alignment covers the library's 8 bytes.
  ctx.mem = std::malloc(size + 8);
  if (ctx.mem == nullptr) {
    QV_DIAG("malloc fail.\n");
    return -1;
  }
  const int32_t ret = vocis_aec_init(&ctx.handle, ctx.mem, size, &params);
  if (ret != 0) {
    QV_DIAG("vocis_aec_init ret is %d.\n", ret);
    std::free(ctx.mem);
    ctx.mem = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

VQE_ADAPTER_HANDLE(aec)

int32_t vqe_aec_init(void** instance, int32_t sample_rate, const void* config) {
  const auto* cfg = static_cast<const vqe_module_config*>(config);
  // The user's record is read in both modes: without it there is no mode to choose.
  if (instance == nullptr || cfg == nullptr || cfg->module_cfg == nullptr) {
    QV_DIAG("handle or config is NULL!\n");
    return -1;
  }
  auto* ctx = vocis::adapter::new_instance<vqe_aec_ctx>();
  if (ctx == nullptr) {
    QV_DIAG("malloc fail.\n");
    return -1;
  }
  // A local copy, so one instance's settings never alter the shared defaults.
  vocis_aec_params params = g_vocis_aec_params;
  if (!choose_rate(sample_rate, *ctx, params)) {
    std::free(ctx);
    return -1;
  }
  params.first_partition = 0;
  // The || runs the library init only once the settings are accepted.
  if (aec_init_set_cfg(*static_cast<const qv_aec_cfg*>(cfg->module_cfg), params) != 0 ||
      aec_init_vocis(*ctx, params) != 0) {
    std::free(ctx);
    return -1;
  }
  *instance = ctx;
  return 0;
}

int32_t vqe_aec_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr || in == nullptr || out == nullptr) {
    QV_DIAG("param is NULL!\n");
    return -1;
  }
  const auto& ctx = *static_cast<const vqe_aec_ctx*>(instance);
  out->len = in->len;
  // Only the pointer is handed on; both frames then share the same far-end samples.
  out->ref = in->ref;
  if (in->len < 2) return 0;
  // len counts bytes of 16-bit samples: 640 bytes are 320 samples, two library frames at 16 kHz.
  const int32_t samples = in->len / 2;
  // The chains pass whole frames; a part frame would be read past its end.
  if (samples % ctx.frame != 0) {
    QV_DIAG("len %d is not a whole number of %d-sample frames!\n", in->len, ctx.frame);
    return -1;
  }
  // done is an offset in samples applied alike to all three buffers, which keeps near end, far end
  // and output in step.
  const int32_t ret = vocis::adapter::each_frame(samples, ctx.frame, [&](int32_t done) {
    return vocis_aec_apply(ctx.handle, in->data + done, in->ref + done, out->data + done);
  });
  if (ret != 0) QV_DIAG("vocis_aec_apply ret is %d\n", ret);
  return ret;
}

int32_t vqe_aec_deinit(void* instance) {
  return vocis::adapter::delete_instance<vqe_aec_ctx, &vqe_aec_ctx::mem>(instance);
}

}  // extern "C"
