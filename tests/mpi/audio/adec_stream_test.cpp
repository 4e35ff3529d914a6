// Encoded audio in, PCM out: every built-in voice codec in pack and stream mode against what the
// voice codec library itself decodes, streams cut anywhere, time stamps, end of stream, and
// input that is not what it claims to be.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "sim/control.h"
#include "sim/nodes/adec.h"
#include "tests/mpi/audio/adec_support.h"

namespace qvtest {
namespace {

struct Codec {
  const char* name;
  int32_t payload;
  uint32_t attr;  // g726bps or adpcm_type
  uint32_t voice_type;
  int16_t samples;
};

const Codec kCodecs[] = {
    {"g711a", QV_PT_G711A, 0, VOICE_G711A, 160},
    {"g711u", QV_PT_G711U, 0, VOICE_G711U, 160},
    {"g726_16k", QV_PT_G726, QV_G726_16K, VOICE_G726_16K, 160},
    {"g726_24k", QV_PT_G726, QV_G726_24K, VOICE_G726_24K, 160},
    {"g726_32k", QV_PT_G726, QV_G726_32K, VOICE_G726_32K, 160},
    {"g726_40k", QV_PT_G726, QV_G726_40K, VOICE_G726_40K, 160},
    {"g726_asf_16k", QV_PT_G726, QV_MEDIA_G726_16K, VOICE_G726_ASF_16K, 160},
    {"g726_asf_24k", QV_PT_G726, QV_MEDIA_G726_24K, VOICE_G726_ASF_24K, 160},
    {"g726_asf_32k", QV_PT_G726, QV_MEDIA_G726_32K, VOICE_G726_ASF_32K, 160},
    {"g726_asf_40k", QV_PT_G726, QV_MEDIA_G726_40K, VOICE_G726_ASF_40K, 160},
    {"dvi4", QV_PT_ADPCMA, QV_ADPCM_TYPE_DVI4, VOICE_ADPCM_DVI4, 160},
    {"ima", QV_PT_ADPCMA, QV_ADPCM_TYPE_IMA, VOICE_ADPCM_IMA, 161},
    {"org_dvi4", QV_PT_ADPCMA, QV_ADPCM_TYPE_ORG_DVI4, VOICE_ADPCM_DVI4_ORG, 160},
};

using Bytes = std::vector<uint8_t>;

struct State {
  alignas(8) uint8_t area[VOICE_G726_STATE_BYTES] = {};
  voice_codec_state* get() { return reinterpret_cast<voice_codec_state*>(area); }
};

// Encoded frames of a seeded tone-and-noise signal, straight from the library.
std::vector<Bytes> encode_frames(const Codec& c, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 800);
  State st;
  EXPECT_EQ(voice_enc_reset(st.get(), c.voice_type), 0);
  std::vector<Bytes> frames;
  for (int k = 0; k < count; ++k) {
    std::vector<int16_t> pcm(static_cast<size_t>(c.samples));
    for (size_t i = 0; i < pcm.size(); ++i) {
      double t = static_cast<double>(k * c.samples + static_cast<int>(i));
      pcm[i] = static_cast<int16_t>(7000 * std::sin(t * 0.05) + noise(rng));
    }
    std::vector<uint16_t> out(VOICE_FRAME_MAX_WORDS);
    EXPECT_EQ(voice_encode_frame(st.get(), pcm.data(), out.data(), c.samples), 0);
    auto* b = reinterpret_cast<uint8_t*>(out.data());
    frames.emplace_back(b, b + (b[2] + 2) * 2);
  }
  return frames;
}

// What the library decodes from the frames, in order: one PCM block per frame it accepts.
std::vector<Bytes> library_decode(const Codec& c, const std::vector<Bytes>& frames) {
  State st;
  EXPECT_EQ(voice_dec_reset(st.get(), c.voice_type), 0);
  std::vector<Bytes> out;
  for (const Bytes& f : frames) {
    std::vector<uint16_t> copy((f.size() + 1) / 2 + 1);
    std::memcpy(copy.data(), f.data(), f.size());
    std::vector<int16_t> pcm(600);
    int16_t n = 0;
    if (voice_decode_frame(st.get(), copy.data(), pcm.data(), &n) != 0) continue;
    auto* p = reinterpret_cast<uint8_t*>(pcm.data());
    out.emplace_back(p, p + n * 2);
  }
  return out;
}

// Bytes that differ from their neighbours and do not repeat within a frame.
Bytes pattern(size_t n, size_t step, size_t run) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * step + i / run);
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Spoils every third frame: a wrong tag, then a length the codec does not allow.
std::vector<Bytes> with_bad_frames(std::vector<Bytes> frames) {
  for (size_t k = 2; k < frames.size(); k += 3) {
    if (k % 2 == 0) {
      frames[k][1] = 0x02;
    } else {
      frames[k][2] = 1;
      frames[k].resize(6);
    }
  }
  return frames;
}

