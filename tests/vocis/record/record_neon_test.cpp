// The record chain's vector kernels against the portable loops, bit for bit, over random and
// extreme inputs and counts around the vector step; nothing past the count is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vocis/record/src_lib/src_neon/record_vector.h"

#ifdef VOCIS_NEON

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

}  // namespace

#endif
