// The record gain control against a double-precision model of its gain rule and ramp, plus its
// refusals, framing, channel linking, band bins and the 48 kHz decimator's response.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "tests/vocis/record/tone.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_api.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"

namespace {

using Samples = std::vector<int32_t>;

record_agc_params defaults() {
  record_agc_params p{};
  p.target_level = -3;
  p.noise_floor = -50;
  p.max_gain = 2;
  p.min_gain = -1;
  p.adjust_speed = 0;
  p.improve_snr = 2;
  p.speech_level_floor = -40;
  p.gain_step_up = 1024;
  p.gain_step_down = 3072;
  p.fixed_gain = 2048;
  p.suppress_depth = 512;
  p.quiet_frame_limit = 50;
  return p;
}

struct Agc {
  explicit Agc(int rate, int channels = 1, const record_agc_params& p = defaults())
      : frame(rate == 16000 ? 160 : 480), mem(RECORD_AGC_STATE_BYTES / 4) {
    EXPECT_EQ(record_record_vocis_agc_init1(mem.data(), rate == 16000 ? 1 : 2, channels), 0);
    EXPECT_EQ(record_record_vocis_agc_set_params(mem.data(), &p), 0);
  }
  void* state() { return mem.data(); }
  vocis::record_agc::Channel& channel(int c) {
    return static_cast<vocis::record_agc::State*>(state())->channels[c].ch;
  }
  // Whole frames of one channel.
  Samples run(const Samples& in, int mode = 1) {
    Samples out(in.size() / frame * frame);
    for (size_t k = 0; k < out.size(); k += frame)
      EXPECT_EQ(
          record_record_vocis_agc_apply(state(), &in[k], nullptr, mode, 32767, 0, &out[k], nullptr),
          0);
    return out;
  }
  size_t frame;
  std::vector<int32_t> mem;  // 4-byte aligned, as inside the record library's block
};

Samples widen(const std::vector<int16_t>& x) { return Samples(x.begin(), x.end()); }

Samples sine(int rate, double amplitude, double seconds, double hz = 1000) {
  return widen(record_test::tone(hz, rate, amplitude, static_cast<size_t>(seconds * rate)));
}

// The gain rule with adjust_speed 0 in double precision: the frame level is the peak over the
// previous and the new frame, the output estimate Mo the largest of the last 20 levels plus the
// gain (rising at once, falling by 0.3 of the distance), the target gain the fixed gain, or
// T - Mo where that would carry Mo above T, within min_gain .. max_gain; a lower target is
// approached by five eighths per frame. The output is the previous input frame times a linear
// ramp from the last gain to the new one. The ramp's step is kept, as stated, in 1/32 of the Q10
// gain unit per sample, truncated: at 48 kHz a ramp can end up to 15/1024 short of its goal.
Samples model_fixed_gain_rule(const Samples& in, size_t frame, const record_agc_params& p) {
  const double t = p.target_level, fixed = p.fixed_gain / 1024.0;
  std::vector<double> history(20, -100.0);
  double gain = fixed, mo = 0.0, lin_prev = 1024.0;
  Samples prev(frame, 0), out(in.size() / frame * frame);
  for (size_t k = 0; k < out.size(); k += frame) {
    int peak = 0;
    for (size_t i = 0; i < frame; ++i)
      peak = std::max({peak, std::abs(prev[i]), std::abs(in[k + i])});
    const double level = peak == 0 ? -100.0 : 20.0 * std::log10(peak / 32768.0);
    history.erase(history.begin());
    history.push_back(level);
    double m = *std::max_element(history.begin(), history.end()) + gain;
    const double last = mo == 0.0 ? level : mo;
    if (m < last) m = (m * 308 + last * 716) / 1024;
    mo = m;
    double r = mo + fixed > t ? t - mo : fixed;
    r = std::clamp(r, double(p.min_gain), double(p.max_gain));
    gain = r >= gain ? r : (3 * gain + 5 * r) / 8;
    const double lin = std::round(1024.0 * std::pow(10.0, gain / 20.0));
    const double step = std::trunc((lin - lin_prev) * 32.0 / double(frame));
    double g = lin_prev;
    for (size_t i = 0; i < frame; ++i) {
      g = lin_prev + std::floor(step * double(i + 1) / 32.0);
      out[k + i] = static_cast<int32_t>(std::lround(g / 1024.0 * prev[i]));
    }
    lin_prev = g;
    std::copy(in.begin() + k, in.begin() + k + frame, prev.begin());
  }
  return out;
}

// Largest |a - b| beyond 2 LSB, relative to |b|. The fixed-point 10^x reads 0.37 % high near
// 0 dB (32888 for 10^0 in Q15), so gains agree to about 0.5 %.
double worst_relative_error(const Samples& a, const Samples& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst,
                     std::max(0.0, std::abs(double(a[i]) - b[i]) - 2.0) / std::abs(double(b[i])));
  return worst;
}