class AdecVoice : public AdecTest, public ::testing::WithParamInterface<Codec> {
 protected:
  void create_voice(int32_t chn, qv_adec_mode mode) {
    attr_ = GetParam().attr;
    ASSERT_EQ(create(chn, GetParam().payload, mode, 40, &attr_), 0);
  }
  uint32_t attr_ = 0;
};

TEST_P(AdecVoice, PackModeGivesTheLibrarysPcmWithTheSendersTimeStamps) {
  const Codec& c = GetParam();
  auto frames = with_bad_frames(encode_frames(c, 24, 1));
  auto expected = library_decode(c, frames);
  create_voice(0, QV_ADEC_MODE_PACK);
  std::vector<uint64_t> ts_of_good;
  for (size_t k = 0; k < frames.size(); ++k) {
    qv_err_code ret = send(0, frames[k].data(), frames[k].size(), 1000 * (k + 1));
    EXPECT_EQ(ret == 0, k < 2 || (k - 2) % 3 != 0) << k;
    if (ret == 0) ts_of_good.push_back(1000 * (k + 1));
  }
  auto got = collect(0, expected.size());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].left, expected[k]) << c.name << " frame " << k;
    EXPECT_EQ(got[k].time_stamp, ts_of_good[k]);
    EXPECT_EQ(got[k].snd_mode, 0);
    EXPECT_EQ(got[k].seq, k);
  }
  Frame extra;
  EXPECT_FALSE(take(0, &extra));
}

TEST_P(AdecVoice, StreamCutAnywhereGivesTheSamePcm) {
  const Codec& c = GetParam();
  auto frames = with_bad_frames(encode_frames(c, 30, 2));
  auto expected = library_decode(c, frames);
  Bytes stream = concat(frames);
  create_voice(0, QV_ADEC_MODE_STREAM);
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> cut(1, 400);
  for (size_t at = 0; at < stream.size();) {
    size_t n = std::min(cut(rng), stream.size() - at);
    ASSERT_EQ(send(0, stream.data() + at, n, at), 0);
    at += n;
  }
  auto got = collect(0, expected.size());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].left, expected[k]) << c.name << " " << k;
}

TEST_P(AdecVoice, StreamFramesCarryTheTimeStampOfTheirChunk) {
  const Codec& c = GetParam();
  auto frames = encode_frames(c, 10, 3);
  create_voice(0, QV_ADEC_MODE_STREAM);
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(send(0, frames[k].data(), frames[k].size(), 500 + k), 0);
  }
  auto got = collect(0, frames.size());
  ASSERT_EQ(got.size(), frames.size());
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].time_stamp, 500 + k);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AdecVoice, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

using AdecStream = AdecTest;

TEST_F(AdecStream, TimeStampsFollowTheBytesTheyCameWith) {
  register_test_codec();
  TestCodecAttr attr{150, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 8, &attr), 0);
  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(send(0, data.data(), 100, 1000), 0);
  ASSERT_EQ(send(0, data.data() + 100, 100, 2000), 0);
  auto first = collect(0, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].time_stamp, 2000u);  // the first chunk is used up, the second has 50 left
  EXPECT_EQ(first[0].left, Bytes(data.begin(), data.begin() + 150));
  ASSERT_EQ(send(0, data.data() + 200, 100, 3000), 0);  // ends exactly at the next cursor
  auto second = collect(0, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].time_stamp, 3000u);
  ASSERT_EQ(send(0, data.data() + 300, 150, 4000), 0);
  auto third = collect(0, 1);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].time_stamp, 4000u);
  EXPECT_EQ(third[0].left, Bytes(data.begin() + 300, data.begin() + 450));
}

TEST_F(AdecStream, BytesDroppedAtTheEndTakeTheirTimeStampsWithThem) {
  register_test_codec();
  TestCodecAttr attr{150, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 8, &attr), 0);
  Bytes data(200, 3);
  ASSERT_EQ(send(0, data.data(), 200, 1000), 0);  // one frame and 50 bytes of the next
  ASSERT_EQ(qv_mpi_adec_send_end_of_stream(0, 0), 0);
  auto first = collect(0, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].time_stamp, 1000u);
  ASSERT_TRUE(eventually([&] { return state_of(0).end_of_stream == 1; }));
  ASSERT_EQ(send(0, data.data(), 150, 5000), 0);
  auto next = collect(0, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].time_stamp, 5000u);
}

