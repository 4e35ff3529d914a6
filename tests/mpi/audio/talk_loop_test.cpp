// A call on the simulated chip at 16 kHz: the far end's speech arrives as G.711 A-law frames at
// decoder channel 0, plays through output channel 0 and comes back into the microphone through
// the room (the input's echo path); input channel 0 runs the whole talk chain (high-pass filter,
// echo canceller with output channel 0 as its far end, noise reducer, gain control, equaliser)
// and is bound in the kernel to encoder channel 0, whose stream is what the far end would hear.
// Everything on the manual clock, one 10 ms frame per period.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "mpi/audio/audio_loop_support.h"
#include "qv_ai_vqe.h"
#include "qv_sys.h"
#include "qv_vqe_hpf.h"
#include "sim/nodes/ai.h"
#include "support/audio_test.h"
#include "vocis/aec/echo_scenario.h"
#include "vocis/aec/vqe_aec.h"
#include "vocis/agc/vqe_agc.h"
#include "vocis/anr/vqe_anr.h"
#include "vocis/eq/vqe_eq.h"
#include "vocis/record/vqe_record.h"

namespace {

using namespace qvtest;
using Pcm = std::vector<int16_t>;

constexpr int32_t kRate = 16000;
constexpr uint32_t kPoints = 160;
constexpr int kSeconds = 8;
constexpr size_t kPeriods = kSeconds * 100;
constexpr size_t kMeasureFrom = 3 * kRate;  // the canceller has converged by then

void register_talk_modules() {
  using Field = const vqe_module_handle* vqe_module_handle_config::*;
  const std::pair<Field, const vqe_module_handle*> modules[] = {
      {&vqe_module_handle_config::hpf, qv_vqe_hpf_get_handle()},
      {&vqe_module_handle_config::aec, qv_vqe_aec_get_handle()},
      {&vqe_module_handle_config::anr, qv_vqe_anr_get_handle()},
      {&vqe_module_handle_config::agc, qv_vqe_agc_get_handle()},
      {&vqe_module_handle_config::eq, qv_vqe_eq_get_handle()}};
  for (const auto& [field, handle] : modules) {
    vqe_module_handle_config cfg{};
    cfg.*field = handle;
    audio_vqe_register_module_handle(&cfg);
  }
}

// Frame-sized G.711 A-law coding by the voice codec library, as the far end's phone would do.
class Alaw {
 public:
  Alaw() {
    voice_enc_reset(enc(), VOICE_G711A);
    voice_dec_reset(dec(), VOICE_G711A);
  }
  std::vector<uint8_t> encode(const int16_t* pcm) {
    uint16_t words[VOICE_FRAME_MAX_WORDS];
    EXPECT_EQ(voice_encode_frame(enc(), pcm, words, kPoints), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    const size_t len = (static_cast<size_t>(bytes[2] | bytes[3] << 8) + 2) * 2;
    return {bytes, bytes + len};
  }
  Pcm decode(uint8_t* frame) {
    Pcm out(VOICE_FRAME_MAX_WORDS * 2);
    int16_t n = 0;
    EXPECT_EQ(voice_decode_frame(dec(), reinterpret_cast<uint16_t*>(frame), out.data(), &n), 0);
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  voice_codec_state* enc() { return reinterpret_cast<voice_codec_state*>(enc_state_); }
  voice_codec_state* dec() { return reinterpret_cast<voice_codec_state*>(dec_state_); }
  alignas(8) uint8_t enc_state_[VOICE_G711_STATE_BYTES] = {};
  alignas(8) uint8_t dec_state_[VOICE_G711_STATE_BYTES] = {};
};

double power(const std::vector<double>& x, size_t from) {
  double sum = 0;
  for (size_t i = from; i < x.size(); ++i) sum += x[i] * x[i];
  return sum / static_cast<double>(x.size() - from);
}

double power(const Pcm& x, size_t from) { return vocis::aec::test::power(x, from, x.size()); }

using vocis::aec::test::db;

std::vector<double> echo_of(const Pcm& played, const sim::AiDriver::EchoPath& room);

class TalkLoop : public AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    register_talk_modules();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
    source().set_silence();
  }
  void TearDown() override {
    qv_mpi_sys_unbind(&kLoopAi, &kLoopAenc);
    qv_mpi_aenc_destroy_chn(0);
    qv_mpi_ai_disable_vqe(0, 0);
    qv_mpi_ai_disable_chn(0, 0);
    qv_mpi_ai_disable(0);
    qv_mpi_sys_unbind(&kLoopAdec, &kLoopAo);
    qv_mpi_adec_destroy_chn(0);
    qv_mpi_ao_disable_chn(0, 0);
    qv_mpi_ao_disable(0);
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }

  // Output and decoder first, then the input with the talk chain and the encoder behind it.
  static void start(const sim::AiDriver::EchoPath& room) {
    static qv_aenc_attr_g711 enc_g711{};
    static qv_adec_attr_g711 dec_g711{};
    sim::control::driver<sim::AiDriver>("/dev/ai").set_echo_path(0, room);
    qv_aio_attr mono{kRate, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_MONO, 0, 4, kPoints, 1, 0,
                     0};
    ASSERT_EQ(qv_mpi_ao_set_pub_attr(0, &mono), 0);
    ASSERT_EQ(qv_mpi_ao_enable(0), 0);
    ASSERT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
    qv_adec_chn_attr dec{QV_PT_G711A, 20, QV_ADEC_MODE_STREAM, &dec_g711};
    ASSERT_EQ(qv_mpi_adec_create_chn(0, &dec), 0);
    ASSERT_EQ(qv_mpi_sys_bind(&kLoopAdec, &kLoopAo), 0);

    ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &mono), 0);
    ASSERT_EQ(qv_mpi_ai_enable(0), 0);
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, 0), 0);
    qv_ai_talk_vqe_attr talk{};
    talk.open_mask = QV_AI_TALK_VQE_HPF | QV_AI_TALK_VQE_AEC | QV_AI_TALK_VQE_ANR |
                     QV_AI_TALK_VQE_AGC | QV_AI_TALK_VQE_EQ;
    talk.work_sample_rate = kRate;
    talk.frame_sample = kPoints;
    ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &talk), 0);
    ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
    qv_aenc_chn_attr enc{QV_PT_G711A, kPoints, 30, &enc_g711};
    ASSERT_EQ(qv_mpi_aenc_create_chn(0, &enc), 0);
    ASSERT_EQ(qv_mpi_sys_bind(&kLoopAi, &kLoopAenc), 0);
  }

  // Runs the call over the far end's samples: each period the next far frame goes to the
  // decoder and the encoder's frame of the period comes back decoded (from the second on). The near
  // end's speech is the input's PCM source (silent unless the test sets it).
  static Pcm call(const Pcm& far) {
    Alaw far_phone, near_phone;
    Pcm heard;
    for (size_t k = 0; k < kPeriods && !HasFailure(); ++k) {
      std::vector<uint8_t> bytes = far_phone.encode(far.data() + k * kPoints);
      qv_audio_stream in{bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0, 0};
      EXPECT_EQ(qv_mpi_adec_send_stream(0, &in, 1), 0);
      EXPECT_TRUE(loop_eventually([k] { return loop_ao_driver().stats(0).accepted == k + 1; }))
          << "far frame " << k << " reaches the speaker's queue";
      advance_ms(10);
      // The first capture has no reference yet (the speaker has not played): the canceller's
      // channel drops it rather than process it without one.
      if (k == 0) continue;
      qv_audio_stream out{};
      EXPECT_EQ(qv_mpi_aenc_get_stream(0, &out, 60000), 0) << "period " << k;
      if (HasFailure()) break;
      Pcm decoded = near_phone.decode(out.stream);
      heard.insert(heard.end(), decoded.begin(), decoded.end());
      EXPECT_EQ(qv_mpi_aenc_release_stream(0, &out), 0);
    }
    return heard;
  }

  // A call with a speech-like far end through the room: how far the echo at the microphone is
  // down in the encoded stream.
  void echo_down_db(const sim::AiDriver::EchoPath& room, double& down) {
    ASSERT_NO_FATAL_FAILURE(start(room));
    const Pcm far =
        vocis::aec::test::to_pcm(vocis::aec::test::speech_like(kPeriods * kPoints, kRate, 3000,
                                                               11));
    const Pcm heard = call(far);
    ASSERT_EQ(heard.size(), (kPeriods - 1) * kPoints);

    const Pcm played = sink().channel(0);
    ASSERT_GE(played.size(), heard.size());
    const double echo_db = db(power(echo_of(played, room), kMeasureFrom));
    const double left_db = db(power(heard, kMeasureFrom) + 1e-9);
    std::printf("echo at the microphone %.1f dB, in the encoded stream %.1f dB: down %.1f dB\n",
                echo_db, left_db, echo_db - left_db);
    down = echo_db - left_db;
  }
};

