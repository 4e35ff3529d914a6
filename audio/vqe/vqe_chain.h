// What the capture and playback chains share: a module slot filled from the registry, the run of
// one frame through the slot list with two alternating sample buffers, and the version text.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "audio/vqe/res_resampler.h"
#include "audio/vqe/vqe_module.h"
#include "audio_vqe.h"

namespace vqe {

// The capture chain's slots carry one more reserved word after the module configuration.
template <int ExtraWords>
struct ModuleSlot {
  void* instance;
  vqe_module_config cfg;
  int32_t extra[ExtraWords];
  vqe_module_handle handle;
};
template <>
struct ModuleSlot<0> {
  void* instance;
  vqe_module_config cfg;
  vqe_module_handle handle;
};

// A chain's result codes: its base plus the shared code numbers.
struct ChainCodes {
  int32_t arg, nomem, process, in_full, not_enough, out_full, module;
};
constexpr ChainCodes chain_codes(uint32_t base) {
  auto code = [base](uint32_t c) { return static_cast<int32_t>(base | c); };
  return {code(AUDIO_VQE_ERR_ARG),     code(AUDIO_VQE_ERR_NOMEM),      code(AUDIO_VQE_ERR_PROCESS),
          code(AUDIO_VQE_ERR_IN_FULL), code(AUDIO_VQE_ERR_NOT_ENOUGH), code(AUDIO_VQE_ERR_OUT_FULL),
          code(AUDIO_VQE_ERR_MODULE)};
}

inline constexpr int32_t kMaxSlots = 10;
inline constexpr int32_t kSampleBufBytes = 8192;

// Fills the slot from the registry (or the plug-in) and runs the module's init; 0, or the fill's
// failure as `fill_failed`, or the init's own result.
template <class Slot>
int32_t open_slot(Slot& slot, const char* name, int32_t work_rate, int32_t fill_failed) {
  if (MODULE_audio_vqe_module_handle_init(&slot.handle, "vqe", name) != 0) return fill_failed;
  return slot.handle.init(&slot.instance, work_rate, &slot.cfg);
}

template <class Slot>
void close_slots(Slot* slots, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (slots[i].handle.deinit != nullptr) slots[i].handle.deinit(slots[i].instance);
    MODULE_audio_vqe_module_handle_deinit(&slots[i].handle);
  }
}

// One frame through every slot: `a` holds the input, `b` the first buffer; after the first slot
// `a` takes the second buffer, so results alternate; the last slot writes `out` (and `out_r`).
// False when a module's process failed.
template <class Slot>
bool run_slots(Slot* slots, int32_t count, vqe_module_frame& a, vqe_module_frame& b,
               int16_t* second_buf, int16_t* out, int16_t* out_r) {
  for (int32_t i = 0; i < count; ++i) {
    vqe_module_frame& in = i % 2 == 0 ? a : b;
    vqe_module_frame& to = i % 2 == 0 ? b : a;
    if (i == count - 1) {
      to.data = out;
      to.data_r = out_r;
    }
    if (slots[i].handle.process(slots[i].instance, &in, &to) != 0) return false;
    if (i == 0) a.data = second_buf;
  }
  return true;
}

struct ResamplerDeleter {
  void operator()(res_resampler* r) const { RES_resampler_destory(r); }
};
using Resampler = std::unique_ptr<res_resampler, ResamplerDeleter>;
using Samples = std::unique_ptr<int16_t[]>;

inline Samples alloc_samples(int32_t count) { return Samples(new (std::nothrow) int16_t[count]()); }

// Copies the version text (at most 63 characters and the terminator).
inline void copy_version(char* buf, const char* text) {
  std::strncpy(buf, text, 63);
  buf[63] = '\0';
}

}  // namespace vqe
