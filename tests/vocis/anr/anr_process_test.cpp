#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/vocis/anr/anr_reducer.h"
#include "tests/vocis/anr/anr_signals.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"

namespace {

using namespace anr_test;
using vocis::anr::state;

std::vector<double> tones(int rate, double seconds, std::initializer_list<double> freqs,
                          double amplitude) {
  std::vector<double> v(static_cast<size_t>(rate * seconds));
  for (size_t n = 0; n < v.size(); ++n)
    for (double f : freqs) v[n] += amplitude * std::sin(2 * M_PI * f * n / rate + f);
  return v;
}

// The input high-pass in double precision: the Q12 biquad and the final doubling.
std::vector<double> high_pass_model(int rate, const std::vector<double>& x) {
  const double a1 = (rate == 16000 ? 8055 : 7919) / 4096.0;
  const double a2 = (rate == 16000 ? -3962 : -3831) / 4096.0;
  const double b0 = (rate == 16000 ? 2014 : 1980) / 4096.0;
  const double b1 = (rate == 16000 ? -4028 : -3962) / 4096.0;
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double v = a1 * y1 + a2 * y2 + b0 * x[n] + b1 * x1 + b0 * x2;
    x2 = x1, x1 = x[n], y2 = y1, y1 = v;
    y[n] = 2 * v;
  }
  return y;
}

double snr_db(const std::vector<double>& ref, const std::vector<double>& y, size_t from) {
  double ps = 0, pe = 0;
  for (size_t n = from; n < std::min(ref.size(), y.size()); ++n) {
    ps += ref[n] * ref[n];
    pe += (ref[n] - y[n]) * (ref[n] - y[n]);
  }
  return db(ps / std::max(pe, 1e-9));
}

std::vector<double> delayed(const std::vector<double>& v, size_t by) {
  std::vector<double> d(v.size());
  std::copy(v.begin(), v.end() - static_cast<long>(by), d.begin() + static_cast<long>(by));
  return d;
}

TEST(AnrTables, WindowsBandsAndDistances) {
  auto check_window = [](const int16_t* w, int size) {
    const int f = size / 2;
    EXPECT_EQ(w[f - 1], 32767);
    EXPECT_EQ(w[size - 1], 0);
    for (int k = 0; k < size; ++k)
      EXPECT_NEAR(w[k], 32767 * std::sin(M_PI * (k + 1) / size), 3) << k;
    for (int k = 0; k < f; ++k) {
      const double sum = (double(w[k]) * w[k] + double(w[k + f]) * w[k + f]) / 32767.0 / 32767.0;
      EXPECT_NEAR(sum, 1.0, 2e-4) << k;
    }
  };
  check_window(vocis::anr::g_vocis_ipcanr_fft_win_coef_8k.data(), 160);
  check_window(vocis::anr::g_vocis_ipcanr_fft_win_coef_16k.data(), 320);
  const auto& id = vocis::anr::g_us_bark_id_16k;
  const auto& shift = vocis::anr::g_us_bark_coef_16k;
  EXPECT_EQ(id[24], 128);  // the 8 kHz bands end at half its transform
  EXPECT_EQ(id[30], 256);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(1 << shift[i], id[i + 1] - id[i]) << i;
  const auto& dis = vocis::anr::g_s_anr_min_dis_tab;
  EXPECT_EQ(dis[0], 0);
  EXPECT_EQ(dis[1], 32767);
  for (int n = 2; n < 64; ++n) EXPECT_EQ(dis[n], std::lround(32768.0 / n)) << n;
}

// The high-pass against its double-precision model, and its gain at DC: -0.5 at 8 kHz (the
// three lowest bins take DC away there, not this filter), 0 at 16 kHz.
TEST(AnrHighPass, MatchesTheModelAndItsDcGain) {
  for (int rate : {8000, 16000}) {
    Reducer r(default_params(rate));
    std::vector<double> x = tones(rate, 1, {50, 440, 3000}, 6000);
    for (double& v : x) v += 1000;
    const auto pcm = to_pcm(x);
    const auto model = high_pass_model(rate, to_double(pcm));
    std::vector<int16_t> out(pcm.size());
    const size_t f = static_cast<size_t>(r.frame());
    for (size_t at = 0; at + f <= pcm.size(); at += f)
      vocis::anr::high_pass(r.state(), &pcm[at], &out[at]);
    double worst = 0;
    for (size_t n = 0; n < out.size(); ++n) worst = std::max(worst, std::abs(out[n] - model[n]));
    EXPECT_LE(worst, 1.5) << rate;

    Reducer dc(default_params(rate));
    std::vector<int16_t> ones(f, 1000), y(f);
    for (int n = 0; n < 400; ++n) vocis::anr::high_pass(dc.state(), ones.data(), y.data());
    EXPECT_NEAR(y[f - 1], rate == 8000 ? -500 : 0, 2) << rate;
  }
}

