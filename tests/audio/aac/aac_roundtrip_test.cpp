// Demonstration 0's audio settings end to end: the encoder wrapper's stream, decoded by the
// decoder wrapper and, independently, by libavcodec, gives back the input tones.
#include <gmock/gmock.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/audio/aac/aac_test_support.h"
#ifdef QV_TEST_HAVE_AVCODEC
#include "tests/audio/aac/avcodec_decode.h"
#endif

namespace {

using aactest::decode_with_wrapper;
using aactest::enc_config;
using aactest::encode_with_wrapper;
using aactest::frame_bytes;
using aactest::sweeps;

constexpr int kRate = 48000;
constexpr int kFrames = 60;
constexpr double kMinSnrDb = 35.0;  // measured about 46 dB on both decoders
// One channel rises while the other falls, so swapped channels would not line up and the SNR check
// would fail.
const std::vector<std::pair<double, double>> kSweeps = {{300.0, 3000.0}, {2500.0, 500.0}};

struct Match {
  size_t delay = 0;
  double snr_db = 0;
};

// Best alignment of decoded against the input channel (full scale 1.0), then the SNR over the
// middle of the signal.
Match match(const std::vector<int16_t>& input, int channels, int channel,
            const std::vector<float>& decoded) {
  auto x = [&](size_t i) { return input[i * static_cast<size_t>(channels) + channel] / 32768.0; };
  const size_t len = input.size() / static_cast<size_t>(channels);
  // Skips 4096 samples at each end: with 60 frames, 61440 samples, the SNR covers 4096 to 57343.
  // The input needs at least 20480 samples per channel, because the search reads 16384 from the
  // start of this window.
  const size_t from = 4096, to = len - 4096;
  Match best;
  double best_corr = -1e30;
  // The second bound keeps i + d inside decoded for the SNR pass too, which reads up to the same
  // end.
  for (size_t d = 0; d <= 4096 && to + d <= decoded.size(); ++d) {
    double corr = 0;
    // Every fourth sample is enough: 12000 per second is still more than twice the 3000 Hz top of
    // the sweeps.
    for (size_t i = from; i < from + 16384; i += 4) corr += x(i) * decoded[i + d];
    if (corr > best_corr) {
      best_corr = corr;
      best.delay = d;
    }
  }
  double sig = 0, err = 0;
  for (size_t i = from; i < to; ++i) {
    // No gain is fitted, so a level error counts as noise: output 1% too loud is by itself limited
    // to 40 dB.
    const double e = x(i) - decoded[i + best.delay];
    sig += x(i) * x(i);
    err += e * e;
  }
  // The floor avoids a division by zero when the two signals are identical.
  best.snr_db = 10.0 * std::log10(sig / std::max(err, 1e-20));
  return best;
}

std::vector<float> to_float(const std::vector<int16_t>& v) {
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); ++i) f[i] = v[i] / 32768.0f;
  return f;
}

TEST(AacRoundTrip, Lc48kStereo96kAdts) {
  // As the AAC adapter installs them.
  ASSERT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 0);
  ASSERT_EQ(qv_aacdec_register_mod(qv_aac_sbrdec_get_handle()), 0);
  const auto pcm = sweeps(kRate, 2, 1024 * kFrames, kSweeps);
  const auto config = enc_config(QV_AACLC, kRate, 2, 96000, QV_AAC_TRANSPORT_TYPE_ADTS);
  // Opened only to read nDelay, since encode_with_wrapper closes its own encoder without handing
  // the info back.
  HANDLE_AACENCODER probe = nullptr;
  ASSERT_EQ(qv_aacenc_open(&probe, &config), 0);
  AACENC_InfoStruct info{};
  ASSERT_EQ(aacEncInfo(probe, &info), AACENC_OK);
  qv_aacenc_close(probe);
  const size_t codec_delay = info.nDelay;
  // The library's decoder holds one frame back for its error concealment.
  const size_t ours_delay = codec_delay + 1024;

  const auto stream = encode_with_wrapper(config, pcm);
  ASSERT_EQ(stream.frames.size(), static_cast<size_t>(kFrames)) << "one ADTS frame per PCM frame";
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    ASSERT_LE(stream.frames[i], 1536u);
    const auto f = frame_bytes(stream, i);
    ASSERT_EQ(f[0], 0xFF);
    // The mask drops the MPEG version bit (0x08) and the CRC-absent bit (0x01), so 0xF1 and 0xF9
    // both pass.
    ASSERT_EQ(f[1] & 0xF6, 0xF0) << "ADTS sync, layer 0";
  }

  const auto ours = decode_with_wrapper(stream.bytes, QV_AAC_TRANSPORT_TYPE_ADTS);
  // Each also holds for an empty list; the channel count below is what fails if no frame was
  // decoded.
  EXPECT_THAT(ours.results, ::testing::Each(0));
  ASSERT_EQ(ours.pcm.size(), 2u);
  // Failed frames add no samples, so the full length shows that each frame gave its 1024, the
  // first ones included.
  EXPECT_EQ(ours.pcm[0].size(), pcm.size() / 2);
  EXPECT_EQ(ours.last.sample_rate, kRate);
  for (int c = 0; c < 2; ++c) {
    const Match m = match(pcm, 2, c, to_float(ours.pcm[static_cast<size_t>(c)]));
    EXPECT_EQ(m.delay, ours_delay) << "channel " << c;
    std::printf("ours channel %d: delay %zu, SNR %.1f dB\n", c, m.delay, m.snr_db);
    EXPECT_GT(m.snr_db, kMinSnrDb) << "channel " << c;
  }

#ifdef QV_TEST_HAVE_AVCODEC
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < stream.frames.size(); ++i) frames.push_back(frame_bytes(stream, i));
  const auto av = aactest::av_decode(frames);
  ASSERT_TRUE(av.ok);
  EXPECT_EQ(av.sample_rate, kRate);
  ASSERT_EQ(av.channels, 2);
  for (int c = 0; c < 2; ++c) {
    const Match m = match(pcm, 2, c, av.pcm[static_cast<size_t>(c)]);
    // Exactly 1024 less than the wrapper's delay, on the same stream.
    EXPECT_EQ(m.delay, codec_delay) << "channel " << c;
    std::printf("libavcodec channel %d: delay %zu, SNR %.1f dB\n", c, m.delay, m.snr_db);
    EXPECT_GT(m.snr_db, kMinSnrDb) << "channel " << c;
  }
#endif
}

}  // namespace
