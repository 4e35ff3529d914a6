// The record FFT's stages four complex values at a time. Every lane does the portable
// butterfly's own operations: wrapping or halving (floor) additions and the saturating doubling
// high multiply floor(2ab / 2^32), so the results are the portable stages' to the bit.
#include <arm_neon.h>

#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record::neon {
namespace {

using cpx = record_fft_cpx_int32;

// Four complex values, real and imaginary parts apart.
struct quad {
  // Lane l of r and lane l of i belong to the same complex value.
  int32x4_t r, i;
};

// The interleaved load relies on cpx being two adjacent words, r before i.
quad load(const cpx* p) {
  const int32x4x2_t v = vld2q_s32(&p->r);
  return {v.val[0], v.val[1]};
}
void store(cpx* p, quad q) { vst2q_s32(&p->r, int32x4x2_t{{q.r, q.i}}); }

// The scaled form computes floor((a + b) / 2) without losing the carry, so 3 and 4 give 3, and -3
// and -4 give -4. The plain form wraps at 32 bits.
template <bool Scaled>
int32x4_t add(int32x4_t a, int32x4_t b) {
  if constexpr (Scaled) return vhaddq_s32(a, b);
  return vaddq_s32(a, b);
}
template <bool Scaled>
int32x4_t sub(int32x4_t a, int32x4_t b) {
  if constexpr (Scaled) return vhsubq_s32(a, b);
  return vsubq_s32(a, b);
}

// Scaled halves at each add and sub, so a butterfly of two layers divides by 4. Inverse swaps the
// two quarter turns and conjugates the twiddles, which lets both directions share one twiddle
// table.
template <bool Inverse, bool Scaled>
struct Ops {
  static quad add(quad a, quad b) {
    return {neon::add<Scaled>(a.r, b.r), neon::add<Scaled>(a.i, b.i)};
  }
  static quad sub(quad a, quad b) {
    return {neon::sub<Scaled>(a.r, b.r), neon::sub<Scaled>(a.i, b.i)};
  }
  // a - i b and a + i b.
  static quad add_minus_i(quad a, quad b) {
    return {neon::add<Scaled>(a.r, b.i), neon::sub<Scaled>(a.i, b.r)};
  }
  static quad add_plus_i(quad a, quad b) {
    return {neon::sub<Scaled>(a.r, b.i), neon::add<Scaled>(a.i, b.r)};
  }
  static quad toward(quad a, quad b) { return Inverse ? add_plus_i(a, b) : add_minus_i(a, b); }
  static quad away(quad a, quad b) { return Inverse ? add_minus_i(a, b) : add_plus_i(a, b); }
  // Twiddles are fractions of 2^31: a factor of 2^30 turns 1000 into 500. Each partial product is
  // floored before the two are combined, so regrouping the terms would change the low bits. The
  // final add and subtract wrap and are not halved in either mode.
  static quad times(quad a, quad t) {
    const int32x4_t rr = vqdmulhq_s32(a.r, t.r), ii = vqdmulhq_s32(a.i, t.i);
    const int32x4_t ir = vqdmulhq_s32(a.i, t.r), ri = vqdmulhq_s32(a.r, t.i);
    if constexpr (Inverse) return {vaddq_s32(rr, ii), vsubq_s32(ir, ri)};
    return {vsubq_s32(rr, ii), vaddq_s32(ir, ri)};
  }
  // Outputs come in natural order. With four equal inputs of 400, y[0] is 1600 unscaled and 400
  // scaled, and the other three are 0.
  static void butterfly4(const quad b[4], quad y[4]) {
    const quad s4 = add(b[0], b[2]), s5 = sub(b[0], b[2]);
    const quad s6 = add(b[1], b[3]), s7 = sub(b[1], b[3]);
    y[0] = add(s4, s6);
    y[2] = sub(s4, s6);
    y[1] = toward(s5, s7);
    y[3] = away(s5, s7);
  }
};

// Rows r0..r3 (one value per butterfly) into columns (one butterfly's four values).
void transpose(int32x4_t& r0, int32x4_t& r1, int32x4_t& r2, int32x4_t& r3) {
  // The trn step pairs lanes 0 and 2 of neighbouring rows, and lanes 1 and 3. Joining the matching
  // halves then gives r0 = lane 0 of all four rows, r1 = lane 1, and so on.
  const int32x4x2_t a = vtrnq_s32(r0, r1), b = vtrnq_s32(r2, r3);
  r0 = vcombine_s32(vget_low_s32(a.val[0]), vget_low_s32(b.val[0]));
  r1 = vcombine_s32(vget_low_s32(a.val[1]), vget_low_s32(b.val[1]));
  r2 = vcombine_s32(vget_high_s32(a.val[0]), vget_high_s32(b.val[0]));
  r3 = vcombine_s32(vget_high_s32(a.val[1]), vget_high_s32(b.val[1]));
}

// 1/sqrt(2) as a fraction of 2^31, rounded down.
constexpr int32_t kHalfRoot2 = 0x5A827999;

// {a, b, c, d} becomes {b, a, d, c} within the halves, then {d, c, b, a} once the halves change
// places.
int32x4_t reverse(int32x4_t v) {
  const int32x4_t r = vrev64q_s32(v);
  return vcombine_s32(vget_high_s32(r), vget_low_s32(r));
}

// Bins k .. k + 3 and the conjugates of bins n - k .. n - k - 3 (in that order), added and
// subtracted.
template <bool Scaled>
void mirrored_pair(const cpx* bins, int32_t k, int32_t n, quad& sum, quad& difference) {
  // With n = 8 and k = 1, p holds bins 1 to 4 and m holds bins 4 to 7, which the reversal turns
  // into 7, 6, 5, 4 so that each lane meets its mirror. Bin 0 is not read here.
  const quad p = load(bins + k), m = load(bins + n - k - 3);
  const int32x4_t qr = reverse(m.r), qi = vnegq_s32(reverse(m.i));
  sum = {add<Scaled>(p.r, qr), add<Scaled>(p.i, qi)};
  difference = {sub<Scaled>(p.r, qr), sub<Scaled>(p.i, qi)};
}

// This reverses the order but does not conjugate. Callers pass the imaginary part already negated,
// by swapping the operands of its subtraction.
void store_mirrored(cpx* bins, int32_t k, int32_t n, quad v) {
  store(bins + n - k - 3, {reverse(v.r), reverse(v.i)});
}

// Forms (f1 + w f2) / 2 at bin k and the conjugate of (f1 - w f2) / 2 at bin n - k. Bin 0 is not
// handled. For n = 12 the loop covers k = 1 to 4 and returns 4, leaving k = 5 and 6 to the caller.
template <bool Scaled>
int32_t split(cpx* out, const cpx* z, const cpx* s, int32_t n) {
  const int32_t whole = n / 2 / 4 * 4;
  for (int32_t k = 1; k < 1 + whole; k += 4) {
    quad f1, f2;
    mirrored_pair<Scaled>(z, k, n, f1, f2);
    // The factor table has no entry for k = 0: s[0] belongs to bin 1.
    const quad w = load(s + k - 1);
    const quad t = {vsubq_s32(vqdmulhq_s32(f2.r, w.r), vqdmulhq_s32(f2.i, w.i)),
                    vaddq_s32(vqdmulhq_s32(f2.r, w.i), vqdmulhq_s32(f2.i, w.r))};
    // This halving is part of the formula and happens in both modes, on top of the one Scaled puts
    // into f1 and f2.
    store(out + k, {vhaddq_s32(f1.r, t.r), vhaddq_s32(f1.i, t.i)});
    store_mirrored(out, k, n, {vhsubq_s32(f1.r, t.r), vhsubq_s32(t.i, f1.i)});
  }
  return whole;
}

// The way back from split: the difference is multiplied by the conjugate of the same factors, and
// there is no closing halving. Only the sums in mirrored_pair depend on Scaled.
template <bool Scaled>
int32_t merge(cpx* z, const cpx* x, const cpx* s, int32_t n) {
  const int32_t whole = n / 2 / 4 * 4;
  for (int32_t k = 1; k < 1 + whole; k += 4) {
    quad e, d;
    mirrored_pair<Scaled>(x, k, n, e, d);
    const quad w = load(s + k - 1);
    const quad o = {vaddq_s32(vqdmulhq_s32(d.r, w.r), vqdmulhq_s32(d.i, w.i)),
                    vsubq_s32(vqdmulhq_s32(d.i, w.r), vqdmulhq_s32(d.r, w.i))};
    store(z + k, {vaddq_s32(e.r, o.r), vaddq_s32(e.i, o.i)});
    store_mirrored(z, k, n, {vsubq_s32(e.r, o.r), vsubq_s32(o.i, e.i)});
  }
  return whole;
}

}  // namespace

