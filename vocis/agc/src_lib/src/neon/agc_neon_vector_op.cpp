// The talk gain control's loops four 32-bit or eight 16-bit values at a time. Each lane does what
// the portable loop does to its value: saturating sums and doubling products, the rounded Q31
// product of the square root's Newton steps (vqrdmulh), exact 64-bit products narrowed with
// saturation, CLS for the normalisation, and table seeds fetched lane by lane.
#include <arm_neon.h>

#include <algorithm>

#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/common/agc_tracking_neon.h"
#include "vocis/common/neon_steps.h"

namespace vocis::agc::neon {
namespace {

using neon_steps::sat_count;
using neon_steps::whole_steps;
using neon_steps::wrap_count;

// sat((x * g) >> 10).
int32x4_t scale_q10(int32x4_t x, int32x4_t g) {
  // The products are formed in 64 bits, shifted with rounding down and only then narrowed with
  // saturation, so a large gain clips instead of changing sign. For x = 3000 and g = 512 the lane
  // gives 1536000 >> 10 = 1500.
  return vcombine_s32(vqshrn_n_s64(vmull_s32(vget_low_s32(x), vget_low_s32(g)), 10),
                      vqshrn_n_s64(vmull_s32(vget_high_s32(x), vget_high_s32(g)), 10));
}

}  // namespace

int32_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins,
                   int64_t& power) {
  return agc_tracking::neon::magnitudes(spectrum, m, shift, bins, power,
                                        g_vocis_agc_sqrt_table[0].data());
}

void divide4(const int32_t* a, const int32_t* b, int32_t q, int32_t* out) {
  // Both inputs are loaded in full before the store, so out may be the same array as a or b.
  vst1q_s32(out, agc_tracking::neon::divide_lanes(vld1q_s32(a), vld1q_s32(b), q));
}

int32_t smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                     int16_t y, int32_t bands) {
  return agc_tracking::neon::smooth_bands(noise, prev, mag, b2, y, bands);
}

int32_t estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                       const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                       int32_t bands) {
  return agc_tracking::neon::estimate_noise(min_bias, band_min, b, b2, flagged, noise, nsr, bands);
}

int32_t slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3],
                     int16_t& before) {
  return agc_tracking::neon::slide_smooth(src, dst, n, taps, before);
}

int32_t scale_bands(int32_t* spectrum, const int32_t* gains, int32_t bands) {
  int32_t k = 0;
  // The first 48 bands hold one bin each, and a vector holds two complex bins, so bands go in
  // pairs and the count is rounded down to even.
  for (const int32_t singles = std::min(bands, 48) & ~1; k < singles; k += 2) {
    const int32x2_t g = vld1_s32(gains + k);
    // Zipping the gains with themselves turns {g0, g1} into {g0, g0, g1, g1}, one copy for the
    // real and one for the imaginary word of each bin.
    const int32x2x2_t z = vzip_s32(g, g);
    int32_t* p = spectrum + 2 * k;
    vst1q_s32(p, scale_q10(vld1q_s32(p), vcombine_s32(z.val[0], z.val[1])));
  }
  // Fewer than 48 bands end here, possibly with an odd one left: for bands = 47 the answer is 46
  // and the portable loop does the last. The steps below rely on k being exactly 48.
  if (k < 48) return k;
  // Bands 48 to 63 span two bins each, so one vector is one band: band 48 starts at bin 48 and
  // band 49 at bin 50.
  for (const int32_t pairs_end = std::min(bands, 64); k < pairs_end; ++k) {
    int32_t* p = spectrum + 2 * (48 + 2 * (k - 48));
    vst1q_s32(p, scale_q10(vld1q_s32(p), vdupq_n_s32(gains[k])));
  }
  // From band 64 on each band spans four bins, or two vectors. The first starts at bin 48 + 16 * 2
  // = 80, the next at 84. No band is left over after this loop.
  for (; k < bands; ++k) {
    int32_t* p = spectrum + 2 * (80 + 4 * (k - 64));
    const int32x4_t g = vdupq_n_s32(gains[k]);
    vst1q_s32(p, scale_q10(vld1q_s32(p), g));
    vst1q_s32(p + 4, scale_q10(vld1q_s32(p + 4), g));
  }
  return k;
}

int32_t window16(int16_t* x, const int16_t* w, int32_t n) {
  const int32_t done = whole_steps(n, 8);
  for (int32_t i = 0; i < done; i += 8) {
    const int16x8_t a = vld1q_s16(x + i), b = vld1q_s16(w + i);
    // The narrowing shift rounds and saturates in one step, equal to the portable (product + (1 <<
    // 13)) >> 14 followed by sat16.
    vst1q_s16(x + i,
              vcombine_s16(vqrshrn_n_s32(vmull_s16(vget_low_s16(a), vget_low_s16(b)), 14),
                           vqrshrn_n_s32(vmull_s16(vget_high_s16(a), vget_high_s16(b)), 14)));
  }
  return done;
}

