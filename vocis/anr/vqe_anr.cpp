#include "vocis/anr/vqe_anr.h"

#include <cstdlib>
#include <cstring>

#include "mpi/diag.h"
#include "vocis/common/vqe_adapter.h"
#include "vocis/anr/src_lib/inc/vocis_ipc_anr.h"

namespace {

// The user's intensity and music switch, or the work mode's preset.
void choose_strength(const vqe_module_config& cfg, vocis_anr_params& p) {
  const auto* user = static_cast<const qv_anr_cfg*>(cfg.module_cfg);
  if (user != nullptr && user->usr_mode != 0) {
    p.nr_intensity = user->nr_intensity;
    p.music_probe_switch = static_cast<uint8_t>(user->music_probe_switch);
    return;
  }
  if (cfg.work_mode == 1) {
    p.music_probe_switch = 1;
    p.nr_intensity = 8;
  } else if (cfg.work_mode == 2) {
    p.music_probe_switch = 0;
    p.nr_intensity = 15;
  }
}

int32_t anr_init_vocis(vqe_anr_ctx& ctx, const vocis_anr_params& params) {
  int32_t size = 0;
  int32_t ret = vocis_ipc_anr_get_size(&size);
  if (ret != 0) {
    QV_DIAG_AT(56, "vocis_ipc_anr_get_size fail! ERROR ID: %d.\n", ret);
    return -1;
  }
  ctx.mem = std::malloc(static_cast<size_t>(size));
  if (ctx.mem == nullptr) {
    QV_DIAG_AT(67, "malloc fail!\n");
    return -1;
  }
  ret = vocis_ipc_anr_init(&ctx.handle, ctx.mem, size, &params);
  if (ret != 0) {
    QV_DIAG_AT(73, "vocis_ipc_anr_init fail! ERROR ID: %d\n", ret);
    std::free(ctx.mem);
    ctx.mem = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

VQE_ADAPTER_HANDLE(anr)

int32_t vqe_anr_init(void** instance, int32_t sample_rate, const void* config) {
  if (instance == nullptr || config == nullptr) {
    QV_DIAG_AT(89, "anr_handle or anr_config is NULL!\n");
    return -1;
  }
  vocis_anr_params params = g_vocis_anr_params.params;
  auto* ctx = vocis::adapter::new_instance<vqe_anr_ctx>();
  if (ctx == nullptr) {
    QV_DIAG_AT(102, "malloc fail!\n");
    return -1;
  }
  ctx->frame = vocis::adapter::talk_frame(sample_rate);
  if (ctx->frame == 0) {
    // Other rates would leave the frame length at 0, and process could never finish a frame.
    if (sample_rate == 48000)
      QV_DIAG_AT(118, "ANR unsupported 48k samplerate!\n");
    else
      QV_DIAG("ANR unsupported samplerate %d!\n", sample_rate);
    std::free(ctx);
    return -1;
  }
  params.rate_index = sample_rate == 8000 ? 0 : 1;
  choose_strength(*static_cast<const vqe_module_config*>(config), params);
  if (anr_init_vocis(*ctx, params) != 0) {
    std::free(ctx);
    return -1;
  }
  *instance = ctx;
  return 0;
}

int32_t vqe_anr_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr || in == nullptr || out == nullptr) {
    QV_DIAG_AT(144, "param is NULL!\n");
    return -1;
  }
  auto* ctx = static_cast<vqe_anr_ctx*>(instance);
  out->len = in->len;
  out->ref = in->ref;
  if (in->len < 2) return 0;
  const int32_t samples = in->len / 2;
  const int32_t whole = samples - samples % ctx->frame;
  const int32_t ret = vocis::adapter::each_frame(whole, ctx->frame, [&](int32_t done) {
    return vocis_ipc_anr_apply(ctx->handle, in->data + done, out->data + done);
  });
  if (ret != 0) {
    QV_DIAG_AT(166, "vocis_ipc_anr_apply fail! ERROR ID: %d.\n", ret);
    return ret;
  }
  // The chains pass whole frames; a remainder passes unchanged rather than being read past.
  if (whole < samples && out->data != in->data)
    std::memmove(out->data + whole, in->data + whole, (samples - whole) * sizeof(int16_t));
  return 0;
}

int32_t vqe_anr_deinit(void* instance) {
  return vocis::adapter::delete_instance<vqe_anr_ctx, &vqe_anr_ctx::mem>(instance);
}

}  // extern "C"
