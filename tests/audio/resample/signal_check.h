// Floating-point references for the resampler tests: ideal sines, a radix-2 FFT and the
// measurements taken with it (tone level, strongest spur, error against an ideal output).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

namespace restest {

using Engine = std::function<int32_t(const int16_t* in, int32_t n, int16_t* out)>;

// x[j] = amp sin(2 pi f (j - delay) / fs), rounded to 16 bits.
inline std::vector<int16_t> sine(double f, double fs, size_t n, double amp, double delay = 0) {
  std::vector<int16_t> x(n);
  for (size_t j = 0; j < n; ++j) {
    x[j] = static_cast<int16_t>(
        std::lround(amp * std::sin(2 * std::numbers::pi * f * (double(j) - delay) / fs)));
  }
  return x;
}

// Feeds `in` in calls of `chunk` samples per channel and collects every output.
inline std::vector<int16_t> run(const Engine& engine, const std::vector<int16_t>& in, int32_t chunk,
                                int channels = 1, double max_ratio = 8) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(static_cast<size_t>(chunk * channels * max_ratio + 64));
  const size_t frames = in.size() / static_cast<size_t>(channels);
  for (size_t pos = 0; pos < frames; pos += static_cast<size_t>(chunk)) {
    auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(chunk), frames - pos));
    int32_t got = engine(in.data() + pos * static_cast<size_t>(channels), n, buf.data());
    if (got < 0) return {};
    out.insert(out.end(), buf.begin(), buf.begin() + got * channels);
  }
  return out;
}

inline void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * std::numbers::pi / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (size_t k = 0; k < len / 2; ++k, wk *= w) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Four-term Blackman-Harris window: sidelobes 92 dB down.
inline double window(size_t i, size_t n) {
  const double x = 2 * std::numbers::pi * double(i) / double(n);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

struct Tone {
  double gain_db;  // level of the tone against `amp`
  double spur_db;  // strongest other component below `amp` (positive: rejection)
};

// Measures a tone of frequency f_norm (cycles per sample) in the `n` samples of y from `start`
// (n a power of two): its level, and the strongest bin more than `guard` bins away from it and
// away from DC. The window's main lobe is 4 bins wide either side, so a guard of 5 leaves only
// what is not the tone. A tone outside 0..0.5 makes every bin a spur.
inline Tone measure(const std::vector<int16_t>& y, size_t start, size_t n, double f_norm,
                    double amp, int stride = 1, int offset = 0, double guard = 8) {
  std::vector<std::complex<double>> a(n);
  double wsum = 0;
  std::complex<double> tone = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = window(i, n);
    const double v = y[(start + i) * size_t(stride) + size_t(offset)];
    a[i] = w * v;
    wsum += w;
    tone += w * v * std::polar(1.0, -2 * std::numbers::pi * f_norm * double(i));
  }
  fft(a);
  const double scale = 2 / wsum;
  const double tone_bin = f_norm * double(n);
  double spur = 1e-3;
  for (size_t k = 4; k <= n / 2; ++k) {
    if (std::abs(double(k) - tone_bin) <= guard) continue;
    spur = std::max(spur, std::abs(a[k]) * scale);
  }
  return {20 * std::log10(std::abs(tone) * scale / amp), 20 * std::log10(amp / spur)};
}

// Tones that probe a converter's whole stop band, as fractions of the lower rate: up to its
// Nyquist frequency for an interpolator (their images start just above it), from just above it
// for a decimator (everything there aliases). The steps close in on the band edge.
inline std::vector<double> stop_band_probes(bool up, double top) {
  if (up) return {0.02, 0.1, 0.2, 0.3, 0.36, 0.4, 0.44, 0.47, 0.49, 0.495, 0.497};
  std::vector<double> f = {0.503, 0.505, 0.51, 0.53, 0.56, 0.6, 0.7, 0.85, 1.0};
  for (double g = 1.2; g < top - 0.01; g += 0.35) f.push_back(g);
  f.push_back(top - 0.003);
  return f;
}

// Ratio of the ideal output's energy to the error's over y[start .. start + n).
inline double snr_db(const std::vector<int16_t>& y, const std::vector<int16_t>& ideal, size_t start,
                     size_t n, int stride = 1, int offset = 0) {
  double sig = 0, err = 0;
  for (size_t i = start; i < start + n; ++i) {
    const double r = ideal[i];
    const double e = y[i * size_t(stride) + size_t(offset)] - r;
    sig += r * r;
    err += e * e;
  }
  return 10 * std::log10(sig / std::max(err, 1e-9));
}

// The ideal output of a converter delaying by `delay` input samples, fed with sine(f, fs_in).
inline std::vector<int16_t> ideal(double f, double fs_in, double fs_out, size_t n, double amp,
                                  double delay) {
  return sine(f, fs_out, n, amp, delay * fs_out / fs_in);
}

}  // namespace restest
