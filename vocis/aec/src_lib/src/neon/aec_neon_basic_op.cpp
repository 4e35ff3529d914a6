/*
 * Provides complex products, energies and recursive smoothing on spectra, largely in block
 * floating point, where a mantissa travels with its own exponent. The exported functions round the
 * bin count up to the vector width, let the vector kernel do what it can and finish with the
 * portable loop from the index it reports; vocis_aec_complex_energy_dq_t has the scalar loop
 * alone. The portable loops share small helpers that multiply, align and renormalise Scaled
 * values. Arrays must have room for the rounded-up count, since the extra bins are read and
 * written as well.
 */
#include "vocis/aec/src_lib/src/neon/aec_neon_basic_op.h"

#include <algorithm>

#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"
#include "vocis/common/fixed_point.h"

namespace {

using namespace vocis::fx;

constexpr int64_t kMax64 = INT64_MAX;
constexpr int64_t kMin64 = INT64_MIN;

// The count of values a step-wide loop covers.
constexpr int32_t rounded_up(int32_t n, int32_t step) {
  // For 129 bins a step of 2 covers 130 and a step of 4 covers 132; a count of zero or less covers
  // none.
  return n <= 0 ? 0 : (n + step - 1) / step * step;
}

// Overflow needs both operands to have the same sign, so the sign of b alone tells which limit to
// take.
int64_t add_sat64(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? kMax64 : kMin64) : r;
}
// Here overflow needs opposite signs: a negative b means the difference ran off the top.
int64_t sub_sat64(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? (b < 0 ? kMax64 : kMin64) : r;
}
int64_t shl_sat64(int64_t v, int n) {
  if (v == 0 || n <= 0) return v;
  // Tests against the limits shifted down, before shifting, so nothing is lost unnoticed. The
  // shift itself is done unsigned to keep it defined for negative values.
  if (n >= 63 || v > (kMax64 >> n) || v < (kMin64 >> n)) return v > 0 ? kMax64 : kMin64;
  return static_cast<int64_t>(static_cast<uint64_t>(v) << n);
}
// (v + 2^(n-1)) >> n without overflow, saturated to 32 bits.
int32_t round_shr_sat32(int64_t v, int n) { return sat32((v >> n) + ((v >> (n - 1)) & 1)); }

struct Cpx {
  int32_t re, im;
};
Cpx at(const int32_t* v, int32_t k) { return {v[2 * k], v[2 * k + 1]}; }

// A block-floating-point value: m * 2^-q.
struct Scaled {
  int32_t m;
  int32_t q;
};

// Shifts out the redundant sign bits and raises q by as many, leaving m * 2^-q unchanged: m = 2^12
// has 18 of them and becomes 2^30 with q + 18.
Scaled renormalised(int32_t m, int32_t q) {
  const int c = cls(m);
  return {shl_wrap32(m, c), q + c};
}

// Computes alpha * stored + (32767 - alpha) * input in Q15. The weights add up to 32767/32768, so
// a constant input settles very slightly below itself.
Scaled smoothed(Scaled stored, Scaled input, int16_t alpha) {
  int32_t old_part = round_shr_sat32(mul64(stored.m, alpha), 15);
  int32_t new_part = round_shr_sat32(mul64(input.m, 32767 - alpha), 15);
  // Aligning to the smaller exponent means only right shifts, which cannot overflow: with q of 20
  // and 17 the stored part moves down by 3. A zero mantissa still takes part through its exponent
  // and can cost the other value low bits.
  const int32_t q = std::min(stored.q, input.q);
  old_part = shr32(old_part, stored.q - q);
  new_part = shr32(new_part, input.q - q);
  return renormalised(add_sat32(old_part, new_part), q);
}

void smooth_into(int32_t& acc, int16_t& q_acc, Scaled input, int16_t alpha) {
  const Scaled s = smoothed({acc, q_acc}, input, alpha);
  acc = s.m;
  // The exponent is computed in 32 bits and clamped, as repeated renormalising could otherwise
  // wrap the 16-bit store.
  q_acc = sat16(s.q);
}

