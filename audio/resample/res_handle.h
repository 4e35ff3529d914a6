// The converter object shared by the three resampling engines (fixed-ratio FIR, polyphase and
// linear interpolation), and the codes the engines answer.
#pragma once

#include <cstdint>

struct res_linear_src;

struct res_handle {
  int32_t up;    // out rate / gcd
  int32_t down;  // in rate / gcd
  int32_t in_rate;
  int32_t out_rate;
  int32_t mode;  // fixed-ratio mode: 0 copy, 1 x2, 2 /2, 3 x4, 4 /4, 5 x6, 6 /6
  int32_t channels;
  int32_t taps;
  int32_t hist_len;  // samples of history kept in front of the new input
  int32_t phase;
  int32_t carry;  // polyphase: read position beyond the end; fixed ratio: pending input
  int32_t reserved;
  int32_t width;  // sample width in bits: 16, 18, 20 or 24
  int16_t* hist16;
  int32_t wpos16;
  int32_t* hist32;
  int32_t wpos32;
  const int16_t* coef_fwd;
  const int16_t* coef_bwd;
  const int16_t* filttab;
  const uint32_t* nextphasetab;
  int32_t width_flag;
  int32_t is_linear;
  res_linear_src* linear;
  int32_t is_fixed_ratio;
};

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(res_handle) == 96);
#endif

// Engine answers (negative as 32-bit signed values).
inline constexpr int32_t RES_ERR_NULL_HANDLE = static_cast<int32_t>(0x80000001u);
inline constexpr int32_t RES_ERR_NULL_BUF = static_cast<int32_t>(0x80000002u);
inline constexpr int32_t RES_ERR_SAMPLES = static_cast<int32_t>(0x80000003u);
inline constexpr int32_t RES_ERR_CHANNELS = static_cast<int32_t>(0x80000005u);
inline constexpr int32_t RES_ERR_WIDTH = static_cast<int32_t>(0x80000006u);
inline constexpr int32_t RES_ERR_OUTPUT_NUM = static_cast<int32_t>(0x80000008u);

// Largest input one call takes, in samples per channel.
inline constexpr int32_t RES_MAX_IN_SAMPLES = 2048;
