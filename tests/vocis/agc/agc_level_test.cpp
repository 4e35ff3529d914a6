// What the gain control does to levels: measured on seeded, generated signals, with the figures
// this build reaches written beside each bound.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"

namespace {

using agc_test::Agc;
using agc_test::params_at;
using agc_test::peak_dbfs;
using vocis::agc::State;

// Peak level of each 100 ms window that lies inside a burst (the bursts repeat every 400 ms
// and last 250 ms).
std::vector<double> burst_peaks(const std::vector<int16_t>& out, int rate, double from_s) {
  std::vector<double> peaks;
  const size_t win = rate / 10;
  for (size_t w = static_cast<size_t>(from_s * 10); (w + 1) * win <= out.size(); ++w)
    if (w % 4 != 3) peaks.push_back(peak_dbfs(out, w * win, (w + 1) * win));
  return peaks;
}

struct LevelCase {
  int rate;
  double input_dbfs;
  int8_t noise_floor;
  double settle_s;  // first burst window within 1.5 dB of where the output settles
};

// Target -2 dBFS; the estimator aims 0.5 dB below it. -40 dBFS bursts sit on the default noise
// floor, so that case lowers the floor to -60 dB; it then needs more than max_gain.
TEST(AgcLevel, SpeechBurstsConvergeToTheTarget) {
  const LevelCase cases[] = {
      {8000, -25, -40, 0.6},  {8000, -10, -40, 0.1}, {16000, -25, -40, 0.6},
      {16000, -10, -40, 0.1}, {8000, -40, -60, 1.0}, {16000, -40, -60, 1.0},
  };
  for (const LevelCase& c : cases) {
    vocis_agc_params p = params_at(c.rate);
    p.noise_floor = c.noise_floor;
    Agc agc(p);
    const auto in = agc_test::speech_bursts(c.rate, 6.0, c.input_dbfs, -75.0, 7);
    const auto out = agc.run(in);
    const auto settled = burst_peaks(out, c.rate, 3.0);
    const double low = *std::min_element(settled.begin(), settled.end());
    const double high = *std::max_element(settled.begin(), settled.end());
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.input_dbfs << " dBFS");
    if (c.input_dbfs > -40) {
      // Measured: -3.5 .. -2.1 dBFS at -25, -3.4 .. -2.1 at -10.
      EXPECT_GE(low, -4.0);
      EXPECT_LE(high, -1.5);
    } else {
      // The gain stops at max_gain (25 dB); the spectral adjustment adds at most 6 dB in
      // speech bands. Measured: -13.6 .. -9.9 dBFS.
      EXPECT_EQ(agc.state().gain, 25 * 1024);
      EXPECT_LE(high, c.input_dbfs + 25 + 6);
      EXPECT_GE(low, c.input_dbfs + 25 - 2);
    }
    const auto all = burst_peaks(out, c.rate, 0.0);
    double reached = -1;
    for (size_t i = 0; i < all.size() && reached < 0; ++i)
      if (all[i] >= low - 1.5) reached = 0.1 * double(i / 3 * 4 + i % 3);
    EXPECT_LE(reached, c.settle_s);  // measured 0.5 s from -25, 0 s from -10, 0.8 s from -40
  }
}

TEST(AgcLevel, NoiseAloneIsNotPumpedUp) {
  for (double level : {-60.0, -45.0, -30.0}) {
    Agc agc(params_at(16000));
    const State& st = agc.state();
    const auto in = agc_test::white_noise(16000, 6.0, level, 3);
    int32_t highest = st.gain;
    const auto out = agc.run(in, 1, [&](size_t) { highest = std::max(highest, st.gain); });
    EXPECT_EQ(highest, 512) << level;  // never above the starting gain
    // Measured: the band suppression takes 11.4 .. 12.3 dB off white noise.
    EXPECT_LT(agc_test::rms_dbfs(out, 16000, 96000), agc_test::rms_dbfs(in, 16000, 96000) - 6)
        << level;
  }
  // Bursts at the noise floor count as noise: not raised (measured 0.6 .. 1.9 dB lower).
  Agc agc(params_at(16000));
  const auto in = agc_test::speech_bursts(16000, 4.0, -40.0, -75.0, 7);
  const auto out = agc.run(in);
  EXPECT_LE(peak_dbfs(out, 16000, 64000), peak_dbfs(in, 16000, 64000) + 0.5);
}

