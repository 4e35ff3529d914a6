// The shared complex FFT per order, forward and inverse, scale factor 0 as every caller passes.
// Against the 10 ms frame: the noise reducer, gain control and equaliser run two transforms of
// order 8 or 9 per frame, the echo canceller about 21 of order 7 or 8 per 10 ms in its busiest
// phase, so the frame share is 2 or 21 times the time per transform over 10 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace {

struct Buffers {
  explicit Buffers(int order) : n(1 << order) {
    block = static_cast<unsigned char*>(
        std::aligned_alloc(32, (64 + 14 * size_t(n) + 31) / 32 * 32 + 32));
    src = static_cast<vocis_fft_sc32*>(std::aligned_alloc(32, (8 * size_t(n) + 31) / 32 * 32));
    dst = static_cast<vocis_fft_sc32*>(std::aligned_alloc(32, (8 * size_t(n) + 31) / 32 * 32));
    setup = reinterpret_cast<vocis_fft_spec_c_sc32*>(block);
    vocis_fft_init_c_sc32(setup, order);
    std::mt19937 rng(order);
    for (int i = 0; i < n; ++i)
      src[i] = {static_cast<int32_t>(rng() >> (order + 2)),
                static_cast<int32_t>(rng() >> (order + 2))};
  }
  ~Buffers() {
    std::free(block);
    std::free(src);
    std::free(dst);
  }
  int n;
  unsigned char* block;
  vocis_fft_sc32* src;
  vocis_fft_sc32* dst;
  vocis_fft_spec_c_sc32* setup;
};

void BM_FftForward(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  Buffers b(order);
  for (auto _ : state) {
    vocis_fft_fwd_c_to_c_sc32_sfs(b.src, b.dst, b.setup, 0);
    benchmark::DoNotOptimize(b.dst);
  }
}

void BM_FftInverse(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  Buffers b(order);
  for (auto _ : state) {
    vocis_fft_inv_c_to_c_sc32_sfs(b.src, b.dst, b.setup, 0);
    benchmark::DoNotOptimize(b.dst);
  }
}

BENCHMARK(BM_FftForward)->DenseRange(0, 12);
BENCHMARK(BM_FftInverse)->DenseRange(0, 12);

}  // namespace

BENCHMARK_MAIN();
