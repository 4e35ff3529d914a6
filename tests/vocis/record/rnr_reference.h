// A plain rendering of the record real FFT (its single-precision twiddle maths, the mixed-radix
// stages, the split and merge and the block-floating-point wrappers) and of the record noise
// reduction's frame, written from their stated steps; it shares no code with the library.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/vocis/record/record_reference.h"

namespace record_ref {

// ---- single-precision twiddle maths

inline float odd_poly(float u, float c1, float c3, float c5, float c7) {
  // Sums c1 u + c3 u^3 + c5 u^5 + c7 u^7 in a fixed pairing. Another grouping is equal on paper
  // but rounds differently in single precision, which would change the low bits of the twiddles.
  const float u2 = u * u;
  const float a = (u * c7) * u2 + u * c5;
  const float b = (u * c3) * u2 + u * c1;
  return b + a * (u2 * u2);
}
// Truncates towards zero and saturates, with NaN giving 0. The range tests come first because a
// plain cast of an out-of-range float is undefined.
inline int32_t to_int(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}
inline float f_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Folds |x| by quarter turns m into -pi/2 .. pi/2 and restores the sign from m and x. For x = 2, m
// is 1, a becomes 2 - pi = -1.14, the sign flips it to 1.14, and the polynomial gives about 0.909.
inline float sin_f(float x) {
  const float pi = f_bits(0x40490FDB);
  float a = std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu);
  const int32_t m = to_int((a * 2.0f) / pi);
  a = a - (static_cast<float>(m) * pi) * 0.5f;
  const int32_t n = m & 1;
  // This second subtraction runs in double and is rounded once, unlike the single-precision one
  // above; the result's last bits depend on that mix.
  a = static_cast<float>(static_cast<double>(a) - double(n) * double(pi) * 0.5);
  const int s = (n ^ (m >> 1) ^ (x < 0 ? 1 : 0)) & 1;
  if (s) a = -a;
  return odd_poly(a, f_bits(0x3F7FFFC7), f_bits(0xBE2AA5DB), f_bits(0x3C081766), f_bits(0xB940922C));
}
inline float cos_f(float x) { return sin_f(x + f_bits(0x3FC90FDB)); }
// Truncation moves negative values up, so -1.5 first becomes -1 and the correction takes it to -2.
inline float floor_f(float x) {
  const float t = static_cast<float>(to_int(x));
  return t > x ? t - 1.0f : t;
}
// Rounds to Q31. A value of 1.0 has no Q31 form and saturates to INT32_MAX in to_int.
inline int32_t q31(float v) { return to_int(floor_f(2147483648.0f * v + 0.5f)); }

// ---- the complex transform and the real transform around it

struct Cpx {
  int32_t r, i;
};
// Sums wrap through unsigned arithmetic, as signed overflow is undefined. The transform relies on
// block_shift for headroom, not on saturation here.
inline int32_t wadd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wsub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t half_add(int32_t a, int32_t b) {
  return static_cast<int32_t>((int64_t{a} + b) >> 1);
}
// A Q31 product rounded down; only INT32_MIN times itself reaches the saturation.
inline int32_t mh(int32_t a, int32_t b) { return sat32((int64_t{a} * b) >> 31); }
inline Cpx operator+(Cpx a, Cpx b) { return {wadd(a.r, b.r), wadd(a.i, b.i)}; }
inline Cpx operator-(Cpx a, Cpx b) { return {wsub(a.r, b.r), wsub(a.i, b.i)}; }
// z times -i (forward) or +i (inverse).
inline Cpx rot(Cpx z, bool inverse) {
  return inverse ? Cpx{wsub(0, z.i), z.r} : Cpx{z.i, wsub(0, z.r)};
}
// Multiplies by t, or by its conjugate for the inverse, so one table serves both directions. Each
// of the four products is truncated before the sum, so merging them into one 64-bit sum would
// change results.
inline Cpx twiddled(Cpx a, Cpx t, bool inverse) {
  if (inverse) return {wadd(mh(a.r, t.r), mh(a.i, t.i)), wsub(mh(a.i, t.r), mh(a.r, t.i))};
  return {wsub(mh(a.r, t.r), mh(a.i, t.i)), wadd(mh(a.i, t.r), mh(a.r, t.i))};
}

// A real transform of n points done as a complex one of n/2 points, plus a split or merge step.
// The constructor builds the tables for n = 512 or 1024 only, and the methods leave them
// unchanged, so channels can share one object.
struct RefRealFft {
  int n, nc;
  std::vector<Cpx> tw, super;

  explicit RefRealFft(int len) : n(len), nc(len / 2) {
    // nc is 256 (plan 4, 4, 4, 4) or 512 (4, 4, 4, 4, 2): the sub-transform lengths combined by
    // the radix-4 stages, in processing order, are 4, 16, 64 or 2, 8, 32, 128.
    std::vector<int> ms = nc == 256 ? std::vector<int>{4, 16, 64} : std::vector<int>{2, 8, 32, 128};
    // Each stage stores three rows (q = 1, 2, 3) of m twiddles with angle -2 pi q j / (4m). The
    // inverse and forward stages find them by a running cursor, so the order of the pushes
    // matters.
    for (int m : ms) {
      const int f = nc / (4 * m);
      for (int q = 1; q <= 3; ++q)
        for (int j = 0; j < m; ++j) {
          const float ph = ((static_cast<float>(q * f) * -6.2831855f) * static_cast<float>(j)) /
                           static_cast<float>(nc);
          tw.push_back({q31(cos_f(ph)), q31(sin_f(ph))});
        }
    }
    // Entry k - 1 is the split factor for bin k, with angle -pi (k / nc + 1/2). The extra half
    // turn of pi folds the split's factor of -i into the table.
    for (int i = 0; i < nc / 2; ++i) {
      const float ph =
          (static_cast<float>(i + 1) / static_cast<float>(nc) + 0.5f) * -3.1415927f;
      super.push_back({q31(cos_f(ph)), q31(sin_f(ph))});
    }
  }