// The bin k = n / 2 of the last step is its own mirror: the mirrored store, written last, holds
// it, as in the portable loop.
int32_t fft_split(cpx* out, const cpx* z, const cpx* s, int32_t n, bool scaled) {
  return scaled ? split<true>(out, z, s, n) : split<false>(out, z, s, n);
}

int32_t fft_merge(cpx* z, const cpx* x, const cpx* s, int32_t n, bool scaled) {
  return scaled ? merge<true>(z, x, s, n) : merge<false>(z, x, s, n);
}

// Runs one group of m butterflies. Inputs lie stride apart and outputs m apart, and all four legs
// are loaded before any store. An m below 4 does nothing and returns 0, and the butterflies from
// the returned index on remain for the caller.
template <bool Inverse, bool Scaled>
int32_t fft_radix4_stage(cpx* dst, const cpx* src, const cpx* twiddles, int32_t stride, int32_t m) {
  using O = Ops<Inverse, Scaled>;
  const int32_t whole = m / 4 * 4;
  for (int32_t j = 0; j < whole; j += 4) {
    quad b[4] = {load(src + j), load(src + j + stride), load(src + j + 2 * stride),
                 load(src + j + 3 * stride)};
    // Leg 0 needs no factor. The other three have their tables of m entries back to back: with m =
    // 8 and j = 4, leg 2 reads entries 12 to 15.
    for (int q = 1; q < 4; ++q) b[q] = O::times(b[q], load(twiddles + (q - 1) * m + j));
    quad y[4];
    O::butterfly4(b, y);
    for (int q = 0; q < 4; ++q) store(dst + j + q * m, y[q]);
  }
  return whole;
}

