// The FFT's stage kernels and the butterfly arithmetic they share. A transform is a chain of
// self-sorting stages: after a stage that has built G = N/S sub-transforms of size S, element k of
// sub-transform g sits at index k*G + g, so no reordering pass is needed.
#pragma once

#include "vocis/common/fixed_point.h"
#include "vocis/fft/src_lib/inc/vocis_fft.h"

extern "C" const int32_t g_vocis_fft_twiddle_table[1026];

namespace vocis::fft {

using cpx = vocis_fft_sc32;

static_assert(sizeof(vocis_fft_spec_c_sc32) == 16, "the set-up record is 16 bytes on every build");

enum class Direction { forward, inverse };
enum class Scaling { none, halving };

// What a stage needs: its input and output arrays, the set-up's twiddles (-W_N^k), N and the
// sub-transform size S before the stage.
struct Stage {
  const cpx* in;
  cpx* out;
  const cpx* twiddle;
  int n;
  int s;
};

// One butterfly level: wrapping when unscaled, halving (floor, without overflow) when scaled.
template <Scaling Sc>
constexpr int32_t add(int32_t a, int32_t b) {
  if constexpr (Sc == Scaling::halving) return static_cast<int32_t>((int64_t{a} + b) >> 1);
  return fx::add_wrap32(a, b);
}
template <Scaling Sc>
constexpr int32_t sub(int32_t a, int32_t b) {
  if constexpr (Sc == Scaling::halving) return static_cast<int32_t>((int64_t{a} - b) >> 1);
  return fx::sub_wrap32(a, b);
}
template <Scaling Sc>
constexpr cpx add(cpx a, cpx b) {
  return {add<Sc>(a.re, b.re), add<Sc>(a.im, b.im)};
}
template <Scaling Sc>
constexpr cpx sub(cpx a, cpx b) {
  return {sub<Sc>(a.re, b.re), sub<Sc>(a.im, b.im)};
}
// a - i*b and a + i*b.
template <Scaling Sc>
constexpr cpx sub_i(cpx a, cpx b) {
  return {add<Sc>(a.re, b.im), sub<Sc>(a.im, b.re)};
}
template <Scaling Sc>
constexpr cpx add_i(cpx a, cpx b) {
  return {sub<Sc>(a.re, b.im), add<Sc>(a.im, b.re)};
}

// R(v) = (v + 2^30) >> 31, low 32 bits kept without saturation.
constexpr int32_t round_q31(int64_t v) {
  return fx::wrap32(fx::add_wrap64(v, int64_t{1} << 30) >> 31);
}

// The product of x with a stored twiddle w = -W^j (forward) or with its conjugate (inverse). The
// result is the negated twiddled value, so butterflies subtract it where they would add W*x.
template <Direction D>
constexpr cpx twiddle_product(cpx x, cpx w) {
  const int64_t ca = fx::mul64(w.re, x.re), db = fx::mul64(w.im, x.im);
  const int64_t cb = fx::mul64(w.re, x.im), da = fx::mul64(w.im, x.re);
  if constexpr (D == Direction::forward)
    return {round_q31(fx::sub_wrap64(ca, db)), round_q31(fx::add_wrap64(cb, da))};
  return {round_q31(fx::add_wrap64(ca, db)), round_q31(fx::sub_wrap64(cb, da))};
}

// sqrt(1/2) in Q31 with the rounding doubling high multiply sat((2*x*c + 2^31) >> 32).
constexpr int32_t mul_sqrt_half(int32_t x) {
  return fx::sat32((2 * fx::mul64(x, 0x5A82799A) + (int64_t{1} << 31)) >> 32);
}
// b rotated by (1 - i)/sqrt(2) and by (1 + i)/sqrt(2), plain (wrapping) additions.
constexpr cpx rotate_minus_i(cpx b) {
  const int32_t re = mul_sqrt_half(b.re), im = mul_sqrt_half(b.im);
  return {fx::add_wrap32(re, im), fx::sub_wrap32(im, re)};
}
constexpr cpx rotate_plus_i(cpx b) {
  const int32_t re = mul_sqrt_half(b.re), im = mul_sqrt_half(b.im);
  return {fx::sub_wrap32(re, im), fx::add_wrap32(re, im)};
}

// The four-point combination of a middle or last stage from the untwiddled a0 and the products
// t1..t3 of the other three inputs (negated twiddled values), output p in y[p].
template <Direction D, Scaling Sc>
constexpr void radix4_combine(cpx a0, cpx t1, cpx t2, cpx t3, cpx y[4]) {
  const cpx s02 = sub<Sc>(a0, t2), d02 = add<Sc>(a0, t2);
  const cpx s13 = add<Sc>(t1, t3), d13 = sub<Sc>(t1, t3);  // -(b1 + b3), -(b1 - b3)
  y[0] = sub<Sc>(s02, s13);
  y[2] = add<Sc>(s02, s13);
  // Forward output 1 is d02 - i(b1 - b3); the inverse stores it at output 3.
  y[D == Direction::forward ? 1 : 3] = add_i<Sc>(d02, d13);
  y[D == Direction::forward ? 3 : 1] = sub_i<Sc>(d02, d13);
}

// Two-point combination from a0 and the product t of the other input.
template <Scaling Sc>
constexpr void radix2_combine(cpx a0, cpx t, cpx y[2]) {
  y[0] = sub<Sc>(a0, t);
  y[1] = add<Sc>(a0, t);
}

// The stage kernels: forward and inverse, unscaled and scaled (each scaled stage divides by its
// radix). First stages start from S = 1 and need no twiddles; last stages end with G = 1.
template <Direction D, Scaling Sc>
void radix2_fs(const Stage& st);
template <Direction D, Scaling Sc>
void radix2_middle(const Stage& st);
template <Direction D, Scaling Sc>
void radix2_ls(const Stage& st);
template <Direction D, Scaling Sc>
void radix4_fs(const Stage& st);
template <Direction D, Scaling Sc>
void radix4_middle(const Stage& st);
template <Direction D, Scaling Sc>
void radix4_ls(const Stage& st);
template <Direction D, Scaling Sc>
void radix8_fs(const Stage& st);

#ifdef VOCIS_NEON
// The same kernels four complex values at a time (neon/fft_neon_stages.cpp); the plan runs them
// in place of the portable ones, which stay the reference.
namespace neon {
template <Direction D, Scaling Sc>
void radix4_fs(const Stage& st);
template <Direction D, Scaling Sc>
void radix4_middle(const Stage& st);
template <Direction D, Scaling Sc>
void radix4_ls(const Stage& st);
template <Direction D, Scaling Sc>
void radix8_fs(const Stage& st);

// The forward first stages on N real values (imaginary parts zero) and the inverse last stage
// that yields only the real parts, for N a multiple of 16 (radix 4) or 32 (radix 8).
template <Scaling Sc>
void radix4_fs_real(const int32_t* in, cpx* out, int n);
template <Scaling Sc>
void radix8_fs_real(const int32_t* in, cpx* out, int n);
template <Scaling Sc>
void radix4_ls_real(const cpx* in, int32_t* out, const cpx* twiddle, int n);
// The forward radix-4 middle stage whose rows 0 and `real_row` hold real values only, as the
// second stage after a first stage on real input does.
template <Scaling Sc>
void radix4_middle_real_rows(const Stage& st, int real_row);
}  // namespace neon
#endif

// Runs the stage plan for N = 2^order with an effective scale `scale` (scale_factor, plus the
// order for the inverse), then the remaining rounding shift.
template <Direction D>
void transform(const cpx* src, cpx* dst, const vocis_fft_spec_c_sc32* setup, int scale);

}  // namespace vocis::fft

// Every kernel source instantiates its four variants with this.
#define VOCIS_FFT_KERNEL_VARIANTS(kernel)                                   \
  template void kernel<Direction::forward, Scaling::none>(const Stage&);    \
  template void kernel<Direction::inverse, Scaling::none>(const Stage&);    \
  template void kernel<Direction::forward, Scaling::halving>(const Stage&); \
  template void kernel<Direction::inverse, Scaling::halving>(const Stage&)
