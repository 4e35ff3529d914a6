// Floating-point references of the high-pass section: the Butterworth design it approximates,
// the filter itself in double precision, and the amplitude of a tone in a filtered signal.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "vocis_hpf.h"

namespace hpftest {

// Amplitude of the tone at f in y[from..], by a least-squares fit of a sine and a cosine.
inline double amplitude(const std::vector<int16_t>& y, double f, double fs, size_t from) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = from; i < y.size(); ++i) {
    const double w = 2 * std::numbers::pi * f * double(i) / fs;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, ys += y[i] * s, yc += y[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  return std::hypot(a, b);
}

// Second-order Butterworth high-pass by the bilinear transform with pre-warping.
inline double butterworth_gain_db(double fc, double fs, double f) {
  const double k = std::tan(std::numbers::pi * fc / fs);
  const double norm = 1 / (1 + std::numbers::sqrt2 * k + k * k);
  const double b0 = norm, b1 = -2 * norm, b2 = norm;
  const double a1 = 2 * (k * k - 1) * norm, a2 = (1 - std::numbers::sqrt2 * k + k * k) * norm;
  const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * f / fs);
  const std::complex<double> h = (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
  return 20 * std::log10(std::abs(h));
}

// The section of a coefficient row (Q24, numerator halved, denominator added) in double
// precision: y[n] = (2 (b0 x[n] + b1 x[n-1] + b2 x[n-2]) + a1 y[n-1] + a2 y[n-2]) / 2^24.
inline std::vector<double> filter_in_double(const int32_t* a, const int32_t* b,
                                            const std::vector<int16_t>& x) {
  constexpr double kQ24 = 16777216.0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::vector<double> y;
  y.reserve(x.size());
  for (int16_t s : x) {
    const double v =
        (2 * (b[0] * double(s) + b[1] * x1 + b[2] * x2) + a[1] * y1 + a[2] * y2) / kQ24;
    y.push_back(v);
    x2 = x1, x1 = s, y2 = y1, y1 = v;
  }
  return y;
}

// Mains hum at 50 Hz and a tone in the speech band at 1 kHz, each at amplitude 8000.
inline std::vector<int16_t> hum_and_speech_band(size_t n, int rate) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    x[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 50 * t) +
                                            8000 * std::sin(2 * std::numbers::pi * 1000 * t)));
  }
  return x;
}

// The library's section over the whole signal in one call, from rest.
inline std::vector<int16_t> run_library(const int32_t* a, const int32_t* b,
                                        const std::vector<int16_t>& x) {
  std::vector<int16_t> y(x.size());
  int16_t xh[2] = {};
  int32_t yh[2] = {};
  vocis_hpf_vqe_commen(x.data(), y.data(), a, b, xh, yh, static_cast<int32_t>(x.size()));
  return y;
}

// The section at the talk preset's cut-off, 120 Hz, at 8 or 16 kHz.
inline std::vector<int16_t> talk_preset(int rate, const std::vector<int16_t>& x) {
  return rate == 8000 ? run_library(g_vocis_hpf_coef_a_8k[1], g_vocis_hpf_coef_b_8k[1], x)
                      : run_library(g_vocis_hpf_coef_a_16k[1], g_vocis_hpf_coef_b_16k[1], x);
}

}  // namespace hpftest
