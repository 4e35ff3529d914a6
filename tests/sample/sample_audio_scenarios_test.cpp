// The sample library's audio scenarios run end to end on the simulated chip, each to its ENTER:
// what the speaker played, or what the resampling scenario wrote, is the microphone's tone (or
// the tone a receiver sent) at its pitch and level.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/aac/aac_test_support.h"
#include "qv_sys.h"
#include "qv_vqe_hpf.h"
#include "sample/common/sample_comm_audio.h"
#include "sample/common/sample_comm_net.h"
#include "scenario_support.h"
#include "sim/nodes/ao.h"
#include "support/audio_test.h"
#include "support/in_temp_dir.h"
#include "support/tone.h"
#include "vocis/agc/vqe_agc.h"
#include "vocis/anr/vqe_anr.h"

namespace {

using qvtest::tone_power;
using sim::media::PcmSource;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr double kLeftHz = PcmSource::kLeftHz, kRightHz = PcmSource::kRightHz;

// The amplitude of a tone over the last second of x, by a DFT bin that a second holds whole
// cycles of; 0 when x is shorter.
double amplitude(const std::vector<int16_t>& x, double hz, int rate) {
  const auto n = static_cast<size_t>(rate);
  if (x.size() < n) return 0;
  const std::vector<int16_t> last(x.end() - static_cast<long>(n), x.end());
  return 2 * std::sqrt(tone_power(last, hz, rate)) / static_cast<double>(n);
}

double db(double ratio) { return 20 * std::log10(ratio); }

// The share of a second's power that is not the tone, in dB below the tone.
double rest_db(const std::vector<int16_t>& x, double hz, int rate) {
  const auto n = static_cast<size_t>(rate);
  double total = 0;
  for (size_t i = x.size() - n; i < x.size(); ++i) total += double(x[i]) * x[i];
  const double a = amplitude(x, hz, rate);
  const double tone = a * a / 2 * static_cast<double>(n);
  return db(std::sqrt(tone / std::max(total - tone, 1e-9)));
}

class AudioScenarioTest : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }
  // A scenario that plays on device 0 at rate, with 1024-sample frames, until the speaker has
  // played that many seconds.
  static int32_t play(int32_t (*scenario)(), double seconds, int rate) {
    return qvtest::run_scenario(
        scenario, [] { return sink(0).samples(); }, static_cast<size_t>(rate) * 64 / 1000,
        static_cast<size_t>(seconds * rate));
  }
};

// Input to output by a kernel bind: the chip carries the microphone's two tones to the speaker
// sample for sample, 440 Hz left and 1 kHz right at the source's level.
TEST_F(AudioScenarioTest, InputBoundToOutputPlaysTheMicrophone) {
  CaptureStdout();
  const int32_t ret = play(sample_audio_ai_ao, 2.5, 16000);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(ret, 0) << out;
  EXPECT_THAT(out, HasSubstr("ai(0,0) bind to ao(0,0) ok\n"));
  const std::vector<int16_t> l = sink(0).channel(0), r = sink(0).channel(1);
  EXPECT_EQ(sink(0).rate(), 16000u);
  EXPECT_NEAR(db(amplitude(l, kLeftHz, 16000) / PcmSource::kAmplitude), 0, 0.01);
  EXPECT_NEAR(db(amplitude(r, kRightHz, 16000) / PcmSource::kAmplitude), 0, 0.01);
  EXPECT_GT(rest_db(l, kLeftHz, 16000), 60);
  EXPECT_GT(rest_db(r, kRightHz, 16000), 60);
  EXPECT_EQ(sim::control::driver<sim::AoDriver>("/dev/ao").stats(0).bound_dropped, 0u);
}

// Input to the output's system channel by an input thread: the mono microphone (the left tone)
// on both sides of the speaker.
TEST_F(AudioScenarioTest, InputToTheSystemChannelPlaysTheMicrophone) {
  CaptureStdout();
  const int32_t ret = play(sample_audio_ai_to_ao_sys_chn, 2.5, 16000);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(ret, 0) << out;
  EXPECT_THAT(out, HasSubstr("ai(0,0) bind to ao(0,8) ok\n"));
  const std::vector<int16_t> l = sink(0).channel(0);
  EXPECT_NEAR(db(amplitude(l, kLeftHz, 16000) / PcmSource::kAmplitude), 0, 0.01);
  EXPECT_GT(rest_db(l, kLeftHz, 16000), 60);
}

