// The record library's fixed-point arithmetic: division in a chosen Q format, square root,
// powers of 2 and 10 and logarithms, all by table seeds and fixed steps (no hardware divide, so
// a zero divisor gives a saturated quotient, never a trap).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// (a / b) * 2^q, saturated.
int32_t record_record_vocis_common_l_divide_q(int32_t a, int32_t b, int32_t q);
// Four quotients, each as record_record_vocis_common_l_divide_q gives it.
void record_record_div_32x4_q(const int32_t num[4], const int32_t den[4], int32_t q,
                              int32_t out[4]);
// The Q31 square root of a Q31 value; 0 for a <= 0.
int32_t record_record_vocis_common_l_sqrt32x32(int32_t a);
// 2^(x / 32768) in Q14 for x in 0 .. 32767.
int32_t record_record_vocis_common_exp2_s(int16_t x);
// 10^(a / 32768) in Q15 for 0 <= a <= 157826, 2^31 - 1 above; a < 0 keeps only a mod 32768.
int32_t record_record_vocis_common_l_exp10_i(int32_t a);
// log2(a) = exponent + fraction / 32768; both 0 for a <= 0. Returns the fraction.
int16_t record_record_vocis_common_log2(int32_t a, int16_t* exponent, int16_t* fraction);
// log10(a / 2^q) in Q11; -20480 for a <= 0.
int16_t record_record_vocis_common_log10(int32_t a, int32_t q);

#ifdef __cplusplus
}
#endif
