#include "audio/resample/linear_src.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "audio/resample/signal_check.h"

namespace {

struct Destroy {
  void operator()(res_linear_src* c) const { RES_linear_src_destroy(c); }
};
using Conv = std::unique_ptr<res_linear_src, Destroy>;

Conv make(int32_t in, int32_t out, int32_t width = 16, int32_t channels = 1) {
  res_linear_src* c = reinterpret_cast<res_linear_src*>(1);
  RES_linear_src_create(&c, in, out, width, channels);
  return Conv(c);
}

restest::Engine engine(res_linear_src* c) {
  return [c](const int16_t* in, int32_t n, int16_t* out) {
    return RES_linear_src_process_frame(c, in, out, n);
  };
}

TEST(LinearSrc, CreationLimits) {
  struct Case {
    int32_t in, out, channels;
    bool made;
  };
  const Case cases[] = {
      {1, 192000, 1, true},      {192000, 1, 10, true},    {0, 16000, 1, false},
      {16000, 192001, 1, false}, {-8000, 16000, 1, false}, {48000, 16000, 11, false},
      {48000, 16000, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make(c.in, c.out, 16, c.channels) != nullptr, c.made)
        << c.in << "->" << c.out << " ch " << c.channels;
  }
}

// 48000 to 16000 picks every third frame; the first output is the (empty) frame before the
// first call, so the outputs are p, x[2], x[5], ...
TEST(LinearSrc, ThirdOfTheRate) {
  Conv c = make(48000, 16000);
  std::vector<int16_t> x(480, 1000), y(161, 7);
  EXPECT_EQ(RES_linear_src_process_frame(c.get(), x.data(), y.data(), 480), 160);
  EXPECT_EQ(y[0], 0);
  EXPECT_TRUE(std::all_of(y.begin() + 1, y.begin() + 160, [](int16_t v) { return v == 1000; }));
  EXPECT_EQ(y[160], 7);

  std::vector<int16_t> ramp(480);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i * 10);
  Conv one = make(48000, 16000), two = make(48000, 16000);
  std::vector<int16_t> a(160), b(160);
  ASSERT_EQ(RES_linear_src_process_frame(one.get(), ramp.data(), a.data(), 480), 160);
  ASSERT_EQ(RES_linear_src_process_frame(two.get(), ramp.data(), b.data(), 240), 80);
  ASSERT_EQ(RES_linear_src_process_frame(two.get(), ramp.data() + 240, b.data() + 80, 240), 80);
  EXPECT_EQ(a, b);
  // Each weighted product drops its fraction before the shift by 2: up to 3 below the sample.
  for (size_t k = 1; k < 160; ++k) {
    ASSERT_LE(a[k], ramp[3 * k - 1]) << k;
    ASSERT_GE(a[k], ramp[3 * k - 1] - 3) << k;
  }
}

// The table's reciprocal of 48000 is a little under 2^30 / 48000 and each product keeps only
// its upper word, so a constant of 1000 comes out between 992 and 1000.
TEST(LinearSrc, UpToFortyEightThousand) {
  Conv c = make(44100, 48000);
  EXPECT_EQ(c->recip, 22369u);
  std::vector<int16_t> x(441, 1000), y(RES_linear_src_get_max_output_num(c.get(), 441));
  const int32_t n = RES_linear_src_process_frame(c.get(), x.data(), y.data(), 441);
  EXPECT_EQ(n, 480);
  // the first two outputs still lean on the empty frame before the first call
  EXPECT_EQ(y[0], 0);
  EXPECT_TRUE(
      std::all_of(y.begin() + 2, y.begin() + n, [](int16_t v) { return v >= 992 && v <= 1000; }));
}

// Against floating-point linear interpolation of the same input: output k lies k x in / out
// input frames after the frame before the first.
TEST(LinearSrc, MatchesFloatInterpolation) {
  const int32_t pairs[][2] = {{44100, 48000}, {48000, 44100}, {8000, 11025}, {22050, 16000}};
  for (auto [in, out] : pairs) {
    Conv c = make(in, out);
    auto x = restest::sine(1234, in, 5000, 30000);
    auto y = restest::run(engine(c.get()), x, 333, 1, 2);
    ASSERT_GT(y.size(), 1000u);
    for (size_t k = size_t(out / in) + 1; k < y.size(); ++k) {
      const double pos = double(k) * in / out - 1;
      const auto i = static_cast<size_t>(std::floor(pos));
      if (i + 1 >= x.size()) break;
      const double ref = x[i] + (pos - double(i)) * (x[i + 1] - x[i]);
      ASSERT_NEAR(y[k], ref, 10) << in << "->" << out << " at " << k;
    }
  }
}

// What the converter is, on purpose, and stays: a straight line between neighbouring frames and
// nothing more. It has no anti-alias filter, so a tone above the output's Nyquist frequency comes
// back at full level; both weighted products are truncated, so it is biased downwards (towards
// minus infinity) by up to 8 steps and never upwards; and output k sits k x in / out input frames
// after the frame before the first call, so a ramp comes out as the same ramp, stepped by
// in / out.
TEST(LinearSrc, PlainInterpolationWithoutFilterBiasedDownwards) {
  Conv down = make(48000, 16000);
  auto tone = restest::sine(10000, 48000, 3 * 4096 + 3 * 256, 16000);  // folds to 6 kHz
  auto folded = restest::run(engine(down.get()), tone, 2046, 1, 1);
  ASSERT_GE(folded.size(), 4096u + 256u);
  EXPECT_LT(restest::measure(folded, 256, 4096, -1, 16000).spur_db, 0.1);

  for (int16_t level : {1000, -1000, 32767, -32768}) {
    Conv c = make(44100, 48000);
    std::vector<int16_t> x(441, level), y(RES_linear_src_get_max_output_num(c.get(), 441));
    const int32_t n = RES_linear_src_process_frame(c.get(), x.data(), y.data(), 441);
    ASSERT_EQ(n, 480);
    EXPECT_TRUE(std::all_of(y.begin() + 2, y.begin() + n, [&](int16_t v) {
      return v <= level && v >= level - 8;
    })) << level;
  }

  Conv up = make(16000, 24000);
  std::vector<int16_t> ramp(1200);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(3 * i);
  auto y = restest::run(engine(up.get()), ramp, 400, 1, 2);
  ASSERT_EQ(y.size(), 1800u);
  for (size_t k = 2; k < y.size(); ++k) {
    ASSERT_LE(y[k], 2 * int(k) - 3) << k;  // 3 x (k x 2/3 - 1)
    ASSERT_GE(y[k], 2 * int(k) - 3 - 8) << k;
  }
}

