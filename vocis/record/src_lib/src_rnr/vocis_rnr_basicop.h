// The record noise reduction's arithmetic. The logarithm, division, 10^x and 32-bit square root
// are the talk noise reducer's routines under the record library's names; the 64-bit square
// root is the record library's own.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// log2(a) in Q15 (exponent * 32768 + fraction); 0 for a < 1.
int32_t record_record_fnr_log2(int32_t a);
// 10 * log10(a) in Q15 dB; 0 for a < 1.
int32_t record_record_fnr_10xlog10(int32_t a);
// a / b * 2^q saturated; b != 0.
int32_t record_record_fnr_l_divide_q(int32_t a, int32_t b, int32_t q);
// 10^x in Q31 for x < 0 in Q26.
int32_t record_record_vocis_fnr_fn_exp10(int32_t x);
// dst[i] = sqrt(src[i]) * 2^16 >> s; dst may equal src.
void record_record_vocis_fnr_vec_sqrt32(const int32_t* src, int32_t s, int32_t n, int32_t* dst);
// floor(sqrt(x)) saturated to 2^31 - 1; 0 for x <= 0.
int32_t record_record_fnr_sqrt_i64_vec(int64_t x);

#ifdef __cplusplus
}

#include <array>
#include <cmath>
#include <limits>

namespace vocis::record::rnr {

// floor(sqrt(v)) for v < 2^63 (so below 2^32), from the double-precision root: table-seeded
// Newton steps would need the core's 64-bit integer division, a long library routine. Below
// 2^52 the root of the exactly converted value is never rounded up to the next integer: the gap
// to it, at least 1 / (2 sqrt(x) + 2), exceeds half a unit in the last place. Above, the
// conversion and the root are each off by under 2^-52 relative, so within 2^-20 of the true
// root: one step of correction either way makes it exact.
inline uint32_t floor_root(uint64_t v) {
  const uint32_t high = static_cast<uint32_t>(v >> 32);
  const double value = static_cast<double>(high) * 4294967296.0 + static_cast<double>(uint32_t(v));
  uint32_t y = static_cast<uint32_t>(std::sqrt(value));
  if (high >= (1u << 20)) {
    if (uint64_t{y} * y > v)
      --y;
    else if (uint64_t{y + 1} * (y + 1) <= v)
      ++y;
  }
  return y;
}
// floor(sqrt(x)) saturated to 2^31 - 1, 0 for x <= 0.
inline int32_t sqrt_i64(int64_t x) {
  if (x <= 0) return 0;
  const uint32_t y = floor_root(static_cast<uint64_t>(x));
  return y > uint32_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                           : static_cast<int32_t>(y);
}

// 64-bit saturating sum, and the doubled 32 x 32 product saturated to 64 bits (only
// -2^31 * -2^31 overflows).
constexpr int64_t add_sat64(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}
constexpr int64_t mul2_sat64(int32_t a, int32_t b) {
  const int64_t p = int64_t{a} * b;
  return p == (int64_t{1} << 62) ? std::numeric_limits<int64_t>::max() : 2 * p;
}

}  // namespace vocis::record::rnr

// Pair j: sqrt(2j + 1) * 2^27 and min(1, 8 / sqrt(2j + 1)) in Q31 (1 kept as 2^31 - 1).
extern const std::array<int32_t, 256> record_record_g_i_fnr_sqrt_tab;
#endif
