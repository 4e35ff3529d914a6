// Fixed-ratio FIR converters on 16-bit samples: copy, interpolation by 2, 4, 6 and decimation by
// 2, 4, 6, each in a mono and an interleaved-stereo form. Counts are samples per channel; every
// failure answers 0.
#pragma once

#include <cstdint>

#include "audio/resample/res_handle.h"

enum res_2x_mode : int32_t {
  RES_2X_COPY = 0,
  RES_2X_UP2 = 1,
  RES_2X_DOWN2 = 2,
  RES_2X_UP4 = 3,
  RES_2X_DOWN4 = 4,
  RES_2X_UP6 = 5,
  RES_2X_DOWN6 = 6,
};
inline constexpr int32_t RES_2X_SLOTS = 9;

// Taps (half the filter length) by mode.
extern const int32_t res_2x_delay_table[RES_2X_SLOTS];

using res_2x_kernel = int32_t (*)(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
extern const res_2x_kernel res_2x_mono_funcs[RES_2X_SLOTS];
extern const res_2x_kernel res_2x_stereo_funcs[RES_2X_SLOTS];

// Null for a channel count other than 1 or 2, a mode outside the table, or no memory.
res_handle* RES_resampler2x_create(int32_t in_rate, int32_t out_rate, int32_t mode,
                                   int32_t channels);
int32_t RES_resampler2x_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
void RES_resampler2x_free(res_handle* h);
void RES_resample2x_flush(res_handle* h);
int32_t RES_resampler2x_get_max_output_num(const res_handle* h, int32_t n);
int32_t RES_resampler2x_get_min_input_num(const res_handle* h, int32_t n);

// The kernels behind the two function tables.
int32_t RES_resampler2x_mono1x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler2x_mono1x2_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler2x_mono2x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler2x_mono1x4_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler2x_mono4x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler2x_mono1x6_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler2x_mono6x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler_stereo1x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler_stereo1x2_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler_stereo2x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler_stereo1x4_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler_stereo4x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler_stereo1x6_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
int32_t RES_resampler_stereo6x1_process(res_handle* h, const int16_t* in, int32_t n, int16_t* out);
