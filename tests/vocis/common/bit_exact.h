// What the frame algorithms' bit-exact checks share: plain scalar operators for their references
// (written from the operators' definitions, not taken from the library), a state comparison, and
// seeded, fixed input: a few seconds that pass through
// stationary noise (first, so that trackers which learn from the first frames learn noise),
// speech-like bursts in it, silence, a held chord, full scale (a square wave and clipped noise),
// quiet noise with a quiet chord and quiet speech in it, loud speech in noise, and silence again,
// so that every branch of a frame has a chance to run.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace bit_exact {

inline int32_t sat32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
inline int16_t sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }
inline int16_t s16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
inline int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int32_t abs_sat(int32_t v) { return v == INT32_MIN ? INT32_MAX : (v < 0 ? -v : v); }

// Leading zeros of v ^ (v << 1), modulo 32: norm(0) = 0, norm(-1) = 31.
inline int norm(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v), x = u ^ (u << 1);
  int n = 0;
  for (uint32_t bit = 0x80000000u; bit && !(x & bit); bit >>= 1) ++n;
  return n % 32;
}
// a << n (n >= 0, wrapping: the callers' values never overflow) or a >> -n.
inline int32_t shift(int32_t a, int n) {
  return n >= 0 ? low32(int64_t{a} * (int64_t{1} << n)) : a >> std::min(-n, 31);
}

// The standard's Log2 table (ITU-T G.729 basic operators): 32767 log2(1 + k/32) rounded, not
// 32768 log2(1 + k/32), which is one higher in places; the library uses the standard's values.
inline constexpr std::array<int32_t, 33> kLog2 = {
    0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
    13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
    24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767};

// The standard's Log2: log2(x) = e + f / 32768, (0, 0) for x <= 0. Both talk libraries describe
// this same routine (one with a saturation of the correction term that its range never reaches).
struct Log2 {
  int32_t e, f;
};
inline Log2 log2(int32_t x) {
  if (x <= 0) return {0, 0};
  const int n = norm(x);
  const int32_t xn = shift(x, n);
  const int j = (xn >> 25) - 32;
  const int64_t psi = (xn >> 10) & 0x7FFF;
  const int64_t d = static_cast<int16_t>(kLog2[j] - kLog2[j + 1]);
  return {30 - n, sat32((int64_t{kLog2[j]} << 16) - sat32(2 * d * psi)) >> 16};
}

// The first n elements of a library array and of the reference's, element by element.
template <typename A, typename B>
void same(const A& lib, const B& ref, int n, const char* what, size_t frame) {
  for (int i = 0; i < n; ++i) EXPECT_EQ(lib[i], ref[i]) << what << "[" << i << "] frame " << frame;
}

inline std::vector<int16_t> make_input(int rate, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<double> v;
  auto add = [&](double seconds, auto&& sample) {
    const size_t n = static_cast<size_t>(seconds * rate);
    for (size_t i = 0; i < n; ++i) v.push_back(sample(double(i) / rate));
  };
  double phase = 0;
  auto voice = [&](double t, double peak) {
    // A pitch-moving harmonic voice in syllables of 0.25 s.
    const double f0 = 140 + 60 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / rate;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 2 * t));
    double s = 0;
    for (int h = 1; h <= 12 && h * f0 < rate / 2.0; ++h) s += std::sin(h * phase) / h;
    return peak * syllable * s / 2;
  };
  auto chord = [&](double t, double peak) {
    return peak * (std::sin(2 * M_PI * 1000 * t) + 0.5 * std::sin(2 * M_PI * 1500 * t)) +
           30 * gauss(rng);
  };
  add(1.2, [&](double) { return 1500 * gauss(rng); });
  add(1.5, [&](double t) { return voice(t, 9000) + 1500 * gauss(rng); });
  add(0.3, [](double) { return 0.0; });
  add(1.3, [&](double t) { return chord(t, 6000); });
  add(0.4, [&](double t) {
    if (t < 0.2) return std::fmod(t * 250, 1.0) < 0.5 ? 32767.0 : -32768.0;
    return 40000 * gauss(rng);
  });
  add(0.8, [&](double) { return 60 * gauss(rng); });
  add(0.6, [&](double t) { return chord(t, 300); });
  add(0.6, [&](double) { return 60 * gauss(rng); });
  add(1.0, [&](double t) { return voice(t, 1200) + 60 * gauss(rng); });
  add(0.6, [&](double t) { return voice(t, 20000) + 3000 * gauss(rng); });
  add(0.3, [](double) { return 0.0; });
  std::vector<int16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<int16_t>(std::clamp(std::lround(v[i]), -32768l, 32767l));
  return out;
}

}  // namespace bit_exact
