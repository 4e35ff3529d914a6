// Cost of one AAC frame through the encoder and decoder wrappers against the frame's real-time
// period: "permille_of_period" 8 means the frame costs 0.8 % of the time it lasts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/aac/qv_aacdec.h"
#include "audio/aac/qv_aacenc.h"

namespace {

struct Format {
  int32_t type;
  int32_t rate;
  int16_t channels;
  int32_t bit_rate;
  int32_t transport;
};

constexpr Format kLc{QV_AACLC, 48000, 2, 96000, QV_AAC_TRANSPORT_TYPE_ADTS};
constexpr Format kHe{QV_EAAC, 48000, 2, 64000, QV_AAC_TRANSPORT_TYPE_ADTS};
constexpr Format kHeV2{QV_EAACPLUS, 48000, 2, 32000, QV_AAC_TRANSPORT_TYPE_ADTS};
constexpr Format kEld{QV_AACELD, 48000, 2, 256000, QV_AAC_TRANSPORT_TYPE_LOAS};
constexpr Format kEldSbr{QV_AACELD, 16000, 1, 24000, QV_AAC_TRANSPORT_TYPE_LOAS};

// The function-local static runs the lambda on the first call only. Both benchmarks reach this
// through open(), so the two modules are registered before an encoder or a decoder is created.
void register_modules() {
  static const bool done = [] {
    qv_aacenc_register_mod(qv_aac_sbrenc_get_handle());
    qv_aacdec_register_mod(qv_aac_sbrdec_get_handle());
    return true;
  }();
  (void)done;
}

// Defaults are loaded first, so fields not set here keep them. The frame length is asked of the
// opened encoder because it sizes both the input and the period. On refusal the result is null and
// frame_length is left untouched; otherwise the caller must close the encoder.
HANDLE_AACENCODER open(const Format& f, int* frame_length) {
  register_modules();
  qv_aacenc_config c;
  qv_aacenc_init_default_config(&c);
  c.coderFormat = f.type;
  c.sampleRate = f.rate;
  c.nChannelsIn = c.nChannelsOut = f.channels;
  c.bitRate = f.bit_rate;
  c.bandWidth = 0;
  c.trans_type = f.transport;
  HANDLE_AACENCODER enc = nullptr;
  if (qv_aacenc_open(&enc, &c) != 0) return nullptr;
  AACENC_InfoStruct info{};
  aacEncInfo(enc, &info);
  *frame_length = static_cast<int>(info.frameLength);
  return enc;
}

// Music-like input: a few partials that drift, so every frame differs.
std::vector<int16_t> signal(const Format& f, int samples_per_channel) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples_per_channel) * f.channels);
  for (int i = 0; i < samples_per_channel; ++i) {
    const double t = static_cast<double>(i) / f.rate;
    for (int c = 0; c < f.channels; ++c) {
      // Five partials weighted 1/k add up to at most 2.283, so the peak stays under 5000 * 2.283,
      // about 11417, and the cast fits 16 bits. The second channel's partials lie 3 Hz higher, so
      // the channels differ.
      double v = 0;
      for (int k = 1; k <= 5; ++k)
        v += std::sin(2 * M_PI * (220.0 * k + 3 * c) * t * (1 + 0.01 * t)) / k;
      pcm[static_cast<size_t>(i) * f.channels + c] = static_cast<int16_t>(5000 * v);
    }
  }
  return pcm;
}

void set_period(benchmark::State& state, const Format& f, int frame_length) {
  const double period = static_cast<double>(frame_length) / f.rate;
  // The inverted rate comes to CPU time per iteration divided by period / 1000. A 1024-sample
  // frame at 48 kHz lasts 21.33 ms, so a cost of 0.171 ms per frame reads as 8.
  state.counters["permille_of_period"] = benchmark::Counter(
      period / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["period_ms"] = period * 1000.0;
}

void encode(benchmark::State& state, Format f) {
  int frame_length = 0;
  HANDLE_AACENCODER enc = open(f, &frame_length);
  if (enc == nullptr) {
    state.SkipWithError("encoder refused the format");
    return;
  }
  constexpr int kFrames = 64;
  const auto pcm = signal(f, frame_length * kFrames);
  const size_t per_frame = static_cast<size_t>(frame_length) * f.channels;
  uint8_t out[QV_AACENC_MAX_OUT_BYTES];
  size_t frame = 0;
  for (auto _ : state) {
    int32_t len = 0;
    qv_aacenc_frame(enc, pcm.data() + per_frame * frame, out, &len);
    benchmark::DoNotOptimize(len);
    // Wrapping over the prepared frames lets the loop run any number of iterations without
    // generating input inside the timed part.
    frame = (frame + 1) % kFrames;
  }
  set_period(state, f, frame_length);
  qv_aacenc_close(enc);
}

void decode(benchmark::State& state, Format f) {
  int frame_length = 0;
  HANDLE_AACENCODER enc = open(f, &frame_length);
  if (enc == nullptr) {
    state.SkipWithError("encoder refused the format");
    return;
  }
  constexpr int kFrames = 64;
  const auto pcm = signal(f, frame_length * kFrames);
  const size_t per_frame = static_cast<size_t>(frame_length) * f.channels;
  std::vector<uint8_t> stream;
  for (int i = 0; i < kFrames; ++i) {
    uint8_t out[QV_AACENC_MAX_OUT_BYTES];
    int32_t len = 0;
    // A frame that fails to encode is left out of the stream. All encoding is done, and the
    // encoder closed, before the decoder's timed loop starts.
    if (qv_aacenc_frame(enc, pcm.data() + per_frame * static_cast<size_t>(i), out, &len) == 0) {
      stream.insert(stream.end(), out, out + len);
    }
  }
  qv_aacenc_close(enc);
  aacdec_context* ctx = qv_aacdec_init_decoder(f.transport);
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  uint8_t* p = stream.data();
  int32_t n = static_cast<int32_t>(stream.size());
  for (auto _ : state) {
    // A result of zero or less is taken as the end of the stream. Pointer and count are then
    // rewound together, since the count must match the bytes left after the pointer. The header
    // search is timed along with the decoding.
    if (qv_aacdec_find_sync_header(ctx, &p, &n) <= 0) {
      p = stream.data();
      n = static_cast<int32_t>(stream.size());
      qv_aacdec_find_sync_header(ctx, &p, &n);
    }
    benchmark::DoNotOptimize(qv_aacdec_frame(ctx, &p, &n, out.data()));
  }
  set_period(state, f, frame_length);
  qv_aacdec_free_decoder(ctx);
}

// The label becomes part of the reported name, as in encode/lc_48k_stereo_96k. It is typed by
// hand, so it has to change together with the constant it describes.
BENCHMARK_CAPTURE(encode, lc_48k_stereo_96k, kLc);
BENCHMARK_CAPTURE(decode, lc_48k_stereo_96k, kLc);
BENCHMARK_CAPTURE(encode, he_48k_stereo_64k, kHe);
BENCHMARK_CAPTURE(decode, he_48k_stereo_64k, kHe);
BENCHMARK_CAPTURE(encode, he_v2_48k_stereo_32k, kHeV2);
BENCHMARK_CAPTURE(decode, he_v2_48k_stereo_32k, kHeV2);
BENCHMARK_CAPTURE(encode, eld_48k_stereo_256k, kEld);
BENCHMARK_CAPTURE(decode, eld_48k_stereo_256k, kEld);
BENCHMARK_CAPTURE(encode, eld_sbr_16k_mono_24k, kEldSbr);
BENCHMARK_CAPTURE(decode, eld_sbr_16k_mono_24k, kEldSbr);

}  // namespace
