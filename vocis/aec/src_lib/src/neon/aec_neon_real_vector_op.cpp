// The echo canceller's real-word and spectrum-power loops four values at a time. Shift counts are
// clamped where the portable shifts clamp theirs (the vector shifts read a signed low byte), the
// 64-bit products are exact and their rounding narrows saturate as the portable code does, and the
// single-precision lanes only ever hold normalised parts or integers, never a denormal, so the
// vector unit's flush-to-zero changes nothing.
#include <arm_neon.h>

#include <algorithm>

#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"

namespace vocis::aec::neon {
namespace {

constexpr int32_t kStep = 4;

int32_t whole_steps(int32_t n) { return n <= 0 ? 0 : n / kStep * kStep; }

// Element-wise loops take 16 words a turn where they can: one 4-way interleaving load and store
// move them (the lanes' order does not matter to an element-wise operation), so the loop's own
// count and branch no longer weigh as much as the work. `wide` does words i .. i + 15, `narrow`
// words i .. i + 3.
template <class Wide, class Narrow>
void by_sixteen(int32_t done, Wide wide, Narrow narrow) {
  // done must be a multiple of four, or the second loop would run past it. For done = 28, wide
  // runs at 0 and narrow at 16, 20 and 24.
  int32_t i = 0;
  for (; i + 16 <= done; i += 16) wide(i);
  for (; i < done; i += kStep) narrow(i);
}

template <class F>
int32x4x4_t each(int32x4x4_t v, F f) {
  for (auto& lane : v.val) lane = f(lane);
  return v;
}

bool any_lane(uint32x4_t v) {
  const uint32x2_t any = vorr_u32(vget_low_u32(v), vget_high_u32(v));
  return (vget_lane_u32(any, 0) | vget_lane_u32(any, 1)) != 0;
}

// The swap within each half turns a b c d into b a d c, and exchanging the halves then gives d c b
// a.
int32x4_t reversed(int32x4_t v) {
  const int32x4_t r = vrev64q_s32(v);
  return vcombine_s32(vget_high_s32(r), vget_low_s32(r));
}

// p = |x|^2 of four complex values from parts normalised by their common headroom h.
struct power {
  int32x4_t p, h;
};
power power_of(const int32_t* x) {
  const int32x4x2_t v = vld2q_s32(x);
  // The smaller headroom keeps the larger part from overflowing and puts both squares at one
  // scale. Two parts of -2^31 give 2^63 * 2^-32 = 2^31, which the conversion saturates to 2^31 -
  // 1.
  const int32x4_t h = vminq_s32(vclsq_s32(v.val[0]), vclsq_s32(v.val[1]));
  const float32x4_t re = vcvtq_f32_s32(vshlq_s32(v.val[0], h));
  const float32x4_t im = vcvtq_f32_s32(vshlq_s32(v.val[1], h));
  return {vcvtq_s32_f32(vmulq_n_f32(vaddq_f32(vmulq_f32(re, re), vmulq_f32(im, im)), 0x1p-32f)), h};
}

// sat(v * 2^n), the right shift (n < 0) arithmetic, n clamped as shift_sat32 does.
int32x4_t shift_sat(int32x4_t v, int32x4_t n) {
  // Without the clamp a count of -200 would be read from its low byte as +56 and shift left. At
  // -31 only the sign is left, 0 or -1.
  return vqshlq_s32(v, vmaxq_s32(vminq_s32(n, vdupq_n_s32(31)), vdupq_n_s32(-31)));
}

int32x4_t square_f(int32x4_t v) {
  const float32x4_t f = vcvtq_f32_s32(v);
  return vcvtq_s32_f32(vmulq_n_f32(vmulq_f32(f, f), 0x1p-32f));
}

}  // namespace

int32_t headroom(const int32_t* v, int32_t n, int32_t& h) {
  const int32_t done = whole_steps(n);
  // With no whole step h stays as given. Otherwise it is updated before the return, so the caller
  // must finish this call before it passes h to the portable tail; within one argument list that
  // order is not fixed.
  if (done == 0) return 0;
  int32x4_t m = vdupq_n_s32(h);
  by_sixteen(
      done,
      [&](int32_t i) {
        const int32x4x4_t x = vld4q_s32(v + i);
        m = vminq_s32(m, vminq_s32(vminq_s32(vclsq_s32(x.val[0]), vclsq_s32(x.val[1])),
                                   vminq_s32(vclsq_s32(x.val[2]), vclsq_s32(x.val[3]))));
      },
      [&](int32_t i) { m = vminq_s32(m, vclsq_s32(vld1q_s32(v + i))); });
  int32x2_t p = vpmin_s32(vget_low_s32(m), vget_high_s32(m));
  p = vpmin_s32(p, p);
  h = vget_lane_s32(p, 0);
  return done;
}

int32_t shift_wrap(int32_t* v, int32_t shift, int32_t n) {
  const int32_t done = whole_steps(n);
  // The upper clamp is 32, not 31 as in the saturating kernels, because a wrapping left shift by
  // 32 or more must leave 0, while 31 would still keep the lowest bit. To the right, 31 already
  // leaves only the sign.
  const int32x4_t count = vdupq_n_s32(std::clamp(shift, -31, 32));
  const auto shifted = [&](int32x4_t x) { return vshlq_s32(x, count); };
  by_sixteen(
      done, [&](int32_t i) { vst4q_s32(v + i, each(vld4q_s32(v + i), shifted)); },
      [&](int32_t i) { vst1q_s32(v + i, shifted(vld1q_s32(v + i))); });
  return done;
}

int32_t add_shifted_sat(int32_t* acc, const int32_t* v, int32_t shift, int32_t n) {
  const int32_t done = whole_steps(n);
  // Counts above 31 add nothing: at 31 a positive word has saturated and -1 has reached exactly
  // -2^31, the limit itself. The shifted word saturates before the sum does, in the portable
  // order.
  const int32x4_t count = vdupq_n_s32(std::clamp(shift, -31, 31));
  by_sixteen(
      done,
      [&](int32_t i) {
        int32x4x4_t a = vld4q_s32(acc + i);
        const int32x4x4_t x = vld4q_s32(v + i);
        for (int l = 0; l < 4; ++l) a.val[l] = vqaddq_s32(a.val[l], vqshlq_s32(x.val[l], count));
        vst4q_s32(acc + i, a);
      },
      [&](int32_t i) {
        vst1q_s32(acc + i, vqaddq_s32(vld1q_s32(acc + i), vqshlq_s32(vld1q_s32(v + i), count)));
      });
  return done;
}

// Reads values 1 .. done and writes n - done .. n - 1; the two ranges stay apart while 2 * count <
// n. The answer is a count, not an index, so the tail starts at 1 + done.
int32_t mirror_conj(int32_t* pairs, int32_t n, int32_t count) {
  const int32_t done = whole_steps(count);
  int32_t k = 1;
  // Eight values: the even ones in lanes 0 and 1, the odd ones in lanes 2 and 3.
  for (; k + 8 <= 1 + done; k += 8) {
    // The lowest target, n - k - 7, mirrors the last source, k + 7, which sits in the odd lanes;
    // so those are stored first, and each lane is reversed. For n = 32 and k = 1, values 1 .. 8
    // fill 31 down to 24.
    const int32x4x4_t v = vld4q_s32(pairs + 2 * k);
    vst4q_s32(pairs + 2 * (n - k - 7),
              int32x4x4_t{{reversed(v.val[2]), reversed(vqnegq_s32(v.val[3])), reversed(v.val[0]),
                           reversed(vqnegq_s32(v.val[1]))}});
  }
  if (k < 1 + done) {
    const int32x4x2_t v = vld2q_s32(pairs + 2 * k);
    vst2q_s32(pairs + 2 * (n - k - 3),
              int32x4x2_t{{reversed(v.val[0]), reversed(vqnegq_s32(v.val[1]))}});
  }
  return done;
}

int32_t window16(const int16_t* x, const int16_t* w, int32_t* out, int32_t s, int32_t n) {
  // Outside 0 .. 15 nothing is written and the portable loop takes all n. Inside, s - 15 is zero
  // or negative, so vshlq_s32 shifts right and rounds down, as >> does.
  if (s < 0 || s > 15) return 0;
  const int32_t done = whole_steps(n);
  const int32x4_t count = vdupq_n_s32(s - 15);
  for (int32_t i = 0; i < done; i += 4)
    vst1q_s32(out + i, vshlq_s32(vmull_s16(vld1_s16(w + i), vld1_s16(x + i)), count));
  return done;
}

int32_t window32(const int32_t* x, const int16_t* w, int32_t* out, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t i = 0; i < done; i += 4) {
    const int32x4_t wv = vmovl_s16(vld1_s16(w + i)), xv = vld1q_s32(x + i);
    vst1q_s32(out + i,
              vcombine_s32(vqrshrn_n_s64(vmull_s32(vget_low_s32(wv), vget_low_s32(xv)), 15),
                           vqrshrn_n_s64(vmull_s32(vget_high_s32(wv), vget_high_s32(xv)), 15)));
  }
  return done;
}

