// The record chain's vector kernels against the portable loops, bit for bit, over random and
// extreme inputs and counts around the vector step; nothing past the count is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "vocis/record/src_lib/src_neon/record_vector.h"
#include "vocis/record/src_lib/src_neon/rnr_vector.h"

#ifdef VOCIS_NEON

static bool operator==(const record_fft_cpx_int32& a, const record_fft_cpx_int32& b) {
  return a.r == b.r && a.i == b.i;
}

namespace {

namespace portable = vocis::record::portable;
namespace neon = vocis::record::neon;

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -kMax - 1;
constexpr int32_t kSentinel = 0x5A5A5A5A;
constexpr int kSlack = 8;

struct Inputs {
  std::mt19937 rng{7};
  // kind 0 full range, 1 small, 2 extremes and +-1 mixed, 3 all the most negative, 4 audio-like.
  std::vector<int32_t> values(size_t n, int kind) {
    std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-5, 5), pick(0, 5),
        audio(-(1 << 20), 1 << 20);
    const int32_t edges[] = {0, 1, -1, kMax, kMin, kMin + 1};
    std::vector<int32_t> v(n + kSlack, kSentinel);
    for (size_t i = 0; i < n; ++i)
      v[i] = kind == 0   ? full(rng)
             : kind == 1 ? small(rng)
             : kind == 2 ? edges[pick(rng)]
             : kind == 3 ? kMin
                         : audio(rng);
    return v;
  }
};

TEST(RecordNeon, EqualiserFilterEqualsThePortableLoop) {
  Inputs in;
  for (const int32_t count : {8, 160, 320})
    for (const int32_t n : {2, 4, 6, 8, 10, 160, 478, 480})
      for (int kind = 0; kind < 5; ++kind) {
        const std::vector<int32_t> taps = in.values(count, kind == 4 ? 0 : (kind + 1) % 4);
        const std::vector<int32_t> x = in.values(n + count + 4, kind);
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        const int32_t done = neon::eq_filter(taps.data(), count, x.data(), got.data(), n);
        EXPECT_EQ(done, n / 4 * 4);
        portable::eq_filter(taps.data(), count, x.data(), got.data(), done, n);
        portable::eq_filter(taps.data(), count, x.data(), want.data(), 0, n);
        ASSERT_EQ(got, want) << "count " << count << " n " << n << " kind " << kind;
      }
  // Mirrored taps with samples of both sizes around the limit where two of them still add
  // without wrapping, and taps that mirror all but one.
  for (const int32_t count : {8, 320})
    for (const int32_t n : {8, 16, 24, 480})
      for (int kind = 0; kind < 6; ++kind) {
        std::vector<int32_t> taps = in.values(count, kind == 3 || kind == 4 ? 1 : kind % 3);
        for (int32_t k = 0; k < count / 2 - 1; ++k) taps[count - 2 - k] = taps[k];
        taps[count - 1] = 0;
        if (kind == 5) taps[1] ^= 1 << 28;
        std::vector<int32_t> x = in.values(n + count + 4, 1);
        std::uniform_int_distribution<int32_t> near((1 << 30) - 4, (1 << 30) - 1);
        for (int32_t& v : x) v = kind == 0 ? near(in.rng) : kind == 1 ? -near(in.rng) - 1 : v;
        // Just too large either way: their pairs wrap.
        if (kind == 3) std::fill(x.begin(), x.end(), 1 << 30);
        if (kind == 4) std::fill(x.begin(), x.end(), -(1 << 30) - 1);
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        const int32_t done = neon::eq_filter(taps.data(), count, x.data(), got.data(), n);
        portable::eq_filter(taps.data(), count, x.data(), got.data(), done, n);
        portable::eq_filter(taps.data(), count, x.data(), want.data(), 0, n);
        ASSERT_EQ(got, want) << "mirrored count " << count << " n " << n << " kind " << kind;
      }
  // 2^62 + 2^62 - 1 wraps to the top of the range, where the rounding addition wraps again.
  std::vector<int32_t> taps(8, 0), x(16, 0);
  taps[0] = taps[1] = kMin, taps[2] = 1;
  x[0] = x[1] = kMin, x[2] = -1;
  std::vector<int32_t> got(4 + kSlack, kSentinel), want = got;
  portable::eq_filter(taps.data(), 8, x.data(), got.data(),
                      neon::eq_filter(taps.data(), 8, x.data(), got.data(), 4), 4);
  portable::eq_filter(taps.data(), 8, x.data(), want.data(), 0, 4);
  EXPECT_EQ(want[0], kMin);
  EXPECT_EQ(got, want);
}

