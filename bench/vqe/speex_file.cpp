// speexdsp over WAV files the way tools/vqe_file runs our chains, so that the two can be counted
// side by side (bench/vocis/arm_cost): 10 ms frames, the echo canceller then the preprocessor.
//
//   speex_file [-m aec,anr,agc] [-t TAIL_MS] MIC.wav FAR.wav OUT.wav RATE
//
// MODULES default to all three; "anr" and "agc" are the preprocessor's noise suppressor and gain
// control; TAIL_MS is the echo canceller's filter length (default 200).
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/wav_file.h"

int main(int argc, char* argv[]) {
  std::string modules = "aec,anr,agc";
  int tail_ms = 200;
  for (int opt; (opt = getopt(argc, argv, "m:t:")) != -1;) {
    if (opt == 'm') modules = optarg;
    else if (opt == 't') tail_ms = std::atoi(optarg);
    else return 2;
  }
  if (argc - optind != 4) {
    std::fprintf(stderr, "usage: speex_file [-m aec,anr,agc] [-t TAIL_MS] MIC FAR OUT RATE\n");
    return 2;
  }
  tools::Wav mic, far;
  if (!tools::read_wav(argv[optind], mic).empty() || !tools::read_wav(argv[optind + 1], far).empty()) {
    std::fprintf(stderr, "speex_file: cannot read the input files\n");
    return 1;
  }
  int rate = std::atoi(argv[optind + 3]);
  const int frame = rate / 100;
  const bool aec = modules.find("aec") != std::string::npos;
  const int denoise = modules.find("anr") != std::string::npos, agc = modules.find("agc") != std::string::npos;
  SpeexEchoState* echo = aec ? speex_echo_state_init(frame, rate * tail_ms / 1000) : nullptr;
  if (echo != nullptr) speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = denoise || agc ? speex_preprocess_state_init(frame, rate) : nullptr;
  if (pre != nullptr) {
    int on = denoise, gain = agc;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &gain);
    if (echo != nullptr) speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  }
  tools::Wav out{static_cast<uint32_t>(rate), 1, {}};
  std::vector<spx_int16_t> in(frame), ref(frame), res(frame);
  for (size_t at = 0; at + frame <= mic.samples.size(); at += frame) {
    for (int i = 0; i < frame; ++i) {
      in[i] = mic.samples[at + i];
      ref[i] = at + i < far.samples.size() ? far.samples[at + i] : 0;
    }
    if (echo != nullptr) speex_echo_cancellation(echo, in.data(), ref.data(), res.data());
    else res = in;
    if (pre != nullptr) speex_preprocess_run(pre, res.data());
    out.samples.insert(out.samples.end(), res.begin(), res.end());
  }
  if (pre != nullptr) speex_preprocess_state_destroy(pre);
  if (echo != nullptr) speex_echo_state_destroy(echo);
  return tools::write_wav(argv[optind + 2], out) ? 0 : 1;
}
