// The audio sample layer on the simulated chip: demonstration 0's audio road as a receiver and
// the speaker see it, its stop, its failure paths, the thread slots and the external
// resampler's carry between frames.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/vqe/vqe_module.h"
#include "mpi/audio/ai_records.h"
#include "mpi/audio/ao_records.h"
#include "qv_resample.h"
#include "qv_sys.h"
#include "qv_vqe_hpf.h"
#include "sample/common/sample_comm_audio.h"
#include "sample/common/sample_comm_audio_res.h"
#include "sample/common/sample_comm_net.h"
#include "support/audio_test.h"
#include "support/in_temp_dir.h"
#include "support/tone.h"
#include "support/udp_loopback.h"
#include "vocis/aec/vqe_aec.h"
#include "vocis/agc/vqe_agc.h"
#include "vocis/anr/vqe_anr.h"
#include "vocis/eq/vqe_eq.h"
#include "vocis/record/vqe_record.h"

namespace {

using qvtest::tone_power;
using ::testing::HasSubstr;

// The channels that received cmd on a node, told by the bind word each descriptor was given.
std::multiset<int> channels_given(const std::string& node, uint32_t bind_cmd, uint32_t cmd) {
  std::map<int, int> chn_of_fd;
  std::multiset<int> out;
  for (const auto& e : sim::control::commands_of(node)) {
    if (e.cmd == bind_cmd && e.in.size() == 4) {
      int32_t word;
      std::memcpy(&word, e.in.data(), 4);
      chn_of_fd[e.fd] = word;
    } else if (e.cmd == cmd) {
      out.insert(chn_of_fd.count(e.fd) ? chn_of_fd[e.fd] : -1);
    }
  }
  return out;
}

class SampleAudioTest : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }
  // The sample layer's audio socket aimed at the receiver.
  void aim_audio_at(const qvtest::LoopbackReceiver& rx) {
    socket_descriptor_audio = socket(AF_INET, SOCK_DGRAM, 0);
    address_audio = {};
    address_audio.sin_family = AF_INET;
    address_audio.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_audio.sin_port = htons(rx.port());
  }
  void close_audio_socket() {
    close(socket_descriptor_audio);
    socket_descriptor_audio = -1;
  }
};

struct Adts {
  bool sync;
  int sampling_index;
  int channel_config;
  size_t frame_length;
};

Adts parse_adts(const std::vector<uint8_t>& b) {
  if (b.size() < 7) return {};
  return {b[0] == 0xFF && (b[1] & 0xF6) == 0xF0, (b[2] >> 2) & 0xF, ((b[2] & 1) << 2) | (b[3] >> 6),
          static_cast<size_t>(((b[3] & 3) << 11) | (b[4] << 3) | (b[5] >> 5))};
}

