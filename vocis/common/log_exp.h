// The base-2 logarithm, base-10 logarithm, 2^f and 10^x routines that the talk equaliser and
// the talk gain control carry as their own named copies (same algorithm, same tables), and the
// Log2 table they and the noise reducers share.
#pragma once

#include <array>
#include <cstdint>

#include "vocis/common/fixed_point.h"

namespace vocis::fx {

// The ITU-T G.729 / ETSI basic-operator Log2 table: log2(1 + k/32) in Q15, k = 0..32. It is the
// standard's own table, not the rounded formula: 17 entries are one below round().
inline constexpr std::array<int16_t, 33> kItuLog2 = {
    0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
    13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
    24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767};

// Word k: high half T[k], low half T[k] - T[k+1] (the negated step).
constexpr std::array<int32_t, 32> packed_log2_table() {
  std::array<int32_t, 32> t{};
  for (int k = 0; k < 32; ++k) {
    const uint32_t step = static_cast<uint16_t>(kItuLog2[k] - kItuLog2[k + 1]);
    t[k] = static_cast<int32_t>((static_cast<uint32_t>(kItuLog2[k]) << 16) | step);
  }
  return t;
}
inline constexpr std::array<int32_t, 32> kPackedLog2 = packed_log2_table();

struct Log2 {
  int16_t exponent;
  int16_t fraction;  // Q15
};

// log2(x) = exponent + fraction / 32768 by table interpolation; (0, 0) for x <= 0.
constexpr Log2 itu_log2(int32_t x) {
  if (x <= 0) return {0, 0};
  const int n = norm(x);
  const int32_t xn = shl_wrap32(x, n);
  const int32_t word = kPackedLog2[(xn >> 25) - 32];
  const int32_t high = static_cast<int32_t>(static_cast<uint32_t>(word) & 0xFFFF0000u);
  const int32_t step = static_cast<int16_t>(word & 0xFFFF);
  const int32_t slope = sat32(2 * int64_t{step} * ((xn >> 10) & 0x7FFF));
  return {static_cast<int16_t>(30 - n), static_cast<int16_t>(sub_sat32(high, slope) >> 16)};
}

// The libraries' named log2 entry points: both parts written out, the fraction returned.
constexpr int16_t itu_log2_into(int32_t x, int16_t* exponent, int16_t* fraction) {
  const Log2 l = itu_log2(x);
  *exponent = l.exponent;
  *fraction = l.fraction;
  return l.fraction;
}

// log10(x / 2^q) in Q11; -20480 (-10.0) for x <= 0.
constexpr int16_t itu_log10(int32_t x, int32_t q) {
  if (x <= 0) return -20480;
  const Log2 l = itu_log2(x);
  const int32_t whole = sat32((int64_t{l.exponent} - q) * 8192);
  return sat16((int64_t{whole} + (l.fraction >> 2)) * 2466 >> 15);
}

// 2^(f / 32768) in Q14 for 0 <= f < 32768 (low 16 bits of f), by a second-order polynomial.
constexpr int32_t exp2_q14(int32_t f) {
  f &= 0xFFFF;
  const int32_t square = sat32(2 * (int64_t{f} * f + 16384)) >> 16;
  const int64_t poly = 2 * (5615 * int64_t{square} + 16444 * int64_t{32768} + 10643 * int64_t{f});
  return static_cast<int32_t>(sat32(poly + 32768) >> 16);
}

// 10^(x / 32768) in Q15 for 0 <= x <= 157826; 0x7FFFFFFF above.
constexpr int32_t exp10_q15(int32_t x) {
  if (x > 157826) return kMax32;
  const int decades = x >> 15;
  const int32_t f = x & 0x7FFF;
  const int32_t y = (sat32(2 * (int64_t{f} * 27213 + 16384)) >> 16) << 2;
  const int i = y >> 15;
  int32_t r = sat32(2 * (int64_t{exp2_q14(y - (i << 15))} << i));
  constexpr int32_t kPowers[] = {1, 10, 100, 1000, 10000};
  if (decades > 0) r = sat32(int64_t{r} * kPowers[decades]);
  return r;
}

}  // namespace vocis::fx
