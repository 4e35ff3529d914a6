// The external-resampling thread's frame step: the resampler takes whole blocks of R = in / out
// input samples at a time, so a frame whose length is not a multiple of R leaves a remainder
// that is carried to the next frame.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct sample_audio_res_ops {
  int32_t (*process)(void* handle, const int16_t* in, int32_t count, int16_t* out);
  void* handle;
};

struct sample_audio_res_carry {
  static constexpr int32_t kMax = 16;
  int16_t samples[kMax];
  int32_t count;
};

// Resamples one frame of count samples (with the carry of the frames before) into out, which
// holds the resampler's largest output for count samples, and hands each output block to emit.
void sample_audio_res_frame(const sample_audio_res_ops& ops, sample_audio_res_carry& carry,
                            int32_t in_rate, int32_t out_rate, const int16_t* samples,
                            int32_t count, std::vector<int16_t>& out,
                            const std::function<void(const int16_t*, int32_t)>& emit);
