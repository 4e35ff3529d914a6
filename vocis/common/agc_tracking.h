// The gain controls' shared estimation and decision: minimum-statistics noise estimation with
// adaptive smoothing on band magnitudes, the frame signal-to-noise ratio, the spectral pattern
// correlation between frames, the level and voice trackers, and the gain decision (spectral
// adjustment A, gain G, background attenuation B, mute flag; all levels in Q10 dB). The talk and
// the record gain control each run it on their own state (the same field names) through their
// own operators and with their own rule differences, given by Ops:
//   divide, divide4, sqrt, log10, sum16, mean16, max32, smooth: the library's operators;
//   adjusts(st): whether the spectral adjustment runs; kLowLevelAbove and low_level_drop(l): the
//   low-level count rule; fixed_target(st, l): the target gain with adjust_speed 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "vocis/common/fixed_point.h"

namespace vocis::agc_tracking {

using namespace vocis::fx;

// A spectrum word times a Q10 gain, clamped to 42 bits before the shift.
inline int32_t scale_bin(int32_t x, int32_t gain) {
  constexpr int64_t kLimit = int64_t{1} << 41;
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{x} * gain, -kLimit, kLimit - 1) >> 10);
}

// The frequency gain's band step, first half: each of `bands` bands updates its suppression
// factor and gives its gain (Q10) from the noise-to-signal ratio and the linear adjustment g.
template <class St>
void band_gain_values(St& st, int32_t g, int bands, int32_t* gains) {
  const int32_t depth = st.params.suppress_depth;
  for (int k = 0; k < bands; ++k) {
    const int32_t r = st.nsr[k];
    // Only the low 16 bits of the factor are kept, so 32-bit wrapping arithmetic on the product's
    // bits from 10 up gives them exactly.
    const auto scaled = static_cast<uint32_t>((int64_t{r} * depth) >> 10);
    const uint32_t fresh = ((1024u - scaled) * 307u) >> 10;
    st.suppress[k] =
        static_cast<int16_t>(fresh + static_cast<uint32_t>((int32_t{st.suppress[k]} * 717) >> 10));
    const int32_t f = st.params.noise_suppress_switch == 1 ? st.suppress[k] : 1024;
    gains[k] = static_cast<int32_t>(((r + (((1024 - r) * int64_t{g}) >> 10)) * f) >> 10);
  }
}

// The second half for bands from .. to - 1 (48 of one bin, 16 of two, then bands of four): the
// band's gain applied to the (re, im) words of its bins.
inline void scale_bands(int32_t* spectrum, const int32_t* gains, int from, int to) {
  for (int k = from; k < to; ++k) {
    const int first = k < 48 ? k : k < 64 ? 48 + 2 * (k - 48) : 80 + 4 * (k - 64);
    const int count = k < 48 ? 1 : k < 64 ? 2 : 4;
    for (int word = 2 * first; word < 2 * (first + count); ++word)
      spectrum[word] = scale_bin(spectrum[word], gains[k]);
  }
}

template <class St>
void band_gains(St& st, int32_t g, int bands, int32_t* spectrum) {
  int32_t gains[std::extent_v<decltype(St::nsr)>];
  band_gain_values(st, g, bands, gains);
  scale_bands(spectrum, gains, 0, bands);
}

// The smoothing below for i = from .. to - 1 (within 1 .. n - 2); before: src[from - 1] as it
// was before dst[from - 1] was written.
inline void slide_smooth_range(const int16_t* src, int16_t* dst, int16_t before,
                               const int16_t taps[3], int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    const int16_t here = src[i];
    const int64_t sum = int64_t{sat32(2 * int64_t{taps[0]} * before)} +
                        sat32(2 * int64_t{taps[1]} * here) +
                        sat32(2 * int64_t{taps[2]} * src[i + 1]);
    dst[i] = sat16((int64_t{sat32(sum)} + 32768) >> 16);
    before = here;  // the old value, also when dst is src
  }
}