TEST(RecordNeon, GainControlDecimationEqualsThePortableLoop) {
  Inputs in;
  for (const int32_t count : {2, 4, 6, 62, 64})
    for (const int32_t n : {1, 2, 3, 4, 5, 159, 160})
      for (int kind = 0; kind < 5; ++kind) {
        const std::vector<int32_t> taps = in.values(count, kind == 4 ? 1 : (kind + 1) % 4);
        const std::vector<int32_t> x = in.values(3 * n + count, kind);
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        const int32_t done = neon::agc_decimate(taps.data(), count, x.data(), got.data(), n);
        EXPECT_EQ(done, n / 2 * 2);
        portable::agc_decimate(taps.data(), count, x.data(), got.data(), done, n);
        portable::agc_decimate(taps.data(), count, x.data(), want.data(), 0, n);
        ASSERT_EQ(got, want) << "count " << count << " n " << n << " kind " << kind;
      }
}

TEST(RecordNeon, BlockPeakAndScalingEqualThePortableLoops) {
  Inputs in;
  for (const int32_t stride : {1, 2})
    for (const int32_t n : {0, 1, 3, 4, 5, 8, 13, 514, 1024})
      for (int kind = 0; kind < 5; ++kind) {
        const std::vector<int32_t> words = in.values(stride * n, kind);
        for (const int32_t start : {0, 7, 0x7FFFFFFF}) {
          int32_t got = start, want = start;
          portable::block_peak(words.data(), stride, &got,
                               neon::block_peak(words.data(), n, stride, &got), n);
          portable::block_peak(words.data(), stride, &want, 0, n);
          ASSERT_EQ(got, want) << "peak stride " << stride << " n " << n << " kind " << kind;
        }
        for (const int32_t c : {-32, -31, -30, -17, -1, 0, 1, 2, 15, 30, 31, 32}) {
          std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
          const int32_t done = neon::scale_words(words.data(), stride, got.data(), n, c);
          portable::scale_words(words.data(), stride, got.data(), c, done, n);
          portable::scale_words(words.data(), stride, want.data(), c, 0, n);
          ASSERT_EQ(got, want) << "scale stride " << stride << " n " << n << " c " << c;
          // In place, as the transforms use it.
          std::vector<int32_t> self = words, reference = words;
          portable::scale_words(self.data(), stride, self.data(), c,
                                neon::scale_words(self.data(), stride, self.data(), n, c), n);
          portable::scale_words(reference.data(), stride, reference.data(), c, 0, n);
          ASSERT_EQ(self, reference) << "in place stride " << stride << " n " << n << " c " << c;
        }
      }
}

TEST(RecordNeon, NoiseReducerOverlapAddEqualsThePortableLoop) {
  Inputs in;
  std::uniform_int_distribution<int> window(-32768, 32767);
  for (const int32_t f : {1, 4, 5, 7, 160, 480})
    for (int kind = 0; kind < 5; ++kind) {
      const std::vector<int32_t> time = in.values(4 * f, kind);
      std::vector<int16_t> w(2 * f + kSlack);
      for (int16_t& v : w) v = static_cast<int16_t>(window(in.rng));
      if (kind == 2) w[0] = -32768, w[f] = 32767;
      const std::vector<int32_t> tail = in.values(f, (kind + 3) % 5);
      for (const int32_t e : {-80, -48, -47, -20, -16, -15, -14, 0, 10, 20, 47, 48})
        for (const bool vector : {true, false}) {
          std::vector<int32_t> got_tail = tail, want_tail = tail;
          std::vector<int32_t> got(f + kSlack, kSentinel), want = got;
          const int32_t done = vector ? neon::rnr_overlap_add(time.data(), w.data(), e,
                                                              got_tail.data(), got.data(), f)
                                      : 0;
          portable::rnr_overlap_add(time.data(), w.data(), e, got_tail.data(), got.data(), f, done,
                                    f);
          portable::rnr_overlap_add(time.data(), w.data(), e, want_tail.data(), want.data(), f, 0,
                                    f);
          ASSERT_EQ(got, want) << "f " << f << " e " << e << " kind " << kind;
          ASSERT_EQ(got_tail, want_tail) << "f " << f << " e " << e << " kind " << kind;
        }
    }
}

