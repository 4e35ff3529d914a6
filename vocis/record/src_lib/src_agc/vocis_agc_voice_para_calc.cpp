// Minimum-statistics noise estimation with adaptive smoothing on band magnitudes, the frame
// signal-to-noise ratio, the spectral pattern correlation between frames, and the level and
// voice trackers the gain decision rests on.
#include <algorithm>
#include <numeric>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"

using namespace vocis::fx;

namespace vocis::record_agc {
namespace {

constexpr int16_t kSmoothTaps[3] = {9830, 13107, 9830};
constexpr int32_t kSilentPower = -204800;  // 10 log10 of nothing, 1/2048 dB

int32_t round_to_16(int32_t v) { return sat32(int64_t{v} + 32768) >> 16; }

// Bin magnitudes of bins 0 .. N/2 - 1 into m; returns the 64-bit power sum.
int64_t bin_magnitudes(const Channel& st, const int32_t* spectrum, int16_t* m) {
  int64_t power = 0;
  const int shift = st.block_exp + 2;
  for (int k = 0; k < kBins; ++k) {
    const int32_t e = round_to_16(spectrum[2 * k]);
    const int32_t f = round_to_16(spectrum[2 * k + 1]);
    const int32_t p = add_sat32(sat32(2 * int64_t{e} * e), sat32(2 * int64_t{f} * f));
    power += p;
    const int32_t u = record_record_vocis_common_l_sqrt32x32(p >> 1);
    const int32_t v = round_to_16(u) * 23171;
    m[k] = sat16(shift >= 0 ? shr32(v, shift) : shl_sat32(v, -shift));
  }
  return power;
}

// Bins into bands in place: 48 single bins, then pairs, then groups of four up to bin 255. With
// 172 bands (48 kHz) the last 64 are bins 108 .. 171 as they stand.
void form_bands(int16_t* m) {
  int band = 48;
  for (int j = 0; j < 16; ++j, ++band)
    m[band] = static_cast<int16_t>((m[48 + 2 * j] + m[49 + 2 * j]) >> 1);
  constexpr int quads = (kBins - 80) / 4;
  for (int j = 0; j < quads; ++j, ++band) {
    const int first = 80 + 4 * j;
    m[band] = static_cast<int16_t>((m[first] + m[first + 1] + m[first + 2] + m[first + 3]) >> 2);
  }
}

// The 64-bit product e * prev brought to 32 bits at its normalisation n.
int32_t normalised_top(int64_t product, int n) {
  const auto lo = static_cast<int32_t>(static_cast<uint32_t>(product));
  const auto hi = static_cast<int32_t>(product >> 32);
  if (n < 32) return add_sat32(shl_sat32(hi, n), shr32(lo, 32 - n));
  return shl_sat32(lo, n - 32);
}

// Correlation of the centred band differences of bands 7 .. 63 with the previous frame's.
void pattern_correlation(Channel& st, const int16_t* b) {
  int16_t d[kDiffs];
  int32_t sum = 0;
  for (int j = 0; j < kDiffs; ++j) {
    d[j] = sat16((b[8 + j] >> 2) - (b[7 + j] >> 2));
    sum += d[j];
  }
  const int32_t mean = record_record_vocis_common_l_divide_q(sum, kDiffs, 0);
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
  const int32_t z =
      shr32(record_record_vocis_common_l_sqrt32x32(normalised_top(product, n)), n >> 1);
  const int32_t match = z == 0 ? 0 : abs_sat32(record_record_vocis_common_l_divide_q(x, z, 15));
  st.correlation =
      static_cast<int32_t>((int64_t{st.correlation} * 26214 + int64_t{match} * 6554) >> 15);
}

// The estimator's smoothing correction: 1 / (1 + (sum S / sum B - 1)^2), smoothed.
int16_t smoothing_factor(Channel& st, const int16_t* b) {
  const int32_t sum_b = record_record_vocis_agc_get_sum_int16(b, st.bands);
  const int32_t sum_s = record_record_vocis_agc_get_sum_int16(st.band_mag, st.bands);
  int32_t ratio = 32767;
  if (sum_b > 0) {
    const int32_t w = round_to_16(record_record_vocis_common_l_divide_q(sum_s, sum_b, 26));
    const int32_t t = sat32(int64_t{w} * 65536 - (1 << 26)) >> 16;
    ratio = record_record_vocis_common_l_divide_q(
        1 << 21, add_sat32(sat32(2 * int64_t{t} * t), 1 << 21), 15);
  }
  const int16_t floor_ratio = sat16(ratio) <= 22938 ? int16_t{22938} : sat16(ratio);
  st.smooth_corr = static_cast<int16_t>(
      (int64_t{sat32(2 * (int64_t{st.smooth_corr} * 22938 + 9830 * int64_t{floor_ratio}))} +
       32768) >>
      16);
  return static_cast<int16_t>(sat32(2 * int64_t{st.smooth_corr} * 31457) >> 16);
}

void smooth_bands(Channel& st, const int16_t* b2, int16_t y) {
  for (int k0 = 0; k0 < st.bands; k0 += 4) {
    int32_t num[4], den[4], q[4];
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      const int32_t g = st.noise[k];
      const int32_t h = static_cast<int16_t>(st.prev_smoothed[k] - g);
      num[i] = sat32(2 * int64_t{g} * g);
      den[i] = add_sat32(num[i], sat32(2 * int64_t{h} * h));
    }
    record_record_div_32x4_q(num, den, 15, q);
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      const int32_t alpha = sat16((int64_t{q[i]} * y + (1 << 14)) >> 15);
      const int64_t mix = int64_t{alpha} * st.band_mag[k] + int64_t{32767 - alpha} * b2[k];
      st.band_mag[k] = std::max<int16_t>(1, sat16((2 * mix + (1 << 15)) >> 16));
      st.prev_smoothed[k] = b2[k];
    }
  }
}

