#include "audio/resample/resampler2x.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "audio/resample/signal_check.h"

namespace {

struct Free {
  void operator()(res_handle* h) const { RES_resampler2x_free(h); }
};
using Handle = std::unique_ptr<res_handle, Free>;

Handle make(int32_t in, int32_t out, int32_t mode, int32_t channels = 1) {
  return Handle(RES_resampler2x_create(in, out, mode, channels));
}

restest::Engine engine(res_handle* h) {
  return [h](const int16_t* in, int32_t n, int16_t* out) {
    return RES_resampler2x_process(h, in, n, out);
  };
}

struct Ratio {
  int32_t mode, in, out;
  double pass;   // pass edge, fraction of the lower rate
  double delay;  // input samples
  double ripple_db, rejection_db, snr_db;
};

// Interpolators by L with F coefficients per phase delay by (F + 1) / 2 + (L - 1) / (2 L) input
// samples; decimators by (history - (F - 1) / 2). The short filters (x4, x6, /4, /6) keep their
// pass band within half a decibel, which bounds the 1 kHz sine's error to about 40 dB.
constexpr Ratio kRatios[] = {
    {RES_2X_UP2, 8000, 16000, 0.36, 16.75, 0.1, 74, 78},
    {RES_2X_DOWN2, 16000, 8000, 0.28, 16.5, 0.1, 58, 72},
    {RES_2X_UP4, 8000, 32000, 0.20, 4.875, 0.5, 48, 39},
    {RES_2X_DOWN4, 32000, 8000, 0.20, 15.5, 0.5, 43, 36},
    {RES_2X_UP6, 8000, 48000, 0.20, 4.5 + 5.0 / 12, 0.5, 48, 39},
    {RES_2X_DOWN6, 48000, 8000, 0.20, 24.5, 0.5, 47, 39},
};

class FixedRatio : public ::testing::TestWithParam<Ratio> {};

// A 1 kHz sine against the ideal delayed sine; a sweep over the pass band for level; and tones
// over the whole stop band: for an interpolator every tone up to the input Nyquist frequency,
// whose images must stay far below it; for a decimator every tone from the output Nyquist
// frequency to the input's, which must not fold back.
TEST_P(FixedRatio, DelayPassBandAndRejection) {
  const Ratio r = GetParam();
  const bool up = r.out > r.in;
  const double low = std::min(r.in, r.out);
  const double amp = 16000;
  constexpr size_t kN = 4096, kSkip = 128;
  const size_t in_len = size_t((kN + kSkip) * double(r.in) / r.out) + 64;
  const int32_t chunk = up ? 320 : 1920;
  auto convert = [&](double f) {
    Handle s = make(r.in, r.out, r.mode);
    return restest::run(engine(s.get()), restest::sine(f, r.in, in_len, amp), chunk, 1, 6);
  };

  Handle h = make(r.in, r.out, r.mode);
  auto y = restest::run(engine(h.get()), restest::sine(1000, r.in, in_len, amp), chunk, 1, 6);
  ASSERT_GE(y.size(), kN + kSkip);
  EXPECT_GT(
      restest::snr_db(y, restest::ideal(1000, r.in, r.out, kN + kSkip, amp, r.delay), kSkip, kN),
      r.snr_db);

  for (double frac : {0.03, 0.21, 0.47, 0.74, 1.0}) {
    const double f = frac * r.pass * low;
    restest::Tone t = restest::measure(convert(f), kSkip, kN, f / r.out, amp);
    EXPECT_NEAR(t.gain_db, 0, r.ripple_db) << f << " Hz";
  }
  const double top = std::max(r.in, r.out) / (2 * low);
  for (double frac : restest::stop_band_probes(up, top)) {
    const double f = frac * low;
    // a decimator's output is all alias: every bin counts
    restest::Tone t = restest::measure(convert(f), kSkip, kN, up ? f / r.out : -1, amp, 1, 0, 5);
    EXPECT_GT(t.spur_db, r.rejection_db) << f << " Hz";
  }
}

// Chained calls of any size give the samples of one call; stereo is two mono channels; a
// constant passes unchanged.
TEST_P(FixedRatio, ChainingStereoAndDcGain) {
  const Ratio r = GetParam();
  const int32_t m = r.in > r.out ? r.in / r.out : 1;  // calls must be whole groups for stereo
  auto left = restest::sine(700, r.in, 4 * 2040, 25000);
  auto right = restest::sine(1900, r.in, 4 * 2040, -30000);
  auto one_l = restest::run(engine(make(r.in, r.out, r.mode).get()), left, 2040, 1, 6);
  auto one_r = restest::run(engine(make(r.in, r.out, r.mode).get()), right, 2040, 1, 6);
  auto split = restest::run(engine(make(r.in, r.out, r.mode).get()), left, 60 * m, 1, 6);
  EXPECT_EQ(split, one_l);

  std::vector<int16_t> inter(2 * left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    inter[2 * i] = left[i];
    inter[2 * i + 1] = right[i];
  }
  auto st = restest::run(engine(make(r.in, r.out, r.mode, 2).get()), inter, 2040, 2, 6);
  ASSERT_EQ(st.size(), 2 * one_l.size());
  for (size_t i = 0; i < one_l.size(); ++i) {
    ASSERT_EQ(st[2 * i], one_l[i]) << i;
    ASSERT_EQ(st[2 * i + 1], one_r[i]) << i;
  }

  std::vector<int16_t> dc(2040, 23456);
  auto y = restest::run(engine(make(r.in, r.out, r.mode).get()), dc, 2040, 1, 6);
  const size_t settled = size_t(2 * 48 * double(r.out) / r.in) + 2;
  EXPECT_TRUE(std::all_of(y.begin() + settled, y.end(), [](int16_t v) { return v == 23456; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, FixedRatio, ::testing::ValuesIn(kRatios),
                         [](const auto& info) { return "mode" + std::to_string(info.param.mode); });

TEST(FixedRatio, Counts) {
  struct Case {
    int32_t in, out, mode, channels, n, expected;
  };
  const Case cases[] = {
      {8000, 16000, RES_2X_UP2, 1, 80, 160},
      {48000, 8000, RES_2X_DOWN6, 1, 2046, 341},
      {48000, 8000, RES_2X_DOWN6, 2, 100, 0},
      {8000, 48000, RES_2X_UP6, 2, 160, 960},
      {16000, 16000, RES_2X_COPY, 2, 2048, 2048},
      {32000, 8000, RES_2X_DOWN4, 2, 2048, 512},
      {8000, 32000, RES_2X_UP4, 1, 2049, 0},
      {8000, 16000, 7, 1, 80, 0},
      {8000, 16000, 8, 2, 80, 0},
      {16000, 8000, RES_2X_DOWN2, 1, 0, 0},
  };
  std::vector<int16_t> in(4200, 100), out(30000);
  for (const Case& c : cases) {
    Handle h = make(c.in, c.out, c.mode, c.channels);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(RES_resampler2x_process(h.get(), in.data(), c.n, out.data()), c.expected)
        << "mode " << c.mode << " ch " << c.channels << " n " << c.n;
  }
  EXPECT_EQ(make(8000, 16000, RES_2X_UP2, 3), nullptr);
  EXPECT_EQ(make(8000, 16000, 9, 1), nullptr);
  Handle h = make(8000, 16000, RES_2X_UP2);
  EXPECT_EQ(RES_resampler2x_process(nullptr, in.data(), 80, out.data()), 0);
  EXPECT_EQ(RES_resampler2x_process(h.get(), nullptr, 80, out.data()), 0);
  EXPECT_EQ(RES_resampler2x_process(h.get(), in.data(), 80, nullptr), 0);
}

// A mono decimator writes exactly the outputs it reports; the inputs of a partial group wait
// for the next call, so splitting a stream anywhere changes nothing.
TEST(FixedRatio, MonoDecimatorsWriteWhatTheyReport) {
  const int32_t modes[][3] = {
      {16000, 8000, RES_2X_DOWN2}, {32000, 8000, RES_2X_DOWN4}, {48000, 8000, RES_2X_DOWN6}};
  auto x = restest::sine(450, 48000, 6000, 20000);
  for (auto [in, out, mode] : modes) {
    const int32_t m = in / out;
    Handle h = make(in, out, mode);
    std::vector<int16_t> y(1100, 0x5A5A);
    EXPECT_EQ(RES_resampler2x_process(h.get(), x.data(), 2047, y.data()), 2047 / m);
    EXPECT_EQ(y[2047 / m], 0x5A5A) << "mode " << mode;
    auto whole = restest::run(engine(make(in, out, mode).get()), x, 2046 - 2046 % m, 1, 1);
    for (int32_t chunk : {1, 5, 7, 2047}) {
      auto split = restest::run(engine(make(in, out, mode).get()), x, chunk, 1, 1);
      EXPECT_EQ(split, whole) << "mode " << mode << " chunk " << chunk;
    }
  }
}

// A full-scale square wave overshoots at its edges: the output clips, never wraps.
TEST(FixedRatio, SaturatesAtFullScale) {
  std::vector<int16_t> x(2048);
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 50) % 2 ? -32768 : 32767;
  auto y = restest::run(engine(make(8000, 16000, RES_2X_UP2).get()), x, 2048, 1, 2);
  EXPECT_EQ(*std::max_element(y.begin(), y.end()), 32767);
  EXPECT_EQ(*std::min_element(y.begin(), y.end()), -32768);
  for (size_t m = 100; m + 34 < y.size(); ++m) {
    const size_t i = (m - 34) / 2;
    if (i % 50 < 4 || i % 50 > 46) continue;
    ASSERT_EQ(y[m] > 0, (i / 50) % 2 == 0) << m;
  }
}

TEST(FixedRatio, FlushAndEstimates) {
  auto x = restest::sine(1000, 8000, 480, 20000);
  Handle h = make(8000, 48000, RES_2X_UP6);
  std::vector<int16_t> first(2880), again(2880);
  ASSERT_EQ(RES_resampler2x_process(h.get(), x.data(), 480, first.data()), 2880);
  RES_resample2x_flush(h.get());
  ASSERT_EQ(RES_resampler2x_process(h.get(), x.data(), 480, again.data()), 2880);
  EXPECT_EQ(first, again);
  EXPECT_EQ(RES_resampler2x_get_max_output_num(h.get(), 160), 961);
  EXPECT_EQ(RES_resampler2x_get_min_input_num(h.get(), 960), 160);
  Handle st = make(48000, 8000, RES_2X_DOWN6, 2);
  EXPECT_EQ(RES_resampler2x_get_max_output_num(st.get(), 2046), 342);
  EXPECT_EQ(RES_resampler2x_get_min_input_num(st.get(), 341), 2052);
}

TEST(FixedRatio, TapsAndEmptySlots) {
  const int32_t taps[RES_2X_SLOTS] = {0, 16, 16, 4, 15, 4, 24, 0, 0};
  EXPECT_TRUE(std::equal(taps, taps + RES_2X_SLOTS, res_2x_delay_table));
  EXPECT_EQ(res_2x_mono_funcs[7], nullptr);
  EXPECT_EQ(res_2x_stereo_funcs[8], nullptr);
}

}  // namespace
