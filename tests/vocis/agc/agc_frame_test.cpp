// The signal path where no estimation acts: window, framing, overlap-add, wide output, the
// high-pass filter and the limiter, against independent models.
#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"

namespace {

using agc_test::Agc;
using agc_test::params_at;
using vocis::agc::State;

TEST(AgcFrame, WindowIsTheSineWindow) {
  for (int w : {160, 320}) {
    const int16_t* table = w == 160 ? vocis::agc::g_vocis_agc_s_win_coef_tab_8k.data()
                                    : vocis::agc::g_vocis_agc_s_win_coef_tab_16k.data();
    for (int n = 0; n < w; ++n) {
      const long double exact = 16384.0L * std::sin(3.14159265358979323846264L * (n + 1) / (w + 1));
      EXPECT_EQ(table[n], static_cast<int16_t>(std::floor(exact))) << n;
    }
  }
}

// Pass-through: the output is the input one frame late, scaled by the overlap of the two
// squared windows (not exactly 1: the hop is F, not (W + 1) / 2).
TEST(AgcFrame, PassThroughIsTheDelayedInputShapedByTheWindows) {
  for (int rate : {8000, 16000}) {
    for (int mode : {2, 3}) {
      Agc agc(params_at(rate));
      const int f = agc.frame();
      const auto in = agc_test::white_noise(rate, 0.5, -20.0, 21);  // below the limiter's knee
      const auto out = agc.run(in, mode);
      const int16_t* w = rate == 8000 ? vocis::agc::g_vocis_agc_s_win_coef_tab_8k.data()
                                      : vocis::agc::g_vocis_agc_s_win_coef_tab_16k.data();
      double worst = 0.0;
      for (size_t i = f; i < out.size(); ++i) {
        const int n = static_cast<int>(i % f);
        const double overlap = (double(w[n]) * w[n] + double(w[n + f]) * w[n + f]) / (1 << 28);
        const double expect = in[i - f] * overlap;
        worst = std::max(worst, std::fabs(out[i] - expect));
      }
      // Each of the two overlapping terms rounds twice, once per window: at most 2 units.
      EXPECT_LE(worst, 2.0) << rate << " mode " << mode;
      EXPECT_EQ(agc.state().gain, 512);  // no gain and no level update
      EXPECT_EQ(agc.state().frame_level, 0);
    }
  }
}

// The wide blocks overlap-added at a hop of F, as the equaliser does, give the 16-bit output:
// bit for bit in pass-through, within the rounding of the gain in normal mode once the gain
// is steady (held at fixed_gain), for a signal below the limiter's knee.
TEST(AgcFrame, WideBlocksOverlapToTheSixteenBitOutput) {
  for (int rate : {8000, 16000}) {
    for (int mode : {1, 2}) {
      vocis_agc_params p = params_at(rate);
      p.adjust_speed = 0;
      Agc narrow(p), wide(p);
      const int f = narrow.frame();
      const auto in = agc_test::speech_bursts(rate, 1.0, -12.0, -60.0, 5);
      const auto out = narrow.run(in, mode);
      const auto blocks = wide.run_wide(in, mode);
      ASSERT_EQ(blocks.size(), 2 * out.size());
      int worst = 0;
      for (size_t k = 2; k < out.size() / f; ++k)
        for (int n = 0; n < f; ++n) {
          const int32_t sum = blocks[2 * f * k + n] + blocks[2 * f * (k - 1) + f + n];
          worst = std::max(worst, std::abs(sum - out[f * k + n]));
        }
      EXPECT_LE(worst, mode == 2 ? 0 : 1) << rate << " mode " << mode;
    }
  }
}

TEST(AgcFrame, ZeroFrameGivesTheDocumentedExponentAndLevels) {
  for (int rate : {8000, 16000}) {
    Agc agc(params_at(rate));
    State& st = agc.state();
    vocis::agc::Work w{};
    std::fill(std::begin(w.block), std::end(w.block), int16_t{0});
    vocis::agc::vocis_agc_fftpro(st, w);
    EXPECT_EQ(st.block_exp, rate == 8000 ? -8 : -9);
    for (int i = 0; i < st.fft_len + 2; ++i) ASSERT_EQ(w.spectrum[i], 0);
    const std::vector<int16_t> zeros(static_cast<size_t>(agc.frame()), 0);
    const auto out = agc.run(zeros);
    EXPECT_EQ(st.prev_avg_level, -102400);
    EXPECT_EQ(st.frame_level, -102400);
    for (int16_t s : out) ASSERT_EQ(s, 0);
  }
}

// |H| of the Q12 biquad as written: y = (2 b . x + a1 y1 + a2 y2) / 4096 per 4096.
double hpf_gain(const std::array<int16_t, 3>& b, const std::array<int16_t, 3>& a, double hz,
                int rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * agc_test::kPi * hz / rate);
  const std::complex<double> num =
      (double(b[0]) + double(b[1]) * z1 + double(b[2]) * z1 * z1) * 2.0 / 4096.0;
  const std::complex<double> den = 1.0 - a[1] / 4096.0 * z1 - a[2] / 4096.0 * z1 * z1;
  return std::abs(num / den);
}