// Running minimum over sub-windows of 10 frames; the band minimum covers 12 of them.
void track_minima(Channel& st) {
  for (int k = 0; k < st.bands; ++k)
    st.run_min[k] = st.sub_count == 0 ? st.band_mag[k] : std::min(st.run_min[k], st.band_mag[k]);
  if (++st.sub_count < kSubWindowFrames) return;
  st.sub_count = 0;
  for (int k = 0; k < st.bands; ++k) st.sub_min[st.sub_index][k] = st.run_min[k];
  st.sub_index = static_cast<int16_t>((st.sub_index + 1) % kSubWindows);
  for (int k = 0; k < st.bands; ++k) {
    int16_t lowest = st.sub_min[0][k];
    for (int i = 1; i < kSubWindows; ++i) lowest = std::min(lowest, st.sub_min[i][k]);
    st.band_min[k] = std::max<int16_t>(2, lowest);
  }
}

// Flags bands well above their minimum; many flagged speech bands update the bias factor.
void flag_speech_bands(Channel& st, bool* flagged) {
  const int32_t mean = record_record_vocis_agc_get_mean_int16(st.band_min, st.bands);
  int count = 0;
  for (int k = 0; k < st.bands; ++k) {
    const int32_t s = st.band_mag[k], mn = st.band_min[k];
    flagged[k] =
        1024 * s > 2048 * mn && (s << 11) > add_sat32(mn << 1, sat32(2 * int64_t{205} * mean));
    if (flagged[k] && k >= 8 && k < 64) ++count;
  }
  st.speech_band = count > 20 ? 1 : 0;
  if (!st.speech_band) return;
  const int32_t sum_min = record_record_vocis_agc_get_sum_int16(st.band_min, st.bands);
  const int32_t rho =
      sum_min <= 0 ? 0
                   : sat16(record_record_vocis_common_l_divide_q(
                         record_record_vocis_agc_get_sum_int16(st.noise, st.bands), sum_min, 11));
  const int32_t sum = add_sat32(
      add_sat32(sat32(2 * int64_t{st.min_bias} * 22938), sat32(2 * int64_t{9830} * rho)), 32768);
  st.min_bias = static_cast<int16_t>(sum >> 16);
}

void estimate_noise(Channel& st, const int16_t* b, const int16_t* b2, const bool* flagged) {
  for (int k0 = 0; k0 < st.bands; k0 += 4) {
    int32_t num[4], den[4], q[4];
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      const int32_t g =
          flagged[k] ? sat16((2 * int64_t{st.min_bias} * st.band_min[k] + (1 << 11)) >> 12) : b2[k];
      st.noise[k] = static_cast<int16_t>(std::max<int32_t>(1, g));
      num[i] = st.noise[k];
      den[i] = b[k] > st.noise[k] ? b[k] : 1;
    }
    record_record_div_32x4_q(num, den, 10, q);
    for (int i = 0; i < 4; ++i) {
      const int k = k0 + i;
      st.nsr[k] = b[k] > st.noise[k] ? sat16(q[i]) : int16_t{1024};
    }
  }
}

int32_t noise_power_level(const Channel& st) {
  int32_t power = 0;
  for (int k = 0; k < st.bands; ++k)
    power = add_sat32(power, sat32(2 * int64_t{st.noise[k]} * st.noise[k]));
  return power <= 0 ? kSilentPower : 10 * int32_t{record_record_vocis_common_log10(power, 23)};
}

void track_output_level(Channel& st) {
  const int32_t level = st.frame_level;
  const int32_t newest = st.level_history[kLevelHistory - 1];
  std::copy(st.level_history + 1, st.level_history + kLevelHistory, st.level_history);
  st.level_history[kLevelHistory - 1] = level;
  const int32_t target = st.params.target_level * 1024;
  int32_t m =
      add_sat32(record_record_vocis_agc_get_max_int32(st.level_history, kLevelHistory), st.gain);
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

void decide_voice(Channel& st, int32_t confidence_in) {
  const int32_t nf = shl_sat32(st.params.noise_floor, 10);
  uint8_t decision = 0;
  if (st.mode != 4) {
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
void track_quiet(Channel& st) {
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

void track_background(Channel& st) {
  if (st.voice != 0 || st.frame_snr >= 2048) return;
  const int32_t v = sat32(973 * int64_t{st.background} + 51 * (int64_t{st.frame_level} + st.gain));
  st.background = v == 0 ? 0 : ((v >> 9) >> 1) + ((v >> 9) & 1);
}

}  // namespace

void record_record_vocis_agc_voice_para_calc(Channel& st, const Work& w, int32_t confidence_in) {
  int16_t b[kBins];
  const int64_t power = bin_magnitudes(st, w.spectrum, b);
  const int32_t total =
      10 * int32_t{record_record_vocis_common_log10(
               static_cast<int32_t>(static_cast<uint32_t>(power >> 8)), 2 * st.block_exp - 9)};
  form_bands(b);
  pattern_correlation(st, b);
  int16_t b2[kMaxBands];
  record_record_vocis_agc_slide_smooth(b, b2, st.bands, kSmoothTaps);
  const int16_t y = smoothing_factor(st, b);
  smooth_bands(st, b2, y);
  track_minima(st);
  bool flagged[kMaxBands];
  flag_speech_bands(st, flagged);
  estimate_noise(st, b, b2, flagged);
  const int32_t noise = noise_power_level(st);
  st.frame_snr = total > noise ? total - noise : 0;
  track_output_level(st);
  decide_voice(st, confidence_in);
  track_quiet(st);
  track_background(st);
}

}  // namespace vocis::record_agc
