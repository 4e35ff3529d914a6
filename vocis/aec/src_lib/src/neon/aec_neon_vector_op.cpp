// The echo canceller's spectrum operations four values at a time. Each lane does what the
// portable loop does to its value: 64-bit products with saturating sums and rounding, saturating
// narrowing shifts, CLS for the headroom, and single-precision squares that never meet a
// denormal (the parts are normalised integers), so the vector unit's flush-to-zero changes
// nothing and every result is the portable one to the bit.
#include <arm_neon.h>

#include "vocis/aec/src_lib/src/neon/aec_neon_basic_op.h"

namespace vocis::aec::neon {
namespace {

constexpr int32_t kStep = 4;

int32_t whole_steps(int32_t n) { return n <= 0 ? 0 : n / kStep * kStep; }

struct quad {
  int32x4_t re, im;
};

quad load(const int32_t* p) {
  const int32x4x2_t v = vld2q_s32(p);
  return {v.val[0], v.val[1]};
}
void store(int32_t* p, quad q) { vst2q_s32(p, int32x4x2_t{{q.re, q.im}}); }

// sat(R(a*b -+ c*d) >> Shift) of the 64-bit products, saturating the sum as the portable code.
template <int Shift, bool Minus>
int32x4_t product_sum(int32x4_t a, int32x4_t b, int32x4_t c, int32x4_t d) {
  const auto half = [](int64x2_t p, int64x2_t q) {
    return vqrshrn_n_s64(Minus ? vqsubq_s64(p, q) : vqaddq_s64(p, q), Shift);
  };
  return vcombine_s32(half(vmull_s32(vget_low_s32(a), vget_low_s32(b)),
                           vmull_s32(vget_low_s32(c), vget_low_s32(d))),
                      half(vmull_s32(vget_high_s32(a), vget_high_s32(b)),
                           vmull_s32(vget_high_s32(c), vget_high_s32(d))));
}

// A block-floating-point value per lane: m * 2^-q.
struct scaled {
  int32x4_t m, q;
};

scaled renormalised(int32x4_t m, int32x4_t q) {
  const int32x4_t c = vclsq_s32(m);
  return {vshlq_s32(m, c), vaddq_s32(q, c)};
}

// shr32: an arithmetic right shift by n >= 0, at most 31.
int32x4_t shr(int32x4_t v, int32x4_t n) { return vshlq_s32(v, vnegq_s32(vminq_s32(n, vdupq_n_s32(31)))); }

// sat(R(m * f) >> 15) with f a Q15 factor per lane.
int32x4_t scale_q15(int32x4_t m, int32x4_t f) {
  return vcombine_s32(vqrshrn_n_s64(vmull_s32(vget_low_s32(m), vget_low_s32(f)), 15),
                      vqrshrn_n_s64(vmull_s32(vget_high_s32(m), vget_high_s32(f)), 15));
}

// The stored value smoothed toward the input by alpha (Q15), exponents aligned and the sum
// renormalised; the exponent leaves saturated to 16 bits.
void smooth(int32x4_t& acc, int16x4_t& q_acc, scaled input, int32x4_t alpha) {
  const int32x4_t q_stored = vmovl_s16(q_acc);
  const int32x4_t q = vminq_s32(q_stored, input.q);
  const int32x4_t old_part = shr(scale_q15(acc, alpha), vsubq_s32(q_stored, q));
  const int32x4_t new_part =
      shr(scale_q15(input.m, vsubq_s32(vdupq_n_s32(32767), alpha)), vsubq_s32(input.q, q));
  const scaled s = renormalised(vqaddq_s32(old_part, new_part), q);
  acc = s.m;
  q_acc = vqmovn_s32(s.q);
}

// |x|^2 from the parts normalised by their common headroom, in single precision.
scaled energy(quad x, int32_t q_in) {
  const int32x4_t h = vminq_s32(vclsq_s32(x.re), vclsq_s32(x.im));
  const float32x4_t re = vcvtq_f32_s32(vshlq_s32(x.re, h));
  const float32x4_t im = vcvtq_f32_s32(vshlq_s32(x.im, h));
  const float32x4_t e = vmulq_n_f32(vaddq_f32(vmulq_f32(re, re), vmulq_f32(im, im)), 0x1p-32f);
  const int32x4_t q = vaddq_s32(vshlq_n_s32(h, 1), vdupq_n_s32(2 * q_in - 32));
  return renormalised(vcvtq_s32_f32(e), q);
}

// One component of a * conj(b) normalised before rounding: sat(R((sum << shift) >> 32)) with the
// shift the factors' headroom allows, of exponent shift + 2 q_in - 32.
template <bool Minus>
scaled normalised_sum(int32x4_t a, int32x4_t b, int32x4_t c, int32x4_t d, int32x4_t shift,
                      int32_t q_in) {
  const auto half = [](int64x2_t p, int64x2_t q, int32x2_t n) {
    return vqrshrn_n_s64(vqshlq_s64(Minus ? vqsubq_s64(p, q) : vqaddq_s64(p, q), vmovl_s32(n)), 32);
  };
  const int32x4_t m = vcombine_s32(half(vmull_s32(vget_low_s32(a), vget_low_s32(b)),
                                        vmull_s32(vget_low_s32(c), vget_low_s32(d)),
                                        vget_low_s32(shift)),
                                   half(vmull_s32(vget_high_s32(a), vget_high_s32(b)),
                                        vmull_s32(vget_high_s32(c), vget_high_s32(d)),
                                        vget_high_s32(shift)));
  return {m, vaddq_s32(shift, vdupq_n_s32(2 * q_in - 32))};
}

struct scaled_quad {
  scaled re, im;
};

scaled_quad conj_product(quad a, quad b, int32_t q_in) {
  const int32x4_t bi = vqnegq_s32(b.im);
  const int32x4_t car = vclsq_s32(a.re), cai = vclsq_s32(a.im);
  const int32x4_t cbr = vclsq_s32(b.re), cbi = vclsq_s32(bi);
  return {normalised_sum<true>(a.re, b.re, a.im, bi,
                               vminq_s32(vaddq_s32(car, cbr), vaddq_s32(cai, cbi)), q_in),
          normalised_sum<false>(a.re, bi, a.im, b.re,
                                vminq_s32(vaddq_s32(car, cbi), vaddq_s32(cai, cbr)), q_in)};
}

}  // namespace

int32_t complex_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    const quad x = load(a + 2 * k), y = load(b + 2 * k);
    store(out + 2 * k, {product_sum<32, true>(x.re, y.re, x.im, y.im),
                        product_sum<32, false>(x.re, y.im, x.im, y.re)});
  }
  return done;
}

