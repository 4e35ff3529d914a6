// The whole talk chain (high-pass filter, echo canceller, noise reducer, gain control,
// equaliser, every module with its presets, registered as the program registers them) per
// 10 ms frame at 16 kHz, beside speexdsp's echo canceller followed by its preprocessor (denoise
// and AGC, the canceller's state linked for residual echo suppression) on the same seeded input:
// a speech-like far end through a 4 ms bulk delay and a 20 ms decaying response at -6 dB, with
// white noise 30 dB below the echo at the microphone. percent_of_10ms is the time per frame as a
// share of the frame's 10 ms; attenuation_dB is microphone power over output power on the last
// 4 s of the 10 s.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <chrono>
#include <vector>

#include "audio_vqe.h"
#include "sample/common/sample_comm_audio.h"
#include "tests/vocis/aec/echo_scenario.h"

namespace {

using namespace vocis::aec::test;

constexpr int kRate = 16000;
constexpr size_t kFrame = kRate / 100;

struct Input {
  std::vector<int16_t> mic, far;
};

const Input& input() {
  static const Input in = [] {
    const size_t n = static_cast<size_t>(kRate) * 10;
    const auto far = speech_like(n, kRate, 3000.0, 11);
    const auto echo = EchoPath::make(kRate, 4.0, 20.0, -6.0, 5).apply(far);
    return Input{to_pcm(sum(echo, white_noise(n, 30.0, 3))), to_pcm(far)};
  }();
  return in;
}

template <class Frame>
void run_frames(benchmark::State& state, Frame&& frame) {
  const Input& in = input();
  const size_t frames = in.mic.size() / kFrame;
  std::vector<int16_t> out(in.mic.size());
  size_t i = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const size_t at = (i % frames) * kFrame;
    const auto start = std::chrono::steady_clock::now();
    frame(&in.mic[at], &in.far[at], &out[at]);
    spent += std::chrono::steady_clock::now() - start;
    ++i;
  }
  state.counters["percent_of_10ms"] =
      std::chrono::duration<double>(spent).count() / double(state.iterations()) / 0.01 * 100.0;
  if (i >= frames) {
    const size_t from = in.mic.size() - static_cast<size_t>(4 * kRate);
    state.counters["attenuation_dB"] =
        db(power(in.mic, from, in.mic.size()) / power(out, from, in.mic.size()));
  }
}

void BM_TalkChain(benchmark::State& state) {
  static const bool registered = sample_audio_register_vqe_module() == 0;
  if (!registered) state.SkipWithError("registration");
  upvqe_config cfg{};
  cfg.hpf_open = cfg.aec_open = cfg.anr_open = cfg.agc_open = cfg.eq_open = 1;
  cfg.in_sample_rate = cfg.work_sample_rate = cfg.out_sample_rate = kRate;
  cfg.frame_sample = static_cast<int32_t>(kFrame);
  cfg.in_chn = cfg.out_chn = 1;
  cfg.vqe_type = UPVQE_TYPE_TALK;
  void* chain = nullptr;
  if (audio_upvqe_create(&chain, &cfg) != 0) {
    state.SkipWithError("chain");
    return;
  }
  std::vector<int16_t> mic(kFrame), far(kFrame);
  run_frames(state, [&](const int16_t* m, const int16_t* f, int16_t* out) {
    mic.assign(m, m + kFrame);
    far.assign(f, f + kFrame);
    upvqe_io_frame in{static_cast<int32_t>(kFrame), mic.data(), far.data()};
    upvqe_io_frame back{static_cast<int32_t>(kFrame), out, nullptr};
    audio_upvqe_write_frame(chain, &in);
    audio_upvqe_read_frame(chain, &back, 1);
  });
  audio_upvqe_destroy(chain);
}

void BM_SpeexdspEchoAndPreprocess(benchmark::State& state) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, 768);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  int rate = kRate, on = 1;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &on);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  run_frames(state, [&](const int16_t* m, const int16_t* f, int16_t* out) {
    speex_echo_cancellation(echo, m, f, out);
    speex_preprocess_run(pre, out);
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
}

// Enough iterations for a whole pass, so the attenuation is measured.
BENCHMARK(BM_TalkChain)->Iterations(3000);
BENCHMARK(BM_SpeexdspEchoAndPreprocess)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
