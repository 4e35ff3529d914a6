// The block processor behind the frame layer: one block of B samples (64 at 8 kHz, 128 at
// 16 kHz) in, B processed samples out.
#pragma once

#include <stdint.h>

#include "vocis/aec/src_lib/inc/vocis_aec.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets the block processor's state up (update 0: cleared, then the constants) or takes new
// parameters into it (update not 0); the parameters have passed vocis_aec_check.
int32_t vocis_aec_sub_init(void* state, const vocis_aec_params* params, int32_t update);
int32_t vocis_aec_sub_proc(void* state, const int16_t* near, const int16_t* far, int16_t* out);

#ifdef __cplusplus
}
#endif
