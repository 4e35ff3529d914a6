/*
 * Decides which microphone looks faulty from its level relative to the others. The feature step
 * runs first on each frame: it filters and measures every microphone, maps the measurements to
 * slots and updates the smoothed levels, periodicity and noise floors in the state. The process
 * step then reads these and advances two independent detectors, one on the two upper bands and one
 * on the two lower bands. Smoothing and counters are kept per slot, so the microphone count should
 * stay constant over a stream.
 */
#include "vocis/record/src_lib/src_mc/vocis_mc_process.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"

using namespace vocis::fx;

namespace {

constexpr int32_t kDb = 32768;
constexpr int kA = 0, kB = 1, kC = 2;

// s + round((s - t) c / 32768) toward t, the state's one-pole smoother.
int32_t smooth(int32_t s, int32_t t, int32_t c) {
  // c is the share of the old value that remains: from s = -60 dB toward t = -50 dB with c = 19661
  // (0.6) the result is -56 dB.
  return sat32(int64_t{t} + (((int64_t{s} - t) * c + (1 << 14)) >> 15));
}

// The microphone in each slot A, B, C, D for the given count.
std::array<int, 4> slot_mics(int32_t mic_count) {
  // With two microphones B and C are the same one, so the pair (C, B) compares equal levels and
  // casts no vote.
  if (mic_count == 2) return {0, 1, 1, 1};
  if (mic_count == 3) return {0, 2, 1, 2};
  return {0, 2, 1, 3};
}

int32_t max_correlation_lag(const int16_t* x, int32_t* best) {
  // Lags 20 .. 79 at 8 kHz cover pitches from 400 Hz down to about 101 Hz. Starting the best value
  // at 1 means that a frame without positive correlation returns lag 20, and the strict comparison
  // keeps the shortest lag on a tie.
  int lag = 20;
  *best = 1;
  for (int k = 20; k < 80; ++k) {
    int32_t c = 0;
    for (int j = 0; j < 80; ++j) c = add_sat32(c, 2 * int32_t{x[j]} * x[j + k]);
    if (c > *best) *best = c, lag = k;
  }
  return lag;
}

int32_t energy(const int16_t* x) {
  int32_t e = 0;
  for (int j = 0; j < 80; ++j) e = add_sat32(e, 2 * int32_t{x[j]} * x[j]);
  return e;
}

void track_noise_floors(record_mc_state* s) {
  for (int band = 0; band < 4; ++band) {
    std::array<int32_t, 3> floors{};
    for (int slot = kA; slot <= kC; ++slot) {
      int32_t& floor = s->noise_floor[slot][band];
      // Moves 1/32 of the way per call. The caller runs this on frames of low periodicity, so
      // voiced speech does not lift the floors.
      floor += (s->smooth_level[slot][band] - floor) >> 5;
      floors[size_t(slot)] = floor;
    }
    std::sort(floors.begin(), floors.end());
    // The mean of the two highest floors, so one microphone with an unusually low floor does not
    // pull the reference down.
    s->noise_ref[band] = (floors[2] >> 1) + (floors[1] >> 1);
  }
}

// ---- band detector ----

struct Thresholds {
  int32_t level, diff;
};

void adapt_thresholds(record_mc_state* s) {
  for (int pair = 0; pair < 3; ++pair) {
    const bool adapt = (s->params.adapt_mask >> (2 - pair)) & 1;
    for (int band = 2; band < 4; ++band) {
      const int32_t t = s->base_level_thr[pair][band], d = s->base_diff_thr[pair][band];
      if (!adapt) {
        s->level_thr[pair][band] = t;
        s->diff_thr[pair][band] = d;
        continue;
      }
      // The level threshold follows half of the distance to the noise reference, the difference
      // threshold a quarter. With base values of -75 and 12 dB and noise at -65 dB, away is 10 dB
      // and the results are -70 and 14.5 dB.
      const int64_t away = int64_t{s->noise_ref[band]} - t;
      s->level_thr[pair][band] =
          static_cast<int32_t>(std::clamp<int64_t>(t + ((away * 64) >> 7), -80 * kDb, -163800));
      s->diff_thr[pair][band] =
          static_cast<int32_t>(std::clamp<int64_t>(d + ((away * 32) >> 7), 6 * kDb, 20 * kDb));
    }
  }
}

// +1 when the second slot is the quieter (by the thresholds of set q), -1 when the first is (by
// set p), 0 unless both upper bands agree.
int pair_vote(const record_mc_state* s, int first, int second, int p, int q) {
  int votes[2];
  for (int band = 2; band < 4; ++band) {
    const int32_t x = s->smooth_level[first][band], y = s->smooth_level[second][band];
    int v = 0;
    // The quieter slot must be below its own level threshold and also trail the other by more than
    // the difference threshold; equal levels give no vote.
    if (y < x && y < s->level_thr[q][band] && int64_t{x} - y > s->diff_thr[q][band]) v = 1;
    if (x <= y && x < s->level_thr[p][band] && int64_t{y} - x > s->diff_thr[p][band]) v = -1;
    votes[band - 2] = v;
  }
  return votes[0] == votes[1] ? votes[0] : 0;
}

void count_band_votes(record_mc_state* s) {
  const int ab = pair_vote(s, kA, kB, 0, 1);
  const int ac = pair_vote(s, kA, kC, 0, 1);
  const int cb = pair_vote(s, kC, kB, 2, 2);
  // The quieter slot of a pair is the suspect, and losing one comparison is enough to raise its
  // count.
  const bool rise[3] = {ab == -1 || ac == -1, ab == 1 || cb == 1, ac == 1 || cb == -1};
  for (int slot = kA; slot <= kC; ++slot) {
    int32_t& count = s->band_count[slot];
    count = rise[slot] ? std::min(count + 1, 100) : std::max(count - 1, 0);
  }
}

int32_t band_detector(record_mc_state* s) {
  // Without voicing the counts stand still, but the result below is still evaluated from them.
  if (s->periodic) {
    adapt_thresholds(s);
    count_band_votes(s);
  }
  int32_t result = 0;
  for (int slot = kA; slot <= kC; ++slot) {
    const int32_t bit = 1 << slot;
    const bool enabled = (s->params.detector_mask >> (6 - slot)) & 1;
    // Hysteresis: a slot is reported once its count passes 50, at least 51 voiced frames from
    // zero, and stays reported until the count falls to 10.
    const int32_t needed = (s->band_result & bit) ? 10 : 50;
    if (enabled && s->band_count[slot] > needed) result |= bit;
  }
  s->band_result = result;
  return result;
}

// ---- level-difference detector ----

bool ld_enabled(const record_mc_state* s, int slot) {
  return (s->params.detector_mask >> (2 - slot)) & 1;
}

// +1 when the second slot is the louder, -1 when the first is, 0 when they do not differ enough.
int level_vote(const record_mc_state* s, int32_t x, int32_t y) {
  const int32_t loud = s->params.loud_level_db * kDb, quiet = s->params.quiet_level_db * kDb;
  const int64_t diff = int64_t{y} - x;
  const int64_t needed = int64_t{s->params.level_diff_db} * kDb;
  // With limits of 20 dB difference, -40 dB loud and -50 dB quiet, x = -60 and y = -35 dB give +1;
  // x = -48 dB would not, as it is above the quiet limit.
  if (diff > needed && y > loud && x < quiet) return 1;
  if (-diff > needed && x > loud && y < quiet) return -1;
  return 0;
}

void update_suspicion(record_mc_state* s) {
  const int32_t loudest = std::max({s->smooth_band0[kA], s->smooth_band0[kB], s->smooth_band0[kC]});
  if (loudest <= s->params.loud_level_db * kDb) {
    // When no slot is loud there is nothing to compare, so suspicion fades by 1 instead of the 5
    // used for evidence against it.
    for (int32_t& count : s->suspicion) count = std::max(count - 1, 0);
    return;
  }
  constexpr int kPairs[3][2] = {{kC, kB}, {kC, kA}, {kA, kB}};
  int votes[3];
  for (int p = 0; p < 3; ++p) {
    const int first = kPairs[p][0], second = kPairs[p][1];
    votes[p] = level_vote(s, s->smooth_band0[first], s->smooth_band0[second]);
    // Band 1 must give the same vote as band 0, so a difference confined to the lowest band does
    // not count.
    if (votes[p] != 0 &&
        level_vote(s, s->smooth_level[first][1], s->smooth_level[second][1]) != votes[p])
      votes[p] = 0;
  }
  const int cb = votes[0], ca = votes[1], ab = votes[2];
  const bool suspect[3] = {ld_enabled(s, kA) && (ca == -1 || ab == 1),
                           ld_enabled(s, kB) && (cb == -1 || ab == -1),
                           ld_enabled(s, kC) && (cb == 1 || ca == 1)};
  for (int slot = kA; slot <= kC; ++slot) {
    int32_t& count = s->suspicion[slot];
    if (suspect[slot]) {
      count = std::min(count + 1, 32767);
      // Follows the suspect's 3-4 kHz level at 0.1 per frame; pending_step later compares it with
      // slot_ref.
      s->suspect_level[slot] = smooth(s->suspect_level[slot], s->band_level[slot][3], 29491);
    } else {
      count = std::max(count - 5, 0);
    }
  }
}

constexpr int32_t kCountdown = 25;
constexpr int32_t kSilentRef = -100 * kDb;

bool reached(const record_mc_state* s, int slot) {
  return s->suspicion[slot] >= s->params.hold_frames;
}

// Valid for the single-slot codes -2, -3 and -4.
int single_slot(int32_t code) { return code == -2 ? kA : code == -3 ? kB : kC; }

int32_t confirm(record_mc_state* s) {
  s->active = 1;
  // Nothing in the detector lowers this count, not even a release; apply uses it to hold a
  // repeated fault.
  s->confirmations += 1;
  s->last_code = s->code;
  return s->code;
}

int32_t idle_step(record_mc_state* s) {
  int32_t k = 0;
  // Codes add up: A is -2, B is -3, C is -4, so A with B is -5, A with C is -6, B with C is -7 and
  // all three are -9. The smallest pair is -5, hence k >= -4 means one slot.
  if (reached(s, kC)) k = -4, s->countdown = kCountdown;
  if (reached(s, kB)) k -= 3, s->countdown = kCountdown;
  if (reached(s, kA)) k -= 2, s->countdown = kCountdown;
  s->code = k;
  // Two or more slots confirm at once; a single one waits in pending_step for others to join.
  if (k == 0 || k >= -4) return 0;
  return confirm(s);
}

int32_t pending_step(record_mc_state* s) {
  // A reference into the state, so each change to k below is kept for the next frame.
  int32_t& k = s->code;
  if (k == -4) {
    if (reached(s, kB)) k = -7;
    if (reached(s, kA)) k -= 2;
  } else if (k == -3) {
    if (reached(s, kC)) k = -7;
    if (reached(s, kA)) k -= 2;
  } else {
    if (reached(s, kB)) k -= 3;
    if (reached(s, kC)) k -= 4;
  }
  s->countdown -= 1;
  const bool single = k >= -4;
  // The countdown starts at 25 and is lowered before this test, so a lone suspect is decided on
  // the 26th pending frame.
  if (single && s->countdown >= 0) return 0;
  if (single) {
    const int slot = single_slot(k);
    // A suspect whose top band has sunk more than 5 dB below its own reference is dropped: with
    // -70 dB as reference, -78 dB is dropped and -74 dB is confirmed. All suspicion restarts from
    // zero, so a new case needs the full hold time again.
    if (int64_t{s->slot_ref[slot]} - s->suspect_level[slot] > 5 * kDb) {
      s->suspect_level[slot] = kSilentRef;
      k = 0;
      for (int32_t& count : s->suspicion) count = 0;
      return 0;
    }
  }
  return confirm(s);
}

int32_t active_step(record_mc_state* s) {
  // The release count adds up calm frames without needing them in a row; the 51st ends the fault.
  if (std::all_of(s->suspicion, s->suspicion + 3, [](int32_t c) { return c < 5; }))
    s->release_count += 1;
  if (s->release_count > 50) {
    s->active = 0;
    s->code = 0;
    s->last_code = 0;
    s->release_count = 0;
    return 0;
  }
  return s->last_code;
}

int32_t level_difference_detector(record_mc_state* s) {
  if (s->frame_count > 10) {
    for (int slot = kA; slot <= kC; ++slot) {
      // The reference is learned while the slot is quiet and unsuspected, and top-band levels of
      // -85 dB or less are ignored.
      if (s->smooth_band0[slot] < s->params.quiet_level_db * kDb && s->suspicion[slot] == 0 &&
          s->band_level[slot][3] > -85 * kDb)
        s->slot_ref[slot] = smooth(s->slot_ref[slot], s->band_level[slot][3], 29491);
    }
  }
  // Below a periodicity of 0.5 in all three slots, suspicion and countdown freeze and the last
  // confirmed code is repeated.
  if (std::all_of(s->periodicity, s->periodicity + 3, [](int32_t p) { return p < 16384; }))
    return s->last_code;
  update_suspicion(s);
  if (s->active) return active_step(s);
  if (s->code == 0) return idle_step(s);
  return pending_step(s);
}

}  // namespace