int32_t window32(int32_t* x, const int16_t* w, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  // vmulq keeps the low 32 bits as mul_wrap32 does, and vrshrq rounds without overflowing inside,
  // which matches the portable loop's split shift.
  for (int32_t i = 0; i < done; i += 4)
    vst1q_s32(x + i, vrshrq_n_s32(vmulq_s32(vld1q_s32(x + i), vmovl_s16(vld1_s16(w + i))), 14));
  return done;
}

int32_t peak16(const int16_t* x, int32_t n, int32_t& peak) {
  const int32_t done = whole_steps(n, 8);
  // vabs leaves -32768 negative, so it never raises the peak, as the portable loop skips it.
  int16x8_t acc = vdupq_n_s16(0);
  for (int32_t i = 0; i < done; i += 8) acc = vmaxq_s16(acc, vabsq_s16(vld1q_s16(x + i)));
  // Three pairwise maxima reduce eight lanes to four, two and one.
  int16x4_t m = vpmax_s16(vget_low_s16(acc), vget_high_s16(acc));
  m = vpmax_s16(m, m);
  m = vpmax_s16(m, m);
  peak = std::max<int32_t>(peak, vget_lane_s16(m, 0));
  return done;
}

int32_t sum16(const int16_t* x, int32_t n, int32_t& sum) {
  const int32_t done = whole_steps(n, 8);
  // Pairwise widening adds wrap in 32 bits, as the portable sum does.
  int32x4_t acc = vdupq_n_s32(0);
  for (int32_t i = 0; i < done; i += 8) acc = vpadalq_s16(acc, vld1q_s16(x + i));
  const int32x2_t p = vpadd_s32(vget_low_s32(acc), vget_high_s32(acc));
  // Added as unsigned because the total may wrap, which is undefined for signed integers.
  sum = static_cast<int32_t>(static_cast<uint32_t>(sum) +
                             static_cast<uint32_t>(vget_lane_s32(vpadd_s32(p, p), 0)));
  return done;
}

int32_t levels(const int16_t* x, int32_t n, Levels& s) {
  const int32_t done = whole_steps(n, 8);
  const int16x8_t zero = vdupq_n_s16(0);
  int32x4_t pos = vdupq_n_s32(0), neg = pos;
  uint32x4_t count = vdupq_n_u32(0);
  int16x8_t top = zero, bottom = zero;
  for (int32_t i = 0; i < done; i += 8) {
    const int16x8_t v = vld1q_s16(x + i);
    const uint16x8_t non_negative = vcgeq_s16(v, zero);
    // A true comparison sets all 16 bits, so shifting right by 15 leaves 1 for each non-negative
    // sample, ready to be added up as a count.
    count = vpadalq_u16(count, vshrq_n_u16(non_negative, 15));
    // The mask keeps the non-negative samples here and its complement keeps the negative ones
    // below; the lanes cleared add zero. So {5, -3, 0, 7, -1, -1, 2, -9} gives sums of 14 and -14.
    pos = vpadalq_s16(pos, vandq_s16(v, vreinterpretq_s16_u16(non_negative)));
    neg = vpadalq_s16(neg, vbicq_s16(v, vreinterpretq_s16_u16(non_negative)));
    // No sign mask is needed for the peaks: top and bottom start at zero, so a negative sample
    // can't raise one nor a positive sample lower the other.
    top = vmaxq_s16(top, v);
    bottom = vminq_s16(bottom, v);
  }
  const auto total = [](int32x4_t v) {
    const int32x2_t p = vpadd_s32(vget_low_s32(v), vget_high_s32(v));
    return vget_lane_s32(vpadd_s32(p, p), 0);
  };
  const int32_t counted = total(vreinterpretq_s32_u32(count));
  s.count_pos += counted;
  // Every sample is on one side or the other, so the negative count is what remains of those done.
  s.count_neg += done - counted;
  s.sum_pos += total(pos);
  s.sum_neg += total(neg);
  int16x4_t m = vpmax_s16(vget_low_s16(top), vget_high_s16(top));
  m = vpmax_s16(m, m);
  s.peak_pos = std::max<int32_t>(s.peak_pos, vget_lane_s16(vpmax_s16(m, m), 0));
  m = vpmin_s16(vget_low_s16(bottom), vget_high_s16(bottom));
  m = vpmin_s16(m, m);
  s.peak_neg = std::min<int32_t>(s.peak_neg, vget_lane_s16(vpmin_s16(m, m), 0));
  return done;
}