double gain_db(const Samples& out, const Samples& in, int rate, size_t frame) {
  const size_t tail = out.size() - frame * 10;
  return record_test::db(record_test::amplitude_at(out, 1000, rate, tail, 8 * frame) /
                         record_test::amplitude_at(in, 1000, rate, tail - frame, 8 * frame));
}

TEST(RecordAgcApi, SizesCodesAndRefusals) {
  EXPECT_EQ(record_record_vocis_agc_size(), 64088);
  EXPECT_EQ(record_record_vocis_agc_init1(nullptr, 1, 1), RECORD_AGC_ERR_STATE_NULL);
  Agc agc(16000, 2);
  record_agc_params p = defaults();
  EXPECT_EQ(record_record_vocis_agc_set_params(nullptr, &p), RECORD_AGC_ERR_STATE_NULL);
  EXPECT_EQ(record_record_vocis_agc_set_params(agc.state(), nullptr), RECORD_AGC_ERR_PARAMS_NULL);
  EXPECT_EQ(record_record_vocis_agc_get_params(nullptr, &p), RECORD_AGC_ERR_STATE_NULL);
  EXPECT_EQ(record_record_vocis_agc_get_params(agc.state(), nullptr), RECORD_AGC_ERR_PARAMS_NULL);
  Samples a(160), b(160), o(160), q(160);
  struct Case {
    void* state;
    const int32_t *in0, *in1;
    int32_t mode;
    int32_t *out0, *out1;
    int32_t code;
  } cases[] = {
      {nullptr, a.data(), b.data(), 1, o.data(), q.data(), RECORD_AGC_ERR_STATE_NULL},
      {agc.state(), a.data(), b.data(), 5, o.data(), q.data(), RECORD_AGC_ERR_MODE},
      {agc.state(), a.data(), b.data(), -1, o.data(), q.data(), RECORD_AGC_ERR_MODE},
      {agc.state(), nullptr, b.data(), 1, o.data(), q.data(), RECORD_AGC_ERR_IN_NULL},
      {agc.state(), a.data(), nullptr, 1, o.data(), q.data(), RECORD_AGC_ERR_IN_NULL},
      {agc.state(), a.data(), b.data(), 1, nullptr, q.data(), RECORD_AGC_ERR_OUT_NULL},
      {agc.state(), a.data(), b.data(), 1, o.data(), nullptr, RECORD_AGC_ERR_OUT_NULL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        record_record_vocis_agc_apply(c.state, c.in0, c.in1, c.mode, 32767, 0, c.out0, c.out1),
        c.code);
  // One channel: the second input and output are not looked at.
  Agc mono(16000, 1);
  EXPECT_EQ(record_record_vocis_agc_apply(mono.state(), a.data(), nullptr, 1, 32767, 0, o.data(),
                                          nullptr),
            0);
  // A damaged channel instance is refused before any output is written.
  agc.channel(1).magic = 0;
  std::fill(o.begin(), o.end(), 7);
  EXPECT_EQ(record_record_vocis_agc_apply(agc.state(), a.data(), b.data(), 1, 32767, 0, o.data(),
                                          q.data()),
            RECORD_AGC_ERR_MAGIC);
  EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](int32_t v) { return v == 7; }));
  const vocis_version_info* v = record_record_vocis_agc_version();
  EXPECT_STREQ(v->compiler, "rvds4.0");
  EXPECT_TRUE(std::string(v->version).ends_with("AGC DEBUG"));
}

