/*
 * Gives the shared fixed-point routines C linkage under the record library's names; most entries
 * forward directly. The square root is worked out here from a table seed and two correction steps,
 * and the four-way division pairs a vector part with a scalar loop over the same divide_q.
 */
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"

#include <algorithm>

#include "vocis/common/fixed_point.h"
#include "vocis/common/log_exp.h"
#include "vocis/common/table_divide.h"
#include "vocis/record/src_lib/src_common/vocis_common_tab.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;

namespace {

// floor((2 p q + 2^31) / 2^32): the rounded doubling high product, without a 64-bit overflow.
int32_t round_mul_hi(int32_t p, int32_t q) {
  // Two factors of 2^30 (0.5 in Q31) give 2^29 (0.25). Saturation matters for INT32_MIN squared,
  // whose result would be 2^31.
  return sat32((mul64(p, q) + (int64_t{1} << 30)) >> 31);
}

}  // namespace

extern "C" {

int32_t record_record_vocis_common_l_divide_q(int32_t a, int32_t b, int32_t q) {
  return divide_q(a, b, q);
}

void record_record_div_32x4_q(const int32_t num[4], const int32_t den[4], int32_t q,
                              int32_t out[4]) {
  vocis::record::portable::divide_each(num, den, q, out,
                                       RECORD_VECTOR_PART(divide_each(num, den, q, out, 4)), 4);
}

int32_t record_record_vocis_common_l_sqrt32x32(int32_t a) {
  // The shift is forced even so that its root is a whole shift of e / 2. For 2^25, e is 4, n is
  // 2^29 with root 2^30, and the final shift by 2 gives 2^28: the root of 1/64 is 1/8.
  const int e = cls(a) & ~1;
  const int32_t n = shl_sat32(a, std::min(e, 31));
  if (n <= 0) return 0;
  // For positive a, n is at least 2^29 after the even shift, so the index lies in 32 .. 127.
  const record_sqrt_pair seed = record_record_g_sqrt_table[static_cast<size_t>(n >> 24)];
  int32_t y = seed.estimate;
  // Each step adds the remaining error n - y * y times the seed's newton factor. That factor stays
  // fixed for both steps, so no division is needed.
  for (int step = 0; step < 2; ++step)
    y = add_sat32(y, round_mul_hi(seed.newton, sub_sat32(n, round_mul_hi(y, y))));
  return y >> (e / 2);
}

int32_t record_record_vocis_common_exp2_s(int16_t x) { return exp2_q14(x); }

int32_t record_record_vocis_common_l_exp10_i(int32_t a) { return exp10_q15(a); }

int16_t record_record_vocis_common_log2(int32_t a, int16_t* exponent, int16_t* fraction) {
  return itu_log2_into(a, exponent, fraction);
}

int16_t record_record_vocis_common_log10(int32_t a, int32_t q) { return itu_log10(a, q); }

}  // extern "C"

void vocis::record::portable::divide_each(const int32_t* num, const int32_t* den, int32_t q,
                                          int32_t* out, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = divide_q(num[i], den[i], q);
}
