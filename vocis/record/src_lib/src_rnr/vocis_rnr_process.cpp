// One 10 ms frame of the record noise reduction, channel by channel: sine-window analysis over
// two frames, a 73-band magnitude spectrum, a noise estimate steered by level tracking and the
// detectors, a gain per band, weighting by the gain's square root, inverse transform and
// overlap-add, and a last treatment of very small samples.
#include <algorithm>

#include "vocis/anr/src_lib/src/anr_bin_kernels.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"
#include "vocis/common/state_offset.h"
#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"
#include "vocis/record/src_lib/src_neon/rnr_vector.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_basicop.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_state.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_vecpro.h"

using namespace vocis::fx;
using vocis::anr::low16;

namespace vocis::record::rnr {
namespace {

const auto& kBark = record_record_g_us_fnr_bark_id_48k;

// Scratch for one channel's frame. The next channel overwrites it, so anything that must survive a
// frame belongs in record_rnr_channel.
struct frame_work {
  int32_t time[2 * kMaxFft + 8];
  int32_t spectrum[2 * kMaxFft];
  int64_t power[kMaxFft / 2];
  int32_t mag[kBins];
  int32_t value[kBands];  // V: the band values of this frame
};

int32_t frame_len(const state_block& s) { return s.win_len / 2; }
bool wide(const state_block& s) { return s.rate_index == 2; }

const int16_t* window(const state_block& s) {
  return wide(s) ? record_record_g_s_fnr_win_coef_48k().data()
                 : record_record_g_s_fnr_win_coef_16k().data();
}

// Levels are counted in 1/32 dB relative to full scale: -1280 means -40 dB. The level constants
// below use this unit, while s.threshold is in whole dB and is multiplied by 32 before a
// comparison.
int16_t level_of(int32_t energy) {
  return static_cast<int16_t>((record_record_fnr_10xlog10(energy) - kFullScaleQ15) >> 10);
}

int32_t smooth2(int32_t a, int32_t b, int32_t wa, int32_t wb) {
  return record_record_fnr_smooth_two_int(a, b, wa, wb);
}
int16_t smooth2s(int16_t a, int16_t b, int16_t wa, int16_t wb) {
  return record_record_fnr_smooth_two_short(a, b, wa, wb);
}
// (2 a wa + 2 b wb) >> 16, truncating, saturated.
int32_t weigh_two(int32_t a, int32_t b, int32_t wa, int32_t wb) {
  return sat32(add_sat64(mul2_sat64(a, wa), mul2_sat64(b, wb)) >> 16);
}
// (2 x w) >> 16, saturated.
int32_t scale(int32_t x, int32_t w) { return sat32(mul2_sat64(x, w) >> 16); }

int32_t count_up(int32_t n) { return n >= kCounterWrap ? kCounterRestart : n + 1; }

// The two-frame window into the even words of the time buffer; returns the frame level.
int16_t record_record_fnr_analysis_window(const state_block& s, const record_rnr_channel& c,
                                          const int32_t* cur, int32_t* time) {
  const int32_t f = frame_len(s);
  const int16_t* w = window(s);
  int32_t energy = 0;
  // The vector kernel reports how many samples it has done and the portable loop continues from
  // there, adding to the same energy. The other kernel pairs split their work in the same way.
  const int32_t done = RECORD_VECTOR_PART(rnr_window(c.prev_in, cur, w, f, time, &energy));
  energy = vocis::record::portable::rnr_window(c.prev_in, cur, w, f, time, energy, done, f);
  // Pads the window up to the transform length: 64 complex samples at 48 kHz (1024 - 960), 192 at
  // 16 kHz (512 - 320). The buffer is reused, so old data would otherwise enter the transform.
  std::fill(time + 4 * f, time + 2 * s.fft_len, 0);
  return level_of(energy);
}

// Magnitudes of bins 0 .. 511 at the spectrum's true scale; above 8 kHz at 16 kHz they are 2.
void magnitudes(const state_block& s, const int32_t* spectrum, int32_t e1, int64_t* power,
                int32_t* mag) {
  // The vector part runs while the arguments are evaluated, so its bins are finished before the
  // portable loop starts. The root of a power near 2^63 exceeds int32, hence the cap.
  const int32_t half = s.fft_len / 2;
  vocis::record::portable::rnr_power(
      spectrum, e1, power, RECORD_VECTOR_PART(rnr_power(spectrum, e1, power, half)), half);
  // Every power is at least 1 (the real part is).
  for (int32_t k = 0; k < half; ++k)
    mag[k] =
        static_cast<int32_t>(std::min(floor_root(static_cast<uint64_t>(power[k])), 0x7FFFFFFFu));
  std::fill(mag + half, mag + kBins, 2);
}

// The magnitudes are at most 2^31 - 1 and the weights below 2^15, so a band's sum of doubled
// products stays below 2^53 and never saturates: it is twice the weight times the plain sum.
void band_values(const int32_t* mag, int32_t* v) {
  for (int b = 0; b < kBands; ++b) {
    uint64_t sum = 0;
    for (int k = kBark[b]; k < kBark[b + 1]; ++k) sum += static_cast<uint32_t>(mag[k]);
    const int64_t weighted = 2 * static_cast<int64_t>(sum) * record_record_g_us_fnr_num_down_48k[b];
    v[b] = sat32((weighted + 0x4000) >> 16);
  }
}

void smooth_values(record_rnr_channel& c, int32_t* v, int32_t frame) {
  // 0.7 of the new value plus 0.3 of the previous one. Frame 1 has only a zeroed memory, which
  // would pull every band down to 0.7.
  if (frame != 1)
    for (int b = 0; b < kBands; ++b) v[b] = weigh_two(v[b], c.prev_value[b], 22937, 9830);
  // Saved before the smoothing across bands, for two reasons: the time recursion must not feed on
  // values already spread, and the loop needs unmodified neighbours. Bands 1 to 71 take 0.6 of
  // themselves and 0.2 of each neighbour; bands 0 and 72 are left as they are.
  std::copy(v, v + kBands, c.prev_value);
  const int32_t* t = c.prev_value;
  for (int b = 1; b < kBands - 1; ++b)
    v[b] = record_record_fnr_smooth_three_int(v[b], t[b - 1], t[b + 1], 19660, 6554);
}

// Frames 1 .. 9: the flatness test, loud frames taken as speech, quiet noise frames learnt.
int32_t start_up_decision(const state_block& s, record_rnr_channel& c, const int32_t* v,
                          int16_t level, int32_t frame) {
  int32_t speech = record_record_first_frm_vad1(c, v, frame);
  // At about -35 dB or louder the frame counts as speech whatever the flatness test said, and no
  // noise is learnt from it.
  if (level >= -1119) return 1;
  if (speech == 0) {
    // The cap keeps one strong band from setting a high noise estimate at the start. The new value
    // weighs 0.18 at 48 kHz and 0.1 at 16 kHz.
    const int32_t cap = wide(s) ? 5000 : 3500, a = wide(s) ? 5898 : 3277;
    for (int b = 0; b < kBands; ++b) {
      c.floor[b] = std::min(c.floor[b], cap);
      c.noise[b] = smooth2(c.noise[b], std::min(v[b], cap), 32767 - a, a);
    }
    c.noise_level = smooth2s(c.noise_level, level, 22937, 9830);
  }
  return speech;
}

int32_t level_override(const state_block& s, record_rnr_channel& c, int16_t level, int32_t speech) {
  // The override works only on frames above the noise threshold: -60 dB gives a limit of -1920.
  if (s.level_check_off != 0 || level <= 32 * s.threshold) return speech;
  const int16_t d = low16(level - c.noise_level);
  // d is the distance to the noise level, 64 being 2 dB. The level follows upwards only without
  // speech and within 2 dB, but downwards even during speech.
  if ((speech == 0 && d < 64) || d < 0) c.noise_level = smooth2s(c.noise_level, level, 31129, 1638);
  // A frame held to be noise but more than 2 dB above the noise level, and above -60 dB, is turned
  // into speech.
  if (speech == 0 && d > 64 && level > -1920) {
    c.decisions |= 1;
    return 1;
  }
  return speech;
}

// True when the last three levels lie within 3 dB and the current one is not the highest, so three
// equal levels do not count as steady. Each call advances the history, so it must run exactly once
// a frame.
bool steady_level(record_rnr_channel& c, int16_t level) {
  c.level_history[c.level_index] = level;
  c.level_index = static_cast<int16_t>((c.level_index + 1) % 3);
  const auto [lo, hi] = std::minmax_element(c.level_history, c.level_history + 3);
  return *hi - *lo < 96 && level < *hi;
}

// 16 kHz: a sudden drop in level saves the low bands and their noise; when the level comes back
// with a similar spectrum within 200 frames, the noise saved before the drop is restored.
void transient_memory(record_rnr_channel& c, const int32_t* v, int16_t level) {
  // smooth_level already includes this frame when this runs, so dd is somewhat smaller than the
  // raw jump. 160 is 5 dB.
  const int16_t dd = low16(c.smooth_level - level);
  if (!c.transient) {
    if (dd > 160 && level < -1280) {
      c.transient = 1;
      c.transient_frames = 0;
      std::copy(v, v + kTransientBands, c.saved_value);
      std::copy(c.noise, c.noise + kTransientBands, c.saved_noise);
    }
    return;
  }
  // At 10 ms a frame the saved noise expires after 2 seconds.
  if (c.transient_frames >= 200) {
    c.transient = 0;
    return;
  }
  ++c.transient_frames;
  // The level must rise 5 dB above its smoothed value and pass -45 dB. The memory is closed even
  // if the spectra then turn out too different to restore anything.
  if (dd < -160 && level > -1440) {
    c.transient = 0;
    int32_t change = 0;
    for (int b = 0; b < kTransientBands; ++b)
      change = add_sat32(change, abs_sat32(sub_sat32(v[b], c.saved_value[b])));
    // Taking the maximum means a restore can raise a band's noise but not lower it.
    if (change < 1500000)
      for (int b = 0; b < kTransientBands; ++b) c.noise[b] = std::max(c.noise[b], c.saved_noise[b]);
  }
}

// pre_noise falls to a lower value at once but takes only 0.2 of a higher one; the noise then
// moves 0.08 of the way towards it. A short burst therefore raises the estimate very little.
void learn_band(record_rnr_channel& c, int b, const int32_t* v) {
  c.pre_noise[b] = c.pre_noise[b] < v[b] ? smooth2(c.pre_noise[b], v[b], 26214, 6553) : v[b];
  c.noise[b] = smooth2(c.noise[b], c.pre_noise[b], 30146, 2621);
}

// The run of consecutive listed bands that ends at band 72; 73 when band 72 is not listed.
int trailing_high_run(const state_block& s) {
  int start = kBands;
  // The list must be in ascending order. Ending in 69, 71, 72 it gives 71, because 70 is absent.
  for (int i = s.high_band_count - 1; i >= 0 && s.high_bands[i] == start - 1; --i) --start;
  return start;
}

void update_noise(const state_block& s, record_rnr_channel& c, const int32_t* v, int32_t speech,
                  bool stationary, int32_t frame) {
  // A stationary noise frame updates all the bands, a little faster than learn_band does, and
  // skips the selective rules below.
  if (stationary) {
    for (int b = 0; b < kBands; ++b) {
      const int32_t x = c.pre_noise[b] < v[b] ? weigh_two(c.pre_noise[b], v[b], 26214, 6553) : v[b];
      c.pre_noise[b] = x;
      c.noise[b] = weigh_two(c.noise[b], x, 29490, 3277);
    }
    return;
  }
  // This part applies during speech too: a band under 0.8 of its noise estimate lowers that
  // estimate by 5 percent, so an estimate that is too high can shrink without a pause.
  for (int b = 0; b < kBands; ++b)
    if (v[b] < scale(c.noise[b], 26216)) c.noise[b] = scale(c.noise[b], 31129);
  if (speech == 0) {
    if (frame > 15)
      for (int i = 0; i < c.noise_band_count; ++i) learn_band(c, c.noise_bands[i], v);
    // The caller has already counted this frame, so this covers the first three noise frames after
    // speech or tone. Bands below their estimate move 0.3 of the way down to the new value.
    if (c.noise_frames < 4)
      for (int b = 0; b < kBands; ++b)
        if (v[b] < c.noise[b]) {
          c.pre_noise[b] = v[b];
          c.noise[b] = smooth2(c.noise[b], v[b], 22937, 9830);
        }
    return;
  }
  // During speech only the listed bands at the very top are still learnt, and only if at least one
  // of them exceeds 40.
  if (frame <= 15 || s.high_band_count == 0) return;
  const int start = trailing_high_run(s);
  if (start >= kBands) return;
  if (std::none_of(v + start, v + kBands, [](int32_t x) { return x > 40; })) return;
  for (int b = start; b < kBands; ++b) learn_band(c, b, v);
}

void cap_and_limit_noise(const state_block& s, record_rnr_channel& c, const int32_t* v) {
  // Noise may stand at most at 1.5 times the band's value before it is pulled down. With noise 100
  // and value 60 the limit is 90, and the estimate becomes about 84.
  for (int b = 0; b < kBands; ++b)
    if (c.noise[b] > (3 * int64_t{v[b]}) >> 1) c.noise[b] = smooth2(c.noise[b], v[b], 19660, 13107);
  int64_t sum = 0;
  // Each band counts with its width in bins, so the shift by 9 gives a mean over 512 bins.
  for (int b = 0; b < kBands; ++b) sum = add_sat64(sum, mul64(c.noise[b], kBark[b + 1] - kBark[b]));
  const int32_t total = sat32(sum >> 9);
  const int32_t db =
      static_cast<int32_t>((int64_t{record_record_fnr_10xlog10(total) - kFullScaleQ15} * 2) >> 16);
  if (db <= s.threshold) return;
  // k is at least 1 here, so k - 1 runs from 0 to 29 in the table; above 30 dB of excess the
  // factor 32 divides the noise by 1024. That can reduce small estimates to zero, which both gain
  // rules lift again before dividing.
  const int32_t k = db - s.threshold;
  const int32_t f = k <= 30 ? record_record_g_s_fnr_noise_ctr_tab[k - 1] : 32;
  for (int b = 0; b < kBands; ++b) c.noise[b] = scale(c.noise[b], f);
}

// 16 kHz: the talk noise reducer's decibel rule on the band ratios (Q8).
void record_record_fnr_calc_temp_gain2(const state_block& s, record_rnr_channel& c,
                                       const int16_t* r, int32_t frame) {
  int64_t x = 0;
  for (int b = 1; b < kBands; ++b) {
    const int32_t a = shl_sat32(c.noise[b], 15);
    x = add_sat64(x, mul2_sat64(a, a) >> 16);
  }
  // The sum is the squared noise in Q8. The floor of 256 stands for 1.0 and keeps the logarithm
  // near or above zero after the offset is removed.
  const int32_t level = std::max(sub_sat32(sat32(add_sat64(x, 0x80) >> 7), 3082), 256);
  // 789132 is 10 log10(256) in Q15 and cancels the Q8 scale. Louder noise gives a lower base gain,
  // but not below minus the depth.
  const int32_t base = std::max(789132 - record_record_fnr_10xlog10(level), -s.depth * 32768);
  for (int b = 0; b < kBands; ++b) {
    // ratio is the squared band ratio in Q9, and 768 is 1.5. Each further 1.0 adds 0.9 dB: r =
    // 1024 (four times the noise) gives 8192, t = 7424 and a rise of 13.05 dB.
    const uint32_t square = uint32_t(r[b]) * uint32_t(r[b]) * 2;
    const int32_t ratio = sat16(square >> 8);
    const int32_t t = ratio < 768 ? 0 : ratio - 768;
    const int32_t gain_db = base + ((t * 14746) >> 8);
    // 2 * 1638 / 32 turns Q15 decibels into a twentieth in Q26, the exponent of an amplitude gain.
    // Gains of 0 dB or more skip the call, whose argument must be negative.
    const int32_t temp =
        gain_db >= 0
            ? 32767
            : record_record_vocis_fnr_fn_exp10(sat32((2 * int64_t{gain_db} * 1638) >> 5)) >> 16;
    // Gives the root of the band ratio in Q15, and 40960 is 1.25. A ratio of 4 has root 2, so h =
    // 24576 and v = 8192, a quarter.
    int32_t z = int32_t{r[b]} << 8;
    record_record_vocis_fnr_vec_sqrt32(&z, 9, 1, &z);
    const int32_t h = std::clamp(sub_sat32(z, 40960), 328, 32440);
    const int32_t v = 32768 - h;
    int16_t& q = c.smooth_factor[b];
    // The weight of the old gain drops at once and climbs back by thirds. A band that rises out of
    // the noise therefore opens quickly and closes slowly.
    q = v < q ? static_cast<int16_t>(v) : sat16(((v * 10813) >> 15) + ((q * 21954) >> 15));
    c.gain[b] = frame == 1 ? static_cast<int16_t>(temp)
                           : sat16(((2 * q * int64_t{c.gain[b]}) >> 16) +
                                   ((2 * (32767 - q) * int64_t{temp}) >> 16));
  }
}

void gains_16k(const state_block& s, record_rnr_channel& c, int32_t* v, int32_t frame) {
  int16_t ratio[kBands];
  for (int b = 0; b < kBands; ++b) {
    // The ratio needs a non-zero divisor, and the limiting step may have left zeros in the noise.
    // v is changed in place.
    if (v[b] < 1) v[b] = 2;
    if (c.noise[b] < 1) c.noise[b] = 2;
    // A band far above its noise saturates its ratio instead of wrapping it.
    ratio[b] = sat16(record_record_fnr_l_divide_q(v[b], c.noise[b], 8));
  }
  record_record_fnr_calc_temp_gain2(s, c, ratio, frame);
  // At least 0.1 remains. The spectrum is weighted by the root of it, 0.316, so a bin loses at
  // most 10 dB.
  for (int b = 0; b < kBands; ++b) c.gain[b] = std::max<int16_t>(c.gain[b], 3277);
}

// 48 kHz: a decision-directed Wiener rule with a floor from the depth. Every band is on its
// own, so the divisions are done for all bands at once between the steps.
void record_record_fnr_wiener_gain(const state_block& s, record_rnr_channel& c, const int32_t* v,
                                   int32_t frame) {
  // check_params holds the depth between 2 and 20, so the index is 0 to 18.
  const int16_t floor = record_record_g_s_fnr_min_gain[size_t(s.depth - 2)];
  for (int b = 0; b < kBands; ++b) {
    const int32_t d = std::max(0, sub_sat32(v[b], c.noise[b]));
    int16_t& q = c.smooth_factor[b];
    if (frame < 2) {
      c.speech[b] = d;
    } else {
      // q is the weight of the new excess: 0.85 when it has fallen to half the estimate or less,
      // otherwise 0.1. The speech estimate drops fast and rises slowly.
      q = c.speech[b] >= 2 * int64_t{d} ? 27852 : 3277;
      c.speech[b] = smooth2(c.speech[b], d, 32767 - q, q);
    }
    // Ten is the smallest noise the division below can meet. The excess d was taken from the value
    // before this lift.
    if (c.noise[b] < 11) c.noise[b] = 10;
  }
  int32_t rho2[kBands], sum[kBands], w[kBands];
  // The ratio is in Q6, its square in Q12, and 4096 is 1.0, so w is r^2 / (r^2 + 1) in Q15. Speech
  // 40 over noise 20 gives 128, then 16384, and 16384 / 20480 = 0.8.
  vocis::anr::divide_each(c.speech, c.noise, 6, rho2, kBands);
  for (int b = 0; b < kBands; ++b) {
    rho2[b] = sat32(mul64(rho2[b], rho2[b]));
    sum[b] = add_sat32(rho2[b], 4096);
  }
  vocis::anr::divide_each(rho2, sum, 15, w, kBands);
  for (int b = 0; b < kBands; ++b) {
    const int16_t wb = sat16(w[b]);
    // From frame 2 on this still holds the speech weight from the first loop. It is the starting
    // point for u, the weight of the old gain, which then replaces it; joining or reordering the
    // loops must keep this hand-over.
    int16_t& q = c.smooth_factor[b];
    int16_t u;
    // When the new gain is under half the old one, the old one keeps only 0.15. Otherwise its
    // weight is at most 1 - w, so a strong band opens quickly.
    if (2 * wb < c.gain[b]) {
      u = 4915;
    } else {
      const int32_t m = 32767 - wb;
      u = q < m ? sat16(q + ((2 * low16(m - q) * 26214) >> 16)) : static_cast<int16_t>(m);
    }
    q = u;
    c.gain[b] = frame < 2 ? wb : smooth2s(c.gain[b], wb, u, static_cast<int16_t>(32767 - u));
    // Limiting the stored gain, not just its use, also keeps the next frame's smoothing from
    // starting below the floor.
    c.gain[b] = std::max(c.gain[b], floor);
  }
}

// Each bin takes the square root of its band's gain; the upper half mirrors the lower.
void weight_spectrum(const state_block& s, const record_rnr_channel& c, int32_t* spectrum) {
  const int32_t n = s.fft_len, half = n / 2;
  int32_t root[kBands];
  // Gain and root are both Q15: 8192 (0.25) gives sqrt(8192 * 32768) = 16384 (0.5).
  for (int b = 0; b < kBands; ++b) root[b] = sqrt_i64(int64_t{c.gain[b]} << 15);
  // Bin k takes the last band that starts at or below it.
  int32_t gains[kMaxFft / 2 + 1];
  // Limits are cut to half + 1. At 16 kHz, bands starting above bin 256 therefore fill nothing,
  // and the last band is stretched so that bin half gets a gain when the table ends short of it.
  for (int b = 0; b < kBands; ++b) {
    const int32_t lo = std::min<int32_t>(kBark[b], half + 1);
    const int32_t hi = b == kBands - 1 ? half + 1 : std::min<int32_t>(kBark[b + 1], half + 1);
    for (int32_t k = lo; k < hi; ++k) gains[k] = root[b];
  }
  namespace portable = vocis::record::portable;
  portable::rnr_weigh(spectrum, gains, RECORD_VECTOR_PART(rnr_weigh(spectrum, gains, half + 1)),
                      half + 1);
  // Bins 0 and half are their own mirror images and are left out. The vector count starts at bin
  // 1, hence the added 1.
  portable::rnr_mirror(spectrum, n, 1 + RECORD_VECTOR_PART(rnr_mirror(spectrum, n, half - 1)),
                       half);
}

void overlap_add(const state_block& s, record_rnr_channel& c, const int32_t* time, int32_t e,
                 int32_t* out) {
  const int32_t f = frame_len(s);
  const int16_t* w = window(s);
  vocis::record::portable::rnr_overlap_add(
      time, w, e, c.tail, out, f, RECORD_VECTOR_PART(rnr_overlap_add(time, w, e, c.tail, out, f)),
      f);
}

// Output samples whose input was within +-9 are mapped to about half when the frame is quiet.
void tiny_samples(const state_block& s, const record_rnr_channel& c, int32_t* out) {
  // The output is one frame late, so it belongs to prev_in, which still holds the earlier frame at
  // this point. This must follow the overlap-add, which writes every output sample.
  const int32_t f = frame_len(s);
  int16_t p[kMaxFrame];
  int32_t energy = 0;
  const int32_t done = RECORD_VECTOR_PART(rnr_energy16(c.prev_in, p, f, &energy));
  energy = vocis::record::portable::rnr_energy16(c.prev_in, p, energy, done, f);
  // Brings the energy of 160 samples to the scale of 480, so one tiny_level serves both rates.
  if (f == 160) energy = sat32(3 * int64_t{energy});
  const int32_t d = record_record_fnr_10xlog10(energy) - kFullScaleQ15;
  // Rounds to the nearest 1/32 dB; level_of truncates instead.
  const int32_t level = (d >> 10) + ((d >> 9) & 1);
  if (s.params[kTinyLevel] <= level) return;
  // Inputs from -9 to 9 select table entries 0 to 18, and the table value replaces the processed
  // sample.
  for (int32_t k = 0; k < f; ++k)
    if (p[k] > -10 && p[k] < 10) out[k] = record_record_g_i_tiny_noise_index[size_t(p[k] + 9)];
}

// Runs the steps in a fixed order: speech and tone decisions, then the noise update they permit,
// then gains from the updated noise. Expects the windowed frame in w.time and c.prev_in still
// holding the previous frame.
void record_record_fnr_process_channel(state_block& s, record_rnr_channel& c, frame_work& w,
                                       int16_t level, int32_t* out) {
  const int32_t frame = s.frame_count;
  record_fft_r2c_cfg_int32* cfg = fft_cfg(s);
  // The exponent e1 is undone only in the magnitudes. The spectrum itself keeps its scaling until
  // the overlap-add, which removes e1 and e2 together.
  const int32_t e1 = record_record_vocis_common_fft_ne10(cfg, s.fft_len, w.time, w.spectrum);
  magnitudes(s, w.spectrum, e1, w.power, w.mag);
  int32_t* v = w.value;
  band_values(w.mag, v);
  smooth_values(c, v, frame);

  int32_t speech =
      frame < 10 ? start_up_decision(s, c, v, level, frame) : record_record_fnr_frame_vad(s, c, v);
  speech = level_override(s, c, level, speech);
  int32_t tonal = wide(s) ? record_record_fnr_tonal_stab_det(c.music, w.mag) : 0;
  // Both this call and the tone detector keep histories, so they are called outside the conditions
  // that use their results.
  const bool steady = steady_level(c, level);
  if (tonal == 0 && speech == 0 && steady && level > -2560)
    c.noise_level = smooth2s(c.noise_level, level, 29490, 3277);
  c.smooth_level = smooth2s(c.smooth_level, level, 29490, 3277);
  const int16_t drift = low16(c.smooth_level - level);
  const bool stationary =
      speech == 0 && tonal == 0 && steady && drift != -32768 && abs_sat16(drift) < 32;
  // The counters change before the noise update, which reads noise_frames, and before the loudness
  // rule below can alter tonal.
  if (tonal == 0 && speech == 0) {
    c.noise_frames = count_up(c.noise_frames);
  } else {
    c.noise_frames = 0;
    c.speech_frames = count_up(c.speech_frames);
  }
  if (!wide(s)) transient_memory(c, v, level);
  // At 48 kHz a frame more than 10 dB above the threshold is treated as tonal, purely to block the
  // noise update.
  if (wide(s) && level > 32 * s.threshold + 320) tonal = 1;
  // The first nine frames learn in start_up_decision instead.
  if (frame > 10 && tonal == 0) update_noise(s, c, v, speech, stationary, frame);
  cap_and_limit_noise(s, c, v);

  if (wide(s))
    record_record_fnr_wiener_gain(s, c, v, frame);
  else
    gains_16k(s, c, v, frame);
  weight_spectrum(s, c, w.spectrum);
  const int32_t e2 = record_record_vocis_common_ifft_ne10(cfg, s.fft_len, w.spectrum, w.time);
  overlap_add(s, c, w.time, sat16(int64_t{e1} + e2), out);
  tiny_samples(s, c, out);
}

}  // namespace

record_fft_r2c_cfg_int32* fft_cfg(state_block& s) {
  return state_at<record_fft_r2c_cfg_int32>(&s, s.fft_cfg);
}

// Relies on the caller having zeroed the channel; only the non-zero starting values are set.
// pre_noise starts very high so that the first ordinary band value replaces it at once instead of
// being averaged in.
void record_record_fnr_init_bark_noise(record_rnr_channel& c) {
  std::fill(c.noise, c.noise + kBands, 50);
  std::fill(c.smooth_factor, c.smooth_factor + kBands, int16_t{31129});
  std::fill(c.pre_noise, c.pre_noise + kBands, 1000000);
  c.detector_count = 10;
  c.noise_level = -100;
}

int32_t record_record_vocis_fnr_process(state_block& s, const int32_t* const in[3],
                                        int32_t* const out[3]) {
  frame_work w;
  int32_t cur[kMaxFrame];
  const int32_t f = frame_len(s);
  for (int ch = 0; ch < s.channels; ++ch) {
    record_rnr_channel& c = s.channel[ch];
    // The input is copied first because the output may be the same buffer, and the samples are
    // needed again below as the next frame's history.
    record_record_fnr_copy_int(cur, in[ch], f);
    const int16_t level = record_record_fnr_analysis_window(s, c, cur, w.time);
    record_record_fnr_process_channel(s, c, w, level, out[ch]);
    // Must come last: the window and the small-sample step both read the previous frame from
    // prev_in.
    record_record_fnr_copy_int(c.prev_in, cur, f);
  }
  return 0;
}

}  // namespace vocis::record::rnr

