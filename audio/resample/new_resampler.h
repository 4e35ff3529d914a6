// Polyphase converter for upward rate pairs with a designed filter; every other pair is served by
// the linear-interpolation converter wrapped in the same handle.
#pragma once

#include <cstdint>

#include "audio/resample/res_handle.h"

struct res_filter_desc {
  int32_t in_rate;
  int32_t out_rate;
  int32_t two;  // always 2
  int32_t taps;
  const uint32_t* nextphasetab;
  const int16_t* filttab;
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(res_filter_desc) == 24);
#endif

inline constexpr int32_t RES_FILTER_DESC_GOOD_ROWS = 21;
inline constexpr int32_t RES_FILTER_DESC_MID_ROWS = 16;
extern const res_filter_desc res_filter_desc_good[RES_FILTER_DESC_GOOD_ROWS];
extern const res_filter_desc res_filter_desc_mid[RES_FILTER_DESC_MID_ROWS];

inline constexpr int32_t RES_MAX_UP = 1280;

struct res_process_request {
  int32_t count;  // input samples per channel
  int32_t in_rate;
  int32_t out_rate;
  int32_t interleaved;  // two channels: 1 interleaved, 0 a left block followed by a right block
};

// Width 16 with flag 0 keeps a 16-bit history and takes and gives 16-bit samples. Width 16 with
// the flag set keeps a 32-bit history on the same 16-bit samples; widths 18, 20 and 24 take and
// give 32-bit words with the sample in their upper bits.
res_handle* RES_new_resampler_create(int32_t in_rate, int32_t out_rate, int32_t channels,
                                     int32_t width, int32_t width_flag);
int32_t RES_new_resampler_process_frame(res_handle* h, const void* in, void* out,
                                        const res_process_request* req);
int32_t RES_new_resampler_get_max_output_num(const res_handle* h, int32_t n);
void RES_new_resampler_free(res_handle* h);
void RES_new_resample_flush(res_handle* h);
int32_t RES_new_resampler_check(const res_handle* h, int32_t in_rate, int32_t out_rate,
                                int32_t channels, int32_t width);
int32_t RES_resample_config(res_handle* h, int32_t in_rate, int32_t out_rate);

const res_filter_desc* res_get_filter_desc(int32_t in_rate, int32_t out_rate);
const res_filter_desc* res_find_filter_desc(const res_filter_desc* table, int32_t rows,
                                            int32_t in_rate, int32_t out_rate);

int32_t RES_resampler_mono_process16(res_handle* h, const int16_t* in, int16_t* out, int32_t n);
int32_t RES_resampler_stereo_process16(res_handle* h, const int16_t* in, int16_t* out, int32_t n,
                                       int32_t interleaved);
int32_t RES_resampler_mono_process24(res_handle* h, const void* in, void* out, int32_t n);
int32_t RES_resampler_stereo_process24(res_handle* h, const void* in, void* out, int32_t n,
                                       int32_t interleaved);
void res_fill_history16(res_handle* h, const int16_t* in, int32_t n, int32_t interleaved);
void res_fill_history32(res_handle* h, const void* in, int32_t n, int32_t interleaved);
