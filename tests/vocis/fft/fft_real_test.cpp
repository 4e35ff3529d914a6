// The transforms for real data against the complex transforms they shortcut, bit for bit, over
// every order and scaling, random and extreme inputs, with sentinels past the outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tests/vocis/fft/fft_setup.h"
#include "vocis/fft/src_lib/inc/vocis_fft_real.h"

namespace {

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -kMax - 1;
constexpr int32_t kSentinel = 0x5E5E5E5E;

// 32-byte aligned values with room for sentinels after them.
template <typename T>
struct Buffer {
  explicit Buffer(int n) : n(n) {
    p = static_cast<T*>(std::aligned_alloc(32, (sizeof(T) * (n + 4) + 31) / 32 * 32));
    std::memset(static_cast<void*>(p), 0x5E, sizeof(T) * (n + 4));
  }
  ~Buffer() { std::free(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  bool sentinels_intact() const {
    const auto* w = reinterpret_cast<const int32_t*>(p + n);
    for (size_t i = 0; i < 4 * sizeof(T) / 4; ++i)
      if (w[i] != kSentinel) return false;
    return true;
  }
  T* p;
  int n;
};

// Real values of seven kinds: full range, small, extremes mixed with random, all kMin, all kMax,
// alternating extremes, and one impulse of kMin.
std::vector<int32_t> real_input(int n, int kind, std::mt19937& rng) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-3, 3), pick(0, 5);
  const int32_t edges[] = {0, 1, -1, kMax, kMin, kMax - 1};
  for (int i = 0; i < n; ++i) {
    int32_t& x = v[static_cast<size_t>(i)];
    switch (kind) {
      case 0:
        x = full(rng);
        break;
      case 1:
        x = small(rng);
        break;
      case 2:
        x = pick(rng) < 3 ? edges[pick(rng)] : full(rng);
        break;
      case 3:
        x = kMin;
        break;
      case 4:
        x = kMax;
        break;
      case 5:
        x = i % 2 ? kMin : kMax;
        break;
      default:
        x = i == 0 ? kMin : 0;
        break;
    }
  }
  return v;
}

constexpr int kKinds = 7;

// Every order, no scaling, each level, the full scaling and beyond it, and `kinds` inputs each:
// check(fft, n, scale, kind, rng) under a trace naming the case.
template <typename Check>
void for_every_case(int kinds, unsigned seed, Check check) {
  std::mt19937 rng(seed);
  for (int order = 0; order <= 12; ++order) {
    const FftSetup fft(order);
    for (int scale = 0; scale <= order + 2; ++scale) {
      for (int kind = 0; kind < kinds; ++kind) {
        SCOPED_TRACE(testing::Message()
                     << "order " << order << " scale " << scale << " kind " << kind);
        check(fft, 1 << order, scale, kind, rng);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(FftReal, ForwardOfRealInputEqualsTheComplexTransform) {
  for_every_case(kKinds, 11, [](const FftSetup& fft, int n, int scale, int kind, std::mt19937& rng) {
    const std::vector<int32_t> x = real_input(n, kind, rng);
    Buffer<vocis_fft_sc32> in(n), want(n), got(n);
    for (int i = 0; i < n; ++i) in.p[i] = {x[static_cast<size_t>(i)], 0};
    vocis_fft_fwd_c_to_c_sc32_sfs(in.p, want.p, fft.setup, scale);
    vocis::fft::forward_real(x.data(), got.p, fft.setup, scale);
    ASSERT_EQ(std::memcmp(want.p, got.p, sizeof(vocis_fft_sc32) * n), 0);
    ASSERT_TRUE(got.sentinels_intact());
  });
}

// Any spectrum, and the conjugate-symmetric ones the real-signal callers build.
TEST(FftReal, RealPartsOfTheInverseEqualTheComplexTransforms) {
  for_every_case(
      2 * kKinds, 13, [](const FftSetup& fft, int n, int scale, int kind, std::mt19937& rng) {
        const std::vector<int32_t> re = real_input(n, kind % kKinds, rng);
        const std::vector<int32_t> im = real_input(n, (kind + 3) % kKinds, rng);
        Buffer<vocis_fft_sc32> src(n), copy(n), want(n);
        for (int i = 0; i < n; ++i) {
          const auto k = static_cast<size_t>(i);
          src.p[i] = {re[k], im[k]};
          if (kind >= kKinds && i > n / 2)
            src.p[i] = {src.p[n - i].re,
                        static_cast<int32_t>(0u - static_cast<uint32_t>(src.p[n - i].im))};
        }
        std::memcpy(copy.p, src.p, sizeof(vocis_fft_sc32) * n);
        vocis_fft_inv_c_to_c_sc32_sfs(copy.p, want.p, fft.setup, scale);
        Buffer<int32_t> got(n);
        vocis::fft::inverse_real(src.p, got.p, fft.setup, scale);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got.p[i], want.p[i].re) << "at " << i;
        ASSERT_TRUE(got.sentinels_intact());
        ASSERT_TRUE(src.sentinels_intact());
      });
}

}  // namespace
