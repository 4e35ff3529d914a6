// What the talk enhancement modules' adapters share: the module handle record, the 10 ms frame
// of a talk rate, the walk over a chain frame's whole library frames
// and the teardown. Each adapter keeps its own checks and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio_vqe.h"

namespace vocis::adapter {

// Samples per 10 ms library frame at the talk rates; 0 for any other rate.
constexpr int32_t talk_frame(int32_t sample_rate) {
  return sample_rate == 8000 ? 80 : sample_rate == 16000 ? 160 : 0;
}

// A zeroed instance record, or null.
template <class Ctx>
Ctx* new_instance() {
  return static_cast<Ctx*>(std::calloc(1, sizeof(Ctx)));
}

// `apply(offset)` on each whole frame of `frame` samples among `samples`; the first failure ends
// the walk and is the answer (the adapter reports it: a message here would name this helper).
template <class Apply>
int32_t each_frame(int32_t samples, int32_t frame, Apply apply) {
  for (int32_t done = 0; done + frame <= samples; done += frame) {
    if (const int32_t ret = apply(done); ret != 0) return ret;
  }
  return 0;
}

// Frees an instance and the library state block it holds in `Mem`; a null instance is no fault.
template <class Ctx, void* Ctx::*Mem>
int32_t delete_instance(void* instance) {
  auto* ctx = static_cast<Ctx*>(instance);
  if (ctx == nullptr) return 0;
  std::free(ctx->*Mem);
  std::free(ctx);
  return 0;
}

}  // namespace vocis::adapter

// The module's constant handle record and its accessor, from its three operations
// vqe_<id>_init, vqe_<id>_process and vqe_<id>_deinit.
#define VQE_ADAPTER_HANDLE(id)                                                                  \
  const vqe_module_handle g_audio_##id##_work_handle = {                                        \
      #id, 0, nullptr, vqe_##id##_init, vqe_##id##_process, vqe_##id##_deinit, 0};               \
  const vqe_module_handle* qv_vqe_##id##_get_handle(void) { return &g_audio_##id##_work_handle; }
