// The radix-4 and radix-8 stage kernels four complex values at a time. Every lane operation is
// the scalar butterfly's own: wrapping or halving (floor) additions, 64-bit products accumulated
// with wrap-around and narrowed by a rounding shift of 31, and the saturating rounding doubling
// high multiply for sqrt(1/2), so the results are the portable kernels' to the bit. A stage
// whose run of contiguous values is no multiple of four takes the portable kernel.
#include <arm_neon.h>

#include <bit>

#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft::neon {
namespace {

// Four complex values, real and imaginary parts apart.
struct quad {
  int32x4_t re, im;
};

quad load(const cpx* p) {
  const int32x4x2_t v = vld2q_s32(&p->re);
  return {v.val[0], v.val[1]};
}

void store(cpx* p, quad q) { vst2q_s32(&p->re, int32x4x2_t{{q.re, q.im}}); }

// Four values 0, 1, 2, 3 apart by `stride` complex values.
quad gather(const cpx* p, int stride) {
  const int32x4_t lo = vcombine_s32(vld1_s32(&p[0].re), vld1_s32(&p[stride].re));
  const int32x4_t hi = vcombine_s32(vld1_s32(&p[2 * stride].re), vld1_s32(&p[3 * stride].re));
  const int32x4x2_t v = vuzpq_s32(lo, hi);
  return {v.val[0], v.val[1]};
}

template <Scaling Sc>
int32x4_t add(int32x4_t a, int32x4_t b) {
  if constexpr (Sc == Scaling::halving) return vhaddq_s32(a, b);
  return vaddq_s32(a, b);
}
template <Scaling Sc>
int32x4_t sub(int32x4_t a, int32x4_t b) {
  if constexpr (Sc == Scaling::halving) return vhsubq_s32(a, b);
  return vsubq_s32(a, b);
}
template <Scaling Sc>
quad add(quad a, quad b) {
  return {add<Sc>(a.re, b.re), add<Sc>(a.im, b.im)};
}
template <Scaling Sc>
quad sub(quad a, quad b) {
  return {sub<Sc>(a.re, b.re), sub<Sc>(a.im, b.im)};
}
template <Scaling Sc>
quad sub_i(quad a, quad b) {
  return {add<Sc>(a.re, b.im), sub<Sc>(a.im, b.re)};
}
template <Scaling Sc>
quad add_i(quad a, quad b) {
  return {sub<Sc>(a.re, b.im), add<Sc>(a.im, b.re)};
}

// R(p +- q) for the low and the high pair of lanes.
template <bool Minus>
int32x4_t round_pair(int32x4_t a, int32x4_t b, int32x4_t c, int32x4_t d) {
  int64x2_t lo = vmull_s32(vget_low_s32(a), vget_low_s32(b));
  int64x2_t hi = vmull_s32(vget_high_s32(a), vget_high_s32(b));
  if constexpr (Minus) {
    lo = vmlsl_s32(lo, vget_low_s32(c), vget_low_s32(d));
    hi = vmlsl_s32(hi, vget_high_s32(c), vget_high_s32(d));
  } else {
    lo = vmlal_s32(lo, vget_low_s32(c), vget_low_s32(d));
    hi = vmlal_s32(hi, vget_high_s32(c), vget_high_s32(d));
  }
  return vcombine_s32(vrshrn_n_s64(lo, 31), vrshrn_n_s64(hi, 31));
}

template <Direction D>
quad twiddle_product(quad x, quad w) {
  constexpr bool fwd = D == Direction::forward;
  return {round_pair<fwd>(w.re, x.re, w.im, x.im), round_pair<!fwd>(w.re, x.im, w.im, x.re)};
}

// The same with one twiddle {re, im} for all four values, taken as a lane operand so that a
// stage's three twiddles stay in three d registers.
template <bool Minus, int A, int B>
int32x4_t round_pair_lane(int32x4_t x, int32x4_t y, int32x2_t w) {
  int64x2_t lo = vmull_lane_s32(vget_low_s32(x), w, A);
  int64x2_t hi = vmull_lane_s32(vget_high_s32(x), w, A);
  if constexpr (Minus) {
    lo = vmlsl_lane_s32(lo, vget_low_s32(y), w, B);
    hi = vmlsl_lane_s32(hi, vget_high_s32(y), w, B);
  } else {
    lo = vmlal_lane_s32(lo, vget_low_s32(y), w, B);
    hi = vmlal_lane_s32(hi, vget_high_s32(y), w, B);
  }
  return vcombine_s32(vrshrn_n_s64(lo, 31), vrshrn_n_s64(hi, 31));
}

template <Direction D>
quad twiddle_product(quad x, int32x2_t w) {
  constexpr bool fwd = D == Direction::forward;
  return {round_pair_lane<fwd, 0, 1>(x.re, x.im, w), round_pair_lane<!fwd, 0, 1>(x.im, x.re, w)};
}

quad rotate_minus_i(quad b) {
  const int32x4_t re = vqrdmulhq_n_s32(b.re, 0x5A82799A), im = vqrdmulhq_n_s32(b.im, 0x5A82799A);
  return {vaddq_s32(re, im), vsubq_s32(im, re)};
}
quad rotate_plus_i(quad b) {
  const int32x4_t re = vqrdmulhq_n_s32(b.re, 0x5A82799A), im = vqrdmulhq_n_s32(b.im, 0x5A82799A);
  return {vsubq_s32(re, im), vaddq_s32(re, im)};
}

template <Direction D, Scaling Sc>
void radix4_combine(quad a0, quad t1, quad t2, quad t3, quad y[4]) {
  const quad s02 = sub<Sc>(a0, t2), d02 = add<Sc>(a0, t2);
  const quad s13 = add<Sc>(t1, t3), d13 = sub<Sc>(t1, t3);
  y[0] = sub<Sc>(s02, s13);
  y[2] = add<Sc>(s02, s13);
  y[D == Direction::forward ? 1 : 3] = add_i<Sc>(d02, d13);
  y[D == Direction::forward ? 3 : 1] = sub_i<Sc>(d02, d13);
}

}  // namespace

