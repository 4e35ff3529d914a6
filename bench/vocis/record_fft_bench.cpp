// The record FFT at the owners' lengths: the block-floating-point real wrappers (one forward and
// one inverse per channel and 10 ms frame in the noise reduction, at 512 or 1024), and the bare
// complex core at 256 and 512 points beside the shared FFT's fft_bench figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vocis/record/src_lib/src_fft/vocis_fft.h"

namespace {

// Seeding with the count makes runs repeatable. The cast turns the top bit into a sign and the
// shift then bounds the size: 16 leaves -32768 to 32767, and 8 leaves about 8.4 million either
// way.
std::vector<int32_t> random_words(size_t count, int shift) {
  std::mt19937 rng(static_cast<uint32_t>(count));
  std::vector<int32_t> v(count);
  for (int32_t& w : v) w = static_cast<int32_t>(rng()) >> shift;
  return v;
}

void BM_RecordRealForwardWrapper(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Adding 7 before dividing rounds the byte count up to whole 64-bit words, so the configuration
  // placed here is never short.
  std::vector<uint64_t> memory((RECORD_FFT_R2C_BYTES(size_t(n)) + 7) / 8);
  auto* cfg = record_record_vocis_fft_fft_alloc_r2c_int32(n, memory.data());
  const auto source = random_words(size_t(n), 16);
  // A real transform of n points has n / 2 + 1 complex bins, hence n + 2 words: 514 for 512.
  std::vector<int32_t> in(n), out(n + 2);
  // The input is refilled on each pass so that every call starts from the same samples; the copy
  // is part of the measured time.
  for (auto _ : state) {
    in = source;
    benchmark::DoNotOptimize(
        record_record_vocis_common_fft_ne10_real(cfg, n, in.data(), out.data()));
  }
}

void BM_RecordRealInverseWrapper(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<uint64_t> memory((RECORD_FFT_R2C_BYTES(size_t(n)) + 7) / 8);
  auto* cfg = record_record_vocis_fft_fft_alloc_r2c_int32(n, memory.data());
  // Random words are not the spectrum of a real signal, which is enough for timing but makes the
  // output meaningless.
  const auto source = random_words(size_t(2 * n), 8);
  std::vector<int32_t> in(2 * n), out(n);
  for (auto _ : state) {
    in = source;
    benchmark::DoNotOptimize(
        record_record_vocis_common_ifft_ne10_real(cfg, n, in.data(), out.data()));
  }
}

void BM_RecordComplexForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // For 16 points this is (283 + 256 + 7) / 8 = 68 words, or 544 bytes for the 539 needed.
  std::vector<uint64_t> memory((283 + 16 * size_t(n) + 7) / 8);
  auto* cfg = record_record_vocis_fft_fft_alloc_c2c_int32_neon(n, memory.data());
  const auto source = random_words(size_t(2 * n), 12);
  std::vector<record_fft_cpx_int32> out(n);
  // Consecutive words are read as complex pairs, so the source holds 2n of them. It is const and
  // needs no refill, unlike in the real wrappers.
  const auto* in = reinterpret_cast<const record_fft_cpx_int32*>(source.data());
  for (auto _ : state) {
    record_record_vocis_fft_fft_c2c_1d_int32_neon(out.data(), in, cfg, 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_RecordRealForwardWrapper)->Arg(512)->Arg(1024);
BENCHMARK(BM_RecordRealInverseWrapper)->Arg(512)->Arg(1024);
BENCHMARK(BM_RecordComplexForward)->Arg(16)->Arg(256)->Arg(512)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
