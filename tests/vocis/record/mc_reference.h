// A plain rendering of the multi-microphone check's frame steps (8 kHz copies, features, band
// detector, level-difference detector and its state machine) for the bit-exact checks of the
// stage and of the record pipeline; it shares no code with the library. The only thing taken
// from the library is the 48 -> 16 kHz low-pass, whose middle taps are the implementer's: the
// check tests the values and properties that are stated for it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/vocis/record/record_reference.h"

namespace record_ref {

// The 16 -> 8 kHz half-band taps for distances 1 .. 15 and the centre tap, Q31.
inline const int32_t kHalfBand[15] = {675813120, 91482800,  -204869936, -86328840, 99857992,
                                      77953656,  -48747880, -67001488,  17394618,  54116588,
                                      3221226,   -38869456, -16750372,  19756850,  20186346};
// With both sides counted the taps add up to about 1.013 in Q31, so a constant input near full
// scale depends on the sat16 in to_8k.
inline constexpr int32_t kHalfBandCentre = 980541056;

// Each pair byte packs two settings: the low nibble serves band 2, the high nibble band 3. In
// detectors, bits 6, 5 and 4 enable slots A, B and C in the band detector, and bits 2, 1 and 0 the
// same slots in the level-difference detector. In adapt, bit 2 belongs to pair 0 and bit 0 to pair
// 2.
struct McParams {
  int hold, level_diff, loud, quiet;
  uint8_t pair_level[3], pair_diff[3], detectors, adapt;
};

// One instance follows one stream, because filters, smoothers and counters carry over between
// frames. Until set has been called the detector mask is zero and apply returns 0.
struct RefMc {
  // Levels and thresholds are dB values with 15 fractional bits, so this is one dB.
  static constexpr int32_t dB = 32768;
  static constexpr int kA = 0, kB = 1, kC = 2;

  struct Mic {
    std::vector<int16_t> third = std::vector<int16_t>(60, 0);  // 48 -> 16 kHz history
    std::vector<int16_t> half = std::vector<int16_t>(30, 0);   // 16 -> 8 kHz history
    std::vector<int16_t> pitch = std::vector<int16_t>(160, 0);
    int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // high-pass memories (x held times 2^15)
    int16_t bank[3][2] = {};
  };

  // The pointer is kept, so the table must outlive this object; it is read only when rate_index is
  // 2.
  const int16_t* third_taps;  // 61 taps, Q14
  int rate_index;
  McParams p{};
  Mic mic[4];
  int32_t frames = 0;
  int32_t level[4][4] = {}, smooth[4][4] = {}, period[4] = {};
  int32_t band0[3], floor[3][4], noise_ref[4];
  int32_t level_thr[3][4], diff_thr[3][4];
  int32_t used_level[3][4] = {}, used_diff[3][4] = {};  // bands 2 and 3 as last adapted
  int32_t suspicion[3] = {}, slot_ref[3], suspect[3];
  // code is the candidate being built up, last the code currently reported; they differ while a
  // single-slot code waits for its countdown.
  int32_t code = 0, countdown = 0, confirmations = 0, release = 0, last = 0;
  bool active = false;
  int32_t band_count[3] = {}, band_result = 0, smooth_period = 0;
  bool periodic = false;
  std::vector<std::vector<int16_t>> at8;  // the frame's 8 kHz copies

  // What happened, for the check to see that its input reaches each branch.
  struct Seen {
    int pending = 0, confirmed = 0, cancelled = 0, released = 0, latched = 0, band = 0, adapted = 0;
  } seen;

