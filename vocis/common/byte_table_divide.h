// Divisions for a core without a divide instruction: a reciprocal seeded from a small byte table
// by the divisor's top bits, refined by Newton steps, and a quotient corrected by multiplying
// back. The noise reducer and the echo canceller each export these under their own names.
#pragma once

#include <array>
#include <cstdint>

#include "vocis/common/fixed_point.h"

namespace vocis::fx {

// R64[i] = min(255, floor(16384 / (64 + i))): 8-bit reciprocal of a divisor's top seven bits.
constexpr std::array<uint8_t, 64> r64_table() {
  std::array<uint8_t, 64> t{};
  for (int i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>(std::min(255, 16384 / (64 + i)));
  return t;
}
// R128[i] = round(2^17 / (2i + 257)) - 256: with 256 added, a 9-bit reciprocal of the middle of
// the divisor's top-eight-bit interval.
constexpr std::array<uint8_t, 128> r128_table() {
  std::array<uint8_t, 128> t{};
  for (int i = 0; i < 128; ++i) {
    const int d = 2 * i + 257;
    t[i] = static_cast<uint8_t>(((1 << 18) + d) / (2 * d) - 256);
  }
  return t;
}
inline constexpr std::array<uint8_t, 64> kR64 = r64_table();
inline constexpr std::array<uint8_t, 128> kR128 = r128_table();

struct QuotientRemainder {
  uint32_t quotient;
  uint32_t remainder;
};

// Exact unsigned n / d and n mod d; d = 0 gives (0xFFFFFFFF, 0xFFFFFFFF).
constexpr QuotientRemainder divide_u32(uint32_t d, uint32_t n) {
  if (d == 0) return {0xFFFFFFFFu, 0xFFFFFFFFu};
  if (d == 1) return {n, 0};
  const int s = clz32(d);
  const uint32_t seed = kR64[((d << s) >> 25) - 64];
  int64_t x;  // reciprocal 2^32 / d; the seed may lie above, each Newton step ends below
  if (s >= 7) {
    x = int64_t{seed} << (s - 7);
    for (int step = 0; step < 2; ++step) {
      const int64_t error = (int64_t{1} << 32) - int64_t{d} * x;
      x += (x * error) >> 32;
    }
  } else {
    x = (seed - 4u) >> (7 - s);
  }
  uint32_t q = static_cast<uint32_t>((n * static_cast<uint64_t>(x)) >> 32);
  uint64_t r = n - uint64_t{q} * d;
  // The estimate is at most three below the quotient.
  if (r >= 2 * uint64_t{d}) {
    q += 2;
    r -= 2 * uint64_t{d};
  }
  if (r >= d) {
    q += 1;
    r -= d;
  }
  return {q, static_cast<uint32_t>(r)};
}

// floor(32768 * b / a) for a in 1..32767 and b in 0..32767; 0x7FFF when b >= a.
constexpr int16_t divide_q15(int32_t a, int32_t b) {
  if (b >= a) return kMax16;
  const int s = clz32(static_cast<uint32_t>(a)) - 17;
  const int32_t an = a << s, bn = b << s;
  const int32_t e = 256 + kR128[(an >> 7) - 128];
  const int32_t x = (e << 9) - static_cast<int32_t>((int64_t{an} * e * e) >> 15) - (bn < an);
  int32_t q = static_cast<int32_t>((int64_t{x} * static_cast<int16_t>(bn)) >> 16);
  if (int64_t{q + 1} * an <= int64_t{bn} * 32768) ++q;
  return static_cast<int16_t>(q);
}

// floor(2^31 * b / a) for unsigned a and b; 0x7FFFFFFF when b >= a (also for a = 0).
constexpr int32_t divide_q31(uint32_t a, uint32_t b) {
  if (b >= a) return kMax32;
  const int s = clz32(a);
  const uint32_t an = a << s, bn = b << s;
  const uint64_t e = 256 + kR128[(an >> 24) - 128];
  // x ~ 2^48 / an, then one more step to ~2^63 / an: (x << 16) - an * x^2 / 2^33, the 97-bit
  // product formed from two 64-bit ones and rounded up (the borrow from the dropped low bits),
  // which keeps the reciprocal, and so the quotient, at or below the exact value.
  const uint64_t x1 = (e << 9) - ((an * e * e) >> 32);
  const uint64_t square = x1 * x1;
  const uint64_t high = uint64_t{an} * (square >> 32), low = uint64_t{an} * (square & 0xFFFFFFFFu);
  const uint64_t upper = high + (low >> 32);
  const uint64_t borrow = (low & 0xFFFFFFFFu) != 0 || (upper & 1) != 0;
  const uint64_t x2 = (x1 << 16) - ((upper >> 1) + borrow);
  uint64_t q = (uint64_t{bn} * x2) >> 32;
  for (int i = 0; i < 2 && (uint64_t{bn} << 31) - q * an >= an; ++i) ++q;
  return static_cast<int32_t>(q);
}

}  // namespace vocis::fx
