// The talk equaliser per 10 ms frame at 8 and 16 kHz with the module's defaults, and the filter
// redesign that init, set_params and a balance decision run (the latency spike on the capture
// thread). percent_of_10ms is the time per call as a share of the frame's own 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "tests/vocis/eq/eq_signals.h"

namespace {

void report(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double per_call_s =
      std::chrono::duration<double>(spent).count() / double(state.iterations());
  state.counters["percent_of_10ms"] = per_call_s / 0.01 * 100.0;
}

void BM_EqFrame(benchmark::State& state) {
  vocis_eq_fir_params p = g_vocis_eq_fir_params;
  p.rate_index = static_cast<int8_t>(state.range(0));
  eq_test::Eq eq(p);
  const int l = eq.frame(), frames = 100;
  const std::vector<int32_t> x =
      eq_test::sine(440, 6000, l * 100, static_cast<size_t>(l) * frames);
  const std::vector<int32_t> wide = eq_test::frame_then_zeros(x, l);
  std::vector<int16_t> out(static_cast<size_t>(l));
  std::vector<uint8_t> scratch(VOCIS_EQ_FIR_SCRATCH_SIZE);
  int k = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vocis_eq_fir_apply(eq.handle(), wide.data() + 2 * l * k, 0, out.data(), nullptr, 1,
                       scratch.data());
    benchmark::DoNotOptimize(out.data());
    k = (k + 1) % frames;
  }
  report(state, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_EqFrame)->Arg(0)->Arg(1);

// The worst case: every band a breakpoint.
void BM_EqRedesign(benchmark::State& state) {
  vocis_eq_fir_params p = g_vocis_eq_fir_params;
  p.rate_index = static_cast<int8_t>(state.range(0));
  for (int k = 0; k < VOCIS_EQ_FIR_BANDS; ++k) p.gain_db[k] = static_cast<int8_t>(k % 2 ? 6 : -6);
  eq_test::Eq eq(p);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(vocis_eq_fir_set_params(eq.handle(), &p));
  report(state, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_EqRedesign)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
