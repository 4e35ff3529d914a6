#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"

#include "tests/vocis/anr/anr_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -0x7FFFFFFF - 1;

TEST(IpcanrShift, SaturatesLeftAndClampsRight) {
  struct Case {
    int32_t a, n, shl, shr;
  };
  const Case cases[] = {
      {0x40000000, 1, kMax, 0x20000000},
      {-0x40000000, 1, kMin, -0x20000000},
      {5, -40, 0, kMax},
      {-5, -40, -1, kMin},
      {-1, 1, -2, -1},  // -1 has 31 redundant sign bits: no saturation
      {-1, 31, kMin, -1},
      {0, 31, 0, 0},
      {0x3FFFFFFF, 1, 0x7FFFFFFE, 0x1FFFFFFF},
      {123, 0, 123, 123},
      {-123, 300, kMin, -1},  // right shifts take the count modulo 256: 300 -> 44 -> 31
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipcanr_l_shl(c.a, c.n), c.shl) << c.a << " shl " << c.n;
    EXPECT_EQ(ipcanr_l_shr(c.a, c.n), c.shr) << c.a << " shr " << c.n;
  }
  EXPECT_EQ(ipcanr_l_shr(-123, 256), -123);
}

TEST(IpcanrLog2, TableIsTheStandardLog2TablePackedWithNegatedSteps) {
  // The standard's values; round(32768 * log2(1 + k/32)) would give 13968 at k = 11.
  const int32_t itu[33] = {0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549,
                           11716, 12855, 13967, 15054, 16117, 17156, 18172, 19167, 20142,
                           21097, 22033, 22951, 23852, 24735, 25603, 26455, 27291, 28113,
                           28922, 29716, 30497, 31266, 32023, 32767};
  int off_by_one = 0;
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(g_i_anr_log2_tab[k] >> 16, itu[k]) << k;
    EXPECT_EQ(static_cast<int16_t>(g_i_anr_log2_tab[k] & 0xFFFF), itu[k] - itu[k + 1]) << k;
    off_by_one += std::lround(32768 * std::log2(1 + k / 32.0)) != itu[k];
  }
  EXPECT_EQ(off_by_one, 16);
}

TEST(IpcanrLog2, WorkedValuesAndDoublePrecisionAgreement) {
  int16_t e = -1, f = -1;
  EXPECT_EQ(vocis_ipc_anr_log2(1, &e, &f), 0);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(vocis_ipc_anr_log2(3, &e, &f), 19167);
  EXPECT_EQ(e, 1);
  for (int32_t a : {0, -1, kMin}) {
    EXPECT_EQ(vocis_ipc_anr_log2(a, &e, &f), 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(f, 0);
  }
  // Linear interpolation of a table accurate to one unit: within 2^-12 of log2 (measured 1/5053).
  std::mt19937 rng(133);
  double worst = 0;
  for (int i = 0; i < 300000; ++i) {
    const int32_t a = i < 65536 ? i + 1 : static_cast<int32_t>(rng() >> 1) | 1;
    vocis_ipc_anr_log2(a, &e, &f);
    worst = std::max(worst, std::fabs(e + f / 32768.0 - std::log2(a)));
  }
  EXPECT_LT(worst, 1.0 / 4096);
}

TEST(IpcanrSqrt, WorkedValuesAndTableInterpolationError) {
  struct Case {
    int32_t a, out;
  };
  const Case cases[] = {{1, 65536},   {2, 92688}, {100, 655312}, {1 << 30, kMax},
                        {kMax, kMax}, {0, 0},     {-5, 0},       {kMin, 0}};
  for (const Case& c : cases) EXPECT_EQ(vocis_ipc_anr_sqrt_lut(c.a), c.out) << c.a;
  EXPECT_EQ(g_vocis_ipcanr_sqrt_table[1], 17382);  // stored value, 4 above the formula
  // Interpolating a 1/32-step table of sqrt over 0.25 .. 1 whose entries sit up to 4 units high:
  // within 0.05 % of sqrt(a) * 2^16 (measured 0.032 %).
  std::mt19937 rng(5);
  double worst = 0;
  for (int i = 0; i < 300000; ++i) {
    const int32_t a = i < 65536 ? i + 1 : static_cast<int32_t>(rng() >> 2) | 1;
    const double exact = std::sqrt(static_cast<double>(a)) * 65536.0;
    worst = std::max(worst, std::fabs(vocis_ipc_anr_sqrt_lut(a) - exact) / exact);
  }
  EXPECT_LT(worst, 5e-4);
}

TEST(IpcanrSqrt, VectorFormShiftsEachRootAndMayRunInPlace) {
  int32_t v[4] = {1, 100, 1 << 20, -3};
  int32_t out[4];
  vocis_ipc_anr_vec_sqrt32(v, 4, 4, out);
  vocis_ipc_anr_vec_sqrt32(v, 4, 4, v);
  const int32_t expect[4] = {65536 >> 4, 655312 >> 4, vocis_ipc_anr_sqrt_lut(1 << 20) >> 4, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i], expect[i]);
    EXPECT_EQ(v[i], expect[i]);
  }
}

