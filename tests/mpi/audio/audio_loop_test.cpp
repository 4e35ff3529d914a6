// The whole audio loop on the manual clock: microphone -> input -> kernel bind -> encoder
// (G.711 A-law, its capture thread) -> the application's hand-over -> decoder (stream mode, its
// decode and send threads) -> in-process bind -> output -> speaker. What the speaker plays is
// checked against the voice codec library's own coding of what the input captured, and the echo
// reference the input hands out beside each frame against what the speaker played meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "mpi/audio/audio_loop_support.h"
#include "qv_sys.h"
#include "sim/nodes/ai.h"
#include "support/audio_test.h"

namespace {

constexpr int32_t kRate = 8000;
constexpr uint32_t kPoints = 160;  // 20 ms, one G.711 frame per captured frame
constexpr uint64_t kPeriodUs = 20000;
constexpr int kFrames = 12;

using Pcm = std::vector<int16_t>;

using namespace qvtest;

// The captured samples through an A-law coder and decoder of the voice codec library.
Pcm alaw_round_trip(const Pcm& pcm) {
  alignas(8) uint8_t enc_state[VOICE_G711_STATE_BYTES] = {};
  alignas(8) uint8_t dec_state[VOICE_G711_STATE_BYTES] = {};
  auto* enc = reinterpret_cast<voice_codec_state*>(enc_state);
  auto* dec = reinterpret_cast<voice_codec_state*>(dec_state);
  voice_enc_reset(enc, VOICE_G711A);
  voice_dec_reset(dec, VOICE_G711A);
  uint16_t frame[VOICE_FRAME_MAX_WORDS];
  EXPECT_EQ(voice_encode_frame(enc, pcm.data(), frame, static_cast<int16_t>(pcm.size())), 0);
  Pcm out(VOICE_FRAME_MAX_WORDS * 2);
  int16_t n = 0;
  EXPECT_EQ(voice_decode_frame(dec, frame, out.data(), &n), 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

Pcm block_of(const qv_audio_frame& f, int block) {
  const auto* p = static_cast<const int16_t*>(f.virt_addr[block]);
  return Pcm(p, p + f.len / 2);
}

class AudioLoop : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
    ASSERT_NO_FATAL_FAILURE(
        qvtest::start_audio_loop({kRate, kPoints, QV_AUDIO_SOUND_MODE_MONO, 3, 3, 8, 4}));
  }
  // The encoder goes first: the captured frames it still holds are blocks of the input's pool.
  void TearDown() override {
    EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAi, &kLoopAenc), 0);
    EXPECT_EQ(qv_mpi_aenc_destroy_chn(0), 0);
    qv_mpi_ai_disable_aec_ref_frame(0, 0);
    EXPECT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
    EXPECT_EQ(qv_mpi_ai_disable(0), 0);
    EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAdec, &kLoopAo), 0);
    EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }

  struct Period {
    Pcm captured;  // left channel of the captured frame
    bool has_reference = false;
    Pcm reference;  // what the input saw the speaker play meanwhile
  };

  // One capture period: the frame as the input hands it out, its encoded form handed to the
  // decoder as the application's audio thread does, and the decoded frame queued at the speaker.
  static Period run_period(int k, bool reaches_speaker = true) {
    Period p;
    advance_ms(kPeriodUs / 1000);
    qv_audio_frame f{};
    qv_aec_frame aec{};
    EXPECT_EQ(qv_mpi_ai_get_frame(0, 0, &f, &aec, 10000), 0);
    p.captured = block_of(f, 0);
    p.has_reference = aec.valid == 1;
    if (p.has_reference) p.reference = block_of(aec.ref_frame, 0);
    EXPECT_EQ(qv_mpi_ai_release_frame(0, 0, &f, &aec), 0);

    qv_audio_stream s{};
    EXPECT_EQ(qv_mpi_aenc_get_stream(0, &s, 10000), 0);
    EXPECT_EQ(s.seq, static_cast<uint32_t>(k));
    EXPECT_EQ(qv_mpi_adec_send_stream(0, &s, 1), 0);
    EXPECT_EQ(qv_mpi_aenc_release_stream(0, &s), 0);
    if (reaches_speaker) {
      EXPECT_TRUE(loop_eventually([k] {
        return loop_ao_driver().stats(0).accepted == uint64_t(k) + 1;
      })) << "decoded frame "
          << k << " reaches the speaker's queue";
    }
    return p;
  }
};

