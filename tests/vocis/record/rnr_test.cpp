#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/vocis/anr/anr_signals.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_api.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_state.h"

namespace {

using namespace anr_test;
namespace rnr = vocis::record::rnr;

// The record module's settings: depth 12, threshold -45, level check off, 50 bands, tiny -2250.
constexpr record_rnr_params kAdapter = {12, -45, 1, 50, -2250, 0};

struct Reducer {
  std::unique_ptr<record_rnr_state> s = std::make_unique<record_rnr_state>();
  int32_t f;
  Reducer(int rate, const record_rnr_params& p = kAdapter, int mics = 1, int out_channels = 1)
      : f(rate == 48000 ? 480 : 160) {
    EXPECT_EQ(record_record_vocis_rnr_init(s.get(), rate == 48000 ? 2 : 1, mics, out_channels), 0);
    EXPECT_EQ(record_record_vocis_rnr_set_params(s.get(), &p, 0), 0);
  }
  rnr::state_block& block() { return rnr::block(s.get()); }
  // Whole frames of up to three channels.
  std::vector<std::vector<int32_t>> run(const std::vector<std::vector<int32_t>>& in) {
    std::vector<std::vector<int32_t>> out(in.size(), std::vector<int32_t>(in[0].size()));
    for (size_t at = 0; at + size_t(f) <= in[0].size(); at += size_t(f)) {
      const int32_t* i[3] = {};
      int32_t* o[3] = {};
      for (size_t c = 0; c < in.size(); ++c) i[c] = &in[c][at], o[c] = &out[c][at];
      EXPECT_EQ(record_record_vocis_rnr_apply(s.get(), i[0], i[1], i[2], o[0], o[1], o[2]), 0);
    }
    return out;
  }
  std::vector<double> run(const std::vector<int16_t>& x) {
    const auto out = run(std::vector<std::vector<int32_t>>{{x.begin(), x.end()}});
    return {out[0].begin(), out[0].end()};
  }
};

std::vector<double> delayed(const std::vector<double>& v, size_t by) {
  std::vector<double> d(v.size());
  std::copy(v.begin(), v.end() - long(by), d.begin() + long(by));
  return d;
}

struct Measured {
  double seg_in, seg_out, pause_drop, burst_change;
};

// Speech-like bursts in seeded noise, measured after 3 s against the clean bursts one frame late.
Measured reduce(int rate, bool pink, double snr, const record_rnr_params& p = kAdapter,
                double peak = 8000) {
  const auto speech = harmonic_bursts(rate, 8, peak);
  const auto noise = pink ? pink_noise(speech.size(), 7) : white_noise(speech.size(), 7);
  const auto noisy = to_pcm(mix(speech, noise, rate, snr));
  Reducer r(rate, p);
  const auto out = r.run(noisy);
  const size_t f = size_t(r.f), from = size_t(3 * rate);
  const auto clean = delayed(speech, f), in = delayed(to_double(noisy), f);
  const auto after = [&](const std::vector<double>& v) { return tail(v, from); };
  return {segmental_snr(clean, in, rate, from), segmental_snr(clean, out, rate, from),
          db(power(after(in), rate, pause) / power(after(out), rate, pause)),
          db(power(after(out), rate, burst_active) / power(after(in), rate, burst_active))};
}

// With the record module's settings, speech bursts peaking at 1000 (quiet enough that the noise
// stays below the 48 kHz freeze level of threshold + 10 dB) in noise at 0, 5 and 15 dB SNR.
// Figures reached after 3 s: segmental SNR gain over the bursts, noise drop in the pauses, and
// the power change over the bursts; each asserted with a margin of 0.5 dB. The pauses drop by
// about half the depth: every bin is weighted by the square root of its band's gain.
struct NoiseCase {
  int rate;
  bool pink;
  double snr, seg_gain, pause_drop, burst_change;
};
constexpr NoiseCase kNoiseCases[] = {
    {16000, false, 0, 4.79, 5.75, -2.42},  {16000, false, 5, 4.15, 5.72, -1.16},
    {16000, false, 15, 3.49, 5.69, -0.17}, {16000, true, 0, 2.68, 2.92, -1.63},
    {16000, true, 5, 2.12, 2.77, -0.59},   {16000, true, 15, 1.59, 2.44, -0.08},
    {48000, false, 0, 5.35, 6.02, -2.36},  {48000, false, 5, 5.12, 6.02, -1.02},
    {48000, false, 15, 4.93, 6.02, -0.13}, {48000, true, 0, 3.64, 4.64, -2.56},
    {48000, true, 5, 2.88, 4.44, -1.10},   {48000, true, 15, 2.26, 4.55, -0.16},
};

TEST(RecordRnrProcess, ReducesNoiseAtBothRates) {
  for (const NoiseCase& c : kNoiseCases) {
    const Measured m = reduce(c.rate, c.pink, c.snr, kAdapter, 1000);
    const auto where = ::testing::Message()
                       << c.rate << (c.pink ? " pink " : " white ") << c.snr << " dB: segmental "
                       << m.seg_in << " -> " << m.seg_out << ", pauses " << m.pause_drop
                       << ", bursts " << m.burst_change;
    EXPECT_GT(m.seg_out - m.seg_in, c.seg_gain - 0.5) << where;
    EXPECT_GT(m.pause_drop, c.pause_drop - 0.5) << where;
    EXPECT_GT(m.burst_change, c.burst_change - 0.5) << where;
    EXPECT_LT(m.burst_change, 0.5) << where;
  }
}

// The gain floor follows the depth: 20 dB of gain lets the pauses fall about 10 dB at both rates
// (white noise, 5 dB SNR; measured 9.7 and 10.0), never more (the 48 kHz floor is 3277).
TEST(RecordRnrProcess, DepthSetsTheFloor) {
  record_rnr_params p = kAdapter;
  p.nr_depth = 20;
  for (int rate : {16000, 48000}) {
    const Measured m = reduce(rate, false, 5, p, 1000);
    EXPECT_GT(m.pause_drop, 9.2) << rate;
    EXPECT_LT(m.pause_drop, 10.5) << rate;
  }
  p.nr_depth = 2;
  for (int rate : {16000, 48000}) {
    const Measured m = reduce(rate, false, 5, p, 1000);
    EXPECT_LT(m.pause_drop, 1.5) << rate;
  }
}

// At 48 kHz frames louder than threshold + 10 dB freeze the noise estimate: loud noise at the
// module's threshold -45 is left alone; a threshold of -20 lets the same input be reduced.
TEST(RecordRnrProcess, LoudFramesFreezeTheNoiseAt48k) {
  const Measured frozen = reduce(48000, false, 5, kAdapter, 8000);
  EXPECT_NEAR(frozen.pause_drop, 0, 0.1);
  EXPECT_NEAR(frozen.seg_out, frozen.seg_in, 0.1);
  record_rnr_params p = kAdapter;
  p.noise_threshold_db = -20;
  const Measured open = reduce(48000, false, 5, p, 8000);
  EXPECT_GT(open.pause_drop, 5.5);
}

// Clean bursts pass one frame late with little change: at least 25 dB segmental SNR against the
// delayed input after the first second.
TEST(RecordRnrProcess, CleanSignalPassesOneFrameLate) {
  for (int rate : {16000, 48000}) {
    const auto speech = harmonic_bursts(rate, 4, 8000);
    const auto pcm = to_pcm(speech);
    Reducer r(rate);
    const auto out = r.run(pcm);
    const auto ref = delayed(to_double(pcm), size_t(r.f));
    EXPECT_GT(segmental_snr(ref, out, rate, size_t(rate)), 25) << rate;
  }
}

std::vector<int32_t> seeded_noisy(int rate, unsigned seed, double seconds) {
  const auto speech = harmonic_bursts(rate, seconds, 3000);
  const auto noisy = to_pcm(mix(speech, white_noise(speech.size(), seed), rate, 5));
  return {noisy.begin(), noisy.end()};
}

// Channels share only parameters, the frame counter and the high-band list, which each channel
// rebuilds before using it: every channel of a two- or three-channel state gives what a
// one-channel state gives on its input, and identical channels give identical outputs.
TEST(RecordRnrProcess, ChannelsStayIndependent) {
  for (int rate : {16000, 48000}) {
    const std::vector<std::vector<int32_t>> in = {
        seeded_noisy(rate, 1, 3), seeded_noisy(rate, 2, 3), seeded_noisy(rate, 1, 3)};
    Reducer three(rate, kAdapter, 3, 3);
    const auto out = three.run(in);
    for (int c = 0; c < 2; ++c) {
      Reducer one(rate);
      EXPECT_EQ(out[size_t(c)], one.run({in[size_t(c)]})[0]) << rate << " " << c;
    }
    EXPECT_EQ(out[0], out[2]);
    Reducer two(rate, kAdapter, 2, 2);
    EXPECT_EQ(two.run({in[0], in[1]})[1], out[1]);
  }
}

// Outputs may be written over their inputs.
TEST(RecordRnrProcess, InPlaceGivesTheSameOutput) {
  const auto x = seeded_noisy(48000, 3, 1);
  Reducer a(48000), b(48000);
  const auto want = a.run({x})[0];
  auto buf = x;
  for (size_t at = 0; at < buf.size(); at += 480)
    ASSERT_EQ(record_record_vocis_rnr_apply(b.s.get(), &buf[at], nullptr, nullptr, &buf[at],
                                            nullptr, nullptr),
              0);
  EXPECT_EQ(buf, want);
}

// Small output samples of quiet frames: with tiny level 0 every frame below 90.3 dB maps samples
// whose input was within +-9 to about half of it; with the module's -2250 only frames below
// about -70 dB are touched.
TEST(RecordRnrProcess, TinySamples) {
  const int32_t pattern[] = {9, -9, 4, -4, 1, -1, 0, 12};
  const int32_t halved[] = {5, -5, 3, -3, 1, -1, 0};
  std::vector<int32_t> quiet(160 * 20);
  for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = pattern[i % 8];
  record_rnr_params p = kAdapter;
  p.tiny_level = 0;
  Reducer on(16000, p);
  const auto out = on.run({quiet})[0];
  for (size_t i = 160; i < out.size(); ++i)
    if (pattern[(i - 160) % 8] != 12) {
      ASSERT_EQ(out[i], halved[(i - 160) % 8]) << i;
    }
  Reducer module(16000);
  const auto kept = module.run({quiet})[0];
  size_t mapped = 0;
  for (size_t i = 160; i < kept.size(); ++i)
    mapped += pattern[(i - 160) % 8] != 12 && kept[i] == halved[(i - 160) % 8];
  EXPECT_LT(mapped, kept.size() / 2);
  // A frame with a single 1 among zeros lies below -70 dB: mapped (1 -> 1, 0 -> 0, every
  // output sample set from the table).
  std::vector<int32_t> sparse(160 * 20, 0);
  for (size_t i = 0; i < sparse.size(); i += 160) sparse[i] = 1;
  Reducer deep(16000);
  const auto y = deep.run({sparse})[0];
  for (size_t i = 160; i < y.size(); ++i) ASSERT_EQ(y[i], sparse[i - 160]) << i;
}

// The level limit holds the noise estimate near the threshold: at -80 dB it is scaled down every
// frame and hardly anything is taken off; at -20 the estimate is left as learnt.
TEST(RecordRnrProcess, ThresholdHoldsTheNoiseEstimate) {
  record_rnr_params p = kAdapter;
  for (int rate : {16000, 48000}) {
    p.noise_threshold_db = -80;
    EXPECT_LT(reduce(rate, false, 5, p, 1000).pause_drop, 1.0) << rate;
    p.noise_threshold_db = -20;
    EXPECT_GT(reduce(rate, false, 5, p, 1000).pause_drop, 5.0) << rate;
  }
}

TEST(RecordRnrProcess, MusicDetectorRunsOnlyAt48k) {
  for (int rate : {16000, 48000}) {
    Reducer r(rate);
    r.run({seeded_noisy(rate, 4, 0.2)});
    EXPECT_EQ(r.block().channel[0].music.initialised, rate == 48000) << rate;
  }
}

// The front end against double precision: after the first frame (no time smoothing yet) the
// stored band values are the mean magnitudes over each band of the DFT of the two-frame
// sine-windowed block, within 1 % plus 2 (num_down rounds down); at 16 kHz the bins above 8 kHz
// count as magnitude 2.
TEST(RecordRnrProcess, BandValuesMatchADoubleDft) {
  for (int rate : {16000, 48000}) {
    Reducer r(rate);
    const size_t f = size_t(r.f), w = 2 * f, n = rate == 48000 ? 1024 : 512;
    std::mt19937 rng(139);
    std::normal_distribution<double> g(0, 3000);
    std::vector<int32_t> x(f);
    for (auto& v : x) v = int32_t(std::lround(g(rng)));
    r.run({x});
    const auto& win = rate == 48000 ? rnr::record_record_g_s_fnr_win_coef_48k().data()
                                    : rnr::record_record_g_s_fnr_win_coef_16k().data();
    std::vector<double> mag(512, 2.0);
    for (size_t k = 0; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (size_t t = f; t < w; ++t) {  // the previous frame is silent
        const double s = x[t - f] * (win[t] / 32768.0);
        re += s * std::cos(2 * M_PI * double(k * t) / double(n));
        im -= s * std::sin(2 * M_PI * double(k * t) / double(n));
      }
      mag[k] = std::max(std::hypot(re, im), 1.0);
    }
    const auto& bark = rnr::record_record_g_us_fnr_bark_id_48k;
    for (int b = 0; b < rnr::kBands; ++b) {
      double mean = 0;
      for (int k = bark[b]; k < bark[b + 1]; ++k) mean += mag[size_t(k)];
      mean /= bark[b + 1] - bark[b];
      EXPECT_NEAR(r.block().channel[0].prev_value[b], mean, 0.01 * mean + 2) << rate << " " << b;
    }
  }
}

// Noise alone, long enough for the estimate to settle: the band gains stop at the depth's floor,
// 10^(-depth/20) at 16 kHz (the decibel rule's clamp, never below 3277) and the table's entry at
// 48 kHz (3277 for depth 20).
TEST(RecordRnrProcess, GainsStopAtTheDepthFloor) {
  for (int rate : {16000, 48000})
    for (int depth : {12, 20}) {
      record_rnr_params p = kAdapter;
      p.nr_depth = depth;
      Reducer r(rate, p);
      const auto noise = white_noise(size_t(rate) * 4, 11);
      std::vector<int32_t> x(noise.size());
      for (size_t i = 0; i < x.size(); ++i) x[i] = int32_t(std::lround(60 * noise[i]));
      r.run({x});
      const auto& gain = r.block().channel[0].gain;
      const int16_t lowest = *std::min_element(gain, gain + rnr::kBands);
      const double floor = rate == 48000 ? rnr::record_record_g_s_fnr_min_gain[size_t(depth - 2)]
                                         : std::max(3277.0, 32767 * std::pow(10.0, -depth / 20.0));
      EXPECT_NEAR(lowest, floor, 0.02 * floor) << rate << " " << depth;
      EXPECT_GE(lowest, rate == 48000 ? floor : 3277) << rate << " " << depth;
    }
}

// 16 kHz band ratios (Q8) of 128 and more saturate at 32767 instead of keeping their low 16
// bits: bands about 256.5 times their noise estimate, whose low bits would read as a ratio near
// 0.5, keep the full gain. An impulse gives every band (below 8 kHz) the same value.
TEST(RecordRnrProcess, LargeBandRatiosSaturate) {
  std::vector<int32_t> impulse(160, 0);
  impulse[0] = 30000;
  Reducer probe(16000);
  probe.run({impulse});
  const int32_t* v = probe.block().channel[0].prev_value;
  Reducer r(16000);
  auto& c = r.block().channel[0];
  for (int b = 0; b < 61; ++b) c.noise[b] = int32_t(std::lround(v[b] / 256.6));
  r.run({impulse});
  int checked = 0;
  for (int b = 1; b < 60; ++b) {
    const double ratio = double(v[b]) / c.noise[b];
    if (ratio < 256.2 || ratio > 257.0) continue;
    ++checked;
    EXPECT_EQ(c.gain[b], 32767) << b << " ratio " << ratio;
  }
  EXPECT_GE(checked, 5);
}

// The frame detector on hand-made band values.
struct Detector {
  Reducer r{16000};
  rnr::state_block& s = r.block();
  rnr::record_rnr_channel& c = s.channel[0];
  std::vector<int32_t> flat = std::vector<int32_t>(rnr::kBands, 1000);
  std::vector<int32_t> rough = std::vector<int32_t>(rnr::kBands);
  Detector() {
    for (int b = 0; b < rnr::kBands; ++b) rough[size_t(b)] = b % 2 ? 50 : 900000;
    std::fill(c.floor, c.floor + rnr::kBands, 1000);
    std::fill(c.envelope, c.envelope + rnr::kBands, 1000);
  }
  int32_t noise_like() { return rnr::record_record_fnr_frame_vad(s, c, flat.data()); }
  int32_t speech_like() {
    const int32_t v = rnr::record_record_fnr_frame_vad(s, c, rough.data());
    std::fill(c.floor, c.floor + rnr::kBands, 1000);  // back to the flat scene
    std::fill(c.envelope, c.envelope + rnr::kBands, 1000);
    return v;
  }
};

TEST(RecordRnrDetector, LongSpeechRunRearms) {
  Detector d;
  EXPECT_EQ(d.noise_like(), 0);  // armed from init (counter 10), no speech in the register
  EXPECT_GT(d.c.noise_band_count, 50);
  d.c.speech_frames = 31;
  EXPECT_EQ(d.noise_like(), 1);
  EXPECT_EQ(d.c.speech_frames, 0);
  EXPECT_EQ(d.c.detector_count, 1);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(d.noise_like(), 1) << i;
  EXPECT_EQ(d.noise_like(), 0);
}

TEST(RecordRnrDetector, HangoverAfterFourSpeechFrames) {
  Detector d;
  for (int i = 0; i < 8; ++i) d.noise_like();
  ASSERT_EQ(d.noise_like(), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(d.speech_like(), 1);
  EXPECT_LE(d.c.noise_band_count, 50);
  EXPECT_EQ(d.noise_like(), 1);
  EXPECT_EQ(d.noise_like(), 0);
}

// Floors rise at 197 until more than 24 bands have long runs; then the first such band switches
// the rate for the rest of the frame. Floors never fall below 50.
TEST(RecordRnrDetector, FloorRatesAndMinimum) {
  Detector slow;
  std::vector<int32_t> up(rnr::kBands, 2000);
  rnr::record_record_fnr_frame_vad(slow.s, slow.c, up.data());
  for (int b = 0; b < rnr::kBands; ++b) EXPECT_EQ(slow.c.floor[b], 1006) << b;
  Detector fast;
  std::fill(fast.c.run + 40, fast.c.run + rnr::kBands, 30);  // 33 bands past their run limits
  rnr::record_record_fnr_frame_vad(fast.s, fast.c, up.data());
  EXPECT_EQ(fast.c.floor[10], 1006);
  EXPECT_EQ(fast.c.floor[45], 1024);  // 786
  EXPECT_EQ(fast.c.floor[72], 1036);  // 1180
  std::vector<int32_t> zero(rnr::kBands, 0);
  rnr::record_record_fnr_frame_vad(slow.s, slow.c, zero.data());
  for (int b = 0; b < rnr::kBands; ++b) EXPECT_EQ(slow.c.floor[b], 50) << b;
}

TEST(RecordRnrApi, InitShapes) {
  Reducer wide(48000);
  EXPECT_EQ(wide.block().fft_len, 1024);
  EXPECT_EQ(wide.block().win_len, 960);
  EXPECT_EQ(wide.block().bands, 73);
  EXPECT_EQ(wide.block().channels, 1);
  std::vector<int32_t> x(480), y(480);
  EXPECT_EQ(record_record_vocis_rnr_apply(wide.s.get(), x.data(), nullptr, nullptr, y.data(),
                                          nullptr, nullptr),
            0);
  Reducer narrow(16000, kAdapter, 2, 1);
  EXPECT_EQ(narrow.block().fft_len, 512);
  EXPECT_EQ(narrow.block().win_len, 320);
  EXPECT_EQ(narrow.block().channels, 2);
  EXPECT_EQ(record_record_vocis_rnr_apply(narrow.s.get(), x.data(), x.data(), nullptr, y.data(),
                                          nullptr, nullptr),
            -18);
  EXPECT_EQ(record_record_vocis_rnr_apply(narrow.s.get(), x.data(), nullptr, nullptr, y.data(),
                                          y.data(), nullptr),
            -17);
  EXPECT_EQ(record_record_vocis_rnr_apply(narrow.s.get(), nullptr, x.data(), nullptr, y.data(),
                                          y.data(), nullptr),
            -17);
  EXPECT_EQ(record_record_vocis_rnr_apply(narrow.s.get(), x.data(), x.data(), nullptr, nullptr,
                                          y.data(), nullptr),
            -18);
  Reducer four(16000, kAdapter, 4, 2);
  EXPECT_EQ(four.block().channels, 1);
  // Every channel starts from the same noise state, the third too.
  Reducer three(16000, kAdapter, 3, 3);
  for (const auto& c : three.block().channel) {
    EXPECT_EQ(c.noise[40], 50);
    EXPECT_EQ(c.smooth_factor[40], 31129);
    EXPECT_EQ(c.pre_noise[40], 1000000);
    EXPECT_EQ(c.detector_count, 10);
    EXPECT_EQ(c.noise_level, -100);
    EXPECT_EQ(c.music.theta, 0x280000);
  }
}

TEST(RecordRnrApi, Refusals) {
  auto s = std::make_unique<record_rnr_state>();
  EXPECT_EQ(record_record_vocis_rnr_init(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(record_record_vocis_rnr_init(s.get(), 0, 1, 1), -13);  // leaves no FFT length
  EXPECT_EQ(record_record_vocis_rnr_init(s.get(), 3, 1, 1), -13);
  EXPECT_EQ(record_record_vocis_rnr_init(s.get(), 1, 0, 1), -14);
  EXPECT_EQ(record_record_vocis_rnr_init(s.get(), 1, 5, 1), -14);
  EXPECT_EQ(record_record_vocis_rnr_init(s.get(), 1, 3, 4), -14);  // past the three channels
  std::vector<int32_t> x(160), y(160);
  EXPECT_EQ(record_record_vocis_rnr_apply(s.get(), x.data(), nullptr, nullptr, y.data(), nullptr,
                                          nullptr),
            -4);
  ASSERT_EQ(record_record_vocis_rnr_init(s.get(), 1, 1, 1), 0);
  // Init loads the library defaults; apply before set_params runs on them.
  record_rnr_params got{};
  ASSERT_EQ(record_record_vocis_rnr_get_params(s.get(), &got), 0);
  EXPECT_EQ(got.nr_depth, 7);
  EXPECT_EQ(got.noise_threshold_db, -55);
  EXPECT_EQ(got.level_check_off, 1);
  EXPECT_EQ(got.noise_band_count, 50);
  EXPECT_EQ(record_record_vocis_rnr_apply(s.get(), x.data(), nullptr, nullptr, y.data(), nullptr,
                                          nullptr),
            0);
  struct Bad {
    record_rnr_params p;
    int32_t code;
  };
  const Bad bad[] = {{{21, -45, 1, 50, 0, 0}, -15}, {{1, -45, 1, 50, 0, 0}, -15},
                     {{12, -81, 1, 50, 0, 0}, -19}, {{12, -19, 1, 50, 0, 0}, -19},
                     {{12, -45, 2, 50, 0, 0}, -20}, {{12, -45, 1, 66, 0, 0}, -21},
                     {{12, -45, 1, 44, 0, 0}, -21}, {{21, -81, 2, 66, 0, 0}, -15}};
  ASSERT_EQ(record_record_vocis_rnr_set_params(s.get(), &kAdapter, 1), 0);
  for (const Bad& b : bad) {
    EXPECT_EQ(record_record_vocis_rnr_set_params(s.get(), &b.p, 0), b.code);
    ASSERT_EQ(record_record_vocis_rnr_get_params(s.get(), &got), 0);
    EXPECT_EQ(got.nr_depth, 12);
    EXPECT_EQ(got.noise_threshold_db, -45);
    EXPECT_EQ(got.noise_band_count, 50);
  }
  EXPECT_EQ(rnr::block(s.get()).hlpf_switch, 1);
  EXPECT_EQ(rnr::block(s.get()).params[rnr::kTinyLevel], -2250);
  EXPECT_EQ(record_record_vocis_rnr_set_params(nullptr, &kAdapter, 0), -1);
  EXPECT_EQ(record_record_vocis_rnr_set_params(s.get(), nullptr, 0), -7);
  EXPECT_EQ(record_record_vocis_rnr_get_params(s.get(), nullptr), -7);
  EXPECT_EQ(record_record_vocis_rnr_get_params(nullptr, &got), -1);
  const vocis_version_info* v = nullptr;
  EXPECT_EQ(record_record_vocis_rnr_get_version(nullptr), -6);
  ASSERT_EQ(record_record_vocis_rnr_get_version(&v), 0);
  EXPECT_STREQ(v->compiler, "rvds4.0");
  EXPECT_EQ(std::string(v->version).substr(std::strlen(v->version) - 3), "RNR");
  // The frame counter restarts at 1000 after 268,435,454.
  rnr::block(s.get()).frame_count = 268435454;
  ASSERT_EQ(record_record_vocis_rnr_apply(s.get(), x.data(), nullptr, nullptr, y.data(), nullptr,
                                          nullptr),
            0);
  EXPECT_EQ(rnr::block(s.get()).frame_count, 1000);
  // A broken last word: every later apply -5, outputs untouched.
  s->words[RECORD_RNR_STATE_BYTES / 4 - 1] ^= 1;
  std::fill(y.begin(), y.end(), 77);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(record_record_vocis_rnr_apply(s.get(), x.data(), nullptr, nullptr, y.data(), nullptr,
                                            nullptr),
              -5);
  EXPECT_EQ(y, std::vector<int32_t>(160, 77));
  s->words[1] = 0;
  EXPECT_EQ(record_record_vocis_rnr_set_params(s.get(), &kAdapter, 0), -4);
}

}  // namespace
