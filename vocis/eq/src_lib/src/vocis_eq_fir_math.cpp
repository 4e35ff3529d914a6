/*
 * Gives the fixed-point helpers of vocis::fx C names and plain C signatures, so the equaliser's
 * code can call them without the C++ headers. Each function forwards to one helper, and some
 * settle a format on the way, such as the shift of 12 in the product.
 */
#include "vocis/eq/src_lib/src/vocis_eq_fir_math.h"

#include <cstring>

#include "vocis/common/eq_math.h"
#include "vocis/common/fixed_point.h"
#include "vocis/common/log_exp.h"
#include "vocis/common/table_divide.h"

using namespace vocis::fx;

const std::array<int32_t, 128> g_vocis_eq_fir_tab_inv_q30 = kReciprocalQ30;

extern "C" {

int32_t vocis_eq_fir_sincos(uint32_t angle, int32_t* cos_out) {
  return cordic_sin_cos_into(angle, cos_out);
}

int32_t vocis_eq_fir_mul_shift12(int32_t a, int32_t b) { return mul_shift(a, b, 12); }

int32_t vocis_eq_fir_l_divide_q(int32_t a, int32_t b, int32_t q) { return divide_q(a, b, q); }

int32_t vocis_eq_fir_abs(int32_t a) { return abs_sat32(a); }

int32_t vocis_eq_fir_exp10(int32_t x, int32_t q) { return exp10_q(x, q, 12); }

void vocis_eq_fir_vec_set_int8(int8_t* buffer, int32_t n, int8_t value) {
  // Without this test a negative n would turn into a huge size_t; zero or less writes nothing.
  if (n > 0) std::memset(buffer, value, static_cast<size_t>(n));
}

int16_t vocis_eq_fir_l_log2(int32_t x, int16_t* exponent, int16_t* fraction) {
  return itu_log2_into(x, exponent, fraction);
}

int16_t vocis_eq_fir_l_log10(int32_t x, int32_t q) { return itu_log10(x, q); }

int32_t vocis_eq_fir_exp2_s(int32_t f) { return exp2_q14(f); }

int32_t vocis_eq_fir_l_exp10_i(int32_t x) { return exp10_q15(x); }

}  // extern "C"