int32_t complex_mla(const int32_t* a, const int32_t* b, int32_t* acc, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    const quad x = load(a + 2 * k), y = load(b + 2 * k), s = load(acc + 2 * k);
    store(acc + 2 * k, {vqaddq_s32(s.re, product_sum<31, true>(x.re, y.re, x.im, y.im)),
                        vqaddq_s32(s.im, product_sum<31, false>(x.re, y.im, x.im, y.re))});
  }
  return done;
}

int32_t complex_conj_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    const quad x = load(a + 2 * k), y = load(b + 2 * k);
    const int32x4_t yi = vqnegq_s32(y.im);
    store(out + 2 * k, {product_sum<31, true>(x.re, y.re, x.im, yi),
                        product_sum<31, false>(x.re, yi, x.im, y.re)});
  }
  return done;
}

int32_t complex_conj_mult_q(const int32_t* a, const int32_t* b, int32_t* out, int16_t* q_out,
                            int32_t q_in, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    const scaled_quad p = conj_product(load(a + 2 * k), load(b + 2 * k), q_in);
    store(out + 2 * k, {p.re.m, p.im.m});
    vst2_s16(q_out + 2 * k, int16x4x2_t{{vqmovn_s32(p.re.q), vqmovn_s32(p.im.q)}});
  }
  return done;
}

int32_t complex_energy_f(const int32_t* x, int32_t* out, int32_t q_in, int16_t* q_out, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    const scaled e = energy(load(x + 2 * k), q_in);
    vst1q_s32(out + k, e.m);
    vst1_s16(q_out + k, vqmovn_s32(e.q));
  }
  return done;
}

int32_t smooth_dg_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
                    const int16_t* alpha, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    int32x4_t m = vld1q_s32(acc + k);
    int16x4_t q = vld1_s16(q_acc + k);
    smooth(m, q, {vld1q_s32(new_value + k), vmovl_s16(vld1_s16(q_new + k))},
           vmovl_s16(vld1_s16(alpha + k)));
    vst1q_s32(acc + k, m);
    vst1_s16(q_acc + k, q);
  }
  return done;
}

int32_t smooth_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
                 int16_t alpha, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    int32x4_t m = vld1q_s32(acc + k);
    int16x4_t q = vld1_s16(q_acc + k);
    smooth(m, q, {vld1q_s32(new_value + k), vmovl_s16(vld1_s16(q_new + k))}, vdupq_n_s32(alpha));
    vst1q_s32(acc + k, m);
    vst1_s16(q_acc + k, q);
  }
  return done;
}

int32_t complex_energy_smooth_f(const int32_t* x, int32_t* acc, int32_t q_in, int16_t* q_acc,
                                int16_t alpha, int32_t n) {
  const int32_t done = whole_steps(n);
  for (int32_t k = 0; k < done; k += 4) {
    int32x4_t m = vld1q_s32(acc + k);
    int16x4_t q = vld1_s16(q_acc + k);
    smooth(m, q, energy(load(x + 2 * k), q_in), vdupq_n_s32(alpha));
    vst1q_s32(acc + k, m);
    vst1_s16(q_acc + k, q);
  }
  return done;
}

int32_t complex_conj_mult_smooth_q(const int32_t* a, const int32_t* b, int32_t* acc, int32_t q_in,
                                   int16_t* q_acc, int16_t alpha, int32_t n) {
  const int32_t done = whole_steps(n);
  const int32x4_t a_q15 = vdupq_n_s32(alpha);
  for (int32_t k = 0; k < done; k += 4) {
    const scaled_quad p = conj_product(load(a + 2 * k), load(b + 2 * k), q_in);
    quad s = load(acc + 2 * k);
    int16x4x2_t q = vld2_s16(q_acc + 2 * k);
    smooth(s.re, q.val[0], p.re, a_q15);
    smooth(s.im, q.val[1], p.im, a_q15);
    store(acc + 2 * k, s);
    vst2_s16(q_acc + 2 * k, q);
  }
  return done;
}

}  // namespace vocis::aec::neon
