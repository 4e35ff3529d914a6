// The record high/low-pass filter's cost per 10 ms frame and channel at 16 and 48 kHz, as a
// share of the frame's time (frame_share, a fraction), with the tiny-noise level test on.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_api.h"

namespace {

void BM_RecordHlpfFrame(benchmark::State& state) {
  const int32_t rate_index = static_cast<int32_t>(state.range(0));
  record_hlpf_state s{};
  record_record_vocis_hlpf_init(&s, 1, rate_index);
  const record_hlpf_params p{1, 0, 0, 0, {}};
  record_record_vocis_hlpf_set_params(&s, &p);
  std::mt19937 rng(176);
  std::vector<int16_t> source(480);
  for (auto& v : source) v = static_cast<int16_t>(rng() >> 18);
  std::vector<int16_t> in(480);
  std::vector<int32_t> out(480);
  for (auto _ : state) {
    in = source;
    record_record_vocis_hlpf_apply(&s, in.data(), nullptr, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frame_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordHlpfFrame)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