  // Unscaled complex transform of nc points.
  std::vector<Cpx> complex(const std::vector<Cpx>& x, bool inv) const {
    const int N = nc;
    std::vector<Cpx> y(N);
    int m, cursor;
    if (N == 512) {  // radix-8 first stage
      // C is 1 / sqrt(2) in Q31, both parts of an eighth-turn twiddle.
      const int32_t C = 0x5A827999;
      for (int f = 0; f < N / 8; ++f) {
        // Points half the length apart are summed into a and subtracted into d; the even outputs
        // come from a and the odd ones from d.
        Cpx a[4], d[4];
        for (int q = 0; q < 4; ++q) {
          a[q] = x[f + q * N / 8] + x[f + (q + 4) * N / 8];
          d[q] = x[f + q * N / 8] - x[f + (q + 4) * N / 8];
        }
        Cpx r1, r3;
        if (!inv) {
          r1 = {mh(wadd(d[1].r, d[1].i), C), mh(wsub(d[1].i, d[1].r), C)};
          // The minus sign sits in the constant and not in front of the product: mh rounds down,
          // so negating afterwards could differ by one.
          r3 = {mh(wsub(d[3].r, d[3].i), -C), mh(wadd(d[3].i, d[3].r), -C)};
        } else {
          r1 = {mh(wsub(d[1].r, d[1].i), C), mh(wadd(d[1].i, d[1].r), C)};
          r3 = {mh(wadd(d[3].r, d[3].i), -C), mh(wsub(d[3].i, d[3].r), -C)};
        }
        const Cpx e0 = a[0] + a[2], e2 = a[0] - a[2], e1 = a[1] + a[3], e3 = a[1] - a[3];
        const Cpx g0 = d[0] + rot(d[2], inv), g2 = d[0] - rot(d[2], inv);
        const Cpx h1 = r1 + r3, h3 = r1 - r3;
        Cpx* o = &y[8 * f];
        o[0] = e0 + e1, o[4] = e0 - e1, o[2] = e2 + rot(e3, inv), o[6] = e2 - rot(e3, inv);
        o[1] = g0 + h1, o[5] = g0 - h1, o[3] = g2 + rot(h3, inv), o[7] = g2 - rot(h3, inv);
      }
      // The radix-8 stage already covers the step with m = 2, so the cursor skips its six twiddles
      // and starts at those for m = 8.
      m = 8, cursor = 6;
    } else {  // radix-4 first stage
      for (int f = 0; f < N / 4; ++f) {
        const Cpx b0 = x[f], b1 = x[f + N / 4], b2 = x[f + N / 2], b3 = x[f + 3 * N / 4];
        const Cpx s4 = b0 + b2, s5 = b0 - b2, s6 = b1 + b3, s7 = b1 - b3;
        y[4 * f] = s4 + s6, y[4 * f + 2] = s4 - s6;
        y[4 * f + 1] = s5 + rot(s7, inv), y[4 * f + 3] = s5 - rot(s7, inv);
      }
      m = 4, cursor = 0;
    }
    // Each pass joins four sub-transforms of length m into one of 4m: 4, 16, 64, 256 or 8, 32,
    // 128, 512. Inputs lie a quarter of the array apart and outputs m apart, so a pass writes to a
    // fresh array; in place it would overwrite values still to be read.
    while (m < N) {
      std::vector<Cpx> z(N);
      const int F = N / (4 * m);
      for (int g = 0; g < F; ++g)
        for (int j = 0; j < m; ++j) {
          Cpx b[4];
          b[0] = y[g * m + j];
          for (int q = 1; q < 4; ++q)
            b[q] = twiddled(y[g * m + j + q * N / 4], tw[cursor + (q - 1) * m + j], inv);
          const Cpx s4 = b[0] + b[2], s5 = b[0] - b[2], s6 = b[1] + b[3], s7 = b[1] - b[3];
          z[4 * g * m + j] = s4 + s6, z[4 * g * m + j + 2 * m] = s4 - s6;
          z[4 * g * m + j + m] = s5 + rot(s7, inv), z[4 * g * m + j + 3 * m] = s5 - rot(s7, inv);
        }
      y = z;
      cursor += 3 * m, m *= 4;
    }
    return y;
  }

  // n real samples to bins 0 .. n/2.
  std::vector<Cpx> forward(const std::vector<int32_t>& x) const {
    std::vector<Cpx> in(nc);
    // Even samples become real parts and odd samples imaginary parts; the loop below separates
    // their two spectra again.
    for (int t = 0; t < nc; ++t) in[t] = {x[2 * t], x[2 * t + 1]};
    const std::vector<Cpx> Z = complex(in, false);
    std::vector<Cpx> out(nc + 1);
    // Bins 0 and nc are purely real and both come from Z[0], as the sum and the difference of its
    // parts.
    out[0] = {wadd(Z[0].r, Z[0].i), 0};
    out[nc] = {wsub(Z[0].r, Z[0].i), 0};
    // Bins k and nc - k are made together from Z[k] and the conjugate of Z[nc - k]. At k = nc/2
    // they are the same bin, and the second write stands.
    for (int k = 1; k <= nc / 2; ++k) {
      const Cpx p = Z[k], q = {Z[nc - k].r, wsub(0, Z[nc - k].i)};
      const Cpx f1 = p + q, f2 = p - q, S = super[k - 1];
      const Cpx t = {wsub(mh(f2.r, S.r), mh(f2.i, S.i)), wadd(mh(f2.r, S.i), mh(f2.i, S.r))};
      out[k] = {half_add(f1.r, t.r), half_add(f1.i, t.i)};
      out[nc - k] = {static_cast<int32_t>((int64_t{f1.r} - t.r) >> 1),
                     static_cast<int32_t>((int64_t{t.i} - f1.i) >> 1)};
    }
    return out;
  }

  // Bins 0 .. n/2 to n real samples.
  std::vector<int32_t> inverse(const std::vector<Cpx>& X) const {
    std::vector<Cpx> b(nc);
    // Only the real parts of the first and last bins are read. Unlike the forward split, nothing
    // is halved here, so the output is n times the true inverse, which ifft_ne10 puts into its
    // exponent.
    b[0] = {wadd(X[0].r, X[nc].r), wsub(X[0].r, X[nc].r)};
    for (int k = 1; k <= nc / 2; ++k) {
      const Cpx p = X[k], q = {X[nc - k].r, wsub(0, X[nc - k].i)};
      const Cpx e = p + q, d = p - q, S = super[k - 1];
      const Cpx o = {wadd(mh(d.r, S.r), mh(d.i, S.i)), wsub(mh(d.i, S.r), mh(d.r, S.i))};
      b[k] = e + o;
      b[nc - k] = {wsub(e.r, o.r), wsub(o.i, e.i)};
    }
    const std::vector<Cpx> y = complex(b, true);
    std::vector<int32_t> out(n);
    for (int t = 0; t < nc; ++t) out[2 * t] = y[t].r, out[2 * t + 1] = y[t].i;
    return out;
  }

  int log2n() const { return sat16(30 - cls(n)); }
  // A positive c shifts right and adds the last bit dropped, so 7 with c = 2 gives 1 + 1 = 2.
  // Otherwise the value is scaled up by -c bits with saturation.
  static int32_t scaled(int32_t v, int c) {
    if (c > 0) return (v >> std::min(c, 31)) + ((v >> std::min(c - 1, 31)) & 1);
    return sat32(static_cast<int64_t>(v) * (int64_t{1} << -c));
  }
  // Picks the shift from the largest magnitude so that log2(n) bits stay free, enough for a sum of
  // n values. With n = 512 and a peak of 2^20 there are 10 spare bits, so c = 9 - 10 = -1 and the
  // block is doubled.
  int block_shift(const int32_t* w, int count, int stride) const {
    int32_t M = 0;
    for (int k = 0; k < count; ++k) M = std::max(M, abs32(w[k * stride]));
    return sat16(log2n() - cls(M));
  }

