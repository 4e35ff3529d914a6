/*
 * Checks the fixed-point arithmetic of the noise reduction against independent references:
 * floating point where a tolerance is allowed, and an integer algorithm or literal results where
 * every unit counts. The square root is tested twice, first loosely over random magnitudes and
 * edges, then for the exact floor. Random inputs come from generators with fixed seeds, so a
 * failure can be repeated. Non-positive inputs and saturation are checked apart from the accuracy
 * loops.
 */
#include "vocis/record/src_lib/src_rnr/vocis_rnr_basicop.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_vecpro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// The 64-bit square root within one unit of floor(sqrt(x)), checked in long double, over random
// values of every magnitude and the edges.
TEST(RecordRnrBasicop, SquareRoot64WithinOneUnit) {
  std::mt19937_64 rng(140);
  auto check = [](int64_t x) {
    const long double exact = std::floor(std::sqrt(static_cast<long double>(x)));
    const long double want = std::min<long double>(exact, 2147483647.0L);
    ASSERT_LE(std::abs(record_record_fnr_sqrt_i64_vec(x) - want), 1.0L) << x;
  };
  // A random shift of 1 to 63 bits spreads the values over all magnitudes; unshifted ones would
  // nearly all be huge. Shifting by at least one keeps them non-negative.
  for (int i = 0; i < 200000; ++i) check(static_cast<int64_t>(rng() >> (1 + rng() % 63)));
  for (int64_t x : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}, int64_t{255}, int64_t{256},
                    int64_t{1} << 32, (int64_t{1} << 62) - 1, int64_t{1} << 62, INT64_MAX})
    check(x);
  EXPECT_EQ(record_record_fnr_sqrt_i64_vec(0), 0);
  EXPECT_EQ(record_record_fnr_sqrt_i64_vec(-5), 0);
  EXPECT_EQ(record_record_fnr_sqrt_i64_vec(int64_t{1} << 40), 1 << 20);
  // The true root is about 3.04e9, more than an int32_t holds.
  EXPECT_EQ(record_record_fnr_sqrt_i64_vec(INT64_MAX), 2147483647);  // saturated
}

// The root is floor(sqrt(x)) exactly (the frame results depend on every unit), against the
// bit-by-bit integer root, at squares and their neighbours of every size and at random.
TEST(RecordRnrBasicop, SquareRoot64IsTheExactFloor) {
  // Digit-by-digit root: x holds the remainder and bit is a power of four. For x = 10, bit starts
  // at 4, leaving x = 6 and root = 4; then bit = 1 and 6 >= 5 gives x = 1 and root = 2 + 1 = 3.
  auto floor_root = [](uint64_t x) {
    uint64_t root = 0, bit = uint64_t{1} << 62;
    while (bit > x) bit >>= 2;
    for (; bit != 0; bit >>= 2) {
      if (x >= root + bit) {
        x -= root + bit;
        root = (root >> 1) + bit;
      } else {
        root >>= 1;
      }
    }
    return static_cast<int32_t>(std::min<uint64_t>(root, 2147483647));
  };
  std::mt19937_64 rng(141);
  std::vector<int64_t> xs;
  // A square and its two neighbours are where a floor is most easily off by one. The largest roots
  // square past INT64_MAX and turn negative; the test for x > 0 below drops them.
  for (int bits = 1; bits <= 31; ++bits)
    for (const uint64_t r : {uint64_t{1} << bits, (uint64_t{1} << bits) - 1,
                             (uint64_t{1} << bits) + (rng() & ((uint64_t{1} << bits) - 1))})
      for (const int64_t d : {-1, 0, 1}) xs.push_back(static_cast<int64_t>(r * r) + d);
  for (int i = 0; i < 20000; ++i) xs.push_back(static_cast<int64_t>(rng() >> (1 + rng() % 63)));
  for (const int64_t x : xs)
    if (x > 0) {
      ASSERT_EQ(record_record_fnr_sqrt_i64_vec(x), floor_root(uint64_t(x))) << x;
    }
}

