// Fixed-point routines of the talk equaliser's filter design and level measurement.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// sin(2*pi*angle/2^32) in Q31; the cosine through cos_out when it is not null.
int32_t vocis_eq_fir_sincos(uint32_t angle, int32_t* cos_out);
// (a * b) >> 12, low 32 bits of the 64-bit product.
int32_t vocis_eq_fir_mul_shift12(int32_t a, int32_t b);
// a / b * 2^q saturated; b != 0.
int32_t vocis_eq_fir_l_divide_q(int32_t a, int32_t b, int32_t q);
// |a|, with -2^31 giving 0x7FFFFFFF.
int32_t vocis_eq_fir_abs(int32_t a);
// 10^x in Q(q) for x in Q(q); callers use q = 12.
int32_t vocis_eq_fir_exp10(int32_t x, int32_t q);
void vocis_eq_fir_vec_set_int8(int8_t* buffer, int32_t n, int8_t value);
// log2(x) = exponent + fraction / 32768; returns the fraction; (0, 0) for x <= 0.
int16_t vocis_eq_fir_l_log2(int32_t x, int16_t* exponent, int16_t* fraction);
// log10(x / 2^q) in Q11; -20480 for x <= 0.
int16_t vocis_eq_fir_l_log10(int32_t x, int32_t q);
// 2^(f / 32768) in Q14 for 0 <= f < 32768.
int32_t vocis_eq_fir_exp2_s(int32_t f);
// 10^(x / 32768) in Q15 for 0 <= x <= 157826; 0x7FFFFFFF above.
int32_t vocis_eq_fir_l_exp10_i(int32_t x);

#ifdef __cplusplus
}

#include <array>

// The Q30 reciprocal seeds of the division.
extern const std::array<int32_t, 128> g_vocis_eq_fir_tab_inv_q30;
#endif
