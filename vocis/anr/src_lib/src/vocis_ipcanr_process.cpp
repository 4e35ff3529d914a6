// One 10 ms frame: high-pass, sine-window analysis of two frames, band magnitudes, detectors,
// recursive noise estimate, decibel gain rule with a noise-dependent floor, gain smoothing,
// inverse transform and overlap-add (one frame of delay).
#include <algorithm>
#include <cstring>

#include "vocis/anr/src_lib/src/anr_bin_kernels.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::anr {
namespace {

struct frame_work {
  alignas(32) vocis_fft_sc32 spectrum[kMaxFft];
  int16_t x[kMaxFrame];
  int32_t power[kMaxFft / 2 + 1];
  int32_t tonal_power[kTonalBins];
  int32_t mag[kMaxBands];
  int16_t ratio[kMaxBands];
  int16_t gain[kMaxBands];
  int spectrum_exp;   // a = g + 16
  int forward_shift;  // g
};

int fft_order(const state& s) { return s.fft_len == 512 ? 9 : 8; }

const int16_t* window(const state& s) {
  return s.params.rate_index == 1 ? g_vocis_ipcanr_fft_win_coef_16k.data()
                                  : g_vocis_ipcanr_fft_win_coef_8k.data();
}

int band_width(int i) { return g_us_bark_id_16k[i + 1] - g_us_bark_id_16k[i]; }

void analyse(state& s, frame_work& w) {
  const int f = s.frame_len;
  const int16_t* win = window(s);
  window_frame(s.prev_frame, win, w.spectrum, f);
  window_frame(w.x, win + f, w.spectrum + f, f);
  std::memset(w.spectrum + 2 * f, 0,
              sizeof(vocis_fft_sc32) * static_cast<size_t>(s.fft_len - 2 * f));
  std::copy(w.x, w.x + f, s.prev_frame);
}

// Shifts the block so that its largest word leaves log2 N bits of headroom; the shift.
int normalise_block(vocis_fft_sc32* spectrum, int n, int order, bool with_imag) {
  const int g = norm(block_max_abs(spectrum, n, with_imag)) - order;
  shift_block(spectrum, n, g);
  return g;
}

// Past the two windowed frames the block is zero, and so are the imaginary parts.
void forward_transform(state& s, frame_work& w) {
  w.forward_shift = normalise_block(w.spectrum, 2 * s.frame_len, fft_order(s), false);
  w.spectrum_exp = w.forward_shift + 16;
  vocis_fft_fwd_c_to_c_sc32_sfs(w.spectrum, w.spectrum, fft_spec(s), 0);
}

// Bin powers on a per-band scale, band exponents and band magnitudes.
void band_magnitudes(state& s, frame_work& w) {
  for (int i = 0; i < s.bands; ++i) {
    const int lo = g_us_bark_id_16k[i], hi = g_us_bark_id_16k[i + 1];
    const int d = 16 - norm(block_max_abs(w.spectrum + lo, hi - lo, true));
    s.band_exp[i] = static_cast<int16_t>(w.spectrum_exp - d);
    const int32_t sum = band_power(w.spectrum, w.power, lo, hi, d, g_us_bark_coef_16k[i]);
    const int32_t mag = shift_right_saturating(vocis_ipc_anr_sqrt_lut(sum),
                                               s.band_exp[i] + 13 + s.params.rate_index);
    w.mag[i] = mag < 2 ? 1 : mag;
  }
}

// Bins 12..75 on one scale for the tonal detector: bins 12..21 take the exponents of bands 1..10,
// later bins their own band's.
void tonal_powers(const state& s, frame_work& w) {
  int32_t count[kTonalBins];
  int j = 0;
  for (int k = kTonalFirstBin; k < kTonalFirstBin + kTonalBins; ++k) {
    if (k >= g_us_bark_id_16k[j + 1]) ++j;
    count[k - kTonalFirstBin] = 2 * s.band_exp[j] - 6;
  }
  shift_each(w.power + kTonalFirstBin, count, w.tonal_power, kTonalBins);
}

void smooth_noise_across_bands(state& s) {
  int32_t n[kMaxBands];
  const int b = s.bands;
  std::copy(s.noise, s.noise + b, n);
  for (int i = 1; i < b - 1; ++i) {
    const int64_t sum = int64_t{n[i - 1]} + 2 * int64_t{n[i]} + n[i + 1] + 2;
    s.noise[i] = std::max(static_cast<int32_t>(sum >> 2), 1);
  }
  s.noise[0] = n[0] < 2 ? 1 : n[0];
  s.noise[b - 1] = n[b - 1] < 2 ? 1 : n[b - 1];
}

// The recursive noise estimate, slowed where speech is likely; quiet frames update it only
// every 100th frame.
void update_noise(state& s, const int32_t* mag, int32_t noise_frame) {
  int32_t alpha[kMaxBands];
  for (int i = 0; i < s.bands; ++i)
    alpha[i] = noise_frame ? 31785 : 31785 + ((s.band_vad.p[i] * 1964) >> 16);
  if (s.frame_vad.band0_fast == 1) alpha[0] = 26214;
  int32_t total = 0;
  for (int i = 0; i < s.bands; ++i) total = add_wrap32(total, mag[i]);
  ++s.quiet_frames;
  if (total < 4096 && s.quiet_frames < 100) return;
  s.quiet_frames = 0;
  for (int i = 0; i < s.bands; ++i) {
    s.noise_avg[i] = approach(mag[i], s.noise_avg[i], alpha[i]);
    s.noise[i] = s.noise_avg[i];
  }
  const int32_t rising = add_sat32(s.low_energy_long, q15_mul(s.low_energy_long, 25503));
  if (s.low_energy_now < rising) {
    for (int i = 0; i < 2; ++i)
      if (s.noise[i] > 100 && alpha[i] > 32765) s.noise[i] = approach(mag[i], s.noise[i], 31785);
  }
  smooth_noise_across_bands(s);
}

void smooth_magnitudes(state& s, int32_t* mag) {
  int32_t m[kMaxBands];
  std::copy(mag, mag + s.bands, m);
  pull_to_neighbours(m, 6554, mag, s.bands);
  if (s.frame_count != 1) approach_each(s.smooth_mag, mag, 22937, mag, s.bands);
  std::copy(mag, mag + s.bands, s.smooth_mag);
}

// 10 log10 of a Q15-scaled log2 value's argument, in Q15.
int32_t log2_db_q15(int32_t v) {
  int16_t e = 0, f = 0;
  vocis_ipc_anr_log2(v, &e, &f);
  return static_cast<int32_t>(((int64_t{e} * 32768 + f) * 24660) >> 15);
}

// The floor in dB (Q15): 10 log10(256 / X) of the noise level X, at least -nr_intensity.
int32_t gain_floor(const state& s) {
  int64_t sum = 0;
  for (int i = 0; i < s.bands; ++i) {
    const int32_t p = mul_wrap32(band_width(i), s.noise[i]);
    sum = add_wrap64(sum, mul64(p, p));
  }
  const int64_t x = sum >> 10;
  const int32_t level =
      x >= 0 && x <= kMax32 ? std::max<int32_t>(static_cast<int32_t>(x) - 3082, 256) : 0x7FFFF3F5;
  const int32_t base = 789132 - 4 * log2_db_q15(level);
  return std::max(base, shift_left_saturating(-s.params.nr_intensity, 15));
}

int16_t temporary_gain(const state& s, int i, int32_t ratio, int32_t floor) {
  int32_t v = ratio * ratio;
  if (i < 5) v = q15_mul(q15_mul(v, s.params.low_band_weight), s.params.low_band_weight);
  const int32_t snr = sat16(shift_right_saturating(shift_left_saturating(v, 1), 8));
  const int32_t u = sat16((snr < 768 ? 0 : snr - 768) + 256);
  const int32_t d = sat32(int64_t{shift_left_saturating(log2_db_q15(u), 2)} - 789132);
  int32_t g = add_sat32(d, floor);
  if (i > 18) g = sub_sat32(g, (i - 18) * (i - 18) * s.params.high_band_atten);
  if (g >= 0) return 32767;
  return static_cast<int16_t>(vocis_ipc_anr_fn_exp10(shift_left_saturating(q15_mul(g, 1638), 11)) >>
                              16);
}

// Bands far above their noise follow quickly, the others slowly.
int16_t gain_smoothing_factor(int16_t previous, int32_t ratio) {
  const int32_t z = vocis_ipc_anr_sqrt_lut(ratio << 8) >> 9;
  const int32_t v = 32768 - std::clamp(sub_sat32(z, 40960), 328, 32440);
  if (v < previous) return static_cast<int16_t>(v);
  return sat16(q15_mul(v, 10813) + q15_mul(previous, 21954));
}

void gain_rule(state& s, const int16_t* ratio, int16_t* gain) {
  const int32_t floor = gain_floor(s);
  for (int i = 0; i < s.bands; ++i) {
    const int16_t t = temporary_gain(s, i, ratio[i], floor);
    const int16_t q = s.gain_smooth[i] = gain_smoothing_factor(s.gain_smooth[i], ratio[i]);
    if (s.frame_count >= 2)
      gain[i] =
          sat16(((int64_t{q} * s.rule_gain[i] * 2) >> 16) + ((int64_t{32767 - q} * t * 2) >> 16));
    else
      gain[i] = t;
    s.rule_gain[i] = gain[i];
  }
}

void smooth_gains(state& s, int16_t* gain) {
  for (int i = 0; i < s.bands; ++i) {
    if (s.frame_count >= 2)
      gain[i] = static_cast<int16_t>(gain[i] + (low16(s.out_gain[i] - gain[i]) >> 4));
    s.out_gain[i] = gain[i];
  }
}

void track_low_band_energy(state& s, const int16_t* gain, int32_t noise_frame) {
  if (noise_frame == 1 || gain[0] + gain[1] + gain[2] < 19661)
    s.low_energy_long = approach(s.low_energy_now, s.low_energy_long, 29491);
}

// Band gains on the bins, the three lowest bins removed, mirrored onto the upper half.
void apply_gains(const state& s, frame_work& w) {
  const int half = s.fft_len / 2;
  int16_t bin_gain[kMaxFft / 2 + 1] = {};
  for (int i = 0; i < s.bands; ++i)
    std::fill(bin_gain + g_us_bark_id_16k[i], bin_gain + g_us_bark_id_16k[i + 1], w.gain[i]);
  bin_gain[half] = w.gain[s.bands - 1];
  scale_bins(w.spectrum, bin_gain, half + 1);
  scale_bins_reversed(w.spectrum + half + 1, bin_gain + 1, half - 1);
}

void synthesise(state& s, frame_work& w, int16_t* out) {
  const int h = normalise_block(w.spectrum, s.fft_len, fft_order(s), true);
  vocis_fft_inv_c_to_c_sc32_sfs(w.spectrum, w.spectrum, fft_spec(s), 0);
  const int shift = w.forward_shift + h + 16;
  overlap_add(w.spectrum, window(s), shift, s.tail, out, s.frame_len);
}

}  // namespace