  // The complex-layout wrappers: the real parts of 2n words in, n bins out (2n words), and
  // bins 0 .. n/2 of 2n words in, n samples (x, 0) out.
  int fft_ne10(std::vector<int32_t>& in, std::vector<int32_t>& out) const {
    const int c = block_shift(in.data(), n, 2);
    // Packs the real parts to the front in place. This works because t rises and word 2t is never
    // behind word t; the caller's input is destroyed.
    for (int t = 0; t < n; ++t) in[t] = scaled(in[2 * t], c);
    const std::vector<Cpx> X = forward(std::vector<int32_t>(in.begin(), in.begin() + n));
    out.assign(2 * size_t(n), 0);
    for (int k = 0; k <= nc; ++k) out[2 * k] = X[k].r, out[2 * k + 1] = X[k].i;
    for (int k = 1; k < nc; ++k) {
      // Keeps the negation for the mirrored bin below from overflowing; the lower bin takes the
      // changed value too.
      if (out[2 * k + 1] == INT32_MIN) out[2 * k + 1] = -INT32_MAX;
      out[2 * (n - k)] = out[2 * k], out[2 * (n - k) + 1] = -out[2 * k + 1];
    }
    // The exponent says how many bits the spectrum stands above one of plain samples: 15 for the
    // Q15 window already multiplied in, less the c bits shifted out.
    return sat16(15 - c);
  }
  // n real samples in (normalised in place), bins 0 .. n/2 out (n + 2 words).
  int fft_ne10_real(std::vector<int32_t>& in, std::vector<int32_t>& out) const {
    const int c = block_shift(in.data(), n, 1);
    for (int t = 0; t < n; ++t) in[t] = scaled(in[t], c);
    const std::vector<Cpx> X = forward(std::vector<int32_t>(in.begin(), in.begin() + n));
    out.assign(size_t(n) + 2, 0);
    for (int k = 0; k <= nc; ++k) out[2 * k] = X[k].r, out[2 * k + 1] = X[k].i;
    // The exponent is one higher than in fft_ne10 for the same shift, so a caller cannot swap the
    // two calls unchanged.
    return sat16(16 - c);
  }
  int ifft_ne10(std::vector<int32_t>& in, std::vector<int32_t>& out) const {
    // The shift is measured on bins 0 .. n/2 only, though the next line scales the whole buffer;
    // the upper bins are mirrors in the noise reducer's use.
    const int c = block_shift(in.data(), n + 2, 1);
    for (int32_t& v : in) v = scaled(v, c);
    std::vector<Cpx> X(nc + 1);
    for (int k = 0; k <= nc; ++k) X[k] = {in[2 * k], in[2 * k + 1]};
    const std::vector<int32_t> x = inverse(X);
    out.assign(2 * size_t(n), 0);
    for (int t = 0; t < n; ++t) out[2 * t] = x[t];
    return static_cast<int16_t>(log2n() - c);
  }
};

// ---- the noise reduction's own arithmetic

inline int norm(int32_t v) { return v == 0 || v == -1 ? 0 : cls(v); }
// Shifts left with saturation, or right when n is negative. For example 2^29 has one spare bit, so
// shifting it by 2 gives INT32_MAX.
inline int32_t l_shl(int32_t a, int n) {
  if (n <= 0) return a >> std::min(-n, 31);
  if (norm(a) >= n) return static_cast<int32_t>(static_cast<uint32_t>(a) << n);
  return a > 0 ? INT32_MAX : (a < 0 ? INT32_MIN : 0);
}
inline int32_t l_shr(int32_t a, int n) { return n >= 0 ? a >> std::min(n, 31) : l_shl(a, -n); }
inline int64_t add64(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Two terms can overflow only if they have the same sign, so the sign of a picks the limit.
  return a < 0 ? INT64_MIN : INT64_MAX;
}
// 2 a b saturated to 64 bits (only -2^31 times -2^31 saturates).
inline int64_t dbl(int32_t a, int32_t b) {
  const int64_t p = int64_t{a} * b;
  return p > INT64_MAX / 2 ? INT64_MAX : 2 * p;
}
inline int32_t ten_log10(int32_t a) { return sat32((2 * int64_t{log2_q15(a)} * 24660) >> 14); }
// Computes a * 2^q / b: both are normalised, a reciprocal of b is seeded from its seven bits after
// the leading one, refined twice and multiplied by a. b must not be zero, and the callers floor
// their divisors for that.
inline int32_t div_q(int32_t a, int32_t b, int32_t q) {
  const int na = norm(a) - 1, nb = norm(b);
  const int32_t A = abs32(shift(a, na)), Bn = abs32(shift(b, nb));
  const auto inv = [](int k) { return static_cast<int32_t>((int64_t{1} << 39) / (257 + 2 * k)); };
  const int32_t x0 = inv((Bn >> 23) & 127);
  // The product of b and x is close to 2^61, and the shift pushes that leading part out of the
  // 64-bit word, leaving only the error for the Newton step.
  const auto err = [](int32_t b, int32_t x, int s) {
    return static_cast<int64_t>(static_cast<uint64_t>(int64_t{b} * x) << s) >> 32;
  };
  const int32_t x1 = sat32(x0 - ((err(Bn, x0, 9) * x0) >> 38));
  const int32_t x2 = sat32(x1 - ((err(Bn, x1, 8) * x1) >> 37));
  int32_t m = static_cast<int32_t>((int64_t{A} * x2) >> 31);
  if (a != 0 && (a < 0) != (b < 0)) m = -m;
  const int16_t s = static_cast<int16_t>(sat32(int64_t{sat32(int64_t{q} - 30 - na)} + nb));
  return l_shl(m, s);
}
// Raises 10 to x for x in Q26, by turning it into a power of two: a quadratic gives the fraction
// and a right shift the whole part. The caller passes negative x only.
inline int32_t exp10_q31(int32_t x) {
  const int32_t b = l_shl(sat32((int64_t{x} * 27213) >> 15), 2);
  const int32_t f = ((b >> 16) & 0x3FF) - 1024;
  const int32_t s = sat32(int64_t{f} * f * 2048);
  const int32_t hi = sat32(int64_t{s} + 0x8000) >> 16;
  const int32_t p = sat32(int64_t{hi} * 5615 + 32 * (int64_t{f} * 21871));
  const int32_t y = sat32(2 * int64_t{p} + (int64_t{32701} << 16));
  return b < -(1 << 26) ? l_shr(y, -(b >> 26) - 1) : y;
}
// Returns sqrt(a) in Q16, interpolated between 25 table points. Halving x when n is even keeps the
// exponent even and k within 0 .. 23, so S[k + 1] stays in the table. For a = 256 it gives 16 *
// 65536.
inline int32_t sqrt_lut(int32_t a) {
  static const int32_t S[25] = {16384, 17382, 18322, 19215, 20069, 20888, 21676, 22437, 23172,
                                23885, 24578, 25251, 25907, 26546, 27171, 27782, 28379, 28964,
                                29538, 30100, 30652, 31195, 31728, 32253, 32768};
  if (a <= 0) return 0;
  const int n = norm(a);
  int32_t x = (a << n) >> 10;
  if (n % 2 == 0) x >>= 1;
  const int k = (x >> 16) - 8;
  const int32_t y = sat32((int64_t{S[k]} << 16) + int64_t{x & 0xFFFF} * (S[k + 1] - S[k]));
  return l_shl(y, 1 - (n + 1) / 2);
}
// The library's 64-bit root is exact (it ends in a correction): floor(sqrt(x)), at most
// 0x7FFFFFFF.
inline int32_t isqrt64(int64_t x) {
  if (x <= 0) return 0;
  // A double holds 53 bits, so the estimate can be slightly off for a large x; the loops below
  // step it to the exact floor.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(x)));
  while (r * r > static_cast<uint64_t>(x)) --r;
  while ((r + 1) * (r + 1) <= static_cast<uint64_t>(x)) ++r;
  return static_cast<int32_t>(std::min<uint64_t>(r, INT32_MAX));
}
// A Q15 weighted sum, rounded. The weights often add to 32767, and the rounding keeps a small
// steady value in place: 50 and 50 with 26214 and 6553 give 50, where the truncating weigh2 gives
// 49.
inline int32_t smooth2(int32_t a, int32_t b, int32_t wa, int32_t wb) {
  return sat32(add64(add64(dbl(a, wa), dbl(b, wb)), 0x8000) >> 16);
}
inline int16_t smooth2s(int16_t a, int16_t b, int16_t wa, int16_t wb) {
  return static_cast<int16_t>(
      sat32(int64_t{sat32(2 * int64_t{a} * wa)} + sat32(2 * int64_t{b} * wb)) >> 16);
}
// (2 a wa + 2 b wb) >> 16, truncating.
inline int32_t weigh2(int32_t a, int32_t b, int32_t wa, int32_t wb) {
  return sat32(add64(dbl(a, wa), dbl(b, wb)) >> 16);
}
inline int32_t scale16(int32_t x, int32_t w) { return sat32((2 * int64_t{x} * w) >> 16); }
inline int16_t s16(int32_t v) { return static_cast<int16_t>(v); }

