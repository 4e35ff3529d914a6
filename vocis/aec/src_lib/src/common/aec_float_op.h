// The suppressor's values between block floating point (a mantissa m with an exponent q stands
// for m * 2^-q) and single or double precision, with the bits of the library forms (ldexp,
// frexp, rounding half away from zero) in fewer instructions.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "vocis/common/fixed_point.h"

namespace vocis::aec {

// v * 2^k with the bits of ldexp: a product with an exact power of two rounds once, as ldexp
// does, and saves the library call while 2^k is a normal number.
inline float times_pow2(float v, int k) {
  if (k < -126 || k > 127) return std::ldexp(v, k);
  return v * std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
}
inline double times_pow2(double v, int k) {
  if (k < -1022 || k > 1023) return std::ldexp(v, k);
  return v * std::bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52);
}

inline float value_of(int32_t m, int32_t q) { return times_pow2(static_cast<float>(m), -q); }
inline double value_of_double(int32_t m, int32_t q) {
  return times_pow2(static_cast<double>(m), -q);
}

// frexp's exponent of a positive float, read from its bits while it is a normal number.
inline int exponent_of(float v) {
  const int biased = static_cast<int>(std::bit_cast<uint32_t>(v) >> 23) & 0xFF;
  if (biased == 0 || biased == 0xFF) {
    int e = 0;
    std::frexp(v, &e);
    return e;
  }
  return biased - 126;
}

// A value as a mantissa normalised to 30 bits and its exponent. A positive normal number's
// scaled value is 1.f * 2^29 exactly, so its bits give both parts; the rest go the long way.
inline void store_value(float v, int32_t& m, int16_t& q) {
  if (!(v > 0.0f)) {
    m = 0, q = 0;
    return;
  }
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint32_t biased = bits >> 23;
  if (biased - 1 < 254) {
    m = static_cast<int32_t>(((bits & 0x7FFFFFu) | 0x800000u) << 6);
    q = static_cast<int16_t>(156 - static_cast<int>(biased));
    return;
  }
  const int qq = std::clamp(30 - exponent_of(v), -32768, 32767);
  m = fx::float_to_int32(times_pow2(v, qq));
  q = static_cast<int16_t>(qq);
}

// fx::float_to_int32 of a float without the widening to double: below -2^31 there are only
// floats that lie at or below -2^31 - 128.
inline int32_t to_int32(float v) {
  if (v != v) return 0;
  if (v >= 2147483648.0f) return fx::kMax32;
  if (v <= -2147483648.0f) return fx::kMin32;
  return static_cast<int32_t>(v);
}

// Rounded half away from zero and saturated to 16 bits, also where the value lies beyond what a
// 64-bit integer holds (a coherence over a zero auto spectrum). Below the bound 2|v| is exact,
// and half away from zero is (trunc(2|v|) + 1) >> 1.
inline int16_t round_sat16(double v) {
  if (v >= 0.0) {
    if (v >= 32767.5) return fx::kMax16;
    return static_cast<int16_t>((static_cast<int32_t>(v + v) + 1) >> 1);
  }
  if (v != v) return 0;
  if (v <= -32768.5) return fx::kMin16;
  return static_cast<int16_t>(-((static_cast<int32_t>(-(v + v)) + 1) >> 1));
}

// 0x5FFF - min(32767, |r - 32767|) / 2 for r = to_int32(min(t, 2147483520)): |r - 32767| is
// below 32767 exactly for r in 1 .. 65533, and the cap changes nothing outside those.
inline int16_t smoothing_of_ratio(float t) {
  const int32_t dist =
      t >= 1.0f && t < 65534.0f ? std::abs(static_cast<int32_t>(t) - 32767) : 32767;
  return static_cast<int16_t>(0x5FFF - (dist >> 1));
}

// sat16(32767 - to_int32(min(t, 1e9))) for t >= 0 or NaN (whose conversion gives 0).
inline int16_t gain_of_cut(float t) {
  if (t >= 65536.0f) return fx::kMin16;
  return t >= 0.0f ? static_cast<int16_t>(32767 - static_cast<int32_t>(t)) : fx::kMax16;
}

}  // namespace vocis::aec
