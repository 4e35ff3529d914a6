/*
 * Plain forwards with C linkage from the equaliser's design code to the shared fixed-point
 * helpers; arguments pass through unchanged, the exponential hands its one Q format to both of its
 * helper's, and no state is kept.
 */
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_math.h"

#include <cstring>

#include "vocis/common/eq_math.h"
#include "vocis/common/fixed_point.h"
#include "vocis/common/table_divide.h"

using namespace vocis::fx;

const std::array<int32_t, 128> record_record_g_eq_tab_inv_q30 = kReciprocalQ30;

extern "C" {

int32_t record_record_vocis_eq_fir_sincos(uint32_t angle, int32_t* cos_out) {
  return cordic_sin_cos_into(angle, cos_out);
}

int32_t record_record_vocis_eq_fir_mul(int32_t a, int32_t b, int32_t s) {
  return mul_shift(a, b, s);
}

// The scalar form clamps its final shift to -31 .. 31, which saturating shifts make the same.
int32_t record_record_vocis_eq_fir_l_divide_q(int32_t a, int32_t b, int32_t q) {
  return divide_q(a, b, q);
}

int32_t record_record_vocis_eq_fir_abs(int32_t a) { return abs_sat32(a); }

int32_t record_record_vocis_eq_fir_exp10(int32_t x, int32_t q) { return exp10_q(x, q, q); }

void record_record_vocis_eq_vec_set_int8(int8_t* buffer, int32_t n, int8_t value) {
  // A negative n would turn into a huge size_t, so zero or less writes nothing.
  if (n > 0) std::memset(buffer, value, static_cast<size_t>(n));
}

}  // extern "C"