// What reached the microphone from the speaker: what the speaker played through the room.
std::vector<double> echo_of(const Pcm& played, const sim::AiDriver::EchoPath& room) {
  std::vector<double> echo(played.size());
  for (size_t i = room.delay_samples; i < played.size(); ++i) {
    double sum = 0;
    for (size_t k = 0; k < room.response.size() && k + room.delay_samples <= i; ++k) {
      sum += room.response[k] * played[i - room.delay_samples - k];
    }
    echo[i] = room.gain * sum;
  }
  return echo;
}

// A 4 ms bulk delay and a 20 ms response at -6 dB, near end quiet but for a faint noise floor.
TEST_F(TalkLoop, TheEncodedStreamCarriesLittleOfTheFarEndsEcho) {
  sim::AiDriver::EchoPath room;
  room.delay_samples = 64;
  room.response = sim::AiDriver::decaying_response(320, 60, 5);
  room.gain = 0.5;
  room.noise_rms = 10;
  double down = 0;
  ASSERT_NO_FATAL_FAILURE(echo_down_db(room, down));
  EXPECT_GT(down, 20.0);  // measured 22.8 dB
}

// A room: a 4 ms bulk delay and a 150 ms response, three times what the canceller's filter
// covers (48 ms). The filter takes the first part; its suppressor the rest as far as it can; the
// preset gain control then raises what remains while the near end is quiet.
TEST_F(TalkLoop, ARoomLongerThanTheFilterStillLosesMostOfItsEcho) {
  sim::AiDriver::EchoPath room;
  room.delay_samples = 64;
  room.response = sim::AiDriver::decaying_response(2400, 60, 5);
  room.gain = 0.5;
  room.noise_rms = 10;
  double down = 0;
  ASSERT_NO_FATAL_FAILURE(echo_down_db(room, down));
  EXPECT_GT(down, 15.0);  // measured 18.1 dB
}

// No far end (the speaker plays silence, which is still the canceller's reference): white
// noise at the microphone comes out of the chain reduced.
TEST_F(TalkLoop, TheNoiseAtTheMicrophoneComesOutReduced) {
  sim::AiDriver::EchoPath room;
  room.noise_rms = 300;
  room.noise_seed = 7;
  ASSERT_NO_FATAL_FAILURE(start(room));
  const Pcm heard = call(Pcm(kPeriods * kPoints, 0));
  ASSERT_EQ(heard.size(), (kPeriods - 1) * kPoints);
  const double noise_db = db(room.noise_rms * room.noise_rms);
  const double left_db = db(power(heard, kMeasureFrom) + 1e-9);
  std::printf("noise at the microphone %.1f dB, in the encoded stream %.1f dB: down %.1f dB\n",
              noise_db, left_db, noise_db - left_db);
  EXPECT_GT(noise_db - left_db, 15.0);  // measured 31.5 dB
}

// A recording at 48 kHz from two microphones, every record stage on with its presets: the
// input (stereo, 10 ms frames) runs the record chain in its frame thread, the encoder codes the
// first microphone, and its stream goes through the decoder to the output, as demonstration 0's
// road does. A 1 kHz tone in white noise at both microphones comes out with a better ratio of
// tone to noise.
class RecordLoop : public TalkLoop {
 protected:
  static constexpr int32_t kRecordRate = 48000;
  static constexpr uint32_t kRecordPoints = 480;
  void SetUp() override {
    vqe_module_handle_config cfg{};
    cfg.record = qv_vqe_record_get_handle();
    audio_vqe_register_module_handle(&cfg);  // refused only when this process did it already
    TalkLoop::SetUp();
  }
};

double tone_amplitude(const Pcm& x, size_t from, double hz, double rate) {
  double re = 0, im = 0;
  for (size_t n = from; n < x.size(); ++n) {
    re += x[n] * std::cos(2 * M_PI * hz * static_cast<double>(n) / rate);
    im += x[n] * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size() - from);
}

// Tone power over what is left, in dB.
double tone_to_rest_db(const Pcm& x, size_t from, double hz, double rate) {
  const double a = tone_amplitude(x, from, hz, rate);
  const double tone = a * a / 2;
  return db(tone / std::max(power(x, from) - tone, 1e-9));
}

