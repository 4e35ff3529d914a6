// A plain rendering of the equalisers' fixed-point design routines (CORDIC sine, 10^x, Kaiser
// window) from their stated steps, for the bit-exact checks of both equalisers; it
// shares no code with the libraries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/vocis/record/record_reference.h"

namespace eq_ref {

inline int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
using record_ref::sat32;

// CORDIC angles atan(2^-i) in 2^-32 turns, truncated (0x1FFFFFFF first, 2, 1, 0 last) with the
// first kept below 2^29: rounding would make a few one higher.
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

// The equalisers' division is the record library's: the same reciprocal table
// (2^31 / (1 + (i + 0.5) / 128) is 2^30 / (0.5 + (i + 0.5) / 256)) and the same steps.
using record_ref::divide;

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

// The linear-phase design both equalisers share: breakpoints where the band gain changes,
// amplitudes 10^((global + gain) / divisor) in Q24, amplitude-weighted differences of ideal
// low-passes LP(c, n) in Q30 (the sine's phase turned by `turn`, 2^32 / fs truncated), the sum
// shifted right by `shift` and a Kaiser half window; taps h[0 .. 2h - 2].
inline std::vector<int32_t> fir_taps(const int* band_hz, const int8_t* gain_db, int bands,
                                     int global_gain_db, int divisor, int fs, int h,
                                     uint32_t turn, int shift) {
  std::vector<int> cut, gain;
  for (int k = 0; k + 1 < bands; ++k)
    if (gain_db[k] != gain_db[k + 1]) cut.push_back(band_hz[k]), gain.push_back(gain_db[k]);
  cut.push_back(band_hz[bands - 1]), gain.push_back(gain_db[bands - 1]);
  const size_t m = cut.size();
  std::vector<int32_t> amp(m);
  for (size_t j = 0; j < m; ++j)
    amp[j] = wrap(int64_t{exp10((global_gain_db + gain[j]) * 4096 / divisor, 12)} * 4096);
  const auto lp = [&](int c, int n) {
    if (n == 0) return divide(2 * c, fs, 30);
    const int an = std::abs(n);
    const uint32_t phase = static_cast<uint32_t>((c * an) % fs) * turn;
    return divide(sincos(phase).sin, an * 13176795, 21);
  };
  const std::vector<int16_t> w = kaiser_half(h);
  std::vector<int32_t> taps(2 * h - 1);
  for (int k = 0; k < h; ++k) {
    const int n = k + 1 - h;
    // The products are summed in 64 bits and shifted once, not each shifted before the sum: a
    // flat setting must give one exact tap and zeros elsewhere. The libraries do that, and so
    // does this rendering.
    int64_t sum = int64_t{amp[0]} * lp(cut[0], n);
    for (size_t j = 1; j + 1 < m; ++j)
      sum += int64_t{amp[j]} * wrap(int64_t{lp(cut[j], n)} - lp(cut[j - 1], n));
    const int32_t delta = n == 0 ? 1 << 30 : 0;
    sum += int64_t{amp[m - 1]} * wrap(int64_t{delta} - lp(cut[m >= 2 ? m - 2 : 0], n));
    const int32_t u = wrap(sum >> shift);
    taps[k] = wrap((int64_t{u} * w[k]) >> 22);
  }
  for (int k = 1; k < h; ++k) taps[h - 1 + k] = taps[h - 1 - k];
  return taps;
}

}  // namespace eq_ref
