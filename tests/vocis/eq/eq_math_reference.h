// A plain rendering of the equalisers' fixed-point design routines (CORDIC sine, table division,
// 10^x, Kaiser window) from their stated steps, for the bit-exact checks of both equalisers; it
// shares no code with the libraries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace eq_ref {

inline int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int32_t sat32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
inline int32_t abs32(int32_t v) { return v == INT32_MIN ? INT32_MAX : (v < 0 ? -v : v); }

inline int cls(int32_t v) {
  const uint32_t u = v < 0 ? ~static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  int n = 0;
  for (uint32_t bit = 1u << 30; bit != 0 && (u & bit) == 0; bit >>= 1) ++n;
  return n;
}
// The redundant sign bits, 0 for 0.
inline int norm(int32_t v) { return v == 0 ? 0 : cls(v); }

// CORDIC angles atan(2^-i) in 2^-32 turns. The Part calls them rounded with a few one lower; the
// values it does list (0x1FFFFFFF first, 2, 1, 0 last) are the truncated ones with the first
// kept below 2^29, and those are the ones used.
inline uint32_t atan_turns(int i) {
  if (i == 0) return 0x1FFFFFFFu;
  return static_cast<uint32_t>(
      std::floor(std::atan(std::ldexp(1.0, -i)) / (2 * M_PI) * 4294967296.0));
}

struct SinCos {
  int32_t sin, cos;
};
inline SinCos sincos(uint32_t angle) {
  constexpr int32_t kGain = 0x4DBA76C7;
  int32_t x, y = 0;
  uint32_t a;
  if (angle < 0x3FFFFFFFu)
    x = kGain, a = angle + 0x3FFFFFFFu;
  else if (angle < 0xBFFFFFFDu)
    x = -kGain, a = angle - 0x3FFFFFFFu;
  else
    x = kGain, a = angle + 0x40000003u;
  for (int i = 0; i < 31; ++i) {
    const int32_t dx = y >> i, dy = x >> i;
    if (a >= 0x3FFFFFFFu) {
      x = wrap(int64_t{x} - dx), y = wrap(int64_t{y} + dy), a -= atan_turns(i);
    } else {
      x = wrap(int64_t{x} + dx), y = wrap(int64_t{y} - dy), a += atan_turns(i);
    }
  }
  return {y, x};
}

inline int32_t shift(int32_t v, int s) {
  if (s >= 0) return sat32(static_cast<int64_t>(v) * (int64_t{1} << std::min(s, 32)));
  return v >> std::min(-s, 31);
}

// a / b * 2^q. The table is 2^31 / (1 + (i + 0.5) / 128); the Part says rounded, but the values
// it lists (2139127680 first) are truncated, and those hold.
inline int32_t divide(int32_t a, int32_t b, int32_t q) {
  if (a == 0) return 0;
  const int sb = cls(b), sa = cls(a);
  const int32_t B = abs32(shift(b, sb)), A = abs32(shift(a, sa));
  const auto y0 = static_cast<int32_t>(
      std::floor(std::ldexp(1.0, 31) / (1.0 + (((B >> 23) & 0x7F) + 0.5) / 128.0)));
  int32_t t = wrap((int64_t{B} * y0) >> 23);  // the 1.0 of B y falls out of the kept 32 bits
  const int32_t y1 = sat32(y0 - ((int64_t{t} * y0) >> 38));
  t = wrap((int64_t{B} * y1) >> 24);
  const int32_t y2 = sat32(y1 - ((int64_t{t} * y1) >> 37));
  int32_t r = sat32((int64_t{A} * y2) >> 31);
  if ((a < 0) != (b < 0)) r = -r;
  return shift(r, static_cast<int>(std::clamp<int64_t>(int64_t{sb} - sa + q - 30, -31, 31)));
}

// 10^x in Q(q) for x in Q(q), through e^r = 1 + 2r / (2 - r + p).
inline int32_t exp10(int32_t x, int q) {
  if (x == 0) return 1 << q;
  const auto m = [q](int64_t a, int64_t b) { return wrap((a * b) >> q); };
  const auto c = [q](int32_t q28) { return q28 >> (28 - q); };
  const int32_t y = m(x, c(618095479));
  const int32_t d = m(std::abs(y), c(387270501));
  int32_t whole = (d + (1 << (q - 1))) & ~((1 << q) - 1);
  if (y < 0) whole = -whole;
  const int k = whole >> q;
  const int32_t r = wrap(int64_t{y} - m(whole, c(186065279)));
  const int32_t z = m(r, r);
  const int32_t p = m(z, int64_t{c(44739243)} + m(z, int64_t{c(-745654)} + m(z, c(12428))));
  const int32_t g = divide(m(2 << q, r), wrap(int64_t{2 << q} + p - r), q);
  const int64_t scale = k >= 0 ? (int64_t{1} << q) << k : int64_t{(1 << q) >> -k};
  return m(scale, int64_t{1 << q} + g);
}

// The first half, centre included, of a Kaiser window (beta 8, length 2h - 1), Q14 rounded.
inline std::vector<int16_t> kaiser_half(int h) {
  const auto i0 = [](double v) {
    double sum = 1, term = 1;
    for (int k = 1; k < 60; ++k) term *= (v / 2 / k) * (v / 2 / k), sum += term;
    return sum;
  };
  std::vector<int16_t> w(h);
  for (int k = 0; k < h; ++k) {
    const double r = double(k - (h - 1)) / (h - 1);
    w[k] = static_cast<int16_t>(std::lround(16384.0 * i0(8.0 * std::sqrt(1 - r * r)) / i0(8.0)));
  }
  return w;
}

}  // namespace eq_ref