int32_t floor_at_one(int32_t* v, int32_t n) {
  const int32_t done = whole_steps(n);
  const auto floored = [](int32x4_t x) {
    // The mask is all ones for a zero word and becomes 1 when shifted down by 31, so the OR
    // changes zeros and leaves the rest alone, negatives included.
    const uint32x4_t zero = vceqq_s32(x, vdupq_n_s32(0));
    return vorrq_s32(x, vreinterpretq_s32_u32(vshrq_n_u32(zero, 31)));
  };
  by_sixteen(
      done, [&](int32_t i) { vst4q_s32(v + i, each(vld4q_s32(v + i), floored)); },
      [&](int32_t i) { vst1q_s32(v + i, floored(vld1q_s32(v + i))); });
  return done;
}

int32_t scale_window_shifted(const int32_t* x, const int16_t* w, int32_t* out, int32_t shift,
                             int32_t n) {
  if (shift < -63 || shift > 63) return 0;
  const int32_t done = whole_steps(n);
  const int64x2_t count = vdupq_n_s64(shift);
  const auto half = [&](int32x2_t a, int32x2_t b) {
    // A negative shift drops its bits before the rounding, so they do not count in it; the order
    // must stay as it is. With x = 1000, w = 16384 and shift = 2 the product becomes 65536000, and
    // the narrowing by 16 gives 1000.
    return vqrshrn_n_s64(vqshlq_s64(vmull_s32(a, b), count), 16);
  };
  for (int32_t i = 0; i < done; i += 4) {
    const int32x4_t xv = vld1q_s32(x + i), wv = vmovl_s16(vld1_s16(w + i));
    vst1q_s32(out + i, vcombine_s32(half(vget_low_s32(xv), vget_low_s32(wv)),
                                    half(vget_high_s32(xv), vget_high_s32(wv))));
  }
  return done;
}