// Butterfly f writes out[4f .. 4f + 3]: two interleaving stores of four words per lane pair.
template <bool Inverse, bool Scaled>
int32_t fft_radix4_first(cpx* out, const cpx* in, int32_t n) {
  // The first stage multiplies by no twiddles, so the legs go straight into the butterfly.
  const int32_t stride = n / 4, whole = stride / 4 * 4;
  for (int32_t f = 0; f < whole; f += 4) {
    const quad b[4] = {load(in + f), load(in + f + stride), load(in + f + 2 * stride),
                       load(in + f + 3 * stride)};
    quad y[4];
    Ops<Inverse, Scaled>::butterfly4(b, y);
    // Zipping y0 with y2 and y1 with y3 puts two butterflies in each half, so the four-way stores
    // emit y0, y1, y2, y3 of one butterfly and then of the next. The low halves carry butterflies
    // f and f + 1, the high halves f + 2 and f + 3.
    const int32x4x2_t r02 = vzipq_s32(y[0].r, y[2].r), i02 = vzipq_s32(y[0].i, y[2].i);
    const int32x4x2_t r13 = vzipq_s32(y[1].r, y[3].r), i13 = vzipq_s32(y[1].i, y[3].i);
    vst4q_s32(&out[4 * f].r, int32x4x4_t{{r02.val[0], i02.val[0], r13.val[0], i13.val[0]}});
    vst4q_s32(&out[4 * f + 8].r, int32x4x4_t{{r02.val[1], i02.val[1], r13.val[1], i13.val[1]}});
  }
  return whole;
}

