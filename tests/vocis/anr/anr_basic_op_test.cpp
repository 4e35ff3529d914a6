/*
 * Checks a full 32-bit division and two fractional ones against plain C++ arithmetic, over
 * hand-worked values, boundary divisors and seeded random operands. The 32-bit one returns
 * quotient and remainder packed in a single 64-bit value, which a helper splits before they are
 * compared. One list of boundary divisors feeds both the 32-bit and the Q31 sweeps. The seeds are
 * fixed, so a failure comes back with the same operands, which each mismatch prints.
 */
#include "vocis/anr/src_lib/src/anr_basic_op.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct Qr {
  uint32_t q, r;
};
// The divisor comes first, the reverse of n / d. For d = 7, n = 100 the low word holds 14 and the
// high word 2.
Qr div_u32(uint32_t d, uint32_t n) {
  const uint64_t v = anr_div_u32(d, n);
  return {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

TEST(AnrDivide, WorkedValues) {
  struct Case {
    uint32_t d, n, q, r;
  };
  const Case cases[] = {{7, 100, 14, 2},
                        {1, 12345, 12345, 0},
                        {0, 5, 0xFFFFFFFF, 0xFFFFFFFF},
                        {0xFFFFFFFF, 0xFFFFFFFE, 0, 0xFFFFFFFE},
                        {0xFFFFFFFF, 0xFFFFFFFF, 1, 0},
                        {2, 0xFFFFFFFF, 0x7FFFFFFF, 1}};
  for (const Case& c : cases) {
    const Qr got = div_u32(c.d, c.n);
    EXPECT_EQ(got.q, c.q) << c.n << "/" << c.d;
    EXPECT_EQ(got.r, c.r) << c.n << "/" << c.d;
  }
  EXPECT_EQ(anr_div_q15(3, 1), 10922);
  EXPECT_EQ(anr_div_q15(3, 3), 0x7FFF);
  EXPECT_EQ(anr_div_q15(32767, 32766), 32766);
  EXPECT_EQ(anr_div_q31(3, 1), 715827882);
  EXPECT_EQ(anr_div_q31(5, 5), 0x7FFFFFFF);
  EXPECT_EQ(anr_div_q31(0, 0), 0x7FFFFFFF);
}

// Divisors at the table's seams: powers of two and their neighbours, the 2^25 boundary between
// the two seeding paths, and the top of the range.
std::vector<uint32_t> edge_divisors() {
  std::vector<uint32_t> v;
  for (int k = 0; k < 32; ++k) {
    const uint64_t p = uint64_t{1} << k;
    for (int64_t d = -2; d <= 2; ++d) {
      // Signed 64-bit arithmetic lets 2^0 - 2 come out as -1 and be dropped; in uint32_t it would
      // wrap to a huge divisor.
      const int64_t x = static_cast<int64_t>(p) + d;
      if (x >= 1 && x <= 0xFFFFFFFF) v.push_back(static_cast<uint32_t>(x));
    }
  }
  for (uint32_t top = 64; top < 128; ++top) {
    v.push_back(top << 25);
    v.push_back((top << 25) - 1);
    v.push_back(top << 18);
  }
  return v;
}

TEST(AnrDivide, UnsignedDivisionIsExact) {
  std::mt19937 rng(144);
  auto check = [](uint32_t d, uint32_t n) {
    const Qr got = div_u32(d, n);
    ASSERT_EQ(got.q, n / d) << n << "/" << d;
    ASSERT_EQ(got.r, n % d) << n << "/" << d;
  };
  for (uint32_t d : edge_divisors()) {
    for (uint32_t n : {0u, 1u, d - 1, d, d + 1, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u}) check(d, n);
    for (int i = 0; i < 2000; ++i) check(d, static_cast<uint32_t>(rng()));
  }
  for (int i = 0; i < 1000000; ++i) {
    const uint32_t d = static_cast<uint32_t>(rng()) >> (rng() % 32);
    check(d == 0 ? 3 : d, static_cast<uint32_t>(rng()));
  }
}

TEST(AnrDivide, Q15IsTheExactFloorOverItsDomain) {
  std::mt19937 rng(15);
  auto check = [](int a, int b) {
    // The product is formed only when b < a, so it is at most 32768 * 32766 = 1073676288 and fits
    // an int.
    const int expect = b >= a ? 0x7FFF : (32768 * b) / a;
    ASSERT_EQ(anr_div_q15(static_cast<int16_t>(a), static_cast<int16_t>(b)), expect)
        << b << "/" << a;
  };
  for (int a = 1; a <= 32767; ++a) {
    for (int b : {0, 1, a / 2, a - 2, a - 1, a, 32767}) {
      if (b >= 0) check(a, b);
    }
    for (int i = 0; i < 16; ++i) check(a, static_cast<int>(rng() % a));
  }
  for (int a = 1; a <= 32767; a += 97) {
    for (int b = 0; b < a; ++b) check(a, b);
  }
}

TEST(AnrDivide, Q31IsTheExactFloor) {
  std::mt19937 rng(31);
  auto check = [](uint32_t a, uint32_t b) {
    const int64_t expect = b >= a ? 0x7FFFFFFF : static_cast<int64_t>((uint64_t{b} << 31) / a);
    ASSERT_EQ(anr_div_q31(a, b), expect) << b << "/" << a;
  };
  for (uint32_t a : edge_divisors()) {
    // At a = 1, a - 2 wraps to 0xFFFFFFFF, which is simply another b >= a case and expects
    // saturation.
    for (uint32_t b : {0u, 1u, a / 2, a - 2, a - 1, a, a + 1}) check(a, b);
    for (int i = 0; i < 2000; ++i) check(a, static_cast<uint32_t>(rng()) % a);
  }
  for (int i = 0; i < 1000000; ++i) {
    const uint32_t a = static_cast<uint32_t>(rng()) >> (rng() % 32);
    // A zero divisor is kept here, with b = 0 to avoid the modulo by zero; b >= a then expects
    // 0x7FFFFFFF.
    check(a, a == 0 ? 0 : static_cast<uint32_t>(rng()) % a);
  }
}

}  // namespace