// Q8 ratios of the magnitudes over the noise, the high bands' noise over-estimated. A ratio of
// 128 or more saturates: a loud, clean band must not wrap to a small ratio.
void band_ratios(state& s, const int32_t* mag, int16_t* ratio) {
  const int32_t v = vocis_ipc_anr_l_divide_q(s.params.high_band_noise_slope, s.bands - 18, 0);
  int32_t m[kMaxBands], noise[kMaxBands], quotient[kMaxBands];
  for (int i = 0; i < s.bands; ++i) {
    m[i] = mag[i] < 1 ? 2 : mag[i];
    if (s.noise[i] < 1) s.noise[i] = 2;
    noise[i] = s.noise[i];
    if (i >= 19)
      noise[i] =
          add_sat32(noise[i], shift_left_saturating(q15_mul(noise[i], low16((i - 18) * v)), 4));
  }
  divide_each(m, noise, 8, quotient, s.bands);
  for (int i = 0; i < s.bands; ++i) ratio[i] = sat16(quotient[i]);
  int low = 0, high = 0;
  for (int i = 0; i < s.bands; ++i) (i < 8 ? low : high) += ratio[i] > 512;
  if (high <= 2 && low + high < 6) std::fill(ratio, ratio + s.bands, int16_t{256});
}

