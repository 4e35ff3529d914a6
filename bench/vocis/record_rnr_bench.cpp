// The record noise reduction's cost per 10 ms frame at 16 and 48 kHz with one and two channels,
// as a share of the frame's time (frame_share, a fraction), and its effect with the record
// module's settings on 8 s of speech-like bursts (peak 1000) in white noise at 5 dB SNR: how much
// quieter the pauses get after 3 s (pause_drop_dB) and how the bursts' power changes
// (burst_change_dB).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tests/vocis/anr/anr_signals.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_api.h"

namespace {

using namespace anr_test;

constexpr record_rnr_params kModule = {12, -45, 1, 50, -2250, 0};

std::unique_ptr<record_rnr_state> reducer(int rate, int channels) {
  auto s = std::make_unique<record_rnr_state>();
  record_record_vocis_rnr_init(s.get(), rate == 48000 ? 2 : 1, channels, channels);
  record_record_vocis_rnr_set_params(s.get(), &kModule, 0);
  return s;
}

void BM_RecordRnrFrame(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0)), channels = static_cast<int>(state.range(1));
  const size_t f = size_t(rate / 100);
  const auto speech = harmonic_bursts(rate, 8, 1000);
  const auto noisy = to_pcm(mix(speech, white_noise(speech.size(), 7), rate, 5));
  const std::vector<int32_t> in(noisy.begin(), noisy.end());
  std::vector<int32_t> out(in.size()), out2(f);
  auto timed = reducer(rate, channels);
  size_t at = 0;
  for (auto _ : state) {
    if (at + f > in.size()) at = 0;
    record_record_vocis_rnr_apply(timed.get(), &in[at], &in[at], nullptr, &out[at], out2.data(),
                                  nullptr);
    benchmark::DoNotOptimize(out.data());
    at += f;
  }
  state.counters["frame_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  auto measured = reducer(rate, 1);
  for (at = 0; at + f <= in.size(); at += f)
    record_record_vocis_rnr_apply(measured.get(), &in[at], nullptr, nullptr, &out[at], nullptr,
                                  nullptr);
  const auto x = tail(to_double(noisy), 3 * size_t(rate) - f);
  const auto y = tail(std::vector<double>(out.begin(), out.end()), 3 * size_t(rate));
  state.counters["pause_drop_dB"] = db(power(x, rate, pause) / power(y, rate, pause));
  state.counters["burst_change_dB"] =
      db(power(y, rate, burst_active) / power(x, rate, burst_active));
}
BENCHMARK(BM_RecordRnrFrame)
    ->Args({16000, 1})
    ->Args({16000, 2})
    ->Args({48000, 1})
    ->Args({48000, 2});

}  // namespace

BENCHMARK_MAIN();