template <Direction D, Scaling Sc>
void radix4_fs(const Stage& st) {
  const int quarter = st.n / 4;
  if (quarter % 4 != 0) return fft::radix4_fs<D, Sc>(st);
  const cpx* const in = st.in;
  cpx* const out = st.out;
  for (int g = 0; g < quarter; g += 4) {
    const quad a0 = load(in + g), a1 = load(in + g + quarter);
    const quad a2 = load(in + g + 2 * quarter), a3 = load(in + g + 3 * quarter);
    const quad s02 = add<Sc>(a0, a2), d02 = sub<Sc>(a0, a2);
    const quad s13 = add<Sc>(a1, a3), d13 = sub<Sc>(a1, a3);
    store(out + g, add<Sc>(s02, s13));
    store(out + g + 2 * quarter, sub<Sc>(s02, s13));
    store(out + g + (D == Direction::forward ? 1 : 3) * quarter, sub_i<Sc>(d02, d13));
    store(out + g + (D == Direction::forward ? 3 : 1) * quarter, add_i<Sc>(d02, d13));
  }
}

template <Direction D, Scaling Sc>
void radix8_fs(const Stage& st) {
  const int eighth = st.n / 8;
  if (eighth % 4 != 0) return fft::radix8_fs<D, Sc>(st);
  const cpx* const in = st.in;
  cpx* const out = st.out;
  for (int g = 0; g < eighth; g += 4) {
    quad s[4], a[4];
    for (int q = 0; q < 4; ++q) {
      const quad lo = load(in + g + q * eighth), hi = load(in + g + (q + 4) * eighth);
      s[q] = add<Sc>(lo, hi);
      a[q] = sub<Sc>(lo, hi);
    }
    const quad e02 = add<Sc>(s[0], s[2]), f02 = sub<Sc>(s[0], s[2]);
    const quad e13 = add<Sc>(s[1], s[3]), f13 = sub<Sc>(s[1], s[3]);
    const quad u = sub_i<Sc>(a[0], a[2]), v = add_i<Sc>(a[0], a[2]);
    const quad b = rotate_minus_i(sub_i<Sc>(a[1], a[3]));
    const quad b_conj = rotate_plus_i(add_i<Sc>(a[1], a[3]));
    quad y[8];
    y[0] = add<Sc>(e02, e13);
    y[4] = sub<Sc>(e02, e13);
    y[2] = sub_i<Sc>(f02, f13);
    y[6] = add_i<Sc>(f02, f13);
    y[1] = add<Sc>(u, b);
    y[5] = sub<Sc>(u, b);
    y[3] = sub<Sc>(v, b_conj);
    y[7] = add<Sc>(v, b_conj);
    for (int p = 0; p < 8; ++p) {
      const int at = D == Direction::forward ? p : (8 - p) % 8;
      store(out + g + at * eighth, y[p]);
    }
  }
}

