/*
 * Checks the fixed-point divide, square root, exponential and logarithm helpers, two lookup tables
 * and the array copy, fill and peak helpers. A table of worked calls pins exact results, including
 * saturated and out-of-domain inputs, while seeded random and stepped sweeps compare the
 * arithmetic with double precision inside stated tolerances. The four-lane divide is held to the
 * scalar one bit for bit. The tests share no state, but the copy test reuses its buffers, so its
 * later checks depend on what earlier calls left there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"
#include "vocis/record/src_lib/src_common/vocis_common_tab.h"

namespace {

struct Case {
  const char* call;
  int32_t got;
  int32_t want;
};

int16_t log2_exponent(int32_t a) {
  // Starting from -1 proves that the call writes the exponent for 0 and -4 too: the table expects
  // 0 there, and an untouched variable would fail.
  int16_t e = -1, f = -1;
  record_record_vocis_common_log2(a, &e, &f);
  return e;
}

TEST(RecordCommon, WorkedValues) {
  int16_t e = 0, f = 0;
  // The magnitude of -32768 does not fit in int16_t, so the peak is expected to saturate at 32767.
  const int16_t frame[] = {12, -32768, 700};
  // The values are the helpers' own results, not the ideal ones. Quotients go downward: 32768 / 3
  // = 10922.67 gives 10922, its negative gives -10923, and the exact 16384 of 1/2 comes out as
  // 16383. The root carries a factor of 2^31 under the sign, so an input of 1 gives 46340. exp10
  // takes and returns Q15: 157827 is 4.81650, just past log10(65536), so it saturates. log10 is
  // Q11: 1000 gives 6143 against an ideal 6144, and inputs of 0 or below give -10, which is
  // -20480.
  const Case cases[] = {
      {"divide(1, 3, 15)", record_record_vocis_common_l_divide_q(1, 3, 15), 10922},
      {"divide(-1, 3, 15)", record_record_vocis_common_l_divide_q(-1, 3, 15), -10923},
      {"divide(1, 1, 31)", record_record_vocis_common_l_divide_q(1, 1, 31), 2147483646},
      {"divide(1, 2, 15)", record_record_vocis_common_l_divide_q(1, 2, 15), 16383},
      {"divide(0, 0, 15)", record_record_vocis_common_l_divide_q(0, 0, 15), 0},
      {"sqrt(2^29)", record_record_vocis_common_l_sqrt32x32(1 << 29), 1073742073},
      {"sqrt(1)", record_record_vocis_common_l_sqrt32x32(1), 46340},
      {"sqrt(0)", record_record_vocis_common_l_sqrt32x32(0), 0},
      {"sqrt(-9)", record_record_vocis_common_l_sqrt32x32(-9), 0},
      {"sqrt(min)", record_record_vocis_common_l_sqrt32x32(INT32_MIN), 0},
      {"exp2(0)", record_record_vocis_common_exp2_s(0), 16444},
      {"exp2(16384)", record_record_vocis_common_exp2_s(16384), 23169},
      {"exp2(32767)", record_record_vocis_common_exp2_s(32767), 32701},
      {"exp10(0)", record_record_vocis_common_l_exp10_i(0), 32888},
      {"exp10(32768)", record_record_vocis_common_l_exp10_i(32768), 328880},
      {"exp10(131072)", record_record_vocis_common_l_exp10_i(131072), 328880000},
      {"exp10(157827)", record_record_vocis_common_l_exp10_i(157827), INT32_MAX},
      {"log2(1)", record_record_vocis_common_log2(1, &e, &f), 0},
      {"log2(1) exponent", log2_exponent(1), 0},
      {"log2(3)", record_record_vocis_common_log2(3, &e, &f), 19167},
      {"log2(3) exponent", log2_exponent(3), 1},
      {"log2(0) exponent", log2_exponent(0), 0},
      {"log2(-4) exponent", log2_exponent(-4), 0},
      {"log10(1000, 0)", record_record_vocis_common_log10(1000, 0), 6143},
      {"log10(0, 0)", record_record_vocis_common_log10(0, 0), -20480},
      {"log10(0, 17)", record_record_vocis_common_log10(0, 17), -20480},
      {"log10(-1, 3)", record_record_vocis_common_log10(-1, 3), -20480},
      {"max_abs(-32768)", record_record_record_calc_max_abs_int16(frame, 3), 32767},
      {"max_abs(n = 0)", record_record_record_calc_max_abs_int16(frame, 0), 0},
      {"inv_q30[0]", record_record_g_tab_inv_q30[0], 2139127680},
      {"inv_q30[1]", record_record_g_tab_inv_q30[1], 2122609320},
      {"inv_q30[127]", record_record_g_tab_inv_q30[127], 1075843080},
      {"log2_tab[0]", record_record_g_log2_tab[0], int32_t(uint32_t(0) << 16 | uint16_t(-1455))},
      {"log2_tab[1]", record_record_g_log2_tab[1], int32_t(uint32_t(1455) << 16 | uint16_t(-1411))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
}

// Against double precision over random operands: within 2 LSB of the exact quotient once the
// truncation of the Newton steps is counted (measured: 1 LSB plus 2^-29 relative).
TEST(RecordCommon, DivisionAgainstDouble) {
  std::mt19937 rng(172);
  for (int i = 0; i < 200000; ++i) {
    // The random arithmetic shift keeps the sign and spreads operands over all magnitudes;
    // unshifted draws would almost never be small.
    const int32_t b = static_cast<int32_t>(rng()) >> (rng() % 31);
    const int32_t a = static_cast<int32_t>(rng()) >> (rng() % 31);
    if (b == 0) continue;
    const double ratio = static_cast<double>(a) / b;
    const int q = static_cast<int>(rng() % 32);
    const double exact = std::ldexp(ratio, q);
    const int32_t got = record_record_vocis_common_l_divide_q(a, b, q);
    // Quotients that do not fit saturate, so the reference is clamped as well: 1/1 at q 31 is
    // 2^31, one more than INT32_MAX.
    const double clamped = std::clamp(exact, double{INT32_MIN}, double{INT32_MAX});
    ASSERT_NEAR(got, clamped, 2.0 + 4e-9 * std::fabs(clamped)) << a << "/" << b << " q" << q;
    // The lanes differ in sign and size, so a mixed-up lane shows. The third swaps the operands
    // and needs a divisor of 1 when a is 0.
    const int32_t num[4] = {a, -a, b, 7}, den[4] = {b, b, a == 0 ? 1 : a, b};
    int32_t out[4];
    record_record_div_32x4_q(num, den, q, out);
    for (int lane = 0; lane < 4; ++lane)
      ASSERT_EQ(out[lane], record_record_vocis_common_l_divide_q(num[lane], den[lane], q));
  }
}

// Square root within 2 LSB plus 4e-7 of sqrt(a 2^31) (the Newton factor is the seed's, so the
// steps converge linearly: measured 1.9e-7); log2 within 8 LSB of Q15 (the standard table's
// interpolation, measured 6.3); log10 within 2 LSB of Q11; 10^x within 0.4 %.
TEST(RecordCommon, SweepsAgainstDouble) {
  std::mt19937 rng(5172);
  for (int i = 0; i < 200000; ++i) {
    // Dropping one bit before the cast keeps the value non-negative; a shift of 30 leaves just 0
    // or 1, and 0 is skipped because it has no logarithm.
    const int32_t a = static_cast<int32_t>(rng() >> 1) >> (rng() % 31);
    if (a <= 0) continue;
    const double root = std::sqrt(static_cast<double>(a) * 2147483648.0);
    ASSERT_NEAR(record_record_vocis_common_l_sqrt32x32(a), root, 2.0 + 4e-7 * root) << a;
    int16_t e = 0, f = 0;
    record_record_vocis_common_log2(a, &e, &f);
    const double l2 = std::log2(static_cast<double>(a));
    ASSERT_EQ(e, static_cast<int>(std::floor(l2))) << a;
    ASSERT_NEAR(f, (l2 - e) * 32768.0, 8.0) << a;
    // Here a is read as a Q-format number with q fraction bits, so the reference is log10(a /
    // 2^q).
    const int q = static_cast<int>(rng() % 24);
    ASSERT_NEAR(record_record_vocis_common_log10(a, q), std::log10(std::ldexp(a, -q)) * 2048.0, 2.0)
        << a << " q" << q;
  }
  // The sweep ends at 4.8 in Q15, short of the saturation near 4.8165, where a relative tolerance
  // would no longer hold.
  for (int32_t x = 0; x <= 157286; x += 7) {
    const double exact = std::pow(10.0, x / 32768.0) * 32768.0;
    ASSERT_NEAR(record_record_vocis_common_l_exp10_i(x), exact, 4e-3 * exact) << x;
  }
  for (int32_t x = 0; x < 32768; ++x) {
    const double exact = std::exp2(x / 32768.0) * 16384.0;
    ASSERT_NEAR(record_record_vocis_common_exp2_s(static_cast<int16_t>(x)), exact, 4e-3 * exact)
        << x;
  }
}

TEST(RecordCommon, VectorCopiesAndFills) {
  const int16_t s16[] = {1, -2, 32767, -32768};
  const int32_t s32[] = {70000, -70000, 5, -6};
  int32_t d32[4] = {};
  int16_t d16[4] = {};
  // The two families order arguments differently: this one takes destination, source, count, while
  // the vec_copy calls take source, count, destination.
  record_record_record_copy_int16_to_int32(d32, s16, 4);
  EXPECT_EQ(d32[3], -32768);
  // Narrowing saturates instead of wrapping: 70000 becomes 32767, not 4464.
  record_record_record_copy_int32_to_int16(d16, s32, 4);
  EXPECT_EQ(d16[0], 32767);
  EXPECT_EQ(d16[1], -32768);
  EXPECT_EQ(d16[3], -6);
  record_record_vocis_common_vec_copy_int16(s16, 4, d16);
  EXPECT_EQ(d16[2], 32767);
  record_record_vocis_common_vec_copy_int32(s32, 3, d32);
  EXPECT_EQ(d32[2], 5);
  EXPECT_EQ(d32[3], -32768);
  // A negative count must copy nothing, so the last element still holds the -32768 widened by the
  // first call.
  record_record_record_copy_int32_to_int32(d32, s32, -1);
  EXPECT_EQ(d32[3], -32768);
  int8_t bytes[4] = {};
  record_record_vocis_common_vec_set_int8(bytes, 3, 9);
  EXPECT_EQ(bytes[2], 9);
  EXPECT_EQ(bytes[3], 0);
  int8_t copy[4] = {};
  record_record_vocis_common_vec_copy_int8(bytes, 4, copy);
  // Copies a single 9 from the start of copy into the last byte, which the three-byte fill had
  // left at 0.
  record_record_record_copy_int8_to_int8(bytes + 3, copy, 1);
  EXPECT_EQ(bytes[3], 9);
  record_record_record_copy_int16_to_int16(d16, s16, 1);
  EXPECT_EQ(d16[0], 1);
  record_record_record_set_zero_int32(d32, 2);
  EXPECT_EQ(d32[1], 0);
  EXPECT_EQ(d32[2], 5);
}

}  // namespace
