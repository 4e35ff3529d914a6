// The echo canceller per 10 ms frame at 8 and 16 kHz beside speexdsp's echo canceller with the
// same filter length (6 blocks: 384 samples at 8 kHz, 768 at 16 kHz), on the same seeded input:
// a speech-like far end through a 4 ms bulk delay and a 20 ms decaying response at -6 dB, with
// near noise 40 dB below the echo. percent_of_10ms is the time per frame as a share of the
// frame's 10 ms; attenuation_dB is near power over output power on the last 4 s of the 10 s.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/vocis/aec/echo_scenario.h"
#include "vocis/aec/src_lib/inc/vocis_aec.h"

namespace {

using namespace vocis::aec::test;

struct Input {
  std::vector<int16_t> near, far;
};

const Input& input(int rate) {
  static const auto make = [](int r) {
    const size_t n = static_cast<size_t>(r) * 10;
    const auto far = speech_like(n, r, 3000.0, 11);
    const auto echo = EchoPath::make(r, 4.0, 20.0, -6.0, 5).apply(far);
    return Input{to_pcm(sum(echo, white_noise(n, 10.0, 3))), to_pcm(far)};
  };
  static const Input in8 = make(8000), in16 = make(16000);
  return rate == 8000 ? in8 : in16;
}

template <class Frame>
void run_frames(benchmark::State& state, int rate, Frame&& frame) {
  const Input& in = input(rate);
  const size_t f = static_cast<size_t>(rate / 100), frames = in.near.size() / f;
  std::vector<int16_t> out(in.near.size());
  size_t i = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const size_t at = (i % frames) * f;
    const auto start = std::chrono::steady_clock::now();
    frame(&in.near[at], &in.far[at], &out[at]);
    spent += std::chrono::steady_clock::now() - start;
    ++i;
  }
  state.counters["percent_of_10ms"] =
      std::chrono::duration<double>(spent).count() / double(state.iterations()) / 0.01 * 100.0;
  if (i >= frames) {
    const size_t from = in.near.size() - static_cast<size_t>(4 * rate);
    state.counters["attenuation_dB"] =
        db(power(in.near, from, in.near.size()) / power(out, from, in.near.size()));
  }
}

void BM_Vocis(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  vocis_aec_params p = g_vocis_aec_params;
  p.rate_index = rate == 8000 ? 0 : 1;
  if (rate == 8000) p.echo_band_high2 = 60;
  void* mem = std::aligned_alloc(16, (VOCIS_AEC_STATE_SIZE + 15) / 16 * 16);
  void* handle = nullptr;
  if (vocis_aec_init(&handle, mem, VOCIS_AEC_STATE_SIZE, &p) != 0) state.SkipWithError("init");
  run_frames(state, rate, [&](const int16_t* near, const int16_t* far, int16_t* out) {
    vocis_aec_apply(handle, near, far, out);
  });
  std::free(mem);
}

void BM_Speexdsp(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int frame = rate / 100;
  SpeexEchoState* echo = speex_echo_state_init(frame, 6 * (rate == 8000 ? 64 : 128));
  int r = rate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
  run_frames(state, rate, [&](const int16_t* near, const int16_t* far, int16_t* out) {
    speex_echo_cancellation(echo, near, far, out);
  });
  speex_echo_state_destroy(echo);
}

// Enough iterations for a whole pass, so the attenuation is measured.
BENCHMARK(BM_Vocis)->Arg(8000)->Arg(16000)->Iterations(3000);
BENCHMARK(BM_Speexdsp)->Arg(8000)->Arg(16000)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
