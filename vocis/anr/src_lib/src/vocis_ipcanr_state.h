// The noise reducer's state block and the per-frame stages that work on it. The block holds no
// pointers: coefficient and window tables are chosen by the rate index, and the FFT set-up keeps
// its parts as offsets, so the block has one size on every build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vocis/anr/src_lib/inc/vocis_ipc_anr.h"
#include "vocis/common/fixed_point.h"
#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::anr {

// a * w >> 15 for a Q15 weight, formed in 64 bits.
constexpr int32_t q15_mul(int32_t a, int32_t w) {
  return static_cast<int32_t>(fx::mul64(a, w) >> 15);
}
// The low 16 bits as a signed value.
constexpr int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// v moved toward target by the Q15 weight w, the difference and the sum saturated.
constexpr int32_t approach(int32_t v, int32_t target, int32_t w) {
  return fx::add_sat32(v, q15_mul(fx::sub_sat32(target, v), w));
}

inline constexpr int kMaxBands = 30;
inline constexpr int kDetectorBands = 24;  // the frame detector looks at the 8 kHz bands
inline constexpr int kMaxFrame = 160;
inline constexpr int kMaxFft = 512;
inline constexpr int kTonalBins = 64;  // bins 12..75
inline constexpr int kTonalFirstBin = 12;
inline constexpr int kTonalHistory = 40;
inline constexpr int kMinSlots = 8;
inline constexpr int32_t kFrameCounterWrap = 0x7EEEEEEE;
inline constexpr int32_t kFrameCounterRestart = 1000;
inline constexpr int16_t kGainSmoothInit = 31129;

// Band edges in bins (31.25 Hz each at both rates) and log2 of each band's width.
extern const std::array<int16_t, 31> g_us_bark_id_16k;
extern const std::array<int16_t, 30> g_us_bark_coef_16k;
// round(32768 / n), entry 1 = 32767, entry 0 = 0.
extern const std::array<int16_t, 64> g_s_anr_min_dis_tab;
// Q12 biquad coefficients per rate: denominator (first entry unused), numerator.
extern const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_a_8k;
extern const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_b_8k;
extern const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_a_16k;
extern const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_b_16k;
// Sine windows round(32767 sin(pi (k + 1) / W)), W = 160 and 320.
extern const std::array<int16_t, 160> g_vocis_ipcanr_fft_win_coef_8k;
extern const std::array<int16_t, 320> g_vocis_ipcanr_fft_win_coef_16k;

struct tonal_state {
  uint8_t history[kTonalHistory];  // oldest first
  int32_t prev_power[kTonalBins];
  int16_t prev_dev[kTonalBins];
  int16_t smoothed[kTonalBins];
  int32_t theta;
  int32_t sum_ref, theta_max, theta_min;
  int16_t run, hold;
  uint8_t latch, initialised;
};

struct frame_vad_state {
  int32_t noise_profile[kDetectorBands];
  int32_t speech_profile[kDetectorBands];
  int32_t speech_energy, noise_energy, music_energy;
  int16_t music_frames, music_hold;
  int16_t run, stall, prev_run;
  int16_t band0_fast;  // read by the noise estimate
};

struct band_vad_state {
  int32_t smoothed[kMaxBands];
  int32_t minimum[kMaxBands];
  int32_t sub_minimum[kMaxBands];
  int32_t stored[kMinSlots][kMaxBands];
  int16_t sub_frames, slot;
  int16_t p[kMaxBands];  // Q15 speech probability
};

struct state {
  uint32_t magic;
  vocis_anr_params params;
  int16_t hp_x[2];  // x[n-1], x[n-2]
  int32_t hp_y[2];  // y[n-1], y[n-2]
  tonal_state tonal;
  int32_t fft_len, win_len, frame_len, bands;
  int32_t frame_count;
  int16_t prev_frame[kMaxFrame];
  int16_t tail[kMaxFrame];
  frame_vad_state frame_vad;
  int32_t low_energy_long, low_energy_now;
  band_vad_state band_vad;
  int32_t noise[kMaxBands];
  int32_t noise_avg[kMaxBands];
  int32_t smooth_mag[kMaxBands];
  int32_t quiet_frames;
  int16_t band_exp[kMaxBands];
  int16_t rule_gain[kMaxBands];
  int16_t gain_smooth[kMaxBands];
  int16_t out_gain[kMaxBands];
  // The FFT set-up (order 8 or 9) with its twiddles and work buffer follows at kFftOffset.
};

inline constexpr size_t kFftOffset = (sizeof(state) + 7) / 8 * 8;
// Order 9 with its alignment slack fits the block.
static_assert(kFftOffset + 16 + 24 + 14 * kMaxFft <= VOCIS_ANR_STATE_SIZE);
static_assert(alignof(state) <= 8);

inline vocis_fft_spec_c_sc32* fft_spec(state& s) {
  return reinterpret_cast<vocis_fft_spec_c_sc32*>(reinterpret_cast<unsigned char*>(&s) +
                                                  kFftOffset);
}

// The per-frame stages, in their order inside a frame.
void high_pass(state& s, const int16_t* in, int16_t* out);
// Music (tonal) detector on the 64 rescaled powers of bins 12..75: 1 for sustained tones.
int32_t vocis_ipc_anr_tonal_stab_det(tonal_state& t, const int32_t* power);
// The tonal detector's run/hold/latch decision for one candidate (part of the detector).
int32_t tonal_decide(tonal_state& t, bool candidate);

// Pieces of the music detector that the record noise reduction shares (over n <= 128 bins).
// The log2 spectrum in Q10 of power + previous power; the previous power takes power.
void tonal_log_spectrum(const int32_t* power, int32_t* prev_power, int n, int16_t* log_power);
// Per segment between consecutive local minima of l: each bin's deviation from the line joining
// them (dev) and the segment's correlation with the previous deviations in Q15 (stab); bins
// outside every segment are left as they are.
void tonal_segment_stability(const int16_t* l, const int16_t* prev_dev, int n, int16_t* dev,
                             int16_t* stab);
// Holds after runs of more than 15 and more than 60 candidates (the second latched); without a
// hold the result is 1 when at least `needed` of the 40 history bytes are 1.
struct tonal_hold_rule {
  int16_t short_hold, long_hold;
  int needed;
};
int32_t tonal_decide_run(int16_t& run, int16_t& hold, uint8_t& latch, const uint8_t* history,
                         bool candidate, const tonal_hold_rule& rule);
// Per-band speech probability (minimum statistics) into s.band_vad.p.
void vocis_ipc_anr_vad3_subband(band_vad_state& v, const int32_t* mag, int32_t bands, int32_t frame,
                                int16_t noise_floor_bias);
// Frame noise detector on the first 24 band magnitudes: 1 for a noise-only frame.
int32_t vocis_ipc_anr_vad1_frame(frame_vad_state& v, const int32_t* mag, int32_t tonal,
                                 int32_t frame, const vocis_anr_params& params);
// Q8 ratios of the smoothed band magnitudes over the noise estimate, with the noise-only override.
void band_ratios(state& s, const int32_t* mag, int16_t* ratio);
// One whole frame.
void vocis_ipc_anr_process(state& s, const int16_t* in, int16_t* out);

}  // namespace vocis::anr
