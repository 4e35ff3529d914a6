// The talk noise reducer's cost per 10 ms frame at 8 and 16 kHz, as a share of the frame's time
// (frame_share, a fraction: 968u is 0.097 %), and its effect on 8 s of speech-like bursts in white
// noise at 5 dB SNR: how much quieter the pauses get after 3 s (pause_drop_dB) and how the bursts'
// power changes (burst_change_dB). speexdsp's preprocessor with only its denoiser on (suppression
// -15 dB) runs on the same input beside it. Ours runs at intensity 15, music protection off.
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "tests/vocis/anr/anr_signals.h"
#include "vocis/anr/src_lib/inc/vocis_ipc_anr.h"

#ifdef QV_HAVE_SPEEXDSP
#include <speex/speex_preprocess.h>
#endif

namespace {

using namespace anr_test;

std::vector<int16_t> noisy_input(int rate) {
  const auto speech = harmonic_bursts(rate, 8);
  return to_pcm(mix(speech, white_noise(speech.size(), 7), rate, 5));
}

// Runs frame after frame over the input, in place.
using FrameFn = std::function<void(int16_t*)>;

void report_effect(benchmark::State& state, int rate, const std::vector<int16_t>& in,
                   const FrameFn& frame) {
  std::vector<int16_t> out = in;
  const size_t f = static_cast<size_t>(rate / 100);
  for (size_t at = 0; at + f <= out.size(); at += f) frame(&out[at]);
  const auto x = tail(to_double(in), static_cast<size_t>(3 * rate));
  const auto y = tail(to_double(out), static_cast<size_t>(3 * rate));
  state.counters["pause_drop_dB"] = db(power(x, rate, pause) / power(y, rate, pause));
  state.counters["burst_change_dB"] =
      db(power(y, rate, burst_active) / power(x, rate, burst_active));
}

void time_frames(benchmark::State& state, const std::vector<int16_t>& in, int rate,
                 const FrameFn& frame) {
  const size_t f = static_cast<size_t>(rate / 100);
  std::vector<int16_t> work = in;
  size_t at = 0;
  for (auto _ : state) {
    if (at + f > work.size()) at = 0;
    frame(&work[at]);
    benchmark::DoNotOptimize(work.data());
    at += f;
  }
  state.counters["frame_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Ours {
  explicit Ours(int rate) : mem(VOCIS_ANR_MEM_SIZE) {
    vocis_anr_params p = g_vocis_anr_params.params;
    p.rate_index = rate == 16000 ? 1 : 0;
    p.nr_intensity = 15;
    p.music_probe_switch = 0;
    vocis_ipc_anr_init(&handle, mem.data(), VOCIS_ANR_MEM_SIZE, &p);
  }
  FrameFn fn() {
    return [this](int16_t* x) { vocis_ipc_anr_apply(handle, x, x); };
  }
  std::vector<unsigned char> mem;
  void* handle = nullptr;
};

void BM_AnrFrame(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto in = noisy_input(rate);
  Ours timed(rate), measured(rate);
  time_frames(state, in, rate, timed.fn());
  report_effect(state, rate, in, measured.fn());
}
BENCHMARK(BM_AnrFrame)->Arg(8000)->Arg(16000);

#ifdef QV_HAVE_SPEEXDSP
struct Speex {
  explicit Speex(int rate) : st(speex_preprocess_state_init(rate / 100, rate)) {
    int on = 1, off = 0, suppress = -15;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  }
  ~Speex() { speex_preprocess_state_destroy(st); }
  FrameFn fn() {
    return [this](int16_t* x) { speex_preprocess_run(st, x); };
  }
  SpeexPreprocessState* st;
};

void BM_SpeexDenoiseFrame(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto in = noisy_input(rate);
  Speex timed(rate), measured(rate);
  time_frames(state, in, rate, timed.fn());
  report_effect(state, rate, in, measured.fn());
}
BENCHMARK(BM_SpeexDenoiseFrame)->Arg(8000)->Arg(16000);
#endif

}  // namespace

BENCHMARK_MAIN();