TEST(IpcanrExp10, WorkedValueAndAgreementWithDoublePrecision) {
  EXPECT_EQ(vocis_ipc_anr_fn_exp10(-(1 << 26)), 214924113);  // 0.1 in Q31 is 214748365
  // The smallest negative input is 10^-tiny, just below 1.0.
  EXPECT_GT(vocis_ipc_anr_fn_exp10(-1), 2140000000);
  // A second-order polynomial for 2^f: within 0.5 % of 10^x over 1e-6 .. 1 (measured 0.38 %).
  std::mt19937 rng(9);
  double worst = 0;
  for (int i = 0; i < 200000; ++i) {
    const double x = -6.0 * (rng() / 4294967296.0);
    const int32_t q26 = static_cast<int32_t>(std::lround(x * 67108864.0));
    if (q26 >= 0) continue;
    const double exact = std::pow(10.0, q26 / 67108864.0) * 2147483648.0;
    const double got = vocis_ipc_anr_fn_exp10(q26);
    worst = std::max(worst, std::fabs(got - exact) / exact);
  }
  EXPECT_LT(worst, 5e-3);
}

TEST(IpcanrDivide, WorkedValues) {
  struct Case {
    int32_t a, b, q, out;
  };
  const Case cases[] = {
      {16, 24, 15, 21845},      {7, 2, 0, 3},     {7, -2, 0, -4},
      {100000, 2, 8, 12799999}, {0, 7, 15, 0},    {0, -7, 15, 0},
      {-1, 3, 31, -715827883},  {1, 1, 32, kMax}, {-1, 1, 32, kMin},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vocis_ipc_anr_l_divide_q(c.a, c.b, c.q), c.out) << c.a << "/" << c.b << " q" << c.q;
}

// Bit for bit the plain rendering's seed, two Newton steps, sign and scale, over operands of
// every size and sign, the extremes and zero, and scales far out either way.
TEST(IpcanrDivide, EqualsThePlainRendering) {
  std::mt19937 rng(145);
  const int32_t edges[] = {0, 1, -1, 2, -2, kMax, kMin, kMin + 1, 1 << 30, -(1 << 30), 3, -3};
  const int32_t scales[] = {kMin, -(1 << 30), -(1 << 30) + 1, -1000,   -40, 0, 8, 15,
                            31,   40,         (1 << 30) - 1,  1 << 30, kMax};
  auto operand = [&] {
    const int32_t v = static_cast<int32_t>(rng() >> (rng() % 32));
    return rng() % 8 == 0 ? edges[rng() % std::size(edges)] : v;
  };
  for (int i = 0; i < 300000; ++i) {
    const int32_t a = operand(), b = operand();
    const int32_t q =
        rng() % 4 == 0 ? scales[rng() % std::size(scales)] : static_cast<int32_t>(rng() % 81) - 40;
    ASSERT_EQ(vocis_ipc_anr_l_divide_q(a, b, q), anr_ref::l_divide_q(a, b, q))
        << a << "/" << b << " q" << q;
  }
}

// Within one unit of the exact quotient, plus what a final left shift makes of the magnitude's
// 29 significant bits in large quotients (kMax / 1 comes out 3 low). A negative quotient's
// magnitude is negated before a final right shift, which may take it one unit further down.
TEST(IpcanrDivide, AgreesWithTheExactQuotient) {
  std::mt19937 rng(144);
  for (int i = 0; i < 400000; ++i) {
    const int32_t a = static_cast<int32_t>(rng() >> (1 + rng() % 31));
    const int32_t b = static_cast<int32_t>(rng() >> (1 + rng() % 31)) | 1;
    const int q = static_cast<int>(rng() % 31);
    const double exact = std::ldexp(static_cast<double>(a) / b, q);
    if (exact >= 2147483647.0) continue;
    const int32_t sign = rng() % 2 ? 1 : -1;
    const int32_t pos = vocis_ipc_anr_l_divide_q(a, b, q);
    const double slack = 1.000001 + std::ldexp(exact, -28);
    ASSERT_LT(std::fabs(pos - exact), slack) << a << "/" << b << " q" << q;
    if (sign < 0) {
      const int32_t neg = vocis_ipc_anr_l_divide_q(a, -b, q);
      ASSERT_LT(std::fabs(neg + exact), slack + 1) << a << "/-" << b << " q" << q;
    }
  }
}

}  // namespace