TEST(AgcLevel, LoudOnsetIsPulledBackWithoutClipping) {
  auto in = agc_test::speech_bursts(16000, 3.0, -30.0, -75.0, 5);
  const auto loud = agc_test::speech_bursts(16000, 1.0, -1.0, -75.0, 6);
  in.insert(in.end(), loud.begin(), loud.end());
  Agc agc(params_at(16000));
  const State& st = agc.state();
  int32_t gain_before = 0;
  const auto out = agc.run(in, 1, [&](size_t k) {
    if (k == 299) gain_before = st.gain;
  });
  EXPECT_GE(gain_before, 24 * 1024);  // the quiet part had the gain near max_gain
  int peak = 0;
  for (size_t i = 48000; i < out.size(); ++i) peak = std::max(peak, std::abs(int{out[i]}));
  EXPECT_LE(peak, 30038);  // the limiter's ceiling; measured 28918 (-1.1 dBFS)
  // From 30 ms after the onset every burst window stays within 1 dB below to 1 dB above
  // -2 dBFS. Measured -2.8 .. -1.1.
  for (size_t w = 3; w < 100; ++w) {
    const size_t from = 48000 + w * 160;
    const double level = peak_dbfs(out, from, from + 160);
    if (level > -40) {
      EXPECT_LE(level, -1.0) << w;
    }
  }
  EXPECT_LT(st.gain, 10 * 1024);  // measured 7.7 dB after 300 ms
}

