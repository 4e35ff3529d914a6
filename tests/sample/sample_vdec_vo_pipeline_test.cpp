// The player's road on the simulated chip: a stream file made here, fed by the sample decoder
// layer, decoded, bound to output channels the sample output layer set up; what the device
// shows is compared with libavcodec's decode of the same file.
#include <gmock/gmock.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_bind.h"
#include "sample/common/sample_comm_vdec.h"
#include "sample/common/sample_comm_vo.h"
#include "sim/nodes/vo.h"
#include "support/avcodec_decode.h"
#include "support/sim_test.h"
#include "support/vdec_support.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using sim::media::Codec;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Plays encoded files through decoder channels into the simulated display and compares the shown
// luma with a reference decode of the same bytes. The fixture starts the output first; a test then
// starts its decoders, and feed writes the file, binds the decoder to a layer and fills in the
// parameters for the sending thread. Frames are decoded and shown while the test runs on, so the
// tests poll the frame counters through wait_until before they compare. The last test also changes
// thread_ctrl while the sending thread is running, and does so through atomic references.
constexpr uint32_t kW = 320, kH = 240;  // output timing 42
constexpr uint32_t kTiming = 42;

// The luma of rect in what the device showed.
std::vector<uint8_t> region(const sim::media::Picture& p, uint32_t x, uint32_t y, uint32_t w,
                            uint32_t h) {
  // Rows are taken as p.width bytes apart and the rectangle is not checked, so it must lie inside
  // the picture. For the lower right quarter of 320x240, the first row starts at 120 * 320 + 160 =
  // 38560 and the result holds 160 * 120 = 19200 bytes.
  std::vector<uint8_t> out;
  for (uint32_t row = 0; row < h; ++row) {
    const auto* from = p.y.data() + static_cast<size_t>((y + row) * p.width + x);
    out.insert(out.end(), from, from + w);
  }
  return out;
}

class PlayerPipelineTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    qvtest::start_pools(24, 1 << 20);
    sample_comm_vo_get_def_config(&vo_);
    vo_.intf_sync = kTiming;
    ASSERT_EQ(sample_comm_vo_start_vo(&vo_), 0);
  }
  void TearDown() override {
    // A test with one channel has written only one of the two files; removing the absent one just
    // fails, and the result is ignored.
    for (int chn = 0; chn < 2; ++chn) std::remove(file_of(chn).c_str());
    // A test that left early through an ASSERT may still have its callback registered, so it is
    // dropped before the output stops.
    vo().watch(nullptr);
    sample_comm_vo_stop_vo(&vo_);
    SimTest::TearDown();
  }
  sim::VoDriver& vo() { return sim::control::driver<sim::VoDriver>("/dev/vo"); }

  // Tests run side by side in processes of their own: each writes files of its own.
  static std::string file_of(int chn) {
    return ::testing::TempDir() + "player_" + std::to_string(getpid()) + "_chn" +
           std::to_string(chn);
  }
  static sample_vdec_attr attr_of(Codec codec, uint32_t w, uint32_t h) {
    sample_vdec_attr a{};
    a.type = qvtest::payload_of(codec);
    a.mode = QV_VDEC_INPUT_MODE_FRAME;
    a.width = w, a.height = h;
    a.frame_buf_cnt = 4;
    a.codec.video.ref_frame_num = 2;
    return a;
  }
  // Feeding of decoder channel chn from a new file, the channel bound to output (layer, 0).
  static vdec_thread_param feed(int32_t chn, Codec codec, const qvtest::CodedStream& stream,
                                qv_vo_layer layer) {
    // The parameters take directory and file name apart, so the directory is cut off the front of
    // the full path again.
    const std::string name = file_of(chn).substr(::testing::TempDir().size());
    const auto bytes = stream.bytes();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a thread can open it.
    std::ofstream(::testing::TempDir() + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const qv_chn_addr src{QV_MOD_ID_VDEC, 0, chn}, dst{QV_MOD_ID_VO, layer, 0};
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(qv_mpi_sys_bind(&src, &dst), 0);
    vdec_thread_param p{};
    p.chn_id = chn;
    p.type = qvtest::payload_of(codec);
    std::snprintf(p.file_path, sizeof p.file_path, "%s", ::testing::TempDir().c_str());
    std::snprintf(p.file_name, sizeof p.file_name, "%s", name.c_str());
    p.stream_mode = 1;
    p.milli_sec = -1;
    p.min_buf_size = 1 << 16;
    return p;
  }
  vdec_thread_param start_one(Codec codec, const qvtest::CodedStream& stream) {
    const sample_vdec_attr a = attr_of(codec, kW, kH);
    EXPECT_EQ(sample_comm_vdec_start(1, &a, 1), 0);
    return feed(0, codec, stream, 0);
  }
  uint32_t decoded(qv_vdec_chn chn) {
    qv_vdec_chn_status st{};
    EXPECT_EQ(qv_mpi_vdec_query_status(chn, &st), 0);
    return st.decode_frames;
  }
  template <class Done>
  static bool wait_until(Done done) {
    // At most 20000 sleeps of 1 ms, so a stuck pipeline gives up after some 20 seconds. The
    // condition is evaluated once more for the result, so it must still hold then and must bear
    // being called again after it came true.
    for (int i = 0; i < 20000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }

  sample_vo_config vo_{};
};

TEST_F(PlayerPipelineTest, EveryFrameOfTheFileReachesTheDeviceAtItsRectangle) {
  const auto stream = qvtest::encode_stream(Codec::h264, kW, kH, 10, 5);
  const auto ref = qvtest::decode(AV_CODEC_ID_H264, {stream.bytes()});
  ASSERT_EQ(ref.pictures.size(), 10u);
  std::mutex m;
  std::vector<std::vector<uint8_t>> shown;
  // The callback fills shown while the test's own thread waits, hence the mutex. It copies the
  // picture at each showing, because output(0) gives just the current one and the next frame
  // replaces it.
  vo().watch([&](int layer, int chn) {
    if (layer != 0 || chn != 0) return;
    auto shot = region(vo().output(0), 0, 0, kW, kH);
    std::lock_guard l(m);
    shown.push_back(std::move(shot));
  });
  vdec_thread_param p = start_one(Codec::h264, stream);
  pthread_t thread = 0;
  CaptureStdout();
  sample_comm_vdec_start_send_stream(1, &p, &thread, 1, 1);
  sample_comm_vdec_cmd_not_circle_send(1, &p, &thread, 1, 1);
  GetCapturedStdout();
  ASSERT_TRUE(wait_until([&] { return vo().frames_shown(0, 0) >= 10; }))
      << "decoded " << decoded(0) << ", shown " << vo().frames_shown(0, 0);
  // The callback is withdrawn before shown is read without the mutex.
  vo().watch(nullptr);
  ASSERT_EQ(shown.size(), 10u);
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], ref.pictures[i].y) << "frame " << i;
  EXPECT_EQ(sample_comm_vdec_stop(1), 0);
}

TEST_F(PlayerPipelineTest, PictureInPictureShowsTheSecondChannelInTheTopLeftQuarter) {
  const auto main = qvtest::encode_stream(Codec::h264, kW, kH, 3);
  const auto pip = qvtest::encode_stream(Codec::h265, kW / 2, kH / 2, 3);
  const auto main_ref = qvtest::decode(AV_CODEC_ID_H264, {main.bytes()});
  const auto pip_ref = qvtest::decode(AV_CODEC_ID_HEVC, {pip.bytes()});
  ASSERT_EQ(sample_comm_vo_start_pip(&vo_), 0);
  const sample_vdec_attr attrs[2] = {attr_of(Codec::h264, kW, kH),
                                     attr_of(Codec::h265, kW / 2, kH / 2)};
  ASSERT_EQ(sample_comm_vdec_start(2, attrs, 2), 0);
  // The second decoder goes to layer 2, the small picture, while the first fills layer 0. Its
  // stream is 160x120, exactly the quarter compared below, so the luma can be matched byte for
  // byte without scaling.
  vdec_thread_param p[2] = {feed(0, Codec::h264, main, 0), feed(1, Codec::h265, pip, 2)};
  pthread_t threads[2] = {};
  CaptureStdout();
  sample_comm_vdec_start_send_stream(2, p, threads, 2, 2);
  sample_comm_vdec_cmd_not_circle_send(2, p, threads, 2, 2);
  GetCapturedStdout();
  ASSERT_TRUE(
      wait_until([&] { return vo().frames_shown(0, 0) >= 3 && vo().frames_shown(2, 0) >= 3; }));
  // Both files have three pictures, so once each layer has shown three, this one copy holds the
  // last picture of both.
  const sim::media::Picture out = vo().output(0);
  EXPECT_EQ(region(out, 0, 0, kW / 2, kH / 2), pip_ref.pictures.back().y);
  // Outside the quarter the main channel's last picture shows.
  EXPECT_EQ(region(out, kW / 2, kH / 2, kW / 2, kH / 2),
            region(main_ref.pictures.back(), kW / 2, kH / 2, kW / 2, kH / 2));
  EXPECT_EQ(region(out, 0, kH / 2, kW, kH / 2),
            region(main_ref.pictures.back(), 0, kH / 2, kW, kH / 2));
  EXPECT_EQ(sample_comm_vo_stop_pip(&vo_), 0);
  EXPECT_EQ(sample_comm_vdec_stop(2), 0);
}

