// The vector forms of the record noise reducer's analysis loops; every lane does the portable
// loop's operations, so the integers are the same.
#include <arm_neon.h>

#include "vocis/record/src_lib/src_neon/rnr_vector.h"

namespace vocis::record::neon {

// Four samples a step from each half of the window; the odd words are stored as zeros, and
// the energy's lanes wrap as the scalar sum does (wrapping addition is order free).
int32_t rnr_window(const int32_t* prev, const int32_t* cur, const int16_t* w, int32_t f,
                   int32_t* time, int32_t* energy) {
  const int32_t whole = f / 4 * 4;
  const int32x4_t zero = vdupq_n_s32(0);
  int32x4_t sum = zero;
  for (int32_t i = 0; i < whole; i += 4) {
    const int32x4_t p = vld1q_s32(prev + i), q = vld1q_s32(cur + i);
    const int32x4_t wp = vmovl_s16(vld1_s16(w + i)), wq = vmovl_s16(vld1_s16(w + f + i));
    vst2q_s32(time + 2 * i, int32x4x2_t{{vmulq_s32(p, wp), zero}});
    vst2q_s32(time + 2 * (f + i), int32x4x2_t{{vmulq_s32(q, wq), zero}});
    const int32x4_t ps = vshrq_n_s32(p, 5), qs = vshrq_n_s32(q, 5);
    sum = vmlaq_s32(vmlaq_s32(sum, ps, ps), qs, qs);
  }
  const int32x2_t pair = vadd_s32(vget_low_s32(sum), vget_high_s32(sum));
  *energy = static_cast<int32_t>(static_cast<uint32_t>(vget_lane_s32(pair, 0)) +
                                 static_cast<uint32_t>(vget_lane_s32(pair, 1)));
  return whole;
}

// The count clamped to -31 .. 31: a saturating left shift by 31 already saturates every value
// but 0 and -2^31 (which it keeps, as any larger count would), and an arithmetic right shift
// by 31 gives the sign as any larger one. vqshl by a negative count is the truncating right
// shift. The sum of the squares stays below 2^63: the real part is at most 2^31 - 1.
int32_t rnr_power(const int32_t* spectrum, int32_t e, int64_t* power, int32_t n) {
  const int32_t count = e > 31 ? -31 : e < -31 ? 31 : -e;
  const int32x4_t shift = vdupq_n_s32(count), one = vdupq_n_s32(1);
  const int32_t whole = n / 4 * 4;
  for (int32_t k = 0; k < whole; k += 4) {
    const int32x4x2_t v = vld2q_s32(spectrum + 2 * k);
    const int32x4_t re = vmaxq_s32(vqabsq_s32(vqshlq_s32(v.val[0], shift)), one);
    const int32x4_t im = vqshlq_s32(v.val[1], shift);
    const int64x2_t lo = vmlal_s32(vmull_s32(vget_low_s32(im), vget_low_s32(im)), vget_low_s32(re),
                                   vget_low_s32(re));
    const int64x2_t hi = vmlal_s32(vmull_s32(vget_high_s32(im), vget_high_s32(im)),
                                   vget_high_s32(re), vget_high_s32(re));
    vst1q_s64(power + k, lo);
    vst1q_s64(power + k + 2, hi);
  }
  return whole;
}

// The terms are never negative, so summing them saturating is the exact sum capped at
// 2^31 - 1: the lanes add in 64 bits and the cap comes last. vqdmull_s16 is sat32(2 a b).
int32_t rnr_energy16(const int32_t* x, int16_t* p, int32_t n, int32_t* energy) {
  const int32_t whole = n / 8 * 8;
  uint64x2_t sum = vdupq_n_u64(0);
  for (int32_t k = 0; k < whole; k += 8) {
    const int16x4_t a = vqmovn_s32(vld1q_s32(x + k)), b = vqmovn_s32(vld1q_s32(x + k + 4));
    vst1q_s16(p + k, vcombine_s16(a, b));
    sum = vpadalq_u32(sum, vreinterpretq_u32_s32(vqdmull_s16(a, a)));
    sum = vpadalq_u32(sum, vreinterpretq_u32_s32(vqdmull_s16(b, b)));
  }
  const uint64_t total = vgetq_lane_u64(sum, 0) + vgetq_lane_u64(sum, 1);
  *energy = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(total);
  return whole;
}

// Four bins a step from the bottom, their mirrors written from the top down: the bins read stay
// below n / 2 - 3 and the mirrors above it. Making -2^31 into -(2^31 - 1) is a maximum.
int32_t fft_mirror(record_fft_cpx_int32* bins, int32_t n, int32_t count) {
  auto reverse = [](int32x4_t v) {
    const int32x4_t r = vrev64q_s32(v);
    return vcombine_s32(vget_high_s32(r), vget_low_s32(r));
  };
  int32_t* words = &bins[0].r;
  const int32_t whole = count / 4 * 4;
  const int32x4_t floor = vdupq_n_s32(-0x7FFFFFFF);
  for (int32_t j = 0; j < whole; j += 4) {
    int32x4x2_t v = vld2q_s32(words + 2 * (1 + j));
    v.val[1] = vmaxq_s32(v.val[1], floor);
    vst2q_s32(words + 2 * (1 + j), v);
    vst2q_s32(words + 2 * (n - 4 - j),
              int32x4x2_t{{reverse(v.val[0]), reverse(vnegq_s32(v.val[1]))}});
  }
  return whole;
}

// Four words a step from the top: a step reads words t .. t + 3 before writing 2t .. 2t + 7,
// and what the steps above wrote starts at 2t + 8, past them.
int32_t fft_spread(int32_t* words, int32_t n) {
  const int32_t whole = n / 4 * 4;
  const int32x4_t zero = vdupq_n_s32(0);
  for (int32_t t = n - 4; t >= n - whole; t -= 4)
    vst2q_s32(words + 2 * t, int32x4x2_t{{vld1q_s32(words + t), zero}});
  return whole;
}

}  // namespace vocis::record::neon