// Silence after speech with output mode 1 mutes: the frame whose flag is set ramps to zero and
// the next frames are zero until speech returns.
TEST(AgcLevel, MuteFadesOverOneFrame) {
  for (bool forced : {false, true}) {
    vocis_agc_params p = params_at(16000);
    p.output_mode = forced ? 0 : 1;
    Agc agc(p);
    State& st = agc.state();
    auto in = agc_test::tone(16000, 1.0, 700.0, 10000.0);
    const auto quiet = agc_test::tone(16000, 1.0, 700.0, 8.0);  // -72 dBFS
    in.insert(in.end(), quiet.begin(), quiet.end());
    std::vector<int16_t> out(in.size());
    int first_muted = -1;
    for (int k = 0; k < static_cast<int>(in.size() / 160); ++k) {
      const int force = forced && k >= 120 ? 1 : 0;
      vocis_agc_apply(agc.handle(), in.data() + 160 * k, nullptr, 0, 0, 1, 32767, force, 0,
                      out.data() + 160 * k, nullptr);
      if (st.mute && first_muted < 0) first_muted = k;
    }
    ASSERT_GE(first_muted, forced ? 120 : 100) << forced;
    EXPECT_EQ(st.mute, 1);
    EXPECT_EQ(st.prev_lin_gain, 0);
    // The muted frame starts at the old gain and ends near zero.
    const int16_t* fade = out.data() + 160 * first_muted;
    EXPECT_LE(std::abs(int{fade[159]}), 1);
    for (size_t i = 160 * (first_muted + 1); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  }
}

// quiet_atten 10: after a long quiet the background attenuation steps down by 30 per frame to
// -10 dB, and the first speech frames release it by a fifth per frame.
TEST(AgcLevel, BackgroundAttenuationAfterLongQuiet) {
  vocis_agc_params p = params_at(16000);
  p.quiet_atten = 10;
  Agc agc(p);
  State& st = agc.state();
  auto in = agc_test::speech_bursts(16000, 2.0, -15.0, -75.0, 9);
  const auto quiet = agc_test::white_noise(16000, 6.0, -70.0, 10);
  const auto again = agc_test::speech_bursts(16000, 1.0, -15.0, -75.0, 11);
  in.insert(in.end(), quiet.begin(), quiet.end());
  const size_t speech_again = in.size() / 160;
  in.insert(in.end(), again.begin(), again.end());
  std::vector<int32_t> atten;
  std::vector<int16_t> count;
  agc.run(in, 1, [&](size_t) {
    atten.push_back(st.bg_atten);
    count.push_back(st.quiet_count);
  });
  const size_t deepest = speech_again - 1;
  EXPECT_EQ(atten[deepest], -10260);  // 342 steps of 30: the last one from above -10240
  int steps = 0;
  for (size_t k = 200; k < deepest; ++k) {
    const int32_t d = atten[k] - atten[k - 1];
    ASSERT_TRUE(d == 0 || d == -30) << k;
    steps += d == -30;
  }
  EXPECT_EQ(steps, 342);
  size_t release = speech_again;
  while (count[release] >= 1000) ++release;
  EXPECT_LE(release - speech_again, 6u);  // measured 3 frames of speech
  EXPECT_EQ(atten[release], static_cast<int32_t>((int64_t{atten[release - 1]} * 819) >> 10));
  EXPECT_GT(atten.back(), -10);
}

TEST(AgcLevel, WithoutQuietAttenTheSpeechTrackerStaysInert) {
  Agc agc(params_at(8000));
  const State& st = agc.state();
  auto in = agc_test::speech_bursts(8000, 2.0, -15.0, -75.0, 9);
  const auto quiet = agc_test::white_noise(8000, 3.0, -70.0, 10);
  in.insert(in.end(), quiet.begin(), quiet.end());
  agc.run(in, 1, [&](size_t) {
    ASSERT_EQ(st.speech_level, -30720);
    ASSERT_EQ(st.quiet_count, 0);
    ASSERT_EQ(st.bg_atten, 0);
  });
}

TEST(AgcLevel, PinnedGains) {
  const auto in = agc_test::speech_bursts(16000, 3.0, -30.0, -75.0, 12);
  vocis_agc_params fixed = params_at(16000);
  fixed.adjust_speed = 0;
  fixed.fixed_gain = -700;
  vocis_agc_params zero = params_at(16000);
  zero.max_gain = 0;
  zero.min_gain = 0;
  for (const vocis_agc_params& p : {fixed, zero}) {
    Agc agc(p);
    const State& st = agc.state();
    // The gain falls by five eighths per frame from fixed_gain to the pinned 0 dB.
    agc.run(in, 1, [&](size_t k) {
      if (p.adjust_speed != 0 && k < 8) return;
      ASSERT_EQ(st.gain, p.adjust_speed == 0 ? -700 : 0) << k;
      if (p.adjust_speed == 0) {
        ASSERT_EQ(st.adjust, 0);
      }
    });
  }
}

// The gain decision on prepared states: the documented cases, and that a frame without voice
// never raises the gain.
TEST(AgcLevel, GainDecisionCases) {
  Agc agc(params_at(16000));
  State& st = agc.state();
  const State fresh = st;
  struct Case {
    const char* name;
    uint8_t voice;
    int32_t out_level, snr, correlation, gain, expect;
  };
  const Case cases[] = {
      // -0.5 dBFS aims at -1 dBFS: R = G - 512, and G falls by five eighths of it.
      {"overshoot", 0, -512, 0, 0, 1000, 1000 - 320},
      // 10 dB below target, clean: N plus 5 N while more than 3 dB plus D below.
      {"far below", 1, -2048 - 10240, 20000, 20000, 0, 6 * 102},
      // Within D of target the spectral adjustment takes over and G steps back by N.
      {"within the cap", 1, -2048 - 4000, 20000, 20000, 0, (5 * -102) >> 3},
      // Not clean (SNR under 6 dB): held.
      {"noisy", 1, -2048 - 10240, 10000, 20000, 300, 300},
  };
  for (const Case& c : cases) {
    st = fresh;
    st.voice = c.voice;
    st.out_level = c.out_level;
    st.frame_snr = c.snr;
    st.correlation = c.correlation;
    st.confidence = 639;
    st.gain = c.gain;
    st.frame_level = c.out_level - c.gain;
    vocis::agc::vocis_agc_gain_calc(st);
    EXPECT_EQ(st.gain, c.expect) << c.name;
  }
  std::mt19937 rng(17);
  std::uniform_int_distribution<int32_t> level(-80000, 5000), gain(-25600, 25600);
  for (int i = 0; i < 20000; ++i) {
    st = fresh;
    st.voice = 0;
    st.out_level = level(rng);
    st.frame_level = level(rng);
    st.background = level(rng);
    st.gain = gain(rng);
    st.frame_snr = level(rng) + 80000;
    const int32_t before = st.gain;
    vocis::agc::vocis_agc_gain_calc(st);
    ASSERT_LE(st.gain, before) << st.out_level;
  }
}

TEST(AgcLevel, ConfidenceAndVoiceDecision) {
  Agc agc(params_at(16000));
  State& st = agc.state();
  const auto in = agc_test::speech_bursts(16000, 2.0, -15.0, -75.0, 13);
  std::vector<int16_t> confidence;
  std::vector<uint8_t> voice;
  agc.run(in, 1, [&](size_t) {
    confidence.push_back(st.confidence);
    voice.push_back(st.voice);
  });
  EXPECT_EQ(confidence[0], 639);
  // 1 - 1/e of the way after about 51 frames.
  EXPECT_NEAR(confidence[50], 32767 * (1 - std::exp(-1.0)), 700);
  EXPECT_GT(std::count(voice.begin(), voice.end(), 1), 100);
  // Mode 4 clears the voice flag within three frames and holds the confidence.
  const int16_t held = st.confidence;
  const auto more = agc_test::speech_bursts(16000, 0.2, -15.0, -75.0, 14);
  for (size_t k = 0; k < more.size() / 160; ++k) {
    int16_t out[160];
    vocis_agc_apply(agc.handle(), more.data() + 160 * k, nullptr, 0, 0, 4, 32767, 0, 0, out,
                    nullptr);
    if (k >= 2) {
      EXPECT_EQ(st.voice, 0) << k;
    }
    EXPECT_EQ(st.confidence, held);
  }
}

TEST(AgcLevel, MinimumStatisticsTiming) {
  Agc agc(params_at(16000));
  const State& st = agc.state();
  auto in = agc_test::white_noise(16000, 3.0, -50.0, 15);
  const auto louder = agc_test::white_noise(16000, 3.0, -30.0, 16);
  in.insert(in.end(), louder.begin(), louder.end());
  std::vector<int16_t> minimum;
  agc.run(in, 1, [&](size_t k) {
    if (k < 9) {
      ASSERT_EQ(st.band_min[40], 0) << k;
    }
    minimum.push_back(st.band_min[40]);
  });
  EXPECT_GE(minimum[9], 2);
  const double before = minimum[299];
  // The old minimum holds while any of the 12 sub-windows of 10 frames still saw it.
  // Measured: 52 before the step, still 68 after 110 frames, 170 after 120 (the sub-window of
  // the step itself), 314 after 180 as the windows of the transition leave.
  EXPECT_LT(minimum[300 + 110], 2 * before);
  EXPECT_GT(minimum[300 + 121], 2.5 * before);
  EXPECT_GT(minimum[300 + 180], 4 * before);
}

TEST(AgcLevel, SilenceSettlesTheEstimator) {
  Agc agc(params_at(16000));
  const State& st = agc.state();
  agc.run(std::vector<int16_t>(16000 * 2, 0));
  for (int k = 0; k < st.bands; ++k) {
    ASSERT_EQ(st.band_mag[k], 1) << k;
    ASSERT_EQ(st.band_min[k], 2) << k;
  }
  EXPECT_EQ(st.frame_snr, 0);
  EXPECT_EQ(st.voice, 0);
}

}  // namespace