int32_t block_power(const int32_t* x, int32_t* m, int16_t* q, int32_t input_shift, int64_t& sum,
                    int32_t n) {
  const int32_t done = whole_steps(n);
  if (done == 0) return 0;
  const int32x4_t q_base = vdupq_n_s32(2 * input_shift - 33);
  const int32x4_t s_base = vdupq_n_s32(17 - 2 * input_shift);
  // Neighbouring powers are added into two 64-bit lanes, which gives the sum room beyond 32 bits.
  // Being an integer sum, it does not depend on the order of the bins.
  int64x2_t acc = vdupq_n_s64(0);
  for (int32_t k = 0; k < done; k += 4) {
    const power e = power_of(x + 2 * k);
    const int32x4_t h2 = vshlq_n_s32(e.h, 1);
    if (m != nullptr) {
      vst1q_s32(m + k, e.p);
      vst1_s16(q + k, vmovn_s32(vaddq_s32(h2, q_base)));
    }
    acc = vpadalq_s32(acc, shift_sat(e.p, vsubq_s32(s_base, h2)));
  }
  sum += vgetq_lane_s64(acc, 0) + vgetq_lane_s64(acc, 1);
  return done;
}

int32_t far_energy(const int32_t* x, int32_t* sxx, int32_t input_shift, int32_t n) {
  const int32_t done = whole_steps(n);
  const int32x4_t s_base = vdupq_n_s32(2 * (9 - input_shift));
  for (int32_t k = 0; k < done; k += 4) {
    const power e = power_of(x + 2 * k);
    const int32x4_t scaled = shift_sat(e.p, vsubq_s32(s_base, vshlq_n_s32(e.h, 1)));
    // The weights over 2^15 are about 0.9 and 0.1. An old value of 1000 and a fresh one of 2000
    // give 36044000 / 32768 = 1099.98, stored as 1099 because the conversion truncates.
    const float32x4_t old = vmulq_n_f32(vcvtq_f32_s32(vld1q_s32(sxx + k)), 29490.0f);
    const float32x4_t fresh = vmulq_n_f32(vcvtq_f32_s32(scaled), 3277.0f);
    vst1q_s32(sxx + k, vcvtq_s32_f32(vmulq_n_f32(vaddq_f32(old, fresh), 0x1p-15f)));
  }
  return done;
}

