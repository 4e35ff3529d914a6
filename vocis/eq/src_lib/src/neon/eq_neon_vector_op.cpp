// The talk equaliser's loops four 32-bit values at a time. Each lane does what the portable loop
// does to its value: wrapping shifts and negation, saturating left shifts, saturated magnitudes,
// exact 64-bit products narrowed by keeping their low word, wrapping 64-bit sums.
#include <arm_neon.h>

#include <algorithm>

#include "vocis/common/neon_steps.h"
#include "vocis/eq/src_lib/src/neon/eq_neon_basic_op.h"

namespace vocis::eq::neon {
namespace {

using neon_steps::whole_steps;
using neon_steps::wrap_count;

// The low words of (x * g) >> 15, the product exact in 64 bits.
int32x4_t mul_shr15(int32x4_t x, int32x4_t g) {
  // The narrowing shift truncates and keeps the low 32 bits, as the portable >> 15 and wrap do; a
  // rounding or saturating form would differ from the tail.
  return vcombine_s32(vshrn_n_s64(vmull_s32(vget_low_s32(x), vget_low_s32(g)), 15),
                      vshrn_n_s64(vmull_s32(vget_high_s32(x), vget_high_s32(g)), 15));
}

}  // namespace

int32_t peak32(const int32_t* x, int32_t n, int32_t& peak) {
  return neon_steps::peak32(x, n, peak);
}

int32_t widen(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  // A negative count makes vshl shift right arithmetically, so one instruction serves both signs
  // of s. The instruction reads just the low byte of each count, so an unclamped 256 would act as
  // 0.
  const int32x4_t count = wrap_count(s), zero = vdupq_n_s32(0);
  for (int32_t i = 0; i < done; i += 4)
    vst2q_s32(&out[i].re, int32x4x2_t{{vshlq_s32(vld1q_s32(x + i), count), zero}});
  return done;
}

int32_t shift_pairs(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t pairs) {
  // Two pairs fill one vector of four words, so at most one pair is left for the tail.
  const int32_t done = whole_steps(pairs, 2);
  const int32x4_t count = wrap_count(s);
  for (int32_t k = 0; k < done; k += 2)
    vst1q_s32(&out[k].re, vshlq_s32(vld1q_s32(x + 2 * k), count));
  return done;
}

int32_t mirror_conj(vocis_fft_sc32* c, int32_t n) { return neon_steps::mirror_conj<false>(c, n); }

int32_t real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n) {
  return neon_steps::real_parts(c, out, s, n);
}

int32_t scale_bins(int32_t* spectrum, const int16_t* g, int32_t bins) {
  const int32_t done = whole_steps(bins, 4);
  for (int32_t k = 0; k < done; k += 4) {
    // The gains are widened to 32 bits so that each lane can enter the 32 x 32 to 64-bit multiply.
    const int32x4_t w = vmovl_s16(vld1_s16(g + k));
    int32_t* p = spectrum + 2 * k;
    // The de-interleaving load puts four real parts in one vector and four imaginary parts in the
    // other, so gain lane j meets both words of bin k + j. The matching store interleaves them
    // again.
    const int32x4x2_t v = vld2q_s32(p);
    vst2q_s32(p, int32x4x2_t{{mul_shr15(v.val[0], w), mul_shr15(v.val[1], w)}});
  }
  return done;
}

int32_t sum_squares(const int32_t* x, int32_t n, int64_t& sum) {
  const int32_t done = whole_steps(n, 4);
  // The two lanes hold partial sums modulo 2^64. Wrapping addition gives the same total in any
  // order, so splitting the sum over lanes still matches the portable loop.
  int64x2_t acc = vdupq_n_s64(0);
  for (int32_t i = 0; i < done; i += 4) {
    const int32x4_t v = vld1q_s32(x + i);
    acc = vmlal_s32(acc, vget_low_s32(v), vget_low_s32(v));
    acc = vmlal_s32(acc, vget_high_s32(v), vget_high_s32(v));
  }
  const uint64x2_t u = vreinterpretq_u64_s64(acc);
  // The lanes are added as unsigned values because signed overflow is undefined in C++. The result
  // is added to the incoming sum, which the caller must have set.
  sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + vgetq_lane_u64(u, 0) +
                             vgetq_lane_u64(u, 1));
  return done;
}

int32_t add_shift(const int32_t* a, const int32_t* b, int32_t* out, int32_t s, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  // NEON's right shift by an immediate needs a compile-time count, so a variable s is negated and
  // given to vshl. The clamp keeps the count a right shift of at most 31, so a negative s acts as
  // 0.
  const int32x4_t count = vdupq_n_s32(-std::clamp(s, 0, 31));
  for (int32_t i = 0; i < done; i += 4)
    vst1q_s32(out + i, vshlq_s32(vaddq_s32(vld1q_s32(a + i), vld1q_s32(b + i)), count));
  return done;
}

int32_t add3_shift(const int32_t* a, const int32_t* b, const int32_t* c, int32_t* out, int32_t s,
                   int32_t n) {
  const int32_t done = whole_steps(n, 4);
  const int32x4_t count = vdupq_n_s32(-std::clamp(s, 0, 31));
  for (int32_t i = 0; i < done; i += 4) {
    // Both additions wrap before the single shift. Shifting each term first would lose low bits
    // that the portable loop carries into the sum.
    const int32x4_t v = vaddq_s32(vaddq_s32(vld1q_s32(a + i), vld1q_s32(b + i)), vld1q_s32(c + i));
    vst1q_s32(out + i, vshlq_s32(v, count));
  }
  return done;
}

int32_t narrow_sat16(const int32_t* x, int16_t* out, int32_t n) {
  // Eight values make one full 16-bit output vector, so up to seven are left to the tail. The two
  // narrowing moves saturate: 40000 becomes 32767.
  const int32_t done = whole_steps(n, 8);
  for (int32_t i = 0; i < done; i += 8)
    vst1q_s16(out + i,
              vcombine_s16(vqmovn_s32(vld1q_s32(x + i)), vqmovn_s32(vld1q_s32(x + i + 4))));
  return done;
}

}  // namespace vocis::eq::neon
