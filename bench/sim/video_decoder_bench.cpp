// The simulated decoder's codec back end at 1920x1080: CPU time to decode one coded picture of
// an H.264, H.265 and JPEG stream made by the project's own encoders (GOP 30, P pictures only),
// and the cost of finding the pictures in the byte stream.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/media/picture.h"
#include "sim/media/video_decoder.h"
#include "sim/media/video_encoder.h"

namespace {

using sim::media::Codec;

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 30;

// Encodes the clip on the first call for a codec and caches it in a function-local static, so
// repeated benchmark runs reuse the same bytes and callers can hold the reference. The codec's
// numeric value is the array index, so it must stay within 0 to 2.
const std::vector<std::vector<uint8_t>>& coded(Codec codec) {
  static std::vector<std::vector<uint8_t>> streams[3];
  auto& out = streams[static_cast<int>(codec)];
  if (!out.empty()) return out;
  sim::media::EncoderConfig cfg;
  cfg.codec = codec;
  cfg.width = kWidth;
  cfg.height = kHeight;
  cfg.fps = 60;
  cfg.gop = 30;
  cfg.bit_rate_kbps = 5120;
  auto enc = sim::media::make_video_encoder(cfg);
  sim::media::Picture pic(kWidth, kHeight);
  for (int i = 0; i < kFrames; ++i) {
    sim::media::draw_test_picture(pic, static_cast<uint32_t>(i));
    sim::media::EncodedFrame frame;
    enc->encode(pic, false, frame);
    std::vector<uint8_t> bytes;
    for (const auto& u : frame.units) bytes.insert(bytes.end(), u.bytes.begin(), u.bytes.end());
    // A frame that yields no bytes adds no entry, so the list can be shorter than kFrames; readers
    // must go by its size.
    if (!bytes.empty()) out.push_back(std::move(bytes));
  }
  return out;
}

void BM_Decode(benchmark::State& state) {
  const auto codec = static_cast<Codec>(state.range(0));
  const auto& frames = coded(codec);
  auto dec = sim::media::make_video_decoder(codec, kWidth, kHeight);
  std::vector<sim::media::DecodedPicture> out;
  size_t i = 0;
  for (auto _ : state) {
    // The clip is replayed in a loop: the decoder is flushed before frame 0 follows the last
    // frame, and that flush is inside the timed loop.
    if (i == frames.size()) {
      dec->flush(out);
      i = 0;
    }
    out.clear();
    dec->decode(frames[i].data(), frames[i].size(), i, out);
    ++i;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(codec == Codec::h264 ? "h264" : codec == Codec::h265 ? "h265" : "jpeg");
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Each iteration scans the whole concatenated clip, so the time reported is per clip, not per
// picture.
void BM_FindPictures(benchmark::State& state) {
  const auto codec = static_cast<Codec>(state.range(0));
  std::vector<uint8_t> all;
  for (const auto& f : coded(codec)) all.insert(all.end(), f.begin(), f.end());
  for (auto _ : state) {
    size_t at = 0, pictures = 0;
    for (;;) {
      auto cut = sim::media::find_picture(codec, all.data() + at, all.size() - at);
      if (cut.len == 0) break;
      // Both values count from the current position: at 100, a skip of 4 and a length of 50 move
      // it to 154.
      at += cut.skip + cut.len;
      ++pictures;
    }
    benchmark::DoNotOptimize(pictures);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_FindPictures)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