// ---- the noise reduction

struct RefRnr {
  static constexpr int B = 73;
  // Band b covers bins kBark[b] up to but not including kBark[b + 1], so 73 bands need 74 edges.
  static constexpr int kBark[74] = {
      0,   1,   2,   3,   4,   5,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
      32,  34,  36,  38,  40,  42,  44,  46,  48,  50,  52,  54,  56,  58,  61,  64,  67,  70,  73,
      76,  79,  83,  87,  91,  95,  99,  104, 109, 114, 120, 126, 132, 140, 148, 156, 165, 175, 185,
      196, 208, 220, 234, 248, 264, 280, 298, 316, 336, 356, 378, 400, 424, 448, 474, 512};
  // Lowest gain in Q15 for the wide rate, indexed by depth - 2, so depth must stay within 2 .. 21
  // there.
  static constexpr int16_t kMinGain[20] = {26214, 23265, 20643, 18350, 16384, 14745, 13107,
                                           11468, 10485, 9175,  8192,  7209,  6553,  5898,
                                           4587,  4260,  3604,  3277,  3277,  3277};
  // Indexed by sample + 9 for samples -9 .. 9, roughly halving them: 4 becomes 3 and 9 becomes 5.
  static constexpr int32_t kTiny[19] = {-5, -5, -4, -4, -3, -3, -2, -2, -1, 0,
                                        1,  2,  2,  3,  3,  4,  4,  5,  5};
  static int32_t run_limit(int b) {
    static const int32_t t[13] = {28, 26, 24, 22, 20, 18, 16, 15, 15, 14, 12, 10, 8};
    return b < 60 ? 30 : t[b - 60];
  }
  static int32_t fast_rate(int b) {
    static const int32_t t[13] = {819, 852, 885, 918, 950, 983, 1016, 1049, 1081, 1114, 1147,
                                  1147, 1180};
    return b < 60 ? 786 : t[b - 60];
  }
  static int32_t speech_ratio(int b, bool wide) {
    static const int32_t t[11] = {320, 340, 360, 382, 402, 422, 442, 462, 482, 492, 502};
    const int from = wide ? 59 : 51;
    return b < from ? 300 : (b < from + 11 ? t[b - from] : 512);
  }

  struct Music {
    uint8_t history[40] = {};
    int32_t prev_mag[128] = {};
    int16_t prev_dev[128] = {}, smoothed[128] = {};
    int32_t theta = 0x280000;
    int16_t run = 0, hold = 0;
    bool latch = false, initialised = false;
  };

  struct Channel {
    // prev is the last input frame and tail the second half of the last synthesis, so the output
    // runs one frame behind the input.
    std::vector<int32_t> prev, tail;
    int16_t Ln = -100, Ls = 0;
    int32_t C[B] = {}, Mf[B] = {}, Ms[B] = {}, Nz[B], Sx[B] = {}, T[B] = {}, P[B];
    int16_t G[B] = {}, q[B];
    int32_t noise_frames = 0, speech_frames = 0, A = 10;
    std::vector<int> noise_bands;
    int16_t hist[3] = {}, hist_index = 0;
    Music music;
    uint16_t R = 0;
    bool transient = false;
    int32_t transient_frames = 0, saved_V[64] = {}, saved_Nz[64] = {};
  };

  bool wide;
  int F, W, N;
  // Read afresh in each frame, so a test can overwrite them between calls to apply.
  int32_t depth, threshold, level_check_off, band_limit, tiny_level;
  int32_t frame = 0;
  // Shared by the channels: detector refills it for the current channel, and the noise update in
  // the same call uses it before the next channel runs.
  std::vector<int> high_bands;
  std::vector<int16_t> win;
  RefRealFft fft;
  std::vector<Channel> ch;

  RefRnr(int rate_index, int channels, const int32_t p[5])
      : wide(rate_index == 2),
        F(wide ? 480 : 160),
        W(2 * F),
        N(wide ? 1024 : 512),
        depth(p[0]),
        threshold(p[1]),
        level_check_off(p[2]),
        band_limit(p[3]),
        tiny_level(p[4]),
        fft(N),
        ch(size_t(channels)) {
    // A sine window used for both analysis and synthesis. Its squares at k and k + F add to one,
    // so overlapping halves restore the signal when the gains are one.
    for (int k = 0; k < W; ++k)
      win.push_back(static_cast<int16_t>(std::lround(32767.0 * std::sin(M_PI * (k + 1) / W))));
    for (Channel& c : ch) {
      c.prev.assign(size_t(F), 0), c.tail.assign(size_t(F), 0);
      std::fill(c.Nz, c.Nz + B, 50), std::fill(c.P, c.P + B, 1000000);
      std::fill(c.q, c.q + B, int16_t{31129});
    }
  }

