// Seeded, fixed input for the frame algorithms' bit-exact checks: a few seconds that pass through
// stationary noise (first, so that trackers which learn from the first frames learn noise),
// speech-like bursts in it, silence, a held chord, full scale (a square wave and clipped noise),
// quiet noise with a quiet chord and quiet speech in it, loud speech in noise, and silence again,
// so that every branch of a frame has a chance to run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace varied_input {

inline std::vector<int16_t> make(int rate, unsigned seed) {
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

}  // namespace varied_input
