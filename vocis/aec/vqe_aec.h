// The echo canceller as an enhancement module ("aec"): the user's qv_aec_cfg or the module's
// defaults choose the library parameters; chain frames are cut into 10 ms frames, the near end
// in the frame's main samples and the far end in its reference.
#pragma once

#include <cstdint>

#include "audio_vqe.h"

extern "C" {

// The module instance.
typedef struct {
  void* handle;   // the library state
  int32_t frame;  // samples per library frame: 80 at 8 kHz, 160 at 16 kHz
  void* mem;      // the library's memory block
} vqe_aec_ctx;

int32_t vqe_aec_init(void** instance, int32_t sample_rate, const void* config);
int32_t vqe_aec_process(void* instance, vqe_module_frame* in, vqe_module_frame* out);
int32_t vqe_aec_deinit(void* instance);

extern const vqe_module_handle g_audio_aec_work_handle;
const vqe_module_handle* qv_vqe_aec_get_handle(void);

}  // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vqe_aec_ctx) == 12);
#endif
