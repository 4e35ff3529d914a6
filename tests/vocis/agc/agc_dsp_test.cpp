/*
 * Runs the gain control's integer helpers on small arrays and compares them with results worked
 * out by hand. The tests share no state: each builds its own arrays. The smoother is run both into
 * a second buffer and in place, the two window multiplies in place only.
 */
#include "vocis/agc/src_lib/src/vocis_agc_dsp.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(AgcDsp, SumsExtremaAndMean) {
  const std::array<int16_t, 76> v = [] {
    std::array<int16_t, 76> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int16_t>(i % 2 ? 32767 : -100);
    return a;
  }();
  // The total, 1241346, needs a 32-bit accumulator; the mean below cuts 16333.5 to 16333.
  EXPECT_EQ(vocis_agc_get_sum_int16(v.data(), 76), 38 * 32767 - 38 * 100);
  EXPECT_EQ(vocis_agc_get_sum_int16(v.data(), 0), 0);
  EXPECT_EQ(vocis_agc_get_sum_int16(v.data(), -3), 0);
  EXPECT_EQ(vocis_agc_get_min_int16(v.data(), 76), -100);
  EXPECT_EQ(vocis_agc_get_mean_int16(v.data(), 76), (38 * 32767 - 38 * 100) / 76);
  const int32_t w[3] = {-5, 0x7FFFFFFF, 4};
  EXPECT_EQ(vocis_agc_get_max_int32(w, 3), 0x7FFFFFFF);
  EXPECT_EQ(vocis_agc_get_max_int32(w, 1), -5);
}

TEST(AgcDsp, SlideSmoothCopiesTheEndsAndSaturates) {
  const int16_t taps[3] = {9830, 13107, 9830};
  std::array<int16_t, 2> two = {123, -456};
  std::array<int16_t, 2> out2{};
  // With two values there is no interior, so both are copied as ends.
  vocis_agc_slide_smooth(two.data(), out2.data(), 2, taps);
  EXPECT_EQ(out2, two);
  std::array<int16_t, 5> src = {1000, 2000, 3000, 32767, 32767};
  std::array<int16_t, 5> out{};
  vocis_agc_slide_smooth(src.data(), out.data(), 5, taps);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1], 2000);   // 0.3 * 1000 + 0.4 * 2000 + 0.3 * 3000 rounded
  EXPECT_EQ(out[3], 23836);  // 0.3 * 3000 + 0.7 * 32767 = 23836.9, taps slightly below 0.3, 0.4
  EXPECT_EQ(out[4], 32767);
  const int16_t loud[3] = {32767, 32767, 32767};
  std::array<int16_t, 3> full = {32767, 32767, 32767};
  vocis_agc_slide_smooth(full.data(), full.data(), 3, loud);
  EXPECT_EQ(full[1], 32767);  // three full-scale taps saturate
  // In place, the old left neighbour must be kept before it is overwritten: using the new src[2],
  // about 11630, would make src[3] about 26400 instead of 23836.
  vocis_agc_slide_smooth(src.data(), src.data(), 5, taps);
  EXPECT_EQ(src, out);
}

TEST(AgcDsp, WindowsRoundTheirQ14Products) {
  std::array<int16_t, 4> x = {32767, -32768, 3, -3};
  const std::array<int16_t, 4> w = {16384, 16384, 8192, 8192};
  vocis_agc_add_window(x.data(), w.data(), 4);
  // Halves round upwards: 1.5 becomes 2 and -1.5 becomes -1.
  EXPECT_EQ(x, (std::array<int16_t, 4>{32767, -32768, 2, -1}));
  std::array<int32_t, 5> y = {3, -3, 0, 1 << 16, 1 << 20};
  const std::array<int16_t, 5> w32 = {16384, 16384, 8192, 8192, 8192};
  vocis_agc_add_window_in32(y.data(), w32.data(), 5);
  EXPECT_EQ(y[0], 3);
  EXPECT_EQ(y[1], -3);
  EXPECT_EQ(y[2], 0);
  EXPECT_EQ(y[3], 1 << 15);
  // 2^20 times 2^13 is 2^33, whose low 32 bits are zero, so at full weight 16384 inputs must stay
  // below 2^17 in magnitude.
  EXPECT_EQ(y[4], 0);  // only the low 32 bits of the product are kept
}

}  // namespace
