// The gain control as an enhancement module ("agc"): the chain's work mode or the user's
// qv_agc_cfg chooses the library parameters, and chain frames are cut into 10 ms frames.
//
// With the configuration's out_wide set the module hands the next module (the equaliser) wide
// frames: for every 10 ms frame of F samples, 2F int32 values (VOCIS_AGC_WIDE_VALUES), which
// fill that frame's 8F-byte share of the out-frame; their overlap-add at a hop of F is the
// signal. The out-frame's len then counts 8 bytes per sample.
#pragma once

#include <cstdint>

#include "audio_vqe.h"

extern "C" {

// The module instance.
typedef struct {
  void* handle;      // the library state
  uint8_t in_wide;   // always 0: 32-bit input is refused at init
  uint8_t out_wide;  // 1: wide frames for the equaliser
  uint32_t frame;    // samples per library frame: 80 at 8 kHz, 160 at 16 kHz
  void* mem;         // the library's memory block
} vqe_agc_ctx;

int32_t vqe_agc_init(void** instance, int32_t sample_rate, const void* config);
int32_t vqe_agc_process(void* instance, vqe_module_frame* in, vqe_module_frame* out);
int32_t vqe_agc_deinit(void* instance);

extern const vqe_module_handle g_audio_agc_work_handle;
const vqe_module_handle* qv_vqe_agc_get_handle(void);

}  // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vqe_agc_ctx) == 16);
#endif