  // Gives the level in steps of 1/32 dB: ten_log10 is in Q15, and the shift by 10 leaves five
  // fraction bits. So -1120 means -35 dB.
  static int16_t level_of(int32_t e) {
    return static_cast<int16_t>((ten_log10(e) - 2958950) >> 10);
  }

  // Compares the shape of each spectral peak with the frame before; steady peaks mean music.
  // Returns 1 to hold back noise learning, and needs one call per frame because it updates its
  // history.
  int music(Music& mu, const int32_t* m) {
    int16_t L[128], d[128] = {}, st[128] = {};
    for (int k = 0; k < 128; ++k) {
      const Log2 l = log2(sat32(int64_t{m[k]} + mu.prev_mag[k]));
      L[k] = static_cast<int16_t>(l.exponent * 1024 + (l.fraction >> 5));
      mu.prev_mag[k] = m[k];
    }
    std::vector<int> minima;
    for (int k = 0; k < 128; ++k) {
      const bool lower_left = k == 0 || L[k] < L[k - 1];
      const bool lower_right = k == 127 || L[k] < L[k + 1];
      if (lower_left && lower_right) minima.push_back(k);
    }
    for (size_t s = 0; s + 1 < minima.size(); ++s) {
      const int a = minima[s], b = minima[s + 1], n = std::min(b - a, 63);
      const int32_t D = n == 1 ? 32767 : static_cast<int32_t>(std::lround(32768.0 / n));
      int32_t xy = 0, xx = 1, yy = 1;
      for (int i = a; i < b; ++i) {
        // Subtracts the straight line between the two minima, so d is the peak's shape above its
        // base and a plain level change largely cancels.
        const int32_t line = s16(static_cast<int32_t>(
            (int64_t{D} * s16(L[b] - L[a]) * s16(i - a)) >> 15));
        d[i] = static_cast<int16_t>(s16(s16(L[i] - L[a]) - line) >> 3);
        xy = sat32(int64_t{xy} + d[i] * mu.prev_dev[i]);
        xx = sat32(int64_t{xx} + d[i] * d[i]);
        yy = sat32(int64_t{yy} + mu.prev_dev[i] * mu.prev_dev[i]);
      }
      // The value is xy^2 / (xx * yy) in Q15, the squared correlation of the peak with its last
      // shape. xx and yy start at 1, so the divisor is never zero, and xy is split into two
      // shifted factors to keep precision.
      const int nx = norm(xx), ny = norm(yy), mm = nx + ny - 33;
      const int32_t Pp = 2 * s16((xx << nx) >> 16) * s16((yy << ny) >> 16);
      const int32_t o = l_shl(xy, mm >> 1), u = l_shl(xy, mm - (mm >> 1));
      const int np = norm(Pp);
      const int32_t den = l_shl(Pp, np) >> 16;
      int32_t quot = (1 << 29) / den;
      if (quot == 32768) quot = 32767;
      const int32_t num = sat32(2 * int64_t{o} * u);
      const int nu = norm(num);
      const int32_t value = l_shr(quot * (l_shl(num, nu) >> 16), nu - np + 13);
      for (int i = a; i < b; ++i) st[i] = sat16(value);
    }
    int32_t sum = 0, low = 0;
    bool peak = false;
    if (mu.initialised) {
      int32_t mx = 0;
      for (int k = 0; k < 128; ++k) {
        mu.smoothed[k] = static_cast<int16_t>(
            sat32(int64_t{mu.smoothed[k]} * 29491 + int64_t{st[k]} * 3276) >> 15);
        mx = std::max<int32_t>(mx, mu.smoothed[k]);
        sum += mu.smoothed[k];
        if (k < 64) low += mu.smoothed[k];
      }
      peak = mx > 31130;
      std::copy(mu.history + 1, mu.history + 40, mu.history);
      mu.history[39] = mx > 29491;
    }
    // The threshold drifts down while the sum is high and up while it is low, within fixed limits,
    // so music once found is easier to keep.
    mu.theta = std::clamp(mu.theta + (sum <= 2621440 ? 3277 : -3277), 2457600, 2785280);
    const bool candidate = (sum > mu.theta && low > 0x160000) || peak;
    int result = 1;
    if (candidate) {
      if (mu.run < 32767) ++mu.run;
      // More than 15 candidate frames in a row earn a hold of 10 frames, and more than 60 earn 50.
      // The latch stops the longer hold from being cut back to 10 until it has run out.
      if (mu.run > 15 && !mu.latch) mu.hold = 10;
      if (mu.run > 60) mu.hold = 50, mu.latch = true;
    } else {
      mu.run = 0;
      if (mu.hold < 1) {
        mu.latch = false;
        result = std::count(mu.history, mu.history + 40, 1) >= 37;
      } else {
        --mu.hold;
      }
    }
    std::copy(d, d + 128, mu.prev_dev);
    mu.initialised = true;
    return result;
  }

  int start_up(Channel& c, const int32_t* V) {
    // J and K add up the steps between neighbouring bands in the lower and middle range. Both
    // small means a flat, noise-like spectrum and a result of 0.
    int32_t J = 0, K = 0;
    for (int b = 2; b <= 17; ++b) J = sat32(int64_t{J} + abs32(sat32(int64_t{V[b]} - V[b + 1])));
    for (int b = 18; b <= 49; ++b) K = sat32(int64_t{K} + abs32(sat32(int64_t{V[b]} - V[b + 1])));
    const int v = J < 32001 && K < 64001 ? 0 : 1;
    for (int b = 0; b < B; ++b) {
      c.Ms[b] = frame == 1 ? V[b] : std::max(c.Ms[b], V[b]);
      c.Mf[b] = frame == 1 ? V[b] : std::min(c.Mf[b], V[b]);
    }
    c.R = static_cast<uint16_t>(c.R * 2 + v);
    return v;
  }

  static int32_t w512(int32_t x, int32_t w) { return sat32((2 * int64_t{x} * w + 0x200) >> 9); }

