// The vector forms of the record chain's hot loops. Every lane does the portable loop's own
// operations: exact 64-bit products accumulated with wrap-around, the same roundings and
// saturations, so the results are the portable code's to the bit.
#include <arm_neon.h>

#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record::neon {

// Two outputs at a time share each load of four taps; a count of 4k + 2 ends on a pair.
int32_t agc_decimate(const int32_t* taps, int32_t count, const int32_t* x, int32_t* out,
                     int32_t n) {
  // The taps are consumed in fours and a final pair, so an odd count is declined and the caller
  // does all the work.
  if (count % 2 != 0) return 0;
  const int32_t whole = n / 2 * 2, quads = count / 4 * 4;
  for (int32_t i = 0; i < whole; i += 2) {
    // Each output moves three samples along the input, so the second output of the pair reads from
    // p + 3.
    const int32_t* p = x + 3 * i;
    int64x2_t y0 = vdupq_n_s64(0), y1 = y0;
    int32_t t = 0;
    for (; t < quads; t += 4) {
      const int32x4_t h = vld1q_s32(taps + t);
      const int32x4_t a = vld1q_s32(p + t), b = vld1q_s32(p + 3 + t);
      y0 = vmlal_s32(vmlal_s32(y0, vget_low_s32(h), vget_low_s32(a)), vget_high_s32(h),
                     vget_high_s32(a));
      y1 = vmlal_s32(vmlal_s32(y1, vget_low_s32(h), vget_low_s32(b)), vget_high_s32(h),
                     vget_high_s32(b));
    }
    if (t < count) {
      const int32x2_t h = vld1_s32(taps + t);
      y0 = vmlal_s32(y0, h, vld1_s32(p + t));
      y1 = vmlal_s32(y1, h, vld1_s32(p + 3 + t));
    }
    const int64x2_t y = vcombine_s64(vadd_s64(vget_low_s64(y0), vget_high_s64(y0)),
                                     vadd_s64(vget_low_s64(y1), vget_high_s64(y1)));
    // The shift by 14 floors, so a sum of 16383 gives 0 and -1 gives -1. The result is then
    // clamped to 16 bits, though it is stored in a 32-bit word.
    const int32x2_t wide = vqmovn_s64(vshrq_n_s64(y, 14));
    vst1_s32(out + i, vget_low_s32(vmovl_s16(vqmovn_s32(vcombine_s32(wide, wide)))));
  }
  return whole;
}

// Strides 1 and 2, four words at a time.
int32_t block_peak(const int32_t* words, int32_t count, int32_t stride, int32_t* peak) {
  if (stride != 1 && stride != 2) return 0;
  const int32_t whole = count / 4 * 4;
  // Starting from the caller's peak lets blocks be chained. A peak already higher than the block
  // survives.
  int32x4_t top = vdupq_n_s32(*peak);
  for (int32_t i = 0; i < whole; i += 4) {
    const int32x4_t v = stride == 1 ? vld1q_s32(words + i) : vld2q_s32(words + 2 * i).val[0];
    // The saturating absolute value turns the most negative word into the largest positive one. A
    // plain one would leave it negative and it would lose the maximum.
    top = vmaxq_s32(top, vqabsq_s32(v));
  }
  const int32x2_t pair = vpmax_s32(vget_low_s32(top), vget_high_s32(top));
  *peak = vget_lane_s32(vpmax_s32(pair, pair), 0);
  return whole;
}

// The rounding shift right and the saturating shift left are the vector unit's own for counts
// within a word; other counts take the portable loop.
int32_t scale_words(const int32_t* src, int32_t stride, int32_t* dst, int32_t count, int32_t c) {
  if ((stride != 1 && stride != 2) || c > 31 || c < -31) return 0;
  const int32_t whole = count / 4 * 4;
  // A negative count makes the vector shift go right. With c = 2 a word of 7 becomes 2, rounded
  // from 1.75, and with c = -2 it becomes 28.
  const int32x4_t shift = vdupq_n_s32(-c);
  for (int32_t i = 0; i < whole; i += 4) {
    const int32x4_t v = stride == 1 ? vld1q_s32(src + i) : vld2q_s32(src + 2 * i).val[0];
    vst1q_s32(dst + i, c > 0 ? vrshlq_s32(v, shift) : vqshlq_s32(v, shift));
  }
  return whole;
}