// Three-tap Q15 smoothing; the ends are copied; dst may equal src.
inline void slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3]) {
  if (n <= 0) return;
  const int16_t first = src[0], last = src[n - 1];
  slide_smooth_range(src, dst, first, taps, 1, n - 1);
  dst[0] = first;
  dst[n - 1] = last;
}

// The same with a vector form's leading steps first: lead(src, dst, n, taps, before) answers where
// it stopped and sets before to the old sample there.
template <class Lead>
void slide_smooth_after(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3],
                        Lead lead) {
  if (n <= 0) return;
  const int16_t first = src[0], last = src[n - 1];
  int16_t before = first;
  const int32_t from = lead(src, dst, n, taps, before);
  slide_smooth_range(src, dst, before, taps, from, n - 1);
  dst[0] = first;
  dst[n - 1] = last;
}

inline constexpr int kMaxBins = 256;
inline constexpr int32_t kSilentLevel = -102400;  // -100 dB

// dBFS in Q10 of a Q(q) amplitude: 20 log10(x / 2^q), rounded from the Q11 logarithm.
template <class Ops>
int32_t amplitude_level(int32_t x, int32_t q) {
  if (x <= 0) return kSilentLevel;
  const int32_t t = 40 * int32_t{Ops::log10(x, q)};
  return (t >> 2) + ((t >> 1) & 1);
}

// The frame level L from a block's average amplitude (Q15) and peak: a peak may rise at most 15
// times as fast as the average, and an isolated peak more than 1 dB above the last level counts
// half.
template <class Ops, class St>
void update_frame_level(St& st, int32_t average, int32_t peak) {
  const int32_t avg_level = amplitude_level<Ops>(average, 30);
  const int32_t peak_level = amplitude_level<Ops>(peak, 15);
  const int32_t avg_rise = sub_sat32(avg_level, st.prev_avg_level);
  const int32_t peak_rise = sub_sat32(peak_level, st.prev_frame_level);
  const int32_t prev = st.frame_level;
  int32_t level = peak_level;
  if (avg_rise > 0) {
    const int64_t limit = 15 * int64_t{avg_rise};
    if (peak_rise > limit) level = sat32(prev + limit);
  } else if (add_sat32(prev, 1024) < peak_level) {
    level = add_sat32(prev, peak_rise >> 1);
  }
  st.prev_avg_level = avg_level;
  st.prev_frame_level = level;
  st.frame_level = level;
}
inline constexpr int kSubWindowFrames = 10;
inline constexpr int kQuietCountLimit = 1000;
inline constexpr int kModeNoVoice = 4;

constexpr int16_t kSmoothTaps[3] = {9830, 13107, 9830};
constexpr int32_t kSilentPower = -204800;  // 10 log10 of nothing, 1/2048 dB

inline int32_t round_to_16(int32_t v) { return sat32(int64_t{v} + 32768) >> 16; }

// Bin magnitudes of bins from .. to - 1 into m, brought down by 2^shift; returns their 64-bit
// power sum.
template <class Ops>
int64_t bin_magnitudes_range(const int32_t* spectrum, int16_t* m, int shift, int from, int to) {
  int64_t power = 0;
  for (int k = from; k < to; ++k) {
    const int32_t e = round_to_16(spectrum[2 * k]);
    const int32_t f = round_to_16(spectrum[2 * k + 1]);
    const int32_t p = add_sat32(sat32(2 * int64_t{e} * e), sat32(2 * int64_t{f} * f));
    power += p;
    const int32_t u = Ops::sqrt(p >> 1);
    const int32_t v = round_to_16(u) * 23171;
    m[k] = sat16(shift >= 0 ? shr32(v, shift) : shl_sat32(v, -shift));
  }
  return power;
}

