// Double-precision operators of the echo canceller: a 32-bit value L is carried as hi = L >> 16
// and lo = (L >> 1) - hi * 32768 (15 bits, positive), with the standard speech-codec semantics.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vocis_aec_l_extract(int32_t l, int16_t* hi, int16_t* lo);
int32_t vocis_aec_l_comp(int16_t hi, int16_t lo);
// (hi1, lo1) * (hi2, lo2) in Q31.
int32_t vocis_aec_mpy_32(int16_t hi1, int16_t lo1, int16_t hi2, int16_t lo2);
// (hi, lo) * n in Q31.
int32_t vocis_aec_mpy_32_16(int16_t hi, int16_t lo, int16_t n);
// numerator / denominator in Q31 for a normalised positive denominator (>= 0x3FFF0000) and
// 0 <= numerator < denominator.
int32_t vocis_aec_div_32_op(int32_t numerator, int32_t denominator);

#ifdef __cplusplus
}
#endif