// One component of a * conj(b) normalised before rounding: the terms x1*y1 + x2*y2 with the
// shift their factors' headroom allows.
Scaled normalised_sum(int64_t sum, int shift, int32_t q_in) {
  // The product of two values at q_in carries 2 * q_in; the left shift adds to that and dropping
  // the low word takes 32 off. With q_in = 10 and shift = 20 the result has q = 8.
  return {round_shr_sat32(shl_sat64(sum, shift), 32), shift + 2 * q_in - 32};
}

struct ScaledCpx {
  Scaled re, im;
};

ScaledCpx conj_product_q(Cpx a, Cpx b, int32_t q_in) {
  // Negating with saturation turns the most negative value into the largest positive one instead
  // of wrapping back to itself.
  const int32_t bi = neg_sat32(b.im);
  const int64_t re = sub_sat64(mul64(a.re, b.re), mul64(a.im, bi));
  const int64_t im = add_sat64(mul64(a.re, bi), mul64(a.im, b.re));
  const int car = cls(a.re), cai = cls(a.im), cbr = cls(b.re), cbi = cls(bi);
  // A product can move up by the sum of its factors' headroom, and the smaller of the two sums
  // suits both terms. Real and imaginary parts get separate exponents, so a small one keeps its
  // precision beside a large one. Cancellation between the terms may still leave the mantissa with
  // spare sign bits.
  return {normalised_sum(re, std::min(car + cbr, cai + cbi), q_in),
          normalised_sum(im, std::min(car + cbi, cai + cbr), q_in)};
}

// |x|^2 from the parts normalised by their common headroom, in single precision.
Scaled energy_f(Cpx x, int32_t q_in) {
  // Both parts take the same shift so that their squares can be added. For x = (3, 4) and q_in =
  // 0, h is 28, the scaled sum is 25 * 2^24 with exponent 24, and renormalising gives 25 * 2^26
  // with exponent 26.
  const int h = std::min(cls(x.re), cls(x.im));
  const float re = static_cast<float>(shl_wrap32(x.re, h));
  const float im = static_cast<float>(shl_wrap32(x.im, h));
  const float e = (re * re + im * im) * 0x1p-32f;
  return renormalised(float_to_int32(e), 2 * h + 2 * q_in - 32);
}

// Handles input whose real and imaginary parts have different exponents. Squaring doubles an
// exponent, so the part with the larger q moves down by twice the difference: for 12 and 10 the
// real square shifts by 4 and q_out is 2 * 10 - 32 = -12. The sum is not renormalised.
template <class Square>
void energy_dq(const int32_t* x, const int32_t* q_in, int32_t* out, int32_t* q_out, int32_t n,
               Square square) {
  for (int32_t k = 0; k < rounded_up(n, 4); ++k) {
    const int32_t qr = q_in[2 * k], qi = q_in[2 * k + 1], q = std::min(qr, qi);
    const int32_t re = shr32(square(x[2 * k]), 2 * (qr - q));
    const int32_t im = shr32(square(x[2 * k + 1]), 2 * (qi - q));
    out[k] = add_sat32(re, im);
    q_out[k] = 2 * q - 32;
  }
}

}  // namespace

namespace vocis::aec::portable {

// Keeps the upper 32 bits of the product, half of what the 31-bit shift in complex_mla gives: 2^30
// times 2^30 yields 2^28 here and 2^29 there.
void complex_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const Cpx x = at(a, k), y = at(b, k);
    out[2 * k] = round_shr_sat32(sub_sat64(mul64(x.re, y.re), mul64(x.im, y.im)), 32);
    out[2 * k + 1] = round_shr_sat32(add_sat64(mul64(x.re, y.im), mul64(x.im, y.re)), 32);
  }
}