int32_t energy_dq_f(const int32_t* x, const int32_t* q_in, int32_t* out, int32_t* q_out,
                    int32_t n) {
  const int32_t done = whole_steps(n);
  const int32x4_t most = vdupq_n_s32(31);
  for (int32_t k = 0; k < done; k += 4) {
    const int32x4x2_t v = vld2q_s32(x + 2 * k), qv = vld2q_s32(q_in + 2 * k);
    const int32x4_t q = vminq_s32(qv.val[0], qv.val[1]);
    // q is the smaller exponent, so neither count is negative and only the upper clamp is needed.
    // Exponents 10 and 20 shift the second square right by 20 and leave the first as it is.
    const int32x4_t nr = vminq_s32(vshlq_n_s32(vsubq_s32(qv.val[0], q), 1), most);
    const int32x4_t ni = vminq_s32(vshlq_n_s32(vsubq_s32(qv.val[1], q), 1), most);
    const int32x4_t re = vshlq_s32(square_f(v.val[0]), vnegq_s32(nr));
    const int32x4_t im = vshlq_s32(square_f(v.val[1]), vnegq_s32(ni));
    vst1q_s32(out + k, vqaddq_s32(re, im));
    vst1q_s32(q_out + k, vsubq_s32(vshlq_n_s32(q, 1), vdupq_n_s32(32)));
  }
  return done;
}

int32_t gradient_parts(const int32_t* x, const int32_t* mi, const int32_t* qi, int32_t* gm,
                       int32_t* gq, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    const int32x4x2_t v = vld2q_s32(x + 2 * k);
    const int32x4_t m = vld1q_s32(mi + k), q = vld1q_s32(qi + k);
    int32x4x2_t out_m, out_q;
    for (int c = 0; c < 2; ++c) {
      const int32x4_t h = vclsq_s32(v.val[c]);
      const int32x4_t a = vshlq_s32(v.val[c], h);
      // Both factors are at most 2^31 in magnitude, so the rounded upper half is at most 2^30. For
      // x = 3, h is 29, and m = 2^30 gives 3 * 2^59 >> 32 = 3 * 2^27.
      out_m.val[c] = vcombine_s32(vqrshrn_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(m)), 32),
                                  vqrshrn_n_s64(vmull_s32(vget_high_s32(a), vget_high_s32(m)), 32));
      // A zero part has a headroom of 31 and so an exponent that says nothing about it;
      // nonzero_min_exponent passes over such parts.
      out_q.val[c] = vaddq_s32(h, q);
    }
    vst2q_s32(gm + 2 * k, out_m);
    vst2q_s32(gq + 2 * k, out_q);
  }
  return done;
}

int32_t scale_parts_f(int32_t* pairs, const int32_t* r, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    int32x4x2_t v = vld2q_s32(pairs + 2 * k);
    const float32x4_t f = vcvtq_f32_s32(vld1q_s32(r + k));
    for (int c = 0; c < 2; ++c)
      v.val[c] = vcvtq_s32_f32(vmulq_n_f32(vmulq_f32(vcvtq_f32_s32(v.val[c]), f), 0x1p-32f));
    vst2q_s32(pairs + 2 * k, v);
  }
  return done;
}

int32_t nonzero_min_exponent(const int32_t* m, const int32_t* q, int32_t n, int32_t& q_min) {
  const int32_t done = whole_steps(n);
  if (done == 0) return 0;
  const int32x4_t none = vdupq_n_s32(INT32_MAX);
  int32x4_t least = vdupq_n_s32(q_min);
  for (int32_t w = 0; w < done; w += 4) {
    const uint32x4_t zero = vceqq_s32(vld1q_s32(m + w), vdupq_n_s32(0));
    // A zero mantissa offers INT32_MAX, which cannot lower the minimum, so if all are zero q_min
    // keeps the value it came with.
    least = vminq_s32(least, vbslq_s32(zero, none, vld1q_s32(q + w)));
  }
  int32x2_t p = vpmin_s32(vget_low_s32(least), vget_high_s32(least));
  p = vpmin_s32(p, p);
  q_min = vget_lane_s32(p, 0);
  return done;
}

