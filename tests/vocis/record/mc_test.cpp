#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "vocis/record/src_lib/src_mc/vocis_mc_api.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_process.h"

namespace {

// The record library's defaults.
constexpr record_mc_params kDefaults = {
    50, 18, -40, -58, {0x88, 0x88, 0x88}, {0xAA, 0x66, 0x66}, 0x07, {64, 32}, 0x07, 0};

// What one microphone hears in one frame.
enum class Mic { kSilent, kVoice, kQuietVoice, kNoise, kFaintNoise };

// A voiced sound: 200 Hz and its harmonics to 3.8 kHz, about -20 dBFS, phase-continuous across
// frames. Noise is white and seeded per frame and microphone.
std::vector<int16_t> sound(Mic kind, int frame, int mic, int n, double rate) {
  std::vector<int16_t> x(size_t(n), 0);
  if (kind == Mic::kVoice || kind == Mic::kQuietVoice) {
    const double scale = kind == Mic::kVoice ? 1.0 : 0.1;
    for (int i = 0; i < n; ++i) {
      const double t = (double(frame) * n + i) / rate;
      double v = 0;
      for (int h = 1; h <= 19; ++h) v += std::sin(2 * std::numbers::pi * 200 * h * t + 0.7 * h);
      x[size_t(i)] = static_cast<int16_t>(std::lround(scale * 900 * v));
    }
  } else if (kind == Mic::kNoise || kind == Mic::kFaintNoise) {
    std::mt19937 rng(unsigned(frame * 7 + mic));
    std::normal_distribution<double> g(0.0, kind == Mic::kNoise ? 3000.0 : 30.0);
    for (auto& v : x) v = static_cast<int16_t>(std::lround(g(rng)));
  }
  return x;
}

struct Phase {
  int frames;
  Mic mic0, mic1, mic2 = Mic::kVoice, mic3 = Mic::kVoice;
};

struct Check {
  record_mc_state state;
  std::vector<int16_t> results;  // one per frame
  int rate_index;
  int mic_count;
  explicit Check(int rate = 1, const record_mc_params& p = kDefaults, int mics = 2)
      : rate_index(rate), mic_count(mics) {
    EXPECT_EQ(record_record_vocis_mc_init(&state, rate), 0);
    EXPECT_EQ(record_record_vocis_mc_set_params(&state, &p), 0);
  }
  void run(const std::vector<Phase>& phases) {
    const int n = rate_index == 2 ? 480 : 160;
    const double rate = rate_index == 2 ? 48000 : 16000;
    std::vector<int16_t> work(RECORD_MC_WORK_BYTES / 2);
    for (const Phase& p : phases) {
      for (int f = 0; f < p.frames; ++f) {
        const int frame = int(results.size());
        const Mic kinds[4] = {p.mic0, p.mic1, p.mic2, p.mic3};
        std::vector<int16_t> frames[4];
        const int16_t* mics[4] = {};
        for (int m = 0; m < mic_count; ++m) {
          frames[m] = sound(kinds[m], frame, m, n, rate);
          mics[m] = frames[m].data();
        }
        int16_t result = 99;
        ASSERT_EQ(record_record_vocis_mc_apply(&state, mics, 1, mic_count, &result, 0, work.data()),
                  0);
        results.push_back(result);
      }
    }
  }
  int first(int16_t code, int from = 0) const {
    for (size_t i = size_t(from); i < results.size(); ++i)
      if (results[i] == code) return int(i);
    return -1;
  }
  bool all(int16_t code, int from, int to) const {
    for (int i = from; i < to; ++i)
      if (results[size_t(i)] != code) return false;
    return true;
  }
};

// Pairs of microphones over 300 frames: what the check reports at the end and from which frame.
TEST(RecordMc, MicrophonePairs) {
  struct Case {
    const char* name;
    Mic mic0, mic1;
    int16_t code;
    int from, to;  // the first frame with the code lies in from .. to
  } cases[] = {
      {"healthy, identical", Mic::kVoice, Mic::kVoice, 0, 0, 0},
      {"healthy, identical noise", Mic::kNoise, Mic::kNoise, 0, 0, 0},
      {"healthy, 20 dB apart", Mic::kVoice, Mic::kQuietVoice, 0, 0, 0},
      {"microphone 1 dead", Mic::kVoice, Mic::kSilent, -7, 50, 60},
      {"microphone 1 near silent", Mic::kVoice, Mic::kFaintNoise, -7, 50, 60},
      {"microphone 0 dead", Mic::kSilent, Mic::kVoice, -2, 75, 86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    check.run({{300, c.mic0, c.mic1}});
    const int at = check.first(c.code);
    EXPECT_GE(at, c.from);
    EXPECT_LE(at, c.to);
    EXPECT_TRUE(check.all(0, 0, at));
    EXPECT_TRUE(check.all(c.code, at, 300));
  }
}

// At 48 kHz (through the 48 -> 16 kHz reduction): a dead microphone 1 confirms -7 as soon as
// slots B and C (both microphone 1) reach hold_frames together; a dead microphone 0 pends its -2
// for the countdown of 25 frames first.
TEST(RecordMc, DeadMicrophoneAt48kHz) {
  Check second(2);
  second.run({{200, Mic::kVoice, Mic::kSilent}});
  const int at = second.first(-7);
  EXPECT_GE(at, 50);
  EXPECT_LE(at, 60);
  EXPECT_TRUE(second.all(-7, at, 200));
  Check first(2);
  first.run({{200, Mic::kSilent, Mic::kVoice}});
  const int pending = first.first(-2);
  EXPECT_GE(pending, 50 + 25);
  EXPECT_LE(pending, 60 + 26);
  EXPECT_TRUE(first.all(0, 0, pending));
}

// Three microphones map to slots A = 0, B = 2, C = 1; a fourth is slot D, kept but not judged.
TEST(RecordMc, ThreeAndFourMicrophones) {
  struct Case {
    const char* name;
    int mics;
    Mic mic1, mic2, mic3;
    int16_t code;
  } cases[] = {
      {"three, microphone 2 dead", 3, Mic::kVoice, Mic::kSilent, Mic::kVoice, -3},
      {"three, microphone 1 dead", 3, Mic::kSilent, Mic::kVoice, Mic::kVoice, -4},
      {"three, 1 and 2 dead", 3, Mic::kSilent, Mic::kSilent, Mic::kVoice, -7},
      {"four, microphone 3 dead", 4, Mic::kVoice, Mic::kVoice, Mic::kSilent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check(1, kDefaults, c.mics);
    check.run({{200, Mic::kVoice, c.mic1, c.mic2, c.mic3}});
    EXPECT_EQ(check.results.back(), c.code);
  }
}

// A microphone whose noise reference, learnt while it heard its own background, lies far above
// what it hears once suspected: the single code is cancelled when its countdown ends.
TEST(RecordMc, SingleCodeCancelledByTheNoiseReference) {
  Check check;
  // Each hold + countdown (about 76 frames) ends in a cancel; three of them here.
  check.run({{100, Mic::kFaintNoise, Mic::kFaintNoise}, {240, Mic::kSilent, Mic::kVoice}});
  EXPECT_TRUE(check.all(0, 0, 340));
  EXPECT_EQ(check.state.confirmations, 0);
  EXPECT_GT(check.state.slot_ref[0], check.state.suspect_level[0] + 5 * 32768);
}

// Unvoiced sound (white noise, one microphone 30 dB down): the level-difference detector keeps
// its last code, 0 here, whatever the levels say.
TEST(RecordMc, UnvoicedInputKeepsTheLastCode) {
  Check check;
  check.run({{300, Mic::kNoise, Mic::kFaintNoise}});
  EXPECT_TRUE(check.all(0, 0, 300));
  Check after;
  after.run({{100, Mic::kVoice, Mic::kSilent}, {200, Mic::kNoise, Mic::kFaintNoise}});
  const int at = after.first(-7);
  ASSERT_GT(at, 0);
  EXPECT_TRUE(after.all(-7, at, 300));
}

// 50 calm frames release the active code; a second confirmation latches it until init.
TEST(RecordMc, ReleaseThenLatch) {
  Check check;
  check.run({{100, Mic::kVoice, Mic::kSilent}, {200, Mic::kVoice, Mic::kVoice}});
  const int confirmed = check.first(-7);
  ASSERT_GT(confirmed, 0);
  const int released = check.first(0, confirmed);
  // The counters fall by 5 a frame from at most 100, then 51 calm frames.
  ASSERT_GT(released, 100 + 51);
  EXPECT_LE(released, 100 + 100 / 5 + 51 + 5);
  EXPECT_TRUE(check.all(0, released, 300));
  check.run({{100, Mic::kVoice, Mic::kSilent}, {300, Mic::kVoice, Mic::kVoice}});
  const int again = check.first(-7, 300);
  ASSERT_GT(again, 300);
  EXPECT_TRUE(check.all(-7, again, 700));  // latched: healthy sound no longer releases it
  EXPECT_EQ(check.state.confirmations, 2);
  ASSERT_EQ(record_record_vocis_mc_init(&check.state, 1), 0);
  ASSERT_EQ(record_record_vocis_mc_set_params(&check.state, &kDefaults), 0);
  check.run({{50, Mic::kVoice, Mic::kVoice}});
  EXPECT_TRUE(check.all(0, 700, 750));
}

// The band detector alone: the silent microphone's upper bands vote it faulty once its counters
// pass 50 voiced frames; the bit masks name the slots (1 = A, 2 = B, 4 = C).
TEST(RecordMc, BandDetectorMasks) {
  record_mc_params p = kDefaults;
  p.detector_mask = 0x70;
  struct Case {
    Mic mic0, mic1;
    int16_t code;
  } cases[] = {{Mic::kVoice, Mic::kSilent, 6},
               {Mic::kSilent, Mic::kVoice, 1},
               {Mic::kVoice, Mic::kVoice, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Check check(1, p);
    check.run({{150, c.mic0, c.mic1}});
    const int at = check.first(c.code);
    ASSERT_GE(at, 0);
    if (c.code != 0) {
      EXPECT_GE(at, 50);
      EXPECT_LE(at, 60);
      EXPECT_TRUE(check.all(0, 0, at));
    }
    EXPECT_TRUE(check.all(c.code, at, 150));
  }
}

TEST(RecordMc, ErrorProcessingCopiesTheGoodMicrophone) {
  struct Case {
    int32_t result;
    int copied;  // 0: frame 1 over 0, 1: frame 0 over 1, -1: nothing
  } cases[] = {{1, 0},  {3, 0},  {-2, 0}, {-5, 0},  {4, 1},   {6, 1},   {-4, 1},
               {-7, 1}, {0, -1}, {2, -1}, {-3, -1}, {-6, -1}, {-9, -1}, {5, -1}};
  for (const Case& c : cases) {
    std::vector<int16_t> f0(160, 1), f1(160, 2);
    record_record_vocis_voice_mic_err_porc(c.result, 0, f0.data(), f1.data(), nullptr, 2, 160);
    const int16_t want0 = c.copied == 0 ? 2 : 1, want1 = c.copied == 1 ? 1 : 2;
    EXPECT_EQ(f0, std::vector<int16_t>(160, want0)) << c.result;
    EXPECT_EQ(f1, std::vector<int16_t>(160, want1)) << c.result;
  }
  std::vector<int16_t> f0(160, 1), f1(160, 2);
  record_record_vocis_voice_mic_err_porc(-7, 0, f0.data(), f1.data(), nullptr, 1, 160);
  EXPECT_EQ(f1, std::vector<int16_t>(160, 2));
}

// Band levels: a tone lands in its own 1 kHz band (the high half's outputs swapped back), and
// the level reads 10 log10(mean square) - 90.3 dB + 6.02 within 1.5 dB of the filters' gain.
TEST(RecordMc, FilterBankBands) {
  for (int band = 0; band < 4; ++band) {
    const double hz = 500 + 1000 * band;
    int16_t bank[3][2] = {};
    int32_t levels[4] = {};
    std::vector<int16_t> x(80);
    for (int f = 0; f < 10; ++f) {
      for (int i = 0; i < 80; ++i)
        x[size_t(i)] = static_cast<int16_t>(
            std::lround(10000 * std::sin(2 * std::numbers::pi * hz * (f * 80 + i) / 8000)));
      record_record_vocis_mc_filter_bank(bank, x.data(), levels);
    }
    const double want = 20 * std::log10(10000 / std::sqrt(2.0) / 32768) + 6.02;
    for (int b = 0; b < 4; ++b) {
      if (b == band) {
        EXPECT_NEAR(levels[b] / 32768.0, want, 1.5) << hz;
      } else {
        EXPECT_LT(levels[b] / 32768.0, want - 15) << hz << " band " << b;
      }
    }
  }
  const int16_t zero[20] = {};
  EXPECT_EQ(record_record_vocis_anr_calc_rms(zero, 20), -2949120);
  // A constant 32768 / sqrt(2) would read -3.01 dB; 16384 reads -6.02 dB.
  std::vector<int16_t> half(20, 16384);
  EXPECT_NEAR(record_record_vocis_anr_calc_rms(half.data(), 20) / 32768.0, -6.0206, 0.01);
  for (int64_t v :
       {int64_t{0}, int64_t{1}, int64_t{99}, int64_t{100}, (int64_t{1} << 62) + 12345, INT64_MAX}) {
    // The root of any int64 is below 2^32, so these squares fit 64 unsigned bits.
    const uint64_t r = static_cast<uint64_t>(record_record_anr_sqrt_i64(v));
    EXPECT_LE(r * r, static_cast<uint64_t>(v)) << v;
    EXPECT_GT((r + 1) * (r + 1), static_cast<uint64_t>(v)) << v;
  }
}

TEST(RecordMc, Periodicity) {
  std::vector<int16_t> history(160);
  for (int i = 0; i < 160; ++i)
    history[size_t(i)] = static_cast<int16_t>(10000 * std::sin(2 * std::numbers::pi * i / 40.0));
  EXPECT_GT(record_record_vocis_mc_periodicity(history.data()), 30000);
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 8000.0);
  for (auto& v : history) v = static_cast<int16_t>(std::lround(g(rng)));
  EXPECT_LT(record_record_vocis_mc_periodicity(history.data()), 8192);
  std::fill(history.begin(), history.end(), int16_t{50});  // below the energy floor after >> 6
  EXPECT_EQ(record_record_vocis_mc_periodicity(history.data()), 0);
}

TEST(RecordMc, ChecksAndParameters) {
  record_mc_state s;
  EXPECT_EQ(record_record_vocis_mc_init(nullptr, 1), -1);
  ASSERT_EQ(record_record_vocis_mc_init(&s, 1), 0);
  struct Case {
    const char* name;
    void (*change)(record_mc_params&);
    int32_t code;
  } cases[] = {
      {"level_diff 14", [](record_mc_params& p) { p.level_diff_db = 14; }, -7},
      {"level_diff 61", [](record_mc_params& p) { p.level_diff_db = 61; }, -7},
      {"loud -46", [](record_mc_params& p) { p.loud_level_db = -46; }, -8},
      {"loud -19", [](record_mc_params& p) { p.loud_level_db = -19; }, -8},
      {"quiet -71", [](record_mc_params& p) { p.quiet_level_db = -71; }, -10},
      {"quiet -44", [](record_mc_params& p) { p.quiet_level_db = -44; }, -10},
      {"hold 19", [](record_mc_params& p) { p.hold_frames = 19; }, -9},
      {"hold 501", [](record_mc_params& p) { p.hold_frames = 501; }, -9},
      {"main 21", [](record_mc_params& p) { p.main_mic_level = 21; }, -11},
      {"order: diff before hold",
       [](record_mc_params& p) { p.level_diff_db = 0, p.hold_frames = 0; }, -7},
      {"edges", [](record_mc_params& p) { p.level_diff_db = 60, p.hold_frames = 500; }, 0},
  };
  for (const Case& c : cases) {
    record_mc_params p = kDefaults;
    c.change(p);
    EXPECT_EQ(record_record_vocis_mc_set_params(&s, &p), c.code) << c.name;
  }
  EXPECT_EQ(record_record_vocis_mc_set_params(nullptr, &kDefaults), -1);
  EXPECT_EQ(record_record_vocis_mc_set_params(&s, nullptr), -5);
  ASSERT_EQ(record_record_vocis_mc_set_params(&s, &kDefaults), 0);
  EXPECT_EQ(s.base_level_thr[0][2], -69 * 32768);
  EXPECT_EQ(s.base_diff_thr[0][3], 20 * 32768);
  EXPECT_EQ(s.base_diff_thr[1][2], 12 * 32768);
  record_mc_params got;
  EXPECT_EQ(record_record_vocis_mc_get_params(&s, &got), 0);
  EXPECT_EQ(std::memcmp(&got, &kDefaults, sizeof(got)), 0);
  EXPECT_EQ(record_record_vocis_mc_get_params(&s, nullptr), -5);
  record_mc_state wrong_rate;
  ASSERT_EQ(record_record_vocis_mc_init(&wrong_rate, 0), 0);
  EXPECT_EQ(record_record_vocis_mc_set_params(&wrong_rate, &kDefaults), -6);

  std::vector<int16_t> frame(160, 100), work(RECORD_MC_WORK_BYTES / 2);
  const int16_t* mics[4] = {frame.data(), frame.data(), nullptr, nullptr};
  int16_t result = 5;
  EXPECT_EQ(record_record_vocis_mc_apply(&s, mics, 1, 1, &result, 0, work.data()), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.frame_count, 0);
  EXPECT_EQ(record_record_vocis_mc_apply(&s, mics, 1, 3, &result, 0, work.data()), -5);
  EXPECT_EQ(record_record_vocis_mc_apply(&s, mics, 1, 2, &result, 0, nullptr), -5);
  EXPECT_EQ(record_record_vocis_mc_apply(&s, mics, 1, 2, nullptr, 0, work.data()), -5);
  for (uint32_t* guard : {&s.guard_head[0], &s.guard_middle[1], &s.guard_tail[1]}) {
    *guard = 0;
    result = 5;
    EXPECT_EQ(record_record_vocis_mc_apply(&s, mics, 1, 2, &result, 0, work.data()), -14);
    EXPECT_EQ(result, 0);
    *guard = RECORD_MC_GUARD;
  }
  EXPECT_EQ(record_record_vocis_mc_apply(&s, mics, 1, 2, &result, 0, work.data()), 0);
  EXPECT_EQ(s.frame_count, 1);
}

}  // namespace
