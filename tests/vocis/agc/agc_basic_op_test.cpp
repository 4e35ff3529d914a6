#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -0x7FFFFFFF - 1;

int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

TEST(AgcBasicOp, WorkedValues) {
  EXPECT_EQ(vocis_agc_l_divide_q(1 << 26, 3268640, 0), 20);
  EXPECT_EQ(vocis_agc_l_divide_q(1, 3, 15), 10922);
  EXPECT_EQ(vocis_agc_l_divide_q(100, 7, 0), 14);
  EXPECT_EQ(vocis_agc_l_exp10_i(0), 32888);
  EXPECT_EQ(vocis_agc_l_exp10_i(32768), 328880);
  EXPECT_EQ(vocis_agc_l_exp10_i(65520), 3268640);
  EXPECT_EQ(vocis_agc_l_exp10_i(157827), kMax);
  EXPECT_EQ(vocis_agc_log10(0, 15), -20480);
  EXPECT_EQ(vocis_agc_log10(-5, 0), -20480);
  EXPECT_EQ(vocis_agc_log10(kMin, 30), -20480);
  EXPECT_EQ(vocis_agc_norm_ll(0, 0), 63);
  EXPECT_EQ(vocis_agc_norm_ll(0xFFFFFFFF, -1), 63);
  EXPECT_EQ(vocis_agc_norm_ll(1, 0), 62);
  EXPECT_EQ(vocis_agc_norm_ll(0, 1), 30);
  EXPECT_EQ(vocis_agc_norm_ll(0x80000000, 0), 31);
  EXPECT_EQ(vocis_agc_l_mpy_32(kMin, kMin), kMax);
  EXPECT_EQ(vocis_agc_l_mpy_32(kMin, kMax), -kMax);
  EXPECT_EQ(vocis_agc_l_mpy_32(1 << 30, 1 << 30), 1 << 29);
  int16_t e = -1, f = -1;
  EXPECT_EQ(vocis_agc_log2(3, &e, &f), 19167);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(vocis_agc_log2(0, &e, &f), 0);
  EXPECT_EQ(e, 0);
}

// The limiter constants the gain control derives from its target level, which chain these
// operators: g = 2^30 / 10^(-T/20) + 0.2 full scale (capped), slope and offset in Q14.
TEST(AgcBasicOp, LimiterConstantsFromTheTargetLevel) {
  struct Case {
    int32_t target, g, m, b;
  };
  for (const Case c : {Case{-2, 29491, 2731, -12288}, Case{-10, 16908, 10395, -3091}}) {
    int32_t g = vocis_agc_l_divide_q(1 << 30, vocis_agc_l_exp10_i(-1638 * c.target), 0) + 6554;
    g = std::min(g, 29491);
    const int16_t m = sat16(vocis_agc_l_divide_q(31130 - g, 39322 - g, 14));
    const int16_t b = sat16(((m * 19661) >> 14) - 15565);
    EXPECT_EQ(g, c.g) << c.target;
    EXPECT_EQ(m, c.m) << c.target;
    EXPECT_EQ(b, c.b) << c.target;
  }
}

TEST(AgcBasicOp, Exp10IsMonotonicAndWithinItsPolynomialErrorOverTheWholeDomain) {
  // The polynomial for 2^f is 0.37 % high at f = 0; nowhere more than 0.4 % off (measured).
  double worst = 0;
  int32_t previous = 0;
  for (int32_t x = 0; x <= 157826; ++x) {
    const int32_t got = vocis_agc_l_exp10_i(x);
    ASSERT_GE(got, previous) << x;
    previous = got;
    const double exact = std::pow(10.0, x / 32768.0) * 32768.0;
    worst = std::max(worst, std::fabs(got - exact) / exact);
  }
  EXPECT_LT(worst, 4e-3);
  EXPECT_EQ(vocis_agc_l_exp10_s(32768 + 5), vocis_agc_l_exp10_i(5));
}

