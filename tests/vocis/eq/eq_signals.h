// A library instance for the equaliser's tests, and the wide decomposition "frame then zeros"
// that turns a plain signal into the gain control's hand-over format.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "vocis/eq/src_lib/inc/vocis_eq_fir.h"
#include "vocis/eq/src_lib/src/vocis_eq_fir_state.h"

namespace eq_test {

inline vocis_eq_fir_params quiet_params(int8_t rate_index) {
  vocis_eq_fir_params p = g_vocis_eq_fir_params;
  p.rate_index = rate_index;
  p.limit_threshold_db[0] = 0;
  p.balance_period_ms = 0;
  return p;
}

inline vocis_eq_fir_params flat_params(int8_t rate_index) {
  vocis_eq_fir_params p = quiet_params(rate_index);
  for (auto& g : p.gain_db) g = 0;
  return p;
}

class Eq {
 public:
  explicit Eq(const vocis_eq_fir_params& p) : mem_(VOCIS_EQ_FIR_MEM_SIZE_16K) {
    status_ = vocis_eq_fir_init(&handle_, mem_.data(), VOCIS_EQ_FIR_MEM_SIZE_16K, &p);
  }
  int32_t status() const { return status_; }
  void* handle() const { return handle_; }
  vocis::eq::EqState& state() const { return *static_cast<vocis::eq::EqState*>(handle_); }
  const int16_t* coeffs() const { return vocis::eq::coeffs(state()); }
  int frame() const { return state().frame; }
  // Frames of 2L wide values in, L 32-bit samples out per frame.
  std::vector<int32_t> run(const std::vector<int32_t>& wide, int mode) {
    const int l = frame();
    std::vector<int32_t> out(wide.size() / 2);
    for (size_t k = 0; k < wide.size() / (2 * l); ++k)
      vocis_eq_fir_apply(handle_, wide.data() + 2 * l * k, 1, nullptr, out.data() + l * k, mode,
                         scratch_.data());
    return out;
  }

 private:
  std::vector<uint8_t> mem_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(VOCIS_EQ_FIR_SCRATCH_SIZE);
  void* handle_ = nullptr;
  int32_t status_ = -100;
};

// Each frame's block is the frame's L samples followed by L zeros.
inline std::vector<int32_t> frame_then_zeros(const std::vector<int32_t>& x, int l) {
  std::vector<int32_t> wide(x.size() / l * 2 * l, 0);
  for (size_t k = 0; k < x.size() / l; ++k)
    for (int j = 0; j < l; ++j) wide[2 * l * k + j] = x[k * l + j];
  return wide;
}

// The signal the wide blocks stand for: their overlap-add at a hop of L, run D samples late.
inline std::vector<int32_t> overlap_added(const std::vector<int32_t>& wide, int l, int delay) {
  const size_t frames = wide.size() / (2 * l);
  std::vector<int32_t> s(frames * l + l, 0), out(frames * l, 0);
  for (size_t k = 0; k < frames; ++k)
    for (int j = 0; j < 2 * l; ++j) s[k * l + j] += wide[2 * l * k + j];
  for (size_t n = delay; n < out.size(); ++n) out[n] = s[n - delay];
  return out;
}

inline std::vector<int32_t> sine(double freq, double amplitude, int rate, size_t n) {
  std::vector<int32_t> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<int32_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  return x;
}

inline double rms(const std::vector<int32_t>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(to - from));
}

}  // namespace eq_test
