// Encode and decode throughput of every voice codec type on 480-sample frames: samples per second,
// and the multiple of real time at 8 kHz ("x_realtime"); then spandsp's G.711, IMA/DVI4 and G.726
// coders on the same signal, and a table of our speed against theirs.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio/voice/voice_codec.h"

namespace {

constexpr int kFrame = 480;

struct Codec {
  const char* name;
  int type;
};

// The names become part of the benchmark names, and the closing table finds our results through
// them. Renaming one that theirs_list() also uses drops its rows from that table.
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

// The IMA type works on 481 samples instead of 480. Signal length, the encoder's count and the
// reported throughput all take the number from here, so they stay in step.
int samples_of(int type) { return type == VOICE_ADPCM_IMA ? kFrame + 1 : kFrame; }

// Turns iterations into samples. At 1000 frames of 480 samples per second, the item rate is 480000
// and x_realtime is 60. The item rate is also what Collector picks up for the comparison table.
void report(benchmark::State& state, int samples) {
  double processed = static_cast<double>(state.iterations()) * samples;
  state.SetItemsProcessed(static_cast<int64_t>(processed));
  state.counters["x_realtime"] =
      benchmark::Counter(processed / 8000.0, benchmark::Counter::kIsRate);
}

void encode(benchmark::State& state, int type) {
  alignas(4) uint8_t area[VOICE_G726_STATE_BYTES];
  auto* codec = reinterpret_cast<voice_codec_state*>(area);
  // The area is raw, uninitialised storage, so the reset has to come before the first frame. It is
  // not repeated in the loop: the coder's state runs on from pass to pass.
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

// Encodes one frame before the timing starts, then decodes copies of it. The decoder state is
// never reset between passes, and the copying is timed for every type, not just the ASF ones.
void decode(benchmark::State& state, int type) {
  alignas(4) uint8_t enc[VOICE_G726_STATE_BYTES], dec[VOICE_G726_STATE_BYTES];
  auto* encoder = reinterpret_cast<voice_codec_state*>(enc);
  auto* decoder = reinterpret_cast<voice_codec_state*>(dec);
  voice_enc_reset(encoder, type);
  voice_dec_reset(decoder, type);
  int n = samples_of(type);
  std::vector<int16_t> pcm = test_signal(n);
  // Word 1 holds the payload length in words, after a header of two words; hence the copy of
  // frame[1] + 2 words in the loop.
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

// spandsp's coder of the same kind, over the same 480 samples.
struct Theirs {
  // Has to match a name in kCodecs exactly, or the table finds no result of ours to set beside it.
  const char* name;  // ours of the same kind
  std::function<void(benchmark::State&)> encode, decode;
};

// Wraps coders that differ only in their state type. State is named explicitly at each call
// because it cannot be deduced from a lambda passed as a std::function.
template <typename State>
Theirs theirs(const char* name, std::function<State*()> init,
              int (*enc)(State*, uint8_t*, const int16_t*, int),
              int (*dec)(State*, int16_t*, const uint8_t*, int), int (*release)(State*)) {
  // Captures by value, since the returned functions run long after this call has ended.
  auto run = [=](benchmark::State& b, bool decoding) {
    State* s = init();
    auto pcm = test_signal(kFrame);
    // One byte per sample is the largest case, G.711 with 480 bytes; the four-bit coders fill 240.
    uint8_t codes[kFrame];
    int16_t out[kFrame + 8];
    // Encoding once up front supplies the decoder's input and its byte count. The same state then
    // serves the timed loop, so neither direction starts from a fresh one.
    const int bytes = enc(s, codes, pcm.data(), kFrame);
    for (auto _ : b) {
      benchmark::DoNotOptimize(decoding ? dec(s, out, codes, bytes)
                                        : enc(s, codes, pcm.data(), kFrame));
      benchmark::ClobberMemory();
    }
    release(s);
    report(b, kFrame);
  };
  return {name, [=](benchmark::State& b) { run(b, false); },
          [=](benchmark::State& b) { run(b, true); }};
}

// Built on first use and kept, so registration and the final table walk the same entries in the
// same order.
const std::vector<Theirs>& theirs_list() {
  static const std::vector<Theirs> list = {
      theirs<g711_state_t>(
          "g711a", [] { return g711_init(nullptr, G711_ALAW); }, g711_encode, g711_decode,
          g711_free),
      theirs<g711_state_t>(
          "g711u", [] { return g711_init(nullptr, G711_ULAW); }, g711_encode, g711_decode,
          g711_free),
      theirs<ima_adpcm_state_t>(
          "adpcm_dvi4", [] { return ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0); }, ima_adpcm_encode,
          ima_adpcm_decode, ima_adpcm_free),
      theirs<g726_state_t>(
          "g726_32k",
          [] { return g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_LEFT); },
          g726_encode, g726_decode, g726_free),
  };
  return list;
}

// Prints as the console reporter does, while noting each run's item rate under its full benchmark
// name. A later run of the same name replaces the earlier value, and runs without the counter are
// passed over.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;  // samples per second
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Codec& c : kCodecs) {
    int type = c.type;
    benchmark::RegisterBenchmark((std::string("encode/") + c.name).c_str(),
                                 [type](benchmark::State& s) { encode(s, type); });
    benchmark::RegisterBenchmark((std::string("decode/") + c.name).c_str(),
                                 [type](benchmark::State& s) { decode(s, type); });
  }
  for (const Theirs& t : theirs_list()) {
    benchmark::RegisterBenchmark((std::string("spandsp/encode/") + t.name).c_str(), t.encode);
    benchmark::RegisterBenchmark((std::string("spandsp/decode/") + t.name).c_str(), t.decode);
  }
  // Consumes the library's own flags, such as a filter, so some registered benchmarks may never
  // run.
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\n%-22s %14s %14s %10s\n", "coder", "ours Ms/s", "spandsp Ms/s", "ratio");
  for (const Theirs& t : theirs_list()) {
    for (const char* op : {"encode/", "decode/"}) {
      // These keys must repeat the registered names letter for letter. Indexing the map yields 0
      // for a benchmark that was filtered out, and the test below then skips the row and avoids
      // dividing by zero.
      const double ours = collector.rate[op + std::string(t.name)];
      const double them = collector.rate["spandsp/" + std::string(op) + t.name];
      if (ours == 0 || them == 0) continue;
      // A ratio above 1 means ours is faster: 300 against 150 Ms/s prints 2.00.
      std::printf("%-22s %14.1f %14.1f %10.2f\n", (op + std::string(t.name)).c_str(), ours / 1e6,
                  them / 1e6, ours / them);
    }
  }
  benchmark::Shutdown();
  return 0;
}
