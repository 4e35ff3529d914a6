// The gain control's state inside the caller's block, its constant tables and the stages of one
// frame. The state holds no pointers, so its size is the same on every build.
#pragma once

#include <array>
#include <cstdint>

#include "vocis/agc/src_lib/inc/vocis_agc.h"
#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::agc {

inline constexpr int kMaxFrame = 160;
inline constexpr int kMaxFft = 512;
inline constexpr int kMaxBands = 108;
inline constexpr int kSubWindows = 12;
inline constexpr int kSubWindowFrames = 10;
inline constexpr int kLevelHistory = 10;
inline constexpr int kDiffs = 56;  // centred differences of bands 7 .. 63
inline constexpr int kQuietCountLimit = 1000;
inline constexpr int32_t kSilentLevel = -102400;  // -100 dB
// The FFT set-up of the largest order with its twiddles and work buffer.
inline constexpr int kFftBlockBytes = 16 + 24 + 14 * kMaxFft;

struct State {
  uint32_t magic;
  vocis_agc_params params;
  int32_t gain_step_up, gain_step_down, fixed_gain;  // the Q10 parameters widened
  uint8_t quiet_tracking;
  uint8_t mode;
  int16_t quiet_count_limit;
  int16_t adjust_cap;
  // sizes of the rate
  int16_t fft_len, block_exp, bins, frame, overlap, window, bands;
  // pre-processing
  int16_t hpf_x1, hpf_x2;
  int32_t hpf_y1, hpf_y2;
  int16_t history[kMaxFrame];
  int32_t prev_avg_level, prev_frame_level, frame_level;
  int32_t tail[kMaxFrame];
  // level and voice tracking
  int32_t level_history[kLevelHistory];
  int32_t out_level, level_rise, smooth_level, speech_level;
  int16_t quiet_count, smooth_corr;
  // per band
  int16_t band_mag[kMaxBands];       // smoothed band magnitude S
  int16_t prev_smoothed[kMaxBands];  // previous spatially smoothed magnitude H
  int16_t run_min[kMaxBands];
  int16_t sub_min[kSubWindows][kMaxBands];
  int16_t band_min[kMaxBands];
  int16_t noise[kMaxBands];
  int16_t nsr[kMaxBands];       // noise-to-signal ratio, Q10
  int16_t suppress[kMaxBands];  // suppression factor, Q10
  int16_t sub_count, sub_index, min_bias;
  int32_t frame_snr, background;
  uint8_t voice, decisions[3];
  int32_t speech_band;
  int16_t confidence;
  uint8_t mute, overshoot;
  // gains
  int32_t gain_step, adjust, gain, bg_atten, prev_lin_gain;
  int16_t prev_diff[kDiffs];
  int32_t correlation, prev_diff_energy;
  int16_t lim_slope, lim_offset;
  int32_t low_level_count;
  alignas(8) uint8_t fft[kFftBlockBytes];
};
static_assert(sizeof(State) <= VOCIS_AGC_STATE_SIZE);
static_assert(alignof(State) <= 8);

inline vocis_fft_spec_c_sc32* fft_spec(State& st) {
  return reinterpret_cast<vocis_fft_spec_c_sc32*>(st.fft);
}

// One frame's buffers, local to the call.
struct Work {
  alignas(32) vocis_fft_sc32 cpx[kMaxFft];
  alignas(32) vocis_fft_sc32 cpx_out[kMaxFft];
  int32_t spectrum[kMaxFft + 2];  // bins 0 .. N/2 as (re, im), then the time samples
  int16_t block[kMaxFft + 2];
};

// ---- constant tables
extern const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_a_8k;
extern const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_b_8k;
extern const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_a_16k;
extern const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_b_16k;
extern const std::array<int16_t, 160> g_vocis_agc_s_win_coef_tab_8k;
extern const std::array<int16_t, 320> g_vocis_agc_s_win_coef_tab_16k;
extern const std::array<int16_t, 5> g_vocis_agc_sub_band_freq_point;
extern const std::array<int16_t, 5> g_vocis_agc_sub_band_num_in_zone;
inline const int16_t* window_table(const State& st) {
  return st.params.rate_index == 0 ? g_vocis_agc_s_win_coef_tab_8k.data()
                                   : g_vocis_agc_s_win_coef_tab_16k.data();
}

// ---- the stages of one frame, in their order
bool bypass(const State& st);
void vocis_agc_pre_proc(State& st, const int16_t* in, Work& w);
void vocis_agc_hpf(State& st, const int16_t* in, int16_t* out);
void vocis_agc_fftpro(State& st, Work& w);
void vocis_agc_voice_para_calc(State& st, const Work& w, int32_t confidence_in);
void vocis_agc_gain_calc(State& st);
void vocis_agc_ctrl_mode_judge(State& st, int32_t force_mute);
void vocis_agc_freq_gain_control(State& st, Work& w);
void vocis_agc_ifftpro(State& st, Work& w);
void vocis_agc_frame_overlap(State& st, int32_t* x, bool overlap_add);
void vocis_agc_time_gain_control(State& st, int32_t* x);
void vocis_agc_post_proc(const State& st, const int32_t* x, int16_t* out);

// The library's own operators and rules for the shared estimation and decision.
struct TalkOps {
  static int32_t divide(int32_t a, int32_t b, int32_t q);
  static void divide4(const int32_t* num, const int32_t* den, int32_t q, int32_t* out);
  static int32_t sqrt(int32_t x);
  static int64_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins);
  static void smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                           int16_t y, int32_t bands);
  static void estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                             const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                             int32_t bands);
  static int16_t log10(int32_t x, int32_t q);
  static int32_t sum16(const int16_t* v, int32_t n);
  static int16_t mean16(const int16_t* v, int32_t n);
  static int32_t max32(const int32_t* v, int32_t n);
  static void smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3]);
  static bool adjusts(const State&) { return true; }
  // The low-level count rule: above this gain the count falls back and the gain by one step.
  static constexpr int32_t kLowLevelAbove = 1055;
  template <class Levels>
  static int32_t low_level_drop(const Levels& l) {
    return l.step;
  }
  template <class Levels>
  static int32_t fixed_target(const State& st, const Levels&) {
    return st.fixed_gain;
  }
};

// Slope and offset (Q14) of the limiter line through (anchor, anchor) and (1.2, 0.95) of full
// scale; the limiter bends samples beyond the knee onto it.
inline constexpr int32_t kLimiterKnee = 29491;  // 0.9 of full scale
void limiter_line(int32_t anchor, int16_t& slope, int16_t& offset);

}  // namespace vocis::agc
