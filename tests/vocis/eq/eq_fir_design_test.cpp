#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/vocis/eq/eq_signals.h"

namespace {

using eq_test::Eq;

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 60; ++k) {
    term *= (x / 2) * (x / 2) / (double(k) * k);
    sum += term;
  }
  return sum;
}

// The same design in double precision: breakpoints where the gain changes, amplitude-weighted
// ideal low-pass differences, a Kaiser window (beta 8) and the squared magnitude per bin.
std::vector<double> reference_gains(const vocis_eq_fir_params& p) {
  const int fs = p.rate_index == 0 ? 8000 : 16000, bands = p.rate_index == 0 ? 20 : 30;
  const int h = fs / 200, n_fft = p.rate_index == 0 ? 256 : 512;
  std::vector<double> freq, amp;
  for (int k = 0; k < bands; ++k)
    if (k == bands - 1 || p.gain_db[k] != p.gain_db[k + 1]) {
      freq.push_back(g_vocis_eq_fir_band[k]);
      amp.push_back(std::pow(10.0, (p.global_gain_db + p.gain_db[k]) / 40.0));
    }
  auto lp = [&](double c, int n) {
    return n == 0 ? 2 * c / fs : std::sin(2 * M_PI * c * n / fs) / (M_PI * n);
  };
  std::vector<double> taps(h);  // offsets 0 .. h-1
  const size_t m = freq.size();
  for (int n = 0; n < h; ++n) {
    double u = amp[0] * lp(freq[0], n);
    for (size_t j = 1; j + 1 < m; ++j) u += amp[j] * (lp(freq[j], n) - lp(freq[j - 1], n));
    u += amp[m - 1] * ((n == 0 ? 1.0 : 0.0) - lp(freq[m >= 2 ? m - 2 : 0], n));
    const double r = double(n) / (h - 1);
    taps[n] = u * bessel_i0(8 * std::sqrt(1 - r * r)) / bessel_i0(8);
  }
  std::vector<double> c(n_fft / 2 + 1);
  for (size_t k = 0; k < c.size(); ++k) {
    double v = taps[0];
    for (int n = 1; n < h; ++n) v += 2 * taps[n] * std::cos(2 * M_PI * double(k) * n / n_fft);
    c[k] = 1024 * v * v;
  }
  return c;
}

struct DesignCase {
  const char* name;
  int8_t rate_index;
  int8_t global;
  std::vector<int8_t> gains;  // repeated over the bands
};

vocis_eq_fir_params design_params(const DesignCase& c) {
  vocis_eq_fir_params p = eq_test::flat_params(c.rate_index);
  p.global_gain_db = c.global;
  for (int k = 0; k < VOCIS_EQ_FIR_BANDS; ++k) p.gain_db[k] = c.gains[k % c.gains.size()];
  return p;
}

class DesignMatchesDouble : public ::testing::TestWithParam<DesignCase> {};

// Every bin of the fixed-point design lies within 1.5 % (plus 3 steps of Q10) of the double
// design of the same band gains.
TEST_P(DesignMatchesDouble, PerBinGains) {
  const vocis_eq_fir_params p = design_params(GetParam());
  Eq eq(p);
  ASSERT_EQ(eq.status(), 0);
  const std::vector<double> ref = reference_gains(p);
  for (size_t k = 0; k < ref.size(); ++k)
    EXPECT_NEAR(eq.coeffs()[k], ref[k], 0.015 * ref[k] + 3) << "bin " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DesignMatchesDouble,
    ::testing::Values(DesignCase{"flat16", 1, 0, {0}}, DesignCase{"flat8", 0, 0, {0}},
                      DesignCase{"boost16", 1, 0, {6}}, DesignCase{"cut16", 1, 0, {-12}},
                      DesignCase{"boost8", 0, 4, {8}}, DesignCase{"alternating16", 1, 0, {6, -6}},
                      DesignCase{"alternating8", 0, -3, {3, -9}},
                      DesignCase{"defaults16", 1, 0, {-50, -1, -1, -1, -1, -1, -1, -1, -1, 1,
                                                      1,   1,  -2, -2, -2, -1, -1, -1, 0,  0,
                                                      0,   -1, -2, -3, -4, -5, -6, -6, -6, -20}}),
    [](const auto& info) { return std::string(info.param.name); });

// Flat gains: one breakpoint, a lone centre tap, 0 dB in every bin (the transform's twiddle
// rounding leaves some bins one step of Q10 under).
TEST(EqDesign, FlatIsUnityEverywhere) {
  for (int8_t rate : {0, 1}) {
    Eq eq(eq_test::flat_params(rate));
    ASSERT_EQ(eq.status(), 0);
    for (int k = 0; k < eq.state().bins; ++k) {
      EXPECT_GE(eq.coeffs()[k], 1023) << k;
      EXPECT_LE(eq.coeffs()[k], 1024) << k;
    }
  }
}

// Band 0 at -50 dB and the rest at +6 dB: about 2041 (+6 dB) above a few hundred hertz, and
// about 580 at 0 Hz.
TEST(EqDesign, LowCutWithBoost) {
  vocis_eq_fir_params p = eq_test::flat_params(1);
  p.gain_db[0] = -50;
  for (int k = 1; k < 30; ++k) p.gain_db[k] = 6;
  Eq eq(p);
  ASSERT_EQ(eq.status(), 0);
  EXPECT_NEAR(eq.coeffs()[0], 580, 15);
  for (int k = 16; k < 257; ++k) EXPECT_NEAR(eq.coeffs()[k], 2041, 25) << k;
}

// Gains beyond the checked range reach the design only through the balance; the stored gain
// saturates instead of wrapping negative.
TEST(EqDesign, LargeGainSaturatesTheStoredBinGain) {
  Eq eq(eq_test::flat_params(1));
  ASSERT_EQ(eq.status(), 0);
  for (auto& g : eq.state().gain) g = 40;
  vocis_eq_fir_init_coe(&eq.state());
  for (int k = 8; k < 257; ++k) EXPECT_EQ(eq.coeffs()[k], 32767) << k;
}

}  // namespace