namespace {

// y_k = x_k w_k 2^-(e + 15), rounded; a negative count shifts left with saturation.
int32_t synthesis_sample(int32_t x, int16_t w, int32_t e) {
  const int64_t p = mul64(x, w);
  const int32_t shift = e + 15;
  if (shift <= 0) return shift_sat32(sat32(p), -shift);
  // The product is at most 2^46 in size, so such a shift rounds it to zero. Returning early also
  // avoids shift counts a 64-bit value does not allow.
  if (shift >= 63) return 0;
  // Adds half a unit before shifting: x = 1000, w = 16384 and e = 0 give (16384000 + 16384) >> 15
  // = 500.
  return sat32(vocis::record::rnr::add_sat64(p, int64_t{1} << (shift - 1)) >> shift);
}

}  // namespace

void vocis::record::portable::rnr_weigh(int32_t* spectrum, const int32_t* gains, int32_t from,
                                        int32_t to) {
  auto weigh = [](int32_t x, int32_t g) {
    namespace rnr = vocis::record::rnr;
    // The gain is Q15. Adding 0x7FFF, not 0x8000, sends exact halves down: 3 times 0.5 gives 1.
    return sat32(rnr::add_sat64(rnr::mul2_sat64(x, g), 0x7FFF) >> 16);
  };
  for (int32_t k = from; k < to; ++k) {
    spectrum[2 * k] = weigh(spectrum[2 * k], gains[k]);
    spectrum[2 * k + 1] = weigh(spectrum[2 * k + 1], gains[k]);
  }
}

