/*
 * Turns one frame of samples into a gain step. The frame is cut into five blocks; each block's
 * energy feeds a five-block sum, the sum feeds a slow level, and the level's zone advances the
 * hold counters that release a step. Clipped samples, counted over the whole frame, can force a
 * step down without waiting. The block results are added up and finally cut to one step inside the
 * allowed gain range.
 */
#include <algorithm>

#include "vocis/record/src_lib/src_hdr/vocis_hdr_api.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace {

constexpr int32_t kClipHigh = 957006175;  // |x| >= 30936
constexpr int32_t kClipLow = 852903447;   // |x| >= 29205
// After a loud or calm block, quiet time must first climb from here to zero: a release hold of
// 1000 ms then takes just over 5 s. After a step up it restarts at 0, so the next one needs only
// the hold.
constexpr int32_t kQuietReset = -4000;
constexpr int32_t kCalmLimit = 4000;
constexpr int32_t kBlockMs = 2;

// Mean square of one 2 ms block, truncated toward zero.
int32_t block_energy(const int16_t* x, int32_t n) {
  int64_t sum = 0;
  const int32_t done = RECORD_VECTOR_PART(square_sum16(x, n, sum));
  return static_cast<int32_t>(vocis::record::portable::square_sum16(x, sum, done, n) / n);
}

// A loud block counts toward a step down once it has lasted longer than limit.
int32_t loud_block(record_hdr_state* s, int32_t limit, int32_t g) {
  s->loud_count += kBlockMs;
  s->quiet_count = kQuietReset;
  s->calm_count = 0;
  // With a limit of 10 the count runs 2, 4 .. 10, and the sixth block gives the step.
  if (s->loud_count <= limit) return 0;
  s->loud_count = 0;
  return -g;
}

int32_t quiet_block(record_hdr_state* s, int32_t limit, int32_t g) {
  s->quiet_count += kBlockMs;
  s->calm_count = 0;
  if (s->quiet_count <= limit) return 0;
  s->loud_count = 0;
  s->quiet_count = 0;
  return g;
}

void calm_block(record_hdr_state* s) {
  if (s->calm_count <= kCalmLimit) s->calm_count += kBlockMs;
  s->loud_count = 0;
  s->quiet_count = kQuietReset;
}

int32_t zone_step(record_hdr_state* s, int32_t g) {
  // Tested from the outside in: the extreme zones use the plain hold, the milder ones 1.5 times as
  // long.
  if (s->level > s->t_top) return loud_block(s, s->hold_limit[0], g);
  if (s->level > s->t_loud) return loud_block(s, s->hold_limit[1], g);
  if (s->level < s->t_bottom) return quiet_block(s, s->hold_limit[2], g);
  if (s->level < s->t_quiet) return quiet_block(s, s->hold_limit[3], g);
  calm_block(s);
  return 0;
}

// Keeps the gain inside its range: no step leaves it, and a gain outside it is walked back.
int32_t limit_step(const record_hdr_state* s, int32_t step, int32_t g) {
  step = std::clamp(step, -g, g);
  const int64_t next = int64_t{s->cur_gain_db} + step;
  // A step that would overshoot is dropped, not shortened: at gain 29, maximum 30 and g = 2, the
  // gain stays 29.
  if (next < s->min_gain_db || next > s->max_gain_db) step = 0;
  if (s->cur_gain_db > s->max_gain_db) step = -g;
  if (s->cur_gain_db < s->min_gain_db) step = g;
  return step;
}

}  // namespace

extern "C" int32_t record_record_vocis_hdr_single_mic_apply(record_hdr_state* s, const int16_t* x) {
  const int32_t block = 2 * s->block_len;
  int32_t clip_high = 0, clip_low = 0;
  const int32_t done =
      RECORD_VECTOR_PART(count_squares_above(x, s->frame_len, kClipHigh, kClipLow, clip_high,
                                             clip_low));
  vocis::record::portable::count_squares_above(x, kClipHigh, kClipLow, &clip_high, &clip_low,
                                               done, s->frame_len);
  const int32_t g = s->gain_step_db;
  int32_t step = 0;
  for (int b = 0; b < 5; ++b) {
    const int32_t energy = block_energy(x + block * b, block);
    // Each energy enters divided by 8, so five of up to 2^30 fit in int32. A steady energy of 8000
    // settles at 5 * 1000 = 5000, and the thresholds are compared on that scale. The old entry
    // must be subtracted before it is overwritten.
    s->sum5 += (energy - s->energy[s->oldest]) >> 3;
    s->energy[s->oldest] = energy;
    s->oldest = (s->oldest + 1) % 5;
    // Moves 1/1024 of the gap per 2 ms block, a time constant of about 2 s.
    s->level += (s->sum5 - s->level) >> 10;
    step += zone_step(s, g);
  }
  if (clip_high > 3 || (clip_low > 5 && s->level > s->t_quiet)) {
    // Starting at -50 adds 50 ms to the next loud hold. If a block already stepped down, the sum
    // is -2g and limit_step cuts it to -g.
    s->loud_count = -50;
    s->quiet_count = kQuietReset;
    step -= g;
  }
  return limit_step(s, step, g);
}

int64_t vocis::record::portable::square_sum16(const int16_t* x, int64_t sum, int32_t from,
                                              int32_t to) {
  for (int32_t i = from; i < to; ++i) sum += int32_t{x[i]} * x[i];
  return sum;
}

void vocis::record::portable::count_squares_above(const int16_t* x, int32_t high, int32_t low,
                                                  int32_t* above_high, int32_t* above_low,
                                                  int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    const int32_t square = int32_t{x[i]} * x[i];
    *above_high += square > high;
    *above_low += square > low;
  }
}