// With intensity 0 every gain stays at one: the output is the high-passed input one frame late,
// less what lies in the three lowest bins.
TEST(AnrProcess, IntensityZeroIsTheDelayedLinearPath) {
  for (int rate : {8000, 16000}) {
    Reducer r(rate, 0, 1);
    const auto pcm = to_pcm(tones(rate, 2, {300, 700, 1300, 2100, 3500}, 3000));
    const auto out = to_double(r.run(pcm));
    const auto model = delayed(high_pass_model(rate, to_double(pcm)), r.frame());
    const double snr = snr_db(model, out, rate / 2);
    EXPECT_GT(snr, 50) << rate;  // 54.4 dB at both rates
    // The truncating gain smoothing settles a little below one: 32572 of 32767, -0.05 dB.
    for (int i = 0; i < r.state().bands; ++i) EXPECT_GE(r.state().out_gain[i], 32572) << i;
  }
}

TEST(AnrProcess, LowestBinsAreRemoved) {
  for (int rate : {8000, 16000}) {
    vocis_anr_params p = Reducer::params(rate, 0, 0);
    p.hpf_switch = 0;
    Reducer r(p);
    const auto in = tones(rate, 2, {40}, 8000);
    const auto out = to_double(r.run(to_pcm(in)));
    const double drop = db(power(in, rate, [](int, size_t n) { return n > 8000; }) /
                           power(out, rate, [](int, size_t n) { return n > 8000; }));
    EXPECT_GT(drop, 25) << rate;  // 26.5 dB at both rates
  }
}

TEST(AnrProcess, SilenceStaysSilenceAndUpdatesEvery100thFrame) {
  for (int rate : {8000, 16000}) {
    Reducer r(default_params(rate));
    std::vector<int16_t> zero(static_cast<size_t>(r.frame()), 0), out(zero.size(), 1);
    int updates = 0;
    for (int n = 1; n <= 1000; ++n) {
      ASSERT_EQ(vocis_ipc_anr_apply(r.handle, zero.data(), out.data()), 0);
      for (int16_t v : out) ASSERT_EQ(v, 0);
      updates += r.state().quiet_frames == 0;
      ASSERT_EQ(r.state().smooth_mag[3], 1);
    }
    EXPECT_EQ(updates, 10) << rate;
  }
}

// The output as the linear path would leave it (intensity 0: every gain at one), so that the
// reduction is measured apart from the high-pass and the delay.
std::vector<double> linear_path(int rate, const std::vector<int16_t>& in) {
  Reducer r(rate, 0, 0);
  return to_double(r.run(in));
}

struct Measured {
  double seg_in, seg_out, pause_drop, burst_change;
};

// Speech-like bursts in seeded noise through the reducer, measured after 3 s of convergence.
Measured reduce(int rate, bool pink, double snr, int intensity, int music) {
  const auto speech = harmonic_bursts(rate, 8);
  const auto noise = pink ? pink_noise(speech.size(), 7) : white_noise(speech.size(), 7);
  const auto noisy = to_pcm(mix(speech, noise, rate, snr));
  const auto ref_clean = linear_path(rate, to_pcm(speech));
  const auto ref_noisy = linear_path(rate, noisy);
  Reducer r(rate, intensity, music);
  const auto out = to_double(r.run(noisy));
  const size_t from = static_cast<size_t>(3 * rate);
  const auto after = [&](const std::vector<double>& v) { return tail(v, from); };
  return {segmental_snr(ref_clean, ref_noisy, rate, from),
          segmental_snr(ref_clean, out, rate, from),
          db(power(after(ref_noisy), rate, pause) / power(after(out), rate, pause)),
          db(power(after(out), rate, burst_active) / power(after(ref_noisy), rate, burst_active))};
}