// Writes bin n - k as the conjugate of bin k, the symmetry a real signal's spectrum has. It must
// run after the weighting, or the upper half would keep unweighted values.
void vocis::record::portable::rnr_mirror(int32_t* spectrum, int32_t n, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    spectrum[2 * (n - k)] = spectrum[2 * k];
    spectrum[2 * (n - k) + 1] = neg_sat32(spectrum[2 * k + 1]);
  }
}

void vocis::record::portable::rnr_overlap_add(const int32_t* time, const int16_t* w, int32_t e,
                                              int32_t* tail, int32_t* out, int32_t f, int32_t from,
                                              int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    // The stored tail is used before the next line replaces it with the second half of this frame,
    // which waits there for the next call.
    out[k] = add_sat32(synthesis_sample(time[2 * k], w[k], e), tail[k]);
    tail[k] = synthesis_sample(time[2 * (f + k)], w[f + k], e);
  }
}

int32_t vocis::record::portable::rnr_window(const int32_t* prev, const int32_t* cur,
                                            const int16_t* w, int32_t f, int32_t* time,
                                            int32_t energy, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    // Samples within the int16 range times a Q15 weight fit in 32 bits. The odd words are the
    // imaginary parts, zero for a real signal.
    time[2 * i] = mul_wrap32(prev[i], w[i]);
    time[2 * i + 1] = 0;
    time[2 * (f + i)] = mul_wrap32(cur[i], w[f + i]);
    time[2 * (f + i) + 1] = 0;
    // Dropping five bits keeps the sum in range for int16-sized samples: 2 * 480 * 1024^2 =
    // 1006632960. Larger samples can wrap.
    const int32_t p = prev[i] >> 5, q = cur[i] >> 5;
    energy = add_wrap32(energy, add_wrap32(mul_wrap32(p, p), mul_wrap32(q, q)));
  }
  return energy;
}

void vocis::record::portable::rnr_power(const int32_t* spectrum, int32_t e, int64_t* power,
                                        int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    // Raising the real part to at least 1 keeps each power, and so each magnitude, from being
    // zero.
    const int32_t re = std::max(abs_sat32(shift_sat32(spectrum[2 * k], -e)), 1);
    const int32_t im = shift_sat32(spectrum[2 * k + 1], -e);
    power[k] = vocis::record::rnr::add_sat64(mul64(im, im), mul64(re, re));
  }
}

int32_t vocis::record::portable::rnr_energy16(const int32_t* x, int16_t* p, int32_t energy,
                                              int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    p[k] = sat16(x[k]);
    // Energy is the doubled square, saturated at each step, so a loud frame stops at the maximum
    // instead of wrapping into an apparently quiet one. p is filled for the caller, which tests
    // the samples afterwards.
    energy = add_sat32(energy, sat32(2 * int64_t{p[k]} * p[k]));
  }
  return energy;
}
