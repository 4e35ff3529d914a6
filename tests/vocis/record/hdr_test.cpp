#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

#include "tests/vocis/record/tone.h"
#include "vocis/record/src_lib/src_hdr/vocis_hdr_api.h"

namespace {

constexpr record_hdr_params kDefaults = {6, 20, 2, 26, 600, {0, 0, 0}};
constexpr double kStartLevel = 6774853;
constexpr double kQuiet16 = 4274643, kBottom16 = 2142397, kLoud16 = 10737418, kTop16 = 17017661;

struct Step {
  int frame;
  int step;
};

// Runs the stage over frames from make(frame index) and lists every frame with a step. The
// caller's running total (start plus every reported step, what the application is told) and the
// stage's own gain stay equal.
std::vector<Step> run(int rate_index, int start_gain, const record_hdr_params& params, int frames,
                      const std::function<std::vector<int16_t>(int)>& make,
                      int* final_gain = nullptr) {
  record_hdr_state state;
  EXPECT_EQ(record_record_vocis_hdr_init(&state, rate_index, start_gain), 0);
  EXPECT_EQ(record_record_vocis_hdr_set_params(&state, &params), 0);
  std::vector<Step> steps;
  int total = start_gain;
  for (int f = 0; f < frames; ++f) {
    const auto x = make(f);
    EXPECT_EQ(x.size(), size_t(state.frame_len));
    int8_t step = 99;
    EXPECT_EQ(record_record_vocis_hdr_apply(&state, x.data(), &step), 0);
    if (step != 0) steps.push_back({f, step});
    total += step;
    EXPECT_EQ(total, state.cur_gain_db);
  }
  if (final_gain) *final_gain = state.cur_gain_db;
  return steps;
}

std::function<std::vector<int16_t>(int)> silence(int n) {
  return [n](int) { return std::vector<int16_t>(size_t(n), 0); };
}

// A steady tone of the given peak: its block energy is the mean square peak^2 / 2.
std::function<std::vector<int16_t>(int)> steady(double peak, int n, double rate) {
  return [=](int f) {
    const double start = 2 * std::numbers::pi * 1000 * double(n) * f / rate;
    return record_test::tone(1000, rate, peak, size_t(n), start);
  };
}

// The 2 ms block at which the slow level, a 1/1024 leaky integrator starting from its start
// value and heading for target, first passes threshold (continuous model of the integrator).
double crossing_block(double target, double threshold) {
  return std::log((kStartLevel - target) / (threshold - target)) / -std::log1p(-1.0 / 1024);
}

// The block energy sum holds 5/8 of a block's mean square.
double level_of(double peak) { return peak * peak / 2 * 5 / 8; }

TEST(RecordHdr, SilenceAtTheTopOfTheRangeNeverSteps) {
  int gain = 0;
  EXPECT_TRUE(run(1, 20, kDefaults, 2000, silence(160), &gain).empty());
  EXPECT_EQ(gain, 20);
}

// From 10 dB in silence: the level decays below T_quiet, the quiet zone's count starts at -4000
// and must pass 600 ms (the level is below T_bottom by then), 2 ms per block; later rises need
// 600 ms each, until the top of the range.
TEST(RecordHdr, SilenceRaisesTheGainAfterTheReleaseHold) {
  int gain = 0;
  const auto steps = run(1, 10, kDefaults, 1200, silence(160), &gain);
  ASSERT_EQ(steps.size(), 5u);
  const double quiet_from = crossing_block(0, kQuiet16);
  ASSERT_LT(crossing_block(0, kBottom16) - quiet_from, 2300);  // very quiet before the step
  const double first_block = quiet_from + (4000 + 600) / 2;
  EXPECT_NEAR(steps[0].frame, first_block / 5, 1.5);  // measured 554, predicted 554.3
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].step, 2);
    // 301 blocks: the count restarts at 0 and must exceed 600.
    if (i > 0) {
      EXPECT_NEAR(steps[i].frame - steps[i - 1].frame, 301.0 / 5, 1.0);
    }
  }
  EXPECT_EQ(gain, 20);
}

// A loud steady tone: steps of -2 once loudness has lasted 1.5 x 26 ms (loud zone) or 26 ms
// (very loud zone), repeated at that pace until the bottom of the range.
TEST(RecordHdr, LoudToneLowersTheGainStepByStep) {
  record_hdr_params params = kDefaults;
  params.max_gain_db = 40;
  int gain = 0;
  const double peak = 29000;  // below both clip limits
  const auto steps = run(1, 40, params, 200, steady(peak, 160, 16000), &gain);
  ASSERT_EQ(steps.size(), 17u);
  EXPECT_EQ(gain, 6);
  const double loud_from = crossing_block(level_of(peak), kLoud16);
  const double top_from = crossing_block(level_of(peak), kTop16);
  ASSERT_GT(top_from - loud_from, 20);                     // the first step comes in the loud zone
  EXPECT_NEAR(steps[0].frame, (loud_from + 20) / 5, 1.5);  // measured 7, predicted 7.2
  for (const Step& s : steps) EXPECT_EQ(s.step, -2);
  // Deep in the very loud zone a step comes every 14 blocks: five gaps make 14 frames.
  EXPECT_EQ(steps[16].frame - steps[11].frame, 14);
  EXPECT_EQ(steps[11].frame - steps[6].frame, 14);
}