extern "C" {

int32_t record_record_vocis_mc_periodicity(const int16_t* history) {
  int16_t x[160];
  // The shift limits samples to -512 .. 512, so 80 doubled products reach at most 41943040 and the
  // sums stay clear of saturation.
  for (int i = 0; i < 160; ++i) x[i] = static_cast<int16_t>(history[i] >> 6);
  int32_t c = 0;
  const int lag = max_correlation_lag(x, &c);
  const int32_t e0 = energy(x), e1 = energy(x + lag);
  // Nearly silent halves would make the ratios meaningless, and this also keeps zero out of the
  // divisions.
  if (e0 <= 200 || e1 <= 200) return 0;
  const int32_t r1 = sat16(record_record_vocis_common_l_divide_q(c, e1, 7));
  const int32_t r0 = sat16(record_record_vocis_common_l_divide_q(c, e0, 7));
  // The product of c / e1 and c / e0 is the squared normalized correlation. Two Q7 ratios of 1.0
  // give 2 * 128 * 128 = 32768, which saturates to 32767.
  return sat16(2 * r1 * r0);
}

void record_record_vocis_mc_feature(record_mc_state* s, const int16_t* const frames[4],
                                    int32_t mic_count, int16_t* filtered) {
  int32_t levels[4][4] = {};
  int32_t periodicity[4] = {};
  for (int i = 0; i < mic_count; ++i) {
    record_mc_mic& mic = s->mic[i];
    record_record_vocis_mc_high_pass_filter(&s->highpass[i], frames[i], filtered);
    record_record_vocis_mc_filter_bank(mic.bank, filtered, levels[i]);
    std::memmove(mic.pitch_history, mic.pitch_history + 80, sizeof(int16_t) * 80);
    std::memcpy(mic.pitch_history + 80, filtered, sizeof(int16_t) * 80);
    periodicity[i] = record_record_vocis_mc_periodicity(mic.pitch_history);
  }
  const std::array<int, 4> mics = slot_mics(mic_count);
  for (int slot = 0; slot < 4; ++slot) {
    std::memcpy(s->band_level[slot], levels[mics[size_t(slot)]], sizeof(levels[0]));
    s->periodicity[slot] = periodicity[mics[size_t(slot)]];
  }
  for (int slot = kA; slot <= kC; ++slot) {
    const int32_t t = s->band_level[slot][0];
    // Rises quickly (0.4 of the step) and falls slowly (0.1), so short pauses between syllables do
    // not look like a level loss.
    s->smooth_band0[slot] =
        smooth(s->smooth_band0[slot], t, t > s->smooth_band0[slot] ? 19661 : 29491);
  }
  for (int slot = 0; slot < 4; ++slot)
    for (int band = 0; band < 4; ++band)
      s->smooth_level[slot][band] =
          smooth(s->smooth_level[slot][band], s->band_level[slot][band], 19660);
  const int32_t m = std::max({s->periodicity[kA], s->periodicity[kB], s->periodicity[kC]});
  s->smooth_periodicity =
      s->frame_count == 1 ? m : s->smooth_periodicity + ((m - s->smooth_periodicity) >> 2);
  // Between 6554 (0.2) and 8192 (0.25) a frame counts neither as voiced nor as noise, so neither
  // thresholds nor floors move.
  s->periodic = s->smooth_periodicity > 8192;
  if (s->smooth_periodicity < 6554) track_noise_floors(s);
}

int32_t record_record_vocis_mc_process(record_mc_state* s) {
  int32_t r = 0, d = 0;
  if (s->params.detector_mask & 0x70) r = band_detector(s);
  if (s->params.detector_mask & 0x07) d = level_difference_detector(s);
  // Both detectors run before the choice, so the band counts keep advancing while a
  // level-difference code takes precedence.
  return d != 0 ? d : r;
}

}  // extern "C"