template <Direction D, Scaling Sc>
void radix4_middle(const Stage& st) {
  // N and S are powers of two: a shift, where a division is a library call on the target.
  const int s = st.s, groups = st.n >> std::countr_zero(static_cast<unsigned>(s));
  const int next_groups = groups / 4;
  if (next_groups % 4 != 0) return fft::radix4_middle<D, Sc>(st);
  // Locals: a store through out could otherwise alias the stage record and force reloads.
  const cpx* const in = st.in;
  cpx* const out = st.out;
  const cpx* const twiddle = st.twiddle;
  const int out_stride = s * next_groups;
  for (int k = 0; k < s; ++k) {
    const int32x2_t w1 = vld1_s32(&twiddle[k * next_groups].re);
    const int32x2_t w2 = vld1_s32(&twiddle[2 * k * next_groups].re);
    const int32x2_t w3 = vld1_s32(&twiddle[3 * k * next_groups].re);
    const cpx* y = in + k * groups;
    cpx* o = out + k * next_groups;
    for (int g = 0; g < next_groups; g += 4) {
      quad r[4];
      radix4_combine<D, Sc>(load(y + g), twiddle_product<D>(load(y + g + next_groups), w1),
                            twiddle_product<D>(load(y + g + 2 * next_groups), w2),
                            twiddle_product<D>(load(y + g + 3 * next_groups), w3), r);
      for (int p = 0; p < 4; ++p) store(o + p * out_stride + g, r[p]);
    }
  }
}

// Four last-stage butterflies k..k+3 at once: their inputs are sixteen consecutive values, the
// k-th butterfly's four at 4k..4k+3, taken apart lane by lane.
template <Direction D, Scaling Sc>
void radix4_ls(const Stage& st) {
  const int quarter = st.n / 4;
  if (quarter % 4 != 0) return fft::radix4_ls<D, Sc>(st);
  const cpx* const in = st.in;
  cpx* const out = st.out;
  const cpx* const twiddle = st.twiddle;
  for (int k = 0; k < quarter; k += 4) {
    const int32x4x4_t a = vld4q_s32(&in[4 * k].re), b = vld4q_s32(&in[4 * k + 8].re);
    const int32x4x2_t re02 = vuzpq_s32(a.val[0], b.val[0]), im02 = vuzpq_s32(a.val[1], b.val[1]);
    const int32x4x2_t re13 = vuzpq_s32(a.val[2], b.val[2]), im13 = vuzpq_s32(a.val[3], b.val[3]);
    const quad y0{re02.val[0], im02.val[0]}, y2{re02.val[1], im02.val[1]};
    const quad y1{re13.val[0], im13.val[0]}, y3{re13.val[1], im13.val[1]};
    quad r[4];
    radix4_combine<D, Sc>(y0, twiddle_product<D>(y1, load(twiddle + k)),
                          twiddle_product<D>(y2, gather(twiddle + 2 * k, 2)),
                          twiddle_product<D>(y3, gather(twiddle + 3 * k, 3)), r);
    for (int p = 0; p < 4; ++p) store(out + k + p * quarter, r[p]);
  }
}

// Real input: every imaginary part is 0, and so is each sum or difference of two of them; what
// is left of a term with one is the same operation with a zero operand.
template <Scaling Sc>
void radix4_fs_real(const int32_t* in, cpx* out, int n) {
  const int quarter = n / 4;
  const int32x4_t zero = vdupq_n_s32(0);
  for (int g = 0; g < quarter; g += 4) {
    const int32x4_t a0 = vld1q_s32(in + g), a1 = vld1q_s32(in + g + quarter);
    const int32x4_t a2 = vld1q_s32(in + g + 2 * quarter), a3 = vld1q_s32(in + g + 3 * quarter);
    const int32x4_t s02 = add<Sc>(a0, a2), d02 = sub<Sc>(a0, a2);
    const int32x4_t s13 = add<Sc>(a1, a3), d13 = sub<Sc>(a1, a3);
    store(out + g, {add<Sc>(s02, s13), zero});
    store(out + g + 2 * quarter, {sub<Sc>(s02, s13), zero});
    store(out + g + quarter, {add<Sc>(d02, zero), sub<Sc>(zero, d13)});
    store(out + g + 3 * quarter, {sub<Sc>(d02, zero), add<Sc>(zero, d13)});
  }
}