int32_t align_exponents(const int32_t* m, const int32_t* q, int32_t q0, int32_t* out, int32_t n) {
  const int32_t done = whole_steps(n);
  const int32x4_t base = vdupq_n_s32(q0);
  for (int32_t w = 0; w < done; w += 4) {
    // A zero mantissa may have an exponent below q0, since the search for the least one skips it;
    // its negative count becomes 0 here instead of a left shift. The subtraction saturates so that
    // distant exponents cannot wrap round to a small count.
    const int32x4_t count =
        vmaxq_s32(vminq_s32(vqsubq_s32(vld1q_s32(q + w), base), vdupq_n_s32(31)), vdupq_n_s32(0));
    vst1q_s32(out + w, vshlq_s32(vld1q_s32(m + w), vnegq_s32(count)));
  }
  return done;
}

int32_t widen_sat(const int16_t* x, int32_t* out, int32_t shift, int32_t n) {
  // A negative shift leaves all samples to the portable loop. Counts above 31 can act as 31,
  // because there a nonzero sample has already reached its limit.
  if (shift < 0) return 0;
  const int32_t done = whole_steps(n);
  const int32x4_t count = vdupq_n_s32(std::min(shift, 31));
  for (int32_t i = 0; i < done; i += 4)
    vst1q_s32(out + i, vqshlq_s32(vmovl_s16(vld1_s16(x + i)), count));
  return done;
}

int32_t echo_error(int32_t* lo, int32_t* hi, const int16_t* near, int32_t* echo, int32_t* error,
                   int32_t y_shift, int32_t d_shift, int32_t n) {
  if (d_shift < 0) return 0;
  const int32_t done = whole_steps(n);
  const int32x4_t y_count = vdupq_n_s32(std::clamp(y_shift, -31, 31));
  const int32x4_t d_count = vdupq_n_s32(std::min(d_shift, 31));
  for (int32_t k = 0; k < done; k += 4) {
    // hi is loaded before the last store of the turn overwrites it with the error. y_shift may go
    // either way; d_shift may not, hence the check at the top.
    const int32x4_t y = vqshlq_s32(vld1q_s32(hi + k), y_count);
    const int32x4_t d = vqshlq_s32(vmovl_s16(vld1_s16(near + k)), d_count);
    const int32x4_t e = vqsubq_s32(d, y);
    vst1q_s32(echo + k, y);
    vst1q_s32(error + k, e);
    vst1q_s32(lo + k, vdupq_n_s32(0));
    vst1q_s32(hi + k, e);
  }
  return done;
}

int32_t overlap_add(const int32_t* overlap, const int32_t* work, int16_t* out, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4)
    vst1_s16(out + k, vqmovn_s32(vqaddq_s32(vld1q_s32(overlap + k), vld1q_s32(work + k))));
  return done;
}

// The 16-bit gain loops go eight values a turn.
int32_t weigh_gains(int16_t* gain, int16_t level, const int16_t* w, int32_t n) {
  const int32_t done = n <= 0 ? 0 : n / 8 * 8;
  const int16x8_t lv = vdupq_n_s16(level);
  const int16x4_t full = vdup_n_s16(32767);
  // The products are exact and the sums wrap, so the result is the portable one wherever that
  // one fits in 32 bits.
  const auto half = [&](int16x4_t g, int16x4_t low, int16x4_t wv) {
    // g * w is subtracted as a product because 32767 - w does not fit in 16 bits for a negative w.
    // Gain 20000, level 10000 and w = 16384 give 163840000 + 655340000 - 327680000 = 491500000,
    // and >> 15 gives 14999.
    int32x4_t acc = vmull_s16(low, wv);
    acc = vmlal_s16(acc, g, full);
    return vqshrn_n_s32(vmlsl_s16(acc, g, wv), 15);
  };
  for (int32_t k = 0; k < done; k += 8) {
    const int16x8_t g = vld1q_s16(gain + k), wv = vld1q_s16(w + k), low = vminq_s16(g, lv);
    vst1q_s16(gain + k, vcombine_s16(half(vget_low_s16(g), vget_low_s16(low), vget_low_s16(wv)),
                                     half(vget_high_s16(g), vget_high_s16(low), vget_high_s16(wv))));
  }
  return done;
}

