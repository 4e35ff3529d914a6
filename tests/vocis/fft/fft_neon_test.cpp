// The NEON stage kernels against the portable ones they stand in for, bit for bit, over random
// and extreme inputs, every transform size, stage position, direction and scaling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tests/vocis/fft/fft_setup.h"
#include "vocis/fft/src_lib/src/fft_stages.h"

#ifdef VOCIS_NEON

namespace {

using vocis::fft::cpx;
using vocis::fft::Direction;
using vocis::fft::Scaling;
using vocis::fft::Stage;
using Kernel = void (*)(const Stage&);

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -kMax - 1;

struct Pair {
  const char* name;
  Kernel portable, vector;
  int radix;
  bool first, last;
};

template <Direction D, Scaling Sc>
std::vector<Pair> pairs() {
  namespace f = vocis::fft;
  namespace n = vocis::fft::neon;
  return {{"radix4_fs", f::radix4_fs<D, Sc>, n::radix4_fs<D, Sc>, 4, true, false},
          {"radix8_fs", f::radix8_fs<D, Sc>, n::radix8_fs<D, Sc>, 8, true, false},
          {"radix4_middle", f::radix4_middle<D, Sc>, n::radix4_middle<D, Sc>, 4, false, false},
          {"radix4_ls", f::radix4_ls<D, Sc>, n::radix4_ls<D, Sc>, 4, false, true}};
}

// Random values of three kinds (full range, small, extremes mixed in), then all-extreme runs.
std::vector<cpx> input(int n, int kind, std::mt19937& rng) {
  std::vector<cpx> v(static_cast<size_t>(n));
  std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-3, 3), pick(0, 5);
  const int32_t edges[] = {0, 1, -1, kMax, kMin, kMax - 1};
  for (cpx& c : v) {
    switch (kind) {
      case 0:
        c = {full(rng), full(rng)};
        break;
      case 1:
        c = {small(rng), small(rng)};
        break;
      case 2:
        c = {edges[pick(rng)], pick(rng) < 3 ? full(rng) : edges[pick(rng)]};
        break;
      case 3:
        c = {kMin, kMin};
        break;
      default:
        c = {kMax, kMin};
        break;
    }
  }
  return v;
}

template <Direction D, Scaling Sc>
void compare_all() {
  std::mt19937 rng(7);
  for (int order = 2; order <= 12; ++order) {
    const int n = 1 << order;
    const FftSetup fft(order);
    for (const Pair& p : pairs<D, Sc>()) {
      if (n < p.radix) continue;
      // Every sub-transform size a stage of this kind meets: 1 for a first stage, N/4 for a last
      // one, and each power of the radix's steps in between for a middle one.
      std::vector<int> sizes;
      if (p.first) sizes = {1};
      else if (p.last) sizes = {n / 4};
      else
        for (int s = 2; s * 8 <= n; s *= 2) sizes.push_back(s);
      for (int s : sizes) {
        for (int kind = 0; kind < 5; ++kind) {
          const std::vector<cpx> in = input(n, kind, rng);
          std::vector<cpx> want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
          p.portable(Stage{in.data(), want.data(), fft.twiddles(), n, s});
          p.vector(Stage{in.data(), got.data(), fft.twiddles(), n, s});
          ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(cpx)), 0)
              << p.name << " N=" << n << " S=" << s << " kind " << kind;
        }
      }
    }
  }
}

TEST(FftNeon, ForwardUnscaledKernelsEqualThePortableOnes) {
  compare_all<Direction::forward, Scaling::none>();
}
TEST(FftNeon, InverseHalvingKernelsEqualThePortableOnes) {
  compare_all<Direction::inverse, Scaling::halving>();
}
TEST(FftNeon, ForwardHalvingAndInverseUnscaledKernelsEqualThePortableOnes) {
  compare_all<Direction::forward, Scaling::halving>();
  compare_all<Direction::inverse, Scaling::none>();
}

// A first stage may run in place, as the transform does when src and dst are the same array.
TEST(FftNeon, FirstStagesInPlaceEqualThePortableOnes) {
  std::mt19937 rng(3);
  for (int order = 5; order <= 10; ++order) {
    const int n = 1 << order;
    for (const Pair& p : pairs<Direction::forward, Scaling::none>()) {
      if (!p.first) continue;
      const std::vector<cpx> in = input(n, 0, rng);
      std::vector<cpx> want(in.size()), got = in;
      p.portable(Stage{in.data(), want.data(), nullptr, n, 1});
      p.vector(Stage{got.data(), got.data(), nullptr, n, 1});
      ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(cpx)), 0) << p.name << n;
    }
  }
}

}  // namespace

#endif  // VOCIS_NEON
