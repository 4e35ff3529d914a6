// Helpers of the chain tests: configurations, signals and the one-piece reference conversion.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "audio_vqe.h"
#include "qv_resample.h"

namespace vqetest {

inline std::vector<int16_t> test_signal(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-2000, 2000);
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 0.011 * double(i)) +
                                noise(rng));
  }
  return x;
}

// The conversion in one piece through the resampler interface (a copy for equal rates).
inline std::vector<int16_t> convert(int32_t in_rate, int32_t out_rate,
                                    const std::vector<int16_t>& x) {
  if (in_rate == out_rate) return x;
  void* h = qv_resample_create(in_rate, out_rate, 1);
  std::vector<int16_t> out, buf(8 * 2048 + 16);
  for (size_t pos = 0; pos < x.size(); pos += 2046) {
    const auto n = static_cast<int32_t>(std::min<size_t>(2046, x.size() - pos));
    const int32_t got = qv_resample_process(h, x.data() + pos, n, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  qv_resample_destroy(h);
  return out;
}

inline std::vector<int16_t> plus(std::vector<int16_t> x, int16_t k) {
  for (auto& s : x) s = static_cast<int16_t>(s + k);
  return x;
}

// Reads up to n samples with the partial flag and appends what came.
template <class Chain>
int32_t drain(Chain& chain, std::vector<int16_t>& got, int32_t n) {
  std::vector<int16_t> out;
  const int32_t delivered = chain.read(out, n, 1);
  if (delivered > 0) got.insert(got.end(), out.begin(), out.begin() + delivered);
  return delivered;
}

}  // namespace vqetest