void complex_mla(const int32_t* a, const int32_t* b, int32_t* acc, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const Cpx x = at(a, k), y = at(b, k);
    // The product is rounded and saturated before it is added, so the accumulator can saturate a
    // second time on its own.
    const int32_t re = round_shr_sat32(sub_sat64(mul64(x.re, y.re), mul64(x.im, y.im)), 31);
    const int32_t im = round_shr_sat32(add_sat64(mul64(x.re, y.im), mul64(x.im, y.re)), 31);
    acc[2 * k] = add_sat32(acc[2 * k], re);
    acc[2 * k + 1] = add_sat32(acc[2 * k + 1], im);
  }
}

void complex_conj_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t from,
                       int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const Cpx x = at(a, k), y = at(b, k);
    const int32_t yi = neg_sat32(y.im);
    out[2 * k] = round_shr_sat32(sub_sat64(mul64(x.re, y.re), mul64(x.im, yi)), 31);
    out[2 * k + 1] = round_shr_sat32(add_sat64(mul64(x.re, yi), mul64(x.im, y.re)), 31);
  }
}

// Unlike complex_conj_mult, this scales each component to its own headroom, so q_out holds two
// entries per bin, interleaved like the data.
void complex_conj_mult_q(const int32_t* a, const int32_t* b, int32_t* out, int16_t* q_out,
                         int32_t q_in, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const ScaledCpx p = conj_product_q(at(a, k), at(b, k), q_in);
    out[2 * k] = p.re.m;
    out[2 * k + 1] = p.im.m;
    q_out[2 * k] = sat16(p.re.q);
    q_out[2 * k + 1] = sat16(p.im.q);
  }
}

void complex_energy_f(const int32_t* x, int32_t* out, int32_t q_in, int16_t* q_out, int32_t from,
                      int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const Scaled e = energy_f(at(x, k), q_in);
    out[k] = e.m;
    q_out[k] = sat16(e.q);
  }
}

// Takes a separate smoothing factor for each bin, where smooth_f applies one to the whole range.
void smooth_dg_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
                 const int16_t* alpha, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k)
    smooth_into(acc[k], q_acc[k], {new_value[k], q_new[k]}, alpha[k]);
}

void smooth_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
              int16_t alpha, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k)
    smooth_into(acc[k], q_acc[k], {new_value[k], q_new[k]}, alpha);
}

// Passes the energy straight into the smoother, so its exponent is not clamped to 16 bits in
// between as it is when complex_energy_f stores it.
void complex_energy_smooth_f(const int32_t* x, int32_t* acc, int32_t q_in, int16_t* q_acc,
                             int16_t alpha, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k)
    smooth_into(acc[k], q_acc[k], energy_f(at(x, k), q_in), alpha);
}

// Real and imaginary parts are smoothed as independent values, each against its own stored
// exponent.
void complex_conj_mult_smooth_q(const int32_t* a, const int32_t* b, int32_t* acc, int32_t q_in,
                                int16_t* q_acc, int16_t alpha, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const ScaledCpx p = conj_product_q(at(a, k), at(b, k), q_in);
    smooth_into(acc[2 * k], q_acc[2 * k], p.re, alpha);
    smooth_into(acc[2 * k + 1], q_acc[2 * k + 1], p.im, alpha);
  }
}

}  // namespace vocis::aec::portable

namespace portable = vocis::aec::portable;

extern "C" {

void vocis_aec_complex_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n) {
  const int32_t m = rounded_up(n, 2);
  // The vector kernel runs while the arguments are evaluated, so its bins are finished before the
  // portable loop starts at the index it yields.
  portable::complex_mult(a, b, out, VECTOR_PART(complex_mult(a, b, out, m)), m);
}

void vocis_aec_complex_mla(const int32_t* a, const int32_t* b, int32_t* acc, int32_t n) {
  const int32_t m = rounded_up(n, 2);
  // The start index matters more here than for plain products: a bin handled by both loops would
  // be accumulated twice. The smoothing functions below update in place and depend on it in the
  // same way.
  portable::complex_mla(a, b, acc, VECTOR_PART(complex_mla(a, b, acc, m)), m);
}

