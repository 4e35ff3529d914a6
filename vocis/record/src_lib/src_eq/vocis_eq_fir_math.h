// The record equaliser's copies of the equaliser's design arithmetic.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// sin(2*pi*angle/2^32) in Q31; the cosine through cos_out when it is not null.
int32_t record_record_vocis_eq_fir_sincos(uint32_t angle, int32_t* cos_out);
// (a * b) >> s, low 32 bits of the 64-bit product.
int32_t record_record_vocis_eq_fir_mul(int32_t a, int32_t b, int32_t s);
// a / b * 2^q saturated; b != 0.
int32_t record_record_vocis_eq_fir_l_divide_q(int32_t a, int32_t b, int32_t q);
int32_t record_record_vocis_eq_fir_abs(int32_t a);
// 10^x in Q(q) for x in Q(q), every product shifted by q.
int32_t record_record_vocis_eq_fir_exp10(int32_t x, int32_t q);
void record_record_vocis_eq_vec_set_int8(int8_t* buffer, int32_t n, int8_t value);

#ifdef __cplusplus
}

#include <array>

extern const std::array<int32_t, 128> record_record_g_eq_tab_inv_q30;
#endif
