#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tests/vocis/record/tone.h"
#include "vocis/record/src_lib/src_drc/vocis_drc_api.h"

namespace {

// The record library's defaults.
record_drc_params defaults() {
  record_drc_params p{};
  p.detect_gain = 0;
  p.detect_fall_time = 20;
  p.detect_rise_time = 20;
  p.attack_time = 24;
  p.release_time = 100;
  const int16_t old_level[6] = {0, -1, -472, -792, -960, -1280};
  const int16_t new_level[6] = {-1, -1, -174, -528, -736, -1200};
  std::memcpy(p.old_level, old_level, sizeof(old_level));
  std::memcpy(p.new_level, new_level, sizeof(new_level));
  p.old_level_end = 0;
  p.new_level_end = 0;
  return p;
}

// The configured curve in double: output level (1/16 dB) for input level L, through the seven
// points with the first and last segments extended.
double curve_model(const record_drc_params& p, double level) {
  std::vector<std::pair<double, double>> pts;
  for (int i = 0; i < 6; ++i) pts.push_back({p.old_level[i], p.new_level[i]});
  pts.push_back({p.old_level_end, p.new_level_end});
  for (int k = 1; k <= 5; ++k) {
    if (pts[size_t(k)].first <= level) {
      const auto [x0, y0] = pts[size_t(k - 1)];
      const auto [x1, y1] = pts[size_t(k)];
      return y1 + (level - x1) * (x0 == x1 ? 0.0 : (y0 - y1) / (x0 - x1));
    }
  }
  const auto [x0, y0] = pts[5];
  const auto [x1, y1] = pts[6];
  return y1 + (level - x1) * (x0 - x1 == 0 ? 0.0 : (y0 - y1) / (x0 - x1));
}

// Detector level in 1/16 dB of a peak, with the detector gain of 0 (10^0 computes as 32888/32768).
double level16(double peak, double detect = 32888.0 / 32768.0) {
  return 16 * 20 * std::log10(peak * detect / 32768.0);
}

struct Drc {
  record_drc_state state;
  int n;
  Drc(int rate_index, int channels, const record_drc_params& p = defaults()) {
    EXPECT_EQ(record_record_vocis_drc_init(&state, rate_index, channels), 0);
    EXPECT_EQ(record_record_vocis_drc_set_params(&state, &p), 0);
    n = state.frame_len;
  }
  // Runs frames of x (one channel) and returns the output.
  std::vector<int16_t> run(const std::vector<int32_t>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t f = 0; f + size_t(n) <= x.size(); f += size_t(n))
      EXPECT_EQ(record_record_vocis_drc_apply(&state, 0, x.data() + f, nullptr, nullptr, nullptr,
                                              out.data() + f, nullptr, nullptr, nullptr),
                0);
    return out;
  }
};