TEST(RecordHdr, LoudToneAt48kHzUsesItsOwnThresholds) {
  // A 10000 peak is very loud at 16 kHz, but only calm at 48 kHz (its T_loud is 50,687,940).
  EXPECT_FALSE(run(1, 20, kDefaults, 300, steady(10000, 160, 16000)).empty());
  EXPECT_TRUE(run(2, 20, kDefaults, 300, steady(10000, 480, 48000)).empty());
  EXPECT_FALSE(run(2, 20, kDefaults, 300, steady(20000, 480, 48000)).empty());
}

struct ClipCase {
  const char* name;
  int16_t value;
  int count;
  int start_gain;
  int silent_frames_before;  // let the level decay below T_quiet first
  int want_step;
};

// Clipping lowers the gain in the same frame: more than 3 samples above 30,936, or more than 5
// above 29,205 while the level is above T_quiet.
TEST(RecordHdr, ClippingStepsDownAtOnce) {
  const ClipCase cases[] = {
      {"four at 31000", 31000, 4, 10, 0, -2},
      {"four at -31000", -31000, 4, 10, 0, -2},
      {"three at 31000", 31000, 3, 10, 0, 0},
      {"four at 31000, at the bottom", 31000, 4, 6, 0, 0},
      {"six at 29500, level high", 29500, 6, 10, 0, -2},
      {"five at 29500", 29500, 5, 10, 0, 0},
      {"six at 29500, level low", 29500, 6, 20, 150, 0},
      {"four at 31000, level low", 31000, 4, 20, 150, -2},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = c.silent_frames_before + 1;
    const auto steps = run(1, c.start_gain, kDefaults, frames, [&](int f) {
      std::vector<int16_t> x(160, 0);
      if (f == frames - 1)
        for (int i = 0; i < c.count; ++i) x[size_t(10 + 25 * i)] = c.value;
      return x;
    });
    if (c.want_step == 0) {
      EXPECT_TRUE(steps.empty());
    } else {
      ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0].frame, frames - 1);
      EXPECT_EQ(steps[0].step, c.want_step);
    }
  }
}

TEST(RecordHdr, GainOutsideTheRangeIsWalkedBack) {
  int gain = 0;
  auto steps = run(1, 30, kDefaults, 20, silence(160), &gain);
  ASSERT_EQ(steps.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(steps[size_t(i)].frame, i);
  for (const Step& s : steps) EXPECT_EQ(s.step, -2);
  EXPECT_EQ(gain, 20);
  steps = run(1, 1, kDefaults, 20, silence(160), &gain);
  ASSERT_EQ(steps.size(), 3u);
  for (const Step& s : steps) EXPECT_EQ(s.step, 2);
  EXPECT_EQ(gain, 7);
}

TEST(RecordHdr, ChecksAndParameters) {
  record_hdr_state state;
  EXPECT_EQ(record_record_vocis_hdr_init(nullptr, 1, 0), -1);
  EXPECT_EQ(record_record_vocis_hdr_init(&state, 3, 0), -5);
  EXPECT_EQ(record_record_vocis_hdr_init(&state, -1, 0), -5);
  ASSERT_EQ(record_record_vocis_hdr_init(&state, 0, 12), 0);
  EXPECT_EQ(state.frame_len, 80);
  EXPECT_EQ(state.magic, 0x48445249u);
  struct Case {
    const char* name;
    record_hdr_params params;
    int32_t code;
  } cases[] = {
      {"step 0", {6, 20, 0, 26, 600, {}}, -6},     {"step 4", {6, 20, 4, 26, 600, {}}, -6},
      {"step -1", {6, 20, -1, 26, 600, {}}, -6},   {"attack -1", {6, 20, 2, -1, 600, {}}, -7},
      {"release -1", {6, 20, 2, 26, -1, {}}, -8},  {"min above max", {21, 20, 2, 26, 600, {}}, -9},
      {"step 3, holds 0", {6, 6, 3, 0, 0, {}}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(record_record_vocis_hdr_set_params(&state, &c.params), c.code) << c.name;
  record_hdr_params params = kDefaults;
  params.attack_hold_ms = 27;
  params.reserved[1] = 5;
  ASSERT_EQ(record_record_vocis_hdr_set_params(&state, &params), 0);
  EXPECT_EQ(state.hold_limit[1], 40);
  EXPECT_EQ(state.hold_limit[3], 900);
  record_hdr_params got;
  std::memset(&got, 0x55, sizeof(got));
  ASSERT_EQ(record_record_vocis_hdr_get_params(&state, &got), 0);
  params.reserved[1] = 0;
  EXPECT_EQ(std::memcmp(&got, &params, sizeof(got)), 0);
  EXPECT_EQ(state.cur_gain_db, 12);

  std::vector<int16_t> x(80, 0);
  int8_t step = 7;
  EXPECT_EQ(record_record_vocis_hdr_set_params(nullptr, &params), -1);
  EXPECT_EQ(record_record_vocis_hdr_set_params(&state, nullptr), -4);
  EXPECT_EQ(record_record_vocis_hdr_get_params(&state, nullptr), -4);
  EXPECT_EQ(record_record_vocis_hdr_apply(nullptr, x.data(), &step), -1);
  EXPECT_EQ(record_record_vocis_hdr_apply(&state, nullptr, &step), -3);
  EXPECT_EQ(record_record_vocis_hdr_apply(&state, x.data(), nullptr), 0);
  state.magic ^= 1;
  EXPECT_EQ(record_record_vocis_hdr_apply(&state, x.data(), &step), -2);
  EXPECT_EQ(record_record_vocis_hdr_set_params(&state, &params), -2);
  EXPECT_EQ(record_record_vocis_hdr_get_params(&state, &got), -2);
  EXPECT_EQ(step, 7);
}

}  // namespace