TEST(RecordNeon, NoiseReducerWeightingAndMirrorEqualThePortableLoops) {
  Inputs in;
  for (const int32_t n : {2, 8, 10, 12, 16, 18, 512, 1024})
    for (int kind = 0; kind < 5; ++kind) {
      const int32_t half = n / 2;
      const std::vector<int32_t> spectrum = in.values(2 * n, kind);
      const std::vector<int32_t> gains = in.values(half + 1, kind == 3   ? 3
                                                             : kind == 4 ? 1
                                                                         : kind + 2);
      std::vector<int32_t> got = spectrum, want = spectrum;
      portable::rnr_weigh(got.data(), gains.data(),
                          neon::rnr_weigh(got.data(), gains.data(), half + 1), half + 1);
      portable::rnr_weigh(want.data(), gains.data(), 0, half + 1);
      ASSERT_EQ(got, want) << "weigh n " << n << " kind " << kind;
      got = spectrum, want = spectrum;
      portable::rnr_mirror(got.data(), n, 1 + neon::rnr_mirror(got.data(), n, half - 1), half);
      portable::rnr_mirror(want.data(), n, 1, half);
      ASSERT_EQ(got, want) << "mirror n " << n << " kind " << kind;
    }
}

TEST(RecordNeon, RangeControlRampAndOutputEqualThePortableLoops) {
  Inputs in;
  std::uniform_int_distribution<int32_t> full(kMin, kMax), slope(-(1 << 20), 1 << 20);
  for (const int32_t n : {1, 4, 7, 8, 9, 160, 480})
    for (int kind = 0; kind < 5; ++kind) {
      const std::vector<int32_t> x = in.values(n, kind);
      // Gains across the whole range, a ramp that crosses a limit, and extreme slopes.
      for (const auto& [f, r] :
           {std::pair{32768, 0}, std::pair{full(in.rng), slope(in.rng)}, std::pair{kMax, -kMax},
            std::pair{kMin, kMax}, std::pair{kMin, 0}, std::pair{100, 1 << 24}}) {
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        portable::drc_ramp(x.data(), f, r, got.data(),
                           neon::drc_ramp(x.data(), f, r, got.data(), n), n);
        portable::drc_ramp(x.data(), f, r, want.data(), 0, n);
        ASSERT_EQ(got, want) << "ramp n " << n << " f " << f << " r " << r << " kind " << kind;
      }
      std::vector<int16_t> got(n + kSlack, 0x5A5A), want = got;
      portable::saturate16(x.data(), got.data(), neon::saturate16(x.data(), got.data(), n), n);
      portable::saturate16(x.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "saturate n " << n << " kind " << kind;
    }
}

using cpx = record_fft_cpx_int32;

std::vector<cpx> complex_values(Inputs& in, size_t n, int kind) {
  const std::vector<int32_t> words = in.values(2 * n, kind);
  std::vector<cpx> v(n + kSlack, cpx{kSentinel, kSentinel});
  for (size_t i = 0; i < n; ++i) v[i] = {words[2 * i], words[2 * i + 1]};
  return v;
}

template <bool Inverse, bool Scaled>
void check_fft_stages(Inputs& in) {
  const char* variant =
      Inverse ? (Scaled ? "inverse scaled" : "inverse") : (Scaled ? "scaled" : "forward");
  for (int kind = 0; kind < 5; ++kind) {
    for (const int32_t m : {1, 2, 4, 5, 8, 12, 32, 128})
      for (const int32_t stride : {m, 3 * m + 1}) {
        const std::vector<cpx> src = complex_values(in, 3 * stride + m, kind);
        const std::vector<cpx> tw = complex_values(in, 3 * m, kind == 4 ? 0 : (kind + 2) % 4);
        std::vector<cpx> got(4 * m + kSlack, cpx{kSentinel, kSentinel}), want = got;
        const int32_t done =
            neon::fft_radix4_stage<Inverse, Scaled>(got.data(), src.data(), tw.data(), stride, m);
        EXPECT_EQ(done, m / 4 * 4);
        portable::fft_radix4_stage<Inverse, Scaled>(got.data(), src.data(), tw.data(), stride, m,
                                                    done);
        portable::fft_radix4_stage<Inverse, Scaled>(want.data(), src.data(), tw.data(), stride, m,
                                                    0);
        ASSERT_TRUE(got == want) << variant << " radix-4 stage m " << m << " kind " << kind;
      }
    for (const int32_t n : {8, 16, 24, 32, 40, 48, 64, 128, 512, 1024}) {
      const std::vector<cpx> x = complex_values(in, n, kind);
      std::vector<cpx> got(n + kSlack, cpx{kSentinel, kSentinel}), want = got;
      int32_t done = neon::fft_radix4_first<Inverse, Scaled>(got.data(), x.data(), n);
      EXPECT_EQ(done, n / 16 * 4);
      portable::fft_radix4_first<Inverse, Scaled>(got.data(), x.data(), n, done);
      portable::fft_radix4_first<Inverse, Scaled>(want.data(), x.data(), n, 0);
      ASSERT_TRUE(got == want) << variant << " radix-4 first n " << n << " kind " << kind;
      std::fill(got.begin(), got.end(), cpx{kSentinel, kSentinel});
      want = got;
      done = neon::fft_radix8_first<Inverse, Scaled>(got.data(), x.data(), n);
      EXPECT_EQ(done, n / 32 * 4);
      portable::fft_radix8_first<Inverse, Scaled>(got.data(), x.data(), n, done);
      portable::fft_radix8_first<Inverse, Scaled>(want.data(), x.data(), n, 0);
      ASSERT_TRUE(got == want) << variant << " radix-8 first n " << n << " kind " << kind;
    }
  }
}

TEST(RecordNeon, RealTransformSplitAndMergeEqualThePortableLoops) {
  Inputs in;
  for (const int32_t n : {2, 4, 8, 10, 12, 16, 32, 512})
    for (int kind = 0; kind < 5; ++kind)
      for (const bool scaled : {false, true}) {
        const std::vector<cpx> z = complex_values(in, n + 1, kind);
        const std::vector<cpx> s = complex_values(in, n / 2, kind == 4 ? 0 : (kind + 2) % 4);
        std::vector<cpx> got(n + 1 + kSlack, cpx{kSentinel, kSentinel}), want = got;
        portable::fft_split(got.data(), z.data(), s.data(), n, scaled,
                            1 + neon::fft_split(got.data(), z.data(), s.data(), n, scaled));
        portable::fft_split(want.data(), z.data(), s.data(), n, scaled, 1);
        ASSERT_TRUE(got == want) << "split n " << n << " kind " << kind << " scaled " << scaled;
        std::fill(got.begin(), got.end(), cpx{kSentinel, kSentinel});
        want = got;
        portable::fft_merge(got.data(), z.data(), s.data(), n, scaled,
                            1 + neon::fft_merge(got.data(), z.data(), s.data(), n, scaled));
        portable::fft_merge(want.data(), z.data(), s.data(), n, scaled, 1);
        ASSERT_TRUE(got == want) << "merge n " << n << " kind " << kind << " scaled " << scaled;
      }
}

TEST(RecordNeon, FftStagesEqualThePortableStages) {
  Inputs in;
  check_fft_stages<false, false>(in);
  check_fft_stages<false, true>(in);
  check_fft_stages<true, false>(in);
  check_fft_stages<true, true>(in);
}

constexpr int32_t kNoiseReducerCounts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 160, 480, 512};

