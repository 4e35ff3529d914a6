// Seeded echo scenarios generated at test time: a speech-like far end, an echo path (bulk delay,
// decaying random impulse response, gain), speech-like near-end bursts and background noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vocis::aec::test {

// Coloured noise gated by a syllable-rate envelope: bursts of 150..400 ms, pauses of 100..500 ms.
inline std::vector<double> speech_like(size_t samples, int rate, double level, uint32_t seed) {
  // The fixed seed makes every run produce the same signal.
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> out(samples);
  double lp = 0.0, env = 0.0;
  size_t left = 0;
  bool on = true;
  for (size_t i = 0; i < samples; ++i) {
    // `on` starts true and `left` zero, so the first pass flips to a pause and the signal opens
    // quiet. At 8000 Hz a pause draw of 0.5 gives 2400 samples. The rate must be at least 10, so
    // that `left` is nonzero before the decrement.
    if (left == 0) {
      on = !on;
      left = static_cast<size_t>(rate * (on ? 0.15 + 0.25 * u(rng) : 0.1 + 0.4 * u(rng)));
    }
    --left;
    // Smooths the gate over about 5 ms at any rate (40 samples at 8000 Hz), so bursts have no hard
    // edges.
    env += ((on ? 1.0 : 0.0) - env) * (200.0 / rate);
    // The filter raises the deviation to 1 / sqrt(1 - 0.49) = 1.4, so a full burst has an RMS near
    // 1.4 * level.
    lp = 0.7 * lp + white(rng);
    out[i] = level * env * lp;
  }
  return out;
}

inline std::vector<double> white_noise(size_t samples, double level, uint32_t seed) {
  std::mt19937 rng(seed);
  // Here level is the RMS itself.
  std::normal_distribution<double> white(0.0, level);
  std::vector<double> out(samples);
  for (double& v : out) v = white(rng);
  return out;
}

struct EchoPath {
  std::vector<double> taps;
  // Bulk delay, then a random response decaying by 60 dB over decay_ms, scaled to gain_db.
  static EchoPath make(int rate, double delay_ms, double decay_ms, double gain_db, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    const auto delay = static_cast<size_t>(rate * delay_ms / 1000.0);
    const auto length = static_cast<size_t>(rate * decay_ms / 1000.0);
    EchoPath p;
    p.taps.assign(delay + length, 0.0);
    double energy = 0.0;
    for (size_t i = 0; i < length; ++i) {
      // Three decades of amplitude are 60 dB; halfway through, the factor is 0.032, or -30 dB.
      const double t = white(rng) * std::pow(10.0, -3.0 * double(i) / double(length));
      p.taps[delay + i] = t;
      energy += t * t;
    }
    // Normalises the response to unit energy before the gain, so length must not be zero.
    const double scale = std::pow(10.0, gain_db / 20.0) / std::sqrt(energy);
    for (double& t : p.taps) t *= scale;
    return p;
  }
  // Direct convolution: input before sample 0 counts as silence, and the tail past x is dropped.
  std::vector<double> apply(const std::vector<double>& x) const {
    std::vector<double> y(x.size(), 0.0);
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t j = 0; j < taps.size() && j <= i; ++j) y[i] += taps[j] * x[i - j];
    return y;
  }
};

inline std::vector<int16_t> to_pcm(const std::vector<double>& v) {
  std::vector<int16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<int16_t>(std::clamp(std::lround(v[i]), -32768L, 32767L));
  return out;
}

// The result has a's length; a shorter b counts as silence.
inline std::vector<double> sum(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(a);
  for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += b[i];
  return out;
}

// Needs to > from and to + lag within v. The small term keeps ratios and logarithms finite on
// silence.
inline double power(const std::vector<int16_t>& v, size_t from, size_t to, size_t lag = 0) {
  double e = 0.0;
  for (size_t i = from; i < to; ++i) e += double(v[i + lag]) * v[i + lag];
  return e / double(to - from) + 1e-9;
}

inline double db(double ratio) { return 10.0 * std::log10(ratio); }

}  // namespace vocis::aec::test