// Intensity 15 without music protection (the work-mode-2 preset). Figures reached, after 3 s:
// the segmental SNR gain over the bursts, the drop of the noise in the pauses, and the change of
// power over the bursts (speech distortion); each is checked with a margin of 0.5 to 1 dB.
struct NoiseCase {
  int rate;
  bool pink;
  double snr, seg_gain, pause_drop, burst_change;
};
constexpr NoiseCase kNoiseCases[] = {
    {8000, false, 0, 2.49, 14.53, -11.44},  {8000, false, 5, 4.89, 11.94, -1.43},
    {8000, false, 15, 2.82, 11.13, -0.12},  {8000, true, 0, -1.35, 14.06, -12.22},
    {8000, true, 5, 1.85, 10.52, -0.66},    {8000, true, 15, 0.82, 10.10, -0.02},
    {16000, false, 0, 5.94, 13.59, -5.56},  {16000, false, 5, 6.59, 12.69, -1.28},
    {16000, false, 15, 5.46, 12.57, -0.11}, {16000, true, 0, 0.70, 12.95, -6.87},
    {16000, true, 5, 2.30, 11.05, -0.81},   {16000, true, 15, 1.56, 10.52, -0.03},
};

void check_noise_case(const NoiseCase& c) {
  const Measured m = reduce(c.rate, c.pink, c.snr, 15, 0);
  const auto where = ::testing::Message()
                     << c.rate << (c.pink ? " pink " : " white ") << c.snr << " dB: segmental "
                     << m.seg_in << " -> " << m.seg_out << ", pauses " << m.pause_drop
                     << ", bursts " << m.burst_change;
  EXPECT_GT(m.seg_out - m.seg_in, c.seg_gain - 0.5) << where;
  EXPECT_GT(m.pause_drop, c.pause_drop - 1) << where;
  EXPECT_GT(m.burst_change, c.burst_change - 1) << where;
  EXPECT_LT(m.burst_change, 0.5) << where;
}

TEST(AnrProcess, SpeechInWhiteNoise) {
  for (const NoiseCase& c : kNoiseCases)
    if (!c.pink) check_noise_case(c);
}

TEST(AnrProcess, SpeechInPinkNoise) {
  for (const NoiseCase& c : kNoiseCases)
    if (c.pink) check_noise_case(c);
}

// At 10 dB SNR the pauses fall by more than intensity - 3 dB; at 25 the gain rule's largest
// gain is itself -3.9 dB (its ratio term stops at 21 dB), which costs the bursts 4.7 dB.
TEST(AnrProcess, PauseDropFollowsTheIntensity) {
  const Measured m15 = reduce(16000, false, 10, 15, 0);
  EXPECT_GT(m15.pause_drop, 12);    // 12.45
  EXPECT_GT(m15.burst_change, -1);  // -0.42
  const Measured m25 = reduce(16000, false, 10, 25, 0);
  EXPECT_GT(m25.pause_drop, 22);      // 22.64
  EXPECT_GT(m25.burst_change, -5.5);  // -4.73
}

// Stationary noise alone settles at the floor of -nr_intensity dB.
TEST(AnrProcess, StationaryNoiseConvergesToTheFloor) {
  for (int rate : {8000, 16000})
    for (int intensity : {8, 15, 25}) {
      std::vector<double> in = white_noise(static_cast<size_t>(rate * 8), 11);
      for (double& v : in) v *= 600;
      Reducer r(rate, intensity, 1);
      const auto out = to_double(r.run(to_pcm(in)));
      const size_t from = static_cast<size_t>(6 * rate);
      const auto all = [](int, size_t) { return true; };
      const double drop = db(power(tail(in, from), rate, all) / power(tail(out, from), rate, all));
      EXPECT_NEAR(drop, intensity, 0.6) << rate << " at " << intensity;  // 8.1, 15.2, 25.5
    }
}

