// The talk gain control per 10 ms frame at 8 and 16 kHz, through the library and through the
// module, beside speexdsp's preprocessor with only its AGC on, on the same seeded speech-like
// bursts at -25 dBFS over -60 dBFS noise. percent_of_10ms is the time per frame as a share of
// the frame's own 10 ms; out_peak_dBFS and out_rms_dBFS are what each reaches on the last 4 s of
// the input.
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <chrono>
#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "vocis/agc/src_lib/inc/vocis_agc.h"
#include "vocis/agc/vqe_agc.h"

namespace {

constexpr double kSeconds = 10.0;

const std::vector<int16_t>& input(int rate) {
  static const std::vector<int16_t> in8 = agc_test::speech_bursts(8000, kSeconds, -25, -60, 1);
  static const std::vector<int16_t> in16 = agc_test::speech_bursts(16000, kSeconds, -25, -60, 1);
  return rate == 8000 ? in8 : in16;
}

void report(benchmark::State& state, const std::vector<int16_t>& out, int rate,
            std::chrono::steady_clock::duration spent) {
  const double per_frame_s =
      std::chrono::duration<double>(spent).count() / double(state.iterations());
  state.counters["percent_of_10ms"] = per_frame_s / 0.01 * 100.0;
  const size_t from = out.size() - static_cast<size_t>(4 * rate);
  state.counters["out_peak_dBFS"] = agc_test::peak_dbfs(out, from, out.size());
  state.counters["out_rms_dBFS"] = agc_test::rms_dbfs(out, from, out.size());
}

// Runs frame after frame over the input, wrapping round; out keeps the first pass.
template <class Frame>
void run_frames(benchmark::State& state, int rate, Frame&& frame) {
  const auto& in = input(rate);
  const size_t f = static_cast<size_t>(rate / 100), frames = in.size() / f;
  std::vector<int16_t> out(frames * f);
  for (size_t k = 0; k < frames; ++k) frame(in.data() + k * f, out.data() + k * f);
  size_t k = 0;
  std::vector<int16_t> scratch(f);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    frame(in.data() + k * f, scratch.data());
    benchmark::DoNotOptimize(scratch.data());
    k = (k + 1) % frames;
  }
  report(state, out, rate, std::chrono::steady_clock::now() - start);
}

void BM_AgcLibrary(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  vocis_agc_params p = g_vocis_agc_params;
  p.rate_index = rate == 8000 ? 0 : 1;
  agc_test::Agc agc(p);
  run_frames(state, rate, [&](const int16_t* in, int16_t* out) {
    vocis_agc_apply(agc.handle(), in, nullptr, 0, 0, 1, 32767, 0, 0, out, nullptr);
  });
}

void BM_AgcModule(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const qv_agc_cfg cfg{};
  const vqe_module_config config{0, 0, 0, &cfg, -1};
  void* instance = nullptr;
  if (vqe_agc_init(&instance, rate, &config) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  const int32_t bytes = rate / 100 * 2;
  run_frames(state, rate, [&](const int16_t* in, int16_t* out) {
    vqe_module_frame fin{const_cast<int16_t*>(in), nullptr, nullptr, nullptr, bytes, nullptr};
    vqe_module_frame fout{out, nullptr, nullptr, nullptr, 0, nullptr};
    vqe_agc_process(instance, &fin, &fout);
  });
  vqe_agc_deinit(instance);
}

void BM_SpeexAgc(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  SpeexPreprocessState* st = speex_preprocess_state_init(rate / 100, rate);
  int on = 1, off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
  run_frames(state, rate, [&](const int16_t* in, int16_t* out) {
    std::copy(in, in + rate / 100, out);
    speex_preprocess_run(st, out);
  });
  speex_preprocess_state_destroy(st);
}

BENCHMARK(BM_AgcLibrary)->Arg(8000)->Arg(16000);
BENCHMARK(BM_AgcModule)->Arg(8000)->Arg(16000);
BENCHMARK(BM_SpeexAgc)->Arg(8000)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
