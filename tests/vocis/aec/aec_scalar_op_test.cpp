// The scalar operators over dense sweeps of their domains against double precision, and the
// values the design quotes as table cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "vocis/aec/src_lib/src/common/AEC_DIV_op.h"
#include "vocis/aec/src_lib/src/common/aec_basic_op.h"
#include "vocis/aec/src_lib/src/common/aec_oper_32b.h"

namespace {

constexpr int32_t kMax = 0x7FFFFFFF;

// Every 32-bit value of a sweep: a dense grid plus the powers of two and their neighbours.
template <class F>
void sweep32(int32_t from, F f) {
  for (int64_t x = from; x <= kMax; x += 65521) f(static_cast<int32_t>(x));
  for (int b = 0; b < 31; ++b)
    for (int d = -1; d <= 1; ++d) {
      const int64_t x = (int64_t{1} << b) + d;
      if (x >= from && x <= kMax) f(static_cast<int32_t>(x));
    }
}

TEST(DoublePrecisionOperators, ExtractAndComposeRoundTrip) {
  std::mt19937 rng(1);
  for (int i = 0; i < 200000; ++i) {
    const auto l = static_cast<int32_t>(rng());
    int16_t hi = 0, lo = 0;
    vocis_aec_l_extract(l, &hi, &lo);
    EXPECT_GE(lo, 0);
    EXPECT_EQ(int64_t{hi} * 65536 + 2 * int64_t{lo}, l - (l & 1));
    EXPECT_EQ(vocis_aec_l_comp(hi, lo), l - (l & 1));
  }
  EXPECT_EQ(vocis_aec_l_comp(32767, 32767), kMax - 1);
  EXPECT_EQ(vocis_aec_l_comp(-32768, -32768), -kMax - 1) << "saturates";
}

// The inputs' last bits (1 unit each), the low parts' product (2) and two truncations (2 each)
// are dropped: at most 8 units off the exact Q31 product (measured 7.0), and 3 for the 32 x 16
// product (measured below 4 with its input's last bit).
TEST(DoublePrecisionOperators, ProductsAgainstDouble) {
  std::mt19937 rng(2);
  double worst32 = 0, worst16 = 0;
  for (int i = 0; i < 200000; ++i) {
    const auto a = static_cast<int32_t>(rng()), b = static_cast<int32_t>(rng());
    const auto n = static_cast<int16_t>(rng());
    int16_t ah, al, bh, bl;
    vocis_aec_l_extract(a, &ah, &al);
    vocis_aec_l_extract(b, &bh, &bl);
    const double ab =
        std::clamp(std::ldexp(static_cast<double>(a) * b, -31), -2147483648.0, 2147483647.0);
    worst32 = std::max(worst32, std::abs(vocis_aec_mpy_32(ah, al, bh, bl) - ab));
    worst16 = std::max(worst16, std::abs(vocis_aec_mpy_32_16(ah, al, n) -
                                         std::ldexp(static_cast<double>(a) * n, -15)));
  }
  EXPECT_LT(worst32, 8.0);
  EXPECT_LT(worst16, 4.0);
}

// A normalised denominator: one Newton step from a 15-bit estimate and three truncations,
// measured within 2^-25.5 of the exact Q31 quotient (as a fraction of 1.0).
TEST(DoublePrecisionOperators, DivideAgainstDouble) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> den(0x3FFF0000, kMax);
  double worst = 0;
  for (int i = 0; i < 200000; ++i) {
    const int32_t d = den(rng);
    const int32_t n = std::uniform_int_distribution<int32_t>(0, d - 1)(rng);
    const double exact = std::ldexp(static_cast<double>(n) / d, 31);
    worst = std::max(worst, std::abs(vocis_aec_div_32_op(n, d) - exact) / 2147483648.0);
  }
  EXPECT_LT(worst, std::ldexp(1.0, -25));
}

TEST(SquareRoots, TableAndInterpolationAgainstDouble) {
  for (int i = 0; i < 49; ++i)
    EXPECT_EQ(g_vocis_aec_gas_aec_sqrt_tab[i],
              std::min(32767L, std::lround(16384 * std::sqrt(1 + i / 16.0))))
        << i;
  EXPECT_EQ(vocis_aec_sqrt_l_exp(0), 0);
  EXPECT_EQ(vocis_aec_sqrt_l_exp(-5), 0);
  double worst_table = 0, worst_fix = 0;
  sweep32(1, [&](int32_t x) {
    int even = 0;
    while (even + 2 <= 30 && (static_cast<int64_t>(x) << (even + 2)) < (int64_t{1} << 31))
      even += 2;
    const double z = std::ldexp(static_cast<double>(x), even);
    worst_table =
        std::max(worst_table, std::abs(vocis_aec_sqrt_l_exp(x) / std::sqrt(z * 2147483648.0) - 1));
    if (x >= 256 && x < (1 << 30))
      worst_fix = std::max(worst_fix, std::abs(aec_sqrt_fix(x) / (65536 * std::sqrt(x)) - 1));
  });
  // Linear interpolation over sixteenths of [1, 4): relative h^2 / 32 = 1.22e-4 at the low end
  // (measured 1.23e-4 with the table's rounding). The correction step's 27130 / 65536 for
  // sqrt(2) - 1 and its truncations add to it (measured 3.1e-4 below 2^30, where 65536 sqrt(x)
  // still fits).
  EXPECT_LT(worst_table, 1.3e-4);
  EXPECT_LT(worst_fix, 3.5e-4);
}

