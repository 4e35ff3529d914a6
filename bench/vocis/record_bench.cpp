// The record library per 10 ms frame: the gain control stage alone (one and two channels at 16
// and 48 kHz), and the whole pipeline with every stage on, two microphones, at 48 kHz and at a
// 44.1 kHz interface (with both rate converters), beside the pipeline with every stage off.
// percent_of_10ms is the time per frame as a share of the frame's own 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "vocis/record/src_lib/inc/vocis_record.h"
#include "vocis/record/vqe_record.h"

namespace {

// Call it only after the timing loop has ended, because the division needs the final iteration
// count. The time covers whole loops, index stepping included, so 50 us per frame is reported as
// 5e-5 / 0.01 * 100 = 0.5 percent.
void report(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double per_frame_s =
      std::chrono::duration<double>(spent).count() / double(state.iterations());
  state.counters["us_per_frame"] = per_frame_s * 1e6;
  state.counters["percent_of_10ms"] = per_frame_s / 0.01 * 100.0;
}

// The gain control stage takes 32-bit samples, so the 16-bit bursts are widened one by one with
// their values unscaled. A different seed gives each channel its own signal.
std::vector<int32_t> widened(int rate, uint32_t seed) {
  const auto x = agc_test::speech_bursts(rate, 4.0, -12, -50, seed);
  return {x.begin(), x.end()};
}

void BM_RecordAgc(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int f = rate / 100;
  std::vector<int32_t> mem(RECORD_AGC_STATE_BYTES / 4);
  // The state lives in mem, which must outlast the loop. Init comes first, then the parameters,
  // then apply.
  record_record_vocis_agc_init1(mem.data(), rate == 16000 ? 1 : 2, channels);
  record_agc_params p = vocis::record::default_params().agc;
  p.adjust_speed = 10;
  p.max_gain = 20;
  record_record_vocis_agc_set_params(mem.data(), &p);
  // Both channels are built and passed even when channels is 1, so the two cases differ only in
  // the count given to init.
  const auto in0 = widened(rate, 1), in1 = widened(rate, 2);
  std::vector<int32_t> out0(f), out1(f);
  const size_t frames = in0.size() / f;
  size_t k = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    record_record_vocis_agc_apply(mem.data(), &in0[k * f], &in1[k * f], 1, 32767, 0, out0.data(),
                                  out1.data());
    benchmark::DoNotOptimize(out0.data());
    // Wrapping replays the input without resetting the state, so the gain carries over from the
    // last frame to the first.
    k = (k + 1) % frames;
  }
  report(state, std::chrono::steady_clock::now() - start);
}

void BM_RecordPipeline(benchmark::State& state) {
  const auto rate_index = static_cast<int8_t>(state.range(0));
  const bool stages_on = state.range(1) != 0;
  vocis_record_params p = vocis::record::default_params();
  p.rate_index = rate_index;
  p.mic_num = p.out_chn_num = 2;
  // Only the stage switches are cleared; the rate and the two-channel layout stay, which leaves
  // the fixed cost of the pipeline as a baseline.
  if (!stages_on)
    p.hdr_switch = p.drc_switch = p.agc_switch = p.eq_switch = p.hlpf_switch = p.rnr_switch = 0;
  // The size is in bytes, and 64-bit words give the state 8-byte alignment.
  std::vector<uint64_t> mem(VOCIS_RECORD_STATE_BYTES / 8);
  void* h = nullptr;
  // Leaving here keeps a failed handle out of apply and avoids a report that would divide by zero
  // iterations.
  if (vocis_record_init(&h, mem.data(), VOCIS_RECORD_STATE_BYTES, &p) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  const int rate = rate_index == VOCIS_RECORD_RATE_48K ? 48000 : 44100;
  // Both lengths are 10 ms: 44100 / 100 = 441.
  const int f = rate == 48000 ? 480 : 441;
  const auto in0 = agc_test::speech_bursts(rate, 4.0, -12, -50, 1);
  const auto in1 = agc_test::speech_bursts(rate, 4.0, -18, -50, 2);
  std::vector<int16_t> out0(f), out1(f);
  std::vector<uint8_t> work(4096);
  const size_t frames = in0.size() / f;
  size_t k = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The microphones go in the first and fourth members. Both structs are rebuilt for each frame
    // since the input pointers move with k, while the outputs are overwritten in place.
    vocis_record_input in{&in0[k * f], nullptr, nullptr, &in1[k * f], work.data()};
    vocis_record_output out{{out0.data(), out1.data(), nullptr}, nullptr, 0, 0};
    vocis_record_apply(h, &in, &out);
    benchmark::DoNotOptimize(out0.data());
    k = (k + 1) % frames;
  }
  report(state, std::chrono::steady_clock::now() - start);
}

BENCHMARK(BM_RecordAgc)->Args({16000, 1})->Args({16000, 2})->Args({48000, 1})->Args({48000, 2});
// The second argument turns the stages on or off.
BENCHMARK(BM_RecordPipeline)
    ->Args({VOCIS_RECORD_RATE_48K, 1})
    ->Args({VOCIS_RECORD_RATE_44K1, 1})
    ->Args({VOCIS_RECORD_RATE_48K, 0});

}  // namespace

BENCHMARK_MAIN();
