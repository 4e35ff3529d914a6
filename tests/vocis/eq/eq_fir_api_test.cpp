/*
 * Pins the equaliser's C interface: the sizes it reports, the return code for each kind of bad
 * argument, which code wins when several apply, and what a parameter change keeps. A test that
 * needs a state builds its own, either in a byte buffer passed to vocis_eq_fir_init or through the
 * Eq helper, so none depends on another. Success is 0 and refusals are negative. Apply, set_params
 * and get_params also refuse a state whose magic word is wrong.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/vocis/eq/eq_signals.h"

namespace {

using eq_test::Eq;

TEST(EqApi, SizesOnEveryBuild) {
  int32_t size = 0;
  const int8_t narrow = 0, wide = 1, bad = 2;
  EXPECT_EQ(vocis_eq_fir_get_size(&size, &narrow), 0);
  EXPECT_EQ(size, 8584);
  EXPECT_EQ(vocis_eq_fir_get_size(&size, &wide), 0);
  EXPECT_EQ(size, 9640);
  EXPECT_EQ(vocis_eq_fir_get_size(nullptr, &wide), -1);
  EXPECT_EQ(vocis_eq_fir_get_size(&size, nullptr), -2);
  EXPECT_EQ(vocis_eq_fir_get_size(&size, &bad), -7);
  // The reported sizes, 8584 and 9640, are each 8 bytes more than state_size gives for the
  // matching FFT length.
  EXPECT_EQ(vocis::eq::state_size(256), 8576u);
  EXPECT_EQ(vocis::eq::state_size(512), 9632u);
}

// The last state word lies inside the reported size, and init leaves the bytes after it alone.
TEST(EqApi, StateStaysInsideItsSize) {
  for (int8_t rate : {0, 1}) {
    int32_t size = 0;
    vocis_eq_fir_get_size(&size, &rate);
    std::vector<uint8_t> mem(size + 64, 0xEE);
    void* h = nullptr;
    vocis_eq_fir_params p = g_vocis_eq_fir_params;
    p.rate_index = rate;
    // init is told the reported size although the buffer is 64 bytes longer, so a write just past
    // that size lands in the 0xEE bytes and shows up instead of corrupting the heap.
    ASSERT_EQ(vocis_eq_fir_init(&h, mem.data(), size, &p), 0);
    auto& s = *static_cast<vocis::eq::EqState*>(h);
    EXPECT_EQ(s.guard0, vocis::eq::kGuard);
    EXPECT_EQ(*vocis::eq::guard1(s), vocis::eq::kGuard);
    EXPECT_EQ(*vocis::eq::guard2(s), vocis::eq::kGuard);
    EXPECT_LE(reinterpret_cast<uint8_t*>(vocis::eq::guard2(s) + 1), mem.data() + size);
    for (size_t i = size; i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE);
    EXPECT_EQ(s.bin_width, 1999);
  }
}

struct CheckCase {
  const char* name;
  std::function<void(vocis_eq_fir_params&)> change;
  int32_t code;
};

class EqCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(EqCheck, FirstFailingCode) {
  vocis_eq_fir_params p = g_vocis_eq_fir_params;
  GetParam().change(p);
  EXPECT_EQ(vocis_eq_fir_check(&p), GetParam().code);
}

// The last four cases each break two fields at once, so the code returned shows which check runs
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqCheck,
    ::testing::Values(
        CheckCase{"defaults", [](auto&) {}, 0},
        CheckCase{"rate", [](auto& p) { p.rate_index = 2; }, -7},
        CheckCase{"gain21", [](auto& p) { p.gain_db[5] = 21; }, -8},
        CheckCase{"global_plus_gain", [](auto& p) { p.global_gain_db = 20; }, -8},
        CheckCase{"gain_minus101", [](auto& p) { p.gain_db[0] = -101; }, -8},
        CheckCase{"unused_band_at_8k",
                  [](auto& p) {
                    // Rate index 0 does not use band 25, so a gain of 50 passes there, although 21
                    // is refused in band 5.
                    p.rate_index = 0;
                    p.gain_db[25] = 50;
                  },
                  0},
        CheckCase{"limit_edge_8k",
                  [](auto& p) {
                    p.rate_index = 0;
                    p.limit_band_high[0] = 41;
                  },
                  -9},
        CheckCase{"limit1_negative", [](auto& p) { p.limit_band_low[1] = -1; }, -9},
        CheckCase{"balance0_edge", [](auto& p) { p.balance_band_high[0] = 81; }, -10},
        CheckCase{"balance0_pct", [](auto& p) { p.balance_upper_pct[0] = 100; }, -11},
        CheckCase{"balance0_order", [](auto& p) { p.balance_lower_pct[0] = 36; }, -11},
        CheckCase{"balance0_adjust", [](auto& p) { p.balance_max_adjust_db[0] = -1; }, -12},
        CheckCase{"balance1_edge", [](auto& p) { p.balance_band_low[1] = -3; }, -10},
        CheckCase{"balance1_pct", [](auto& p) { p.balance_lower_pct[1] = 1; }, -11},
        CheckCase{"balance1_adjust", [](auto& p) { p.balance_max_adjust_db[1] = -5; }, -12},
        CheckCase{"period", [](auto& p) { p.balance_period_ms = 30001; }, -13},
        CheckCase{"overlap6", [](auto& p) { p.overlap_ms = 6; }, -22},
        CheckCase{"total_floor", [](auto& p) { p.total_floor_db = 1; }, -21},
        CheckCase{"gain_before_overlap",
                  [](auto& p) {
                    // Alone, an overlap of 6 gives -22; with a bad gain as well, the gain's -8 is
                    // reported.
                    p.overlap_ms = 6;
                    p.gain_db[3] = 30;
                  },
                  -8},
        CheckCase{"limiter_before_balance",
                  [](auto& p) {
                    p.balance_max_adjust_db[0] = -1;
                    p.limit_band_high[1] = 90;
                  },
                  -9},
        CheckCase{"balance0_before_balance1",
                  [](auto& p) {
                    // Range 0 is checked in full, adjustment included, before range 1 is looked
                    // at, so -12 comes back and not the -10 of range 1's edge.
                    p.balance_band_low[1] = -1;
                    p.balance_max_adjust_db[0] = -1;
                  },
                  -12},
        CheckCase{"period_before_total_floor",
                  [](auto& p) {
                    p.total_floor_db = 3;
                    p.balance_period_ms = -1;
                  },
                  -13}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EqApi, InitRefusals) {
  std::vector<uint8_t> mem(VOCIS_EQ_FIR_MEM_SIZE_16K);
  void* h = nullptr;
  const vocis_eq_fir_params p = g_vocis_eq_fir_params;
  vocis_eq_fir_params bad = p;
  bad.overlap_ms = 9;
  EXPECT_EQ(vocis_eq_fir_init(nullptr, mem.data(), 9640, &p), -3);
  EXPECT_EQ(vocis_eq_fir_init(&h, nullptr, 9640, &p), -4);
  EXPECT_EQ(vocis_eq_fir_init(&h, mem.data(), 9640, nullptr), -5);
  // The pointers and the size are good here, so the code is the one vocis_eq_fir_check gives for a
  // bad overlap.
  EXPECT_EQ(vocis_eq_fir_init(&h, mem.data(), 9640, &bad), -22);
  // One byte under the reported size is already refused.
  EXPECT_EQ(vocis_eq_fir_init(&h, mem.data(), 9639, &p), -6);
  EXPECT_EQ(h, nullptr);
}

// Refusals of apply in their order; a misaligned state is refused before anything else is read.
TEST(EqApi, ApplyRefusals) {
  Eq eq(g_vocis_eq_fir_params);
  ASSERT_EQ(eq.status(), 0);
  std::vector<int32_t> in(320), out32(160);
  std::vector<int16_t> out16(160);
  std::vector<uint8_t> scratch(VOCIS_EQ_FIR_SCRATCH_SIZE);
  void* h = eq.handle();
  void* odd = static_cast<uint8_t*>(h) + 4;
  EXPECT_EQ(vocis_eq_fir_apply(nullptr, in.data(), 0, out16.data(), nullptr, 1, scratch.data()),
            -3);
  EXPECT_EQ(vocis_eq_fir_apply(odd, nullptr, 7, nullptr, nullptr, 9, nullptr), -14);
  EXPECT_EQ(vocis_eq_fir_apply(h, nullptr, 0, out16.data(), nullptr, 1, scratch.data()), -15);
  // A third argument of 0 selects the 16-bit output and 1 the 32-bit one, so a null in the
  // selected pointer is refused even when the other is given.
  EXPECT_EQ(vocis_eq_fir_apply(h, in.data(), 0, nullptr, out32.data(), 1, scratch.data()), -16);
  EXPECT_EQ(vocis_eq_fir_apply(h, in.data(), 1, out16.data(), nullptr, 1, scratch.data()), -16);
  EXPECT_EQ(vocis_eq_fir_apply(h, in.data(), 2, out16.data(), out32.data(), 1, scratch.data()),
            -17);
  EXPECT_EQ(vocis_eq_fir_apply(h, in.data(), 0, out16.data(), nullptr, 2, scratch.data()), -18);
  // Cleared only after the calls above, because from here on apply, set_params and get_params
  // answer this state with -19.
  eq.state().magic = 0;
  EXPECT_EQ(vocis_eq_fir_apply(h, in.data(), 0, out16.data(), nullptr, 1, scratch.data()), -19);
  vocis_eq_fir_params p{};
  EXPECT_EQ(vocis_eq_fir_set_params(h, &g_vocis_eq_fir_params), -19);
  EXPECT_EQ(vocis_eq_fir_get_params(h, &p), -19);
  EXPECT_EQ(vocis_eq_fir_set_params(nullptr, &p), -3);
  EXPECT_EQ(vocis_eq_fir_set_params(odd, &p), -14);
  // A null params pointer is reported before the bad magic word, so this gives -5 and not -19.
  EXPECT_EQ(vocis_eq_fir_set_params(h, nullptr), -5);
  EXPECT_EQ(vocis_eq_fir_get_params(nullptr, &p), -3);
  EXPECT_EQ(vocis_eq_fir_get_params(h, nullptr), -5);
  EXPECT_EQ(vocis_eq_fir_get_version(nullptr), -20);
}

// set_params keeps the creation rate, the user's gains read back as set, and the overlap memory
// carries across the change.
TEST(EqApi, SetParamsKeepsRateAndOverlap) {
  Eq eq(eq_test::flat_params(0));
  ASSERT_EQ(eq.status(), 0);
  // At rate index 0 a frame is 80 samples, so this is one input block of two frames' length.
  const std::vector<int32_t> wide(160, 1000);
  eq.run(wide, 0);
  // These params ask for the wide rate, which set_params accepts with 0 but does not apply.
  vocis_eq_fir_params p = eq_test::flat_params(1);
  p.gain_db[4] = 7;
  p.gain_db[25] = 15;
  EXPECT_EQ(vocis_eq_fir_set_params(eq.handle(), &p), 0);
  vocis_eq_fir_params back{};
  EXPECT_EQ(vocis_eq_fir_get_params(eq.handle(), &back), 0);
  EXPECT_EQ(back.rate_index, 0);
  EXPECT_EQ(back.gain_db[4], 7);
  // Band 25 is idle at this rate but must still read back, hence all 30 gains are compared.
  EXPECT_EQ(std::memcmp(back.gain_db, p.gain_db, 30), 0);
  EXPECT_EQ(eq.state().n, 256);
  // The input is silent, so a non-zero first sample can come only from the memory kept across
  // set_params.
  const std::vector<int32_t> out = eq.run(std::vector<int32_t>(160, 0), 0);
  EXPECT_EQ(out[0], 1000);  // the carried pre-echo overlap of the frame before
  const vocis_version_info* v = nullptr;
  ASSERT_EQ(vocis_eq_fir_get_version(&v), 0);
  EXPECT_STREQ(v->compiler, "DS-5_RVDS4.0");
  EXPECT_TRUE(std::string(v->version).ends_with("EQ_FIR"));
}

}  // namespace