// Bin magnitudes of bins 0 .. N/2 - 1 into m; returns the 64-bit power sum. Ops brings its own
// form of the loop (bin_magnitudes_range's integers, vector steps first where it has them).
template <class Ops, class St>
int64_t bin_magnitudes(const St& st, const int32_t* spectrum, int16_t* m) {
  return Ops::magnitudes(spectrum, m, st.block_exp + 2, st.bins);
}

// Bins into bands in place: 48 single bins, then pairs, then groups of four.
template <class Ops, class St>
void form_bands(const St& st, int16_t* m) {
  int band = 48;
  for (int j = 0; j < 16; ++j, ++band)
    m[band] = static_cast<int16_t>((m[48 + 2 * j] + m[49 + 2 * j]) >> 1);
  const int quads = (st.bins - 80) / 4;
  for (int j = 0; j < quads; ++j, ++band) {
    const int first = 80 + 4 * j;
    m[band] = static_cast<int16_t>((m[first] + m[first + 1] + m[first + 2] + m[first + 3]) >> 2);
  }
}

// The 64-bit product e * prev brought to 32 bits at its normalisation n.
inline int32_t normalised_top(int64_t product, int n) {
  const auto lo = static_cast<int32_t>(static_cast<uint32_t>(product));
  const auto hi = static_cast<int32_t>(product >> 32);
  if (n < 32) return add_sat32(shl_sat32(hi, n), shr32(lo, 32 - n));
  return shl_sat32(lo, n - 32);
}

// Correlation of the centred band differences of bands 7 .. 63 with the previous frame's.
template <class Ops, class St>
void pattern_correlation(St& st, const int16_t* b) {
  constexpr int kDiffs = int(std::extent_v<decltype(St::prev_diff)>);
  int16_t d[kDiffs];
  int32_t sum = 0;
  for (int j = 0; j < kDiffs; ++j) {
    d[j] = sat16((b[8 + j] >> 2) - (b[7 + j] >> 2));
    sum += d[j];
  }
  const int32_t mean = Ops::divide(sum, kDiffs, 0);
  int64_t energy = 0, cross = 0;
  for (int j = 0; j < kDiffs; ++j) {
    const auto c = static_cast<int16_t>(d[j] - mean);
    energy += int64_t{c} * c;
    cross += int64_t{st.prev_diff[j]} * c;
    st.prev_diff[j] = c;
  }
  // Both sums can pass 2^31 for loud spectra: they saturate to the stored 32-bit width.
  const int32_t e = sat32(energy), x = sat32(cross);
  const int64_t product = int64_t{e} * st.prev_diff_energy;
  st.prev_diff_energy = e;
  const int n = cls64(product);
  const int32_t z = shr32(Ops::sqrt(normalised_top(product, n)), n >> 1);
  const int32_t match = z == 0 ? 0 : abs_sat32(Ops::divide(x, z, 15));
  st.correlation =
      static_cast<int32_t>((int64_t{st.correlation} * 26214 + int64_t{match} * 6554) >> 15);
}

// The estimator's smoothing correction: 1 / (1 + (sum S / sum B - 1)^2), smoothed.
template <class Ops, class St>
int16_t smoothing_factor(St& st, const int16_t* b) {
  const int32_t sum_b = Ops::sum16(b, st.bands);
  const int32_t sum_s = Ops::sum16(st.band_mag, st.bands);
  int32_t ratio = 32767;
  if (sum_b > 0) {
    const int32_t w = round_to_16(Ops::divide(sum_s, sum_b, 26));
    const int32_t t = sat32(int64_t{w} * 65536 - (1 << 26)) >> 16;
    ratio = Ops::divide(1 << 21, add_sat32(sat32(2 * int64_t{t} * t), 1 << 21), 15);
  }
  const int16_t floor_ratio = sat16(ratio) <= 22938 ? int16_t{22938} : sat16(ratio);
  st.smooth_corr = static_cast<int16_t>(
      (int64_t{sat32(2 * (int64_t{st.smooth_corr} * 22938 + 9830 * int64_t{floor_ratio}))} +
       32768) >>
      16);
  return static_cast<int16_t>(sat32(2 * int64_t{st.smooth_corr} * 31457) >> 16);
}