  RefMc(int rate, const int16_t* third) : third_taps(third), rate_index(rate) {
    std::fill(band0, band0 + 3, -60 * dB);
    std::fill(&floor[0][0], &floor[0][0] + 12, -70 * dB);
    std::fill(noise_ref, noise_ref + 4, -70 * dB);
    std::fill(&level_thr[0][0], &level_thr[0][0] + 12, -75 * dB);
    for (int b = 0; b < 4; ++b) diff_thr[0][b] = 20 * dB, diff_thr[1][b] = diff_thr[2][b] = 12 * dB;
    std::fill(slot_ref, slot_ref + 3, -100 * dB);
    std::fill(suspect, suspect + 3, -100 * dB);
  }
  void set(const McParams& q) {
    p = q;
    for (int pair = 0; pair < 3; ++pair) {
      // A nibble of 8 gives 2 * 8 - 85 = -69 dB; for the differences below, a nibble of 10 gives
      // 20 dB. Bands 0 and 1 keep their constructor values.
      level_thr[pair][2] = (2 * (p.pair_level[pair] & 15) - 85) * dB;
      level_thr[pair][3] = (2 * (p.pair_level[pair] >> 4) - 85) * dB;
      diff_thr[pair][2] = 2 * (p.pair_diff[pair] & 15) * dB;
      diff_thr[pair][3] = 2 * (p.pair_diff[pair] >> 4) * dB;
    }
    std::copy(&level_thr[0][0], &level_thr[0][0] + 12, &used_level[0][0]);
    std::copy(&diff_thr[0][0], &diff_thr[0][0] + 12, &used_diff[0][0]);
  }

  // s + round((s - t) c / 32768) with t the target; "round" as the fixed-point half-up.
  static int32_t follow(int32_t s, int32_t t, int32_t c) {
    // c is the share of the old distance that remains: with 29491 (about 0.9), a value 1 dB above
    // its target ends 0.9 dB above it.
    return sat32(t + (((int64_t{s} - t) * c + 16384) >> 15));
  }

  // ---- 8 kHz copy
  std::vector<int16_t> to_8k(Mic& m, const int16_t* in) const {
    std::vector<int16_t> at16(in, in + 160);
    if (rate_index == 2) {
      // The 60 old samples go in front so that the 61-tap window runs across the frame boundary.
      // The next frame's index 0 is this frame's index 480, which is 3 * 160, so the output grid
      // continues without a jump.
      std::vector<int16_t> xx(m.third);
      xx.insert(xx.end(), in, in + 480);
      for (int k = 0; k < 160; ++k) {
        int64_t sum = 0;
        for (int j = 0; j <= 60; ++j) sum += int64_t{third_taps[j]} * xx[3 * k + j];
        at16[k] = sat16(sum >> 14);
      }
      m.third.assign(xx.end() - 60, xx.end());
    }
    std::vector<int16_t> x(m.half);
    x.insert(x.end(), at16.begin(), at16.end());
    std::vector<int16_t> out(80);
    for (int n = 0; n < 80; ++n) {
      // The centre starts at 15 so that 15 taps fit on its left; the last centre, 173, reaches
      // index 188 of 190.
      const int c = 15 + 2 * n;
      int64_t sum = int64_t{x[c]} * kHalfBandCentre;
      for (int j = 1; j <= 15; ++j) sum += int64_t{kHalfBand[j - 1]} * (x[c - j] + x[c + j]);
      out[n] = sat16((sum + (int64_t{1} << 30)) >> 31);
    }
    m.half.assign(x.end() - 30, x.end());
    return out;
  }

  // ---- features of one microphone
  static std::vector<int16_t> high_pass(Mic& m, const std::vector<int16_t>& in) {
    // The coefficients have 20 fractional bits. The three b values almost cancel, which removes a
    // constant input, and the gain far above the cutoff is one half; the 6.02 dB added in bands
    // makes up for that halving.
    const int64_t b0 = 507091, b1 = -1014287, b2 = 507091, a1 = 2027316, a2 = -980942;
    std::vector<int16_t> out(80);
    for (int n = 0; n < 80; ++n) {
      const int64_t x = int64_t{in[n]} * 32768;
      const int64_t sum = 2 * b0 * x + 2 * b1 * m.x1 + 2 * b2 * m.x2 + 2 * a1 * m.y1 + 2 * a2 * m.y2;
      // Each older memory must be taken before the newer one is overwritten. y1 keeps 15 extra
      // fractional bits, while the output is rounded separately from the same sum.
      m.x2 = m.x1, m.x1 = x, m.y2 = m.y1, m.y1 = sat32(sum >> 21);
      out[n] = sat16((sum + (int64_t{1} << 35)) >> 36);
    }
    return out;
  }