TEST_F(AudioLoop, SpeakerPlaysTheCapturedSignalThroughTheCodecAndTheInputHearsItAsReference) {
  std::vector<Period> periods;
  for (int k = 0; k < kFrames; ++k) periods.push_back(run_period(k));
  advance_ms(kPeriodUs / 1000);  // the last decoded frame plays

  Pcm expected;
  for (const Period& p : periods) {
    ASSERT_EQ(p.captured.size(), kPoints);
    Pcm decoded = alaw_round_trip(p.captured);
    ASSERT_EQ(decoded.size(), kPoints);
    expected.insert(expected.end(), decoded.begin(), decoded.end());
  }
  EXPECT_EQ(sink().channel(0), expected) << "frame for frame, nothing lost or repeated";
  EXPECT_EQ(loop_ao_driver().stats(0).refused, 0u);

  // Frame k is captured during period k, queued during period k + 1 and played during k + 2:
  // the input's reference of period k + 2 is frame k as the speaker played it.
  EXPECT_FALSE(periods[0].has_reference) << "the speaker had played nothing yet";
  ASSERT_TRUE(periods[1].has_reference);
  EXPECT_EQ(periods[1].reference, Pcm(kPoints, 0)) << "the speaker played silence";
  for (int k = 0; k + 2 < kFrames; ++k) {
    SCOPED_TRACE(k);
    const Period& p = periods[static_cast<size_t>(k) + 2];
    ASSERT_TRUE(p.has_reference);
    EXPECT_TRUE(std::equal(p.reference.begin(), p.reference.end(),
                           expected.begin() + static_cast<ptrdiff_t>(k * kPoints)));
  }
}

// With the room's echo path on, the microphone hears its near end (the source's tone) plus what
// the speaker played, exactly as the reference frames show it, delayed, through the response
// and scaled: the echo canceller's reference and its echo agree sample for sample.
TEST_F(AudioLoop, EchoPathMixesWhatTheReferenceShowsIntoTheCapture) {
  sim::AiDriver::EchoPath room;
  room.delay_samples = 40;
  room.response = sim::AiDriver::decaying_response(200, 60, 5);
  room.gain = 0.5;
  sim::control::driver<sim::AiDriver>("/dev/ai").set_echo_path(0, room);
  std::vector<Period> periods;
  for (int k = 0; k < kFrames; ++k) periods.push_back(run_period(k));

  std::vector<double> played;
  for (const Period& p : periods) {
    ASSERT_EQ(p.captured.size(), kPoints);
    const Pcm heard = p.has_reference ? p.reference : Pcm(kPoints, 0);
    played.insert(played.end(), heard.begin(), heard.end());
  }
  double echo_power = 0, worst = 0;
  for (size_t n = 0; n < played.size(); ++n) {
    double echo = 0;
    for (size_t k = 0; k < room.response.size() && k + room.delay_samples <= n; ++k) {
      echo += room.response[k] * played[n - room.delay_samples - k];
    }
    echo *= room.gain;
    const double tone = std::round(
        sim::media::PcmSource::kAmplitude *
        std::sin(2 * M_PI * sim::media::PcmSource::kLeftHz * static_cast<double>(n) / kRate));
    const double got = periods[n / kPoints].captured[n % kPoints];
    worst = std::max(worst, std::fabs(got - tone - echo));
    echo_power += echo * echo;
  }
  EXPECT_LE(worst, 0.5 + 1e-9);
  EXPECT_GT(echo_power / static_cast<double>(played.size()), 1e5) << "the echo is heard at all";
}

// While the speaker is paused the decoder's send thread keeps offering its frame and the rest
// wait in the decoder; after the resume they all play, in order. Clearing drops what was queued.
TEST_F(AudioLoop, PauseHoldsResumeContinuesClearDrops) {
  ASSERT_EQ(qv_mpi_ao_pause_chn(0, 0), 0);
  Pcm expected;
  for (int k = 0; k < 4; ++k) {
    Period p = run_period(k, false);
    Pcm decoded = alaw_round_trip(p.captured);
    expected.insert(expected.end(), decoded.begin(), decoded.end());
  }
  ASSERT_TRUE(loop_eventually([] {
    qv_adec_chn_state st{};
    return qv_mpi_adec_query_chn_status(0, &st) == 0 && st.buf_busy_num == 4;
  }));
  advance_ms(2 * kPeriodUs / 1000);
  EXPECT_EQ(sink().samples(), 0u) << "nothing plays while paused";
  EXPECT_EQ(loop_ao_driver().stats(0).accepted, 0u);

  ASSERT_EQ(qv_mpi_ao_resume_chn(0, 0), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink().samples() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    if (loop_ao_driver().queued(0, 0) > 0) {
      advance_ms(kPeriodUs / 1000);
    } else {
      usleep(1000);
    }
  }
  EXPECT_EQ(sink().channel(0), expected);

  Pcm loud(kPoints, 1234);
  qv_audio_frame f{};
  f.bit_width = QV_AUDIO_BIT_WIDTH_16;
  f.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
  f.virt_addr[0] = loud.data();
  f.len = kPoints * 2;
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &f, 0), 0);
  ASSERT_EQ(loop_ao_driver().queued(0, 0), 2u);
  ASSERT_EQ(qv_mpi_ao_clr_chn_buf(0, 0), 0);
  const size_t before = sink().samples();
  advance_ms(3 * kPeriodUs / 1000);
  EXPECT_EQ(sink().samples(), before) << "cleared frames never play";
}

}  // namespace
