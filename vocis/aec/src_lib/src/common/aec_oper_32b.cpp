/*
 * Does 32-bit multiplication and division from 16-bit halves, saturating at the 32-bit limits.
 * Splitting drops bit 0, so a split and recombined value comes back with that bit cleared.
 */
#include "vocis/aec/src_lib/src/common/aec_oper_32b.h"

#include "vocis/common/fixed_point.h"

namespace {

using namespace vocis::fx;

// The speech-codec basic operators these are built from.
constexpr int32_t l_mult(int16_t a, int16_t b) { return sat32(2 * int64_t{a} * b); }
constexpr int16_t mult(int16_t a, int16_t b) { return sat16((int32_t{a} * b) >> 15); }
constexpr int32_t l_mac(int32_t acc, int16_t a, int16_t b) { return add_sat32(acc, l_mult(a, b)); }

}  // namespace

extern "C" {

void vocis_aec_l_extract(int32_t l, int16_t* hi, int16_t* lo) {
  *hi = static_cast<int16_t>(l >> 16);
  *lo = static_cast<int16_t>((l >> 1) - int32_t{*hi} * 32768);
}

int32_t vocis_aec_l_comp(int16_t hi, int16_t lo) {
  return sat32(int64_t{hi} * 65536 + 2 * int64_t{lo});
}

// Sums hi*hi and the two cross products; lo1 * lo2 is left out as it lies below the result's
// resolution.
int32_t vocis_aec_mpy_32(int16_t hi1, int16_t lo1, int16_t hi2, int16_t lo2) {
  int32_t l = l_mult(hi1, hi2);
  l = l_mac(l, mult(hi1, lo2), 1);
  return l_mac(l, mult(lo1, hi2), 1);
}

int32_t vocis_aec_mpy_32_16(int16_t hi, int16_t lo, int16_t n) {
  return l_mac(l_mult(hi, n), mult(lo, n), 1);
}

int32_t vocis_aec_div_32_op(int32_t numerator, int32_t denominator) {
  const int32_t high = denominator >> 16;
  // The floor of 0x3FFF also keeps a zero high half from reaching the division.
  const int32_t estimate = high < 0x3FFF ? 0x3FFF : std::min(0x7FFF, (0x3FFF * 32768) / high);
  // One Newton step: with estimate near 1/(2d), r becomes estimate * (1 - d * estimate), about
  // 1/(4d). The final >> 32 halves the Q31 product again, hence the factor 8.
  int32_t r = sat32(int64_t{kMax32} - sat32(2 * ((int64_t{denominator} * estimate) >> 16)));
  r = sat32(2 * ((int64_t{r} * estimate) >> 16));
  return sat32(8 * ((int64_t{r} * numerator) >> 32));
}

}  // extern "C"
