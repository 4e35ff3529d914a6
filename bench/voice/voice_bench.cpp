// Encode and decode throughput of every voice codec type on 480-sample frames: samples per second,
// and the multiple of real time at 8 kHz ("x_realtime").
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/voice/voice_codec.h"

namespace {

constexpr int kFrame = 480;

struct Codec {
  const char* name;
  int type;
};

constexpr Codec kCodecs[] = {
    {"g711a", VOICE_G711A},
    {"g711u", VOICE_G711U},
    {"g711a_org", VOICE_G711A_ORG},
    {"g711u_org", VOICE_G711U_ORG},
    {"adpcm_dvi4", VOICE_ADPCM_DVI4},
    {"adpcm_ima", VOICE_ADPCM_IMA},
    {"adpcm_dvi4_org", VOICE_ADPCM_DVI4_ORG},
    {"g726_16k", VOICE_G726_16K},
    {"g726_24k", VOICE_G726_24K},
    {"g726_32k", VOICE_G726_32K},
    {"g726_40k", VOICE_G726_40K},
    {"g726_asf_16k", VOICE_G726_ASF_16K},
    {"g726_asf_24k", VOICE_G726_ASF_24K},
    {"g726_asf_32k", VOICE_G726_ASF_32K},
    {"g726_asf_40k", VOICE_G726_ASF_40K},
    {"g726_16k_org", VOICE_G726_16K_ORG},
};

std::vector<int16_t> test_signal(int n) {
  std::vector<int16_t> pcm(n);
  for (int i = 0; i < n; ++i) {
    pcm[i] = static_cast<int16_t>(6000 * std::sin(i * 0.07) + 2000 * std::sin(i * 0.9));
  }
  return pcm;
}

int samples_of(int type) { return type == VOICE_ADPCM_IMA ? kFrame + 1 : kFrame; }

void report(benchmark::State& state, int samples) {
  double processed = static_cast<double>(state.iterations()) * samples;
  state.SetItemsProcessed(static_cast<int64_t>(processed));
  state.counters["x_realtime"] =
      benchmark::Counter(processed / 8000.0, benchmark::Counter::kIsRate);
}

void encode(benchmark::State& state, int type) {
  alignas(4) uint8_t area[VOICE_G726_STATE_BYTES];
  auto* codec = reinterpret_cast<voice_codec_state*>(area);
  voice_enc_reset(codec, type);
  int n = samples_of(type);
  std::vector<int16_t> pcm = test_signal(n);
  uint16_t frame[VOICE_FRAME_MAX_WORDS];
  for (auto _ : state) {
    benchmark::DoNotOptimize(voice_encode_frame(codec, pcm.data(), frame, static_cast<int16_t>(n)));
    benchmark::ClobberMemory();
  }
  report(state, n);
}

void decode(benchmark::State& state, int type) {
  alignas(4) uint8_t enc[VOICE_G726_STATE_BYTES], dec[VOICE_G726_STATE_BYTES];
  auto* encoder = reinterpret_cast<voice_codec_state*>(enc);
  auto* decoder = reinterpret_cast<voice_codec_state*>(dec);
  voice_enc_reset(encoder, type);
  voice_dec_reset(decoder, type);
  int n = samples_of(type);
  std::vector<int16_t> pcm = test_signal(n);
  uint16_t frame[VOICE_FRAME_MAX_WORDS];
  uint16_t work[VOICE_FRAME_MAX_WORDS];
  voice_encode_frame(encoder, pcm.data(), frame, static_cast<int16_t>(n));
  int16_t out[488];
  int16_t got = 0;
  for (auto _ : state) {
    // An ASF frame is repacked in place by the decoder, so each pass starts from a fresh copy.
    for (int i = 0; i < frame[1] + 2; ++i) work[i] = frame[i];
    benchmark::DoNotOptimize(voice_decode_frame(decoder, work, out, &got));
    benchmark::ClobberMemory();
  }
  report(state, n);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Codec& c : kCodecs) {
    int type = c.type;
    benchmark::RegisterBenchmark((std::string("encode/") + c.name).c_str(),
                                 [type](benchmark::State& s) { encode(s, type); });
    benchmark::RegisterBenchmark((std::string("decode/") + c.name).c_str(),
                                 [type](benchmark::State& s) { decode(s, type); });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
