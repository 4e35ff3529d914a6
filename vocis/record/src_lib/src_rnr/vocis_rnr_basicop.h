// The record noise reduction's arithmetic. The logarithm, division, 10^x and 32-bit square root
// are the talk noise reducer's routines under the record library's names; the 64-bit square
// root is the record library's own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// log2(a) in Q15 (exponent * 32768 + fraction); 0 for a < 1.
int32_t record_record_fnr_log2(int32_t a);
// 10 * log10(a) in Q15 dB; 0 for a < 1.
int32_t record_record_fnr_10xlog10(int32_t a);
// a / b * 2^q saturated; b != 0.
int32_t record_record_fnr_l_divide_q(int32_t a, int32_t b, int32_t q);
// 10^x in Q31 for x < 0 in Q26.
int32_t record_record_vocis_fnr_fn_exp10(int32_t x);
// dst[i] = sqrt(src[i]) * 2^16 >> s; dst may equal src.
void record_record_vocis_fnr_vec_sqrt32(const int32_t* src, int32_t s, int32_t n, int32_t* dst);
// floor(sqrt(x)) within one unit, saturated to 2^31 - 1; 0 for x <= 0.
int32_t record_record_fnr_sqrt_i64_vec(int64_t x);

#ifdef __cplusplus
}

#include <array>

// Pair j: sqrt(2j + 1) * 2^27 and min(1, 8 / sqrt(2j + 1)) in Q31 (1 kept as 2^31 - 1).
extern const std::array<int32_t, 256> record_record_g_i_fnr_sqrt_tab;
#endif