// The smoothed band magnitudes of bands from .. to - 1 in groups of four (from a multiple of 4).
template <class Ops>
void smooth_bands_range(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                        int16_t y, int from, int to) {
  for (int k0 = from; k0 < to; k0 += 4) {
    int32_t num[4], den[4], q[4];
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      const int32_t g = noise[k];
      const int32_t h = static_cast<int16_t>(prev[k] - g);
      num[i] = sat32(2 * int64_t{g} * g);
      den[i] = add_sat32(num[i], sat32(2 * int64_t{h} * h));
    }
    Ops::divide4(num, den, 15, q);
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      const int32_t alpha = sat16((int64_t{q[i]} * y + (1 << 14)) >> 15);
      const int64_t mix = int64_t{alpha} * mag[k] + int64_t{32767 - alpha} * b2[k];
      mag[k] = std::max<int16_t>(1, sat16((2 * mix + (1 << 15)) >> 16));
      prev[k] = b2[k];
    }
  }
}

// Ops brings its own form of the loop (smooth_bands_range's integers).
template <class Ops, class St>
void smooth_bands(St& st, const int16_t* b2, int16_t y) {
  Ops::smooth_bands(st.noise, st.prev_smoothed, st.band_mag, b2, y, st.bands);
}

// Running minimum over sub-windows of 10 frames; the band minimum covers 12 of them.
template <class Ops, class St>
void track_minima(St& st) {
  for (int k = 0; k < st.bands; ++k)
    st.run_min[k] = st.sub_count == 0 ? st.band_mag[k] : std::min(st.run_min[k], st.band_mag[k]);
  if (++st.sub_count < kSubWindowFrames) return;
  st.sub_count = 0;
  for (int k = 0; k < st.bands; ++k) st.sub_min[st.sub_index][k] = st.run_min[k];
  st.sub_index = static_cast<int16_t>((st.sub_index + 1) % int(std::size(st.sub_min)));
  for (int k = 0; k < st.bands; ++k) {
    int16_t lowest = st.sub_min[0][k];
    for (int i = 1; i < int(std::size(st.sub_min)); ++i)
      lowest = std::min(lowest, st.sub_min[i][k]);
    st.band_min[k] = std::max<int16_t>(2, lowest);
  }
}

// Flags bands well above their minimum; many flagged speech bands update the bias factor.
template <class Ops, class St>
void flag_speech_bands(St& st, bool* flagged) {
  const int32_t mean = Ops::mean16(st.band_min, st.bands);
  int count = 0;
  for (int k = 0; k < st.bands; ++k) {
    const int32_t s = st.band_mag[k], mn = st.band_min[k];
    flagged[k] =
        1024 * s > 2048 * mn && (s << 11) > add_sat32(mn << 1, sat32(2 * int64_t{205} * mean));
    if (flagged[k] && k >= 8 && k < 64) ++count;
  }
  st.speech_band = count > 20 ? 1 : 0;
  if (!st.speech_band) return;
  const int32_t sum_min = Ops::sum16(st.band_min, st.bands);
  const int32_t rho =
      sum_min <= 0 ? 0 : sat16(Ops::divide(Ops::sum16(st.noise, st.bands), sum_min, 11));
  const int32_t sum = add_sat32(
      add_sat32(sat32(2 * int64_t{st.min_bias} * 22938), sat32(2 * int64_t{9830} * rho)), 32768);
  st.min_bias = static_cast<int16_t>(sum >> 16);
}