// Right shifts of 1 .. 62 only: the products stay below 2^47, so the rounding addition never
// saturates and the vector unit's rounding shift is the same.
int32_t rnr_overlap_add(const int32_t* time, const int16_t* w, int32_t e, int32_t* tail,
                        int32_t* out, int32_t f) {
  // The 15 takes out the window's scale, where 32768 would be unity, and e adds the block's own
  // exponent.
  const int32_t shift = e + 15;
  if (shift < 1 || shift > 62) return 0;
  const int64x2_t right = vdupq_n_s64(-shift);
  auto synthesis = [&](const int32_t* x, const int16_t* window) {
    // The time samples are interleaved complex values, and only the real parts are kept.
    const int32x4_t v = vld2q_s32(x).val[0];
    const int32x4_t g = vmovl_s16(vld1_s16(window));
    const int64x2_t lo = vrshlq_s64(vmull_s32(vget_low_s32(v), vget_low_s32(g)), right);
    const int64x2_t hi = vrshlq_s64(vmull_s32(vget_high_s32(v), vget_high_s32(g)), right);
    return vcombine_s32(vqmovn_s64(lo), vqmovn_s64(hi));
  };
  const int32_t whole = f / 4 * 4;
  for (int32_t k = 0; k < whole; k += 4) {
    // The old tail must be added to the output before the next line replaces it. The first f
    // windowed samples complete this frame, and the second f become the tail for the following
    // call, so time and w must both cover 2f samples.
    vst1q_s32(out + k, vqaddq_s32(synthesis(time + 2 * k, w + k), vld1q_s32(tail + k)));
    vst1q_s32(tail + k, synthesis(time + 2 * (f + k), w + f + k));
  }
  return whole;
}

// One gain scales both parts of a bin, so its phase is kept apart from rounding. The doubled
// product plus 0x7FFF, shifted by 16, makes 32768 unity and rounds exact halves down: 3 at a gain
// of 16384 gives 1.
int32_t rnr_weigh(int32_t* spectrum, const int32_t* gains, int32_t n) {
  const int64x2_t round = vdupq_n_s64(0x7FFF);
  auto weigh = [&](int32x4_t x, int32x4_t g) {
    const int64x2_t lo = vqaddq_s64(vqdmull_s32(vget_low_s32(x), vget_low_s32(g)), round);
    const int64x2_t hi = vqaddq_s64(vqdmull_s32(vget_high_s32(x), vget_high_s32(g)), round);
    return vcombine_s32(vqmovn_s64(vshrq_n_s64(lo, 16)), vqmovn_s64(vshrq_n_s64(hi, 16)));
  };
  const int32_t whole = n / 4 * 4;
  for (int32_t k = 0; k < whole; k += 4) {
    const int32x4x2_t v = vld2q_s32(spectrum + 2 * k);
    const int32x4_t g = vld1q_s32(gains + k);
    vst2q_s32(spectrum + 2 * k, int32x4x2_t{{weigh(v.val[0], g), weigh(v.val[1], g)}});
  }
  return whole;
}

// Fills the top of the spectrum with conjugates of the bottom. With n = 16 the first step reads
// bins 1 to 4 and writes bins 12 to 15 as the mirrors of 4, 3, 2, 1. The work is in place, and a
// count below n / 2 keeps the written bins clear of those read.
int32_t rnr_mirror(int32_t* spectrum, int32_t n, int32_t count) {
  auto reverse = [](int32x4_t v) {
    const int32x4_t r = vrev64q_s32(v);
    return vcombine_s32(vget_high_s32(r), vget_low_s32(r));
  };
  const int32_t whole = count / 4 * 4;
  for (int32_t j = 0; j < whole; j += 4) {
    const int32x4x2_t v = vld2q_s32(spectrum + 2 * (1 + j));
    const int32x4x2_t m{{reverse(v.val[0]), reverse(vqnegq_s32(v.val[1]))}};
    vst2q_s32(spectrum + 2 * (n - 4 - j), m);
  }
  return whole;
}

