// The talk equaliser as an enhancement module ("eq"): the user's ten gains of qv_eq_cfg spread
// over the library's bands, fed by the gain control's wide frames (8 bytes per sample of len).
#pragma once

#include <cstdint>

#include "audio_vqe.h"
#include "qv_vqe.h"

extern "C" {

#define VQE_EQ_SCRATCH_SIZE 2064

// The module instance.
typedef struct {
  void* handle;       // the library state
  uint8_t out_wide;   // 1: 32-bit output samples
  int32_t frame_len;  // samples per library frame: 80 at 8 kHz, 160 at 16 kHz
  void* state_mem;    // the library's memory block
  uint8_t scratch_buf[VQE_EQ_SCRATCH_SIZE];
  uint8_t guard;  // 255 while the scratch area stayed within bounds
} vqe_eq_ctx;

int32_t vqe_eq_init(void** instance, int32_t sample_rate, const void* config);
int32_t vqe_eq_process(void* instance, vqe_module_frame* in, vqe_module_frame* out);
int32_t vqe_eq_deinit(void* instance);

extern const vqe_module_handle g_audio_eq_work_handle;
const vqe_module_handle* qv_vqe_eq_get_handle(void);

}  // extern "C"

struct vocis_eq_fir_params;
// The library record for the user's gains at rate index 0 or 1.
void vqe_eq_map_gains(const qv_eq_cfg& user, int8_t rate_index, vocis_eq_fir_params& params);

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vqe_eq_ctx) == 2084);
#endif