// Each row's -3 dB corner from its coefficients, and the fixed-point filter's gain at three
// frequencies against the same transfer function.
TEST(AgcFrame, HighPassRowsHaveTheirCorners) {
  const double corners[5] = {80, 120, 150, 300, 500};
  for (int rate : {8000, 16000}) {
    for (int row = 0; row < 5; ++row) {
      const auto& a = rate == 8000 ? vocis::agc::g_vocis_agc_s_hpf_coef_a_8k[row]
                                   : vocis::agc::g_vocis_agc_s_hpf_coef_a_16k[row];
      const auto& b = rate == 8000 ? vocis::agc::g_vocis_agc_s_hpf_coef_b_8k[row]
                                   : vocis::agc::g_vocis_agc_s_hpf_coef_b_16k[row];
      double lo = 10, hi = 2000;
      for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (hpf_gain(b, a, mid, rate) < std::sqrt(0.5) ? lo : hi) = mid;
      }
      EXPECT_NEAR(lo, corners[row], corners[row] * 0.1) << rate << " row " << row;
      vocis_agc_params p = params_at(rate);
      p.use_hpf = static_cast<int8_t>(row + 1);
      for (double hz : {corners[row] / 2, corners[row] * 2, 1000.0}) {
        Agc agc(p);
        State& st = agc.state();
        const auto in = agc_test::tone(rate, 1.0, hz, 16000.0);
        std::vector<int16_t> out(in.size());
        for (size_t k = 0; k < in.size() / st.frame; ++k)
          vocis::agc::vocis_agc_hpf(st, in.data() + k * st.frame, out.data() + k * st.frame);
        const double measured = std::pow(10.0, (agc_test::rms_dbfs(out, rate / 2, rate) -
                                                agc_test::rms_dbfs(in, rate / 2, rate)) /
                                                   20);
        EXPECT_NEAR(measured, hpf_gain(b, a, hz, rate), 0.01)
            << rate << " row " << row << " " << hz;
      }
    }
  }
}

TEST(AgcFrame, HighPassRemovesConstantInput) {
  vocis_agc_params p = params_at(16000);
  p.use_hpf = 1;
  Agc agc(p);
  State& st = agc.state();
  std::vector<int16_t> in(16000, 10000), out(in.size());
  for (size_t k = 0; k < in.size() / 160; ++k)
    vocis::agc::vocis_agc_hpf(st, in.data() + k * 160, out.data() + k * 160);
  EXPECT_GT(out[0], 9000);
  for (size_t i = 8000; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(AgcFrame, LimiterLineAndContinuity) {
  // The documented lines: anchored at 29491 (target -2) and at 16908 (target -10).
  int16_t slope = 0, offset = 0;
  vocis::agc::limiter_line(29491, slope, offset);
  EXPECT_EQ(slope, 2731);
  EXPECT_EQ(offset, -12288);
  vocis::agc::limiter_line(16908, slope, offset);
  EXPECT_EQ(slope, 10395);
  EXPECT_EQ(offset, -3091);
  for (int target : {-1, -2, -3, -4, -10, -25, -40}) {
    vocis_agc_params p = params_at(16000);
    p.target_level = static_cast<int8_t>(target);
    Agc agc(p);
    const State& st = agc.state();
    std::vector<int32_t> x(160);
    std::vector<int16_t> y(160);
    x.assign(160, -40000);
    vocis::agc::vocis_agc_post_proc(st, x.data(), y.data());
    int16_t last = y[0];
    for (int32_t v = -40000; v <= 40000; v += 160) {
      for (int n = 0; n < 160; ++n) x[n] = v + n;
      vocis::agc::vocis_agc_post_proc(st, x.data(), y.data());
      for (int n = 0; n < 160; ++n) {
        ASSERT_GE(y[n], last) << target << " at " << x[n];
        ASSERT_LE(y[n] - last, 1) << target << " at " << x[n];  // no jump anywhere
        last = y[n];
      }
    }
    x[0] = 32767;
    x[1] = 29491;
    x[2] = -32768;
    x[3] = 29492;
    vocis::agc::vocis_agc_post_proc(st, x.data(), y.data());
    EXPECT_EQ(y[0], 30037) << target;
    EXPECT_EQ(y[1], 29491) << target;
    EXPECT_EQ(y[2], -30038) << target;  // the line's floor rounding
    EXPECT_EQ(y[3], 29491) << target;
  }
}

}  // namespace
