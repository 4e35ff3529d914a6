/*
 * Implements the fixed-point square roots, logarithms and saturating shifts of the echo canceller.
 * The square roots normalise by an even shift, interpolate in a table and undo half the shift; the
 * logarithms build on the shared log2, and the two signed shifts hand negative counts to each
 * other.
 */
#include "vocis/aec/src_lib/src/common/aec_basic_op.h"

#include <algorithm>

#include "vocis/common/fixed_point.h"
#include "vocis/common/log_exp.h"

using namespace vocis::fx;

extern "C" {

// Written out, not computed at start-up: constant tables stay in read-only memory.
const int16_t g_vocis_aec_gas_aec_sqrt_tab[49] = {
    16384, 16888, 17378, 17854, 18318, 18770, 19212, 19644, 20066, 20480, 20886, 21283, 21674,
    22058, 22435, 22806, 23170, 23530, 23884, 24232, 24576, 24915, 25249, 25580, 25905, 26227,
    26545, 26859, 27170, 27477, 27780, 28081, 28378, 28672, 28963, 29251, 29537, 29819, 30099,
    30377, 30652, 30924, 31194, 31462, 31727, 31991, 32252, 32511, 32767};

// V rises, so the low halves are negative: 0xFA51 is 0 - 0x05AF.
const int32_t g_vocis_aec_gai_aec_log2_tab[32] = {
    0x0000FA51, 0x05AFFA7D, 0x0B32FAA6, 0x108CFACC, 0x15C0FAF1, 0x1ACFFB13, 0x1FBCFB34, 0x2488FB53,
    0x2935FB71, 0x2DC4FB8D, 0x3237FBA8, 0x368FFBC1, 0x3ACEFBD9, 0x3EF5FBF1, 0x4304FC08, 0x46FCFC1D,
    0x4ADFFC31, 0x4EAEFC45, 0x5269FC58, 0x5611FC6A, 0x59A7FC7B, 0x5D2CFC8D, 0x609FFC9C, 0x6403FCAC,
    0x6757FCBC, 0x6A9BFCCA, 0x6DD1FCD7, 0x70FAFCE6, 0x7414FCF3, 0x7721FCFF, 0x7A22FD0B, 0x7D17FD18};

int32_t vocis_aec_sqrt_l_exp(int32_t x) {
  if (x <= 0) return 0;
  // An even shift keeps its root a whole shift. z then lies in 2^29 .. 2^31 - 1, so i is 0..47,
  // and a is the 15-bit position between two table points.
  const int even = norm(x) & ~1;
  const int32_t z = x << even;
  const int i = (z >> 25) - 16;
  if (i < 0 || i > 47) return 0;
  const int32_t a = (z >> 10) & 0x7FFF;
  const int32_t t = g_vocis_aec_gas_aec_sqrt_tab[i];
  const int32_t step = t - g_vocis_aec_gas_aec_sqrt_tab[i + 1];
  return sat32(int64_t{t} * 65536 - 2 * int64_t{step} * a);
}

int32_t aec_sqrt_fix(int32_t x) {
  const int half = x <= 0 ? 0 : (norm(x) & ~1) / 2;
  const int32_t y = vocis_aec_sqrt_l_exp(x) >> half;
  const int d = cls(y);
  // y is about sqrt(2^31 * x); adding 27130/65536 of it multiplies by nearly sqrt(2). For x = 1
  // that is 46340 + 19183 = 65523. Results saturate from about x = 2^30.
  const int32_t hi = shl_wrap32(y, d) >> 16;
  return sat32(int64_t{y} + ((hi * 27130) >> d));
}

void vocis_aec_log2(int32_t x, int16_t* exponent, int16_t* fraction) {
  itu_log2_into(x, exponent, fraction);
}

int32_t vocis_aec_ln_op(int32_t x) {
  const Log2 l = itu_log2(x);
  const int32_t l2 =
      sub_sat32(add_sat32(sat32(int64_t{l.exponent} * 32768), l.fraction), 15 * 32768);
  // 22712 is ln 2 in Q15: x = 65536 gives l2 = 32768 and the answer 22712.
  return sat32(2 * ((int64_t{l2} * 22712) >> 16));
}

int16_t vocis_aec_shl(int16_t x, int16_t n) {
  // The cap keeps the negated count of -32768 within 16 bits.
  if (n < 0) return vocis_aec_shr(x, static_cast<int16_t>(std::min(32767, -int32_t{n})));
  if (x == 0) return 0;
  if (n < 16) {
    const int32_t shifted = int32_t{x} * (1 << n);
    if (shifted == static_cast<int16_t>(shifted)) return static_cast<int16_t>(shifted);
  }
  return x > 0 ? kMax16 : kMin16;
}

int16_t vocis_aec_shr(int16_t x, int16_t n) {
  if (n < 0) return vocis_aec_shl(x, static_cast<int16_t>(std::min(32767, -int32_t{n})));
  if (n > 14) return x < 0 ? -1 : 0;
  return static_cast<int16_t>(x >> n);
}

int16_t vocis_aec_shr_opt2(int16_t x, int16_t n) {
  if (n > 14) return x < 0 ? -1 : 0;
  return static_cast<int16_t>(x >> std::max<int16_t>(n, 0));
}

}  // extern "C"
