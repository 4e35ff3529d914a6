// Every threaded audio path at once, in real time: the input's frame thread, the encoder's
// capture thread, the decoder's decode and send threads, the speaker's playback with its echo
// feed to the input, and two application threads (encoded audio to the decoder, captured frames
// with their echo reference). Each round stops and destroys the units while they work. The
// checks are only that audio flowed and that everything ended and gave its blocks back: the
// point is the ThreadSanitizer build, which reports any access the locks do not order.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mpi/audio/audio_loop_support.h"
#include "qv_sys.h"
#include "support/audio_test.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr uint32_t kPoints = 480;  // 10 ms, the largest G.711 frame

using namespace qvtest;

// Lent streams keep the encoder channel; the relay gives its frame back at once.
qv_err_code destroy_encoder() {
  qv_err_code ret;
  while ((ret = qv_mpi_aenc_destroy_chn(0)) == static_cast<qv_err_code>(0xA017800Du)) usleep(1000);
  return ret;
}

class AudioRealTime : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    sim::control::trace(false);
    sim::control::use_real_clock();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }

  static void start_units() {
    ASSERT_NO_FATAL_FAILURE(
        qvtest::start_audio_loop({kRate, kPoints, QV_AUDIO_SOUND_MODE_STEREO, 4, 10, 30, 8}));
  }

  void stop_consumers(std::thread& relay, std::thread& reader) {
    run_ = false;
    relay.join();
    reader.join();
  }

  // The application's audio thread: each encoded frame to the decoder.
  void relay_encoded() {
    const int fd = qv_mpi_aenc_get_fd(0);
    while (run_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      qv_audio_stream s{};
      if (qv_mpi_aenc_get_stream(0, &s, 0) != 0) continue;
      if (qv_mpi_adec_send_stream(0, &s, 1) == 0) ++relayed_;
      qv_mpi_aenc_release_stream(0, &s);
    }
  }

  // A reader of the captured frames and the echo reference beside them.
  void read_captured() {
    while (run_.load()) {
      qv_audio_frame f{};
      qv_aec_frame aec{};
      if (qv_mpi_ai_get_frame(0, 0, &f, &aec, 20) != 0) continue;
      if (aec.valid == 1) ++with_reference_;
      qv_mpi_ai_release_frame(0, 0, &f, &aec);
    }
  }

  std::atomic<bool> run_{true};
  std::atomic<int> relayed_{0};
  std::atomic<int> with_reference_{0};
};

// Each round tears the loop down in another order, each unit while it is busy.
TEST_F(AudioRealTime, TheWholeLoopRunsAndStopsWhileEveryThreadWorks) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(start_units());
    run_ = true;
    relayed_ = 0;
    with_reference_ = 0;
    const uint64_t played_before = loop_ao_driver().stats(0).played;
    std::thread relay([this] { relay_encoded(); });
    std::thread reader([this] { read_captured(); });
    EXPECT_TRUE(loop_eventually([&] {
      return relayed_.load() >= 20 && with_reference_.load() >= 10 &&
             loop_ao_driver().stats(0).played >= played_before + 10;
    }));
    switch (round) {
      case 0:  // the consumers first, then the units from the microphone on
        stop_consumers(relay, reader);
        EXPECT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
        EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAi, &kLoopAenc), 0);
        EXPECT_EQ(destroy_encoder(), 0);
        EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAdec, &kLoopAo), 0);
        EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
        EXPECT_EQ(qv_mpi_ao_disable_chn(0, 0), 0);
        break;
      case 1:  // the speaker and the decoder go while frames stream towards them
        EXPECT_EQ(qv_mpi_ao_disable_chn(0, 0), 0);
        EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAdec, &kLoopAo), 0);
        EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
        stop_consumers(relay, reader);
        EXPECT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
        EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAi, &kLoopAenc), 0);
        EXPECT_EQ(destroy_encoder(), 0);
        break;
      default:  // the bound encoder goes while it is fed, the input while it is read
        EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAi, &kLoopAenc), 0);
        EXPECT_EQ(destroy_encoder(), 0);
        EXPECT_EQ(qv_mpi_ai_disable_aec_ref_frame(0, 0), 0);
        EXPECT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
        stop_consumers(relay, reader);
        EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
        EXPECT_EQ(qv_mpi_sys_unbind(&kLoopAdec, &kLoopAo), 0);
        EXPECT_EQ(qv_mpi_ao_disable_chn(0, 0), 0);
        break;
    }
    EXPECT_EQ(qv_mpi_ai_disable(0), 0);
    EXPECT_EQ(qv_mpi_ao_disable(0), 0);
  }
}

}  // namespace