// The kinds of Inputs, and a sixth: the 16-bit edges and just past them.
std::vector<int32_t> noise_reducer_values(Inputs& in, size_t n, int kind) {
  if (kind < 5) return in.values(n, kind);
  const int32_t edges16[] = {32767, 32768, -32768, -32769, 0, -1};
  std::vector<int32_t> v(n + kSlack, kSentinel);
  for (size_t i = 0; i < n; ++i) v[i] = edges16[in.rng() % 6];
  return v;
}

TEST(RecordNeon, NoiseReducerAnalysisWindowEqualsThePortableLoop) {
  Inputs in;
  std::uniform_int_distribution<int> coefficient(-32768, 32767);
  for (const int32_t f : kNoiseReducerCounts)
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> prev = noise_reducer_values(in, f, kind),
                                 cur = noise_reducer_values(in, f, (kind + 2) % 6);
      std::vector<int16_t> w(2 * f);
      for (int16_t& c : w) c = static_cast<int16_t>(coefficient(in.rng));
      w[0] = -32768, w[f] = 32767;
      std::vector<int32_t> got(4 * f + kSlack, kSentinel), want = got;
      int32_t energy = 0;
      const int32_t done =
          neon::rnr_window(prev.data(), cur.data(), w.data(), f, got.data(), &energy);
      EXPECT_EQ(done, f / 4 * 4);
      energy =
          portable::rnr_window(prev.data(), cur.data(), w.data(), f, got.data(), energy, done, f);
      const int32_t expected =
          portable::rnr_window(prev.data(), cur.data(), w.data(), f, want.data(), 0, 0, f);
      ASSERT_EQ(got, want) << "f " << f << " kind " << kind;
      ASSERT_EQ(energy, expected) << "f " << f << " kind " << kind;
    }
}