// The sums a feed the even outputs and the differences d the odd ones. Each path from input to
// output crosses three add or sub layers, so the scaled form divides by 8.
template <bool Inverse, bool Scaled>
int32_t fft_radix8_first(cpx* out, const cpx* in, int32_t n) {
  using O = Ops<Inverse, Scaled>;
  const int32_t stride = n / 8, whole = stride / 4 * 4;
  const int32x4_t k = vdupq_n_s32(kHalfRoot2), minus_k = vdupq_n_s32(-kHalfRoot2);
  for (int32_t f = 0; f < whole; f += 4) {
    quad a[4], d[4];
    for (int q = 0; q < 4; ++q) {
      const quad lo = load(in + f + q * stride), hi = load(in + f + (q + 4) * stride);
      a[q] = O::add(lo, hi);
      d[q] = O::sub(lo, hi);
    }
    quad r1, r3;
    // r1 is d[1] times (1 - i)/sqrt(2) forward, or (1 + i)/sqrt(2) inverse, and r3 is d[3] turned
    // by three times that angle. The sums inside wrap and are not halved, even when Scaled is set.
    if constexpr (Inverse) {
      r1 = {vqdmulhq_s32(vsubq_s32(d[1].r, d[1].i), k), vqdmulhq_s32(vaddq_s32(d[1].i, d[1].r), k)};
      r3 = {vqdmulhq_s32(vaddq_s32(d[3].r, d[3].i), minus_k),
            vqdmulhq_s32(vsubq_s32(d[3].i, d[3].r), minus_k)};
    } else {
      r1 = {vqdmulhq_s32(vaddq_s32(d[1].r, d[1].i), k), vqdmulhq_s32(vsubq_s32(d[1].i, d[1].r), k)};
      // Multiplying by -k is not the same as negating a product with k, because the high multiply
      // floors: an input of 1 gives 0 with k but -1 with minus_k.
      r3 = {vqdmulhq_s32(vsubq_s32(d[3].r, d[3].i), minus_k),
            vqdmulhq_s32(vaddq_s32(d[3].i, d[3].r), minus_k)};
    }
    const quad e0 = O::add(a[0], a[2]), e2 = O::sub(a[0], a[2]);
    const quad e1 = O::add(a[1], a[3]), e3 = O::sub(a[1], a[3]);
    const quad g0 = O::toward(d[0], d[2]), g2 = O::away(d[0], d[2]);
    const quad h1 = O::add(r1, r3), h3 = O::sub(r1, r3);
    quad y[8];
    y[0] = O::add(e0, e1);
    y[4] = O::sub(e0, e1);
    y[2] = O::toward(e2, e3);
    y[6] = O::away(e2, e3);
    y[1] = O::add(g0, h1);
    y[5] = O::sub(g0, h1);
    y[3] = O::toward(g2, h3);
    y[7] = O::away(g2, h3);
    // Butterfly f's sixteen words are y0..y7 of its lane: the even and the odd outputs' parts
    // taken across the four lanes, stored interleaved.
    int32x4_t er[4] = {y[0].r, y[2].r, y[4].r, y[6].r}, ei[4] = {y[0].i, y[2].i, y[4].i, y[6].i};
    int32x4_t orr[4] = {y[1].r, y[3].r, y[5].r, y[7].r}, oi[4] = {y[1].i, y[3].i, y[5].i, y[7].i};
    transpose(er[0], er[1], er[2], er[3]);
    transpose(ei[0], ei[1], ei[2], ei[3]);
    transpose(orr[0], orr[1], orr[2], orr[3]);
    transpose(oi[0], oi[1], oi[2], oi[3]);
    for (int l = 0; l < 4; ++l)
      vst4q_s32(&out[8 * (f + l)].r, int32x4x4_t{{er[l], ei[l], orr[l], oi[l]}});
  }
  return whole;
}

// The template bodies live in this source file, so other sources can link to them only through
// these explicit instantiations, one for each pairing of the two flags.
#define RECORD_FFT_STAGES(inverse, scaled)                                                  \
  template int32_t fft_radix4_stage<inverse, scaled>(cpx*, const cpx*, const cpx*, int32_t, \
                                                     int32_t);                              \
  template int32_t fft_radix4_first<inverse, scaled>(cpx*, const cpx*, int32_t);            \
  template int32_t fft_radix8_first<inverse, scaled>(cpx*, const cpx*, int32_t);
RECORD_FFT_STAGES(false, false)
RECORD_FFT_STAGES(false, true)
RECORD_FFT_STAGES(true, false)
RECORD_FFT_STAGES(true, true)
#undef RECORD_FFT_STAGES

}  // namespace vocis::record::neon
