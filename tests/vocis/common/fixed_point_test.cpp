/*
 * Checks the fixed-point helpers by working out each expected value a second way, in a type wide
 * enough not to overflow (int64_t for most, double for right shifts), then clamping, truncating or
 * flooring it. sweep32 supplies the inputs for three of the tests and reference_norm the expected
 * shift counts. The tests share no state and may run in any order. Literal cases pin single edges,
 * among them the 64-bit helpers, which have no wider type to be compared with here.
 */
#include "vocis/common/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace vocis::fx;

// Every 16-bit value, and for 32 bits the values around each power of two and its negation plus
// a seeded random sweep: the places where counts and saturation change.
std::vector<int32_t> sweep32() {
  std::vector<int32_t> v;
  for (int32_t x = -70000; x <= 70000; ++x) v.push_back(x);
  // At k = 31 p itself is outside int32, so the range test on x keeps p - 3 to p - 1, ending at
  // kMax32, and -p to -p + 3, starting at kMin32.
  for (int k = 0; k < 32; ++k) {
    const int64_t p = int64_t{1} << k;
    for (int64_t d = -3; d <= 3; ++d) {
      for (int64_t base : {p, -p}) {
        const int64_t x = base + d;
        if (x >= kMin32 && x <= kMax32) v.push_back(static_cast<int32_t>(x));
      }
    }
  }
  std::mt19937 rng(26);
  for (int i = 0; i < 200000; ++i) v.push_back(static_cast<int32_t>(rng()));
  return v;
}

// The largest n with v * 2^n inside int32, counted by doubling in 64 bits; 0 for 0.
int reference_norm(int32_t v) {
  if (v == 0) return 0;
  int n = 0;
  // Tests the next doubling before counting it. For 1, 2^30 fits and 2^31 does not, giving 30; for
  // -1, -2^31 still fits, giving 31.
  while (n < 31 && int64_t{v} * (int64_t{1} << (n + 1)) >= kMin32 &&
         int64_t{v} * (int64_t{1} << (n + 1)) <= kMax32)
    ++n;
  return n;
}

TEST(FixedPoint, SaturationMatchesWideArithmeticOverTheSixteenBitDomain) {
  // Strides of 7 and 13 leave about 47 million pairs instead of 2^32, yet still overflow at both
  // ends, since a runs up to 32766 and b up to 32765.
  for (int32_t a = -32768; a <= 32767; a += 7) {
    for (int32_t b = -32768; b <= 32767; b += 13) {
      const int32_t sum = a + b, diff = a - b;
      ASSERT_EQ(add_sat16(a, b), std::clamp(sum, -32768, 32767));
      ASSERT_EQ(sub_sat16(a, b), std::clamp(diff, -32768, 32767));
    }
  }
  for (int32_t a = -32768; a <= 32767; ++a) {
    ASSERT_EQ(abs_sat16(static_cast<int16_t>(a)), std::min(std::abs(a), 32767));
  }
}

TEST(FixedPoint, ThirtyTwoBitSaturationAndWrapAgreeWithSixtyFourBitResults) {
  const auto values = sweep32();
  std::mt19937 rng(7);
  for (int32_t a : values) {
    const int32_t b = static_cast<int32_t>(rng());
    const int64_t sum = int64_t{a} + b, diff = int64_t{a} - b, prod = int64_t{a} * b;
    ASSERT_EQ(add_sat32(a, b), std::clamp<int64_t>(sum, kMin32, kMax32));
    ASSERT_EQ(sub_sat32(a, b), std::clamp<int64_t>(diff, kMin32, kMax32));
    // The operands here are full 32-bit values, so the 16-bit forms must clamp the true sum, even
    // one that would overflow int32.
    ASSERT_EQ(add_sat16(a, b), std::clamp<int64_t>(sum, kMin16, kMax16));
    ASSERT_EQ(sub_sat16(a, b), std::clamp<int64_t>(diff, kMin16, kMax16));
    ASSERT_EQ(sat16(a), std::clamp<int32_t>(a, kMin16, kMax16));
    ASSERT_EQ(sat16(prod), std::clamp<int64_t>(prod, kMin16, kMax16));
    ASSERT_EQ(sat32(prod), std::clamp<int64_t>(prod, kMin32, kMax32));
    ASSERT_EQ(add_wrap32(a, b), static_cast<int32_t>(static_cast<uint32_t>(sum)));
    ASSERT_EQ(sub_wrap32(a, b), static_cast<int32_t>(static_cast<uint32_t>(diff)));
    ASSERT_EQ(mul_wrap32(a, b), static_cast<int32_t>(static_cast<uint32_t>(prod)));
    // The shift floors, so a product of -1 has a high half of -1, not 0.
    ASSERT_EQ(mul_hi32(a, b), static_cast<int32_t>(prod >> 32));
    ASSERT_EQ(abs_sat32(a), std::min<int64_t>(std::abs(int64_t{a}), kMax32));
    ASSERT_EQ(neg_sat32(a), std::min<int64_t>(-int64_t{a}, kMax32));
  }
  EXPECT_EQ(add_wrap32(kMax32, 1), kMin32);
  EXPECT_EQ(neg_wrap32(kMin32), kMin32);
  EXPECT_EQ(mul_wrap64(int64_t{1} << 62, 4), 0);
  EXPECT_EQ(add_wrap64(std::numeric_limits<int64_t>::max(), 1),
            std::numeric_limits<int64_t>::min());
}