TEST_F(RecordLoop, TwoMicrophonesThroughEveryRecordStageReachTheSpeaker) {
  static qv_aenc_attr_g711 enc_g711{};
  static qv_adec_attr_g711 dec_g711{};
  source().set_tone(1000, 1000, 4000);
  sim::AiDriver::EchoPath room;
  room.noise_rms = 400;
  room.noise_seed = 9;
  sim::control::driver<sim::AiDriver>("/dev/ai").set_echo_path(0, room);
  qv_aio_attr out{kRecordRate,
                  QV_AUDIO_BIT_WIDTH_16,
                  0,
                  QV_AUDIO_SOUND_MODE_MONO,
                  0,
                  4,
                  kRecordPoints,
                  1,
                  0,
                  0};
  ASSERT_EQ(qv_mpi_ao_set_pub_attr(0, &out), 0);
  ASSERT_EQ(qv_mpi_ao_enable(0), 0);
  ASSERT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
  qv_adec_chn_attr dec{QV_PT_G711A, 20, QV_ADEC_MODE_STREAM, &dec_g711};
  ASSERT_EQ(qv_mpi_adec_create_chn(0, &dec), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&kLoopAdec, &kLoopAo), 0);
  qv_aio_attr in{kRecordRate,
                 QV_AUDIO_BIT_WIDTH_16,
                 0,
                 QV_AUDIO_SOUND_MODE_STEREO,
                 0,
                 4,
                 kRecordPoints,
                 2,
                 0,
                 0};
  ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &in), 0);
  ASSERT_EQ(qv_mpi_ai_enable(0), 0);
  ASSERT_EQ(qv_mpi_ai_enable_chn(0, 0), 0);
  qv_ai_record_vqe_attr record{};
  record.open_mask = QV_AI_RECORD_VQE_HPF | QV_AI_RECORD_VQE_RNR | QV_AI_RECORD_VQE_HDR |
                     QV_AI_RECORD_VQE_DRC | QV_AI_RECORD_VQE_EQ | QV_AI_RECORD_VQE_AGC;
  record.work_sample_rate = kRecordRate;
  record.frame_sample = kRecordPoints;
  record.in_chn_num = record.out_chn_num = 2;
  // The microphone gain steering asks for analogue gain; turning it would raise the tone and
  // not the room's noise, so it is only noted here.
  static std::atomic<int32_t> asked_db{10};
  record.hdr_cfg = {1, 0, 30, 10, 2, [](int32_t gain_db) { asked_db = gain_db; }};
  ASSERT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &record), 0);
  ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
  qv_aenc_chn_attr enc{QV_PT_G711A, kRecordPoints, 30, &enc_g711};
  ASSERT_EQ(qv_mpi_aenc_create_chn(0, &enc), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&kLoopAi, &kLoopAenc), 0);

  constexpr size_t kRecordPeriods = 400;
  Alaw listener;
  Pcm heard;
  for (size_t k = 0; k < kRecordPeriods && !HasFailure(); ++k) {
    advance_ms(10);
    qv_audio_stream s{};
    ASSERT_EQ(qv_mpi_aenc_get_stream(0, &s, 60000), 0) << "period " << k;
    std::vector<uint8_t> bytes(s.stream, s.stream + s.len);
    EXPECT_EQ(qv_mpi_adec_send_stream(0, &s, 1), 0);
    EXPECT_EQ(qv_mpi_aenc_release_stream(0, &s), 0);
    Pcm decoded = listener.decode(bytes.data());
    heard.insert(heard.end(), decoded.begin(), decoded.end());
    EXPECT_TRUE(loop_eventually([k] { return loop_ao_driver().stats(0).accepted == k + 1; }));
  }
  advance_ms(10);
  ASSERT_EQ(heard.size(), kRecordPeriods * kRecordPoints);
  const Pcm played = sink().channel(0);
  ASSERT_GE(played.size(), heard.size() - kRecordPoints);
  EXPECT_TRUE(std::equal(played.end() - kRecordPoints, played.end(), heard.end() - kRecordPoints))
      << "the speaker plays the recording as the encoder coded it";

  const size_t from = 2 * kRecordRate;
  const double in_db = db(4000.0 * 4000.0 / 2 / (room.noise_rms * room.noise_rms));
  const double out_db = tone_to_rest_db(heard, from, 1000, kRecordRate);
  std::printf("tone to noise %.1f dB at the microphones, %.1f dB in the recording\n", in_db,
              out_db);
  EXPECT_GT(out_db, in_db);  // measured 17.0 -> 18.2 dB
  std::printf("analogue gain asked for at the end: %d dB\n", asked_db.load());
}

}  // namespace
