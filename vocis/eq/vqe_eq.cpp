/*
 * Wraps the equaliser library as a module that is created, fed frames and destroyed through an
 * opaque instance. Init turns the sample rate into a frame length and rate index, spreads the
 * user's ten gains over the library's bands and builds the library state in heap memory owned by
 * the instance. Process cuts the input into library frames and filters them one by one through a
 * scratch area that ends in a guard byte.
 */
#include "vocis/eq/vqe_eq.h"

#include <cstdlib>

#include "mpi/diag.h"
#include "vocis/common/vqe_adapter.h"
#include "vocis/eq/src_lib/inc/vocis_eq_fir.h"

namespace {

constexpr uint8_t kGuard = 255;

// The narrowing loses nothing for the calls below: each step is a truncated fraction of the gap
// between two gains, so the sums stay between those gains.
int8_t sum8(int32_t a, int32_t b) { return static_cast<int8_t>(a + b); }

int32_t eq_check_init_attr(const vqe_module_config& cfg) {
  if (cfg.module_cfg == nullptr) {
    ::mpi::diag("eq_check_init_attr", __LINE__, "eq_config NULL!\n");
    return -1;
  }
  return 0;
}

int32_t eq_init_vocis(vqe_eq_ctx& ctx, const vocis_eq_fir_params& params) {
  int32_t size = 0;
  int32_t ret = vocis_eq_fir_get_size(&size, &params.rate_index);
  if (ret != 0) {
    ::mpi::diag("eq_init_vocis", __LINE__, "vocis_eq_fir_get_size fail, error ID: %d.\n", ret);
    return -1;
  }
  // The instance owns this block from here on. It is not freed on the failure path below, because
  // the caller then runs vqe_eq_deinit, which is told about state_mem.
  ctx.state_mem = std::malloc(static_cast<size_t>(size));
  if (ctx.state_mem == nullptr) {
    ::mpi::diag("eq_init_vocis", __LINE__, "malloc fail!\n");
    return -1;
  }
  ret = vocis_eq_fir_init(&ctx.handle, ctx.state_mem, size, &params);
  if (ret != 0) {
    ::mpi::diag("eq_init_vocis", __LINE__, "vocis_eq_fir_init fail, error ID: %d.\n", ret);
    return -1;
  }
  return 0;
}

}  // namespace

void vqe_eq_map_gains(const qv_eq_cfg& user, int8_t rate_index, vocis_eq_fir_params& p) {
  const int8_t* g = user.gain_db;
  int8_t* b = p.gain_db;
  b[0] = -50;
  b[1] = b[2] = g[0];
  for (int k = 3; k <= 8; ++k) b[k] = g[k - 2];
  // Integer division truncates, and the last step to the next gain takes up the remainder. With
  // g[6] = 0 and g[7] = 10, d is 2, so bands 9 to 11 get 2, 4 and 6 and band 12 gets 10.
  const int32_t d = (g[7] - g[6]) / 4, f = (g[8] - g[7]) / 6;
  for (int i = 1; i <= 3; ++i) b[8 + i] = sum8(g[6], i * d);
  b[12] = g[7];
  for (int i = 1; i <= 5; ++i) b[12 + i] = sum8(g[7], i * f);
  b[18] = b[19] = g[8];
  // At rate index 0 g[9] goes unused and bands 20 to 29 keep what p held; the library's check
  // ignores them at that rate.
  if (rate_index == 0) return;
  const int32_t h = (g[9] - g[8]) / 7;
  b[20] = g[8];
  for (int i = 1; i <= 6; ++i) b[20 + i] = sum8(g[8], i * h);
  b[27] = b[28] = b[29] = g[9];
}

extern "C" {

VQE_ADAPTER_HANDLE(eq)

int32_t vqe_eq_init(void** instance, int32_t sample_rate, const void* config) {
  if (instance == nullptr || config == nullptr) {
    QV_DIAG("eq_handle or eq_config is NULL!\n");
    return -1;
  }
  const auto& cfg = *static_cast<const vqe_module_config*>(config);
  if (eq_check_init_attr(cfg) != 0) return -1;
  auto* ctx = vocis::adapter::new_instance<vqe_eq_ctx>();
  if (ctx == nullptr) {
    QV_DIAG("malloc fail!\n");
    return -1;
  }
  vocis_eq_fir_params params = g_vocis_eq_fir_params;
  // Any other rate has no library frame, and process could never cut its frames.
  ctx->frame_len = vocis::adapter::talk_frame(sample_rate);
  if (ctx->frame_len == 0) {
    if (sample_rate == 48000)
      QV_DIAG("EQ unsupported 48k samplerate!\n");
    else
      QV_DIAG("EQ unsupported samplerate %d!\n", sample_rate);
    std::free(ctx);
    return -1;
  }
  // Relies on the frame length test above having turned away unsupported rates, since whatever is
  // not 8000 becomes index 1.
  params.rate_index = sample_rate == 8000 ? 0 : 1;
  vqe_eq_map_gains(*static_cast<const qv_eq_cfg*>(cfg.module_cfg), params.rate_index, params);
  if (eq_init_vocis(*ctx, params) != 0) {
    vqe_eq_deinit(ctx);
    return -1;
  }
  ctx->out_wide = cfg.out_wide != 0 ? 1 : 0;
  ctx->guard = kGuard;
  *instance = ctx;
  return 0;
}

int32_t vqe_eq_process(void* instance, vqe_module_frame* in, vqe_module_frame* out) {
  if (instance == nullptr || in == nullptr || out == nullptr) {
    QV_DIAG("param is NULL!\n");
    return -1;
  }
  auto& ctx = *static_cast<vqe_eq_ctx*>(instance);
  const int32_t l = ctx.frame_len, samples = in->len / 8;
  // Only whole frames are processed: a remainder would be read and written past the frame.
  if (in->len < 0 || in->len % 8 != 0 || samples % l != 0) {
    QV_DIAG("frame of %d bytes is not a whole number of %d-sample frames!\n", in->len, l);
    return -1;
  }
  // Each sample takes 8 bytes on input and 4 or 2 on output. At 16 kHz one frame of 1280 bytes
  // holds 160 samples and gives 640 or 320 bytes.
  out->len = ctx.out_wide ? samples * 4 : samples * 2;
  out->ref = in->ref;
  const auto* wide = reinterpret_cast<const int32_t*>(in->data);
  // done counts output samples, so the input pointer moves by twice as many 32-bit values. Both
  // output pointers are formed, but out_wide decides which one is written.
  const int32_t ret = vocis::adapter::each_frame(samples, l, [&](int32_t done) {
    return vocis_eq_fir_apply(ctx.handle, wide + 2 * done, ctx.out_wide, out->data + done,
                              reinterpret_cast<int32_t*>(out->data) + done, 1, ctx.scratch_buf);
  });
  if (ret != 0) {
    QV_DIAG("vocis_eq_fir_apply fail, error ID: %d.\n", ret);
    return ret;
  }
  // A damaged guard means the frame's work overran its area: the result cannot be trusted.
  if (ctx.guard != kGuard) {
    QV_DIAG("scratch_buf over_load!\n");
    return -1;
  }
  return 0;
}

int32_t vqe_eq_deinit(void* instance) {
  return vocis::adapter::delete_instance<vqe_eq_ctx, &vqe_eq_ctx::state_mem>(instance);
}

}  // extern "C"
