// The audio input's frame routine per captured frame (1024 samples at 48 kHz, a 21.33 ms
// budget), run on the caller's thread: the simulated capture of the frame, its take, address
// conversion, the chain when one runs, and its release. Reported as the share of the budget.
#include <benchmark/benchmark.h>

#include "qv_ai.h"
#include "qv_sys.h"
#include "sim/control.h"

namespace {

constexpr uint64_t kFrameUs = 21333;

void start(int32_t snd_mode, int32_t resample_to) {
  sim::control::reset();
  sim::control::use_manual_clock();
  qv_mpi_sys_init();
  qv_aio_attr attr{48000, QV_AUDIO_BIT_WIDTH_16, 0, snd_mode, 0, 3, 1024, 1, 0, 0};
  qv_mpi_ai_set_pub_attr(0, &attr);
  qv_mpi_ai_enable(0);
  qv_ai_chn_attr mode{QV_AI_CHN_MODE_CALLER};
  qv_mpi_ai_set_chn_attr(0, 0, &mode);
  qv_mpi_ai_enable_chn(0, 0);
  if (resample_to != 0) qv_mpi_ai_enable_resample(0, 0, resample_to);
}

void stop() {
  qv_mpi_ai_disable_chn(0, 0);
  qv_mpi_ai_disable(0);
  qv_mpi_sys_exit();
}

void frame_routine(benchmark::State& state, int32_t snd_mode, int32_t resample_to) {
  start(snd_mode, resample_to);
  for (auto _ : state) {
    sim::control::advance_us(kFrameUs);
    qv_audio_frame f{};
    if (qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0) != 0) {
      state.SkipWithError("no frame");
      break;
    }
    qv_mpi_ai_release_frame(0, 0, &f, nullptr);
  }
  stop();
  state.counters["share_of_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1e-6 * static_cast<double>(kFrameUs),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StereoPassThrough(benchmark::State& s) { frame_routine(s, QV_AUDIO_SOUND_MODE_STEREO, 0); }
void BM_MonoResampledTo16k(benchmark::State& s) {
  frame_routine(s, QV_AUDIO_SOUND_MODE_MONO, 16000);
}

BENCHMARK(BM_StereoPassThrough)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonoResampledTo16k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
