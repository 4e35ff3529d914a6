// Complex-spectrum operations of the echo canceller on signed 32-bit (re, im) pairs, some in
// block floating point: a mantissa m with an exponent q stands for m * 2^-q.
//
// They work in 128-bit steps: the complex members on 2 values at a time, the energy and
// smoothing members on 4, so a count n is rounded up to the step and every array must hold the
// rounded-up count (for example H + 2 or H + 4 bins).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// out = a * b, each 64-bit sum saturated and rounded >> 32.
void vocis_aec_complex_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n);
// acc += a * b with the products rounded >> 31 and the additions saturating.
void vocis_aec_complex_mla(const int32_t* a, const int32_t* b, int32_t* acc, int32_t n);
// out = a * conj(b), rounded >> 31.
void vocis_aec_complex_conj_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n);
// out = a * conj(b) with each component normalised before rounding >> 32; q_out holds one
// exponent per component (2n), a and b both having exponent q_in.
void vocis_aec_complex_conj_mult_q(const int32_t* a, const int32_t* b, int32_t* out, int16_t* q_out,
                                   int32_t q_in, int32_t n);
// out = |x|^2 with per-component input exponents q_in (2n) and one output exponent per value;
// the squares in exact integer arithmetic (_t) or in single precision (_f).
void vocis_aec_complex_energy_dq_t(const int32_t* x, const int32_t* q_in, int32_t* out,
                                   int32_t* q_out, int32_t n);
void vocis_aec_complex_energy_dq_f(const int32_t* x, const int32_t* q_in, int32_t* out,
                                   int32_t* q_out, int32_t n);
// out = |x|^2 for x of exponent q_in, formed in single precision from the normalised parts and
// renormalised.
void vocis_aec_complex_energy_f(const int32_t* x, int32_t* out, int32_t q_in, int16_t* q_out,
                                int32_t n);
// acc = alpha * acc + (32767 - alpha) * new in Q15, exponents aligned, the sum renormalised:
// alpha per value (_dg_f) or one for all (_f). n counts values.
void vocis_aec_smooth_dg_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new,
                           int16_t* q_acc, const int16_t* alpha, int32_t n);
void vocis_aec_smooth_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new,
                        int16_t* q_acc, int16_t alpha, int32_t n);
// |x|^2 as vocis_aec_complex_energy_f, smoothed into acc.
void vocis_aec_complex_energy_smooth_f(const int32_t* x, int32_t* acc, int32_t q_in, int16_t* q_acc,
                                       int16_t alpha, int32_t n);
// a * conj(b) as vocis_aec_complex_conj_mult_q, each component smoothed into acc (2n values).
void vocis_aec_complex_conj_mult_smooth_q(const int32_t* a, const int32_t* b, int32_t* acc,
                                          int32_t q_in, int16_t* q_acc, int16_t alpha, int32_t n);

#ifdef __cplusplus
}

// The loops above over values from..to-1 (complex values for the complex members), in portable
// C++: the reference the vector kernels are held to, and what finishes their tail.
namespace vocis::aec::portable {
void complex_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t from, int32_t to);
void complex_mla(const int32_t* a, const int32_t* b, int32_t* acc, int32_t from, int32_t to);
void complex_conj_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t from, int32_t to);
void complex_conj_mult_q(const int32_t* a, const int32_t* b, int32_t* out, int16_t* q_out,
                         int32_t q_in, int32_t from, int32_t to);
void complex_energy_f(const int32_t* x, int32_t* out, int32_t q_in, int16_t* q_out, int32_t from,
                      int32_t to);
void smooth_dg_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
                 const int16_t* alpha, int32_t from, int32_t to);
void smooth_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
              int16_t alpha, int32_t from, int32_t to);
void complex_energy_smooth_f(const int32_t* x, int32_t* acc, int32_t q_in, int16_t* q_acc,
                             int16_t alpha, int32_t from, int32_t to);
void complex_conj_mult_smooth_q(const int32_t* a, const int32_t* b, int32_t* acc, int32_t q_in,
                                int16_t* q_acc, int16_t alpha, int32_t from, int32_t to);
}  // namespace vocis::aec::portable

// The vector kernels take the leading values that fill whole vector steps and answer how many
// they took; the portable loops finish the rest (all of it without the vector unit).
#ifdef VOCIS_NEON
#define VECTOR_PART(call) vocis::aec::neon::call
#else
#define VECTOR_PART(call) 0
#endif

#ifdef VOCIS_NEON
// The same four values (or complex values) at a time on the vector unit, over the leading
// multiple of four of the n given; each answers how many it did (aec_neon_vector_op.cpp).
namespace vocis::aec::neon {
int32_t complex_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n);
int32_t complex_mla(const int32_t* a, const int32_t* b, int32_t* acc, int32_t n);
int32_t complex_conj_mult(const int32_t* a, const int32_t* b, int32_t* out, int32_t n);
int32_t complex_conj_mult_q(const int32_t* a, const int32_t* b, int32_t* out, int16_t* q_out,
                            int32_t q_in, int32_t n);
int32_t complex_energy_f(const int32_t* x, int32_t* out, int32_t q_in, int16_t* q_out, int32_t n);
int32_t smooth_dg_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
                    const int16_t* alpha, int32_t n);
int32_t smooth_f(const int32_t* new_value, int32_t* acc, const int16_t* q_new, int16_t* q_acc,
                 int16_t alpha, int32_t n);
int32_t complex_energy_smooth_f(const int32_t* x, int32_t* acc, int32_t q_in, int16_t* q_acc,
                                int16_t alpha, int32_t n);
int32_t complex_conj_mult_smooth_q(const int32_t* a, const int32_t* b, int32_t* acc, int32_t q_in,
                                   int16_t* q_acc, int16_t alpha, int32_t n);
}  // namespace vocis::aec::neon
#endif
#endif
