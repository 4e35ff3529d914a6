// Vector helpers of the talk gain control.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sum of n elements; 0 when n <= 0.
int32_t vocis_agc_get_sum_int16(const int16_t* v, int32_t n);
int16_t vocis_agc_get_min_int16(const int16_t* v, int32_t n);
// sat16(sum / n) by the gain control's division.
int16_t vocis_agc_get_mean_int16(const int16_t* v, int32_t n);
int32_t vocis_agc_get_max_int32(const int32_t* v, int32_t n);
// Three-tap Q15 smoothing; the ends are copied; dst may equal src.
void vocis_agc_slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3]);
// x = sat16((x * w + 2^13) >> 14) with a Q14 window, in place.
void vocis_agc_add_window(int16_t* x, const int16_t* w, int32_t n);
// The Q14 window on 32-bit samples (low 32 bits of the product, rounded shift by 14), in place.
void vocis_agc_add_window_in32(int32_t* x, const int16_t* w, int32_t n);

#ifdef __cplusplus
}
#endif