  int detector(Channel& c, const int32_t* V) {
    int n = 0;
    for (int b = 0; b < B; ++b) {
      // Counts frames in a row above the floor, up to 31; one frame at or below it starts the
      // count again.
      c.C[b] = c.Mf[b] < V[b] ? std::min(c.C[b] + 1, 31) : 0;
      n += c.C[b] > run_limit(b);
    }
    // Set once outside the loop: when a band picks its fast rate, later bands keep that rate until
    // another picks its own, so the band order matters.
    int32_t a = 197;
    for (int b = 0; b < B; ++b) {
      if (c.Mf[b] < V[b]) {
        if (c.C[b] >= run_limit(b) && n > 24) a = fast_rate(b);
        const int64_t step = dbl(sat32(int64_t{V[b]} - c.Mf[b]), a);
        c.Mf[b] = sat32(int64_t{c.Mf[b]} + ((step + 0x8000) >> 16));
      } else {
        c.Mf[b] = V[b];
      }
      c.Mf[b] = std::max(c.Mf[b], 50);
      // The envelope jumps up at once and falls by half the distance, the opposite of the floor,
      // which drops at once and climbs slowly.
      c.Ms[b] = V[b] < c.Ms[b] ? sat32(int64_t{c.Ms[b]} + (sat32(int64_t{V[b]} - c.Ms[b]) >> 1))
                               : V[b];
    }
    int count = 0;
    for (int b = 0; b < B; ++b) count += c.Mf[b] > 40;
    const int32_t inv = div_q(1, count, 15);
    int64_t sum = 0;
    for (int b = 0; b < B; ++b)
      if (c.Mf[b] > 40) sum = add64(sum, int64_t{c.Mf[b]} * inv);
    const int32_t m = sat32(sum >> 15);
    c.noise_bands.clear();
    const int ranges[3][3] = {{0, 15, 461}, {16, 55, 512}, {56, 72, 512}};
    for (const auto& r : ranges) {
      const int32_t t = w512(m, r[2]);
      for (int b = r[0]; b <= r[1]; ++b) {
        // Bands alternate between two absolute limits. The last range has 17 bands, so band 72 has
        // no partner and takes the higher limit as well.
        const bool odd = (b - r[0]) % 2 == 1 || ((r[1] - r[0]) % 2 == 0 && b == r[1]);
        if ((c.Ms[b] < w512(c.Mf[b], r[2]) && c.Ms[b] < sat32(int64_t{c.Mf[b]} + t)) ||
            c.Ms[b] < (odd ? 101 : 40))
          c.noise_bands.push_back(b);
      }
    }
    high_bands.clear();
    for (int b = 0; b < B; ++b) {
      const int32_t r = speech_ratio(b, wide);
      if (c.Ms[b] < w512(c.Mf[b], r) && c.Ms[b] < sat32(int64_t{c.Mf[b]} + w512(m, r)))
        high_bands.push_back(b);
    }
    c.R = static_cast<uint16_t>(c.R * 2);
    if (int(c.noise_bands.size()) > band_limit) {
      // After more than 30 speech frames the count A restarts, and seven qualifying frames must
      // pass as speech before noise can be reported. A starts at 10, so there is no such wait
      // after start-up.
      if (c.speech_frames > 30) {
        c.A = 0, c.speech_frames = 0;
      } else if (c.A > 6) {
        // Even then the result stays 1 if the four decision bits before this one were all set.
        return (c.R & 0x1E) == 0x1E;
      }
    }
    c.R |= 1;
    if (int(c.noise_bands.size()) > band_limit) ++c.A;
    return 1;
  }

  // Goes back to 1000 and not to 0, so an old count never looks like a new one to the small limits
  // it is compared with.
  static int32_t count_up(int32_t n) { return n + 1 > 268435454 ? 1000 : n + 1; }

  void learn(Channel& c, int b, const int32_t* V) {
    // P climbs by a fifth of the gap but falls at once, and the noise estimate then follows P by
    // about 8 percent a frame.
    c.P[b] = c.P[b] < V[b] ? smooth2(c.P[b], V[b], 26214, 6553) : V[b];
    c.Nz[b] = smooth2(c.Nz[b], c.P[b], 30146, 2621);
  }

  void gains_db(Channel& c, const int16_t* Rb) {
    int64_t X = 0;
    for (int b = 1; b < B; ++b) {
      const int32_t y = l_shl(c.Nz[b], 15);
      X = add64(X, dbl(y, y) >> 16);
    }
    const int32_t Xl = std::max(sat32(int64_t{sat32(add64(X, 0x80) >> 7)} - 3082), 256);
    // The base gain in Q15 dB falls as the summed noise power grows, down to -depth dB; 789132
    // cancels the Q8 scale of Xl.
    const int32_t base = std::max(789132 - ten_log10(Xl), -depth * 32768);
    for (int b = 0; b < B; ++b) {
      const uint32_t sq = uint32_t(Rb[b]) * uint32_t(Rb[b]) * 2u;
      // s is the squared ratio in Q9, and the part above 1.5 raises the gain. For Rb = 512, a
      // ratio of 2, s = 2048, t = 1280 and the gain rises by 73730, or 2.25 dB.
      const int32_t s = sat16(sq >> 8);
      const int32_t t = s < 768 ? 0 : s - 768;
      const int32_t gdb = base + ((t * 14746) >> 8);
      const int32_t temp = gdb >= 0 ? 32767 : exp10_q31(sat32((2 * int64_t{gdb} * 1638) >> 5)) >> 16;
      // z is the root of the ratio in Q15. A ratio of 4 gives z = 65536, h = 24576 and v = 8192,
      // so a band well above its noise gets light smoothing; q drops to v at once but rises
      // gradually.
      const int32_t z = l_shr(sqrt_lut(int32_t{Rb[b]} << 8), 9);
      const int32_t h = std::clamp(sat32(int64_t{z} - 40960), 328, 32440);
      const int32_t v = 32768 - h;
      c.q[b] = v < c.q[b] ? static_cast<int16_t>(v)
                          : sat16(((v * 10813) >> 15) + ((c.q[b] * 21954) >> 15));
      c.G[b] = frame == 1 ? static_cast<int16_t>(temp)
                          : sat16(((2 * c.q[b] * int64_t{c.G[b]}) >> 16) +
                                  ((2 * (32767 - c.q[b]) * int64_t{temp}) >> 16));
    }
  }

