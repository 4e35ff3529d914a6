// Scalar fixed-point helpers of the talk noise reducer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Saturating shifts: a negative count shifts the other way.
int32_t ipcanr_l_shl(int32_t a, int32_t n);
int32_t ipcanr_l_shr(int32_t a, int32_t n);
// log2(a) = exponent + fraction / 32768; returns the fraction; (0, 0) for a <= 0.
int16_t vocis_ipc_anr_log2(int32_t a, int16_t* exponent, int16_t* fraction);
// 10^x in Q31 for x < 0 in Q26.
int32_t vocis_ipc_anr_fn_exp10(int32_t x);
// sqrt(a) * 2^16; 0 for a <= 0.
int32_t vocis_ipc_anr_sqrt_lut(int32_t a);
// dst[i] = sqrt_lut(src[i]) >> s; dst may equal src.
void vocis_ipc_anr_vec_sqrt32(const int32_t* src, int32_t s, int32_t n, int32_t* dst);
// a / b * 2^q saturated; b != 0.
int32_t vocis_ipc_anr_l_divide_q(int32_t a, int32_t b, int32_t q);

#ifdef __cplusplus
}

#include <array>

#include "vocis/common/fixed_point.h"

namespace vocis::anr {
// The bodies of ipcanr_l_shl and ipcanr_l_shr, for inlining in the per-segment and per-band loops.
constexpr int32_t shift_left_saturating(int32_t a, int32_t n) {
  if (n <= 0) return fx::shr32(a, n < -31 ? 31 : -n);
  if (fx::norm(a) >= n) return fx::shl_wrap32(a, n);
  return a > 0 ? fx::kMax32 : a < 0 ? fx::kMin32 : 0;
}
constexpr int32_t shift_right_saturating(int32_t a, int32_t n) {
  if (n < 0) return shift_left_saturating(a, n < -255 ? 256 : -n);
  return fx::shr32(a, n & 0xFF);
}
}  // namespace vocis::anr

// The log2 table (the standard's Log2 values packed as value and negated step), the square-root
// table, the Q30 reciprocal seeds and the 2^f polynomial (C0, C1, C2).
extern const std::array<int32_t, 32> g_i_anr_log2_tab;
extern const std::array<uint16_t, 25> g_vocis_ipcanr_sqrt_table;
extern const std::array<int32_t, 128> g_vocis_ipcanr_tab_inv_q30;
extern const std::array<int16_t, 3> g_vocis_ipcanr_exp2_coef;
#endif