  // u is the section's only memory: its old value enters both the new state and the output, so it
  // is saved before the update.
  static int16_t allpass(int16_t x, int32_t alpha, int16_t& u) {
    const auto times = [alpha](int32_t v) { return (2 * alpha * v) >> 16; };
    const int16_t before = u;
    u = sat16(x - times(before));
    return sat16(before + times(u));
  }
  static void split(const int16_t* x, int n, int16_t st[2], int16_t* low, int16_t* high) {
    for (int m = 0; m < n / 2; ++m) {
      // Even and odd samples pass through separate all-pass sections with their own state. Their
      // half sum is the lower half of the spectrum and their half difference the upper, each at
      // half the rate.
      const int32_t a = allpass(x[2 * m], 21955, st[0]), b = allpass(x[2 * m + 1], 6390, st[1]);
      low[m] = sat16((a + b) >> 1), high[m] = sat16((a - b) >> 1);
    }
  }

  static int32_t ten_log10(int64_t v) {
    // Ten times log10 equals log2 times 10 log10(2), about 3.0103, held here with 15 fractional
    // bits.
    static const int64_t k = std::lround(32768 * 10 * std::log10(2.0));
    return sat32((int64_t{log2_q15(sat32(v))} * k) >> 15);
  }
  static int32_t band_db(const int16_t* x) {
    int64_t sum = 0;
    for (int i = 0; i < 20; ++i) sum += int64_t{x[i]} * x[i];
    // The floating-point root is only a first guess; the two loops settle it on the exact integer
    // floor, so the result doesn't hang on floating-point rounding.
    auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(sum)));
    while (root * root > sum) --root;
    while ((root + 1) * (root + 1) <= sum) ++root;
    if (root == 0) return -90 * dB;
    const int64_t full_scale = std::lround(20 * std::log10(32768.0) * 32768);  // 90.309 dB
    // Twice the logarithm of the root gives the energy, and subtracting 10 log10(20) turns it into
    // a mean. Twenty samples of 16384 give the root 73271, then 97.30 - 13.01 - 90.31 = -6.02 dB.
    return sat32(int64_t{sat32(2 * int64_t{ten_log10(root)})} - ten_log10(20) - full_scale);
  }
  static void bands(Mic& m, const std::vector<int16_t>& x, int32_t out[4]) {
    int16_t low[40], high[40], band[4][20];
    split(x.data(), 80, m.bank[0], low, high);
    split(low, 40, m.bank[1], band[0], band[1]);
    // Halving the rate mirrors the upper half's spectrum, so its low output holds the top band;
    // hence band 3 comes before band 2.
    split(high, 40, m.bank[2], band[3], band[2]);
    const int64_t boost = std::lround(20 * std::log10(2.0) * 32768);  // the stated 6.02 dB
    for (int b = 0; b < 4; ++b) out[b] = sat32(band_db(band[b]) + boost);
  }
  static int32_t periodicity(const std::vector<int16_t>& history) {
    int32_t x[160];
    // The shift bounds samples to -512 .. 511, so a sum of 80 doubled products stays far inside 32
    // bits.
    for (int i = 0; i < 160; ++i) x[i] = history[i] >> 6;
    const auto corr = [&](int k) {
      int32_t c = 0;
      for (int j = 0; j < 80; ++j) c = sat32(int64_t{c} + 2 * x[j] * x[j + k]);
      return c;
    };
    // Starting at 1 means that without a positive correlation the lag stays 20, and the strict
    // comparison keeps the shortest of equal lags.
    int32_t best = 1;
    int lag = 20;
    for (int k = 20; k <= 79; ++k)
      if (const int32_t c = corr(k); c > best) best = c, lag = k;
    int32_t e0 = 0, e1 = 0;
    for (int j = 0; j < 80; ++j) {
      e0 = sat32(int64_t{e0} + 2 * x[j] * x[j]);
      e1 = sat32(int64_t{e1} + 2 * x[j + lag] * x[j + lag]);
    }
    // This must precede the divisions: silence has zero energy, and very weak input would give
    // meaningless ratios.
    if (e0 <= 200 || e1 <= 200) return 0;
    // The product is the squared normalised correlation in Q15. A perfect match gives 128 for both
    // ratios, and 2 * 128 * 128 = 32768 saturates to 32767.
    return sat16(2 * int64_t{sat16(divide(best, e1, 7))} * sat16(divide(best, e0, 7)));
  }

  // Entry k is the microphone feeding slot k. With two microphones B and C share microphone 1, so
  // they never differ and are suspected together.
  static std::array<int, 4> slots(int mics) {
    if (mics == 2) return {0, 1, 1, 1};  // D is never judged
    if (mics == 3) return {0, 2, 1, 2};
    return {0, 2, 1, 3};
  }

  void features(const std::vector<std::vector<int16_t>>& at8) {
    const int mics = static_cast<int>(at8.size());
    int32_t lv[4][4] = {}, pe[4] = {};
    for (int i = 0; i < mics; ++i) {
      const std::vector<int16_t> y = high_pass(mic[i], at8[i]);
      bands(mic[i], y, lv[i]);
      // The older half must move down before the new filtered frame is stored, since periodicity
      // compares the first 80 samples with later ones.
      std::copy(mic[i].pitch.begin() + 80, mic[i].pitch.end(), mic[i].pitch.begin());
      std::copy(y.begin(), y.end(), mic[i].pitch.begin() + 80);
      pe[i] = periodicity(mic[i].pitch);
    }
    const std::array<int, 4> s = slots(mics);
    for (int k = 0; k < 4; ++k) {
      std::copy(lv[s[k]], lv[s[k]] + 4, level[k]);
      period[k] = pe[s[k]];
    }
    // The lowest band rises quickly, keeping 0.6 of the distance, and falls slowly, keeping 0.9,
    // so short gaps in speech barely lower it.
    for (int k = kA; k <= kC; ++k)
      band0[k] = follow(band0[k], level[k][0], level[k][0] > band0[k] ? 19661 : 29491);
    for (int k = 0; k < 4; ++k)
      for (int b = 0; b < 4; ++b) smooth[k][b] = follow(smooth[k][b], level[k][b], 19660);
    const int32_t m = std::max({period[kA], period[kB], period[kC]});
    // The first frame seeds the average directly; this relies on apply raising frames before
    // calling features.
    smooth_period = frames == 1 ? m : smooth_period + ((m - smooth_period) >> 2);
    periodic = smooth_period > 8192;
    // Noise floors learn only below about 0.2, while periodic needs more than 0.25; in between
    // neither the floors nor the band counters move.
    if (smooth_period < 6554)
      for (int b = 0; b < 4; ++b) {
        int32_t f[3];
        for (int k = kA; k <= kC; ++k) f[k] = floor[k][b] += (smooth[k][b] - floor[k][b]) >> 5;
        std::sort(f, f + 3);
        // The reference averages the two loudest floors and ignores the quietest, so one dead slot
        // can't pull it down. Each is halved before adding, which avoids overflow.
        noise_ref[b] = (f[2] >> 1) + (f[1] >> 1);
      }
  }

  // ---- band detector
  int32_t band_detector() {
    if (periodic) {
      int32_t(&lt)[3][4] = used_level, (&dt)[3][4] = used_diff;
      std::copy(&level_thr[0][0], &level_thr[0][0] + 12, &lt[0][0]);
      std::copy(&diff_thr[0][0], &diff_thr[0][0] + 12, &dt[0][0]);
      for (int pair = 0; pair < 3; ++pair) {
        if (!((p.adapt >> (2 - pair)) & 1)) continue;
        ++seen.adapted;
        for (int b = 2; b < 4; ++b) {
          // With the level threshold at -69 dB and noise at -50 dB, away is 19 dB: the level
          // threshold rises by half of it to -59.5 dB, and a 12 dB difference threshold by a
          // quarter to 16.75 dB.
          const int64_t away = int64_t{noise_ref[b]} - level_thr[pair][b];
          lt[pair][b] = static_cast<int32_t>(
              std::clamp<int64_t>(level_thr[pair][b] + ((away * 64) >> 7), -80 * dB, -163800));
          dt[pair][b] = static_cast<int32_t>(
              std::clamp<int64_t>(diff_thr[pair][b] + ((away * 32) >> 7), 6 * dB, 20 * dB));
        }
      }
      // tp / dp: the set when the first slot is the quieter, tq / dq: when the second is.
      const auto vote = [&](int first, int second, int sp, int sq) {
        int v[2];
        for (int b = 2; b < 4; ++b) {
          const int64_t x = smooth[first][b], y = smooth[second][b];
          v[b - 2] = 0;
          if (y < x && y < lt[sq][b] && x - y > dt[sq][b]) v[b - 2] = 1;
          if (x <= y && x < lt[sp][b] && y - x > dt[sp][b]) v[b - 2] = -1;
        }
        // A vote counts only if both upper bands agree: 1 marks the second slot as too quiet, -1
        // the first.
        return v[0] == v[1] ? v[0] : 0;
      };
      const int ab = vote(kA, kB, 0, 1), ac = vote(kA, kC, 0, 1), cb = vote(kC, kB, 2, 2);
      const bool up[3] = {ab == -1 || ac == -1, ab == 1 || cb == 1, ac == 1 || cb == -1};
      for (int k = kA; k <= kC; ++k)
        band_count[k] = up[k] ? std::min(band_count[k] + 1, 100) : std::max(band_count[k] - 1, 0);
    }
    int32_t r = 0;
    for (int k = kA; k <= kC; ++k) {
      const bool on = (p.detectors >> (6 - k)) & 1;
      // A bit is set once its count passes 50 and stays until the count is down to 10, so it
      // doesn't flicker. From the cap of 100, clearing takes 90 voiced frames without a vote.
      if (on && band_count[k] > ((band_result >> k) & 1 ? 10 : 50)) r |= 1 << k;
    }
    seen.band += r != 0;
    return band_result = r;
  }

  // ---- level-difference detector
  int level_vote(int32_t x, int32_t y) const {
    // All three conditions are strict. With a difference of 18, loud at -40 and quiet at -58,
    // levels of -70 and -30 vote 1, but -50 and -20 vote 0 because -50 isn't quiet.
    const int64_t diff = p.level_diff * int64_t{dB}, loud = p.loud * dB, quiet = p.quiet * dB;
    if (int64_t{y} - x > diff && y > loud && x < quiet) return 1;
    if (int64_t{x} - y > diff && x > loud && y < quiet) return -1;
    return 0;
  }
  bool at_hold(int k) const { return suspicion[k] >= p.hold; }

  int32_t confirm() {
    active = true, ++confirmations, last = code, ++seen.confirmed;
    return code;
  }

  int32_t level_detector() {
    // The slot's own background is learnt only while it is quiet and unsuspected, and before the
    // voicing test below, so unvoiced frames teach it too.
    if (frames > 10)
      for (int k = kA; k <= kC; ++k)
        if (band0[k] < p.quiet * dB && suspicion[k] == 0 && level[k][3] > -85 * dB)
          slot_ref[k] = follow(slot_ref[k], level[k][3], 29491);
    // Unless some slot is clearly periodic, suspicion, countdown and release all stand still;
    // their frame counts are therefore counts of voiced frames.
    if (period[kA] < 16384 && period[kB] < 16384 && period[kC] < 16384) return last;
    if (std::max({band0[kA], band0[kB], band0[kC]}) <= p.loud * dB) {
      for (int32_t& c : suspicion) c = std::max(c - 1, 0);
    } else {
      const int pairs[3][2] = {{kC, kB}, {kC, kA}, {kA, kB}};
      int v[3];
      for (int i = 0; i < 3; ++i) {
        const int f = pairs[i][0], s = pairs[i][1];
        v[i] = level_vote(band0[f], band0[s]);
        // The smoothed band 1 must give the same verdict, otherwise the pair's vote is dropped.
        if (v[i] != 0 && level_vote(smooth[f][1], smooth[s][1]) != v[i]) v[i] = 0;
      }
      const int cb = v[0], ca = v[1], ab = v[2];
      const bool sus[3] = {((p.detectors >> 2) & 1) && (ca == -1 || ab == 1),
                           ((p.detectors >> 1) & 1) && (cb == -1 || ab == -1),
                           (p.detectors & 1) && (cb == 1 || ca == 1)};
      for (int k = kA; k <= kC; ++k) {
        if (sus[k]) {
          suspicion[k] = std::min(suspicion[k] + 1, 32767);
          suspect[k] = follow(suspect[k], level[k][3], 29491);
        } else {
          // Suspicion falls five times as fast as it grows: 50 suspected frames are undone by 10
          // good ones.
          suspicion[k] = std::max(suspicion[k] - 5, 0);
        }
      }
    }
    if (active) {
      // release isn't reset by frames that fail this test, so the 51 frames needed don't have to
      // be consecutive.
      if (suspicion[0] < 5 && suspicion[1] < 5 && suspicion[2] < 5) ++release;
      if (release > 50) {
        active = false, code = last = release = 0, ++seen.released;
        return 0;
      }
      return last;
    }
    if (code == 0) {
      // Codes add up by slot: A is -2, B -3 and C -4, so B with C gives -7 and all three -9. A
      // single slot must wait out the countdown, while a sum below -4 is confirmed at once.
      if (at_hold(kC)) code = -4, countdown = 25;
      if (at_hold(kB)) code -= 3, countdown = 25;
      if (at_hold(kA)) code -= 2, countdown = 25;
      if (code == 0) return 0;
      if (code >= -4) return ++seen.pending, 0;
      return confirm();
    }
    if (code == -4) {
      if (at_hold(kB)) code = -7;
      if (at_hold(kA)) code -= 2;
    } else if (code == -3) {
      if (at_hold(kC)) code = -7;
      if (at_hold(kA)) code -= 2;
    } else {
      if (at_hold(kB)) code -= 3;
      if (at_hold(kC)) code -= 4;
    }
    --countdown;
    const bool single = code >= -4;
    // Starting from 25, the countdown reaches -1 on the 26th voiced frame after the code appeared,
    // and only then is a single code decided.
    if (single && countdown >= 0) return 0;
    if (single) {
      const int k = code == -2 ? kA : code == -3 ? kB : kC;
      // A suspect level more than 5 dB under the slot's learnt background cancels the code; the
      // cleared counters then have to climb to the hold again.
      if (int64_t{slot_ref[k]} - suspect[k] > 5 * dB) {
        // "Cleared": the suspect level goes back to its start value, as in the library.
        suspect[k] = -100 * dB, code = 0, ++seen.cancelled;
        for (int32_t& c : suspicion) c = 0;
        return 0;
      }
    }
    return confirm();
  }

  // One frame of every microphone (160 or 480 samples each); the check's result.
  int16_t apply(const std::vector<const int16_t*>& in) {
    const int mics = static_cast<int>(in.size());
    if (mics < 2 || mics > 4) return 0;
    at8.clear();
    for (int i = 0; i < mics; ++i) at8.push_back(to_8k(mic[i], in[i]));
    ++frames;
    features(at8);
    // After a second confirmation the detectors are no longer run, so nothing can release the
    // code. The features above are still updated, and -9 lies outside the latched range.
    if (last <= -2 && last >= -7 && confirmations >= 2) return ++seen.latched, int16_t(last);
    int32_t r = 0, d = 0;
    if (p.detectors & 0x70) r = band_detector();
    if (p.detectors & 0x07) d = level_detector();
    // The level-difference code takes precedence; the band mask is reported only when that code is
    // 0.
    return static_cast<int16_t>(d != 0 ? d : r);
  }

  // The error processing on two frames of n samples.
  static void mend(int result, int16_t* f0, int16_t* f1, int n) {
    // Results in neither list, such as -3, -9 or 5, leave both frames as they are.
    if (result == 1 || result == 3 || result == -2 || result == -5) std::copy(f1, f1 + n, f0);
    if (result == 4 || result == 6 || result == -4 || result == -7) std::copy(f0, f0 + n, f1);
  }
};

}  // namespace record_ref