// Clean bursts in digital silence at intensity 15: the output keeps the bursts.
TEST(AnrProcess, CleanSpeechPassesNearlyUnchanged) {
  for (int rate : {8000, 16000}) {
    const auto clean = to_pcm(harmonic_bursts(rate, 6));
    const auto ref = linear_path(rate, clean);
    Reducer r(rate, 15, 0);
    const auto out = to_double(r.run(clean));
    const double change = db(power(out, rate, burst_active) / power(ref, rate, burst_active));
    EXPECT_GT(segmental_snr(ref, out, rate, 2 * rate), 30) << rate;  // 35 (the clamp) at both
    EXPECT_NEAR(change, 0, 0.2) << rate;                             // 0.00
  }
}

// A held 1 kHz tone is music: the detector latches, the noise estimate freezes, and the tone
// keeps its level.
TEST(AnrProcess, HeldToneIsProtected) {
  for (int rate : {8000, 16000}) {
    Reducer r(rate, 15, 1);
    const auto in = to_pcm(tones(rate, 6, {1000}, 6000));
    const auto lin = linear_path(rate, in);
    const size_t half = in.size() / 2;
    const auto first = r.run(std::vector<int16_t>(in.begin(), in.begin() + half));
    const std::vector<int32_t> noise(r.state().noise, r.state().noise + r.state().bands);
    const auto second = r.run(std::vector<int16_t>(in.begin() + half, in.end()));
    EXPECT_EQ(r.state().tonal.latch, 1) << rate;
    EXPECT_EQ(std::vector<int32_t>(r.state().noise, r.state().noise + r.state().bands), noise);
    std::vector<double> out = to_double(first);
    out.insert(out.end(), second.begin(), second.end());
    const auto all = [](int, size_t) { return true; };
    const double change =
        db(power(tail(out, 4 * rate), rate, all) / power(tail(lin, 4 * rate), rate, all));
    EXPECT_NEAR(change, 0, 0.2) << rate;  // 0.00 at both rates
  }
}

// A band 128 times or more above its noise keeps the largest ratio instead of wrapping: a
// wrapped ratio would read as small (attenuating a loud, clean band) or negative (and a frame of
// such bands would take the noise-only override, every band to the floor).
TEST(AnrProcess, RatiosOf128AndMoreSaturate) {
  struct Case {
    int32_t times;  // magnitude over noise
    int16_t ratio;
  };
  for (const Case& c : {Case{3, 768}, Case{100, 25600}, Case{127, 32512}, Case{128, 32767},
                        Case{200, 32767}, Case{256, 32767}, Case{100000, 32767}}) {
    Reducer r(default_params(16000));
    std::fill(r.state().noise, r.state().noise + 30, 1000);
    std::vector<int32_t> mag(30, 1000 * c.times);
    std::vector<int16_t> ratio(30);
    vocis::anr::band_ratios(r.state(), mag.data(), ratio.data());
    for (int i = 0; i < 30; ++i) EXPECT_NEAR(ratio[i], c.ratio, 1) << c.times << " band " << i;
  }
  // Too few bands above twice their noise: the frame is treated as noise only.
  Reducer r(default_params(8000));
  std::fill(r.state().noise, r.state().noise + 24, 1000);
  std::vector<int32_t> mag(24, 1000);
  mag[2] = mag[3] = mag[4] = mag[9] = mag[10] = 5000;
  std::vector<int16_t> ratio(24);
  vocis::anr::band_ratios(r.state(), mag.data(), ratio.data());
  for (int16_t v : ratio) EXPECT_EQ(v, 256);
  mag[11] = 5000;  // three high bands
  vocis::anr::band_ratios(r.state(), mag.data(), ratio.data());
  EXPECT_EQ(ratio[11], 1280);
}

// The largest slope keeps (i - 18) v inside 16 bits for every band at 16 kHz.
TEST(AnrProcess, LargestHighBandSlopeStaysIn16Bits) {
  const int32_t v = vocis_ipc_anr_l_divide_q(24567, 30 - 18, 0);
  EXPECT_LE((29 - 18) * v, 32767);
  vocis_anr_params p = Reducer::params(16000, 25, 1);
  p.high_band_noise_slope = 24567;
  p.high_band_atten = 1000;
  Reducer r(p);
  std::vector<double> in = white_noise(16000 * 2, 5);
  for (double& x : in) x *= 2000;
  r.run(to_pcm(in));
  EXPECT_EQ(r.last, 0);
  // The high bands are held lower than the low ones.
  EXPECT_LT(r.state().out_gain[29], r.state().out_gain[10]);
}

}  // namespace
