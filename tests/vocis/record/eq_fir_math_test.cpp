/*
 * Checks the record equaliser's fixed-point helpers in two ways. Random and swept arguments go
 * through both the record routine and its talk counterpart, which must agree exactly. The
 * exponential is then measured against std::pow in other Q formats, and a few small results are
 * pinned.
 */
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "vocis/eq/src_lib/src/vocis_eq_fir_math.h"

namespace {

// The record equaliser's copies give the talk set's results (exp10 for q = 12).
TEST(RecordEqFirMath, CopiesAgreeWithTheTalkSet) {
  std::mt19937 rng(115);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t angle = static_cast<uint32_t>(rng());
    int32_t c1 = 0, c2 = 0;
    ASSERT_EQ(record_record_vocis_eq_fir_sincos(angle, &c1), vocis_eq_fir_sincos(angle, &c2));
    ASSERT_EQ(c1, c2);
    // The random shift of 0 to 30 bits spreads b over small and large magnitudes; it can also
    // leave 0, which the division below skips.
    const int32_t a = static_cast<int32_t>(rng()), b = static_cast<int32_t>(rng()) >> (rng() % 31);
    const int q = static_cast<int>(rng() % 32);
    if (b != 0) {
      ASSERT_EQ(record_record_vocis_eq_fir_l_divide_q(a, b, q), vocis_eq_fir_l_divide_q(a, b, q));
    }
    ASSERT_EQ(record_record_vocis_eq_fir_abs(a), vocis_eq_fir_abs(a));
    ASSERT_EQ(record_record_vocis_eq_fir_mul(a, b, 12), vocis_eq_fir_mul_shift12(a, b));
  }
  // Covers each Q12 input from -4.0 to 4.0.
  for (int32_t x = -16384; x <= 16384; ++x)
    ASSERT_EQ(record_record_vocis_eq_fir_exp10(x, 12), vocis_eq_fir_exp10(x, 12)) << x;
  EXPECT_EQ(record_record_g_eq_tab_inv_q30, g_vocis_eq_fir_tab_inv_q30);
}

// Every constant is cut to Q(q) too, so small formats lose accuracy: within 0.4 % (measured
// 0.22 % at Q10).
TEST(RecordEqFirMath, Exp10ShiftsByItsOwnFormat) {
  for (int q : {10, 14, 16}) {
    for (double x = -2.0; x <= 1.5; x += 0.01) {
      const int32_t in = static_cast<int32_t>(std::lround(std::ldexp(x, q)));
      // Uses the rounded input rather than x, so input rounding does not count as error.
      const double exact = std::pow(10.0, std::ldexp(in, -q)) * std::ldexp(1.0, q);
      ASSERT_NEAR(record_record_vocis_eq_fir_exp10(in, q), exact, 3.0 + 4e-3 * exact)
          << x << " q" << q;
    }
  }
  // The product is shifted down by q: 15 * 2^20 >> 20 = 15.
  EXPECT_EQ(record_record_vocis_eq_fir_mul(3 << 20, 5, 20), 15);
  EXPECT_EQ(record_record_vocis_eq_fir_mul(-1, 1, 0), -1);
  std::array<int8_t, 3> buf{};
  record_record_vocis_eq_vec_set_int8(buf.data(), 3, 7);
  EXPECT_EQ(buf, (std::array<int8_t, 3>{7, 7, 7}));
}

}  // namespace
