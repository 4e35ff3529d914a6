// The record noise reduction's state block, its tables and its per-frame stages.
#pragma once

#include <stdint.h>

#include <array>
#include <cstddef>

#include "vocis/record/src_lib/src_fft/vocis_fft.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_api.h"

namespace vocis::record::rnr {

inline constexpr int kBands = 73;
inline constexpr int kBins = 512;  // the band table covers 512 bins at both rates
inline constexpr int kMaxFrame = 480;
inline constexpr int kMaxFft = 1024;
inline constexpr int kMusicBins = 128;  // 0 .. 6 kHz at 48 kHz
inline constexpr int kMusicHistory = 40;
inline constexpr int kTransientBands = 64;
inline constexpr int32_t kCounterWrap = 268435454;
inline constexpr int32_t kCounterRestart = 1000;
inline constexpr int32_t kFullScaleQ15 = 2958950;  // 90.3 dB
inline constexpr uint32_t kFftBytes = 14660;

struct music_state {
  uint8_t history[kMusicHistory];  // oldest first
  int32_t prev_mag[kMusicBins];
  int16_t prev_dev[kMusicBins];
  int16_t smoothed[kMusicBins];
  int32_t theta;  // Q15
  int16_t run, hold;
  uint8_t latch, initialised;
};

struct record_rnr_channel {
  int32_t prev_in[kMaxFrame];
  int32_t tail[kMaxFrame];
  int16_t noise_level, smooth_level;  // Ln, Ls (1/32 dB)
  int32_t run[kBands];                // frame detector: run counters C
  int32_t floor[kBands];              // Mf
  int32_t envelope[kBands];           // Ms
  int32_t noise[kBands];              // Nz
  int16_t gain[kBands];               // G, Q15
  int32_t speech[kBands];             // Sx (48 kHz rule)
  int16_t smooth_factor[kBands];      // q, Q15
  int32_t noise_frames, speech_frames, detector_count;
  int32_t noise_band_count;
  int16_t noise_bands[kBands];
  int16_t level_history[3], level_index;
  int32_t prev_value[kBands];  // T: the previous frame's time-smoothed band values
  int32_t pre_noise[kBands];   // P
  music_state music;
  uint16_t decisions;  // R: bit i is the decision of i frames ago
  int16_t transient;
  int32_t transient_frames;
  int32_t saved_value[kTransientBands];
  int32_t saved_noise[kTransientBands];
};

struct state_block {
  int32_t head_guard;
  int32_t magic;
  int32_t params[5];
  uint8_t fft_memory[kFftBytes];
  uint32_t fft_cfg;  // offset of the set-up record from the block's start
  int32_t frame_count;
  int32_t rate_index;
  int16_t channels;
  int16_t threshold;
  int32_t bands;
  int32_t fft_len;
  int32_t win_len;
  int16_t level_check_off, depth, noise_band_limit;
  int8_t hlpf_switch;
  int8_t pad;
  record_rnr_channel channel[3];
  int32_t high_band_count;
  int16_t high_bands[kBands];
  int32_t tail_guard;
};

static_assert(sizeof(music_state) == 1076);
static_assert(sizeof(record_rnr_channel) == 7952);
static_assert(sizeof(state_block) == RECORD_RNR_STATE_BYTES);
static_assert(offsetof(state_block, tail_guard) == RECORD_RNR_STATE_BYTES - 4);

inline state_block& block(record_rnr_state* s) { return *reinterpret_cast<state_block*>(s); }
inline const state_block& block(const record_rnr_state* s) {
  return *reinterpret_cast<const state_block*>(s);
}
record_fft_r2c_cfg_int32* fft_cfg(state_block& s);

enum param_word { kDepth, kThreshold, kLevelCheckOff, kNoiseBandCount, kTinyLevel };

// Tables.
extern const std::array<uint16_t, kBands + 1> record_record_g_us_fnr_bark_id_48k;
extern const std::array<int16_t, kBands> record_record_g_us_fnr_num_down_48k;
const std::array<int16_t, 320>& record_record_g_s_fnr_win_coef_16k();
const std::array<int16_t, 960>& record_record_g_s_fnr_win_coef_48k();
extern const std::array<int16_t, 20> record_record_g_s_fnr_min_gain;
extern const std::array<int16_t, 30> record_record_g_s_fnr_noise_ctr_tab;
extern const std::array<int32_t, 19> record_record_g_i_tiny_noise_index;
extern const std::array<int32_t, kBands> record_record_g_i_min_update_coe;
extern const std::array<int32_t, kBands> record_record_g_i_min_alpha_fast;
extern const std::array<int32_t, kBands> record_record_g_i_ratio_in_sp_16k;
extern const std::array<int32_t, kBands> record_record_g_i_ratio_in_sp_48k;

// Per-channel initial noise state.
void record_record_fnr_init_bark_noise(record_rnr_channel& c);
// Detectors (1 speech, 0 noise).
int32_t record_record_first_frm_vad1(record_rnr_channel& c, const int32_t* v, int32_t frame);
int32_t record_record_fnr_frame_vad(state_block& s, record_rnr_channel& c, const int32_t* v);
void record_record_fnr_mark_noise_bands(record_rnr_channel& c, int32_t mean_floor);
// The music detector on magnitude bins 0 .. 127: 1 for sustained tones.
int32_t record_record_fnr_tonal_stab_det(music_state& m, const int32_t* mag);
void record_record_fnr_init_music(music_state& m);
// The frame driver.
int32_t record_record_vocis_fnr_process(state_block& s, const int32_t* const in[3],
                                        int32_t* const out[3]);

}  // namespace vocis::record::rnr
