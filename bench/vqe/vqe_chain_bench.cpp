// Cost of one 10 ms frame through the capture and playback chains (write, then read), as time
// and as a share of the frame's 10 ms: no module, the high-pass filter, and resampling
// 48 -> 16 -> 48 kHz around the filter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio_vqe.h"
#include "qv_resample.h"
#include "qv_vqe_hpf.h"

namespace {

// The static initialiser makes registration happen once per process, however often the benchmarks
// call this. Handles not set here stay null, which leaves their registry rows empty.
void register_modules() {
  static const bool done = [] {
    vqe_module_handle_config cfg{};
    cfg.hpf = qv_vqe_hpf_get_handle();
    cfg.res = qv_vqe_resample_get_handle();
    return audio_vqe_register_module_handle(&cfg) == 0;
  }();
  (void)done;
}

// A 440 Hz sine of amplitude 12000. Ten milliseconds hold 4.4 periods, so the repeated frame has a
// jump at each join; that matters for the sound, not for the timing.
std::vector<int16_t> tone(int32_t rate, int32_t n) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    x[static_cast<size_t>(i)] =
        static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * i / rate));
  }
  return x;
}

// The inverted rate comes to seconds per frame times 10000: 25 us prints as 0.25.
void report(benchmark::State& state) {
  // Time per frame over the frame's 10 ms, in percent.
  state.counters["pct_of_10ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1e4,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// args: in/out rate, work rate, hpf open
void BM_Capture(benchmark::State& state) {
  // Must come before the chain is created, so that the filter and resampler handles are in the
  // registry by then.
  register_modules();
  const auto io_rate = static_cast<int32_t>(state.range(0));
  const auto work = static_cast<int32_t>(state.range(1));
  upvqe_config c{};
  c.in_sample_rate = c.out_sample_rate = io_rate;
  c.work_sample_rate = work;
  // Ten milliseconds at the outer rate, 160 or 480 samples; the work rate does not enter into it.
  c.frame_sample = io_rate / 100;
  c.in_chn = c.out_chn = 1;
  c.vqe_type = UPVQE_TYPE_TALK;
  c.hpf_open = static_cast<int32_t>(state.range(2));
  void* chain = nullptr;
  if (audio_upvqe_create(&chain, &c) != 0) {
    state.SkipWithError("chain refused");
    return;
  }
  std::vector<int16_t> x = tone(io_rate, c.frame_sample), y(x.size());
  // Each pass writes one frame and asks for one back, so input does not pile up in the chain.
  for (auto _ : state) {
    upvqe_io_frame in{c.frame_sample, x.data(), nullptr};
    audio_upvqe_write_frame(chain, &in);
    upvqe_io_frame out{c.frame_sample, y.data(), nullptr};
    // With the partial flag set, the call answers the number of samples delivered, so the result
    // is a count and not a status.
    benchmark::DoNotOptimize(audio_upvqe_read_frame(chain, &out, 1));
  }
  report(state);
  audio_upvqe_destroy(chain);
}
// The first row, with equal rates and no filter, is the bare cost of passing a frame through; the
// others show what the filter and resampling add.
BENCHMARK(BM_Capture)
    ->ArgNames({"rate", "work", "hpf"})
    ->Args({16000, 16000, 0})
    ->Args({16000, 16000, 1})
    ->Args({48000, 16000, 0})
    ->Args({48000, 16000, 1});

// Mirrors BM_Capture, but this configuration has no channel counts or chain type, and frames pass
// as plain pointers with a count.
void BM_Playback(benchmark::State& state) {
  register_modules();
  const auto io_rate = static_cast<int32_t>(state.range(0));
  dnvqe_config c{};
  c.in_sample_rate = c.out_sample_rate = io_rate;
  c.work_sample_rate = static_cast<int32_t>(state.range(1));
  c.frame_sample = io_rate / 100;
  c.hpf_open = static_cast<int32_t>(state.range(2));
  void* chain = nullptr;
  if (audio_dnvqe_create(&chain, &c) != 0) {
    state.SkipWithError("chain refused");
    return;
  }
  std::vector<int16_t> x = tone(io_rate, c.frame_sample), y(x.size());
  for (auto _ : state) {
    audio_dnvqe_write_frame(chain, x.data(), c.frame_sample);
    benchmark::DoNotOptimize(audio_dnvqe_read_frame(chain, y.data(), c.frame_sample, 1));
  }
  report(state);
  audio_dnvqe_destroy(chain);
}
BENCHMARK(BM_Playback)
    ->ArgNames({"rate", "work", "hpf"})
    ->Args({16000, 16000, 0})
    ->Args({16000, 16000, 1})
    ->Args({48000, 16000, 0})
    ->Args({48000, 16000, 1});

}  // namespace

BENCHMARK_MAIN();
