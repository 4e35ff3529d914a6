// Scalar operators of the echo canceller: square roots, logarithms and 16-bit shifts.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// T[i] = min(32767, round(16384 * sqrt(1 + i / 16))), i = 0..48.
extern const int16_t g_vocis_aec_gas_aec_sqrt_tab[49];
// Word i: the Log2 table entry V[i] in the high half, V[i] - V[i+1] in the low half.
extern const int32_t g_vocis_aec_gai_aec_log2_tab[32];

// sqrt(2^31 * z) for x normalised to z = x << (an even count), by table interpolation; the
// caller shifts the result right by half that count. 0 for x <= 0.
int32_t vocis_aec_sqrt_l_exp(int32_t x);
// About 65536 * sqrt(x).
int32_t aec_sqrt_fix(int32_t x);
// log2(x) = exponent + fraction / 32768; both 0 for x <= 0.
void vocis_aec_log2(int32_t x, int16_t* exponent, int16_t* fraction);
// ln(x / 32768) in Q15.
int32_t vocis_aec_ln_op(int32_t x);
// Saturating 16-bit shifts; a negative count shifts the other way.
int16_t vocis_aec_shr(int16_t x, int16_t n);
int16_t vocis_aec_shl(int16_t x, int16_t n);
// x >> n for n >= 0 (a negative count shifts by 0); counts above 14 give the sign.
int16_t vocis_aec_shr_opt2(int16_t x, int16_t n);

#ifdef __cplusplus
}
#endif