int32_t over_drive_gains(const int16_t* c, const int16_t* bin, int16_t* od, int32_t n) {
  const int32_t done = n <= 0 ? 0 : n / 8 * 8;
  for (int32_t k = 0; k < done; k += 8) {
    const int16x8_t a = vld1q_s16(c + k), b = vld1q_s16(bin + k);
    // A c of 16384 returns bin unchanged; c = 20000 with bin = 32767 gives 39998, which the
    // narrowing clamps to 32767.
    vst1q_s16(od + k, vcombine_s16(vqshrn_n_s32(vmull_s16(vget_low_s16(a), vget_low_s16(b)), 14),
                                   vqshrn_n_s32(vmull_s16(vget_high_s16(a), vget_high_s16(b)), 14)));
  }
  return done;
}

int32_t min_gains(int16_t* gain, const int16_t* bound, int32_t n) {
  const int32_t done = n <= 0 ? 0 : n / 8 * 8;
  for (int32_t k = 0; k < done; k += 8)
    vst1q_s16(gain + k, vminq_s16(vld1q_s16(gain + k), vld1q_s16(bound + k)));
  return done;
}

int32_t apply_gain_f(int32_t* pairs, const int16_t* gain, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    int32x4x2_t v = vld2q_s32(pairs + 2 * k);
    const float32x4_t g = vcvtq_f32_s32(vmovl_s16(vld1_s16(gain + k)));
    for (auto& part : v.val)
      part = vcvtq_s32_f32(vmulq_n_f32(vmulq_f32(vcvtq_f32_s32(part), g), 0x1p-15f));
    vst2q_s32(pairs + 2 * k, v);
  }
  return done;
}

int32_t least_exponent(const int16_t* q, int32_t n, int32_t& q_min) {
  const int32_t done = n <= 0 ? 0 : n / 8 * 8;
  if (done == 0) return 0;
  // q_min is clamped to fit a 16-bit lane, and the last minimum, taken with the unclamped q_min,
  // restores one below -32768. Eight lanes need three pairwise minima.
  int16x8_t least = vdupq_n_s16(static_cast<int16_t>(std::clamp(q_min, -32768, 32767)));
  for (int32_t k = 0; k < done; k += 8) least = vminq_s16(least, vld1q_s16(q + k));
  int16x4_t p = vpmin_s16(vget_low_s16(least), vget_high_s16(least));
  p = vpmin_s16(p, p);
  p = vpmin_s16(p, p);
  q_min = std::min<int32_t>(q_min, vget_lane_s16(p, 0));
  return done;
}

int32_t aligned_sum(const int32_t* m, const int16_t* q, int32_t q0, int64_t& sum, int32_t n) {
  const int32_t done = whole_steps(n);
  if (done == 0) return 0;
  const int32x4_t base = vdupq_n_s32(q0);
  int64x2_t acc = vdupq_n_s64(0);
  for (int32_t k = 0; k < done; k += 4) {
    const int32x4_t count = vmaxq_s32(
        vminq_s32(vsubq_s32(vmovl_s16(vld1_s16(q + k)), base), vdupq_n_s32(31)), vdupq_n_s32(0));
    acc = vpadalq_s32(acc, vshlq_s32(vld1q_s32(m + k), vnegq_s32(count)));
  }
  sum += vgetq_lane_s64(acc, 0) + vgetq_lane_s64(acc, 1);
  return done;
}

int32_t coherence_gains(const int16_t* cde, int16_t* cxd, int16_t* gain, int32_t n) {
  const int32_t done = n <= 0 ? 0 : n / 8 * 8;
  for (int32_t k = 0; k < done; k += 8) {
    // x is both stored and compared, so the gain sees the new cxd. A second call on the same array
    // would turn values from 0 up back again.
    const int16x8_t x = vqsubq_s16(vdupq_n_s16(32767), vld1q_s16(cxd + k));
    vst1q_s16(cxd + k, x);
    vst1q_s16(gain + k, vminq_s16(vld1q_s16(cde + k), x));
  }
  return done;
}