// The noise estimate and noise-to-signal ratio of bands from .. to - 1 in groups of four (from a
// multiple of 4): flagged bands take their biased minimum, the others the smoothed magnitude.
template <class Ops>
void estimate_noise_range(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                          const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                          int from, int to) {
  for (int k0 = from; k0 < to; k0 += 4) {
    int32_t num[4], den[4], q[4];
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      const int32_t g =
          flagged[k] ? sat16((2 * int64_t{min_bias} * band_min[k] + (1 << 11)) >> 12) : b2[k];
      noise[k] = static_cast<int16_t>(std::max<int32_t>(1, g));
      num[i] = noise[k];
      den[i] = b[k] > noise[k] ? b[k] : 1;
    }
    Ops::divide4(num, den, 10, q);
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      nsr[k] = b[k] > noise[k] ? sat16(q[i]) : int16_t{1024};
    }
  }
}

// Ops brings its own form of the loop (estimate_noise_range's integers).
template <class Ops, class St>
void estimate_noise(St& st, const int16_t* b, const int16_t* b2, const bool* flagged) {
  Ops::estimate_noise(st.min_bias, st.band_min, b, b2, flagged, st.noise, st.nsr, st.bands);
}

template <class Ops, class St>
int32_t noise_power_level(const St& st) {
  int32_t power = 0;
  for (int k = 0; k < st.bands; ++k)
    power = add_sat32(power, sat32(2 * int64_t{st.noise[k]} * st.noise[k]));
  return power <= 0 ? kSilentPower : 10 * int32_t{Ops::log10(power, 23)};
}

template <class Ops, class St>
void track_output_level(St& st) {
  const int32_t level = st.frame_level;
  constexpr int kLevelHistory = int(std::extent_v<decltype(St::level_history)>);
  const int32_t newest = st.level_history[kLevelHistory - 1];
  std::copy(st.level_history + 1, st.level_history + kLevelHistory, st.level_history);
  st.level_history[kLevelHistory - 1] = level;
  const int32_t target = st.params.target_level * 1024;
  int32_t m = add_sat32(Ops::max32(st.level_history, kLevelHistory), st.gain);
  const int32_t last = st.out_level == 0 ? level : st.out_level;
  if (m < last) m = static_cast<int32_t>((int64_t{m} * 308 + int64_t{last} * 716) >> 10);
  if (m > target && int64_t{st.adjust} + level + st.gain <= target) m = target;
  st.out_level = m;
  st.level_rise = sub_sat32(level, newest);
  const int32_t ls = st.params.level_smooth;
  st.smooth_level =
      ls <= 0
          ? st.out_level
          : static_cast<int32_t>(
                ((int64_t{level} + st.gain) * (1024 - ls) + int64_t{st.smooth_level} * ls) >> 10);
}

template <class Ops, class St>
void decide_voice(St& st, int32_t confidence_in) {
  const int32_t nf = shl_sat32(st.params.noise_floor, 10);
  uint8_t decision = 0;
  if (st.mode != kModeNoVoice) {
    st.confidence = static_cast<int16_t>(
        (int32_t{st.confidence} * 1004 + 20 * int32_t{static_cast<int16_t>(confidence_in)}) >> 10);
    decision = st.out_level >= nf && st.frame_level >= nf && st.speech_band ? 1 : 0;
  }
  st.decisions[0] = st.decisions[1];
  st.decisions[1] = st.decisions[2];
  st.decisions[2] = decision;
  st.voice = (st.decisions[0] | st.decisions[1] | st.decisions[2]) ? 1 : 0;
}