TEST(RecordAgcApi, CheckRefusesEachFieldAndPassesTheDefaults) {
  EXPECT_EQ(record_record_vocis_agc_check(nullptr), RECORD_AGC_ERR_PARAMS_NULL);
  EXPECT_EQ(record_record_vocis_agc_check(&static_cast<const record_agc_params&>(defaults())), 0);
  struct Case {
    void (*spoil)(record_agc_params&);
    int32_t code;
  } cases[] = {
      {[](record_agc_params& p) { p.target_level = 0; }, RECORD_AGC_ERR_TARGET},
      {[](record_agc_params& p) { p.noise_floor = -51; }, RECORD_AGC_ERR_NOISE_FLOOR},
      {[](record_agc_params& p) { p.max_gain = 31; }, RECORD_AGC_ERR_MAX_GAIN},
      {[](record_agc_params& p) { p.min_gain = 1; }, RECORD_AGC_ERR_MIN_GAIN},
      {[](record_agc_params& p) { p.adjust_speed = 11; }, RECORD_AGC_ERR_SPEED},
      {[](record_agc_params& p) { p.improve_snr = 3; }, RECORD_AGC_ERR_IMPROVE_SNR},
      {[](record_agc_params& p) { p.quiet_atten = 11; }, RECORD_AGC_ERR_QUIET_ATTEN},
      {[](record_agc_params& p) { p.speech_level_floor = -14; }, RECORD_AGC_ERR_SPEECH_FLOOR},
      {[](record_agc_params& p) { p.use_hpf = 6; }, RECORD_AGC_ERR_HPF},
      {[](record_agc_params& p) { p.output_mode = 2; }, RECORD_AGC_ERR_OUTPUT_MODE},
      {[](record_agc_params& p) { p.gain_step_up = 1025; }, RECORD_AGC_ERR_STEP_OR_FIXED},
      {[](record_agc_params& p) { p.gain_step_down = -1; }, RECORD_AGC_ERR_STEP_DOWN},
      {[](record_agc_params& p) { p.fixed_gain = 3073; }, RECORD_AGC_ERR_STEP_OR_FIXED},
  };
  for (const Case& c : cases) {
    record_agc_params p = defaults();
    c.spoil(p);
    EXPECT_EQ(record_record_vocis_agc_check(&p), c.code);
  }
}

TEST(RecordAgcFrame, FirstFrameIsSilentAndBypassDelaysByOneFrameUnchanged) {
  for (const int rate : {16000, 48000}) {
    Agc agc(rate);
    const Samples in = widen(agc_test::white_noise(rate, 0.1, -10, 5));
    for (const int mode : {2, 3}) {
      Agc bypass(rate);
      const Samples out = bypass.run(in, mode);
      EXPECT_TRUE(
          std::all_of(out.begin(), out.begin() + bypass.frame, [](int32_t v) { return v == 0; }));
      EXPECT_TRUE(std::equal(out.begin() + bypass.frame, out.end(), in.begin()))
          << rate << " Hz, mode " << mode;
    }
    const Samples out = agc.run(in);
    EXPECT_TRUE(
        std::all_of(out.begin(), out.begin() + agc.frame, [](int32_t v) { return v == 0; }));
  }
}