TEST(Logarithms, TableIsTheStandardOne) {
  // Ends of the standard's table, then each word's halves: V[i] and V[i] - V[i+1].
  EXPECT_EQ(g_vocis_aec_gai_aec_log2_tab[0], (0 << 16) | ((0 - 1455) & 0xFFFF));
  EXPECT_EQ(g_vocis_aec_gai_aec_log2_tab[31], (32023 << 16) | ((32023 - 32767) & 0xFFFF));
  for (int i = 0; i < 32; ++i) {
    const int v = g_vocis_aec_gai_aec_log2_tab[i] >> 16;
    const int next = i < 31 ? g_vocis_aec_gai_aec_log2_tab[i + 1] >> 16 : 32767;
    EXPECT_EQ(static_cast<int16_t>(g_vocis_aec_gai_aec_log2_tab[i] & 0xFFFF), v - next) << i;
    EXPECT_NEAR(v, 32768 * std::log2(1 + i / 32.0), 1.5) << i;  // the standard's own rounding
  }
}

struct Log2Case {
  int32_t x;
  int16_t exponent, fraction;
};

TEST(Logarithms, QuotedValues) {
  const Log2Case cases[] = {{1, 0, 0}, {0, 0, 0}, {-7, 0, 0}, {32767, 14, 32765}, {16384, 14, 0}};
  for (const Log2Case& c : cases) {
    int16_t e = -1, f = -1;
    vocis_aec_log2(c.x, &e, &f);
    EXPECT_EQ(e, c.exponent) << c.x;
    EXPECT_EQ(f, c.fraction) << c.x;
  }
  EXPECT_EQ(vocis_aec_ln_op(16384), -22712);
  EXPECT_NEAR(vocis_aec_ln_op(32767), 0, 8);
}

// Table interpolation: log2 within 2^-12 (measured 2^-12.3). ln: 22712 / 32768 lies 3.2e-5
// below ln 2, which over |log2(x / 32768)| <= 16 gives 5e-4, plus the log2 error times ln 2
// (measured 6.7e-4).
TEST(Logarithms, AgainstDouble) {
  double worst_log2 = 0, worst_ln = 0;
  sweep32(1, [&](int32_t x) {
    int16_t e, f;
    vocis_aec_log2(x, &e, &f);
    worst_log2 = std::max(worst_log2, std::abs(e + f / 32768.0 - std::log2(x)));
    worst_ln = std::max(worst_ln, std::abs(vocis_aec_ln_op(x) / 32768.0 - std::log(x / 32768.0)));
  });
  EXPECT_LT(worst_log2, std::ldexp(1.0, -12));
  EXPECT_LT(worst_ln, 7e-4);
}

int16_t model_shift(int16_t x, int n) {
  if (n >= 0) {
    if (n > 14) return x < 0 ? -1 : 0;
    return static_cast<int16_t>(std::floor(x / std::ldexp(1.0, n)));
  }
  const double v = x * std::ldexp(1.0, std::min(-n, 40));
  return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

TEST(Shifts, EverySixteenBitValueAgainstTheModel) {
  for (int x = -32768; x <= 32767; ++x) {
    const auto v = static_cast<int16_t>(x);
    for (int n = -20; n <= 20; ++n) {
      const auto c = static_cast<int16_t>(n);
      ASSERT_EQ(vocis_aec_shr(v, c), model_shift(v, n)) << x << " " << n;
      ASSERT_EQ(vocis_aec_shl(v, c), model_shift(v, -n)) << x << " " << n;
      if (n >= 0) {
        ASSERT_EQ(vocis_aec_shr_opt2(v, c), model_shift(v, n)) << x << " " << n;
      }
    }
    ASSERT_EQ(vocis_aec_shl(v, -32768), x < 0 ? -1 : 0);
    ASSERT_EQ(vocis_aec_shr(v, -32768), x == 0 ? 0 : x < 0 ? -32768 : 32767);
  }
  EXPECT_EQ(vocis_aec_shl(0x4000, 1), 32767);
  EXPECT_EQ(vocis_aec_shr(-1, 20), -1);
}

TEST(Divisions, QuotedValues) {
  EXPECT_EQ(aec_div_u32(7, 100), uint64_t{2} << 32 | 14);
  EXPECT_EQ(aec_div_u32(1, 12345), 12345u);
  EXPECT_EQ(aec_div_u32(0, 5), ~uint64_t{0});
  EXPECT_EQ(aec_div_u32(0xFFFFFFFF, 0xFFFFFFFE), uint64_t{0xFFFFFFFE} << 32);
  EXPECT_EQ(aec_div_q15(3, 1), 10922);
  EXPECT_EQ(aec_div_q15(3, 3), 0x7FFF);
  EXPECT_EQ(aec_div_q15(32767, 32766), 32766);
  EXPECT_EQ(aec_div_q31(3, 1), 715827882);
  EXPECT_EQ(aec_div_q31(5, 5), kMax);
  EXPECT_EQ(aec_div_q31(0, 0), kMax);
  EXPECT_EQ(aec_div_q31(100, 200), kMax);
}

TEST(Divisions, AgainstExactQuotients) {
  std::mt19937 rng(4);
  for (int i = 0; i < 300000; ++i) {
    const uint32_t a = rng() | 1, b = rng() % a, n = rng();
    ASSERT_EQ(aec_div_q31(a, b), static_cast<int32_t>((uint64_t{b} << 31) / a)) << a << " " << b;
    ASSERT_EQ(aec_div_u32(a, n), uint64_t{n % a} << 32 | n / a) << a << " " << n;
    const auto qa = static_cast<int16_t>(1 + rng() % 32767);
    const auto qb = static_cast<int16_t>(rng() % qa);
    ASSERT_EQ(aec_div_q15(qa, qb), (int32_t{qb} << 15) / qa) << qa << " " << qb;
  }
}

}  // namespace