  void gains_wiener(Channel& c, const int32_t* V) {
    const int16_t f = kMinGain[depth - 2];
    for (int b = 0; b < B; ++b) {
      const int32_t d = std::max(0, sat32(int64_t{V[b]} - c.Nz[b]));
      if (frame < 2) {
        c.Sx[b] = d;
      } else {
        // q serves twice in this loop: first as the weight for Sx, quick when the band has fallen
        // to half or less, then as the gain's smoothing weight, which starts from this value.
        c.q[b] = c.Sx[b] >= 2 * int64_t{d} ? 27852 : 3277;
        c.Sx[b] = smooth2(c.Sx[b], d, 32767 - c.q[b], c.q[b]);
      }
      if (c.Nz[b] < 11) c.Nz[b] = 10;
      const int32_t rho = div_q(c.Sx[b], c.Nz[b], 6);
      // rho is in Q6 and its square in Q12, so 4096 is one and w = rho^2 / (rho^2 + 1). A ratio of
      // 2 gives 16384 / 20480, about 0.8.
      const int32_t rho2 = sat32(int64_t{rho} * rho);
      const int16_t w = sat16(div_q(rho2, sat32(int64_t{rho2} + 4096), 15));
      int16_t u;
      if (2 * w < c.G[b]) {
        u = 4915;
      } else {
        const int32_t m = 32767 - w;
        u = c.q[b] < m ? sat16(c.q[b] + ((2 * s16(m - c.q[b]) * 26214) >> 16))
                       : static_cast<int16_t>(m);
      }
      c.q[b] = u;
      c.G[b] = frame < 2 ? w : smooth2s(c.G[b], w, u, static_cast<int16_t>(32767 - u));
      c.G[b] = std::max(c.G[b], f);
    }
  }