void vocis_ipc_anr_process(state& s, const int16_t* in, int16_t* out) {
  s.frame_count = s.frame_count >= kFrameCounterWrap ? kFrameCounterRestart : s.frame_count + 1;
  frame_work w;
  if (s.params.hpf_switch == 1)
    high_pass(s, in, w.x);
  else
    std::copy(in, in + s.frame_len, w.x);
  analyse(s, w);
  forward_transform(s, w);
  band_magnitudes(s, w);
  tonal_powers(s, w);

  const int32_t tonal = vocis_ipc_anr_tonal_stab_det(s.tonal, w.tonal_power);
  vocis_ipc_anr_vad3_subband(s.band_vad, w.mag, s.bands, s.frame_count, s.params.noise_floor_bias);
  const int32_t noise_frame =
      vocis_ipc_anr_vad1_frame(s.frame_vad, w.mag, tonal, s.frame_count, s.params);
  s.low_energy_now = 0;
  for (int i = 0; i < 6; ++i) s.low_energy_now = add_wrap32(s.low_energy_now, w.mag[i]);
  if (tonal == 0) update_noise(s, w.mag, noise_frame);

  smooth_magnitudes(s, w.mag);
  band_ratios(s, w.mag, w.ratio);
  gain_rule(s, w.ratio, w.gain);
  smooth_gains(s, w.gain);
  track_low_band_energy(s, w.gain, noise_frame);
  apply_gains(s, w);
  synthesise(s, w, out);
}

}  // namespace vocis::anr
