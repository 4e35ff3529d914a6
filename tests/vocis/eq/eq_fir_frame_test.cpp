#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/vocis/eq/eq_signals.h"

namespace {

using eq_test::Eq;

std::vector<int32_t> random_wide(int l, int frames, int amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> d(-amplitude, amplitude);
  std::vector<int32_t> wide(2 * l * frames);
  for (auto& v : wide) v = d(gen);
  return wide;
}

struct Rate {
  int8_t index;
  int8_t overlap_ms;
};

class EqOverlapAdd : public ::testing::TestWithParam<Rate> {};

// Mode 0 is the bare overlap-add, exact; a flat filter in mode 1 gives the same within 0.2 % of
// the 24000 peak (the bins one step under 0 dB and the transforms' rounding), silent frames
// after the signal included.
TEST_P(EqOverlapAdd, BareAndFlatFilterFollowTheDelayedSignal) {
  vocis_eq_fir_params p = eq_test::flat_params(GetParam().index);
  p.overlap_ms = GetParam().overlap_ms;
  Eq bare(p), flat(p);
  ASSERT_EQ(bare.status(), 0);
  const int l = bare.frame(), delay = bare.state().delay;
  std::vector<int32_t> wide = random_wide(l, 12, 12000, 7);
  std::fill(wide.end() - 6 * l, wide.end(), 0);  // three silent frames
  const std::vector<int32_t> want = eq_test::overlap_added(wide, l, delay);
  const std::vector<int32_t> plain = bare.run(wide, 0);
  for (size_t n = 0; n < want.size(); ++n) ASSERT_EQ(plain[n], want[n]) << n;
  const std::vector<int32_t> got = flat.run(wide, 1);
  for (size_t n = 0; n < want.size(); ++n) ASSERT_NEAR(got[n], want[n], 40) << n;
  // Once every carry is out, silence stays exactly silent.
  for (size_t n = want.size() - l; n < want.size(); ++n) EXPECT_EQ(got[n], 0) << n;
}

INSTANTIATE_TEST_SUITE_P(Rates, EqOverlapAdd,
                         ::testing::Values(Rate{0, 5}, Rate{1, 5}, Rate{1, 0}, Rate{0, 2}));

// The impulse response of a shaped filter is symmetric about the delay.
TEST(EqFrame, ImpulseResponseIsSymmetricAboutTheDelay) {
  vocis_eq_fir_params p = eq_test::quiet_params(1);
  Eq eq(p);
  const int l = eq.frame(), delay = eq.state().delay;
  std::vector<int32_t> x(6 * l, 0);
  x[2 * l] = 20000;
  const std::vector<int32_t> y = eq.run(eq_test::frame_then_zeros(x, l), 1);
  const int centre = 2 * l + delay;
  for (int m = 1; m < delay; ++m) EXPECT_NEAR(y[centre - m], y[centre + m], 2) << m;
}

struct Plateau {
  double freq;
  double gain_db;
};

// Tones in the middle of runs of equal gains come out with those gains, within 1 dB.
TEST(EqFrame, SweptSineReproducesTheBandGains) {
  vocis_eq_fir_params p = eq_test::flat_params(1);
  for (int k = 0; k < 30; ++k) p.gain_db[k] = k <= 6 ? 0 : k <= 11 ? 8 : k <= 19 ? -6 : 3;
  const std::vector<Plateau> plateaus = {{250, 0}, {1400, 8}, {3200, -6}, {6000, 3}, {7000, 3}};
  for (const Plateau& pl : plateaus) {
    Eq eq(p);
    const int l = eq.frame();
    const std::vector<int32_t> x = eq_test::sine(pl.freq, 3000, 16000, 40 * l);
    const std::vector<int32_t> y = eq.run(eq_test::frame_then_zeros(x, l), 1);
    const double gain =
        20 * std::log10(eq_test::rms(y, 10 * l, 40 * l) / eq_test::rms(x, 10 * l, 40 * l));
    EXPECT_NEAR(gain, pl.gain_db, 1.0) << pl.freq << " Hz";
  }
}

double tone_gain_db(Eq& eq, double freq, double amplitude) {
  const int l = eq.frame();
  const std::vector<int32_t> x = eq_test::sine(freq, amplitude, 16000, 30 * l);
  const std::vector<int32_t> y = eq.run(eq_test::frame_then_zeros(x, l), 1);
  return 20 * std::log10(eq_test::rms(y, 10 * l, 30 * l) / eq_test::rms(x, 10 * l, 30 * l));
}

// The default limiter (2.0 .. 3.8 kHz, -20 dB) pulls a loud tone in its range far down and lets
// a quiet one and a loud one outside the range through.
TEST(EqFrame, LimiterPullsOnlyLoudTonesInItsRange) {
  vocis_eq_fir_params p = eq_test::flat_params(1);
  p.limit_threshold_db[0] = -20;
  Eq loud(p), quiet(p), outside(p);
  EXPECT_EQ(vocis::eq::stored(loud.state()).limit_low(0), 20);
  EXPECT_LT(tone_gain_db(loud, 3000, 20000), -10);
  EXPECT_NEAR(tone_gain_db(quiet, 3000, 200), 0, 0.2);
  EXPECT_NEAR(tone_gain_db(outside, 1000, 20000), 0, 0.2);
}

// A range whose power share is 3.5 dB over its upper limit is lowered by 4 dB at the decision
// after 150 counted frames, and not before.
TEST(EqFrame, BalanceLowersARangeOverItsShare) {
  vocis_eq_fir_params p = eq_test::flat_params(1);
  p.balance_period_ms = 1500;
  Eq eq(p);
  const int l = eq.frame();
  const double share = std::pow(10.0, (20 * std::log10(0.35) + 3.5) / 10);  // power share
  const double a_in = 8000, a_out = a_in * std::sqrt((1 - share) / share);
  std::vector<int32_t> x = eq_test::sine(3000, a_in, 16000, 150 * l);
  const std::vector<int32_t> low = eq_test::sine(1000, a_out, 16000, 150 * l);
  for (size_t i = 0; i < x.size(); ++i) x[i] += low[i];
  const std::vector<int32_t> wide = eq_test::frame_then_zeros(x, l);
  const std::vector<int32_t> first(wide.begin(), wide.end() - 2 * l),
      last(wide.end() - 2 * l, wide.end());
  eq.run(first, 1);
  for (int k = 10; k <= 18; ++k) EXPECT_EQ(eq.state().gain[k], 0) << k;
  eq.run(last, 1);
  for (int k = 0; k < 30; ++k)
    EXPECT_EQ(eq.state().gain[k], k >= 10 && k <= 18 ? -4 : 0) << g_vocis_eq_fir_band[k];
  EXPECT_EQ(eq.state().adjusted_db[0], -4);
  EXPECT_NE(eq.coeffs()[96], 1024);
}

}  // namespace