void vocis_aec_complex_conj_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n) {
  const int32_t m = rounded_up(n, 2);
  portable::complex_conj_mult(a, b, out, VECTOR_PART(complex_conj_mult(a, b, out, m)), m);
}

void vocis_aec_complex_conj_mult_q(const int32_t* a, const int32_t* b, int32_t* out, int16_t* q_out,
                                   int32_t q_in, int32_t n) {
  const int32_t m = rounded_up(n, 2);
  portable::complex_conj_mult_q(a, b, out, q_out, q_in,
                                VECTOR_PART(complex_conj_mult_q(a, b, out, q_out, q_in, m)), m);
}

void vocis_aec_complex_energy_dq_t(const int32_t* x, const int32_t* q_in, int32_t* out,
                                   int32_t* q_out, int32_t n) {
  // Rounding away the low 32 bits makes the square of any mantissa below 46341 in magnitude zero,
  // so small unnormalised inputs vanish.
  energy_dq(x, q_in, out, q_out, n, [](int32_t v) { return round_shr_sat32(mul64(v, v), 32); });
}

void vocis_aec_complex_energy_dq_f(const int32_t* x, const int32_t* q_in, int32_t* out,
                                   int32_t* q_out, int32_t n) {
  const int32_t m = rounded_up(n, 4);
  portable::energy_dq_f(x, q_in, out, q_out, VECTOR_PART(energy_dq_f(x, q_in, out, q_out, m)), m);
}

void vocis_aec_complex_energy_f(const int32_t* x, int32_t* out, int32_t q_in, int16_t* q_out,
                                int32_t n) {
  const int32_t m = rounded_up(n, 4);
  portable::complex_energy_f(x, out, q_in, q_out,
                             VECTOR_PART(complex_energy_f(x, out, q_in, q_out, m)), m);
}

// alpha is read for the rounded-up count too, so it needs as many entries as the value arrays.
void vocis_aec_smooth_dg_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new,
                           int16_t* q_acc, const int16_t* alpha, int32_t n) {
  const int32_t m = rounded_up(n, 4);
  portable::smooth_dg_f(new_value, acc, q_new, q_acc, alpha,
                        VECTOR_PART(smooth_dg_f(new_value, acc, q_new, q_acc, alpha, m)), m);
}

void vocis_aec_smooth_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new,
                        int16_t* q_acc, int16_t alpha, int32_t n) {
  const int32_t m = rounded_up(n, 4);
  portable::smooth_f(new_value, acc, q_new, q_acc, alpha,
                     VECTOR_PART(smooth_f(new_value, acc, q_new, q_acc, alpha, m)), m);
}

void vocis_aec_complex_energy_smooth_f(const int32_t* x, int32_t* acc, int32_t q_in, int16_t* q_acc,
                                       int16_t alpha, int32_t n) {
  const int32_t m = rounded_up(n, 4);
  portable::complex_energy_smooth_f(
      x, acc, q_in, q_acc, alpha, VECTOR_PART(complex_energy_smooth_f(x, acc, q_in, q_acc, alpha, m)),
      m);
}

// n counts complex bins: for 129 the loops cover 130, touching 260 words of both acc and q_acc.
void vocis_aec_complex_conj_mult_smooth_q(const int32_t* a, const int32_t* b, int32_t* acc,
                                          int32_t q_in, int16_t* q_acc, int16_t alpha, int32_t n) {
  const int32_t m = rounded_up(n, 2);
  portable::complex_conj_mult_smooth_q(
      a, b, acc, q_in, q_acc, alpha,
      VECTOR_PART(complex_conj_mult_smooth_q(a, b, acc, q_in, q_acc, alpha, m)), m);
}

}  // extern "C"