// For q in -127 .. 126, 2^-q is a normal number, and so is |m| 2^-q for every m but 0 (whose
// product is an exact zero): no lane flushes, the conversion rounds to nearest as the scalar one
// does, and the product by a power of two rounds as ldexp.
int32_t values_of(const int32_t* m, const int16_t* q, float* out, int32_t n) {
  const int32_t done = whole_steps(n);
  const int32x4_t bias = vdupq_n_s32(127);
  uint32x4_t outside = vdupq_n_u32(0);
  for (int32_t k = 0; k < done; k += kStep) {
    const int32x4_t e = vmovl_s16(vld1_s16(q + k));
    // Adding 127 maps the allowed q to 0 .. 253 and a lower q to a huge unsigned number, so one
    // comparison tests both ends.
    outside = vorrq_u32(outside, vcgtq_u32(vreinterpretq_u32_s32(vaddq_s32(e, bias)),
                                           vdupq_n_u32(253)));
    // 127 - q placed at bit 23 is the float 2^-q: q = 3 gives 124, hence 0.125, and m = 20 becomes
    // 2.5.
    const float32x4_t p = vreinterpretq_f32_s32(vshlq_n_s32(vsubq_s32(bias, e), 23));
    vst1q_f32(out + k, vmulq_f32(vcvtq_f32_s32(vld1q_s32(m + k)), p));
  }
  // A flagged lane answers 0 although out has been written; the portable loop then starts at 0 and
  // overwrites it.
  return any_lane(outside) ? 0 : done;
}

// A nonzero m is 2^(31 - z) (1 + f 2^-32), z its leading zeros and f the bits below its leading
// one, so m 2^-q has the biased exponent 1054 - z - q: for q in -992 .. 1022 that is a normal
// number's, the double is exact and its bits are the sign, that exponent and f.
int32_t doubles_of(const int32_t* m, const int16_t* q, double* out, int32_t n) {
  const int32_t done = whole_steps(n);
  uint32x4_t outside = vdupq_n_u32(0);
  for (int32_t k = 0; k < done; k += kStep) {
    const int32x4_t v = vld1q_s32(m + k);
    const int32x4_t e = vmovl_s16(vld1_s16(q + k));
    outside = vorrq_u32(outside, vcgtq_u32(vreinterpretq_u32_s32(vaddq_s32(e, vdupq_n_s32(992))),
                                           vdupq_n_u32(2014)));
    const uint32x4_t mag = vreinterpretq_u32_s32(vabsq_s32(v));  // 2^31 for the least m
    const int32x4_t z = vreinterpretq_s32_u32(vclzq_u32(mag));
    // Shifting by z + 1 pushes the leading one out. For m = 5 and q = 1, z is 29, f is 0x40000000
    // and the exponent 1054 - 29 - 1 = 1024, which reads as 1.25 * 2 = 2.5.
    const uint32x4_t f = vshlq_u32(mag, vaddq_s32(z, vdupq_n_s32(1)));
    const int32x4_t biased = vsubq_s32(vsubq_s32(vdupq_n_s32(1054), z), e);
    const uint32x4_t sign = vandq_u32(vreinterpretq_u32_s32(v), vdupq_n_u32(0x80000000u));
    const uint32x4_t nonzero = vtstq_u32(mag, mag);
    uint32x4x2_t words;
    // The low word takes the last 12 bits of f at its top, and the high word takes the first 20
    // below sign and exponent. vst2q_u32 puts each low word first, the little-endian order of a
    // double.
    words.val[0] = vandq_u32(vshlq_n_u32(f, 20), nonzero);
    words.val[1] = vandq_u32(
        vorrq_u32(vorrq_u32(sign, vshlq_n_u32(vreinterpretq_u32_s32(biased), 20)),
                  vshrq_n_u32(f, 12)),
        nonzero);
    vst2q_u32(reinterpret_cast<uint32_t*>(out + k), words);
  }
  return any_lane(outside) ? 0 : done;
}

