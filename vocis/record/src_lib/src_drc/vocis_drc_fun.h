// The dynamic-range control's frame processing and its own copies of the record library's
// division, power and logarithm routines (same results).
#pragma once

#include <stdint.h>

#include "vocis/record/src_lib/src_drc/vocis_drc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t record_record_vocis_drc_l_divide_q_2(int32_t a, int32_t b, int32_t q);
int32_t record_record_vocis_drc_l_exp10_i(int32_t a);
int32_t record_record_vocis_drc_exp2_s(int16_t x);
// log2(a) = exponent + fraction / 32768; both 0 for a <= 0.
void record_record_vocis_drc_l_log2(int32_t a, int16_t* exponent, int16_t* fraction);
// log2(a) in Q15: exponent * 32768 + fraction.
int32_t record_record_vocis_drc_log2(int32_t a);
// Sum of |x| (each saturated, the sum saturating).
int32_t record_record_vocis_calc_sum_abs_int32(const int32_t* x, int32_t n);

// The frame's gain from the detector copy (changed in place): returns the Q15 factor f at the
// frame's start and writes the per-sample slope r.
int32_t record_record_vocis_drc_gain_apply(record_drc_state* state, int32_t* detector,
                                           int32_t* slope);
// One channel: gain, cross-fade, overload smoothing, narrowing. work holds frame_len words.
void record_record_vocis_drc_mult_gain(const record_drc_state* state, const int32_t* in,
                                       int32_t gain, int32_t slope, int32_t* work, int16_t* out);

#ifdef __cplusplus
}
#endif