  void channel(Channel& c, const int32_t* cur, int32_t* out) {
    // Analysis.
    std::vector<int32_t> time(2 * size_t(N), 0), spectrum;
    uint32_t E = 0;
    for (int i = 0; i < F; ++i) {
      time[2 * i] = static_cast<int32_t>(static_cast<uint32_t>(c.prev[i]) * uint32_t(win[i]));
      time[2 * (F + i)] = static_cast<int32_t>(static_cast<uint32_t>(cur[i]) * uint32_t(win[F + i]));
      // Dropping five bits keeps the energy in range: 16-bit samples become at most 1024 in size,
      // and 960 squares of that stay below 2^31.
      const uint32_t p = uint32_t(c.prev[i] >> 5), q = uint32_t(cur[i] >> 5);
      E += p * p + q * q;
    }
    const int16_t L = level_of(static_cast<int32_t>(E));
    // Magnitudes and band values.
    const int e1 = fft.fft_ne10(time, spectrum);
    int32_t mag[512];
    for (int k = 0; k < 512; ++k) {
      if (k >= N / 2) {
        // The 512-point transform has no bins this high, so they get a small nonzero value and the
        // band table works at both rates.
        mag[k] = 2;
        continue;
      }
      const int32_t re = std::max(abs32(l_shl(spectrum[2 * k], -e1)), 1);
      const int32_t im = l_shl(spectrum[2 * k + 1], -e1);
      mag[k] = isqrt64(add64(int64_t{im} * im, int64_t{re} * re));
    }
    int32_t V[B];
    for (int b = 0; b < B; ++b) {
      int64_t s = 0;
      const int width = kBark[b + 1] - kBark[b];
      for (int k = kBark[b]; k < kBark[b + 1]; ++k)
        s = add64(s, dbl(mag[k], width == 1 ? 32767 : 32768 / width));
      V[b] = sat32(add64(s, 0x4000) >> 16);
    }
    if (frame != 1)
      for (int b = 0; b < B; ++b) V[b] = weigh2(V[b], c.T[b], 22937, 9830);
    // T keeps the values before the smoothing across bands, both for the next frame and so that
    // the loop below reads unsmoothed neighbours while it changes V.
    std::copy(V, V + B, c.T);
    for (int b = 1; b < B - 1; ++b)
      V[b] = static_cast<int32_t>(
          add64(add64(dbl(V[b], 19660), dbl(c.T[b - 1], 6554)), dbl(c.T[b + 1], 6554)) >> 16);
    // Decision.
    int v;
    if (frame < 10) {
      v = start_up(c, V);
      if (L >= -1119) {
        v = 1;
      } else if (v == 0) {
        const int32_t C = wide ? 5000 : 3500, a = wide ? 5898 : 3277;
        for (int b = 0; b < B; ++b) {
          c.Mf[b] = std::min(c.Mf[b], C);
          c.Nz[b] = smooth2(c.Nz[b], std::min(V[b], C), 32767 - a, a);
        }
        c.Ln = smooth2s(c.Ln, L, 22937, 9830);
      }
    } else {
      v = detector(c, V);
    }
    if (level_check_off == 0 && L > 32 * threshold) {
      const int16_t d = s16(L - c.Ln);
      if ((v == 0 && d < 64) || d < 0) c.Ln = smooth2s(c.Ln, L, 31129, 1638);
      // A frame judged as noise but more than 2 dB above the noise level, and louder than -60 dB,
      // is turned into speech, in the decision history too.
      if (v == 0 && d > 64 && L > -1920) v = 1, c.R |= 1;
    }
    int t = wide ? music(c.music, mag) : 0;
    c.hist[c.hist_index] = L;
    c.hist_index = static_cast<int16_t>((c.hist_index + 1) % 3);
    const int16_t hmax = std::max({c.hist[0], c.hist[1], c.hist[2]});
    const int16_t hmin = std::min({c.hist[0], c.hist[1], c.hist[2]});
    // Steady means the last three levels lie within 3 dB and this one is not the highest.
    const bool steady = hmax - hmin < 96 && L < hmax;
    if (t == 0 && v == 0 && steady && L > -2560) c.Ln = smooth2s(c.Ln, L, 29490, 3277);
    c.Ls = smooth2s(c.Ls, L, 29490, 3277);
    const int16_t drift = s16(c.Ls - L);
    const bool stationary = v == 0 && t == 0 && steady && drift != -32768 && std::abs(drift) < 32;
    if (t == 0 && v == 0) {
      c.noise_frames = count_up(c.noise_frames);
    } else {
      c.noise_frames = 0;
      c.speech_frames = count_up(c.speech_frames);
    }
    if (!wide) {
      if (!c.transient) {
        // A fall of more than 5 dB below the smoothed level saves the noise estimate. If the level
        // soon returns with a similar spectrum, the saved values become a minimum, undoing what
        // was unlearned in the gap.
        if (drift > 160 && L < -1280) {
          c.transient = true, c.transient_frames = 0;
          std::copy(V, V + 64, c.saved_V), std::copy(c.Nz, c.Nz + 64, c.saved_Nz);
        }
      } else if (c.transient_frames >= 200) {
        c.transient = false;
      } else {
        ++c.transient_frames;
        if (drift < -160 && L > -1440) {
          c.transient = false;
          int32_t change = 0;
          for (int b = 0; b < 64; ++b)
            change = sat32(int64_t{change} + abs32(sat32(int64_t{V[b]} - c.saved_V[b])));
          if (change < 1500000)
            for (int b = 0; b < 64; ++b) c.Nz[b] = std::max(c.Nz[b], c.saved_Nz[b]);
        }
      }
    }
    // Blocks learning when the frame is over 10 dB above the threshold. It comes after the frame
    // counts, so those do not see it.
    if (wide && L > 32 * threshold + 320) t = 1;
    // Noise update.
    if (frame > 10 && t == 0) {
      if (stationary) {
        for (int b = 0; b < B; ++b) {
          const int32_t x = c.P[b] < V[b] ? weigh2(c.P[b], V[b], 26214, 6553) : V[b];
          c.P[b] = x;
          c.Nz[b] = weigh2(c.Nz[b], x, 29490, 3277);
        }
      } else {
        // Runs for speech frames as well: a band below about 0.8 of its noise estimate lowers that
        // estimate by 5 percent.
        for (int b = 0; b < B; ++b)
          if (V[b] < scale16(c.Nz[b], 26216)) c.Nz[b] = scale16(c.Nz[b], 31129);
        if (v == 0) {
          if (frame > 15)
            for (int b : c.noise_bands) learn(c, b, V);
          // noise_frames already includes this frame, so this covers the first three noise frames
          // in a row and lets falling bands follow quickly.
          if (c.noise_frames < 4)
            for (int b = 0; b < B; ++b)
              if (V[b] < c.Nz[b]) c.P[b] = V[b], c.Nz[b] = smooth2(c.Nz[b], V[b], 22937, 9830);
        } else if (frame > 15 && !high_bands.empty()) {
          // Finds the unbroken run of listed bands that ends at band 72; without band 72 in the
          // list, start stays 73 and nothing is learned.
          int start = 73;
          for (int i = int(high_bands.size()) - 1; i >= 0 && high_bands[size_t(i)] == start - 1; --i)
            --start;
          bool loud = false;
          for (int b = start; b < B; ++b) loud = loud || V[b] > 40;
          if (start < 73 && loud)
            for (int b = start; b < B; ++b) learn(c, b, V);
        }
      }
    }
    for (int b = 0; b < B; ++b)
      if (c.Nz[b] > (3 * int64_t{V[b]}) >> 1) c.Nz[b] = smooth2(c.Nz[b], V[b], 19660, 13107);
    int64_t S = 0;
    // Weights each band by its width, so S / 512 is the mean noise per bin before it is turned
    // into whole dB.
    for (int b = 0; b < B; ++b) S += int64_t{c.Nz[b]} * (kBark[b + 1] - kBark[b]);
    const int32_t D =
        static_cast<int32_t>((int64_t{ten_log10(sat32(S >> 9)) - 2958950} * 2) >> 16);
    if (D > threshold) {
      const int k = D - threshold;
      // 32767 * 10^(-k/10) (26027 first, 32 last), as the library's table; a 32768 scale would
      // start at 26028.
      const int32_t f =
          k <= 30 ? static_cast<int32_t>(std::floor(32767.0 * std::pow(10.0, -k / 10.0))) : 32;
      for (int b = 0; b < B; ++b) c.Nz[b] = scale16(c.Nz[b], f);
    }
    // Gains.
    if (wide) {
      gains_wiener(c, V);
    } else {
      int16_t Rb[B];
      for (int b = 0; b < B; ++b) {
        // Keeps the ratio positive and the divisor above zero for div_q.
        if (V[b] < 1) V[b] = 2;
        if (c.Nz[b] < 1) c.Nz[b] = 2;
        // The library saturates the ratio to 16 bits rather than keep its low 16 bits: a band
        // far above its noise would otherwise wrap to a small or negative ratio.
        Rb[b] = sat16(div_q(V[b], c.Nz[b], 8));
      }
      gains_db(c, Rb);
      for (int b = 0; b < B; ++b) c.G[b] = std::max<int16_t>(c.G[b], 3277);
    }
    // Weighting, synthesis, overlap-add.
    int32_t g[B];
    // The spectrum is multiplied by the square root of the gain: 8192, or 0.25, gives 16384, or
    // 0.5.
    for (int b = 0; b < B; ++b) g[b] = isqrt64(int64_t{c.G[b]} << 15);
    const auto weigh = [](int32_t x, int32_t gg) {
      return sat32(add64(dbl(x, gg), 0x7FFF) >> 16);
    };
    // The last band also takes bin N/2 at the wide rate, as bin 512 lies past the final edge.
    for (int k = 0, b = 0; k <= N / 2; ++k) {
      while (b < B - 1 && k >= kBark[b + 1]) ++b;
      spectrum[2 * k] = weigh(spectrum[2 * k], g[b]), spectrum[2 * k + 1] = weigh(spectrum[2 * k + 1], g[b]);
    }
    for (int k = 1; k < N / 2; ++k)
      spectrum[2 * (N - k)] = spectrum[2 * k], spectrum[2 * (N - k) + 1] = -spectrum[2 * k + 1];
    std::vector<int32_t> x;
    const int e2 = fft.ifft_ne10(spectrum, x);
    // Adds the exponents of both transforms and 15 bits for the synthesis window, so that one
    // rounded shift returns to sample scale.
    const int s = sat16(int64_t{e1} + e2) + 15;
    const auto y = [&](int k) -> int32_t {
      const int64_t p = int64_t{x[2 * size_t(k)]} * win[size_t(k)];
      if (s <= 0) return shift(sat32(p), -s);
      if (s >= 63) return 0;
      return sat32((p + (int64_t{1} << (s - 1))) >> s);
    };
    for (int k = 0; k < F; ++k) {
      // The tail is added before the next line replaces it with this frame's second half.
      out[k] = sat32(int64_t{y(k)} + c.tail[size_t(k)]);
      c.tail[size_t(k)] = y(F + k);
    }
    // Small samples.
    int32_t Eo = 0;
    std::vector<int16_t> p(static_cast<size_t>(F));
    for (int k = 0; k < F; ++k) {
      p[size_t(k)] = sat16(c.prev[size_t(k)]);
      Eo = sat32(int64_t{Eo} + sat32(2 * int64_t{p[size_t(k)]} * p[size_t(k)]));
    }
    // The short frame has a third of the samples, so its energy is tripled to share one level
    // scale with the long frame.
    if (F == 160) Eo = sat32(3 * int64_t{Eo});
    const int32_t dd = ten_log10(Eo) - 2958950;
    const int32_t Lo = (dd >> 10) + ((dd >> 9) & 1);
    // Tests the previous input frame, the one this output belongs to, and in a quiet frame
    // replaces outputs whose input was below 10 in size.
    if (tiny_level > Lo)
      for (int k = 0; k < F; ++k)
        if (std::abs(p[size_t(k)]) < 10) out[k] = kTiny[p[size_t(k)] + 9];
    // Must stay last, as the analysis and the small-sample step above still need the old frame.
    std::copy(cur, cur + F, c.prev.begin());
  }

  void apply(const std::vector<const int32_t*>& in, const std::vector<int32_t*>& out) {
    // Counts once per call, before the channels run, so all see the same number and the first
    // frame is 1. The return to 1000 keeps start-up from running again.
    frame = frame + 1 > 268435454 ? 1000 : frame + 1;
    for (size_t c = 0; c < ch.size(); ++c) channel(ch[c], in[c], out[c]);
  }
};

}  // namespace record_ref