TEST_F(AdecStream, StereoFramesHaveTheirRightBlockAfterTheLeft) {
  register_test_codec();
  TestCodecAttr attr{64, 0, 2};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 8, &attr), 0);
  Bytes data(128);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(3 * i);
  ASSERT_EQ(send(0, data.data(), data.size(), 1), 0);
  auto got = collect(0, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].snd_mode, 1);
  EXPECT_EQ(got[1].right, Bytes(data.begin() + 64, data.end()));

  // A pack-mode frame too: the right block is where the decoder wrote it.
  ASSERT_EQ(create(1, kTestPayload, QV_ADEC_MODE_PACK, 8, &attr), 0);
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(send(1, data.data() + 64 * k, 64, 2 + k), 0);
    qv_audio_frame_info info{};
    ASSERT_EQ(qv_mpi_adec_get_frame(1, &info, 0), 0);
    const qv_audio_frame& f = *info.audio_frame;
    EXPECT_EQ(f.snd_mode, 1);
    ASSERT_EQ(f.len, 64u);
    EXPECT_EQ(f.virt_addr[1], static_cast<uint8_t*>(f.virt_addr[0]) + f.len);
    EXPECT_EQ(std::memcmp(f.virt_addr[1], data.data() + 64 * k, 64), 0);
    EXPECT_EQ(qv_mpi_adec_release_frame(1, &info), 0);
  }
}

// With every time-stamp node taken, later bytes still belong to the newest stamp known before
// them: a frame made only of such bytes never carries an older one.
TEST_F(AdecStream, TimeStampsNeverGoBackWhenTheListIsFull) {
  register_test_codec();
  TestCodecAttr attr{4000, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 8, &attr), 0);
  const Bytes data = pattern(12000, 7, 251);
  // 300 chunks, less than a frame: nothing is decoded while they arrive.
  for (size_t k = 0; k < 300; ++k) ASSERT_EQ(send(0, data.data() + 10 * k, 10, 1 + k), 0);
  // One chunk more than the list holds, across the end of the first frame into all the second.
  ASSERT_EQ(send(0, data.data() + 3000, 5000, 301), 0);
  auto got = collect(0, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].left, Bytes(data.begin(), data.begin() + 4000));
  EXPECT_EQ(got[1].left, Bytes(data.begin() + 4000, data.begin() + 8000));
  EXPECT_EQ(got[0].time_stamp, 300u);
  EXPECT_EQ(got[1].time_stamp, 300u);
  // The nodes are free again: a chunk sent now is known by its own stamp.
  ASSERT_EQ(send(0, data.data() + 8000, 4000, 400), 0);
  auto last = collect(0, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].time_stamp, 400u);
}

// A send waiting for room belongs to the channel it was made on: a channel destroyed and made
// again under the same number while the send sleeps never receives its bytes. The send must
// sleep through the destruction and the creation for the old fault to show, which it does in
// most tries, so the case is tried a few times.
TEST_F(AdecStream, AWaitingSendNeverFeedsAChannelMadeAgain) {
  register_test_codec();
  auto& drv = sim::control::driver<sim::AdecDriver>("/dev/adec");
  TestCodecAttr attr{1000, 0, 1};
  const Bytes old_bytes(1000, 0xAA), new_bytes(1000, 0x55), two(2000, 1), full(16384, 2);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 2, &attr), 0);
    // Both nodes lent out and the stream buffer full: nothing makes room.
    ASSERT_EQ(send(0, two.data(), two.size(), 0), 0);
    qv_audio_frame_info held[2]{};
    for (auto& h : held) ASSERT_EQ(qv_mpi_adec_get_frame(0, &h, 1), 0);
    ASSERT_EQ(send(0, full.data(), full.size(), 1, 0), 0);
    const uint32_t updates = drv.channel(0).stats_updates;
    qv_err_code ret = 0;
    std::thread sender([&] { ret = send(0, old_bytes.data(), old_bytes.size(), 2); });
    // The send has counted itself: it is in its loop, waiting for room.
    EXPECT_TRUE(eventually([&] { return drv.channel(0).stats_updates > updates; }));
    EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
    EXPECT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 2, &attr), 0);
    sender.join();
    EXPECT_EQ(ret, kAdecUnexist) << "attempt " << attempt;
    ASSERT_EQ(send(0, new_bytes.data(), new_bytes.size(), 3), 0);
    auto got = collect(0, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].left, new_bytes) << "attempt " << attempt;
    EXPECT_EQ(got[0].time_stamp, 3u) << "attempt " << attempt;
    ASSERT_EQ(qv_mpi_adec_destroy_chn(0), 0);
  }
}

TEST_F(AdecStream, ALargeSendWaitsForRoomOrIsRefused) {
  register_test_codec();
  TestCodecAttr attr{1000, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 30, &attr), 0);
  const Bytes data = pattern(20000, 13, 256);
  EXPECT_EQ(send(0, data.data(), data.size(), 0, 0), kAdecBufFull);
  ASSERT_EQ(send(0, data.data(), data.size(), 0, 1), 0);
  auto got = collect(0, 20);
  ASSERT_EQ(got.size(), 20u);
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].left, Bytes(data.begin() + 1000 * k, data.begin() + 1000 * (k + 1)));
  }
}