// The quiet counter grows while the input stays below the midpoint between the speech level and
// its floor, and shrinks fast otherwise; a long quiet clears the voice flag.
template <class Ops, class St>
void track_quiet(St& st) {
  if (st.params.quiet_atten <= 0) return;
  const int32_t floor = shl_sat32(st.params.speech_level_floor, 10);
  const int32_t half = (st.speech_level - floor) >> 1;
  const int64_t t = std::min<int64_t>(
      std::max<int64_t>(int64_t{floor} + half, floor) - (int64_t{st.out_level} - st.gain), 10);
  if (t < 0)
    st.quiet_count = static_cast<int16_t>(st.quiet_count >= 50 ? st.quiet_count - 50 : 0);
  else if (st.quiet_count <= kQuietCountLimit + 100)
    st.quiet_count = static_cast<int16_t>(st.quiet_count + t);
  if (st.quiet_count >= kQuietCountLimit) st.voice = 0;
  if (st.frame_level > floor && st.voice)
    st.speech_level = static_cast<int32_t>(
        (10 * int64_t{st.frame_level} + 1014 * int64_t{st.speech_level}) >> 10);
}

template <class Ops, class St>
void track_background(St& st) {
  if (st.voice != 0 || st.frame_snr >= 2048) return;
  const int32_t v = sat32(973 * int64_t{st.background} + 51 * (int64_t{st.frame_level} + st.gain));
  st.background = v == 0 ? 0 : ((v >> 9) >> 1) + ((v >> 9) & 1);
}

template <class Ops, class St>
void voice_para_calc(St& st, const int32_t* spectrum, int32_t confidence_in) {
  int16_t b[kMaxBins];
  const int64_t power = bin_magnitudes<Ops>(st, spectrum, b);
  const int32_t total =
      10 * int32_t{Ops::log10(static_cast<int32_t>(static_cast<uint32_t>(power >> 8)),
                              2 * st.block_exp - 9)};
  form_bands<Ops>(st, b);
  pattern_correlation<Ops>(st, b);
  constexpr size_t kBands = std::extent_v<decltype(St::band_mag)>;
  int16_t b2[kBands];
  Ops::smooth(b, b2, st.bands, kSmoothTaps);
  const int16_t y = smoothing_factor<Ops>(st, b);
  smooth_bands<Ops>(st, b2, y);
  track_minima<Ops>(st);
  bool flagged[kBands];
  flag_speech_bands<Ops>(st, flagged);
  estimate_noise<Ops>(st, b, b2, flagged);
  const int32_t noise = noise_power_level<Ops>(st);
  st.frame_snr = total > noise ? total - noise : 0;
  track_output_level<Ops>(st);
  decide_voice<Ops>(st, confidence_in);
  track_quiet<Ops>(st);
  track_background<Ops>(st);
}

struct Levels {
  int32_t target, noise_floor, max_gain, min_gain, cap, step;
};

template <class St>
Levels levels_of(const St& st) {
  return {st.params.target_level * 1024,
          st.params.noise_floor * 1024,
          st.params.max_gain * 1024,
          st.params.min_gain * 1024,
          st.adjust_cap,
          st.gain_step};
}

template <class Ops, class St>
void adjust_spectrum(St& st, const Levels& l) {
  if (!Ops::adjusts(st)) return;
  if (!st.voice) {
    st.overshoot = 0;
    return;
  }
  const int32_t mo = st.out_level;
  const bool jump = st.level_rise > 6144 && int64_t{st.frame_level} + st.gain > l.target - 6144;
  const int32_t want = l.target - mo - 512;
  const int32_t error = want - st.adjust;
  const int32_t up = st.gain_step_up, down = st.gain_step_down;
  int32_t a = st.adjust;
  if (error >= -256 && error <= 256) {
    st.overshoot = 0;
  } else if (error > up) {
    if (!jump && st.confidence > st.params.confidence_floor && st.correlation > 16384)
      a += mo < l.target - 2048 ? up : up >> 1;
    st.overshoot = 0;
  } else if (error < -down) {
    a -= jump ? 2 * down : down;
    st.overshoot = 1;
  } else if (jump) {
    a -= 2 * down;
    st.overshoot = 1;
  } else {
    a = want;
    st.overshoot = error < 0 ? 1 : 0;
  }
  a = std::min(a, l.cap);
  if (st.params.adjust_speed == 0) {
    a = 0;
  } else {
    a = std::max(a, -12288);
    a = std::min(a, l.max_gain);
    a = std::max(a, l.min_gain);
    a = std::max(a, -40960);
  }
  st.adjust = a;
}

