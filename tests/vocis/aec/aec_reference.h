// A plain rendering of the echo canceller's frame and block steps, written from the algorithm
// alone: its own scalar operators, its own complex FFT, no code of the library; of its data it
// reads only the comfort noise's phase tables, an arbitrary choice of angles the suppressor's
// own tests check. The bit-exact check runs it beside the library on the same input.
#pragma once

#include <array>
#include <cstdint>

#include "vocis/aec/src_lib/inc/vocis_aec.h"

namespace vocis::aec::reference {

constexpr int kMaxB = 128;
constexpr int kMaxN = 256;
constexpr int kMaxBins = kMaxB + 4;  // H + 1 bins and a few spare ones, all kept zero

// A value m * 2^-q.
struct Scaled {
  int32_t m = 0;
  int32_t q = 0;
};

using Spectrum = std::array<int32_t, 2 * kMaxBins>;  // (re, im) per bin
using Gains = std::array<int16_t, kMaxBins>;

struct Vad {
  int16_t inactive = 0, floor = 0, peak = 0, active = 0;
  int16_t flag = 0;
};

class Canceller {
 public:
  explicit Canceller(const vocis_aec_params& p);
  // One 10 ms frame of 80 or 160 samples.
  void apply(const int16_t* near, const int16_t* far, int16_t* out);

  // State worth comparing.
  int32_t filter(int row, int word) const { return w_[row][word]; }
  int32_t delay_index() const { return delay_index_; }
  int16_t over_drive() const { return ov_; }
  int16_t over_drive_smoothed() const { return ovs_; }
  int32_t echo_state() const { return echo_state_; }
  int32_t diverge_state() const { return diverge_; }
  int16_t near_vad_flag() const { return vad_near_.flag; }
  int16_t far_vad_flag() const { return vad_far_.flag; }
  int16_t erl_bound_gain(int k) const { return g_m_[k]; }
  Scaled noise_floor(int k) const { return floor_[k]; }
  int block() const { return b_; }
  int frame() const { return frame_; }
  int bounded_frames() const { return bounded_; }

 private:
  void block_step(const int16_t* near, const int16_t* far, int16_t* out);
  void linear_stage(const int16_t* near, const int16_t* far);
  void suppress(int16_t* out);
  int16_t level_of(const int16_t* x) const;
  void vad(Vad& v, int16_t level) const;
  void update_filter(const int32_t* error_time);
  void coherence_gain(Gains& gain, int16_t& level);
  void noise_estimate();
  void over_drive_control();
  void erl_bound(const Spectrum& e, const Spectrum& x, const Spectrum& y);
  void shape_gain(Gains& gain, int16_t level, Spectrum& e);
  void smooth_gain(Gains& gain, int high);
  void synthesis(Spectrum& s, int16_t* out);

  // Parameters and constants of the rate.
  vocis_aec_params p_;
  int b_, n_, h_, s_, order_, rate_factor_, frame_;
  int first_;
  std::array<int32_t, kMaxBins> erl_gain_{};
  std::array<int16_t, kMaxN> window_{};
  std::array<int16_t, kMaxBins> weight_{}, od_curve_{};
  std::array<int16_t, 101> pow2_{};

  // Frame layer.
  std::array<int16_t, 160> near_hold_{}, far_hold_{}, out_hold_{};
  int phase_ = 0;
  int32_t prev_near_peak_ = 0;
  int bounded_ = 0;

  // Linear stage.
  std::array<Spectrum, 12> far_hist_{}, far_win_hist_{}, w_{};
  std::array<int32_t, kMaxBins> sxx_{};
  int32_t delay_index_ = 0, delay_count_ = 0;
  std::array<int16_t, 2 * kMaxB> far_time_{}, near_time_{};
  std::array<int16_t, 24> far_level_{};
  Vad vad_near_, vad_far_;
  std::array<int32_t, kMaxB> e_{}, prev_e_{}, y_{}, prev_y_{};

  // Suppressor.
  std::array<Scaled, kMaxBins> see_{}, sdd_{}, sxx_s_{};
  std::array<Scaled, 2 * kMaxBins> sxd_{}, sed_{};
  std::array<Scaled, kMaxBins> erl_x_{}, erl_y_{}, erl_e_{};
  std::array<Scaled, kMaxBins> near_power_{};
  std::array<int16_t, kMaxBins> g_m_{}, o_{};
  std::array<int16_t, 12> low_gain_{};
  int32_t echo_state_ = 1, near_state_ = 0, min_found_ = 0, control_ = 0, diverge_ = 0;
  int32_t min_count_ = 0, min_pending_ = 0, far_active_count_ = 0;
  int16_t all_pass_ = 0, far_silence_count_ = 0, strong_count_ = 0, far_silence_run_ = 0;
  int16_t ov_ = 1024, ovs_ = 1024, h_min_ = 32767, m1_ = 32767, m2_ = 32767, a1_ = 0;

  // Comfort noise and synthesis.
  std::array<Scaled, kMaxBins> sn_{}, floor_{};
  std::array<int16_t, kMaxBins> speech_count_{};
  int32_t noise_blocks_ = 0;
  int16_t seed_ = 0x5555;
  std::array<int32_t, kMaxN> overlap_{};
};

}  // namespace vocis::aec::reference