int32_t gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  const int32x4_t base = vdupq_n_s32(start), four = vdupq_n_s32(4);
  // vcreate fills the low lane from the low half of the constant, so k starts as {1, 2, 3, 4}, the
  // i + 1 of the first four samples.
  int32x4_t k = vcombine_s32(vcreate_s32(0x0000000200000001u), vcreate_s32(0x0000000400000003u));
  for (int32_t i = 0; i < done; i += 4, k = vaddq_s32(k, four)) {
    // Multiply and add both wrap in 32 bits, as mul_wrap32 and add_wrap32 do in the portable loop.
    const int32x4_t g = vaddq_s32(base, vshrq_n_s32(vmulq_n_s32(k, step), 5));
    const int32x4_t v = vld1q_s32(x + i);
    // The plain narrowing shift keeps the low 32 bits, as wrap32 does. The saturating form used in
    // scale_q10 would give different results for products that overflow.
    vst1q_s32(x + i, vcombine_s32(vshrn_n_s64(vmull_s32(vget_low_s32(g), vget_low_s32(v)), 10),
                                  vshrn_n_s64(vmull_s32(vget_high_s32(g), vget_high_s32(v)), 10)));
  }
  return done;
}

int32_t limit(const int32_t* x, int16_t* out, int16_t slope, int16_t offset, int32_t knee,
              int32_t n) {
  const int32_t done = whole_steps(n, 4);
  const int64x2_t c = vdupq_n_s64(2 * int64_t{offset});
  const int32x2_t k = vdup_n_s32(slope);
  const int32x4_t high = vdupq_n_s32(knee), low = vdupq_n_s32(-knee);
  // The line's 48-bit products less or plus the offset never leave 64 bits, so the saturating
  // 64-bit steps give the exact sums.
  const auto line = [&](int32x2_t v, bool above) {
    const int64x2_t p = vshrq_n_s64(vmull_s32(k, v), 14);
    return vqmovn_s64(above ? vqsubq_s64(p, c) : vqaddq_s64(p, c));
  };
  for (int32_t i = 0; i < done; i += 4) {
    const int32x4_t v = vld1q_s32(x + i);
    // Both lines are computed for all lanes, and the selects below then pick per lane, which
    // replaces the portable loop's branches.
    const int32x4_t down = vcombine_s32(line(vget_low_s32(v), true), line(vget_high_s32(v), true));
    const int32x4_t up = vcombine_s32(line(vget_low_s32(v), false), line(vget_high_s32(v), false));
    // The comparisons are strict, so a sample exactly at the knee passes unchanged. With a
    // non-negative knee no lane can meet both tests, and the second select keeps the first one's
    // choice where its own test fails.
    int32x4_t y = vbslq_s32(vcgtq_s32(v, high), down, v);
    y = vbslq_s32(vcltq_s32(v, low), up, y);
    vst1_s16(out + i, vqmovn_s32(y));
  }
  return done;
}

int32_t overlap_add(int32_t* x, int32_t* tail, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  for (int32_t i = 0; i < done; i += 4) {
    // The tail is read here before the next line overwrites it. Stores to x stay below index n and
    // the new tail is read from n upward, so no step sees words that another has changed.
    vst1q_s32(x + i, vqaddq_s32(vld1q_s32(x + i), vld1q_s32(tail + i)));
    vst1q_s32(tail + i, vld1q_s32(x + n + i));
  }
  return done;
}

int32_t widen(const int16_t* x, vocis_fft_sc32* out, int32_t s, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  // The count is built once for all lanes. vshlq shifts right when it is negative, so one loop
  // serves both directions.
  const int32x4_t count = wrap_count(s), zero = vdupq_n_s32(0);
  // vst2q interleaves its two vectors, so four samples become four complex values with zero
  // imaginary parts. This relies on re and im being adjacent 32-bit words, re first.
  for (int32_t i = 0; i < done; i += 4)
    vst2q_s32(&out[i].re, int32x4x2_t{{vshlq_s32(vmovl_s16(vld1_s16(x + i)), count), zero}});
  return done;
}

int32_t peak32(const int32_t* x, int32_t n, int32_t& peak) {
  return neon_steps::peak32(x, n, peak);
}

int32_t shift_sat(int32_t* x, int32_t s, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  const int32x4_t count = sat_count(s);
  // vqshlq saturates when shifting left and, for a negative count, shifts right arithmetically.
  for (int32_t i = 0; i < done; i += 4) vst1q_s32(x + i, vqshlq_s32(vld1q_s32(x + i), count));
  return done;
}

// The template flag is the one the portable loop uses, so both parts of the range negate the
// imaginary word alike.
int32_t mirror_conj(vocis_fft_sc32* c, int32_t n) { return neon_steps::mirror_conj<true>(c, n); }

int32_t real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n) {
  return neon_steps::real_parts(c, out, s, n);
}

}  // namespace vocis::agc::neon