TEST(LinearSrc, EqualRatesCopy) {
  Conv c = make(16000, 16000, 16, 2);
  std::vector<int16_t> x = restest::sine(300, 16000, 200, 9000), y(200);
  EXPECT_EQ(RES_linear_src_check_do_src(c.get()), 0);
  EXPECT_EQ(RES_linear_src_process_frame(c.get(), x.data(), y.data(), 100), 100);
  EXPECT_EQ(x, y);
  EXPECT_EQ(RES_linear_src_process_frame(c.get(), x.data(), y.data(), 0), 0);
  EXPECT_EQ(RES_linear_src_check_do_src(make(16000, 8000).get()), 1);
}

// The 32-bit path carries the 16-bit sample in the upper half of each word and gives the same
// samples as the 16-bit path, to within the rounding of its last shift.
TEST(LinearSrc, WidePathAgrees) {
  Conv narrow = make(16000, 44100, 16, 2), wide = make(16000, 44100, 32, 2);
  auto x = restest::sine(2000, 16000, 1600, 32000);
  std::vector<int32_t> xw(x.size());
  std::transform(x.begin(), x.end(), xw.begin(),
                 [](int16_t s) { return int32_t(uint32_t(s) << 16); });
  std::vector<int16_t> y(4500);
  std::vector<int32_t> yw(4500);
  const int32_t n = RES_linear_src_process_frame(narrow.get(), x.data(), y.data(), 800);
  ASSERT_EQ(RES_linear_src_process_frame(wide.get(), xw.data(), yw.data(), 800), n);
  for (int32_t i = 0; i < 2 * n; ++i) {
    ASSERT_EQ(yw[i] & 0xFFFF, 0);
    ASSERT_NEAR(yw[i] >> 16, y[i], 8) << i;
  }
}

TEST(LinearSrc, EstimatesChecksAndUpdates) {
  EXPECT_EQ(RES_linear_src_get_max_output_num(make(48000, 16000).get(), 480), 161);
  EXPECT_EQ(RES_linear_src_get_max_output_num(make(44100, 48000).get(), 1024), 1115);
  EXPECT_EQ(RES_linear_src_get_max_output_num(make(8000, 16000).get(), 160), 320);
  EXPECT_EQ(RES_linear_src_get_max_output_num(nullptr, 160), -1);

  Conv c = make(48000, 16000);
  std::vector<int16_t> x(30, 500), y(30);
  RES_linear_src_process_frame(c.get(), x.data(), y.data(), 30);
  EXPECT_EQ(RES_linear_src_check_update(c.get(), 48000, 16000, 16, 1), 0);
  EXPECT_EQ(RES_linear_src_check_update(c.get(), 48000, 16000, 16, 2), 1);
  EXPECT_EQ(RES_linear_src_update_change(c.get(), 48000, 16000, 16, 11), -1);
  EXPECT_EQ(c->channels, 1);
  EXPECT_EQ(RES_linear_src_update_change(c.get(), 16000, 12345, 16, 2), 0);
  EXPECT_EQ(c->last[0], 0);
  EXPECT_EQ(c->position, 0);
  EXPECT_EQ(c->in_rate_est, 16000);
  // A rate outside the table gets the rounded reciprocal, so the gain stays one.
  EXPECT_EQ(c->recip, 86978u);
  std::vector<int16_t> s(400, 20000), o(400);
  const int32_t n = RES_linear_src_process_frame(c.get(), s.data(), o.data(), 200);
  EXPECT_TRUE(std::all_of(o.begin() + 2, o.begin() + 2 * n,
                          [](int16_t v) { return std::abs(v - 20000) <= 8; }));
}

TEST(Volume, ScalesByQ15Gain) {
  struct Case {
    int16_t sample;
    int32_t gain;
    int16_t expected;
  };
  const Case cases[] = {
      {10000, 16384, 5000},    {-10000, 16384, -5000}, {32767, 32767, 32766},
      {-32768, -32768, 32767}, {1234, 0, 0},           {7, 32767, 6},
  };
  for (const Case& c : cases) {
    int16_t s = c.sample;
    RES_volume_process_frame(&s, 1, 16, 1, c.gain);
    EXPECT_EQ(s, c.expected) << c.sample << " x " << c.gain;
    // within two steps of the exact product, except where it saturates
    if (c.expected != 32767 || c.sample != -32768) {
      EXPECT_NEAR(s, c.sample * (c.gain / 32768.0), 2.0);
    }
    int32_t w = int32_t(uint32_t(c.sample) << 16);
    RES_volume_process_frame(&w, 1, 24, 1, c.gain);
    EXPECT_NEAR(w / 65536.0, c.sample * (c.gain / 32768.0), 1.0) << c.sample << " x " << c.gain;
  }
}

}  // namespace
