// The linear stage of the echo canceller and its block-floating-point helpers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// h = min(31, the fewest redundant sign bits among v[0 .. n-1]); shifts those words left by
// h - t (right when negative, no saturation) and answers h. The caller adds h - t to the
// vector's exponent.
int32_t vocis_aec_vetor_norm(int32_t* v, int32_t t, int32_t n);

#ifdef __cplusplus
}
#endif