TEST(RecordNeon, NoiseReducerBinPowersEqualThePortableLoop) {
  Inputs in;
  for (const int32_t n : kNoiseReducerCounts)
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> spectrum = noise_reducer_values(in, 2 * n, kind);
      for (const int32_t e : {-40, -32, -31, -30, -12, -1, 0, 1, 5, 17, 30, 31, 32, 40}) {
        std::vector<int64_t> got(n + kSlack, kSentinel), want = got;
        const int32_t done = neon::rnr_power(spectrum.data(), e, got.data(), n);
        EXPECT_EQ(done, n / 4 * 4);
        portable::rnr_power(spectrum.data(), e, got.data(), done, n);
        portable::rnr_power(spectrum.data(), e, want.data(), 0, n);
        ASSERT_EQ(got, want) << "n " << n << " e " << e << " kind " << kind;
      }
    }
}

// Full-scale samples take the saturating sum to its cap within a few samples; quiet ones stay
// far below it.
TEST(RecordNeon, NoiseReducerSixteenBitEnergyEqualsThePortableLoop) {
  Inputs in;
  for (const int32_t n : kNoiseReducerCounts)
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> x = noise_reducer_values(in, n, kind);
      std::vector<int16_t> got(n + kSlack, 0x5A5A), want = got;
      int32_t energy = 0;
      const int32_t done = neon::rnr_energy16(x.data(), got.data(), n, &energy);
      EXPECT_EQ(done, n / 8 * 8);
      energy = portable::rnr_energy16(x.data(), got.data(), energy, done, n);
      const int32_t expected = portable::rnr_energy16(x.data(), want.data(), 0, 0, n);
      ASSERT_EQ(got, want) << "n " << n << " kind " << kind;
      ASSERT_EQ(energy, expected) << "n " << n << " kind " << kind;
    }
}

// The transforms' conjugate mirror (the most negative imaginary part among the kinds) and the
// in-place spread of the inverse's output to word pairs.
TEST(RecordNeon, NoiseReducerTransformStepsEqualThePortableLoops) {
  Inputs in;
  for (const int32_t n : {8, 10, 12, 16, 18, 32, 512, 1024})
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> words = noise_reducer_values(in, 2 * n, kind);
      std::vector<int32_t> got = words, want = words;
      auto* got_bins = reinterpret_cast<record_fft_cpx_int32*>(got.data());
      auto* want_bins = reinterpret_cast<record_fft_cpx_int32*>(want.data());
      const int32_t done = neon::fft_mirror(got_bins, n, n / 2 - 1);
      EXPECT_EQ(done, (n / 2 - 1) / 4 * 4);
      portable::fft_mirror(got_bins, n, 1 + done, n / 2);
      portable::fft_mirror(want_bins, n, 1, n / 2);
      ASSERT_EQ(got, want) << "mirror n " << n << " kind " << kind;
      got = words, want = words;
      const int32_t spread = neon::fft_spread(got.data(), n);
      EXPECT_EQ(spread, n / 4 * 4);
      portable::fft_spread(got.data(), 0, n - spread);
      portable::fft_spread(want.data(), 0, n);
      ASSERT_EQ(got, want) << "spread n " << n << " kind " << kind;
    }
}

}  // namespace

#endif
