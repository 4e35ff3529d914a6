// The noise reducer as an enhancement module ("anr"): the chain's work mode or the user's
// qv_anr_cfg chooses the library parameters, and chain frames are cut into 10 ms frames.
#pragma once

#include <cstdint>

#include "audio_vqe.h"

extern "C" {

// The module instance.
typedef struct {
  void* handle;   // the library state
  int32_t frame;  // samples per library frame: 80 at 8 kHz, 160 at 16 kHz
  void* mem;      // the library's memory block
} vqe_anr_ctx;

int32_t vqe_anr_init(void** instance, int32_t sample_rate, const void* config);
int32_t vqe_anr_process(void* instance, vqe_module_frame* in, vqe_module_frame* out);
int32_t vqe_anr_deinit(void* instance);

extern const vqe_module_handle g_audio_anr_work_handle;
const vqe_module_handle* qv_vqe_anr_get_handle(void);

}  // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vqe_anr_ctx) == 12);
#endif
