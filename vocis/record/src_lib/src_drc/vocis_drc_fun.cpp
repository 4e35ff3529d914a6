/*
 * Turns a detector signal into one gain per frame and applies it to a channel. The gain step
 * scales the detector copy, follows its magnitude with an envelope, maps the envelope's peak
 * through the level curve, smooths the result and limits it, updating the state on the way. The
 * channel step then only reads the state, so it can run once per channel with the same factor and
 * slope. Sample loops are split in two: a vector form does a leading part and reports where it
 * stopped, and the portable form finishes from there.
 */
#include "vocis/record/src_lib/src_drc/vocis_drc_fun.h"

#include <algorithm>

#include "vocis/common/fixed_point.h"
#include "vocis/common/log_exp.h"
#include "vocis/common/table_divide.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;

namespace {

// At this bound the factor is 10^(1536 / 320), about 63096, which in Q15 is about 2.07e9 and still
// fits 32 bits.
constexpr int32_t kMaxGainDb16 = 1536;  // 96 dB
constexpr int kFadeLength = 64;
constexpr int32_t kDetectChunk = 96;

int32_t divide(int32_t a, int32_t b, int32_t q) {
  return record_record_vocis_drc_l_divide_q_2(a, b, q);
}

// Q15 10^(|v| / scale) for v in the given unit, its reciprocal for negative v.
int32_t power_factor(int32_t v, int32_t scale) {
  // The scale is the number of units in 20 dB: 80 for quarter-dB steps, 320 for 1/16 dB. So v =
  // 320 at scale 320 gives a factor of 10, or 327680 in Q15.
  const int32_t up = record_record_vocis_drc_l_exp10_i(divide(v < 0 ? -v : v, scale, 15));
  return v < 0 ? divide(32768, up, 15) : up;
}

// x + c (t - x), c in Q20, rounded.
int32_t follow(int32_t x, int32_t target, int32_t c) {
  const int64_t delta = int64_t{target} - x;
  // With x = 16, target = -80 and c = 524288 (one half), the step is -48 and the result -32.
  return sat32(int64_t{x} + sat32((2 * c * delta + (int64_t{1} << 20)) >> 21));
}

// Zero-width segments (equal input levels) are flat, so no division by zero drives the gain.
int32_t slope(int32_t new_hi, int32_t new_lo, int32_t old_hi, int32_t old_lo) {
  const int32_t run = sub_sat16(old_hi, old_lo);
  if (run == 0) return 0;
  return divide(sub_sat16(new_hi, new_lo), run, 15);
}

int32_t along(int32_t base_out, int32_t base_in, int32_t level, int32_t s) {
  const int64_t product = int64_t{sub_sat32(level, base_in)} * s;
  return sat32(int64_t{base_out} + ((2 * product + (int64_t{1} << 15)) >> 16));
}

// The output level for input level L (1/16 dB) through the seven points, the first and last
// segments extended.
int32_t curve(const record_drc_params& p, int32_t level) {
  for (int k = 1; k <= 5; ++k) {
    // Input levels do not increase with k, so the first point at or below the level closes its
    // segment. With inputs 0, -160 and outputs 0, -80, level -80 stops at k = 1: the slope is
    // 16384, the rise from the lower point is 40, and the output is -40.
    if (p.old_level[k] <= level) {
      const int32_t s =
          slope(p.new_level[k - 1], p.new_level[k], p.old_level[k - 1], p.old_level[k]);
      return along(p.new_level[k], p.old_level[k], level, s);
    }
  }
  const int32_t s = slope(p.new_level[5], p.new_level_end, p.old_level[5], p.old_level_end);
  return along(p.new_level_end, p.old_level_end, level, s);
}

// 20 log10(m / 32768) in 1/16 dB.
int32_t level_of(int32_t m) {
  // A doubling of m adds about 96.3 units, and 1445 is the rounded value for 15 doublings, so m =
  // 32768 lands on 0 and m = 16384 on -97.
  const int64_t product = 2 * int64_t{record_record_vocis_drc_log2(m)} * 197263;
  return static_cast<int32_t>((product + (int64_t{1} << 26)) >> 27) - 1445;
}

// The envelope over the detector samples' magnitudes a; answers the largest |envelope| reached,
// at least 1.
int32_t follow_envelope(int32_t& envelope, const int32_t* a, int32_t n, int32_t rise,
                        int32_t fall) {
  // Starting the peak at 1 keeps the later division by it and its logarithm defined for a silent
  // frame.
  int32_t e = envelope, peak = 1;
  constexpr int32_t kOne = 1 << 20;
  if (e >= 0 && rise >= 0 && rise <= kOne && fall >= 0 && fall <= kOne) {
    // A coefficient of at most 1 moves the envelope onto or towards the magnitude, never past
    // it, so both stay in 0 .. 2^31 - 1: the difference fits 32 bits and nothing saturates.
    for (int32_t i = 0; i < n; ++i) {
      const int32_t c = a[i] > e ? rise : fall;
      e += static_cast<int32_t>((int64_t{2 * c} * (a[i] - e) + kOne) >> 21);
      peak = std::max(peak, e);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      e = follow(e, a[i], a[i] > e ? rise : fall);
      peak = std::max(peak, abs_sat32(e));
    }
  }
  envelope = e;
  return peak;
}

int32_t scale_q15(int32_t w, int32_t g) { return sat32((2 * int64_t{w} * g) >> 16); }

// The first overload at or after `from` and before `to`, else to.
int32_t first_overload(const int32_t* w, int32_t from, int32_t to) {
#ifdef VOCIS_NEON
  from = vocis::record::neon::next_overload(w, from, to);
#endif
  return vocis::record::portable::next_overload(w, from, to);
}

void smooth_overloads(int32_t* w, int32_t n, int32_t h) {
  // The search keeps h samples away from both ends, so i - h and i + h stay inside the buffer. It
  // resumes at i + 1 on samples the last correction has already lowered.
  for (int32_t i = first_overload(w, h, n - h); i < n - h; i = first_overload(w, i + 1, n - h)) {
    const int32_t q = divide(32760, abs_sat32(w[i]), 15);
    // The gain climbs from q at the overload back towards 1, which it would reach at distance h +
    // 1. For w[i] = 65520 and h = 8, q is 16384 and the step 1820, so the outermost neighbours get
    // 30944 and w[i] becomes 32760.
    const int32_t step = divide(32768 - q, h + 1, 0);
    for (int32_t k = 1; k <= h; ++k) {
      const int32_t g = sat32(int64_t{q} + int64_t{k} * step);
      w[i - k] = scale_q15(w[i - k], g);
      w[i + k] = scale_q15(w[i + k], g);
    }
    w[i] = scale_q15(w[i], q);
  }
}

}  // namespace