TEST(FixedPoint, NormAndClsCountRedundantSignBitsAndDifferOnlyAtZero) {
  for (int32_t v : sweep32()) {
    ASSERT_EQ(norm(v), reference_norm(v)) << v;
    ASSERT_EQ(cls(v), v == 0 ? 31 : reference_norm(v)) << v;
    // norm brings the top set bit of a positive value to bit 30: for 5 it is 28, and 5 << 28 is
    // 1342177280, above 2^30.
    if (v > 0) {
      ASSERT_GE(int64_t{v} << norm(v), int64_t{1} << 30);
    }
  }
  EXPECT_EQ(norm(0), 0);
  EXPECT_EQ(norm(-1), 31);
  EXPECT_EQ(norm(kMin32), 0);
  EXPECT_EQ(norm(kMax32), 0);
  EXPECT_EQ(norm(1), 30);
  EXPECT_EQ(cls(0), 31);
  EXPECT_EQ(cls(-1), 31);
  EXPECT_EQ(cls64(0), 63);
  EXPECT_EQ(cls64(-1), 63);
  EXPECT_EQ(cls64(1), 62);
  EXPECT_EQ(cls64(std::numeric_limits<int64_t>::min()), 0);
  EXPECT_EQ(cls64(int64_t{1} << 40), 22);
}

TEST(FixedPoint, ShiftsOfAnyCountAndSignMatchWideArithmetic) {
  const auto values = sweep32();
  for (size_t i = 0; i < values.size(); i += 3) {
    const int32_t v = values[i];
    for (int n = 0; n <= 40; ++n) {
      // Counts of 32 and up are kept out of the multiplication, as v * 2^40 could overflow even 64
      // bits.
      const int64_t wide = n < 32 ? int64_t{v} * (int64_t{1} << n) : 0;
      const int64_t expect_sat = v == 0    ? 0
                                 : n >= 32 ? (v > 0 ? kMax32 : kMin32)
                                           : std::clamp<int64_t>(wide, kMin32, kMax32);
      ASSERT_EQ(shl_sat32(v, n), expect_sat) << v << " << " << n;
      ASSERT_EQ(shl_wrap32(v, n), n < 32 ? static_cast<int32_t>(static_cast<uint32_t>(wide)) : 0);
      // Right shifts floor: -5 by 1 gives -3, and once the count outgrows the value the result
      // settles at 0 or, for negatives, -1.
      const int32_t floor_div = static_cast<int32_t>(std::floor(v / std::ldexp(1.0, n)));
      ASSERT_EQ(shr32(v, n), floor_div) << v << " >> " << n;
      ASSERT_EQ(shift_sat32(v, -n), floor_div);
      ASSERT_EQ(shift_sat32(v, n), expect_sat);
      ASSERT_EQ(shift_wrap32(v, -n), floor_div);
      // Adding 0.5 before the floor sends halves upward: 5 by 1 gives 3, -5 by 1 gives -2. From 32
      // on, v / 2^n lies in [-0.5, 0.5), so 0 is the rounded result too.
      const double rounded = std::floor(v / std::ldexp(1.0, n) + 0.5);
      ASSERT_EQ(shr_round32(v, n), n >= 32 ? 0 : static_cast<int32_t>(rounded)) << v << " " << n;
    }
  }
  EXPECT_EQ(shift_sat32(5, -40), 0);
  EXPECT_EQ(shift_sat32(-5, -40), -1);
  // This count has no positive counterpart in int, so a plain negation of it would overflow.
  EXPECT_EQ(shift_sat32(-5, std::numeric_limits<int>::min()), -1);
  EXPECT_EQ(shl_wrap64(-1, 63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(shl_wrap64(int64_t{3} << 62, 1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(shl_wrap64(7, 64), 0);
  EXPECT_EQ(shr64(-1, 100), -1);
  EXPECT_EQ(shift_wrap64(int64_t{-8}, -2), -2);
  EXPECT_EQ(shr64_sat32(int64_t{1} << 40, 4), kMax32);
  EXPECT_EQ(shr64_sat32(-(int64_t{1} << 40), 9), kMin32);
  EXPECT_EQ(shr64_sat32(-(int64_t{1} << 40), 10), -(1 << 30));
}

TEST(FixedPoint, FloatConversionTruncatesSaturatesAndTurnsNanIntoZero) {
  struct Case {
    double in;
    int32_t out32;
    int16_t out16;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on either side of each type's limits: 32768.0 converts exactly in 32 bits but
  // clamps in 16.
  const Case cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1.99, 1, 1},
      {-1.99, -1, -1},
      {32767.9, 32767, 32767},
      {32768.0, 32768, 32767},
      {-32768.9, -32768, -32768},
      {-32769.0, -32769, -32768},
      {2147483647.9, kMax32, kMax16},
      {2147483648.0, kMax32, kMax16},
      {-2147483648.9, kMin32, kMin16},
      {-2147483649.0, kMin32, kMin16},
      {1e300, kMax32, kMax16},
      {-1e300, kMin32, kMin16},
      {inf, kMax32, kMax16},
      {-inf, kMin32, kMin16},
      {std::nan(""), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_to_int32(c.in), c.out32) << c.in;
    EXPECT_EQ(float_to_int16(c.in), c.out16) << c.in;
  }
  EXPECT_EQ(float_to_int32(static_cast<double>(-std::nanf(""))), 0);
}

}  // namespace
