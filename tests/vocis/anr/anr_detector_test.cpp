#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/vocis/anr/anr_reference.h"
#include "vocis/anr/src_lib/inc/vocis_ipc_anr.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"

namespace {

using namespace vocis::anr;

tonal_state fresh_tonal() {
  tonal_state t{};
  t.sum_ref = 0x158000;
  t.theta_max = 0x160000;
  t.theta_min = 0x140000;
  return t;
}

// Bin powers of bins 12..75 with peaks every `spacing` bins (a chord), or noise-like powers.
std::vector<int32_t> chord_powers(int spacing, std::mt19937& rng, double jitter) {
  std::uniform_real_distribution<double> u(1 - jitter, 1 + jitter);
  std::vector<int32_t> p(kTonalBins);
  for (int k = 0; k < kTonalBins; ++k) {
    const double d = std::fmod(k + 12, spacing);
    const double shape = std::exp(-std::min(d, spacing - d) * 1.2);
    p[k] = static_cast<int32_t>((1000 + 4000000 * shape) * u(rng));
  }
  return p;
}
std::vector<int32_t> noise_powers(std::mt19937& rng) {
  std::exponential_distribution<double> e(1.0);
  std::vector<int32_t> p(kTonalBins);
  for (int32_t& v : p) v = static_cast<int32_t>(100000 * e(rng)) + 1;
  return p;
}

TEST(AnrTonal, HeldChordIsMusicAndNoiseIsNot) {
  std::mt19937 rng(5);
  tonal_state chord = fresh_tonal(), noise = fresh_tonal();
  int chord_hits = 0, noise_hits = 0;
  for (int frame = 1; frame <= 300; ++frame) {
    const int c = vocis_ipc_anr_tonal_stab_det(chord, chord_powers(7, rng, 0.05).data());
    const int n = vocis_ipc_anr_tonal_stab_det(noise, noise_powers(rng).data());
    if (frame > 100) chord_hits += c, noise_hits += n;
  }
  EXPECT_EQ(chord_hits, 200);
  EXPECT_EQ(noise_hits, 0);
  EXPECT_EQ(chord.latch, 1);
  EXPECT_GT(*std::max_element(chord.smoothed, chord.smoothed + kTonalBins), 31130);
  EXPECT_EQ(noise.theta, 0x160000);  // a low stability sum pushes the threshold to its top
  EXPECT_EQ(noise.latch, 0);
}

// The per-segment deviations and correlations against the plain rendering, at the talk
// detector's 64 bins and the record one's 128: log spectra of a level, wrapping ones, and ones
// with segments longer than 63 bins; the previous deviations as the detector leaves them, or
// any 16-bit values, whose sums saturate.
TEST(AnrTonal, SegmentStabilityMatchesThePlainRendering) {
  std::mt19937 rng(51);
  std::uniform_int_distribution<int> level(8000, 12000), any(-32768, 32767), noise(-300, 300);
  for (const int n : {64, 128})
    for (int kind = 0; kind < 6; ++kind)
      for (int frame = 0; frame < 40; ++frame) {
        const size_t bins = static_cast<size_t>(n);
        std::vector<int16_t> l(bins), prev(bins);
        for (int k = 0; k < n; ++k)
          l[size_t(k)] =
              static_cast<int16_t>(kind == 1   ? any(rng)
                                   : kind == 3 ? 20 * std::abs(k - n / 2) + noise(rng) / 30
                                               : level(rng));
        for (int k = 0; k < n; ++k)
          prev[size_t(k)] = static_cast<int16_t>(kind == 2        ? any(rng)
                                                 : frame % 5 == 4 ? -32768
                                                                  : any(rng) >> 3);
        // A plateau between two minima: large deviations, and the previous ones at the extreme
        // of the same sign (kind 4) or the opposite (kind 5), so that their products' sum
        // saturates either way.
        if (kind >= 4) {
          for (int k = 0; k < n; ++k) l[size_t(k)] = static_cast<int16_t>(30000 - frame);
          l[0] = l[bins - 1] = 0;
          l[bins / 2] = static_cast<int16_t>(frame * 100);
          std::fill(prev.begin(), prev.end(), int16_t(kind == 4 ? 32767 : -32768));
        }
        std::vector<int16_t> dev(bins), stab(bins), want_dev(bins), want_stab(bins);
        tonal_segment_stability(l.data(), prev.data(), n, dev.data(), stab.data());
        anr_ref::segment_stability(l.data(), prev.data(), n, want_dev.data(), want_stab.data());
        ASSERT_EQ(dev, want_dev) << "n " << n << " kind " << kind << " frame " << frame;
        ASSERT_EQ(stab, want_stab) << "n " << n << " kind " << kind << " frame " << frame;
      }
}

// The decision: after more than 15 candidate frames a hold of 5, after more than 60 a latched
// hold of 20; with an empty history the result then drops.
TEST(AnrTonal, RunHoldAndLatch) {
  struct Case {
    int candidates, ones_after;
    bool latched;
  };
  for (const Case& c : {Case{15, 0, false}, Case{16, 5, false}, Case{60, 5, false},
                        Case{61, 20, true}, Case{200, 20, true}}) {
    tonal_state t = fresh_tonal();
    for (int n = 0; n < c.candidates; ++n) ASSERT_EQ(tonal_decide(t, true), 1);
    EXPECT_EQ(t.latch, c.latched) << c.candidates;
    int ones = 0;
    while (tonal_decide(t, false) == 1) ++ones;
    EXPECT_EQ(ones, c.ones_after) << c.candidates;
    EXPECT_EQ(t.latch, 0);
    EXPECT_EQ(t.run, 0);
  }
  tonal_state t = fresh_tonal();
  std::fill(t.history, t.history + kTonalHistory, 1);
  t.history[0] = t.history[1] = 0;
  EXPECT_EQ(tonal_decide(t, false), 1);  // 38 of 40 recent frames were peaky
  t.history[2] = 0;
  EXPECT_EQ(tonal_decide(t, false), 0);
}

struct BandVad {
  band_vad_state v{};
  int frame = 0;
  void run(const std::vector<int32_t>& m, int16_t bias = 0) {
    vocis_ipc_anr_vad3_subband(v, m.data(), kMaxBands, ++frame, bias);
  }
};

TEST(AnrBandVad, SteadyBandsAreNotSpeechAndARiseIs) {
  BandVad b;
  const std::vector<int32_t> steady(kMaxBands, 1000);
  for (int n = 0; n < 60; ++n) b.run(steady);
  for (int i = 0; i < kMaxBands; ++i) EXPECT_EQ(b.v.p[i], 0) << i;
  EXPECT_EQ(b.v.minimum[10], 1000);

  std::vector<int32_t> rise = steady;
  for (int i = 8; i < 14; ++i) rise[i] = 4000;
  b.run(rise);
  for (int i = 9; i < 13; ++i) EXPECT_EQ(b.v.p[i], 32767) << i;
  for (int i : {0, 5, 20, 29}) EXPECT_EQ(b.v.p[i], 0) << i;

  // A small rise: d2 = 300 below half the minimum gives a graded value d2 / (0.56 Mn) in Q16.
  std::vector<int32_t> small = steady;
  small[20] = 1300;
  b.run(small);
  const double expected = 300.0 / ((1000 * 18366) >> 15) * 65536;
  EXPECT_NEAR(b.v.p[20], std::min(expected, 32767.0), 2);
}

// The minimum follows the lowest smoothed value of the last 8 sub-windows of 15 frames.
TEST(AnrBandVad, MinimumForgetsAfterEightSubWindows) {
  BandVad b;
  std::vector<int32_t> quiet(kMaxBands, 500), loud(kMaxBands, 3000);
  for (int n = 0; n < 30; ++n) b.run(quiet);
  EXPECT_EQ(b.v.minimum[3], 500);
  int frames = 0;
  while (b.v.minimum[3] < 2000 && frames < 400) b.run(loud), ++frames;
  EXPECT_GT(frames, 7 * 15);
  EXPECT_LE(frames, 9 * 15);
}

TEST(AnrBandVad, FloorBiasLowersTheHighBands) {
  std::vector<int32_t> steady(kMaxBands, 1000), burst(kMaxBands, 1600);
  BandVad plain, biased;
  for (int n = 0; n < 40; ++n) plain.run(steady), biased.run(steady, 1024);
  plain.run(burst);
  biased.run(burst, 1024);
  for (int i = 0; i < kMaxBands; ++i) EXPECT_EQ(plain.v.p[i], 32767) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(biased.v.p[i], 32767) << i;  // + 64 each frame
  for (int i = 20; i < kMaxBands; ++i) {
    EXPECT_EQ(biased.v.p[i], 0) << i;
    EXPECT_GE(biased.v.minimum[i], 1000 + 1024) << i;
  }
}

struct FrameVad {
  explicit FrameVad(uint8_t music = 1) {
    p = g_vocis_anr_params.params;
    p.music_probe_switch = music;
  }
  int run(const std::vector<int32_t>& m, int tonal = 0) {
    return vocis_ipc_anr_vad1_frame(v, m.data(), tonal, ++frame, p);
  }
  frame_vad_state v{};
  vocis_anr_params p;
  int frame = 0;
};

std::vector<int32_t> jittered(int32_t level, std::mt19937& rng) {
  std::uniform_int_distribution<int32_t> d(-level / 20, level / 20);
  std::vector<int32_t> m(kMaxBands);
  for (int32_t& v : m) v = level + d(rng);
  return m;
}

TEST(AnrFrameVad, StationaryNoiseIsNoiseFromThe50thFrame) {
  std::mt19937 rng(9);
  FrameVad d;
  for (int n = 1; n <= 120; ++n) EXPECT_EQ(d.run(jittered(20000, rng)), n >= 50 ? 1 : 0) << n;
  // A frame far from the learned profile is speech; frames that stay far stall the run
  // counter, and the guard resets it, so noise must be seen 50 frames again.
  const std::vector<int32_t> loud(kMaxBands, 400000);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(d.run(loud), 0);
  EXPECT_EQ(d.v.run, 0);
  EXPECT_EQ(d.run(jittered(20000, rng)), 0);
}

TEST(AnrFrameVad, PowerLimit) {
  std::vector<int32_t> p99(kMaxBands, 1), p100(kMaxBands, 1);
  p99[0] = 9 * 512, p99[1] = 3 * 512, p99[2] = 3 * 512;  // (2 * (81 + 9 + 9)) >> 1 = 99
  p100[0] = 10 * 512;
  FrameVad a, b;
  for (int n = 1; n <= 200; ++n) {
    ASSERT_EQ(a.run(p99), 1) << n;
    ASSERT_EQ(b.run(p100), 0) << n;
  }
}

TEST(AnrFrameVad, MusicEnergyAndHoldOnlyWithTheSwitch) {
  std::mt19937 rng(2);
  FrameVad on(1), off(0);
  for (int n = 0; n < 20; ++n) on.run(jittered(30000, rng), 1), off.run(jittered(30000, rng), 1);
  EXPECT_GT(on.v.music_energy, 0);
  EXPECT_EQ(on.v.music_frames, 20);
  on.run(jittered(30000, rng), 0);
  off.run(jittered(30000, rng), 0);
  EXPECT_EQ(on.v.music_hold, 400);
  EXPECT_EQ(on.v.music_frames, 0);
  EXPECT_EQ(off.v.music_energy, 0);
  EXPECT_EQ(off.v.music_hold, 0);
  EXPECT_EQ(off.v.music_frames, 0);

  // Music held for longer than an int16 counts: the counter stops at its top, the hold at 0,
  // so neither wraps into a long false hold or a lost one.
  on.v.music_frames = 32767;
  on.v.music_hold = 0;
  on.run(jittered(30000, rng), 1);
  EXPECT_EQ(on.v.music_frames, 32767);
  EXPECT_EQ(on.v.music_hold, 0);
  on.run(jittered(30000, rng), 0);
  EXPECT_EQ(on.v.music_hold, 400);
}

// Late in a run, a quiet scene at the learned noise level counts as noise even when a frame
// looks a little louder; a loud learned noise asks for the fast band-0 update.
TEST(AnrFrameVad, LevelTestsAfterFrame500) {
  std::mt19937 rng(4);
  FrameVad loud;
  for (int n = 0; n < 520; ++n) loud.run(jittered(3000000, rng));
  EXPECT_EQ(loud.v.band0_fast, 1);
  FrameVad quiet;
  for (int n = 0; n < 520; ++n) quiet.run(jittered(2000, rng));
  EXPECT_EQ(quiet.v.band0_fast, 0);
}

}  // namespace
