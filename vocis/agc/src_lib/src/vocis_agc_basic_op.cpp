/*
 * Fixed-point primitives with a C interface: most entries forward to the shared operators in
 * vocis::fx, while the square root and the Q31 product are worked out here. The square root
 * depends on g_vocis_agc_sqrt_table, so that table must be initialised before the first call.
 */
#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"

#include <cmath>

#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"

#include "vocis/common/fixed_point.h"
#include "vocis/common/log_exp.h"
#include "vocis/common/table_divide.h"

using namespace vocis::fx;

namespace {

// Slopes for j below 32 exceed Q31 and are clamped; the square root normalises its input so that
// it reads entries 32 to 127.
std::array<std::array<int32_t, 2>, 128> sqrt_table() {
  std::array<std::array<int32_t, 2>, 128> t{};
  for (int j = 0; j < 128; ++j) {
    const double root = std::sqrt((j + 0.5) / 128);
    t[j] = {static_cast<int32_t>(std::llround(2147483648.0 * root)),
            static_cast<int32_t>(std::min<long long>(kMax32, std::llround(1073741824.0 / root)))};
  }
  return t;
}

// sat((2 * a * b + 2^31) >> 32): the rounded Q31 product.
constexpr int32_t mul_round_q31(int32_t a, int32_t b) {
  return sat32((2 * mul64(a, b) + (int64_t{1} << 31)) >> 32);
}

}  // namespace

const std::array<int32_t, 32> g_vocis_agc_log2_tab = kPackedLog2;
const std::array<int32_t, 128> g_vocis_agc_tab_inv_q30 = kReciprocalQ30;
const std::array<std::array<int32_t, 2>, 128> g_vocis_agc_sqrt_table = sqrt_table();

extern "C" {

int32_t vocis_agc_exp2_s(int32_t f) { return exp2_q14(f); }

int32_t vocis_agc_l_exp10_i(int32_t x) { return exp10_q15(x); }

// Dropping the bits above 15 removes whole decades: 32768 gives the same result as 0.
int32_t vocis_agc_l_exp10_s(int32_t x) { return exp10_q15(x & 0x7FFF); }

int16_t vocis_agc_log2(int32_t x, int16_t* exponent, int16_t* fraction) {
  return itu_log2_into(x, exponent, fraction);
}

int16_t vocis_agc_log10(int32_t x, int32_t q) { return itu_log10(x, q); }

int32_t vocis_agc_l_divide_q(int32_t a, int32_t b, int32_t q) { return divide_q(a, b, q); }

void vocis_agc_div_32x4_q(const int32_t* a, const int32_t* b, int32_t q, int32_t* out) {
  vocis::agc::divide4(a, b, q, out);
}

int32_t vocis_agc_l_mpy_32(int32_t a, int32_t b) {
  return sat32((mul64(a, b) + (int64_t{1} << 30)) >> 31);
}

int32_t vocis_agc_l_sqrt32x32(int32_t x) {
  if (x <= 0) return 0;
  // The shift is kept even so that its root is the whole shift n / 2. For x = 2^27, norm 3 becomes
  // 2, xn is 2^29 and the index is 32.
  const int n = norm(x) & ~1;
  const int32_t xn = x << n;
  auto [s, t] = g_vocis_agc_sqrt_table[xn >> 24];
  // Each pass adds (xn - s * s) / (2 * sqrt(u)); reusing the table slope t avoids a division.
  for (int step = 0; step < 2; ++step)
    s = add_sat32(s, mul_round_q31(t, sub_sat32(xn, mul_round_q31(s, s))));
  return s >> (n / 2);
}

int32_t vocis_agc_norm_ll(uint32_t low, int32_t high) {
  // Going through unsigned keeps a negative high word from being shifted as a signed value.
  return cls64(
      static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low));
}

}  // extern "C"