// Read as signed words, the positive normal numbers are 2^23 .. 0x7F7FFFFF, whose parts are the
// bits; the words at or below 0 and above the infinity's (negatives, zeros, NaNs) store zeros.
int32_t store_values(const float* v, int32_t* m, int16_t* q, int32_t n) {
  const int32_t done = whole_steps(n);
  const uint32x4_t inf = vdupq_n_u32(0x7F800000u);
  uint32x4_t outside = vdupq_n_u32(0);
  for (int32_t k = 0; k < done; k += kStep) {
    const uint32x4_t b = vreinterpretq_u32_f32(vld1q_f32(v + k));
    // Subtracting 1 wraps a zero to the largest word, so one comparison finds the patterns 1 ..
    // 0x7FFFFF and leaves zero out.
    const uint32x4_t denormal = vcltq_u32(vsubq_u32(b, vdupq_n_u32(1)), vdupq_n_u32(0x7FFFFFu));
    outside = vorrq_u32(outside, vorrq_u32(denormal, vceqq_u32(b, inf)));
    const uint32x4_t normal =
        vcltq_u32(vsubq_u32(b, vdupq_n_u32(0x800000u)), vdupq_n_u32(0x7F000000u));
    const uint32x4_t mantissa = vorrq_u32(vandq_u32(b, vdupq_n_u32(0x7FFFFFu)), vdupq_n_u32(0x800000u));
    // The 24-bit mantissa moves up by 6 to fill 30 bits, and the 156 below allows for it: 1.0 has
    // the exponent field 127, so m = 2^29 and q = 29.
    vst1q_s32(m + k, vreinterpretq_s32_u32(vandq_u32(vshlq_n_u32(mantissa, 6), normal)));
    const int32x4_t e = vsubq_s32(vdupq_n_s32(156), vreinterpretq_s32_u32(vshrq_n_u32(b, 23)));
    vst1_s16(q + k, vmovn_s32(vandq_s32(e, vreinterpretq_s32_u32(normal))));
  }
  return any_lane(outside) ? 0 : done;
}

// 32 words a turn through the sixteen upper double registers: one multiple load and one multiple
// store, which the intrinsics cannot express (their widest loads move 16 words in two halves).
int32_t copy_words(const int32_t* from, int32_t* to, int32_t n) {
  // An odd last word is left to the portable loop. For n = 71, 64 words go through the block
  // moves, 4 through a quad register and 2 through a double one, and 1 remains.
  const int32_t done = n <= 0 ? 0 : n & ~1;
  const int32_t* f = from;
  int32_t* t = to;
  // Each turn loads 32 words before it stores them, so the arrays must not overlap. The
  // instructions advance f and t themselves, and the memory clobber tells the compiler that they
  // touch words not named as operands.
  for (const int32_t* end = from + (done & ~31); f != end;)
    asm volatile("vldmia %0!, {d16-d31}\n\tvstmia %1!, {d16-d31}"
                 : "+r"(f), "+r"(t)
                 :
                 : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26",
                   "d27", "d28", "d29", "d30", "d31", "memory");
  for (const int32_t* end = from + (done & ~3); f != end; f += 4, t += 4) vst1q_s32(t, vld1q_s32(f));
  if (done & 2) vst1_s32(t, vld1_s32(f));
  return done;
}

// 16 words a store from eight cleared double registers, cleared and used within one statement.
int32_t zero_words(int32_t* v, int32_t n) {
  const int32_t done = n <= 0 ? 0 : n & ~1;
  int32_t* t = v;
  // The assembly loop stores and counts down before it tests, so it must not start with zero
  // turns: the count would pass 0 and the stores would go on.
  if (int32_t turns = done / 16; turns > 0)
    asm volatile(
        "vmov.i32 q8, #0\n\tvmov.i32 q9, #0\n\tvmov.i32 q10, #0\n\tvmov.i32 q11, #0\n"
        "1:\n\tvstmia %0!, {d16-d23}\n\tsubs %1, %1, #1\n\tbne 1b"
        : "+r"(t), "+r"(turns)
        :
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "cc", "memory");
  const int32x4_t z = vdupq_n_s32(0);
  for (int32_t* end = v + (done & ~3); t != end; t += 4) vst1q_s32(t, z);
  if (done & 2) vst1_s32(t, vget_low_s32(z));
  return done;
}

}  // namespace vocis::aec::neon