extern "C" {

int32_t record_record_vocis_drc_l_divide_q_2(int32_t a, int32_t b, int32_t q) {
  return divide_q(a, b, q);
}

int32_t record_record_vocis_drc_l_exp10_i(int32_t a) { return exp10_q15(a); }

int32_t record_record_vocis_drc_exp2_s(int16_t x) { return exp2_q14(x); }

void record_record_vocis_drc_l_log2(int32_t a, int16_t* exponent, int16_t* fraction) {
  itu_log2_into(a, exponent, fraction);
}

int32_t record_record_vocis_drc_log2(int32_t a) {
  int16_t exponent = 0, fraction = 0;
  record_record_vocis_drc_l_log2(a, &exponent, &fraction);
  return exponent * 32768 + fraction;
}

int32_t record_record_vocis_calc_sum_abs_int32(const int32_t* x, int32_t n) {
  int32_t sum = 0;
  const int32_t done = RECORD_VECTOR_PART(sum_abs(x, n, sum));
  return vocis::record::portable::sum_abs(x, sum, done, n);
}

int32_t record_record_vocis_drc_gain_apply(record_drc_state* s, int32_t* x, int32_t* slope_out) {
  const record_drc_params& p = s->params;
  const int32_t n = s->frame_len;
  const int32_t d = power_factor(p.detect_gain, 80);
  const int32_t rise = divide(10, p.detect_rise_time, 20);
  const int32_t fall = divide(10, p.detect_fall_time, 20);
  int32_t peak = 1;
  // The envelope lives in the state, so it runs on unbroken from chunk to chunk; a 160-sample
  // frame is taken as 96 and 64.
  for (int32_t i = 0; i < n; i += kDetectChunk) {
    const int32_t m = std::min(kDetectChunk, n - i);
    int32_t magnitude[kDetectChunk];
    vocis::record::portable::drc_detect(
        x + i, d, magnitude, RECORD_VECTOR_PART(drc_detect(x + i, d, magnitude, m)), m);
    peak = std::max(peak, follow_envelope(s->envelope, magnitude, m, rise, fall));
  }
  // The largest Q15 factor that keeps the peak at full scale: a peak of 65536 gives 16384.
  const int32_t limit = divide(32768, peak, 15);
  const int32_t level = level_of(peak);
  int32_t gain = sub_sat32(curve(p, level), level);
  // The first frame has no earlier gain to smooth from and takes the curve's gain directly.
  if (s->frame_count > 1) {
    const int32_t c = divide(10, gain <= s->gain_db16 ? p.attack_time : p.release_time, 20);
    gain = follow(s->gain_db16, gain, c);
  }
  s->gain_db16 = gain;
  const int32_t f = power_factor(std::clamp(gain, -kMaxGainDb16, kMaxGainDb16), 320);
  *slope_out = 0;
  if (f > limit) {
    // The frame still starts at f, but ramps down towards the limit over its n samples: f = 49152,
    // limit = 32768 and n = 160 give a slope of about 102. Storing -level makes the next frame
    // smooth from the gain that puts this peak at 0 dB.
    s->gain_db16 = -level;
    *slope_out = divide(f - limit, sat32(int64_t{n} << 15), 15);
  }
  return f;
}

void record_record_vocis_drc_mult_gain(const record_drc_state* s, const int32_t* x, int32_t f,
                                       int32_t r, int32_t* w, int16_t* out) {
  const int32_t n = s->frame_len;
  vocis::record::portable::drc_ramp(x, f, r, w, RECORD_VECTOR_PART(drc_ramp(x, f, r, w, n)), n);
  // On the first frame last_gain is still the zero from init, and a fade would start from silence.
  // Later, the old gain's weight runs from 63/64 down to 0 and the new one's from 1/64 to 1.
  if (s->frame_count > 1) {
    for (int32_t i = 0; i < kFadeLength; ++i) {
      const int64_t t = sat32((2 * int64_t{x[i]} * s->last_gain + (1 << 15)) >> 16);
      w[i] = sat32((2 * t * (kFadeLength - 1 - i) + 2 * int64_t{w[i]} * (i + 1) + 64) >> 7);
    }
  }
  // Narrower windows reach closer to the frame's ends. The two samples at either end are out of
  // reach of all three passes and rely on the final saturation.
  for (int32_t h : {8, 4, 2}) smooth_overloads(w, n, h);
  vocis::record::portable::saturate16(w, out, RECORD_VECTOR_PART(saturate16(w, out, n)), n);
}

}  // extern "C"

