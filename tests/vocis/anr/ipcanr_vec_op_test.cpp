/*
 * Checks the noise reducer's vector helpers on arrays small enough to work out by hand. Weights
 * are 16-bit fractions of 32768, so 16384 is one half and 32767 falls just short of one. Entries
 * at kMax and kMin drive differences and sums into saturation, and some calls are repeated with
 * the output on the input to check that they may run in place.
 */
#include "vocis/anr/src_lib/src/vocis_ipcanr_vec_op.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace {

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -0x7FFFFFFF - 1;

TEST(IpcanrVecOp, SmoothingMovesTowardTheTargetBySaturatedSteps) {
  std::array<int32_t, 4> v = {1000, kMax, kMin, 0};
  const std::array<int32_t, 4> p = {0, kMin, kMax, -32768};
  const std::array<int16_t, 4> w = {16384, 32767, 32767, 0};
  vocis_ipc_anr_vec_smooth_by_frm(v.data(), p.data(), w.data(), 4);
  // p + w * sat(v - p): halfway; from kMin nearly all of sat(kMax - kMin) = kMax; the last is p.
  EXPECT_EQ(v[0], 500);
  EXPECT_EQ(v[1], kMin + static_cast<int32_t>((int64_t{32767} * kMax) >> 15));
  EXPECT_EQ(v[2], kMax + static_cast<int32_t>((int64_t{32767} * kMin) >> 15));
  EXPECT_EQ(v[3], -32768);

  // Here the weight belongs to the previous value, src + w * sat(prev - src), and 8192 is a
  // quarter: 100 + (200 - 100) / 4 = 125.
  const std::array<int32_t, 3> src = {100, kMax, kMin};
  const std::array<int32_t, 3> prev = {200, kMin, kMax};
  std::array<int32_t, 3> out{};
  vocis_ipc_anr_smooth_by_frm_int32(out.data(), prev.data(), src.data(), 8192, 3);
  EXPECT_EQ(out[0], 125);
  EXPECT_EQ(out[1], kMax + static_cast<int32_t>((int64_t{8192} * kMin) >> 15));
  std::array<int32_t, 3> out2{};
  vocis_ipc_anr_smooth_by_frm2_dst(out2.data(), prev.data(), src.data(), 8192, 3);
  EXPECT_EQ(out, out2);
  std::array<int32_t, 3> in_place = src;
  vocis_ipc_anr_smooth_by_frm_int32(in_place.data(), prev.data(), in_place.data(), 8192, 3);
  EXPECT_EQ(in_place, out);
}

TEST(IpcanrVecOp, ThreeWaySmoothingTakesBothStepsFromTheOldValue) {
  std::array<int32_t, 2> v = {1000, kMax - 10};
  const std::array<int32_t, 2> l = {2000, kMax};
  const std::array<int32_t, 2> r = {0, kMax};
  const std::array<int16_t, 2> w1 = {16384, 32767}, w2 = {16384, 32767};
  // A second step taken from the already moved value would go 1000 -> 1500 -> 750.
  vocis_ipc_anr_vec_smooth_by_frm_three(v.data(), l.data(), r.data(), w1.data(), w2.data(), 2);
  EXPECT_EQ(v[0], 1000);  // +500 toward l, -500 toward r
  EXPECT_EQ(v[1], kMax);  // saturates
}

TEST(IpcanrVecOp, MagnitudeSmoothingKeepsTheEndsAndWorksInPlace) {
  std::array<int32_t, 6> src = {8, 16, 32, kMax, kMax, -100};
  std::array<int32_t, 6> out{};
  vocis_ipc_anr_smooth_mag_spec(src.data(), 6, out.data());
  EXPECT_EQ(out[0], 8);
  // An inner element is half of itself plus a quarter of each neighbour, every term shifted before
  // the sum.
  EXPECT_EQ(out[1], 2 + 8 + 8);
  EXPECT_EQ(out[2], 4 + 16 + (kMax >> 2));
  EXPECT_EQ(out[3], (32 >> 2) + (kMax >> 1) + (kMax >> 2));
  EXPECT_EQ(out[5], -100);
  // In place, index 3 must still see its old left neighbour 32, not the smoothed value just
  // written there.
  vocis_ipc_anr_smooth_mag_spec(src.data(), 6, src.data());
  EXPECT_EQ(src, out);
  std::array<int32_t, 1> one = {5};
  vocis_ipc_anr_smooth_mag_spec(one.data(), 1, one.data());
  EXPECT_EQ(one[0], 5);
}

TEST(IpcanrVecOp, CopyAndFill) {
  std::array<int16_t, 5> a{}, b{};
  vocis_ipc_anr_vec_set_int16(a.data(), 5, -7);
  vocis_ipc_anr_vec_copy_int16(b.data(), a.data(), 4);
  EXPECT_EQ(b, (std::array<int16_t, 5>{-7, -7, -7, -7, 0}));
  std::array<int32_t, 3> c{}, d{};
  vocis_ipc_anr_vec_set_int32(c.data(), 3, kMin);
  vocis_ipc_anr_vec_copy_int32(d.data(), c.data(), 3);
  EXPECT_EQ(d, c);
  // A count of zero must write nothing.
  vocis_ipc_anr_vec_set_int32(d.data(), 0, 1);
  EXPECT_EQ(d, c);
}

}  // namespace