// The gains f - (i + 1) r in 64-bit lanes (|.| < 2^41 for frames up to 2^9), narrowed with
// saturation; the products exact, narrowed by a rounding shift of 15.
int32_t drc_ramp(const int32_t* x, int32_t f, int32_t r, int32_t* w, int32_t n) {
  if (n > 512) return 0;
  const int32_t whole = n / 4 * 4;
  // Each lane moves four samples per step. With f = 32768 and r = 100 the first gains are 32668,
  // 32568, 32468 and 32368, and the next step starts at 32268.
  const int64x2_t step = vdupq_n_s64(4 * int64_t{r});
  int64x2_t g01 = vcombine_s64(vdup_n_s64(int64_t{f} - r), vdup_n_s64(int64_t{f} - 2 * int64_t{r}));
  int64x2_t g23 = vcombine_s64(vdup_n_s64(int64_t{f} - 3 * int64_t{r}),
                               vdup_n_s64(int64_t{f} - 4 * int64_t{r}));
  for (int32_t i = 0; i < whole; i += 4) {
    const int32x4_t v = vld1q_s32(x + i);
    // Only the copy used in the product is saturated, and the ramp itself stays exact in its
    // 64-bit lanes.
    const int64x2_t lo = vmull_s32(vget_low_s32(v), vqmovn_s64(g01));
    const int64x2_t hi = vmull_s32(vget_high_s32(v), vqmovn_s64(g23));
    vst1q_s32(w + i,
              vcombine_s32(vqmovn_s64(vrshrq_n_s64(lo, 15)), vqmovn_s64(vrshrq_n_s64(hi, 15))));
    g01 = vsubq_s64(g01, step);
    g23 = vsubq_s64(g23, step);
  }
  return whole;
}

// Words beyond 16 bits clamp to the nearest limit, so 40000 becomes 32767.
int32_t saturate16(const int32_t* w, int16_t* out, int32_t n) {
  const int32_t whole = n / 8 * 8;
  for (int32_t i = 0; i < whole; i += 8)
    vst1q_s16(out + i,
              vcombine_s16(vqmovn_s32(vld1q_s32(w + i)), vqmovn_s32(vld1q_s32(w + i + 4))));
  return whole;
}

// Scales x in place, then records the magnitude of the scaled value rather than of the input. With
// d = 16384 a sample of -5 becomes -2 and its magnitude is 2.
int32_t drc_detect(int32_t* x, int32_t d, int32_t* magnitude, int32_t n) {
  const int32_t whole = n / 4 * 4;
  const int32x2_t g = vdup_n_s32(d);
  for (int32_t i = 0; i < whole; i += 4) {
    const int32x4_t v = vld1q_s32(x + i);
    const int32x4_t scaled = vcombine_s32(vqrshrn_n_s64(vmull_s32(vget_low_s32(v), g), 15),
                                          vqrshrn_n_s64(vmull_s32(vget_high_s32(v), g), 15));
    vst1q_s32(x + i, scaled);
    vst1q_s32(magnitude + i, vqabsq_s32(scaled));
  }
  return whole;
}

int32_t sum_abs(const int32_t* x, int32_t n, int32_t& sum) {
  const int32_t whole = n / 4 * 4;
  uint64x2_t acc = vdupq_n_u64(0);
  for (int32_t i = 0; i < whole; i += 4)
    acc = vpadalq_u32(acc, vreinterpretq_u32_s32(vqabsq_s32(vld1q_s32(x + i))));
  // Every term is >= 0, so the saturating running sum is the exact sum capped at the top.
  const uint64_t total = uint64_t(sum) + vgetq_lane_u64(acc, 0) + vgetq_lane_u64(acc, 1);
  // The running sum has to come in at zero or above: this test is unsigned, and a negative total
  // would look huge and come out as the cap.
  sum = total > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(total);
  return whole;
}

int32_t peak_abs16(const int16_t* x, int32_t n, int16_t& peak) {
  const int32_t whole = n / 8 * 8;
  // Seeding all lanes with the incoming peak carries it through the block. A sample of -32768
  // counts as 32767.
  int16x8_t acc = vdupq_n_s16(peak);
  for (int32_t i = 0; i < whole; i += 8) acc = vmaxq_s16(acc, vqabsq_s16(vld1q_s16(x + i)));
  int16x4_t m = vpmax_s16(vget_low_s16(acc), vget_high_s16(acc));
  m = vpmax_s16(m, m);
  peak = vget_lane_s16(vpmax_s16(m, m), 0);
  return whole;
}

