// Seeded test signals and a small runner for the gain control tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vocis/agc/src_lib/inc/vocis_agc.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"

namespace agc_test {

inline constexpr double kPi = 3.14159265358979323846;

// 0 dBFS is 32768, one step above the largest positive sample, so -20 dBFS gives 3276.8.
inline double dbfs_amplitude(double dbfs) { return 32768.0 * std::pow(10.0, dbfs / 20.0); }

// The clamp comes before the narrowing cast, so an overshoot saturates instead of wrapping: 40000
// becomes 32767.
inline int16_t to_sample(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Voiced bursts: a harmonic series on a gliding pitch, 250 ms on and 150 ms off with 20 ms
// raised-cosine edges, peaking at peak_dbfs, over white noise at noise_dbfs.
inline std::vector<int16_t> speech_bursts(int rate, double seconds, double peak_dbfs,
                                          double noise_dbfs, uint32_t seed) {
  // A seed repeats its signal within one standard library; the standard does not fix how
  // normal_distribution draws its values, so another library may give different samples.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, dbfs_amplitude(noise_dbfs));
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<double> voiced(n, 0.0);
  double phase = 0.0, peak = 0.0;
  // Gives 15 harmonics at 8 kHz and 30 at 16 kHz. The pitch tops out at 165 Hz, so the highest
  // partial is 2475 or 4950 Hz, below half the rate, and nothing aliases.
  const int harmonics = rate / 2 / 260;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double f0 = 140.0 + 25.0 * std::sin(2 * kPi * 1.3 * t);
    // The phase is summed sample by sample because the pitch moves; computing it as f0 * t would
    // distort the glide.
    phase += 2 * kPi * f0 / rate;
    double v = 0.0;
    // Partials fall off as 1/k, and the k * k phase offsets keep their crests from lining up in
    // one sharp pulse.
    for (int k = 1; k <= harmonics; ++k) v += std::sin(k * phase + 0.7 * k * k) / k;
    const double cycle = std::fmod(t, 0.4);
    double env = cycle < 0.25 ? 1.0 : 0.0;
    if (cycle < 0.02) env = 0.5 - 0.5 * std::cos(kPi * cycle / 0.02);
    // Falling edge: at cycle 0.24 the cosine is zero and the envelope is 0.5.
    if (cycle > 0.23 && cycle < 0.25) env = 0.5 + 0.5 * std::cos(kPi * (cycle - 0.23) / 0.02);
    voiced[i] = v * env;
    peak = std::max(peak, std::fabs(voiced[i]));
  }
  // The loudest voiced sample is known only after the first pass, hence the second loop. Noise is
  // added after scaling, so the final peak can differ slightly from peak_dbfs.
  const double scale = dbfs_amplitude(peak_dbfs) / peak;
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = to_sample(voiced[i] * scale + noise(rng));
  return out;
}

inline std::vector<int16_t> white_noise(int rate, double seconds, double rms_dbfs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, dbfs_amplitude(rms_dbfs));
  std::vector<int16_t> out(static_cast<size_t>(seconds * rate));
  for (auto& s : out) s = to_sample(noise(rng));
  return out;
}

// Here peak is in sample units, not dBFS.
inline std::vector<int16_t> tone(int rate, double seconds, double hz, double peak) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = to_sample(peak * std::sin(2 * kPi * hz * i / rate));
  return out;
}

// Peak level in dBFS of samples [from, to).
inline double peak_dbfs(const std::vector<int16_t>& x, size_t from, size_t to) {
  int peak = 0;
  // Widening to int first lets -32768 have the magnitude 32768, which reads as 0 dBFS.
  for (size_t i = from; i < std::min(to, x.size()); ++i) peak = std::max(peak, std::abs(int{x[i]}));
  return peak == 0 ? -120.0 : 20.0 * std::log10(peak / 32768.0);
}

inline double rms_dbfs(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0.0;
  size_t n = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i, ++n) sum += double(x[i]) * x[i];
  // The reference is a constant full-scale magnitude, so a full-scale sine reads about -3 dBFS.
  // Empty ranges and silence give -120 rather than the logarithm of zero.
  return n == 0 || sum == 0.0 ? -120.0 : 10.0 * std::log10(sum / n / (32768.0 * 32768.0));
}

// One library instance in a block of its own.
class Agc {
 public:
  explicit Agc(const vocis_agc_params& p) : mem_(VOCIS_AGC_MEM_SIZE) {
    // A refusal is only recorded, so check status() before using the handle.
    status_ = vocis_agc_init(&handle_, mem_.data(), VOCIS_AGC_MEM_SIZE, &p);
  }
  int32_t status() const { return status_; }
  void* handle() const { return handle_; }
  vocis::agc::State& state() const { return *static_cast<vocis::agc::State*>(handle_); }
  int frame() const {
    vocis_agc_params p{};
    vocis_agc_get_params(handle_, &p);
    return p.rate_index == 0 ? VOCIS_AGC_FRAME_8K : VOCIS_AGC_FRAME_16K;
  }
  // Whole frames of in, 16-bit output; a hook runs after every frame with the frame's index.
  template <class Hook>
  std::vector<int16_t> run(const std::vector<int16_t>& in, int mode, Hook&& hook) {
    const int f = frame();
    // A trailing part frame is dropped: 250 samples with 80-sample frames give 240. Nothing is
    // reset here, so a second run continues on the same handle.
    std::vector<int16_t> out(in.size() / f * f);
    for (size_t k = 0; k < in.size() / f; ++k) {
      vocis_agc_apply(handle_, in.data() + k * f, nullptr, 0, 0, mode, 32767, 0, 0,
                      out.data() + k * f, nullptr);
      // The hook comes after apply, so it can read state() as frame k left it.
      hook(k);
    }
    return out;
  }
  std::vector<int16_t> run(const std::vector<int16_t>& in, int mode = VOCIS_AGC_MODE_NORMAL) {
    return run(in, mode, [](size_t) {});
  }
  // Whole frames of in, wide output: 2F values per frame.
  std::vector<int32_t> run_wide(const std::vector<int16_t>& in, int mode = VOCIS_AGC_MODE_NORMAL) {
    const int f = frame();
    std::vector<int32_t> out(in.size() / f * 2 * f);
    for (size_t k = 0; k < in.size() / f; ++k)
      vocis_agc_apply(handle_, in.data() + k * f, nullptr, 0, 0, mode, 32767, 0, 1, nullptr,
                      out.data() + k * 2 * f);
    return out;
  }

 private:
  std::vector<uint8_t> mem_;
  void* handle_ = nullptr;
  int32_t status_ = -1;
};

// Works on a copy of the global defaults, so tests can edit the result freely. A rate other than
// 8000 selects index 1.
inline vocis_agc_params params_at(int rate) {
  vocis_agc_params p = g_vocis_agc_params;
  p.rate_index = rate == 8000 ? 0 : 1;
  return p;
}

}  // namespace agc_test
