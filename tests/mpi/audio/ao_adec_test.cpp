// The decoder's send thread feeding a bound output channel: what the speaker plays is the
// decoded stream, frame for frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "mpi/audio/adec_support.h"
#include "mpi/audio/ao_support.h"
#include "qv_adec.h"

namespace {

using namespace qvtest;

constexpr int32_t kRate = 8000;
constexpr uint32_t kPoints = 320;   // one G.711 frame of 40 ms
constexpr uint32_t kVoiceType = 1;  // G.711 A-law

struct Encoded {
  std::vector<uint8_t> stream;    // voice frames back to back
  std::vector<int16_t> expected;  // what a decoder of our own makes of them
};

Encoded encode_tone(int frames) {
  alignas(8) uint8_t enc_state[VOICE_G711_STATE_BYTES] = {};
  alignas(8) uint8_t dec_state[VOICE_G711_STATE_BYTES] = {};
  auto* enc = reinterpret_cast<voice_codec_state*>(enc_state);
  auto* dec = reinterpret_cast<voice_codec_state*>(dec_state);
  voice_enc_reset(enc, kVoiceType);
  voice_dec_reset(dec, kVoiceType);
  Encoded out;
  for (int k = 0; k < frames; ++k) {
    std::vector<int16_t> pcm(kPoints);
    for (uint32_t i = 0; i < kPoints; ++i) {
      pcm[i] = static_cast<int16_t>(std::lround(9000 * std::sin(0.05 * (k * kPoints + i))));
    }
    uint16_t frame[VOICE_FRAME_MAX_WORDS];
    EXPECT_EQ(voice_encode_frame(enc, pcm.data(), frame, static_cast<int16_t>(kPoints)), 0);
    size_t bytes = (static_cast<size_t>(frame[1] & 0xFF) + 2) * 2;
    auto* p = reinterpret_cast<uint8_t*>(frame);
    out.stream.insert(out.stream.end(), p, p + bytes);
    int16_t decoded[VOICE_FRAME_MAX_WORDS * 2];
    int16_t n = 0;
    EXPECT_EQ(voice_decode_frame(dec, frame, decoded, &n), 0);
    out.expected.insert(out.expected.end(), decoded, decoded + n);
  }
  return out;
}

class AoFromDecoder : public AdecTest {
 protected:
  void SetUp() override {
    AdecTest::SetUp();
    attr_ = mono_ao_attr(kRate, kPoints);
    ASSERT_EQ(qv_mpi_ao_set_pub_attr(0, &attr_), 0);
    ASSERT_EQ(qv_mpi_ao_enable(0), 0);
    ASSERT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
    ASSERT_EQ(create(0, QV_PT_G711A, QV_ADEC_MODE_STREAM, 20, &g711_), 0);
    qv_chn_addr src{QV_MOD_ID_ADEC, 0, 0}, dst{QV_MOD_ID_AO, 0, 0};
    ASSERT_EQ(qv_mpi_sys_bind(&src, &dst), 0);
  }
  void TearDown() override {
    qv_chn_addr src{QV_MOD_ID_ADEC, 0, 0}, dst{QV_MOD_ID_AO, 0, 0};
    EXPECT_EQ(qv_mpi_sys_unbind(&src, &dst), 0);
    EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
    AdecTest::TearDown();
  }

  static sim::AoDriver& ao() { return sim::control::driver<sim::AoDriver>("/dev/ao"); }

  // Plays a frame period whenever the speaker has something queued, until it played `samples`.
  static bool play_until(size_t samples) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink().samples() < samples) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (ao().queued(0, 0) > 0) {
        advance_ms(kPoints * 1000 / kRate);
      } else {
        usleep(1000);
      }
    }
    return true;
  }

  qv_aio_attr attr_{};
  static inline qv_adec_attr_g711 g711_{};
};

TEST_F(AoFromDecoder, SpeakerPlaysTheDecodedStream) {
  Encoded e = encode_tone(12);
  ASSERT_EQ(send(0, e.stream.data(), e.stream.size(), 0), 0);
  ASSERT_TRUE(play_until(e.expected.size()));
  EXPECT_EQ(sink().channel(0), e.expected);
  // The echo reference of the last period is what the speaker played in it.
  sim::AoDriver::PlayedFrame pf;
  ASSERT_TRUE(ao().last_played(0, 0, &pf));
  EXPECT_TRUE(std::equal(pf.blocks[0].begin(), pf.blocks[0].end(), e.expected.end() - kPoints));
  EXPECT_EQ(ao().stats(0).refused, 0u);
}

// While paused the output is not ready: the decoder keeps its frames and offers them again.
TEST_F(AoFromDecoder, PauseHoldsTheDecoderResumeContinues) {
  ASSERT_EQ(qv_mpi_ao_pause_chn(0, 0), 0);
  Encoded e = encode_tone(6);
  ASSERT_EQ(send(0, e.stream.data(), e.stream.size(), 0), 0);
  ASSERT_TRUE(eventually([] { return state_of(0).buf_busy_num == 6; }));
  advance_ms(200);
  EXPECT_EQ(sink().samples(), 0u);
  ASSERT_EQ(qv_mpi_ao_resume_chn(0, 0), 0);
  ASSERT_TRUE(play_until(e.expected.size()));
  EXPECT_EQ(sink().channel(0), e.expected);
}

// The speaker stands still (manual clock) with its queue full: the decoder's send thread waits
// in the hand-over. Destroying the decoder channel must still end, and free every frame node.
TEST_F(AoFromDecoder, DestroyEndsWhileFramesWaitForTheSpeaker) {
  Encoded e = encode_tone(12);
  ASSERT_EQ(send(0, e.stream.data(), e.stream.size(), 0), 0);
  ASSERT_TRUE(eventually([] { return ao().queued(0, 0) == 3; }));
  ASSERT_TRUE(eventually([] { return state_of(0).buf_busy_num > 0; }));
  auto destroyed = std::async(std::launch::async, [] { return qv_mpi_adec_destroy_chn(0); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), 0);
  ASSERT_EQ(create(0, QV_PT_G711A, QV_ADEC_MODE_STREAM, 20, &g711_), 0) << "the channel is free";
}

}  // namespace