namespace {

// Full-scale and pathological inputs under every mode and a spread of parameters: the
// sanitizers catch any overflow or shift out of range. Without gains (pass-through) full scale
// reaches the limiter at most 1 % above 32767 (the windows' overlap) and leaves it below 30100
// (measured 30045).
TEST(AgcLevel, ExtremeInputsStayDefinedAndLimited) {
  std::mt19937 rng(23);
  std::vector<std::vector<int16_t>> inputs;
  inputs.push_back(agc_test::tone(16000, 0.5, 1000.0, 40000.0));  // clipped square-ish sine
  std::vector<int16_t> square(8000);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 4) % 2 ? 32767 : -32768;
  inputs.push_back(square);
  std::vector<int16_t> noise(8000);
  for (auto& s : noise) s = static_cast<int16_t>(rng());
  inputs.push_back(noise);
  std::vector<int16_t> clicks(8000, 0);
  for (size_t i = 0; i < clicks.size(); i += 397) clicks[i] = -32768;
  inputs.push_back(clicks);
  inputs.push_back(std::vector<int16_t>(8000, -32768));
  for (int rate : {8000, 16000}) {
    vocis_agc_params p = params_at(rate);
    p.max_gain = 30;
    p.min_gain = -40;
    p.quiet_atten = 10;
    p.output_mode = 1;
    p.level_smooth = 512;
    p.use_hpf = 0;
    p.target_level = -1;
    for (int mode = 0; mode <= 4; ++mode) {
      for (const auto& in : inputs) {
        Agc agc(p);
        const auto out = agc.run(in, mode);
        if (mode == 2 || mode == 3) {
          for (int16_t s : out) ASSERT_LE(std::abs(int{s}), 30100);
        }
        Agc wide(p);
        wide.run_wide(in, mode);
      }
    }
  }
}

}  // namespace