TEST(AgcBasicOp, Exp2IsWithinItsPolynomialErrorOverTheSixteenBitDomain) {
  double worst = 0;
  for (int32_t f = 0; f < 32768; ++f) {
    const double exact = std::exp2(f / 32768.0) * 16384.0;
    worst = std::max(worst, std::fabs(vocis_agc_exp2_s(f) - exact) / exact);
  }
  EXPECT_LT(worst, 4e-3);
}

TEST(AgcBasicOp, LogarithmsAreMonotonicAndWithinTwoQ11UnitsOfLog10) {
  std::mt19937 rng(164);
  double worst = 0;
  for (int q : {0, 10, 15, 30}) {
    int16_t previous = -32768;
    for (int64_t x = 1; x <= kMax; x += 1 + x / 4096) {
      const int16_t got = vocis_agc_log10(static_cast<int32_t>(x), q);
      ASSERT_GE(got, previous) << x;
      previous = got;
      worst = std::max(worst, std::fabs(got - 2048.0 * std::log10(x / std::ldexp(1.0, q))));
    }
  }
  EXPECT_LE(worst, 2.0);
}

TEST(AgcBasicOp, DivisionIsWithinOneUnitOfTheTruncatedQuotientWhereItDoesNotSaturate) {
  std::mt19937 rng(3);
  for (int i = 0; i < 400000; ++i) {
    const int32_t a = static_cast<int32_t>(rng()) >> (rng() % 31);
    const int32_t b = static_cast<int32_t>(rng()) >> (rng() % 31);
    const int q = static_cast<int>(rng() % 31);
    if (b == 0) continue;
    const double exact = std::ldexp(static_cast<double>(a) / b, q);
    const int32_t got = vocis_agc_l_divide_q(a, b, q);
    // The magnitude carries 30 significant bits, which a final left shift may expose; quotients
    // beyond the range by more than that saturate.
    const double slack = 1.000001 + std::ldexp(std::fabs(exact), -29);
    if (std::fabs(exact) > 2147483648.0 + slack) {
      ASSERT_EQ(got, exact > 0 ? kMax : kMin) << a << "/" << b << " q" << q;
      continue;
    }
    const double clamped = std::clamp(std::trunc(exact), double{kMin}, double{kMax});
    ASSERT_LT(std::fabs(got - clamped), slack) << a << "/" << b << " q" << q;
  }
  const int32_t a[4] = {1, 100, -100, 1 << 26}, b[4] = {3, 7, 7, 3268640};
  int32_t out[4];
  vocis_agc_div_32x4_q(a, b, 0, out);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], vocis_agc_l_divide_q(a[i], b[i], 0));
}

// Two Newton steps that reuse the table's slope 1/(2 sqrt(u)) instead of refining it: each gains
// about seven bits, so the root is within 3e-7 of its value (measured: 249 units at 2^29 * 2^31,
// where the table's interval is widest relative to its value), plus two units of rounding.
TEST(AgcBasicOp, SquareRootAgreesWithTheQ31Root) {
  const auto& t = g_vocis_agc_sqrt_table;
  for (int j = 0; j < 128; ++j) {
    const long double u = (j + 0.5L) / 128;
    EXPECT_EQ(t[j][0], std::llround(std::sqrt(u) * 2147483648.0L)) << j;
    EXPECT_EQ(t[j][1], std::min<long long>(kMax, std::llround(1073741824.0L / std::sqrt(u)))) << j;
  }
  EXPECT_EQ(vocis_agc_l_sqrt32x32(0), 0);
  EXPECT_EQ(vocis_agc_l_sqrt32x32(-4), 0);
  std::mt19937 rng(32);
  for (int i = 0; i < 300000; ++i) {
    const int32_t x = i < 65536 ? i + 1 : static_cast<int32_t>(rng() >> (1 + rng() % 31)) | 1;
    const double exact = std::sqrt(static_cast<double>(x) * 2147483648.0);
    ASSERT_LE(std::fabs(vocis_agc_l_sqrt32x32(x) - exact), 2.0 + 3e-7 * exact) << x;
  }
}

}  // namespace
