/*
 * Checks the fixed-point sine, division, power, logarithm and small helper routines in two ways:
 * pinned integers fix the exact rounding, and sweeps against floating-point maths bound the error.
 * A change that stays inside a sweep's tolerance can still break a pinned value. The random sweeps
 * start from constant seeds, so a failing input comes up again on the next run. The tests share no
 * state and can run in any order.
 */
#include "vocis/eq/src_lib/src/vocis_eq_fir_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "vocis/common/eq_math.h"

namespace {

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -0x7FFFFFFF - 1;
const long double kPi = 3.141592653589793238462643383279502884L;

TEST(EqFirSinCos, ArctangentTableIsRoundedDown) {
  // Rounding to nearest would differ in 13 entries and move the worked values below.
  EXPECT_EQ(vocis::fx::kCordicAtan[0], 0x1FFFFFFFu);  // exactly 2^29, one below
  // Entry 0 stays out of the loop: the floor formula gives 0x20000000 for it, one more than the
  // table holds.
  for (int i = 1; i < 31; ++i) {
    const long double turns = std::atan(std::ldexp(1.0L, -i)) / (2 * kPi);
    EXPECT_EQ(vocis::fx::kCordicAtan[i], static_cast<uint32_t>(std::floor(std::ldexp(turns, 32))))
        << i;
  }
}

TEST(EqFirSinCos, WorkedValuesAndAgreementWithSineAndCosine) {
  int32_t c = 0;
  // Angles count 2^-32 of a turn and results are Q31, so 0x40000000 is a quarter turn. The few
  // units away from 0 and 2^31 are the rotations' own error, pinned as it stands.
  EXPECT_EQ(vocis_eq_fir_sincos(0, &c), -3);
  EXPECT_EQ(c, 2147483631);
  EXPECT_EQ(vocis_eq_fir_sincos(0x40000000u, &c), 2147483636);
  EXPECT_EQ(c, 2);
  // The cosine pointer may be null; the sine must come out the same.
  EXPECT_EQ(vocis_eq_fir_sincos(0x40000000u, nullptr), 2147483636);
  // The quarter-turn folds and the wrap of the angle, then a dense sweep: 31 rotations leave
  // about 2^-25 of error (measured: 59 units of Q31 over 2 million angles).
  std::vector<uint32_t> angles = {0x3FFFFFFE, 0x3FFFFFFF, 0x40000000, 0x7FFFFFFF, 0x80000000,
                                  0xBFFFFFFC, 0xBFFFFFFD, 0xBFFFFFFE, 0xFFFFFFFF};
  std::mt19937 rng(113);
  for (int i = 0; i < 200000; ++i) angles.push_back(static_cast<uint32_t>(rng()));
  for (uint32_t a : angles) {
    const long double phase = 2 * kPi * a / 4294967296.0L;
    const int32_t s = vocis_eq_fir_sincos(a, &c);
    ASSERT_NEAR(s, std::sin(phase) * 2147483648.0L, 80) << a;
    ASSERT_NEAR(c, std::cos(phase) * 2147483648.0L, 80) << a;
  }
}

TEST(EqFirMath, DivisionWorkedValuesAndExactness) {
  EXPECT_EQ(vocis_eq_fir_l_divide_q(81920, 40, 0), 2048);
  // The bin width 8000 / 256 = 31.25 in Q6 comes out one low: the division truncates.
  EXPECT_EQ(vocis_eq_fir_l_divide_q(8000, 256, 6), 1999);
  EXPECT_EQ(vocis_eq_fir_l_divide_q(16000, 512, 6), 1999);
  EXPECT_EQ(vocis_eq_fir_l_divide_q(0, 5, 10), 0);
  EXPECT_EQ(g_vocis_eq_fir_tab_inv_q30[2], 2106344114);  // floor(2^39 / 261), not the rounded value
  std::mt19937 rng(5);
  for (int i = 0; i < 300000; ++i) {
    // The random right shift spreads the operands over all bit lengths and both signs; it can also
    // leave zero, hence the skip of b == 0 below.
    const int32_t a = static_cast<int32_t>(rng()) >> (1 + rng() % 31);
    const int32_t b = static_cast<int32_t>(rng()) >> (1 + rng() % 31);
    const int q = static_cast<int>(rng() % 24);
    if (b == 0) continue;
    const double exact = std::ldexp(static_cast<double>(a) / b, q);
    // Quotients close to or past the int32 range are left out.
    if (std::fabs(exact) > 2.1e9) continue;
    // One unit for the truncation plus a relative 2^-29: a quotient near 2^30 may be off by about
    // 3.
    const double slack = 1.000001 + std::ldexp(std::fabs(exact), -29);
    ASSERT_LT(std::fabs(vocis_eq_fir_l_divide_q(a, b, q) - std::trunc(exact)), slack)
        << a << "/" << b << " q" << q;
  }
}

TEST(EqFirMath, Exp10WorkedValuesAndAgreementWithDoublePrecision) {
  EXPECT_EQ(vocis_eq_fir_exp10(0, 12), 4096);
  EXPECT_EQ(vocis_eq_fir_exp10(4096, 12), 40960);
  // 512 is 0.125 in Q12, and 10^0.125 * 4096 is about 5462, so the pinned result sits 2 low.
  EXPECT_EQ(vocis_eq_fir_exp10(512, 12), 5460);
  // Q12 carries the result to about 2 units plus 0.1 % (measured: 0.05 % above 1.0).
  for (int32_t x = -4 * 4096; x <= 4 * 4096; x += 7) {
    const double exact = std::pow(10.0, x / 4096.0) * 4096.0;
    ASSERT_NEAR(vocis_eq_fir_exp10(x, 12), exact, 2.0 + 1e-3 * exact) << x;
  }
}

TEST(EqFirMath, LogarithmsAndPowers) {
  // Inputs of zero or below return -10.0 in Q11, whatever their Q format.
  EXPECT_EQ(vocis_eq_fir_l_log10(0, 0), -20480);
  EXPECT_EQ(vocis_eq_fir_l_log10(-7, 11), -20480);
  EXPECT_EQ(vocis_eq_fir_l_log10(1000, 0), 6143);  // 3.0 in Q11 is 6144
  // 157827 is the first Q15 exponent whose result passes int32: log10(65536) * 32768 is about
  // 157826.4.
  EXPECT_EQ(vocis_eq_fir_l_exp10_i(157827), kMax);
  EXPECT_EQ(vocis_eq_fir_l_exp10_i(kMax), kMax);
  int16_t e = 0, f = 0;
  // log2(3) is 1.58496: the 1 goes to e, and the fraction, 19168 in Q15, is returned one low.
  EXPECT_EQ(vocis_eq_fir_l_log2(3, &e, &f), 19167);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(vocis_eq_fir_l_log2(-3, &e, &f), 0);
  EXPECT_EQ(e, 0);
  for (int32_t x = 1; x < (1 << 24); x += 1 + x / 1024) {
    ASSERT_NEAR(vocis_eq_fir_l_log10(x, 8), 2048.0 * std::log10(x / 256.0), 2.0) << x;
  }
  for (int32_t fr = 0; fr < 32768; ++fr) {
    const double exact = std::exp2(fr / 32768.0) * 16384.0;
    ASSERT_NEAR(vocis_eq_fir_exp2_s(fr), exact, 4e-3 * exact) << fr;
  }
  for (int32_t x = 0; x <= 157826; x += 3) {
    const double exact = std::pow(10.0, x / 32768.0) * 32768.0;
    ASSERT_NEAR(vocis_eq_fir_l_exp10_i(x), exact, 4e-3 * exact) << x;
  }
}

TEST(EqFirMath, SmallHelpers) {
  EXPECT_EQ(vocis_eq_fir_abs(kMin), kMax);
  EXPECT_EQ(vocis_eq_fir_abs(-5), 5);
  EXPECT_EQ(vocis_eq_fir_mul_shift12(4096, -4096), -4096);
  EXPECT_EQ(vocis_eq_fir_mul_shift12(-1, 1), -1);  // arithmetic shift
  // The shifted product needs about 50 bits; the low 32 are kept, without saturation.
  EXPECT_EQ(vocis_eq_fir_mul_shift12(kMax, kMax),
            static_cast<int32_t>((int64_t{kMax} * kMax) >> 12));
  std::array<int8_t, 6> buf{};
  vocis_eq_fir_vec_set_int8(buf.data(), 5, -2);
  // The sixth element shows that the fill stops at its count.
  EXPECT_EQ(buf, (std::array<int8_t, 6>{-2, -2, -2, -2, -2, 0}));
}

}  // namespace
