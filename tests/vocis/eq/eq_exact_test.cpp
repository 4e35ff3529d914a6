// The talk equaliser, every output sample and its per-bin gains, working band gains and balance
// bookkeeping every frame, against a plain rendering of its design and frame steps over the
// shared FFT's rendering: both rates, the defaults (limiter and balance on), both limiters and
// both balance ranges with an unlimited adjustment, no pre-echo overlap, the bare overlap-add,
// and a parameter change halfway.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/vocis/common/bit_exact.h"
#include "tests/vocis/eq/eq_reference.h"
#include "tests/vocis/eq/eq_signals.h"

namespace {

// The gain control's hand-over format: each frame's block of 2L values is the signal under a
// periodic sine-squared window two frames long, so that the blocks overlap-add to the signal;
// scaled up as a wide output is.
std::vector<int32_t> wide_input(int rate, int l, unsigned seed) {
  const std::vector<int16_t> x = bit_exact::make_input(rate, seed);
  const size_t frames = x.size() / l - 1;
  std::vector<int32_t> wide(frames * 2 * l);
  for (size_t k = 0; k < frames; ++k)
    for (int j = 0; j < 2 * l; ++j) {
      const double w = std::pow(std::sin(M_PI * j / (2 * l)), 2);
      wide[k * 2 * l + j] = static_cast<int32_t>(std::lround(16 * w * x[k * l + j]));
    }
  return wide;
}

TEST(TalkEqExact, EveryOutputSampleAndStateMatchThePlainRendering) {
  struct Case {
    const char* name;
    void (*change)(vocis_eq_fir_params&);
    int mode;
  };
  const Case cases[] = {
      {"defaults", [](vocis_eq_fir_params&) {}, 1},
      {"two limiters, two unlimited balance ranges",
       [](vocis_eq_fir_params& p) {
         p.global_gain_db = 3, p.overlap_ms = 3;
         p.limit_band_low[1] = 1, p.limit_band_high[1] = 9, p.limit_threshold_db[1] = -30;
         p.limit_threshold_db[0] = -35;
         p.balance_band_low[1] = 2, p.balance_band_high[1] = 12, p.balance_floor_db[1] = -60;
         p.balance_upper_pct[1] = 60, p.balance_lower_pct[1] = 50;
         p.balance_max_adjust_db[0] = p.balance_max_adjust_db[1] = 0;
         p.balance_upper_pct[0] = 15, p.balance_lower_pct[0] = 10;
         p.balance_period_ms = 300, p.total_floor_db = -60;
         for (int k = 1; k < 30; ++k) p.gain_db[k] = static_cast<int8_t>((k * 5) % 17 - 8);
       },
       1},
      {"no overlap, flat",
       [](vocis_eq_fir_params& p) {
         p.overlap_ms = 0, p.balance_period_ms = 0;
         for (auto& g : p.gain_db) g = 0;
       },
       1},
      {"bare overlap-add", [](vocis_eq_fir_params& p) { p.overlap_ms = 2; }, 0}};
  for (const int8_t rate_index : {0, 1}) {
    const int rate = rate_index == 0 ? 8000 : 16000, l = rate / 100;
    const std::vector<int32_t> wide = wide_input(rate, l, 91);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << ": " << k.name);
      vocis_eq_fir_params p = g_vocis_eq_fir_params;
      p.rate_index = rate_index;
      k.change(p);
      eq_test::Eq eq(p);
      ASSERT_EQ(eq.status(), 0);
      eq_ref::RefTalkEq ref(p);
      vocis::eq::EqState& st = eq.state();
      std::vector<uint8_t> scratch(VOCIS_EQ_FIR_SCRATCH_SIZE);
      const size_t frames = wide.size() / (2 * l);
      int bad = 0, decisions = 0;
      for (size_t f = 0; f < frames && bad < 3; ++f) {
        if (f == frames / 2) {
          // Halfway: other gains and limits, the overlap memory and adjustments kept.
          p.global_gain_db = -2, p.limit_threshold_db[0] = -26, p.gain_db[5] = 7;
          p.balance_period_ms = p.balance_period_ms ? 200 : 0;
          ASSERT_EQ(vocis_eq_fir_set_params(eq.handle(), &p), 0);
          ref.set(p);
        }
        std::vector<int32_t> got(l, 0x55555555);
        ASSERT_EQ(vocis_eq_fir_apply(eq.handle(), wide.data() + 2 * l * f, 1, nullptr,
                                     got.data(), k.mode, scratch.data()),
                  0);
        const int16_t elapsed = ref.elapsed;
        EXPECT_EQ(got, ref.frame(wide.data() + 2 * l * f, k.mode)) << "frame " << f;
        decisions += elapsed > 0 && ref.elapsed == 0;
        bit_exact::same(eq.coeffs(), ref.c, ref.bins, "bin gain", f);
        bit_exact::same(st.gain, ref.gain, 30, "working gain", f);
        bit_exact::same(st.adjusted_db, ref.adjusted, 2, "adjustment", f);
        bit_exact::same(st.sum, ref.sum, 2, "balance sum", f);
        EXPECT_EQ(st.sum_total, ref.sum_total) << "frame " << f;
        EXPECT_EQ(st.elapsed_ms, ref.elapsed) << "frame " << f;
        bad += testing::Test::HasFailure();
      }
      if (p.balance_period_ms > 0 && k.mode == 1) {
        EXPECT_GT(decisions, 2);
      }
    }
  }
}

}  // namespace
