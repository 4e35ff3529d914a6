// Linear-interpolation sample-rate converter (any rates 1..192000 Hz) and a fixed-point volume
// routine. Samples are interleaved frames; width 16 selects 16-bit samples, any other width
// 32-bit words carrying the 16-bit sample in their upper half.
#pragma once

#include <cstdint>

inline constexpr int32_t RES_LINEAR_MAX_CHANNELS = 10;
inline constexpr int32_t RES_LINEAR_MAX_RATE = 192000;

struct res_linear_src {
  int32_t width;
  int32_t channels;
  int32_t in_rate;
  int32_t in_rate_est;  // in rate used by the output-count estimate
  int32_t out_rate;
  int32_t position;  // distance from the previous input frame, in 1 / (in x out) seconds
  int32_t first_call;
  int32_t reserved;
  uint32_t recip;  // about 2^30 / out rate
  int32_t last[RES_LINEAR_MAX_CHANNELS];
};
static_assert(sizeof(res_linear_src) == 76);

// Leaves *conv null for rates outside 1..192000, channels outside 1..10 or no memory.
void RES_linear_src_create(res_linear_src** conv, int32_t in_rate, int32_t out_rate, int32_t width,
                           int32_t channels);
// Returns the number of output frames written.
int32_t RES_linear_src_process_frame(res_linear_src* conv, const void* in, void* out,
                                     int32_t frames);
// The most output frames one call of `frames` input frames writes; -1 for a null converter.
int32_t RES_linear_src_get_max_output_num(const res_linear_src* conv, int32_t frames);
// 1 when any of the four differs from the converter's, else 0.
int32_t RES_linear_src_check_update(const res_linear_src* conv, int32_t in_rate, int32_t out_rate,
                                    int32_t width, int32_t channels);
// Takes the new settings and starts afresh when any differs; 0, or -1 when they are refused.
int32_t RES_linear_src_update_change(res_linear_src* conv, int32_t in_rate, int32_t out_rate,
                                     int32_t width, int32_t channels);
// 1 when the converter changes the rate (or the first-call flag is set).
int32_t RES_linear_src_check_do_src(const res_linear_src* conv);
void RES_linear_src_destroy(res_linear_src* conv);

// Scales frames x channels samples in place by a Q15 gain.
void RES_volume_process_frame(void* samples, int32_t frames, int32_t width, int32_t channels,
                              int32_t gain);