int32_t square_sum16(const int16_t* x, int32_t n, int64_t& sum) {
  const int32_t whole = n / 8 * 8;
  int64x2_t acc = vdupq_n_s64(0);
  for (int32_t i = 0; i < whole; i += 8) {
    const int16x8_t v = vld1q_s16(x + i);
    // Two squares of -32768 add up to 2^31, one more than a signed word holds, so the pairs are
    // summed straight into 64-bit lanes.
    acc = vpadalq_s32(acc, vmull_s16(vget_low_s16(v), vget_low_s16(v)));
    acc = vpadalq_s32(acc, vmull_s16(vget_high_s16(v), vget_high_s16(v)));
  }
  sum += vgetq_lane_s64(acc, 0) + vgetq_lane_s64(acc, 1);
  return whole;
}

int32_t sum16(const int16_t* x, int32_t n, int32_t& sum) {
  const int32_t whole = n / 8 * 8;
  int32x4_t acc = vdupq_n_s32(0);
  for (int32_t i = 0; i < whole; i += 8) acc = vpadalq_s16(acc, vld1q_s16(x + i));
  // Sums modulo 2^32 in any order are the running wrapped sum.
  const uint32x4_t u = vreinterpretq_u32_s32(acc);
  // The addition is done unsigned because signed overflow is undefined in C++, while unsigned
  // wraps as intended.
  sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + vgetq_lane_u32(u, 0) +
                             vgetq_lane_u32(u, 1) + vgetq_lane_u32(u, 2) + vgetq_lane_u32(u, 3));
  return whole;
}

// Both comparisons are strict and independent, so a square above both limits counts twice, once in
// each total. With high = 100, a sample of 10 is not counted, but 11 and -11 are. The largest
// square, 2^30, still fits a signed lane.
int32_t count_squares_above(const int16_t* x, int32_t n, int32_t high, int32_t low,
                            int32_t& above_high, int32_t& above_low) {
  const int32_t whole = n / 4 * 4;
  const int32x4_t h = vdupq_n_s32(high), l = vdupq_n_s32(low);
  uint32x4_t count_h = vdupq_n_u32(0), count_l = count_h;
  for (int32_t i = 0; i < whole; i += 4) {
    const int16x4_t v = vld1_s16(x + i);
    const int32x4_t square = vmull_s16(v, v);
    count_h = vsubq_u32(count_h, vcgtq_s32(square, h));
    count_l = vsubq_u32(count_l, vcgtq_s32(square, l));
  }
  const uint32x2_t ch = vpadd_u32(vget_low_u32(count_h), vget_high_u32(count_h));
  const uint32x2_t cl = vpadd_u32(vget_low_u32(count_l), vget_high_u32(count_l));
  above_high += static_cast<int32_t>(vget_lane_u32(vpadd_u32(ch, ch), 0));
  above_low += static_cast<int32_t>(vget_lane_u32(vpadd_u32(cl, cl), 0));
  return whole;
}

// Returns an index, not a count: the start of the first group of four with a word outside the
// 16-bit range, or else the start of the short remainder. From 0 to 10 with an overload at 6 it
// returns 4, and with none it returns 8, so the caller must still test words from there on.
int32_t next_overload(const int32_t* w, int32_t from, int32_t to) {
  const uint32x4_t span = vdupq_n_u32(65535);
  // Adding 32768 maps the 16-bit range onto 0 to 65535, so one unsigned comparison tests both
  // ends: 32768 becomes 65536, and -32769 becomes the largest unsigned word.
  const int32x4_t bias = vdupq_n_s32(32768);
  int32_t i = from;
  for (; to - i >= 4; i += 4) {
    // w + 2^15 wraps for the largest words, as unsigned they still fall outside 0 .. 65535.
    const uint32x4_t outside =
        vcgtq_u32(vreinterpretq_u32_s32(vaddq_s32(vld1q_s32(w + i), bias)), span);
    const uint32x2_t any = vorr_u32(vget_low_u32(outside), vget_high_u32(outside));
    if ((vget_lane_u32(any, 0) | vget_lane_u32(any, 1)) != 0) break;
  }
  return i;
}

}  // namespace vocis::record::neon