// Defaults: adjust_speed 0, fixed gain +2 dB, gains within -1 .. +2 dB, target -3 dBFS. A quiet
// tone comes out 2 dB louder; a loud one is backed off (to the rule's own fixed point, halfway
// between the input level and the target: -2.5 dBFS for a -2 dBFS input).
TEST(RecordAgcGain, FixedGainRuleMatchesTheDoubleModel) {
  for (const int rate : {16000, 48000}) {
    for (const double dbfs : {-20.0, -2.0, -0.5}) {
      Agc agc(rate);
      const Samples in = sine(rate, 32768.0 * std::pow(10.0, dbfs / 20.0), 1.0);
      const Samples out = agc.run(in);
      const Samples model = model_fixed_gain_rule(in, agc.frame, defaults());
      // At 48 kHz where a ramp stalls (up to 15/1024 short) depends on where it started, and
      // the 0.37 % of the fixed-point 10^x moves that start.
      const bool stalls = rate == 48000 && dbfs > -10;
      EXPECT_LT(worst_relative_error(out, model), stalls ? 0.02 : 0.006)
          << rate << " Hz, " << dbfs << " dBFS";
      const double gain = gain_db(out, in, rate, agc.frame);
      EXPECT_NEAR(gain, gain_db(model, in, rate, agc.frame), stalls ? 0.15 : 0.05);
      if (dbfs == -20.0) {
        EXPECT_NEAR(gain, 2.0, 0.1);
      }
      if (dbfs == -2.0) {
        EXPECT_NEAR(gain, -0.5, stalls ? 0.6 : 0.1);  // measured -0.50 at 16 kHz, -1.08 at 48
      }
      EXPECT_GE(gain, -1.1);
      EXPECT_LE(gain, 2.05);
    }
  }
}

// Two channels get the smaller of their gains: a channel 20 dB quieter than a loud one gets the
// loud one's backed-off gain, not its own +2 dB; the loud channel is as it would be alone.
TEST(RecordAgcGain, TwoChannelsShareTheSmallerGain) {
  for (const int rate : {16000, 48000}) {
    const Samples loud = sine(rate, 26000, 0.5);
    Samples quiet(loud.size());
    std::transform(loud.begin(), loud.end(), quiet.begin(),
                   [](int32_t v) { return static_cast<int32_t>(std::lround(v * 0.1)); });
    Agc pair(rate, 2), alone(rate, 1);
    Samples out0(loud.size()), out1(loud.size());
    for (size_t k = 0; k + pair.frame <= loud.size(); k += pair.frame)
      ASSERT_EQ(record_record_vocis_agc_apply(pair.state(), &quiet[k], &loud[k], 1, 32767, 0,
                                              &out0[k], &out1[k]),
                0);
    EXPECT_EQ(out1, alone.run(loud));
    for (size_t i = 0; i < loud.size(); ++i) EXPECT_NEAR(out0[i], 0.1 * out1[i], 2.0) << i;
  }
}

TEST(RecordAgcParams, BandsWithANegativeThresholdBecomeBinRanges) {
  Agc agc(16000);
  record_agc_params p = defaults();
  p.band_low_hz[0] = 300, p.band_high_hz[0] = 10000, p.band_threshold[0] = -1;
  p.band_low_hz[1] = 1000, p.band_high_hz[1] = 2000, p.band_threshold[1] = 0;
  p.band_low_hz[2] = 4000, p.band_high_hz[2] = 8000, p.band_threshold[2] = -6;
  ASSERT_EQ(record_record_vocis_agc_set_params(agc.state(), &p), 0);
  record_agc_params got{};
  ASSERT_EQ(record_record_vocis_agc_get_params(agc.state(), &got), 0);
  EXPECT_EQ(got.band_low_hz[0], 9);
  EXPECT_EQ(got.band_high_hz[0], 256);
  EXPECT_EQ(got.band_low_hz[1], 0);  // kept as it was
  EXPECT_EQ(got.band_high_hz[1], 0);
  EXPECT_EQ(got.band_low_hz[2], 128);
  EXPECT_EQ(got.band_high_hz[2], 256);
  // A later band with a threshold of 0 keeps the bins it had.
  p.band_threshold[2] = 0;
  ASSERT_EQ(record_record_vocis_agc_set_params(agc.state(), &p), 0);
  ASSERT_EQ(record_record_vocis_agc_get_params(agc.state(), &got), 0);
  EXPECT_EQ(got.band_low_hz[2], 128);
  EXPECT_EQ(got.fixed_gain, 2048);
}

