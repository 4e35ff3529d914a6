// A plain rendering of the record library's fixed-point operators, written from their stated
// steps for the bit-exact checks of the record stages; it shares no code with the library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace record_ref {

inline int32_t sat32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
inline int16_t sat16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}
inline int32_t abs32(int32_t v) { return v == INT32_MIN ? INT32_MAX : (v < 0 ? -v : v); }

// Bits below the sign bit that equal it: 31 for 0 and -1.
inline int cls(int32_t v) {
  const uint32_t u = v < 0 ? ~static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  int n = 0;
  for (uint32_t bit = 1u << 30; bit != 0 && (u & bit) == 0; bit >>= 1) ++n;
  return n;
}

// v * 2^s saturated for s >= 0, an arithmetic right shift by -s otherwise.
inline int32_t shift(int32_t v, int s) {
  if (s >= 0) return sat32(static_cast<int64_t>(v) * (int64_t{1} << std::min(s, 32)));
  return v >> std::min(-s, 31);
}

// Q30 reciprocals of the centres of the 128 intervals of [0.5, 1), truncated (2139127680 first),
// as the library's table holds them.
inline int32_t inv_q30(int i) {
  return static_cast<int32_t>(std::floor(std::ldexp(1.0, 30) / (0.5 + (i + 0.5) / 256.0)));
}

inline int32_t divide(int32_t a, int32_t b, int32_t q) {
  const int nb = cls(b), na = cls(a);
  const int32_t B = abs32(shift(b, nb)), A = abs32(shift(a, na));
  int32_t r = inv_q30((B >> 23) & 0x7F);
  // The 1.0 of |B| r falls out of the kept 32 bits: t is the error term.
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>((int64_t{B} * r) >> 23));
  r = sat32(r - ((int64_t{t} * r) >> 38));
  t = static_cast<int32_t>(static_cast<uint32_t>((int64_t{B} * r) >> 24));
  r = sat32(r - ((int64_t{t} * r) >> 37));
  int32_t quot = sat32((int64_t{A} * r) >> 31);
  if ((a < 0) != (b < 0)) quot = -quot;
  return shift(quot, static_cast<int>(std::clamp<int64_t>(int64_t{q} - 30 + nb - na, -64, 64)));
}

inline int32_t sqrt_q31(int32_t a) {
  const int e = cls(a) & ~1;
  const int32_t n = shift(a, std::min(e, 31));
  if (n <= 0) return 0;
  const int i = n >> 24;
  const double root = std::sqrt((i + 0.5) / 128.0);
  int32_t y = static_cast<int32_t>(std::nearbyint(root * 2147483648.0));
  const auto c =
      static_cast<int32_t>(std::min(2147483647.0, std::nearbyint(2147483648.0 / (2 * root))));
  const auto R = [](int32_t p, int32_t q) {
    return sat32((int64_t{p} * q + (int64_t{1} << 30)) >> 31);
  };
  for (int k = 0; k < 2; ++k) y = sat32(int64_t{y} + R(c, sat32(int64_t{n} - R(y, y))));
  return y >> (e / 2);
}

inline int32_t exp2_q14(int32_t x) {
  const int32_t s = sat16((int64_t{x} * x + (1 << 14)) >> 15);
  return sat32(2 * (5615 * int64_t{s} + 10643 * int64_t{x} + 16444 * int64_t{32768}) + 32768) >> 16;
}

inline int32_t exp10_q15(int32_t a) {
  if (a > 157826) return INT32_MAX;
  const int32_t k = a >> 15, f = a & 0x7FFF;
  const int32_t t = sat16((int64_t{f} * 27213 + (1 << 14)) >> 15);
  const int32_t T = sat32(int64_t{t} * 4);
  const int32_t m = T >> 15;
  const int32_t u = sat32(int64_t{T} - int64_t{m} * 32768);
  int32_t v = sat32(2 * int64_t{exp2_q14(u)} * sat16(int64_t{1} << m));
  static const int64_t kPow[5] = {1, 10, 100, 1000, 10000};
  if (k >= 1 && k <= 4) v = static_cast<int32_t>(static_cast<uint32_t>(int64_t{v} * kPow[k]));
  return v;
}

// log2(1 + i/32) in Q15, the published standard table (19167 at i = 16, the fraction of
// log2(3)), which the library uses; plain rounding would give 19168 there.
inline const int16_t kLog2Table[33] = {
    0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
    13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
    24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767};

struct Log2 {
  int32_t exponent, fraction;
};
inline Log2 log2(int32_t a) {
  if (a <= 0) return {0, 0};
  const int c = cls(a);
  const int32_t n = shift(a, std::min(c, 31));
  const int i = ((n >> 25) & 0x3F) - 32;
  const int32_t g = (n >> 10) & 0x7FFF;
  const int64_t high = int64_t{kLog2Table[i]} * 65536;
  const int64_t step = kLog2Table[i] - kLog2Table[i + 1];
  return {30 - c, sat32(high - sat32(2 * step * g)) >> 16};
}

// log2 as one Q15 value, exponent * 32768 + fraction; 0 below 1.
inline int32_t log2_q15(int32_t a) {
  if (a < 1) return 0;
  const Log2 l = log2(a);
  return l.exponent * 32768 + l.fraction;
}

inline int16_t log10(int32_t a, int32_t q) {
  if (a <= 0) return -20480;
  const Log2 l = log2(a);
  return sat16(((int64_t{sat32(int64_t{l.exponent - q} * 8192)} + (l.fraction >> 2)) * 2466) >> 15);
}

// ---- seeded test material: speech-like bursts, noise, tones, silence and full scale, in
// 10 ms frames of `frame` samples at `rate`.
inline std::vector<int16_t> varied_input(int rate, int frame, double seconds, uint32_t seed) {
  const size_t n = static_cast<size_t>(seconds * rate) / frame * frame;
  std::vector<int16_t> x(n);
  std::mt19937 gen(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const double pi = std::acos(-1.0);
  double phase = 0.0, lp = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const int part = static_cast<int>(t * 5 / seconds);  // five equal parts
    double v = 0.0;
    switch (part) {
      case 0: {  // speech-like: a pitched buzz through a moving resonance, in syllables
        const double f0 = 120.0 + 40.0 * std::sin(2 * pi * 3.0 * t);
        phase += 2 * pi * f0 / rate;
        const double buzz = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase);
        const double env = std::max(0.0, std::sin(2 * pi * 4.0 * t));
        lp = 0.7 * lp + 0.3 * white(gen);
        v = 9000.0 * env * (buzz + 0.3 * lp);
        break;
      }
      case 1:
        v = 3000.0 * white(gen);
        break;
      case 2:
        v = 12000.0 * std::sin(2 * pi * 440.0 * t) + 4000.0 * std::sin(2 * pi * 3000.0 * t);
        break;
      case 3:
        v = (i / frame) % 10 < 5 ? 0.0 : 50.0 * white(gen);
        break;  // silence, then a hiss
      default:
        v = ((i / (rate / 200)) % 2 ? 1.0 : -1.0) * 40000.0;
        break;  // clipped square
    }
    x[i] = sat16(std::llround(v));
  }
  return x;
}

}  // namespace record_ref