// The entries come in pairs for the odd numbers 2j + 1: the root scaled by 2^27, then 8 over the
// root scaled by 2^31. The second is capped up to j = 31, where the root is still below 8.
TEST(RecordRnrBasicop, SeedTable) {
  EXPECT_EQ(record_record_g_i_fnr_sqrt_tab[0], 134217728);
  EXPECT_EQ(record_record_g_i_fnr_sqrt_tab[1], 2147483647);  // 1.0 in Q31
  for (int j = 0; j < 128; ++j) {
    const double root = std::sqrt(2.0 * j + 1);
    EXPECT_NEAR(record_record_g_i_fnr_sqrt_tab[2 * j], root * 134217728.0, 0.5);
    EXPECT_NEAR(record_record_g_i_fnr_sqrt_tab[2 * j + 1],
                std::min(2147483647.0, 8 / root * 2147483648.0), 0.5);
  }
}

// Logarithms against double precision: log2 in Q15 within 7/32768 (the standard table's
// interpolation), 10 log10 within 0.002 dB.
TEST(RecordRnrBasicop, Logarithms) {
  EXPECT_EQ(record_record_fnr_log2(0), 0);
  EXPECT_EQ(record_record_fnr_log2(-4), 0);
  EXPECT_EQ(record_record_fnr_log2(1), 0);
  // log2(3) has a fraction of 0.58496, or 19168 in Q15; the interpolated result is one unit lower.
  EXPECT_EQ(record_record_fnr_log2(3), 32768 + 19167);
  EXPECT_EQ(record_record_fnr_10xlog10(0), 0);
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const int32_t a = static_cast<int32_t>(rng() >> (1 + rng() % 31));
    // The shift can leave zero, which has no logarithm to compare with.
    if (a < 1) continue;
    ASSERT_NEAR(record_record_fnr_log2(a) / 32768.0, std::log2(double(a)), 7.0 / 32768) << a;
    ASSERT_NEAR(record_record_fnr_10xlog10(a) / 32768.0, 10 * std::log10(double(a)), 0.002) << a;
  }
  // The reference of the level formulas.
  EXPECT_EQ(record_record_fnr_10xlog10(1 << 30), 2959200);  // 90.31 dB
}

TEST(RecordRnrBasicop, TalkRoutinesUnderTheRecordNames) {
  EXPECT_EQ(record_record_fnr_l_divide_q(16, 24, 15), 21845);
  // The exact quotient is -3.5 and the result -4, where C division would give -3.
  EXPECT_EQ(record_record_fnr_l_divide_q(7, -2, 0), -4);
  EXPECT_EQ(record_record_vocis_fnr_fn_exp10(-(1 << 26)), 214924113);
  int32_t v[3] = {1, 2, 100};
  // Input and output are the same array. The roots are scaled by 65536 and approximate: the root
  // of 100 would be 655360 and comes out 48 lower.
  record_record_vocis_fnr_vec_sqrt32(v, 0, 3, v);
  EXPECT_EQ(v[0], 65536);
  EXPECT_EQ(v[1], 92688);
  EXPECT_EQ(v[2], 655312);
}

// The weights are in Q15, so 16384 is one half. Halves round upwards, 1.5 to 2 but -1.5 to -1, and
// sums beyond the type saturate.
TEST(RecordRnrBasicop, WeightedSums) {
  EXPECT_EQ(record_record_fnr_smooth_two_int(1000, 2000, 16384, 16384), 1500);
  EXPECT_EQ(record_record_fnr_smooth_two_int(3, 0, 16384, 0), 2);  // 1.5 rounds up
  EXPECT_EQ(record_record_fnr_smooth_two_int(-3, 0, 16384, 0), -1);
  EXPECT_EQ(record_record_fnr_smooth_two_int(INT32_MAX, INT32_MAX, 32767, 32767), INT32_MAX);
  // The third weight is what remains of 32768, here 8192: 50 + 50 + 75 = 175.
  EXPECT_EQ(record_record_fnr_smooth_three_int(100, 200, 300, 16384, 8192), 175);
  EXPECT_EQ(record_record_fnr_smooth_two_short(-100, -100, 29490, 3277), -100);
  EXPECT_EQ(record_record_fnr_smooth_two_short(-32768, -32768, 32767, 32767), -32768);
  EXPECT_EQ(record_record_fnr_smooth_two_short(32767, 32767, 32767, 32767), 32767);
}

}  // namespace