// Input with talk enhancement (high-pass at 150 Hz, noise reduction, gain control) to output:
// the tone passes the high-pass filter and stays the one thing the speaker plays.
TEST_F(AudioScenarioTest, InputThroughTalkEnhancementPlaysTheMicrophone) {
  qv_audio_vqe_register_cfg modules{};
  modules.hpf = qv_vqe_hpf_get_handle();
  modules.agc = qv_vqe_agc_get_handle();
  modules.anr = qv_vqe_anr_get_handle();
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  ASSERT_EQ(wz_mpi_audio_register_vqe_mod(&modules), 0);
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  CaptureStdout();
  const int32_t ret = play(sample_audio_ai_vqe_process_ao, 4, 16000);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(ret, 0) << out;
  EXPECT_THAT(out, HasSubstr("bind ai(0,0) to ao(0,0) ok \n"));
  const std::vector<int16_t> l = sink(0).channel(0);
  const double level = db(amplitude(l, kLeftHz, 16000) / PcmSource::kAmplitude);
  RecordProperty("tone_level_db", std::to_string(level));
  // The gain control and noise reducer set the level; a frame lost on a busy host also lowers
  // this measure, so only silence and a runaway gain fail it.
  EXPECT_GT(level, -40);
  EXPECT_LT(level, 12);
  EXPECT_GT(tone_power(l, kLeftHz, 16000), 100 * tone_power(l, kRightHz, 16000));
  EXPECT_GT(rest_db(l, kLeftHz, 16000), 3);
}

// Input at 16 kHz resampled outside the chip to 24 kHz: the file holds the tone at 24 kHz, at
// the source's level.
TEST_F(AudioScenarioTest, ExternalResamplingWritesTheMicrophoneAtTheNewRate) {
  qvtest::InTempDir dir;
  const auto file = dir.path() / "res_chn0.pcm";
  CaptureStdout();
  const int32_t ret = qvtest::run_scenario(
      sample_audio_ai_to_ext_resample,
      [&] {
        std::error_code e;
        const auto bytes = std::filesystem::file_size(file, e);
        return e ? size_t{0} : static_cast<size_t>(bytes / sizeof(int16_t));
      },
      24000 * 64 / 1000, 3 * 24000);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(ret, 0) << out;
  EXPECT_THAT(out, HasSubstr("open stream file:\"res_chn0.pcm\" for resample ok\n"));
  EXPECT_THAT(out, HasSubstr("ai(0,0) extern resample ok!\n"));
  std::vector<int16_t> got(std::filesystem::file_size(file) / sizeof(int16_t));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 2));
  EXPECT_NEAR(db(amplitude(got, kLeftHz, 24000) / PcmSource::kAmplitude), 0, 0.1);
  EXPECT_GT(rest_db(got, kLeftHz, 24000), 40);
}

// Decoder to output: the AAC frames a peer sends to the audio socket are decoded and played.
TEST_F(AudioScenarioTest, DecoderPlaysTheStreamAReceiverSent) {
  ASSERT_EQ(wz_mpi_adec_aac_init(), 0);
  qvtest::InTempDir dir;
  // Five seconds of a 1 kHz tone at 16 kHz, mono, as ADTS frames from the AAC library itself.
  constexpr int kRate = 16000;
  std::vector<int16_t> pcm(5 * kRate);
  for (size_t n = 0; n < pcm.size(); ++n) {
    pcm[n] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * double(n) / kRate)));
  }
  aacenc_open_param param{};
  param.sample_rate = kRate;
  param.chn_num = 1;
  param.bit_rate = 48000;
  const aactest::Stream stream = aactest::encode_with_library(param, AOT_AAC_LC, TT_MP4_ADTS, pcm);
  ASSERT_GT(stream.frames.size(), 70u);
  // The scenario opens the decoder channel's file, which it reads only once the socket fails:
  // the file holds another tone, so the 1 kHz the speaker must play can only come from the socket.
  std::vector<int16_t> other(pcm.size());
  for (size_t n = 0; n < other.size(); ++n) {
    const double t = double(n) / kRate;
    other[n] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440.0 * t)));
  }
  const aactest::Stream file = aactest::encode_with_library(param, AOT_AAC_LC, TT_MP4_ADTS, other);
  std::ofstream("audio_chn0.aac", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.bytes.data()),
             static_cast<std::streamsize>(file.bytes.size()));

  const auto bound = [](int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  };
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  socket_descriptor_audio = socket(AF_INET, SOCK_DGRAM, 0);
  address_audio = bound(peer);
  const sockaddr_in ours = bound(socket_descriptor_audio);
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    const std::vector<uint8_t> frame = aactest::frame_bytes(stream, i);
    ASSERT_EQ(sendto(peer, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&ours),
                     sizeof ours),
              static_cast<ssize_t>(frame.size()));
  }
  CaptureStdout();
  const int32_t ret = play(sample_audio_adec_ao, 3, kRate);
  const std::string out = GetCapturedStdout();
  close(peer);
  close(socket_descriptor_audio);
  socket_descriptor_audio = -1;
  EXPECT_EQ(wz_mpi_adec_aac_deinit(), 0);
  EXPECT_EQ(ret, 0) << out;
  EXPECT_THAT(out, HasSubstr("for adec ok\n"));
  EXPECT_THAT(out, HasSubstr("bind adec:0 to ao(0,0) ok \n"));
  const std::vector<int16_t> l = sink(0).channel(0);
  EXPECT_EQ(sink(0).rate(), 16000u);
  EXPECT_NEAR(db(amplitude(l, 1000, kRate) / 8000), 0, 0.5);
  EXPECT_GT(rest_db(l, 1000, kRate), 25);
}

}  // namespace
