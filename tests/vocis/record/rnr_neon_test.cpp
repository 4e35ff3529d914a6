// The record noise reducer's analysis kernels against their portable loops, bit for bit, over
// random and extreme inputs and counts around the vector step; nothing past the count is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vocis/record/src_lib/src_neon/rnr_vector.h"

#ifdef VOCIS_NEON

namespace {

namespace portable = vocis::record::portable;
namespace neon = vocis::record::neon;

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -kMax - 1;
constexpr int32_t kSentinel = 0x5A5A5A5A;
// Each output vector ends in eight spare elements that hold a sentinel, so comparing whole vectors
// also catches a write past the count.
constexpr int kSlack = 8;
// Counts below the vector step leave all the work to the portable tail, multiples of it leave no
// tail, and the others need both.
constexpr int32_t kCounts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 160, 480, 512};

// kind 0 full range, 1 small, 2 extremes and +-1 mixed, 3 all the most negative, 4 audio-like,
// 5 the 16-bit edges and just past them.
std::vector<int32_t> values(std::mt19937& rng, size_t n, int kind) {
  // pick spans 0 to 5 because both edge tables below have six entries; change a table's size and
  // this range together.
  std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-5, 5), pick(0, 5),
      audio(-(1 << 20), 1 << 20);
  const int32_t edges[] = {0, 1, -1, kMax, kMin, kMin + 1};
  const int32_t edges16[] = {32767, 32768, -32768, -32769, 0, -1};
  std::vector<int32_t> v(n + kSlack, kSentinel);
  for (size_t i = 0; i < n; ++i)
    v[i] = kind == 0   ? full(rng)
           : kind == 1 ? small(rng)
           : kind == 2 ? edges[pick(rng)]
           : kind == 3 ? kMin
           : kind == 4 ? audio(rng)
                       : edges16[pick(rng)];
  return v;
}

TEST(RecordRnrNeon, AnalysisWindowEqualsThePortableLoop) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coefficient(-32768, 32767);
  for (const int32_t f : kCounts)
    for (int kind = 0; kind < 6; ++kind) {
      // The two frames get different kinds, so kind 3 pairs an all-minimum previous frame with a
      // current frame of 16-bit edges.
      const std::vector<int32_t> prev = values(rng, f, kind), cur = values(rng, f, (kind + 2) % 6);
      std::vector<int16_t> w(2 * f);
      for (int16_t& c : w) c = static_cast<int16_t>(coefficient(rng));
      // Set after the random fill, so that both ends of the coefficient range are met in every
      // run, one at the start of each window half.
      w[0] = -32768, w[f] = 32767;
      std::vector<int32_t> got(4 * f + kSlack, kSentinel), want = got;
      int32_t energy = 0;
      // The vector kernel stops at the last whole step and returns how far it got. The portable
      // loop then resumes at that index with the energy so far, and the pair must equal one
      // portable pass from zero.
      const int32_t done = neon::rnr_window(prev.data(), cur.data(), w.data(), f, got.data(),
                                            &energy);
      EXPECT_EQ(done, f / 4 * 4);
      energy = portable::rnr_window(prev.data(), cur.data(), w.data(), f, got.data(), energy, done, f);
      const int32_t expected =
          portable::rnr_window(prev.data(), cur.data(), w.data(), f, want.data(), 0, 0, f);
      ASSERT_EQ(got, want) << "f " << f << " kind " << kind;
      ASSERT_EQ(energy, expected) << "f " << f << " kind " << kind;
    }
}

TEST(RecordRnrNeon, BinPowersEqualThePortableLoop) {
  std::mt19937 rng(12);
  for (const int32_t n : kCounts)
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> spectrum = values(rng, 2 * n, kind);
      // The exponents cross zero and go past 31 both ways, where a shift count reaches or exceeds
      // the width of a 32-bit word.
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

TEST(RecordRnrNeon, SixteenBitEnergyEqualsThePortableLoop) {
  std::mt19937 rng(13);
  for (const int32_t n : kCounts)
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> x = values(rng, n, kind);
      std::vector<int16_t> got(n + kSlack, 0x5A5A), want = got;
      int32_t energy = 0;
      const int32_t done = neon::rnr_energy16(x.data(), got.data(), n, &energy);
      // This kernel steps by eight, so 15 values give 8 done and 7 left for the tail.
      EXPECT_EQ(done, n / 8 * 8);
      energy = portable::rnr_energy16(x.data(), got.data(), energy, done, n);
      const int32_t expected = portable::rnr_energy16(x.data(), want.data(), 0, 0, n);
      ASSERT_EQ(got, want) << "n " << n << " kind " << kind;
      ASSERT_EQ(energy, expected) << "n " << n << " kind " << kind;
    }
  // Sums just below and at the cap: 2 p^2 = 2 * 32767^2 is about 2^31, so one loud sample
  // takes it there; quiet samples stay far below it.
  for (const int32_t loud : {0, 1, 2}) {
    std::vector<int32_t> x(16, 100);
    // The loud samples go to indices 3 and 8, one in each group of eight. One gives 2 * 32767^2 =
    // 2147352578, which is 131069 short of the 32-bit limit, and the fifteen samples of 100 add
    // 300000 and cross it.
    for (int32_t i = 0; i < loud; ++i) x[size_t(3 + 5 * i)] = 32767;
    std::vector<int16_t> p(16);
    int32_t energy = 0;
    const int32_t done = neon::rnr_energy16(x.data(), p.data(), 16, &energy);
    std::vector<int16_t> q(16);
    EXPECT_EQ(portable::rnr_energy16(x.data(), p.data(), energy, done, 16),
              portable::rnr_energy16(x.data(), q.data(), 0, 0, 16))
        << loud;
  }
}

}  // namespace

#endif
