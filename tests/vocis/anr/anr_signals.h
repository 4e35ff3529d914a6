// Seeded test signals for the noise reducer: harmonic speech-like bursts, white and pink noise,
// mixing at a set SNR, and the measures the tests report.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace anr_test {

// A 200 Hz voice with 10 harmonics of falling level, 0.5 s off then 0.5 s on, with a slow pitch
// movement so it is not a held chord.
inline std::vector<double> harmonic_bursts(int rate, double seconds, double peak = 8000) {
  std::vector<double> s(static_cast<size_t>(rate * seconds));
  double phase = 0;
  for (size_t n = 0; n < s.size(); ++n) {
    const double t = double(n) / rate;
    const double in_period = std::fmod(t, 1.0);
    if (in_period < 0.5) continue;
    const double f0 = 200 * (1 + 0.08 * std::sin(2 * M_PI * 3 * t));
    phase += 2 * M_PI * f0 / rate;
    const double envelope = std::sin(M_PI * (in_period - 0.5) / 0.5);
    double v = 0;
    for (int h = 1; h <= 10; ++h)
      if (h * f0 < rate / 2.0) v += std::sin(h * phase) / h;
    s[n] = peak * 0.5 * envelope * v;
  }
  return s;
}

inline bool burst_active(int rate, size_t n) {
  const double in_period = std::fmod(double(n) / rate, 1.0);
  return in_period > 0.55 && in_period < 0.95;
}
inline bool pause(int rate, size_t n) {
  const double in_period = std::fmod(double(n) / rate, 1.0);
  return in_period > 0.05 && in_period < 0.45;
}

inline std::vector<double> white_noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> v(n);
  for (double& x : v) x = g(rng);
  return v;
}

// Pink (1/f) noise by Paul Kellet's refined filter over white noise.
inline std::vector<double> pink_noise(size_t n, unsigned seed) {
  std::vector<double> w = white_noise(n, seed), v(n);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = w[i];
    b0 = 0.99886 * b0 + x * 0.0555179;
    b1 = 0.99332 * b1 + x * 0.0750759;
    b2 = 0.96900 * b2 + x * 0.1538520;
    b3 = 0.86650 * b3 + x * 0.3104856;
    b4 = 0.55000 * b4 + x * 0.5329522;
    b5 = -0.7616 * b5 - x * 0.0168980;
    v[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362;
    b6 = x * 0.115926;
  }
  return v;
}

inline double power(const std::vector<double>& v, int rate, bool (*where)(int, size_t)) {
  double p = 0;
  size_t count = 0;
  for (size_t n = 0; n < v.size(); ++n)
    if (where(rate, n)) {
      p += v[n] * v[n];
      ++count;
    }
  return count ? p / count : 0;
}

// noise scaled so that the speech power over the bursts is snr_db above it.
inline std::vector<double> mix(const std::vector<double>& speech, std::vector<double> noise,
                               int rate, double snr_db) {
  double pn = 0;
  for (double x : noise) pn += x * x;
  pn /= noise.size();
  const double ps = power(speech, rate, burst_active);
  const double g = std::sqrt(ps / pn / std::pow(10, snr_db / 10));
  for (size_t n = 0; n < noise.size(); ++n) noise[n] = speech[n] + g * noise[n];
  return noise;
}

inline std::vector<int16_t> to_pcm(const std::vector<double>& v) {
  std::vector<int16_t> out(v.size());
  for (size_t n = 0; n < v.size(); ++n)
    out[n] = static_cast<int16_t>(std::clamp(std::lround(v[n]), -32768l, 32767l));
  return out;
}

inline std::vector<double> to_double(const std::vector<int16_t>& v) {
  return std::vector<double>(v.begin(), v.end());
}

inline double db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-30)); }

// Segmental SNR of y against the reference over the frames of the bursts (from `from`), each
// frame clamped to -10 .. 35 dB.
inline double segmental_snr(const std::vector<double>& ref, const std::vector<double>& y, int rate,
                            size_t from) {
  const size_t frame = rate / 100;
  double sum = 0;
  int frames = 0;
  for (size_t start = from; start + frame <= ref.size(); start += frame) {
    if (!burst_active(rate, start) || !burst_active(rate, start + frame - 1)) continue;
    double ps = 0, pe = 0;
    for (size_t n = start; n < start + frame; ++n) {
      ps += ref[n] * ref[n];
      pe += (ref[n] - y[n]) * (ref[n] - y[n]);
    }
    sum += std::clamp(db(ps / std::max(pe, 1e-9)), -10.0, 35.0);
    ++frames;
  }
  return frames ? sum / frames : 0;
}

// The part of a signal from `from` on.
inline std::vector<double> tail(const std::vector<double>& v, size_t from) {
  return std::vector<double>(v.begin() + static_cast<long>(from), v.end());
}

}  // namespace anr_test