TEST_F(SampleAudioTest, DemonstrationRoadSendsOneAdtsFramePerDatagramAndPlaysBack) {
  sim::control::use_real_clock();
  qvtest::InTempDir dir;
  qvtest::LoopbackReceiver rx(0);
  aim_audio_at(rx);
  testing::internal::CaptureStdout();
  ASSERT_EQ(audio_init(), 0);
  // The road streams on: take datagrams one at a time until there are enough.
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> buf(65536);
  pollfd p{rx.fd(), POLLIN, 0};
  while (datagrams.size() < 48 && poll(&p, 1, 10000) == 1) {
    const ssize_t n = recv(rx.fd(), buf.data(), buf.size(), 0);
    if (n < 0) break;
    datagrams.emplace_back(buf.begin(), buf.begin() + n);
  }
  EXPECT_TRUE(sink().wait_samples(16 * 1024, 60000));
  EXPECT_EQ(sample_audio_ai_aenc_stop(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(audio_uninit(), 0);
  close_audio_socket();

  EXPECT_THAT(out, HasSubstr("Set es8388 ok: work_mode = 0, sample_rate = 48000, bit_width = 1\n"));
  EXPECT_THAT(out, HasSubstr("ai(0,0) bind to aenc_chn:0 ok!\n"));
  EXPECT_THAT(out, HasSubstr("open stream file:\"audio_chn0.aac\" for aenc ok\n"));
  EXPECT_THAT(out, HasSubstr("bind adec:0 to ao(0,0) ok \n"));
  ASSERT_GE(datagrams.size(), 48u);
  for (const auto& d : datagrams) {
    const Adts h = parse_adts(d);
    ASSERT_TRUE(h.sync);
    EXPECT_EQ(h.sampling_index, 3);  // 48 kHz
    EXPECT_EQ(h.channel_config, 2);  // stereo
    EXPECT_EQ(h.frame_length, d.size()) << "one whole frame per datagram";
    EXPECT_LE(d.size(), 1536u);
  }
  // The file is created and stays empty.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "audio_chn0.aac"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "audio_chn0.aac"), 0u);
  // One stereo input channel and one encoder; output channels 0 and the system channel 8, and
  // the stop disables as many as the count says (channel 1 too).
  EXPECT_EQ(channels_given("/dev/ai", mpi::kAiBind, mpi::kAiEnableChn), (std::multiset<int>{0}));
  EXPECT_EQ(channels_given("/dev/ao", mpi::ao_cmd::bind, mpi::ao_cmd::enable_chn),
            (std::multiset<int>{0, 8}));
  EXPECT_EQ(channels_given("/dev/ao", mpi::ao_cmd::bind, mpi::ao_cmd::disable_chn).count(8), 1u);
  // The speaker plays the microphone's two tones back through encoder and decoder.
  std::vector<int16_t> l = sink().channel(0), r = sink().channel(1);
  ASSERT_GE(l.size(), 16u * 1024);
  l.erase(l.begin(), l.end() - 8 * 1024);
  r.erase(r.begin(), r.end() - 8 * 1024);
  const double left_hz = sim::media::PcmSource::kLeftHz, right_hz = sim::media::PcmSource::kRightHz;
  EXPECT_GT(tone_power(l, left_hz, 48000), 100 * tone_power(l, right_hz, 48000));
  EXPECT_GT(tone_power(r, right_hz, 48000), 100 * tone_power(r, left_hz, 48000));
}

struct RoadFailure {
  const char* name;
  bool aac_encoder;
  bool aac_decoder;
  std::function<void()> spoil;
  const char* line;
};

class SampleAudioRoadFailure : public SampleAudioTest,
                               public ::testing::WithParamInterface<RoadFailure> {};

// Whatever step fails, the road reports it with its line, answers the failure and leaves
// nothing running (the fixture also finds every buffer block free).
TEST_P(SampleAudioRoadFailure, IsReportedAndStopsTheWholeRoad) {
  const RoadFailure& c = GetParam();
  sim::control::use_real_clock();
  qvtest::InTempDir dir;
  if (c.aac_encoder) {
    ASSERT_EQ(wz_mpi_aenc_aac_init(), 0);
  }
  if (c.aac_decoder) {
    ASSERT_EQ(wz_mpi_adec_aac_init(), 0);
  }
  if (c.spoil) c.spoil();
  testing::internal::CaptureStdout();
  EXPECT_NE(sample_audio_ai_aenc(), 0);
  EXPECT_EQ(sample_audio_ai_aenc_stop(), 0);  // nothing to stop
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr(c.line));
  sim::control::restore_node("/dev/es8388");
  // Input, encoder and output are free again.
  qv_aio_attr attr{48000, 1, 0, 1, 0, 3, 1024, 2, 1, 2};
  const sample_ai_start_cfg cfg{96001, 0, nullptr, 0};
  EXPECT_EQ(sample_comm_audio_start_ai(0, 2, &attr, &cfg, -1), 0);
  EXPECT_EQ(sample_comm_audio_stop_ai(0, 2, 0, 0), 0);
  EXPECT_EQ(wz_mpi_ao_set_pub_attr(0, &attr), 0);
  if (c.aac_encoder) {
    EXPECT_EQ(sample_comm_audio_start_aenc(1, &attr, QV_PT_AAC), 0);
    EXPECT_EQ(sample_comm_audio_stop_aenc(1), 0);
  }
  audio_uninit();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SampleAudioRoadFailure,
    ::testing::Values(RoadFailure{"codec_chip_missing", true, true,
                                  [] { sim::control::remove_node("/dev/es8388"); },
                                  ", fuc:sample_audio_ai_aenc, line:980\n"},
                      RoadFailure{"no_aac_encoder", false, true, nullptr,
                                  ", fuc:sample_audio_ai_aenc, line:988\n"},
                      RoadFailure{"no_aac_decoder", true, false, nullptr,
                                  ", fuc:sample_audio_ai_aenc_inner, line:899\n"},
                      RoadFailure{"file_not_creatable", true, true,
                                  [] { std::filesystem::create_directory("audio_chn0.aac"); },
                                  "open file audio_chn0.aac failed\nret = 0xffffffff, "
                                  "fuc:sample_audio_adec_bind_aenc, line:807\n"},
                      // A link left under the file's name is not followed (it would truncate
                      // its target).
                      RoadFailure{"file_name_is_a_link", true, true,
                                  [] {
                                    std::fclose(std::fopen("kept", "w"));
                                    std::filesystem::create_symlink("kept", "audio_chn0.aac");
                                  },
                                  "open file audio_chn0.aac failed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second without frames is reported and waited out: a stall must not end the audio stream
// for good. The stop then ends the thread, which closes its file.
TEST_F(SampleAudioTest, EncoderOutputThreadReportsASilentSecondAndWaitsOn) {
  ASSERT_EQ(wz_mpi_aenc_aac_init(), 0);
  qv_aio_attr attr{48000, 1, 0, 1, 0, 3, 1024, 2, 1, 2};
  ASSERT_EQ(sample_comm_audio_start_aenc(1, &attr, QV_PT_AAC), 0);
  int file_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(file_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  dup2(out_pipe[1], 1);
  ASSERT_EQ(sample_comm_audio_creat_trd_aenc_adec(0, 0, fdopen(file_pipe[1], "w")), 0);
  std::string out;
  char buf[256];
  while (out.find("select time out") == std::string::npos) {
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Still running: its slot is refused.
  FILE* other = std::tmpfile();
  EXPECT_EQ(sample_comm_audio_creat_trd_aenc_adec(0, 0, other), -1);
  std::fclose(other);
  EXPECT_EQ(sample_comm_audio_destory_trd_aenc_adec(0), 0);
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(out_pipe[1]);
  close(out_pipe[0]);
  EXPECT_THAT(out, HasSubstr("sample_comm_audio_aenc_proc: get aenc stream select time out\n"));
  char byte;
  EXPECT_EQ(read(file_pipe[0], &byte, 1), 0) << "the file is closed";
  close(file_pipe[0]);
  EXPECT_EQ(sample_comm_audio_stop_aenc(1), 0);
  EXPECT_EQ(wz_mpi_aenc_aac_deinit(), 0);
}

TEST_F(SampleAudioTest, FileDecoderStopsWhileNothingArrives) {
  ASSERT_EQ(wz_mpi_adec_aac_init(), 0);
  ASSERT_EQ(sample_comm_audio_start_adec(1, QV_PT_AAC), 0);
  qvtest::LoopbackReceiver rx(0);
  socket_descriptor_audio = socket(AF_INET, SOCK_DGRAM, 0);
  // A datagram from anyone but the configured peer is not the decoder's input.
  address_audio = {};
  address_audio.sin_family = AF_INET;
  address_audio.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address_audio.sin_port = htons(9);
  ASSERT_EQ(sample_comm_audio_creat_trd_file_adec(0, std::tmpfile()), 0);
  EXPECT_EQ(sample_comm_audio_destory_trd_file_adec(0), 0);
  close_audio_socket();
  EXPECT_EQ(sample_comm_audio_stop_adec(0), 0);
  EXPECT_EQ(wz_mpi_adec_aac_deinit(), 0);
}

// Receives of the audio socket made by this process, counted for the descriptor under watch.
std::atomic<int> g_watched_fd{-2};
std::atomic<int> g_receives{0};

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* __restrict buf, size_t len, int flags,
                            sockaddr* __restrict from, socklen_t* __restrict from_len) {
  using Fn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recvfrom"));
  if (fd == g_watched_fd) ++g_receives;
  return real(fd, buf, len, flags, from, from_len);
}

namespace {

// Without a socket to receive from, the file-decoder thread tries again once a second, as the
// other threads wait on their descriptors, instead of spinning on the failure.
TEST_F(SampleAudioTest, FileDecoderWaitsBetweenFailedReceives) {
  ASSERT_EQ(wz_mpi_adec_aac_init(), 0);
  ASSERT_EQ(sample_comm_audio_start_adec(1, QV_PT_AAC), 0);
  const int not_a_socket = open("/dev/zero", O_RDONLY | O_CLOEXEC);  // always readable
  for (const int fd : {-1, not_a_socket}) {
    socket_descriptor_audio = fd;
    g_watched_fd = fd;
    g_receives = 0;
    ASSERT_EQ(sample_comm_audio_creat_trd_file_adec(0, std::tmpfile()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(sample_comm_audio_destory_trd_file_adec(0), 0);
    EXPECT_LE(g_receives.load(), 2) << "fd " << fd;
  }
  g_watched_fd = -2;
  close(not_a_socket);
  socket_descriptor_audio = -1;
  EXPECT_EQ(sample_comm_audio_stop_adec(0), 0);
  EXPECT_EQ(wz_mpi_adec_aac_deinit(), 0);
}

// The external-resampling thread on a 48 kHz mono device to 16 kHz: the file holds every
// captured sample resampled once, as one run of the resampler over the whole capture gives it.
TEST_F(SampleAudioTest, ExternalResamplingThreadWritesEveryCapturedSampleOnce) {
  constexpr int kFrames = 6, kPoints = 1024;
  std::vector<int16_t> heard(kFrames * kPoints);
  for (size_t n = 0; n < heard.size(); ++n) {
    heard[n] = static_cast<int16_t>(std::lround(
        9000 * std::sin(2 * M_PI * 300.0 * static_cast<double>(n) / 48000) + (n % 7) * 11));
  }
  source().set_buffer(heard, 1);
  qvtest::InTempDir dir;
  qv_aio_attr attr{48000, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_MONO, 0, 30, kPoints, 1, 1,
                   2};
  const sample_ai_start_cfg cfg{96001, 0, nullptr, SAMPLE_AUDIO_VQE_NONE};
  testing::internal::CaptureStdout();
  ASSERT_EQ(sample_comm_audio_start_ai(0, 1, &attr, &cfg, -1), 0);
  g_sample_res_fun = {nullptr, qv_resample_create, qv_resample_process, qv_resample_destroy,
                      qv_resample_get_max_output_num};
  ASSERT_EQ(sample_comm_audio_creat_trd_ai_ext_res(&attr, 0, 0, 16000, std::fopen("res.pcm", "w+")),
            0);
  // Capture starts once the thread has made the channel hand frames to callers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto handing_out = [] {
    const auto words = qvtest::command_words("/dev/ai");
    return std::find(words.begin(), words.end(), mpi::kAiSetChnParam) != words.end();
  };
  while (!handing_out() && std::chrono::steady_clock::now() < deadline) usleep(1000);
  const auto path = dir.path() / "res.pcm";
  for (int f = 1; f <= kFrames; ++f) {
    sim::control::advance_us(21334);  // one 1024-sample frame at 48 kHz
    const auto want = static_cast<uintmax_t>(f * kPoints / 3 * 2);
    while (std::filesystem::file_size(path) < want && std::chrono::steady_clock::now() < deadline) {
      usleep(1000);
    }
  }
  EXPECT_EQ(sample_comm_audio_destroy_trd_ai_ext_res(0, 0), 0);
  EXPECT_EQ(sample_audio_deinit_ext_res_fun(), 0);
  EXPECT_EQ(sample_comm_audio_stop_ai(0, 1, 0, 0), 0);
  testing::internal::GetCapturedStdout();

  std::vector<int16_t> got(std::filesystem::file_size(path) / sizeof(int16_t));
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(std::fread(got.data(), sizeof(int16_t), got.size(), in), got.size());
  std::fclose(in);
  void* ref = qv_resample_create(48000, 16000, 1);
  std::vector<int16_t> want, buf(2048);
  for (size_t at = 0; at < heard.size(); at += 1536) {
    const int32_t n = qv_resample_process(ref, heard.data() + at, 1536, buf.data());
    ASSERT_GT(n, 0);
    want.insert(want.end(), buf.begin(), buf.begin() + n);
  }
  qv_resample_destroy(ref);
  EXPECT_EQ(got, want);
}

// Registration belongs before the media system's initialisation; after it the program ends.
TEST_F(SampleAudioTest, RegistrationAfterSystemInitialisationFails) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(sample_audio_register_vqe_module(), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("sample_audio_register_vqe_module: register vqe module fail with "
                             "ret = -1609269235!\n"));  // 0xA014800D in decimal
}

// Every chain afterwards takes the registered operations, not a plug-in library; the rows left
// empty still fall back to a plug-in, and none is installed here.
TEST(SampleAudioRegistration, RegistersTheSevenModulesBeforeInitialisation) {
  sim::control::reset();
  ASSERT_EQ(sample_audio_register_vqe_module(), 0);
  const std::pair<const char*, const vqe_module_handle*> registered[] = {
      {"record", qv_vqe_record_get_handle()}, {"res", qv_vqe_resample_get_handle()},
      {"hpf", qv_vqe_hpf_get_handle()},       {"aec", qv_vqe_aec_get_handle()},
      {"agc", qv_vqe_agc_get_handle()},       {"anr", qv_vqe_anr_get_handle()},
      {"eq", qv_vqe_eq_get_handle()}};
  for (const auto& [row, handle] : registered) {
    vqe_module_handle slot{};
    ASSERT_EQ(MODULE_audio_vqe_module_handle_init(&slot, "vqe", row), 0) << row;
    EXPECT_EQ(slot.loaded_by_dlopen, 0) << row;
    EXPECT_EQ(slot.process, handle->process) << row;
    EXPECT_EQ(slot.init, handle->init) << row;
    EXPECT_STREQ(slot.name, handle->name) << row;
  }
  testing::internal::CaptureStderr();
  for (const char* row : {"rnr", "hdr", "drc", "peq", "gain"}) {
    vqe_module_handle slot{};
    EXPECT_NE(MODULE_audio_vqe_module_handle_init(&slot, "vqe", row), 0) << row;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(sample_audio_register_vqe_module(), -1);  // each module registers once
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("sample_audio_register_vqe_module: register vqe module fail with ret = "));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("module: hpf has registered"));
}

TEST(SampleAudioThreads, CreateRefusesBadSlotsWithTheirLines) {
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* line;  // "" for no line
  };
  FILE* file = std::tmpfile();
  qv_aio_attr attr{16000, 1, 0, 0, 0, 30, 480, 1, 1, 2};
  const std::vector<Case> cases = {
      {"null_file", [] { return sample_comm_audio_creat_trd_aenc_adec(0, 0, nullptr); }, ""},
      {"aenc_49", [&] { return sample_comm_audio_creat_trd_aenc_adec(49, 0, file); },
       "sample_comm_audio_creat_trd_aenc_adec: ae_chn = 49 error.\n"},
      {"aenc_negative", [&] { return sample_comm_audio_creat_trd_aenc_adec(-1, 0, file); },
       "ae_chn = -1 error.\n"},
      {"adec_32", [&] { return sample_comm_audio_creat_trd_file_adec(32, file); },
       "sample_comm_audio_creat_trd_file_adec: ad_chn = 32 error.\n"},
      {"adec_null_file", [] { return sample_comm_audio_creat_trd_file_adec(0, nullptr); }, ""},
      {"ai_chn_20", [] { return sample_comm_audio_creat_trd_ai_aenc(0, 20, 0); },
       "sample_comm_audio_creat_trd_ai_aenc: ai_dev = 0, ai_chn = 20 error.\n"},
      {"ai_dev_2", [] { return sample_comm_audio_creat_trd_ai_ao(2, 0, 0, 0); },
       "ai_dev = 2, ai_chn = 0 error.\n"},
      {"ai_dev_negative",
       [&] { return sample_comm_audio_creat_trd_ai_ext_res(&attr, -1, 0, 8000, file); },
       "ai_dev = -1, ai_chn = 0 error.\n"},
      {"ao_dev_2", [] { return sample_comm_audio_creat_trd_ao_vol_ctrl(2); },
       "sample_comm_audio_creat_trd_ao_vol_ctrl: ao_dev = 2 error.\n"},
      {"destroy_ai_chn_20", [] { return sample_comm_audio_destory_trd_ai(0, 20); },
       "sample_comm_audio_destory_trd_ai: ai_dev = 0, ai_chn = 20 error.\n"},
      {"destroy_aenc_49", [] { return sample_comm_audio_destory_trd_aenc_adec(49); },
       "sample_comm_audio_destory_trd_aenc_adec: ae_chn = 49 error.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), -1) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    if (*c.line == '\0') {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_THAT(out, HasSubstr(c.line)) << c.name;
    }
  }
  std::fclose(file);
}

TEST(SampleAudioThreads, RunningSlotIsRefusedAndVolumeSweepStopsAtOnce) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(sample_comm_audio_creat_trd_ao_vol_ctrl(0), 0);
  // A second thread in a running slot would be lost, never joined.
  EXPECT_EQ(sample_comm_audio_creat_trd_ao_vol_ctrl(0), -1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sample_comm_audio_destory_trd_ao_vol_ctrl(0), 0);
  EXPECT_EQ(sample_comm_audio_destory_all_trd(), 0);
  testing::internal::GetCapturedStdout();
  // Informational only: the sweep's 2-s pause is interrupted, not waited out.
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count()));
}

// Frames of 1024 samples at 48 kHz to 16 kHz (R = 3, not a divisor of 1024): what the carry
// makes of them equals resampling the same samples in blocks of multiples of 3.
TEST(SampleAudioResample, CarryLosesAndRepeatsNoSampleAcrossFrames) {
  constexpr int kFrames = 6, kPoints = 1024;
  std::vector<int16_t> in(kFrames * kPoints);
  for (size_t n = 0; n < in.size(); ++n) {
    in[n] =
        static_cast<int16_t>(8000 * std::sin(2 * M_PI * 700.0 * static_cast<double>(n) / 48000));
  }
  void* handle = qv_resample_create(48000, 16000, 1);
  ASSERT_NE(handle, nullptr);
  sample_audio_res_carry carry{};
  std::vector<int16_t> out_buf(
      static_cast<size_t>(qv_resample_get_max_output_num(handle, kPoints)) + 1);
  std::vector<int16_t> got;
  auto emit = [&](const int16_t* p, int32_t n) { got.insert(got.end(), p, p + n); };
  for (int f = 0; f < kFrames; ++f) {
    sample_audio_res_frame({qv_resample_process, handle}, carry, 48000, 16000,
                           in.data() + f * kPoints, kPoints, out_buf, emit);
  }
  qv_resample_destroy(handle);
  EXPECT_EQ(carry.count, 0);  // 6 x 1024 is a multiple of 3

  void* ref = qv_resample_create(48000, 16000, 1);
  std::vector<int16_t> want, buf(2048);
  for (size_t at = 0; at < in.size(); at += 1536) {
    const int32_t n = qv_resample_process(ref, in.data() + at, 1536, buf.data());
    ASSERT_GT(n, 0);
    want.insert(want.end(), buf.begin(), buf.begin() + n);
  }
  qv_resample_destroy(ref);
  EXPECT_EQ(got.size(), in.size() / 3);
  EXPECT_EQ(got, want);
}

// 16 kHz to 24 kHz has no integer ratio (16000 / 24000 is 0): every frame goes through whole.
TEST(SampleAudioResample, RatioBelowOneTakesWholeFrames) {
  void* handle = qv_resample_create(16000, 24000, 1);
  ASSERT_NE(handle, nullptr);
  std::vector<int16_t> in(480, 100),
      out_buf(static_cast<size_t>(qv_resample_get_max_output_num(handle, 480)) + 1);
  sample_audio_res_carry carry{};
  size_t total = 0;
  for (int f = 0; f < 4; ++f) {
    sample_audio_res_frame({qv_resample_process, handle}, carry, 16000, 24000, in.data(), 480,
                           out_buf,
                           [&](const int16_t*, int32_t n) { total += static_cast<size_t>(n); });
  }
  qv_resample_destroy(handle);
  EXPECT_EQ(carry.count, 0);
  EXPECT_EQ(total, 4u * 720);
}

TEST(SampleAudioNames, PayloadSuffixes) {
  const std::map<int32_t, std::string> want = {{19, "g711a"}, {20, "g711u"}, {21, "g726"},
                                               {23, "pcm"},   {37, "aac"},   {49, "adpcm"},
                                               {96, "data"},  {-1, "data"}};
  for (auto& [payload, suffix] : want) EXPECT_EQ(sample_audio_payload_suffix(payload), suffix);
}

}  // namespace