// The product in exact 64 bits: (2 x g + 2^15) >> 16 = (x g + 2^14) >> 15, which also holds
// where 2 x g itself would not fit (x = g = -2^31).
void vocis::record::portable::drc_ramp(const int32_t* x, int32_t f, int32_t r, int32_t* w,
                                       int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    const int32_t g = sat32(int64_t{f} - int64_t{i + 1} * r);
    w[i] = sat32((mul64(x[i], g) + (1 << 14)) >> 15);
  }
}

void vocis::record::portable::saturate16(const int32_t* w, int16_t* out, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = sat16(w[i]);
}

void vocis::record::portable::drc_detect(int32_t* x, int32_t d, int32_t* magnitude, int32_t from,
                                         int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    x[i] = sat32((int64_t{x[i]} * d + (1 << 14)) >> 15);
    magnitude[i] = abs_sat32(x[i]);
  }
}

int32_t vocis::record::portable::sum_abs(const int32_t* x, int32_t sum, int32_t from, int32_t to) {
  // The terms are not negative, so the saturated total does not depend on where the vector part
  // handed over.
  for (int32_t i = from; i < to; ++i) sum = add_sat32(sum, abs_sat32(x[i]));
  return sum;
}

int32_t vocis::record::portable::next_overload(const int32_t* w, int32_t from, int32_t to) {
  while (from < to && w[from] >= -32768 && w[from] <= 32767) ++from;
  return from;
}
