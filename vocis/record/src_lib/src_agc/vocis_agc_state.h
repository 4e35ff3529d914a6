// The record gain control's state inside the caller's block and the stages of one frame. The
// state holds no pointers and nothing wider than 32 bits, so its size is the same on every build
// and it may sit at any 4-byte boundary of the record library's block.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "vocis/record/src_lib/src_agc/vocis_agc_api.h"
#include "vocis/record/src_lib/src_fft/vocis_fft.h"

namespace vocis::record_agc {

inline constexpr int kMaxFrame = 480;
inline constexpr int kAnalysisFrame = 160;  // the analysis runs at 16 kHz at both rates
inline constexpr int kAnalysisWindow = 320;
inline constexpr int kFft = 512;
inline constexpr int kBins = 256;
inline constexpr int kMaxBands = 172;
inline constexpr int kSubWindows = 12;
inline constexpr int kSubWindowFrames = 10;
inline constexpr int kLevelHistory = 20;
inline constexpr int kDiffs = 56;  // centred differences of bands 7 .. 63
inline constexpr int kQuietCountLimit = 1000;
inline constexpr int kDecimHistory = 60;
inline constexpr int kDecimTaps = 62;
inline constexpr int32_t kSilentLevel = -102400;  // -100 dB
inline constexpr int kChannelBytes = 32040;

struct Channel {
  uint32_t magic;
  uint8_t rate_type, mode, quiet_tracking, mute;
  record_agc_params params;  // band fields hold bin ranges
  int32_t gain_step, adjust_cap;
  int32_t gain_step_up, gain_step_down, fixed_gain;  // the Q10 parameters widened
  int16_t frame, window, bands, bins, block_exp, reserved0;
  // delay and analysis histories
  int32_t block_history[kMaxFrame];          // the previous input frame at the working rate
  int32_t analysis_history[kAnalysisFrame];  // the previous 16 kHz frame (decimated at 48 kHz)
  int32_t decim_history[kDecimHistory];
  int32_t prev_avg_level, prev_frame_level, frame_level;
  // level and voice tracking
  int32_t level_history[kLevelHistory];
  int32_t out_level, level_rise, smooth_level, speech_level;
  int16_t quiet_count, smooth_corr;
  int16_t band_mag[kMaxBands];       // smoothed band magnitude S
  int16_t prev_smoothed[kMaxBands];  // previous spatially smoothed magnitude H
  int16_t run_min[kMaxBands];
  int16_t sub_min[kSubWindows][kMaxBands];
  int16_t band_min[kMaxBands];
  int16_t noise[kMaxBands];
  int16_t nsr[kMaxBands];  // noise-to-signal ratio, Q10
  int16_t suppress[kMaxBands];  // suppression factor, Q10: kept only by the frequency gain
  int16_t sub_count, sub_index, min_bias, confidence;
  int32_t frame_snr, background, speech_band;
  uint8_t voice, decisions[3];
  uint8_t overshoot, reserved[3];
  // gains
  int32_t adjust, gain, bg_atten, prev_lin_gain, target_lin_gain;
  int16_t prev_diff[kDiffs];
  int32_t correlation, prev_diff_energy;
  int32_t low_level_count;
  uint8_t fft[RECORD_FFT_R2C_BYTES(kFft)];
};
static_assert(sizeof(Channel) <= kChannelBytes);
static_assert(alignof(Channel) == 4);

union ChannelSlot {
  Channel ch;
  uint8_t bytes[kChannelBytes];
};

struct State {
  uint32_t magic;
  int16_t frame_len;
  uint8_t mono;
  uint8_t rate_type;
  ChannelSlot channels[2];
};
static_assert(sizeof(State) == RECORD_AGC_STATE_BYTES);

inline record_fft_r2c_cfg_int32* fft_setup(Channel& ch) {
  return reinterpret_cast<record_fft_r2c_cfg_int32*>(ch.fft);
}

// One frame's buffers of one channel, local to the call.
struct Work {
  int32_t analysis[kFft];      // the 16 kHz block, windowed, zero-padded
  int32_t spectrum[kFft + 2];  // bins 0 .. N/2 as (re, im)
  int32_t out[kMaxFrame];      // the output frame: the previous input frame
};

// The record library's operators and rules for the shared estimation and decision: no spectral
// adjustment at 48 kHz, its own low-level rule, and a fixed gain that still backs off.
struct RecordOps {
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
  static bool adjusts(const Channel& ch) { return ch.rate_type != RECORD_AGC_RATE_48K; }
  static constexpr int32_t kLowLevelAbove = 1075;
  template <class Levels>
  static int32_t low_level_drop(const Levels&) {
    return 51;
  }
  // A fixed gain that would carry the output estimate above the target is cut to T - Mo.
  template <class Levels>
  static int32_t fixed_target(const Channel& ch, const Levels& l) {
    return int64_t{ch.out_level} + ch.fixed_gain > l.target
               ? static_cast<int32_t>(
                     std::clamp<int64_t>(int64_t{l.target} - ch.out_level, INT32_MIN, INT32_MAX))
               : ch.fixed_gain;
  }
};

// ---- constant tables
extern const std::array<int32_t, 64> record_record_g_vocis_agc_down_sample_48k_to16k_tab;
extern const std::array<int16_t, kAnalysisWindow> record_record_g_s_win_coef_tab_16k;
extern const std::array<int16_t, 5> record_record_g_vocis_agc_sub_band_freq_point;
extern const std::array<int16_t, 5> record_record_g_vocis_agc_sub_band_num_in_zone;
// Q12 rows per use_hpf 1 .. 5: (-4096, a1, a2) and (b0, b1, b2).
extern const std::array<std::array<int16_t, 3>, 5> record_record_g_vocis_agc_s_hpf_coef_a_16k;
extern const std::array<std::array<int16_t, 3>, 5> record_record_g_vocis_agc_s_hpf_coef_b_16k;

// The memory of the high-pass filter.
struct HpfMemory {
  int16_t x1, x2;
  int32_t y1, y2;
};

// ---- routines the frame does not call: the talk gain control's high-pass filter (its 16 kHz
// rows, the rate the stage analyses at; use_hpf outside 1 .. 5 copies), its frequency gain over
// bins 0 .. 255 of `spectrum` (bins 0 .. 256 as (re, im)) with the enabled bands' bins further
// attenuated by their threshold, and the inverse of the analysis transform: `spectrum` (2 * kFft
// words, rewritten) back to kFft time samples, the block exponent becoming that of the result.
void record_record_vocis_agc_hpf(HpfMemory& mem, int32_t use_hpf, const int32_t* in, int32_t* out,
                                 int n);
void record_record_vocis_agc_freq_gain_control(Channel& ch, int32_t* spectrum);
void record_record_vocis_agc_ifftpro_ne10(Channel& ch, int32_t* spectrum, int32_t* out);

// ---- the stages of one frame, in their order
bool bypass(const Channel& ch);
void record_record_vocis_agc_pre_proc(Channel& ch, const int32_t* in, Work& w);
void record_record_vocis_agc_down_sample_48k_to16k(int32_t* history, const int32_t* in,
                                                   int32_t* out);
void record_record_vocis_agc_voice_para_calc(Channel& ch, const Work& w, int32_t confidence_in);
void record_record_vocis_agc_gain_calc(Channel& ch);
void record_record_vocis_agc_ctrl_mode_judge(Channel& ch, int32_t force_mute);
// The channel's own target linear gain (Q10) from G + B, 0 while muted.
int32_t record_record_vocis_agc_target_gain(const Channel& ch);
void record_record_vocis_agc_time_gain_control(Channel& ch, int32_t linked_gain, int32_t* x);

}  // namespace vocis::record_agc

// The record gain control's vector helpers (as the talk ones).
extern "C" {
int32_t record_record_vocis_agc_get_sum_int16(const int16_t* v, int32_t n);
int32_t record_record_vocis_agc_get_sum_int8(const int8_t* v, int32_t n);
int16_t record_record_vocis_agc_get_min_int16(const int16_t* v, int32_t n);
int16_t record_record_vocis_agc_get_max_int16(const int16_t* v, int32_t n);
int16_t record_record_vocis_agc_get_mean_int16(const int16_t* v, int32_t n);
int32_t record_record_vocis_agc_get_max_int32(const int32_t* v, int32_t n);
void record_record_vocis_agc_slide_smooth(const int16_t* src, int16_t* dst, int32_t n,
                                          const int16_t taps[3]);
// x = (x * w + 2^13) >> 14 with a 64-bit product, in place.
void record_record_vocis_agc_add_window_in32(int32_t* x, const int16_t* w, int32_t n);
}
