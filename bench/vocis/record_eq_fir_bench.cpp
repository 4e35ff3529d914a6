// The record equaliser's cost per 10 ms frame and channel at 16 kHz (159 taps) and 48 kHz (319
// taps), as a share of the frame's time (frame_share, a fraction), and its filter design.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vocis/record/src_lib/src_eq/vocis_eq_fir_api.h"

namespace {

record_eq_params ragged_gains() {
  record_eq_params p{};
  for (int k = 0; k < RECORD_EQ_FIR_BANDS; ++k) p.gain_db[k] = static_cast<int8_t>(k % 7 * 3 - 9);
  return p;
}

void BM_RecordEqFirFrame(benchmark::State& state) {
  const int32_t rate_index = static_cast<int32_t>(state.range(0));
  std::vector<uint64_t> mem(RECORD_EQ_FIR_STATE_RESERVE / 8);
  record_record_vocis_eq_fir_init(mem.data(), 1, 1, rate_index);
  const record_eq_params p = ragged_gains();
  record_record_vocis_eq_fir_set_params(mem.data(), &p);
  std::mt19937 rng(115);
  std::vector<int32_t> in(480), out(480);
  for (auto& v : in) v = static_cast<int32_t>(rng()) >> 16;
  for (auto _ : state) {
    record_record_vocis_eq_fir_apply(mem.data(), in.data(), nullptr, nullptr, out.data(), nullptr,
                                     nullptr, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frame_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordEqFirFrame)->Arg(1)->Arg(2);

// Every band its own gain: 50 breakpoints at 48 kHz, the worst case of the design.
void BM_RecordEqFirDesign(benchmark::State& state) {
  const int32_t rate_index = static_cast<int32_t>(state.range(0));
  std::vector<uint64_t> mem(RECORD_EQ_FIR_STATE_RESERVE / 8);
  record_record_vocis_eq_fir_init(mem.data(), 1, 1, rate_index);
  record_eq_params p{};
  for (int k = 0; k < RECORD_EQ_FIR_BANDS; ++k) p.gain_db[k] = static_cast<int8_t>(k % 2 * 6);
  for (auto _ : state)
    benchmark::DoNotOptimize(record_record_vocis_eq_fir_set_params(mem.data(), &p));
}
BENCHMARK(BM_RecordEqFirDesign)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
