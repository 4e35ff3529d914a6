// The frame layer's four-phase schedule: four frames of 80 (160) samples make five blocks of
// 64 (128), phase 3 running two; the output is the processed input one frame later.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Per phase, in samples: held samples opening the block (F), new samples completing it (G),
// new samples held for the next frame (I), held output opening the frame (J), block output
// following it (L), block output held for the next frame (M).
extern const int16_t g_vocis_aec_gas_aec_pro8_k[4][6];
extern const int16_t g_vocis_aec_gas_aec_pro16_k[4][6];

#ifdef __cplusplus
}

namespace vocis::aec {

using BlockProcessor = int32_t (*)(void* state, const int16_t* near, const int16_t* far,
                                   int16_t* out);

// vocis_aec_apply over the given block processor.
int32_t apply_frame(void* handle, const int16_t* near, const int16_t* far, int16_t* out,
                    BlockProcessor process_block);

}  // namespace vocis::aec
#endif
