// Loops of the echo canceller over real words and over spectra, in portable C++ over the values
// from..to-1: the reference the vector kernels are held to, and what finishes their tail.
#pragma once

#include <stdint.h>

#include "vocis/aec/src_lib/src/neon/aec_neon_basic_op.h"

namespace vocis::aec::portable {
// The least sign-bit count of v[from..to) and h.
int32_t headroom(const int32_t* v, int32_t h, int32_t from, int32_t to);
// v = v * 2^shift, wrapping (shift >= 0) or arithmetic right (shift < 0).
void shift_wrap(int32_t* v, int32_t shift, int32_t from, int32_t to);
// acc = sat(acc + sat(v * 2^shift)), the right shift arithmetic.
void add_shifted_sat(int32_t* acc, const int32_t* v, int32_t shift, int32_t from, int32_t to);
// Value n - k = conj(value k) (saturating) of a conjugate-symmetric spectrum of n values.
void mirror_conj(int32_t* pairs, int32_t n, int32_t from, int32_t to);
// out = (w * x) >> (15 - s), 16-bit samples, 0 <= s <= 15.
void window16(const int16_t* x, const int16_t* w, int32_t* out, int32_t s, int32_t from,
              int32_t to);
// out = sat((w * x + 2^14) >> 15).
void window32(const int32_t* x, const int16_t* w, int32_t* out, int32_t from, int32_t to);
// Zero words become 1.
void floor_at_one(int32_t* v, int32_t from, int32_t to);
// out = sat(R((x * w) * 2^shift) >> 16), the 64-bit product shifted with saturation.
void scale_window_shifted(const int32_t* x, const int16_t* w, int32_t* out, int32_t shift,
                          int32_t from, int32_t to);
// |x|^2 of each complex value in single precision from its parts normalised by their common
// headroom h: m = the power (m may be null, then q too), q = 2h + 2 input_shift - 33, and
// answers sum plus the powers at one scale.
int64_t block_power(const int32_t* x, int32_t* m, int16_t* q, int32_t input_shift, int64_t sum,
                    int32_t from, int32_t to);
// sxx = 0.9 sxx + 0.1 |x|^2 at the linear stage's scale, in single precision.
void far_energy(const int32_t* x, int32_t* sxx, int32_t input_shift, int32_t from, int32_t to);
// out = |x|^2 with per-component exponents, squares in single precision.
void energy_dq_f(const int32_t* x, const int32_t* q_in, int32_t* out, int32_t* q_out,
                 int32_t from, int32_t to);
// The gradient's parts normalised and scaled by a normalised inverse power per bin:
// gm = sat(R((x << h) * mi >> 32)), gq = h + qi, h the part's headroom.
void gradient_parts(const int32_t* x, const int32_t* mi, const int32_t* qi, int32_t* gm,
                    int32_t* gq, int32_t from, int32_t to);
// Both parts of bin k times r[k] * 2^-32 in single precision.
void scale_parts_f(int32_t* pairs, const int32_t* r, int32_t from, int32_t to);
// The least exponent q[w] of the nonzero m[w], and q_min.
int32_t nonzero_min_exponent(const int32_t* m, const int32_t* q, int32_t q_min, int32_t from,
                             int32_t to);
// out = m brought from exponent q down to q0 <= q (arithmetic right shift).
void align_exponents(const int32_t* m, const int32_t* q, int32_t q0, int32_t* out, int32_t from,
                     int32_t to);
// out = sat(x * 2^shift), 0 <= shift.
void widen_sat(const int16_t* x, int32_t* out, int32_t shift, int32_t from, int32_t to);
// The linear stage's block: echo = sat(hi * 2^y_shift), error = sat(sat(near * 2^d_shift) - echo),
// then lo = 0 and hi = error.
void echo_error(int32_t* lo, int32_t* hi, const int16_t* near, int32_t* echo, int32_t* error,
                int32_t y_shift, int32_t d_shift, int32_t from, int32_t to);
// out = sat16(sat(overlap + work)).
void overlap_add(const int32_t* overlap, const int32_t* work, int16_t* out, int32_t from,
                 int32_t to);
// The suppressor's gains: gain = sat16((min(gain, level) * w + gain * (32767 - w)) >> 15).
void weigh_gains(int16_t* gain, int16_t level, const int16_t* w, int32_t from, int32_t to);
// od = sat16((c * bin) >> 14).
void over_drive_gains(const int16_t* c, const int16_t* bin, int16_t* od, int32_t from, int32_t to);
// gain = min(gain, bound).
void min_gains(int16_t* gain, const int16_t* bound, int32_t from, int32_t to);
// Both parts of bin k times gain[k] * 2^-15 in single precision.
void apply_gain_f(int32_t* pairs, const int16_t* gain, int32_t from, int32_t to);
// The least of q_min and the 16-bit exponents q.
int32_t least_exponent(const int16_t* q, int32_t q_min, int32_t from, int32_t to);
// sum plus the mantissas m brought from exponents q down to q0 <= q.
int64_t aligned_sum(const int32_t* m, const int16_t* q, int32_t q0, int64_t sum, int32_t from,
                    int32_t to);
// From the coherences: cxd = sat16(32767 - cxd), gain = min(cde, cxd).
void coherence_gains(const int16_t* cde, int16_t* cxd, int16_t* gain, int32_t from, int32_t to);
// out = m * 2^-q in single precision, with the bits of ldexp.
void values_of(const int32_t* m, const int16_t* q, float* out, int32_t from, int32_t to);
// out = m * 2^-q in double precision, with the bits of ldexp.
void doubles_of(const int32_t* m, const int16_t* q, double* out, int32_t from, int32_t to);
// Each v as a mantissa normalised to 30 bits and its exponent (0 and 0 unless v > 0).
void store_values(const float* v, int32_t* m, int16_t* q, int32_t from, int32_t to);
// to[i] = from[i], the two arrays apart.
void copy_words(const int32_t* from, int32_t* to, int32_t first, int32_t last);
// v[i] = 0.
void zero_words(int32_t* v, int32_t first, int32_t last);
}  // namespace vocis::aec::portable