template <Scaling Sc>
void radix8_fs_real(const int32_t* in, cpx* out, int n) {
  const int eighth = n / 8;
  const int32x4_t zero = vdupq_n_s32(0);
  for (int g = 0; g < eighth; g += 4) {
    int32x4_t s[4], a[4];
    for (int q = 0; q < 4; ++q) {
      const int32x4_t lo = vld1q_s32(in + g + q * eighth),
                      hi = vld1q_s32(in + g + (q + 4) * eighth);
      s[q] = add<Sc>(lo, hi);
      a[q] = sub<Sc>(lo, hi);
    }
    const int32x4_t e02 = add<Sc>(s[0], s[2]), f02 = sub<Sc>(s[0], s[2]);
    const int32x4_t e13 = add<Sc>(s[1], s[3]), f13 = sub<Sc>(s[1], s[3]);
    const quad u{add<Sc>(a[0], zero), sub<Sc>(zero, a[2])};
    const quad v{sub<Sc>(a[0], zero), add<Sc>(zero, a[2])};
    // a1 +- 0 is the same halving or copy either way: its rotation serves b and b_conj.
    const int32x4_t r1 = vqrdmulhq_n_s32(add<Sc>(a[1], zero), 0x5A82799A);
    const int32x4_t rb = vqrdmulhq_n_s32(sub<Sc>(zero, a[3]), 0x5A82799A);
    const int32x4_t rc = vqrdmulhq_n_s32(add<Sc>(zero, a[3]), 0x5A82799A);
    const quad b{vaddq_s32(r1, rb), vsubq_s32(rb, r1)};
    const quad b_conj{vsubq_s32(r1, rc), vaddq_s32(r1, rc)};
    store(out + g, {add<Sc>(e02, e13), zero});
    store(out + g + 4 * eighth, {sub<Sc>(e02, e13), zero});
    store(out + g + 2 * eighth, {add<Sc>(f02, zero), sub<Sc>(zero, f13)});
    store(out + g + 6 * eighth, {sub<Sc>(f02, zero), add<Sc>(zero, f13)});
    store(out + g + eighth, add<Sc>(u, b));
    store(out + g + 5 * eighth, sub<Sc>(u, b));
    store(out + g + 3 * eighth, sub<Sc>(v, b_conj));
    store(out + g + 7 * eighth, add<Sc>(v, b_conj));
  }
}

// The inverse last stage's real parts: the middle input's product is needed only for its real
// part, the combination only for the four real outputs.
template <Scaling Sc>
void radix4_ls_real(const cpx* in, int32_t* out, const cpx* twiddle, int n) {
  const int quarter = n / 4;
  for (int k = 0; k < quarter; k += 4) {
    const int32x4x4_t a = vld4q_s32(&in[4 * k].re), b = vld4q_s32(&in[4 * k + 8].re);
    const int32x4x2_t re02 = vuzpq_s32(a.val[0], b.val[0]), im02 = vuzpq_s32(a.val[1], b.val[1]);
    const int32x4x2_t re13 = vuzpq_s32(a.val[2], b.val[2]), im13 = vuzpq_s32(a.val[3], b.val[3]);
    const quad y1{re13.val[0], im13.val[0]}, y3{re13.val[1], im13.val[1]};
    // Twiddles 2k, 2k + 2, 2k + 4 and 2k + 6: the first two parts of a four-way load from 2k.
    const int32x4x4_t w2_four = vld4q_s32(&twiddle[2 * k].re);
    const quad w2{w2_four.val[0], w2_four.val[1]};
    const quad t1 = twiddle_product<Direction::inverse>(y1, load(twiddle + k));
    const quad t3 = twiddle_product<Direction::inverse>(y3, gather(twiddle + 3 * k, 3));
    const int32x4_t t2 = round_pair<false>(w2.re, re02.val[1], w2.im, im02.val[1]);
    const int32x4_t s02 = sub<Sc>(re02.val[0], t2), d02 = add<Sc>(re02.val[0], t2);
    const int32x4_t s13 = add<Sc>(t1.re, t3.re), d13 = sub<Sc>(t1.im, t3.im);
    vst1q_s32(out + k, sub<Sc>(s02, s13));
    vst1q_s32(out + k + quarter, add<Sc>(d02, d13));
    vst1q_s32(out + k + 2 * quarter, add<Sc>(s02, s13));
    vst1q_s32(out + k + 3 * quarter, sub<Sc>(d02, d13));
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix4_fs);
VOCIS_FFT_KERNEL_VARIANTS(radix8_fs);
VOCIS_FFT_KERNEL_VARIANTS(radix4_middle);
VOCIS_FFT_KERNEL_VARIANTS(radix4_ls);

template void radix4_fs_real<Scaling::none>(const int32_t*, cpx*, int);
template void radix4_fs_real<Scaling::halving>(const int32_t*, cpx*, int);
template void radix8_fs_real<Scaling::none>(const int32_t*, cpx*, int);
template void radix8_fs_real<Scaling::halving>(const int32_t*, cpx*, int);
template void radix4_ls_real<Scaling::none>(const cpx*, int32_t*, const cpx*, int);
template void radix4_ls_real<Scaling::halving>(const cpx*, int32_t*, const cpx*, int);

}  // namespace vocis::fft::neon
