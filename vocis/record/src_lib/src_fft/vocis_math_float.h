// The record library's single-precision elementary functions: fixed polynomials, bit-pattern
// seeds and Newton steps, every operation rounded on its own, so the results (and the FFT
// twiddles built from them) are the same bits on every build. No argument is checked; none traps.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

float record_record_vocis_fabsf_c(float x);
float record_record_vocis_sinf_c(float x);
// The sine of x + pi/2, the sum rounded to single precision (so cos(0) is 0.99999923).
float record_record_vocis_cosf_c(float x);
float record_record_vocis_tanf_c(float x);
float record_record_vocis_asinf_c(float x);
float record_record_vocis_acosf_c(float x);
float record_record_vocis_atanf_c(float x);
float record_record_vocis_atan2f_c(float y, float x);
float record_record_vocis_expf_c(float x);
float record_record_vocis_logf_c(float x);
float record_record_vocis_log10f_c(float x);
float record_record_vocis_powf_c(float x, float y);
float record_record_vocis_floorf_c(float x);
float record_record_vocis_ceilf_c(float x);
float record_record_vocis_fmodf_c(float a, float b);
// Stores the integer part (truncated, saturated) and returns the fractional part.
float record_record_vocis_modf_c(float x, int32_t* integer_part);
float record_record_vocis_sqrtf_c(float x);
float record_record_vocis_invsqrtf_c(float x);

#ifdef __cplusplus
}
#endif
