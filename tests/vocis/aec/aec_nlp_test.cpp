// The suppressor's edge cases and the comfort noise: the noise added per bin, the floor the
// estimator keeps, the level that comes out of the synthesis, the high-band cut, the mute and the
// divergence guard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "tests/vocis/aec/echo_scenario.h"
#include "vocis/aec/src_lib/inc/vocis_aec.h"
#include "vocis/aec/src_lib/src/common/aec_nlp.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"
#include "vocis/aec/src_lib/src/common/aec_sub_api.h"

namespace {

using namespace vocis::aec::test;
using vocis::aec::SubState;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A block processor set up at one rate; comfort noise on.
struct Processor {
  explicit Processor(uint8_t rate_index)
      : state(static_cast<SubState*>(std::aligned_alloc(8, sizeof(SubState)))) {
    vocis_aec_params p = g_vocis_aec_params;
    p.rate_index = rate_index;
    if (rate_index == 0) p.echo_band_high2 = 60;
    EXPECT_EQ(vocis_aec_sub_init(state.get(), &p, 0), 0);
  }
  SubState& s() { return *state; }
  std::unique_ptr<SubState, FreeDeleter> state;
};

using Words = std::vector<int32_t>;
constexpr size_t kWords = 2 * vocis::aec::kBinWords + 8;

double magnitude(const Words& v, int k) { return std::hypot(double(v[2 * k]), v[2 * k + 1]); }

// The ITU-T G.729 generator, one draw per block: the table offset r = seed & 127.
int16_t next_seed(int16_t seed) { return static_cast<int16_t>(seed * 31821 + 13849); }

// Bins whose floor m = 2^30 * 2^-q (q odd and even), gains 0, 1/2, 32767 and 0; zero spectrum in.
struct NoiseCase {
  int bin;
  int16_t gain;
  int16_t exponent;
};
constexpr NoiseCase kNoiseBins[] = {{1, 0, 6}, {2, 16384, 6}, {3, 32767, 6}, {9, 0, 7}};

void set_floor(SubState& s, int bin, int16_t exponent) {
  s.noise_floor[bin] = 1 << 30;
  s.q_noise_floor[bin] = exponent;
}

// Noise of sqrt(m) * 2^s * sqrt(1 - g^2) with the phase of table entry r + k; nothing in bin 0.
TEST(AecComfortNoise, LevelPerBinFollowsTheFloorAndTheGain) {
  for (uint8_t ri : {0, 1}) {
    Processor p(ri);
    SubState& s = p.s();
    s.noise_block_count = 251;
    std::vector<int16_t> gain(vocis::aec::kBinWords, 0);
    for (int k = 0; k <= s.last_bin; ++k) set_floor(s, k, 6);
    for (const NoiseCase& c : kNoiseBins) gain[c.bin] = c.gain, set_floor(s, c.bin, c.exponent);
    const Words e(kWords, 0);
    int16_t seed = 0x5555;
    for (int block = 0; block < 3; ++block) {
      Words out(kWords, 7);
      vocis_aec_comfort_noise(&s, gain.data(), e.data(), out.data());
      seed = next_seed(seed);
      const int r = seed & 127;
      EXPECT_EQ(out[0], 0);
      EXPECT_EQ(out[1], 0);
      for (const NoiseCase& c : kNoiseBins) {
        SCOPED_TRACE(c.bin);
        const double g = c.gain / 32768.0;
        const double expected = std::sqrt(std::ldexp(1.0, 30 - c.exponent)) *
                                std::ldexp(1.0, s.input_shift) * std::sqrt(1.0 - g * g);
        EXPECT_NEAR(magnitude(out, c.bin) / expected, 1.0, 0.002);
      }
      // Gain 32767 against gain 0 at the same floor: 20 log10(32768 / 256) = 42.1 dB.
      EXPECT_NEAR(db(std::pow(magnitude(out, 1) / magnitude(out, 3), 2)), 42.14, 0.05);
      for (int k = 1; k <= s.last_bin; ++k) {
        const double angle = std::atan2(-double(out[2 * k + 1]), double(out[2 * k]));
        const double table = std::atan2(double(g_vocis_aec_gas_aec_cn_sin_650[r + k]),
                                        double(g_vocis_aec_gas_aec_cn_cos_650[r + k]));
        EXPECT_NEAR(std::remainder(angle - table, 2 * M_PI), 0.0, 1e-3) << k;
      }
    }
  }
}

// No noise with the switch off, nor in the first 250 blocks of the estimator.
TEST(AecComfortNoise, OffOrTooEarlyPassesTheSpectrum) {
  Processor p(0);
  SubState& s = p.s();
  for (int k = 0; k <= s.last_bin; ++k) set_floor(s, k, 6);
  const std::vector<int16_t> gain(vocis::aec::kBinWords, 0);
  Words e(kWords, 0);
  for (size_t w = 0; w < 2 * size_t(s.last_bin + 1); ++w) e[w] = int32_t(w * 1000) - 50000;
  struct {
    int32_t count;
    int16_t on;
  } const cases[] = {{250, 1}, {100000, 0}};
  for (const auto& c : cases) {
    s.noise_block_count = c.count;
    s.params.comfort_noise = c.on;
    Words out(kWords, 7);
    vocis_aec_comfort_noise(&s, gain.data(), e.data(), out.data());
    EXPECT_TRUE(std::equal(e.begin(), e.begin() + 2 * (s.last_bin + 1), out.begin())) << c.count;
    EXPECT_EQ(s.seed, 0x5555);
  }
}

// One estimator step on one bin from a chosen near power d, S_N and floor m; the expected values
// are the smoothing rules with their constants (0.1 new / 0.9 old, 0.01 / 0.99).
struct FloorCase {
  const char* what;
  int32_t count;
  int16_t near_vad, echo_state, inactive;
  double d, sn, m;
  double sn_after, m_after;
  int16_t speech_after;  // from 100
};

const FloorCase kFloorCases[] = {
    {"start-up: m follows S_N", 5, 1, 1, 0, 1000, 100, 50, 190, 190, 107},
    {"m above S_N falls a tenth of the gap", 30, 1, 1, 0, 10, 100, 500, 91, 459.1, 94},
    {"m below S_N stays, noise-like", 30, 1, 1, 0, 100, 100, 50, 100, 50, 94},
    {"m below S_N stays, speech-like", 30, 1, 1, 0, 1000, 100, 50, 190, 50, 107},
    {"quiet near end, no echo: m rises by 0.01", 300, 0, 0, 7, 150, 100, 50, 105, 51, 94},
    {"the rise waits for 7 quiet blocks", 300, 0, 0, 6, 150, 100, 50, 105, 50, 94},
    {"the rise waits for the echo to end", 300, 0, 1, 7, 150, 100, 50, 105, 50, 94},
    {"just after near speech S_N adds d", 300, 0, 1, 3, 10, 100, 50, 101, 50, 94},
};

TEST(AecComfortNoise, FloorEstimateSteps) {
  for (const FloorCase& c : kFloorCases) {
    SCOPED_TRACE(c.what);
    Processor p(0);
    SubState& s = p.s();
    const int k = 5;
    const auto put = [](double v, int32_t& m, int16_t& q) {
      q = static_cast<int16_t>(20 - std::lround(std::log2(v)));
      m = static_cast<int32_t>(std::ldexp(v, q));
    };
    put(c.d, s.near_power[k], s.q_near_power[k]);
    put(c.sn, s.noise_smoothed[k], s.q_noise_smoothed[k]);
    put(c.m, s.noise_floor[k], s.q_noise_floor[k]);
    s.speech_count[k] = 100;
    s.noise_block_count = c.count;
    s.near_vad_flag = c.near_vad;
    s.echo_state = c.echo_state;
    s.vad_near.inactive = c.inactive;
    vocis_aec_comfort_noise_estimate(&s);
    const auto value = [](int32_t m, int16_t q) { return std::ldexp(double(m), -q); };
    EXPECT_NEAR(value(s.noise_smoothed[k], s.q_noise_smoothed[k]), c.sn_after, c.sn_after * 1e-5);
    EXPECT_NEAR(value(s.noise_floor[k], s.q_noise_floor[k]), c.m_after, c.m_after * 1e-5);
    EXPECT_EQ(s.speech_count[k], c.speech_after);
    EXPECT_EQ(s.noise_block_count, c.count + 1);
  }
}

// With the floor learnt from stationary near noise and every bin suppressed (gain 0), the comfort
// noise that comes out of the synthesis has the near noise's power: measured -1.8 dB at 8 kHz and
// -1.6 dB at 16 kHz (the floor follows the dips of the smoothed near power), the same at 30 and
// 300 rms.
TEST(AecComfortNoise, SuppressedBlocksCarryTheNearNoiseLevel) {
  for (uint8_t ri : {0, 1}) {
    for (double rms : {30.0, 300.0}) {
      Processor p(ri);
      SubState& s = p.s();
      const int b = s.block;
      const auto near = to_pcm(white_noise(300 * size_t(b), rms, 3));
      const std::vector<int16_t> far(near.size(), 0);
      std::vector<int16_t> out(near.size());
      for (size_t at = 0; at < near.size(); at += b)
        ASSERT_EQ(vocis_aec_sub_proc(&s, &near[at], &far[at], &out[at]), 0);
      std::vector<int16_t> window(2 * b);
      vocis_aec_window(2 * b, window.data());
      const std::vector<int16_t> gain(vocis::aec::kBinWords, 0);
      const Words e(kWords, 0);
      std::vector<int16_t> noise(200 * size_t(b));
      for (size_t at = 0; at < noise.size(); at += b) {
        Words synth(kWords, 0), work(vocis::aec::kMaxFft);
        vocis_aec_comfort_noise(&s, gain.data(), e.data(), synth.data());
        vocis_aec_out_put_smooth(&s, synth.data(), window.data(), work.data(), &noise[at]);
      }
      const double level = db(power(noise, b, noise.size()) / (rms * rms));
      EXPECT_NEAR(level, -1.7, 1.0) << int(ri) << " " << rms;
      EXPECT_NEAR(level, 0.0, 3.0);
    }
  }
}

// Coherence |S_ed|^2 / (S_ee S_dd) in Q15, saturating: also over an auto spectrum that is still
// zero (the far side's first block), where the ratio is far beyond any integer.
TEST(AecSuppressor, CoherenceSaturates) {
  const struct {
    double re, im, auto_power, near_power;
    int16_t expected;
  } cases[] = {
      {3, 4, 10, 5, 16384},                             // 25 / 50
      {3, 4, 5, 5, 32767},                              // 25 / 25
      {-1, -1, 0, 400, 32767},                          // over zero
      {0, 0, 0, 0, 0},         {1e-3, 0, 1e3, 1e3, 0},  // 1e-12 rounds to 0
  };
  Processor p(0);
  SubState& s = p.s();
  const auto put = [](double v, int32_t& m, int16_t& q) {
    q = v == 0 ? 36 : static_cast<int16_t>(29 - std::lround(std::log2(std::fabs(v))));
    m = static_cast<int32_t>(std::ldexp(v, q));
  };
  for (const auto& c : cases) {
    for (int k = 0; k <= s.last_bin; ++k) {
      put(c.re, s.s_ed[2 * k], s.q_ed[2 * k]);
      put(c.im, s.s_ed[2 * k + 1], s.q_ed[2 * k + 1]);
      put(c.auto_power, s.s_ee[k], s.q_ee[k]);
      put(c.near_power, s.s_dd[k], s.q_dd[k]);
    }
    std::vector<int16_t> coherence(vocis::aec::kBinWords, -7);
    vocis_aec_cross_coh(&s, coherence.data(), 0);
    for (int k = 0; k <= s.last_bin; ++k) EXPECT_EQ(coherence[k], c.expected) << c.re << " " << k;
  }
}

// The cut over [low, high) = [7, 38) (q = 8): enough low-gain bins (more than high / 2) ending in
// a run longer than q zero everything from the recorded start, but never from above bin 24, up to
// the last bin.
struct CutCase {
  const char* what;
  int low_from, low_to;  // bins with gain 1000, others 32767
  int high_bin;          // one bin at 32767 inside the low range, or -1
  int zero_from;         // -1: nothing cut
};
const CutCase kCutCases[] = {
    {"the whole band low", 7, 38, -1, 24},
    {"the upper 24 bins low", 14, 38, -1, 24},
    {"a run of q, a high bin, then low again", 7, 38, 19, 19},
    {"too few low bins", 20, 38, -1, -1},
    {"the low run ends before the band does", 7, 31, -1, 24},
    {"short runs only", 7, 38, 0, -1},  // every fourth bin high
};

TEST(AecSuppressor, HighBandCut) {
  for (int last_bin : {64, 128}) {
    for (const CutCase& c : kCutCases) {
      SCOPED_TRACE(c.what);
      std::vector<int16_t> gain(vocis::aec::kBinWords, 32767);
      for (int k = c.low_from; k < c.low_to; ++k)
        gain[k] = (c.high_bin == 0 && (k - c.low_from) % 4 == 3) || k == c.high_bin ? 32767 : 1000;
      const std::vector<int16_t> before = gain;
      vocis_aec_high_freq_proc(gain.data(), gain.data(), 7, 38, last_bin);
      for (int k = 0; k < vocis::aec::kBinWords; ++k) {
        const bool cut = c.zero_from >= 0 && k >= c.zero_from && k <= last_bin;
        EXPECT_EQ(gain[k], cut ? 0 : before[k]) << last_bin << " bin " << k;
      }
    }
  }
}

// The block is muted when the output would lie more than 64 times (18.06 dB) below the near input.
TEST(AecSuppressor, MuteBelow18Decibels) {
  for (uint8_t ri : {0, 1}) {
    Processor p(ri);
    const SubState& s = p.s();
    std::mt19937 rng(9);
    std::normal_distribution<double> bin(0.0, 3.0e6);
    Words d(kWords, 0);
    for (int w = 0; w < 2 * (s.last_bin + 1); ++w) d[w] = static_cast<int32_t>(bin(rng));
    const int64_t near = vocis::aec::block_power(s, d.data(), nullptr, nullptr);
    for (double below : {0.0, 12.0, 17.9, 18.2, 30.0}) {
      Words e(d);
      for (int32_t& v : e) v = static_cast<int32_t>(v * std::pow(10.0, -below / 20.0));
      const int64_t out = vocis::aec::block_power(s, e.data(), nullptr, nullptr);
      EXPECT_EQ(vocis::aec::output_muted(near, out), below > 18.06) << below;
    }
  }
}

// Divergence: an error sum above the near sum swaps the error spectrum for the near one until the
// near sum is 1.05 times the error sum again; more than max(2, delay index - first partition)
// blocks in a row with the error sum above 19.95 times the near sum clear every filter row.
TEST(AecSuppressor, DivergenceGuard) {
  Processor p(0);
  SubState& s = p.s();
  const int words = 2 * (s.last_bin + 2);
  Words d(kWords, 0), e0(kWords, 0), y0(kWords, 0);
  for (int w = 0; w < words; ++w) d[w] = 1000 + w, e0[w] = -w, y0[w] = 5 * w + 1;
  const auto block = [&](int32_t sum_e, int32_t sum_d) {
    Words e(e0), y(y0);
    vocis_aec_diverge_ristrict(&s, e.data(), d.data(), y.data(), sum_e, sum_d);
    const bool replaced =
        std::equal(d.begin(), d.begin() + words, e.begin()) &&
        std::all_of(y.begin(), y.begin() + words, [](int32_t v) { return v == 0; });
    const bool kept = e == e0 && y == y0;
    EXPECT_TRUE(replaced || kept);
    return replaced;
  };
  const int32_t m = 1000000;
  EXPECT_FALSE(block(m, m));  // equal sums: no divergence
  EXPECT_TRUE(block(m + 1, m));
  EXPECT_EQ(s.diverge_state, 1);
  EXPECT_TRUE(block(m, 1040000));  // within the hysteresis
  EXPECT_EQ(s.diverge_state, 1);
  EXPECT_FALSE(block(m, 1060000));
  EXPECT_EQ(s.diverge_state, 0);

  struct {
    int32_t delay_index, first_partition;
    int blocks;  // strong blocks before the reset
  } const resets[] = {{0, 0, 3}, {1, 0, 3}, {5, 0, 6}, {6, 2, 5}};
  for (const auto& r : resets) {
    s.delay_index = r.delay_index;
    s.params.first_partition = static_cast<int16_t>(r.first_partition);
    for (auto& row : s.filter) std::fill(row, row + words, 77);
    block(19900000, m);  // 19.9 times: not strong, and it clears the count
    for (int i = 1; i <= r.blocks; ++i) {
      block(20000000, m);
      const bool cleared = std::all_of(std::begin(s.filter), std::end(s.filter), [&](auto& row) {
        return std::all_of(row, row + words, [](int32_t v) { return v == 0; });
      });
      EXPECT_EQ(cleared, i == r.blocks) << r.delay_index << " block " << i;
      if (i == 2) block(19900000, m), block(20000000, m), block(20000000, m);  // restarts
    }
  }
}

}  // namespace