#ifdef VOCIS_NEON
// The same four values at a time over the leading whole steps of n (or of from..to), answering
// how far they got (aec_neon_real_vector_op.cpp).
namespace vocis::aec::neon {
int32_t headroom(const int32_t* v, int32_t n, int32_t& h);
int32_t shift_wrap(int32_t* v, int32_t shift, int32_t n);
int32_t add_shifted_sat(int32_t* acc, const int32_t* v, int32_t shift, int32_t n);
// Mirrors values 1 .. count.
int32_t mirror_conj(int32_t* pairs, int32_t n, int32_t count);
int32_t window16(const int16_t* x, const int16_t* w, int32_t* out, int32_t s, int32_t n);
int32_t window32(const int32_t* x, const int16_t* w, int32_t* out, int32_t n);
int32_t floor_at_one(int32_t* v, int32_t n);
int32_t scale_window_shifted(const int32_t* x, const int16_t* w, int32_t* out, int32_t shift,
                             int32_t n);
int32_t block_power(const int32_t* x, int32_t* m, int16_t* q, int32_t input_shift, int64_t& sum,
                    int32_t n);
int32_t far_energy(const int32_t* x, int32_t* sxx, int32_t input_shift, int32_t n);
int32_t energy_dq_f(const int32_t* x, const int32_t* q_in, int32_t* out, int32_t* q_out,
                    int32_t n);
int32_t gradient_parts(const int32_t* x, const int32_t* mi, const int32_t* qi, int32_t* gm,
                       int32_t* gq, int32_t n);
int32_t scale_parts_f(int32_t* pairs, const int32_t* r, int32_t n);
int32_t nonzero_min_exponent(const int32_t* m, const int32_t* q, int32_t n, int32_t& q_min);
int32_t align_exponents(const int32_t* m, const int32_t* q, int32_t q0, int32_t* out, int32_t n);
int32_t widen_sat(const int16_t* x, int32_t* out, int32_t shift, int32_t n);
int32_t echo_error(int32_t* lo, int32_t* hi, const int16_t* near, int32_t* echo, int32_t* error,
                   int32_t y_shift, int32_t d_shift, int32_t n);
int32_t overlap_add(const int32_t* overlap, const int32_t* work, int16_t* out, int32_t n);
int32_t weigh_gains(int16_t* gain, int16_t level, const int16_t* w, int32_t n);
int32_t over_drive_gains(const int16_t* c, const int16_t* bin, int16_t* od, int32_t n);
int32_t min_gains(int16_t* gain, const int16_t* bound, int32_t n);
int32_t apply_gain_f(int32_t* pairs, const int16_t* gain, int32_t n);
int32_t least_exponent(const int16_t* q, int32_t n, int32_t& q_min);
int32_t aligned_sum(const int32_t* m, const int16_t* q, int32_t q0, int64_t& sum, int32_t n);
int32_t coherence_gains(const int16_t* cde, int16_t* cxd, int16_t* gain, int32_t n);
// All of n or nothing: a step whose exponent would take a value out of the normal numbers leaves
// the whole of it to the portable loop.
int32_t values_of(const int32_t* m, const int16_t* q, float* out, int32_t n);
// The doubles' bits built in integer lanes, all of n or nothing as above.
int32_t doubles_of(const int32_t* m, const int16_t* q, double* out, int32_t n);
// From the floats' bits, all of n or nothing where a denormal or an infinity is among them.
int32_t store_values(const float* v, int32_t* m, int16_t* q, int32_t n);
// These two move whole pairs of words: the spectra they copy and clear have an even count.
int32_t copy_words(const int32_t* from, int32_t* to, int32_t n);
int32_t zero_words(int32_t* v, int32_t n);
}  // namespace vocis::aec::neon
#endif

namespace vocis::aec {
// The canceller copies and clears spectra many times a block; the C library's calls cost several
// times these loops on the target.
inline void copy_words(const int32_t* from, int32_t* to, int32_t n) {
  portable::copy_words(from, to, VECTOR_PART(copy_words(from, to, n)), n);
}
inline void zero_words(int32_t* v, int32_t n) {
  portable::zero_words(v, VECTOR_PART(zero_words(v, n)), n);
}
inline void values_of(const int32_t* m, const int16_t* q, float* out, int32_t n) {
  portable::values_of(m, q, out, VECTOR_PART(values_of(m, q, out, n)), n);
}
inline void doubles_of(const int32_t* m, const int16_t* q, double* out, int32_t n) {
  portable::doubles_of(m, q, out, VECTOR_PART(doubles_of(m, q, out, n)), n);
}
inline void store_values(const float* v, int32_t* m, int16_t* q, int32_t n) {
  portable::store_values(v, m, q, VECTOR_PART(store_values(v, m, q, n)), n);
}
}  // namespace vocis::aec
