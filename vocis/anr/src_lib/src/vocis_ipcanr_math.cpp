#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"

#include "vocis/common/fixed_point.h"
#include "vocis/common/log_exp.h"
#include "vocis/common/table_divide.h"

using namespace vocis::fx;

const std::array<int32_t, 32> g_i_anr_log2_tab = kPackedLog2;
const std::array<int32_t, 128> g_vocis_ipcanr_tab_inv_q30 = kReciprocalQ30;

// sqrt(0.25 + k/32) in Q15 as the noise reducer has always stored it: a few entries sit up to 4
// above the formula, and these values are what its results depend on.
const std::array<uint16_t, 25> g_vocis_ipcanr_sqrt_table = {
    16384, 17382, 18322, 19215, 20069, 20888, 21676, 22437, 23172, 23885, 24578, 25251, 25907,
    26546, 27171, 27782, 28379, 28964, 29538, 30100, 30652, 31195, 31728, 32253, 32768};

const std::array<int16_t, 3> g_vocis_ipcanr_exp2_coef = {5615, 21871, 32701};

using vocis::anr::shift_left_saturating;

extern "C" int32_t ipcanr_l_shl(int32_t a, int32_t n) { return shift_left_saturating(a, n); }

extern "C" int32_t ipcanr_l_shr(int32_t a, int32_t n) {
  return vocis::anr::shift_right_saturating(a, n);
}

extern "C" int16_t vocis_ipc_anr_log2(int32_t a, int16_t* exponent, int16_t* fraction) {
  return itu_log2_into(a, exponent, fraction);
}

extern "C" int32_t vocis_ipc_anr_fn_exp10(int32_t x) {
  const auto& c = g_vocis_ipcanr_exp2_coef;
  // x * log2(10) in Q26, then 2^b as 2^(whole part) times a quadratic in the fraction f in -1..0.
  const int32_t b = shift_left_saturating(static_cast<int32_t>((int64_t{x} * 27213) >> 15), 2);
  const int32_t f = ((b >> 16) & 0x3FF) - 1024;
  const int32_t square = sat32(int64_t{f} * f * 2048);
  const int32_t high = sat32(int64_t{square} + 0x8000) >> 16;
  const int32_t p = sat32(int64_t{high} * c[0] + 32 * (int64_t{f} * c[1]));
  const int32_t y = sat32(2 * int64_t{p} + (int64_t{c[2]} << 16));
  if (b < -(1 << 26)) return vocis::anr::shift_right_saturating(y, -(b >> 26) - 1);
  return y;
}

extern "C" int32_t vocis_ipc_anr_sqrt_lut(int32_t a) {
  if (a <= 0) return 0;
  const int n = norm(a);
  int32_t x = shl_wrap32(a, n) >> 10;
  if (n % 2 == 0) x >>= 1;
  const int k = (x >> 16) - 8;
  const int32_t s0 = g_vocis_ipcanr_sqrt_table[k], s1 = g_vocis_ipcanr_sqrt_table[k + 1];
  const int32_t y = sat32((int64_t{s0} << 16) + int64_t{x & 0xFFFF} * (s1 - s0));
  return shift_left_saturating(y, 1 - (n + 1) / 2);
}

extern "C" void vocis_ipc_anr_vec_sqrt32(const int32_t* src, int32_t s, int32_t n, int32_t* dst) {
  for (int32_t i = n - 1; i >= 0; --i) dst[i] = ipcanr_l_shr(vocis_ipc_anr_sqrt_lut(src[i]), s);
}

extern "C" int32_t vocis_ipc_anr_l_divide_q(int32_t a, int32_t b, int32_t q) {
  // One bit of headroom in the dividend; the quotient's magnitude is negated before the final
  // shift, so negative quotients round toward minus infinity.
  // A shift by one less than a's redundant sign bits never saturates, and leaves at most 2^30
  // in magnitude.
  const int na = norm(a) - 1, nb = norm(b);
  const int32_t scaled = na >= 0 ? shl_wrap32(a, na) : a >> 1;
  const int32_t an = scaled < 0 ? -scaled : scaled, bn = abs_sat32(shl_wrap32(b, nb));
  int32_t m = static_cast<int32_t>(mul64(an, refine_reciprocal(bn)) >> 31);
  if (a != 0 && (a < 0) != (b < 0)) m = -m;
  const int32_t count = q > -(1 << 30) && q < (1 << 30)
                            ? q - 30 - na + nb
                            : sat32(int64_t{sat32(int64_t{q} - 30 - na)} + nb);
  return shift_left_saturating(m, static_cast<int16_t>(count));
}
