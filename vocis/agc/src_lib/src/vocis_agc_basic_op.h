// Fixed-point operators of the talk gain control: conversions between Q10 dB and linear gains,
// a normalised division, a square root and normalisation counts.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 2^(f / 32768) in Q14, f in 0 .. 32767 (low 16 bits used).
int32_t vocis_agc_exp2_s(int32_t f);
// 10^(x / 32768) in Q15 for 0 <= x <= 157826; 0x7FFFFFFF above.
int32_t vocis_agc_l_exp10_i(int32_t x);
// 10^(x / 32768) in Q15 for 0 <= x <= 32767, without a decade part.
int32_t vocis_agc_l_exp10_s(int32_t x);
// log2(x) = exponent + fraction / 32768 for x > 0, both 0 otherwise; returns the fraction.
int16_t vocis_agc_log2(int32_t x, int16_t* exponent, int16_t* fraction);
// log10(x / 2^q) in Q11; -20480 for x <= 0.
int16_t vocis_agc_log10(int32_t x, int32_t q);
// a / b * 2^q saturated; b != 0.
int32_t vocis_agc_l_divide_q(int32_t a, int32_t b, int32_t q);
// out[i] = vocis_agc_l_divide_q(a[i], b[i], q) for four lanes.
void vocis_agc_div_32x4_q(const int32_t* a, const int32_t* b, int32_t q, int32_t* out);
// (a * b + 2^30) >> 31 of two Q31 values, 0x7FFFFFFF when it reaches 2^31.
int32_t vocis_agc_l_mpy_32(int32_t a, int32_t b);
// sqrt(x * 2^31): the square root of a Q31 value in Q31; 0 for x <= 0.
int32_t vocis_agc_l_sqrt32x32(int32_t x);
// Left shifts that normalise the 64-bit value high:low; 63 for 0 and -1.
int32_t vocis_agc_norm_ll(uint32_t low, int32_t high);

#ifdef __cplusplus
}

#include <array>

// The standard's Log2 table packed as value and negated step, the Q30 reciprocal seeds, and the
// square-root pairs (sqrt(u) in Q31, 1 / (2 sqrt(u)) in Q31) for u = (j + 0.5) / 128.
extern const std::array<int32_t, 32> g_vocis_agc_log2_tab;
extern const std::array<int32_t, 128> g_vocis_agc_tab_inv_q30;
extern const std::array<std::array<int32_t, 2>, 128> g_vocis_agc_sqrt_table;
#endif