// The 61-tap decimator against the double-precision response of its own taps: sines from 100 Hz
// to 23.9 kHz at 48 kHz come out at 16 kHz (aliased above 8 kHz) with the amplitude |H(f)|
// predicts; the pass band reaches 6 kHz and everything above 8 kHz is rejected.
TEST(RecordAgcDecimator, ResponseMatchesItsTapsPassesTo6kHzAndRejectsAbove8kHz) {
  const auto& h = vocis::record_agc::record_record_g_vocis_agc_down_sample_48k_to16k_tab;
  auto response = [&](double hz) {
    std::complex<double> sum = 0;
    for (int t = 0; t < 62; ++t)
      sum += double(h[t]) / 16384.0 * std::polar(1.0, -2 * std::numbers::pi * hz * t / 48000);
    return std::abs(sum);
  };
  double worst_pass = 0, worst_stop = -200;
  for (double hz = 100; hz < 24000; hz += 350) {
    const Samples in = sine(48000, 10000, 0.2, hz);
    int32_t history[60] = {};
    std::vector<int32_t> out(in.size() / 3);
    for (size_t k = 0; k + 480 <= in.size(); k += 480)
      vocis::record_agc::record_record_vocis_agc_down_sample_48k_to16k(history, &in[k],
                                                                       &out[k / 3]);
    const double alias = hz > 8000 ? 16000 - hz : hz;
    const double measured = record_test::amplitude_at(out, std::abs(alias), 16000, 800, 1600);
    const double expected = 10000 * response(hz);
    EXPECT_NEAR(measured, expected, 2.0 + 0.002 * expected) << hz << " Hz";
    if (hz <= 6000) worst_pass = std::max(worst_pass, std::abs(record_test::db(measured / 10000)));
    if (hz >= 8000)
      worst_stop = std::max(worst_stop, record_test::db(std::max(measured, 0.01) / 10000));
  }
  EXPECT_LT(worst_pass, 0.5);  // measured: see the figure printed below
  EXPECT_LT(worst_stop, -20.0);
  std::printf("decimator: pass band 0-6 kHz within %.2f dB, above 8 kHz at most %.1f dB\n",
              worst_pass, worst_stop);
}

// With a moving gain (adjust_speed 10, up to 20 dB), quiet speech-like bursts are brought up
// toward the target and loud ones held below full scale, at both rates.
TEST(RecordAgcGain, AdaptiveGainBringsQuietSpeechUpAndHoldsLoudSpeechDown) {
  record_agc_params p = defaults();
  p.adjust_speed = 10;
  p.max_gain = 20;
  p.min_gain = -20;
  for (const int rate : {16000, 48000}) {
    for (const double peak : {-25.0, -1.0}) {
      Agc agc(rate, 1, p);
      const auto in16 = agc_test::speech_bursts(rate, 8.0, peak, -60, 3);
      const Samples out = agc.run(widen(in16));
      std::vector<int16_t> narrow(out.begin(), out.end());
      const size_t from = narrow.size() - 3 * rate;
      const double out_peak = agc_test::peak_dbfs(narrow, from, narrow.size());
      std::printf("%d Hz, bursts at %.0f dBFS: output peak %.1f dBFS over the last 3 s\n", rate,
                  peak, out_peak);
      if (peak < -10) {
        EXPECT_GT(out_peak, peak + 6.0);
      }
      EXPECT_LT(out_peak, -0.5);
    }
  }
}

}  // namespace