std::vector<int32_t> sine(double peak, double hz, double rate, size_t n) {
  std::vector<int32_t> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = int32_t(std::lround(peak * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
  return x;
}

// Steady sines from -80 to 0 dBFS: the converged gain follows the configured curve within 0.3 dB
// (measured at most 0.14 dB, within the release smoothing's dead band of 5 units), and above
// -60 dBFS the measured output level does too (measured at most 0.06 dB).
TEST(RecordDrc, StaticCurve) {
  for (int dbfs = -80; dbfs <= 0; dbfs += 5) {
    SCOPED_TRACE(dbfs);
    const double peak = 32767.0 * std::pow(10.0, dbfs / 20.0);
    Drc drc(1, 1);
    const auto x = sine(peak, 100, 16000, 16000 * 3);
    const auto out = drc.run(x);
    const double level = level16(peak);
    const double want_gain = curve_model(defaults(), level) - level;
    const double limited = std::min(want_gain, -level);  // envelope peak kept at full scale
    EXPECT_NEAR(drc.state.gain_db16, limited, 0.3 * 16);
    if (dbfs >= -60) {
      const double got_db =
          record_test::db(record_test::amplitude_at(out, 100, 16000, 32000, 16000) / peak);
      EXPECT_NEAR(got_db, limited / 16, 0.3);
    }
  }
  // The quoted point: -20 dBFS (L about -320) maps to about -118, a gain of about +12.6 dB.
  Drc drc(1, 1);
  drc.run(sine(3277, 100, 16000, 16000 * 2));
  EXPECT_NEAR(drc.state.gain_db16, 202, 3);
}

// The detector gain moves the level the curve sees (0.25 dB a step), not the output's scale.
TEST(RecordDrc, DetectorGainShiftsTheCurve) {
  for (int v : {-40, -12, 40, 120}) {
    SCOPED_TRACE(v);
    record_drc_params p = defaults();
    p.detect_gain = static_cast<int8_t>(v);
    Drc drc(1, 1, p);
    const double peak = 32767.0 * std::pow(10.0, -30.0 / 20);
    drc.run(sine(peak, 100, 16000, 16000 * 2));
    const double seen = level16(peak, std::pow(10.0, v / 80.0));
    // The limiter keeps the detector's peak, not the output's, at full scale.
    const double want = std::min(curve_model(p, seen) - seen, -seen);
    EXPECT_NEAR(drc.state.gain_db16, want, 3);
  }
}

// Below the last point the closing point (0, 0) makes the curve a line toward 0: gain -L/16.
TEST(RecordDrc, BelowTheLastPointNearSilenceGetsASmallBoost) {
  const record_drc_params p = defaults();
  for (double level : {-1300.0, -1400.0})
    EXPECT_NEAR(curve_model(p, level) - level, -level / 16, 1e-9);
  Drc drc(1, 1);
  const double peak = 32767.0 * std::pow(10.0, -84.0 / 20);
  drc.run(sine(peak, 100, 16000, 16000 * 3));
  EXPECT_NEAR(drc.state.gain_db16, -level16(peak) / 16, 3);
}

// The smoothed gain approaches its target by 10/attack_time per frame while it falls and
// 10/release_time while it rises.
TEST(RecordDrc, AttackAndReleaseTimeConstants) {
  Drc drc(1, 1);
  const double quiet = 32767.0 * std::pow(10.0, -25.0 / 20),
               loud = 32767.0 * std::pow(10.0, -5.0 / 20);
  drc.run(sine(quiet, 100, 16000, 16000 * 2));
  const auto settle = [&](double peak, int frames) {
    std::vector<double> g;
    for (int f = 0; f < frames; ++f) {
      drc.run(sine(peak, 100, 16000, 160));  // 100 Hz: whole periods per frame
      g.push_back(drc.state.gain_db16);
    }
    return g;
  };
  const double loud_target = curve_model(defaults(), level16(loud)) - level16(loud);
  const double quiet_target = curve_model(defaults(), level16(quiet)) - level16(quiet);
  const auto down = settle(loud, 40);
  // The first loud frame meets the limiter (the old gain would overload); the smoothing then
  // falls from there, while the distance is large against the rounding.
  for (int f = 0; f < 2; ++f)
    EXPECT_NEAR((down[size_t(f + 1)] - down.back()) / (down[size_t(f)] - down.back()),
                1 - 10.0 / 24, 0.05)
        << f;
  // The rounded step stops once it would be below half a unit: a dead band of time / 20 units.
  EXPECT_NEAR(down.back(), loud_target, 24 / 20.0 + 1);
  const auto up = settle(quiet, 80);
  for (int f = 2; f < 20; f += 4)
    EXPECT_NEAR((up[size_t(f + 4)] - quiet_target) / (up[size_t(f)] - quiet_target),
                std::pow(1 - 10.0 / 100, 4), 0.03)
        << f;
  EXPECT_NEAR(up.back(), quiet_target, 100 / 20.0 + 1);
}

// A full-scale square wave from silence: the limiter engages in the first frame; no output sample
// exceeds full scale, and none is pinned at it where the overload smoother reaches.
TEST(RecordDrc, LimiterKeepsTheSquareWaveInsideFullScale) {
  for (int rate_index : {1, 2}) {
    Drc drc(rate_index, 1);
    const int n = drc.n;
    std::vector<int32_t> x(size_t(n) * 20);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 20) % 2 ? 32767 : -32767;
    for (int f = 0; f < 20; ++f) {
      std::vector<int16_t> out(static_cast<size_t>(n));
      ASSERT_EQ(record_record_vocis_drc_apply(&drc.state, 0, x.data() + f * n, nullptr, nullptr,
                                              nullptr, out.data(), nullptr, nullptr, nullptr),
                0);
      if (f == 0) {
        EXPECT_LT(drc.state.gain_db16, 0);  // the limiter took over from +1 dB
      }
      for (int i = 8; i < n - 8; ++i)
        ASSERT_TRUE(out[size_t(i)] > -32767 && out[size_t(i)] < 32767) << f << " " << i;
    }
  }
}

// Linked channels share one gain, driven by the loudest: quieter copies come out as the same
// fraction of the loudest channel's output, and the loudest channel comes out as it would alone.
TEST(RecordDrc, LinkedChannelsMoveTogether) {
  const auto loud = sine(20000, 300, 16000, 160 * 30);
  // Channel 2 is the loudest; the others are an eighth, a quarter and a half of it.
  std::array<std::vector<int32_t>, 4> in;
  const int divisor[4] = {8, 4, 1, 2};
  for (int c = 0; c < 4; ++c) {
    in[size_t(c)] = loud;
    for (auto& v : in[size_t(c)]) v /= divisor[c];
  }
  Drc four(1, 4), alone(1, 1);
  const auto solo = alone.run(in[2]);
  std::array<std::vector<int16_t>, 4> out;
  for (auto& o : out) o.resize(loud.size());
  for (size_t f = 0; f < loud.size(); f += 160)
    ASSERT_EQ(
        record_record_vocis_drc_apply(&four.state, 0, in[0].data() + f, in[1].data() + f,
                                      in[2].data() + f, in[3].data() + f, out[0].data() + f,
                                      out[1].data() + f, out[2].data() + f, out[3].data() + f),
        0);
  EXPECT_EQ(out[2], solo);
  for (int c : {0, 1, 3}) {
    for (size_t i = 0; i < loud.size(); ++i) {
      if (std::abs(in[2][i]) < 1000) continue;
      const double gain = double(out[2][i]) / in[2][i];
      ASSERT_NEAR(out[size_t(c)][i], in[size_t(c)][i] * gain, 1.0) << c << " " << i;
    }
  }
  // Only channel 1 carries sound: channel 1 drives, channel 0's small signal gets its gain.
  Drc two(1, 2);
  std::vector<int32_t> faint(loud.size());
  for (size_t i = 0; i < faint.size(); ++i) faint[i] = loud[i] / 1000;
  std::vector<int16_t> o0(loud.size()), o1(loud.size());
  for (size_t f = 0; f < loud.size(); f += 160)
    ASSERT_EQ(
        record_record_vocis_drc_apply(&two.state, 0, faint.data() + f, loud.data() + f, nullptr,
                                      nullptr, o0.data() + f, o1.data() + f, nullptr, nullptr),
        0);
  Drc one(1, 1);
  EXPECT_EQ(o1, one.run(loud));
  for (size_t i = 0; i < loud.size(); ++i) {
    if (std::abs(loud[i]) < 1000) continue;
    ASSERT_NEAR(o0[i], faint[i] * (double(o1[i]) / loud[i]), 1.0) << i;
  }
}

// Equal input levels at two points with different outputs: the zero-width segment is flat, so a
// level above it keeps the segment's output instead of a runaway gain.
TEST(RecordDrc, ZeroWidthSegmentIsFlat) {
  record_drc_params p = defaults();
  const int16_t old_level[6] = {-100, -100, -472, -792, -960, -1280};
  const int16_t new_level[6] = {-50, -90, -174, -528, -736, -1200};
  std::memcpy(p.old_level, old_level, sizeof(old_level));
  std::memcpy(p.new_level, new_level, sizeof(new_level));
  Drc drc(1, 1, p);
  const double peak = 32767.0 * std::pow(10.0, -3.0 / 20);
  drc.run(sine(peak, 100, 16000, 16000 * 2));
  EXPECT_NEAR(drc.state.gain_db16, -90 - level16(peak), 3);
}

TEST(RecordDrc, FirstFrameTakesItsTargetAtOnce) {
  Drc drc(1, 1);
  const double peak = 3277;
  drc.run(sine(peak, 100, 16000, 160));
  EXPECT_NEAR(drc.state.gain_db16, curve_model(defaults(), level16(peak)) - level16(peak), 3);
}

TEST(RecordDrc, Checks) {
  record_drc_state s;
  EXPECT_EQ(record_record_vocis_drc_init(nullptr, 1, 1), -1);
  for (int rate : {0, 3}) EXPECT_EQ(record_record_vocis_drc_init(&s, rate, 1), -2);
  for (int channels : {0, 5}) EXPECT_EQ(record_record_vocis_drc_init(&s, 1, channels), -8);
  ASSERT_EQ(record_record_vocis_drc_init(&s, 2, 2), 0);
  EXPECT_EQ(s.frame_len, 480);
  struct Case {
    const char* name;
    void (*change)(record_drc_params&);
    int32_t code;
  } cases[] = {
      {"detect_gain -41", [](record_drc_params& p) { p.detect_gain = -41; }, -4},
      {"detect_gain 121", [](record_drc_params& p) { p.detect_gain = 121; }, -4},
      {"detect_gain -40", [](record_drc_params& p) { p.detect_gain = -40; }, 0},
      {"fall 9", [](record_drc_params& p) { p.detect_fall_time = 9; }, -5},
      {"rise 127", [](record_drc_params& p) { p.detect_rise_time = 127; }, -5},
      {"attack 9", [](record_drc_params& p) { p.attack_time = 9; }, -5},
      {"release 127", [](record_drc_params& p) { p.release_time = 127; }, -5},
      {"old rises", [](record_drc_params& p) { p.old_level[3] = -400; }, -6},
      {"new rises", [](record_drc_params& p) { p.new_level[2] = 0; }, -6},
      {"old above 0", [](record_drc_params& p) { p.old_level[0] = 1; }, -6},
      {"last below -1440", [](record_drc_params& p) { p.new_level[5] = -1441; }, -6},
      {"equal points", [](record_drc_params& p) { p.old_level[1] = 0; }, 0},
      {"closing point anywhere", [](record_drc_params& p) { p.old_level_end = 5000; }, 0},
  };
  for (const Case& c : cases) {
    record_drc_params p = defaults();
    c.change(p);
    EXPECT_EQ(record_record_vocis_drc_set_params(&s, &p), c.code) << c.name;
  }
  const record_drc_params p = defaults();
  EXPECT_EQ(record_record_vocis_drc_set_params(nullptr, &p), -1);
  EXPECT_EQ(record_record_vocis_drc_set_params(&s, nullptr), -3);
  ASSERT_EQ(record_record_vocis_drc_set_params(&s, &p), 0);
  EXPECT_EQ(s.gain_db16, 16);
  record_drc_params got;
  EXPECT_EQ(record_record_vocis_drc_get_params(&s, &got), 0);
  EXPECT_EQ(std::memcmp(&got, &p, sizeof(p)), 0);
  EXPECT_EQ(record_record_vocis_drc_get_params(nullptr, &got), -1);
  EXPECT_EQ(record_record_vocis_drc_get_params(&s, nullptr), -3);

  std::vector<int32_t> in(480, 100);
  std::vector<int16_t> out(480, 7);
  const int32_t* i = in.data();
  int16_t* o = out.data();
  EXPECT_EQ(record_record_vocis_drc_apply(nullptr, 0, i, i, i, i, o, o, o, o), -1);
  EXPECT_EQ(record_record_vocis_drc_apply(&s, 0, nullptr, i, i, i, o, o, o, o), -9);
  EXPECT_EQ(record_record_vocis_drc_apply(&s, 0, i, i, i, i, nullptr, o, o, o), -10);
  EXPECT_EQ(record_record_vocis_drc_apply(&s, 0, i, nullptr, i, i, o, o, o, o), -9);
  EXPECT_EQ(record_record_vocis_drc_apply(&s, 0, i, i, i, i, o, nullptr, o, o), -10);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 7; }));
  EXPECT_EQ(s.frame_count, 0u);
  EXPECT_EQ(record_record_vocis_drc_apply(&s, 0, i, i, nullptr, nullptr, o, o, nullptr, nullptr),
            0);
  int32_t factor = 0;
  EXPECT_EQ(record_record_vocis_drc_apply1(&s, 0, i, i, nullptr, nullptr, o, o, nullptr, nullptr,
                                           &factor),
            0);
  EXPECT_GT(factor, 32768);  // a quiet signal is raised
  EXPECT_EQ(record_record_vocis_drc_check_mem(&s), 0);
  EXPECT_EQ(record_record_vocis_drc_check_mem(nullptr), -1);
  s.tail_guard = 0;
  EXPECT_EQ(record_record_vocis_drc_check_mem(&s), -11);
  EXPECT_EQ(record_record_vocis_drc_apply(&s, 0, i, i, i, i, o, o, o, o), -11);
  s.tail_guard = RECORD_DRC_GUARD;
  s.head_guard = 1;
  EXPECT_EQ(record_record_vocis_drc_apply(&s, 0, i, i, i, i, o, o, o, o), -11);

  const char* version = nullptr;
  EXPECT_EQ(record_record_vocis_drc_get_version(&version), 0);
  EXPECT_EQ(std::string(version), "rvds4.0");
  EXPECT_EQ(record_record_vocis_drc_get_version(nullptr), -7);
}

}  // namespace