// Paused, the device keeps its picture while decoded frames still arrive; a step shows one
// more; resumed, playback goes on to the file's last picture.
TEST_F(PlayerPipelineTest, PauseStepAndResume) {
  const auto stream = qvtest::encode_stream(Codec::h264, kW, kH, 30, 10);
  const auto ref = qvtest::decode(AV_CODEC_ID_H264, {stream.bytes()});
  vdec_thread_param p = start_one(Codec::h264, stream);
  p.interval_time = 20000;
  pthread_t thread = 0;
  int32_t paused = 0;
  CaptureStdout();
  sample_comm_vdec_start_send_stream(1, &p, &thread, 1, 1);
  // The pause has to fall inside the 30 pictures: some already shown, and enough left to decode
  // behind the paused output.
  ASSERT_TRUE(wait_until([&] { return vo().frames_shown(0, 0) >= 3; }));
  // A step while paused is still 0 must be turned down with the "firstly press 'p'" text that is
  // looked for at the end.
  sample_comm_vdec_cmd_ctrl_step(1, paused);
  sample_comm_vdec_cmd_ctrl_pause(1, &p, 1, 1, &paused);
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(p.thread_ctrl, SAMPLE_VDEC_THREAD_PAUSE);
  // Count and picture are taken after the pause, as more frames may have been shown since the wait
  // ended.
  const uint64_t held = vo().frames_shown(0, 0);
  const auto picture = region(vo().output(0), 0, 0, kW, kH);

  // Let the feeding thread go on behind the paused output: nothing new shows.
  std::atomic_ref<int32_t>(p.thread_ctrl).store(SAMPLE_VDEC_THREAD_RUN);
  // Three further decoded frames prove that the input is moving, so an unchanged count means the
  // output is holding, not that it has nothing to show.
  const uint32_t at_pause = decoded(0);
  ASSERT_TRUE(wait_until([&] { return decoded(0) >= at_pause + 3; }));
  EXPECT_EQ(vo().frames_shown(0, 0), held);
  EXPECT_EQ(region(vo().output(0), 0, 0, kW, kH), picture);

  sample_comm_vdec_cmd_ctrl_step(1, paused);
  ASSERT_TRUE(wait_until([&] { return vo().frames_shown(0, 0) == held + 1; }));
  const uint32_t at_step = decoded(0);
  // Decoding goes on after the step to show that it let out one frame and no more. The bound is
  // capped at the file's 30 frames: with at_step at 28 the wait is for 30, as 31 would never come.
  ASSERT_TRUE(wait_until([&] { return decoded(0) >= std::min(at_step + 3, 30u); }));
  EXPECT_EQ(vo().frames_shown(0, 0), held + 1);

  // Puts back the state the pause had left, so that the RUN seen below can only come from the
  // resume.
  std::atomic_ref<int32_t>(p.thread_ctrl).store(SAMPLE_VDEC_THREAD_PAUSE);
  sample_comm_vdec_cmd_ctrl_resume(1, &p, 1, 1, &paused);
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(p.thread_ctrl, SAMPLE_VDEC_THREAD_RUN);
  sample_comm_vdec_cmd_not_circle_send(1, &p, &thread, 1, 1);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("firstly press 'p' to pause,then step."));
  EXPECT_THAT(out, HasSubstr("VO pause..."));
  EXPECT_THAT(out, HasSubstr("VO step."));
  EXPECT_THAT(out, HasSubstr("VO resume!!!"));
  EXPECT_THAT(out, HasSubstr("wz_mpi_vo_pause_chn(3, 0) fail for 0x"));  // layer 3 is not used
  EXPECT_EQ(decoded(0), 30u);
  EXPECT_EQ(region(vo().output(0), 0, 0, kW, kH), ref.pictures.back().y);
  EXPECT_EQ(sample_comm_vdec_stop(1), 0);
}

}  // namespace