TEST_F(AdecStream, EndOfStreamResetsTheDecoderOnceTheBufferIsDone) {
  register_test_codec();
  TestCodecAttr attr{100, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 8, &attr), 0);
  Bytes data(250, 5);
  int resets = test_codec_stats().resets;
  // A partial frame at the end: the decoder's "more input" resets at once.
  ASSERT_EQ(send(0, data.data(), 250, 0), 0);
  ASSERT_EQ(qv_mpi_adec_send_end_of_stream(0, 0), 0);
  EXPECT_EQ(collect(0, 2).size(), 2u);
  ASSERT_TRUE(eventually([&] { return test_codec_stats().resets == resets + 1; }));
  ASSERT_TRUE(eventually([&] { return state_of(0).end_of_stream == 1; }));
  // Whole frames only: the reset comes after the buffer stayed empty for five rounds.
  ASSERT_EQ(send(0, data.data(), 200, 0), 0);
  EXPECT_EQ(collect(0, 2).size(), 2u);
  ASSERT_TRUE(eventually([&] { return state_of(0).end_of_stream == 0; }));
  ASSERT_EQ(qv_mpi_adec_send_end_of_stream(0, 0), 0);
  ASSERT_TRUE(eventually([&] { return state_of(0).end_of_stream == 1; }));
  EXPECT_EQ(test_codec_stats().resets, resets + 2);
}

TEST_F(AdecStream, FailedDecodesNeverReachAnyone) {
  register_test_codec();
  TestCodecAttr attr{32, 3, 1};  // every third frame fails after scribbling over its node
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_STREAM, 8, &attr), 0);
  TestCodecAttr wide{32, 0, 3};  // claims three sound channels: cannot fit a node
  ASSERT_EQ(create(1, kTestPayload, QV_ADEC_MODE_STREAM, 8, &wide), 0);
  ASSERT_EQ(create(2, kTestPayload, QV_ADEC_MODE_PACK, 8, &wide), 0);
  Bytes data(32 * 30, 1);
  ASSERT_EQ(send(0, data.data(), data.size(), 0), 0);
  ASSERT_EQ(send(1, data.data(), data.size(), 0), 0);
  EXPECT_EQ(send(2, data.data(), 32, 0), kAdecCodecHandle);
  auto got = collect(0, 20);
  ASSERT_EQ(got.size(), 20u);
  for (const Frame& f : got) EXPECT_EQ(f.left, Bytes(32, 1));
  ASSERT_TRUE(eventually([&] { return state_of(1).buf_free_num == 8; }));
  ASSERT_TRUE(eventually([&] { return test_codec_stats().decode_calls >= 60; }));
  Frame none;
  EXPECT_FALSE(take(1, &none));
  EXPECT_FALSE(take(2, &none));
}

TEST_F(AdecStream, GarbageNeverCrashesAnyCodec) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> len(1, 700);
  uint32_t attrs[std::size(kCodecs)];
  for (size_t i = 0; i < std::size(kCodecs); ++i) {
    attrs[i] = kCodecs[i].attr;
    ASSERT_EQ(
        create(static_cast<int32_t>(i), kCodecs[i].payload, QV_ADEC_MODE_STREAM, 4, &attrs[i]), 0);
    ASSERT_EQ(
        create(static_cast<int32_t>(i + 16), kCodecs[i].payload, QV_ADEC_MODE_PACK, 4, &attrs[i]),
        0);
  }
  for (int round = 0; round < 40; ++round) {
    Bytes junk(len(rng));
    for (auto& b : junk) b = static_cast<uint8_t>(byte(rng));
    if (round % 4 == 0) {  // now and then something that looks like a voice frame header
      junk[0] = 0x00;
      junk[1] = 0x01;
    }
    for (size_t i = 0; i < std::size(kCodecs); ++i) {
      auto chn = static_cast<int32_t>(i);
      send(chn, junk.data(), junk.size(), static_cast<uint64_t>(round));
      send(chn + 16, junk.data(), junk.size(), static_cast<uint64_t>(round), 0);
      Frame f;
      while (take(chn, &f)) EXPECT_LE(f.left.size(), 960u);
      while (take(chn + 16, &f)) EXPECT_LE(f.left.size(), 960u);
    }
  }
  for (size_t i = 0; i < std::size(kCodecs); ++i) {
    ASSERT_EQ(qv_mpi_adec_send_end_of_stream(static_cast<int32_t>(i), 1), 0);
  }
}

}  // namespace
}  // namespace qvtest