// The gain wanted while the output is above the noise floor and below target.
template <class Ops, class St>
int32_t raise_toward_target(const St& st, const Levels& l) {
  const int32_t g = st.gain, mo = st.out_level, a = st.adjust;
  if (!st.voice) return l.target - l.cap < st.background && a < l.cap ? g - l.step : g;
  if (mo >= l.target - l.cap + a || st.overshoot) return g - l.step;
  const bool clean = st.frame_snr > 12288 && st.correlation > 16384 &&
                     (st.params.quiet_atten == 0 || st.quiet_count < kQuietCountLimit);
  if (!clean) return g;
  int32_t r = g;
  if (st.confidence > st.params.confidence_floor) r += l.step;
  if (mo < l.target - l.cap + a - 3072) r += 5 * l.step;
  return r;
}

// The gain wanted otherwise: pull loud output back, hold or lower the rest.
template <class Ops, class St>
int32_t pull_back(St& st, const Levels& l) {
  const int32_t g = st.gain, mo = st.out_level, a = st.adjust;
  int32_t r;
  if (int64_t{mo} + a > -1024) {
    r = sat32(int64_t{g} - mo - a - 1024);
  } else if (mo > l.target + 3072) {
    r = g - 5 * l.step;
  } else if (mo > l.target + 2048) {
    r = g - 3 * l.step;
  } else {
    r = mo > l.target ? g - (mo - l.target) : g;
    if (st.frame_snr < 6144 && mo > l.target && r > -l.cap) r -= l.step;
  }
  st.low_level_count = int64_t{mo} - r < l.noise_floor ? st.low_level_count + 1 : 0;
  if (st.low_level_count > st.params.quiet_frame_limit && r > Ops::kLowLevelAbove) {
    --st.low_level_count;
    r -= Ops::low_level_drop(l);
  }
  return r;
}

template <class Ops, class St>
void update_gain(St& st, const Levels& l) {
  int32_t r;
  if (st.out_level > l.noise_floor && int64_t{st.out_level} + st.adjust < l.target - 512) {
    r = raise_toward_target<Ops>(st, l);
    st.low_level_count = 0;
  } else {
    r = pull_back<Ops>(st, l);
  }
  if (st.params.adjust_speed == 0) r = Ops::fixed_target(st, l);
  r = std::min(r, l.max_gain);
  r = std::max(r, l.min_gain);
  if (r >= 32768) r = 32767;
  if (r < -40960) r = -40960;
  st.gain = r >= st.gain ? r : sat32(3 * int64_t{st.gain} + 5 * int64_t{r}) >> 3;
}

template <class Ops, class St>
void update_background_atten(St& st) {
  const int32_t depth = -st.params.quiet_atten * 1024;
  if (st.params.quiet_atten == 0)
    st.bg_atten = 0;
  else if (st.quiet_count < kQuietCountLimit)
    st.bg_atten = static_cast<int32_t>((int64_t{st.bg_atten} * 819) >> 10);
  else if (!st.voice && st.bg_atten > depth)
    st.bg_atten += (3 * depth) >> 10;
}

template <class Ops, class St>
void gain_calc(St& st) {
  const Levels l = levels_of(st);
  adjust_spectrum<Ops>(st, l);
  update_gain<Ops>(st, l);
  update_background_atten<Ops>(st);
}

template <class St>
void ctrl_mode_judge(St& st, int32_t force_mute) {
  const int32_t nf = st.params.noise_floor * 1024;
  st.mute =
      (st.params.output_mode == 1 && int64_t{st.smooth_level} - st.gain < nf) || force_mute == 1;
}

}  // namespace vocis::agc_tracking
