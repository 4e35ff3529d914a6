// Division by a 128-entry reciprocal table and two Newton steps, as the talk equaliser, gain
// control and noise reducer (and the record equaliser) each carry it.
#pragma once

#include <array>
#include <cstdint>

#include "vocis/common/fixed_point.h"

namespace vocis::fx {

// Entry k: floor(2^39 / (257 + 2k)), the Q30 reciprocal of the middle of the k-th of 128 equal
// steps of 0.5 .. 1 (equally: 2^31 / (1 + (k + 0.5)/128)). The floor, not the rounded value: the
// listed entries (..., 2106344114, ...) are floors, and the worked quotients need them.
constexpr std::array<int32_t, 128> reciprocal_q30_table() {
  std::array<int32_t, 128> t{};
  for (int k = 0; k < 128; ++k) t[k] = static_cast<int32_t>((int64_t{1} << 39) / (257 + 2 * k));
  return t;
}
inline constexpr std::array<int32_t, 128> kReciprocalQ30 = reciprocal_q30_table();

// The reciprocal of a normalised divisor b (2^30 <= b < 2^31) in Q30 of 1/(b / 2^31): the
// table seed refined twice. The shifts left wrap in 64 bits on purpose: they drop the part of
// b*y that is the 1.0 already known, leaving the error term.
//
// Each step is written so that it stays in 32-bit words on the core: the error term is bits
// 23 .. 54 (then 24 .. 55) of the product, and its correction (below 2^25 in magnitude, as the
// error is a 32-bit word) comes off a reciprocal above 2^29 (the seeds are at least
// 2^39 / 511), so the difference is positive and can only saturate upward.
constexpr int32_t refine_reciprocal(int32_t b) {
  auto bits_from = [](int64_t p, int low) {
    const uint64_t u = static_cast<uint64_t>(p);
    return static_cast<int32_t>((static_cast<uint32_t>(u >> 32) << (32 - low)) |
                                (static_cast<uint32_t>(u) >> low));
  };
  auto less = [](int32_t y, int32_t correction) {
    const uint32_t d = static_cast<uint32_t>(y) - static_cast<uint32_t>(correction);
    return d > uint32_t(kMax32) ? kMax32 : static_cast<int32_t>(d);
  };
  const int32_t y0 = kReciprocalQ30[(b >> 23) & 127];
  const int32_t e0 = bits_from(mul64(b, y0), 23);
  const int32_t y1 = less(y0, static_cast<int32_t>(mul64(e0, y0) >> 38));
  const int32_t e1 = bits_from(mul64(b, y1), 24);
  return less(y1, static_cast<int32_t>(mul64(e1, y1) >> 37));
}

// a / b * 2^q saturated (b != 0): both operands normalised by their sign-bit counts, the
// magnitude quotient formed from the refined reciprocal, the sign applied, then the scale.
constexpr int32_t divide_q(int32_t a, int32_t b, int32_t q) {
  if (a == 0) return 0;
  const int sb = cls(b), sa = cls(a);
  const int32_t bn = abs_sat32(shl_wrap32(b, sb)), an = abs_sat32(shl_wrap32(a, sa));
  int32_t r = sat32((2 * mul64(an, refine_reciprocal(bn))) >> 32);
  if ((a < 0) != (b < 0)) r = -r;
  return shift_sat32(r, sat32(int64_t{sb} - sa) + (q - 30));
}

}  // namespace vocis::fx
