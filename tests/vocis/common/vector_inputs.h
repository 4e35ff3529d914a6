// Inputs for the tests that hold a library's vector loops to its portable ones: words and halves
// of several kinds, each vector followed by spare entries holding a pattern the loops must leave.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace vector_inputs {

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -kMax - 1;
constexpr int kSlack = 9;
constexpr int kKinds = 5;

struct Inputs {
  std::mt19937 rng;
  explicit Inputs(unsigned seed) : rng(seed) {}
  // Full range, small, the extremes and their neighbours, near the 16-bit rounding edges, all
  // the most negative.
  std::vector<int32_t> words(size_t n, int kind) {
    std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-5, 5), pick(0, 7),
        hi(-32768, 32767);
    const int32_t edges[] = {0, 1, -1, kMax, kMin, kMin + 1, kMax - 32768, 32767};
    std::vector<int32_t> v(n + kSlack, 0x5A5A5A5A);
    for (size_t i = 0; i < n; ++i)
      v[i] = kind == 0   ? full(rng)
             : kind == 1 ? small(rng)
             : kind == 2 ? edges[pick(rng)]
             : kind == 3 ? hi(rng) * 65536 + 32767 + pick(rng) % 2
                         : kMin;
    return v;
  }
  std::vector<int16_t> halves(size_t n, int kind) {
    std::uniform_int_distribution<int> full(-32768, 32767), small(-3, 3), pick(0, 5);
    const int16_t edges[] = {0, 1, -1, 32767, -32768, -32767};
    std::vector<int16_t> v(n + kSlack, 0x5A5A);
    for (size_t i = 0; i < n; ++i)
      v[i] = static_cast<int16_t>(kind == 0   ? full(rng)
                                  : kind == 1 ? small(rng)
                                  : kind == 2 ? edges[pick(rng)]
                                  : kind == 3 ? 32767
                                              : -32768);
    return v;
  }
};

}  // namespace vector_inputs
