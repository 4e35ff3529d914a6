// The whole road of the main demonstration's video on the simulated chip: the camera, bound to a
// processing group, whose scaled channel is bound to an H.265 encoder channel; what comes out
// decodes with libavcodec into the pictures the camera drew.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv_sys.h"
#include "qv_venc.h"
#include "sim/media/test_picture.h"
#include "sim/nodes/venc.h"
#include "sim/nodes/vpss.h"
#include "support/avcodec_decode.h"
#include "support/sim_test.h"
#include "support/venc_support.h"
#include "support/video_support.h"

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kFrames = 60;

struct RateCase {
  const char* name;
  int32_t src, dst;
  size_t encoded;
};

class VideoPipelineTest : public qvtest::SimTest, public ::testing::WithParamInterface<RateCase> {};

// Takes every frame the encoder channel has ready, payloads appended in pack order.
int drain(int32_t chn, std::vector<uint8_t>& stream) {
  int frames = 0;
  qv_venc_chn_status status{};
  while (qv_mpi_venc_query_status(chn, &status) == 0 && status.cur_packs > 0) {
    qvtest::TakenFrame f(status.cur_packs);
    if (qv_mpi_venc_get_stream(chn, &f.stream, 0) != 0) break;
    for (uint32_t p = 0; p < f.stream.pack_count; ++p) {
      auto bytes = f.payload(p);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(qv_mpi_venc_release_stream(chn, &f.stream), 0);
    ++frames;
  }
  return frames;
}

// The camera at w x h into processing group 0 with its channels 0 and 1.
void start_vi_and_vpss(uint32_t w, uint32_t h, const qv_vpss_chn_attr& chn0,
                       const qv_vpss_chn_attr& chn1) {
  qvtest::start_vi(0, w, h);
  qv_vpss_grp_attr grp_attr = qvtest::vpss_grp_attr(w, h);
  ASSERT_EQ(qv_mpi_vpss_create_grp(0, &grp_attr), 0);
  ASSERT_EQ(qv_mpi_vpss_start_grp(0), 0);
  ASSERT_EQ(qv_mpi_vpss_set_chn_attr(0, 0, &chn0), 0);
  ASSERT_EQ(qv_mpi_vpss_enable_chn(0, 0), 0);
  ASSERT_EQ(qv_mpi_vpss_set_chn_attr(0, 1, &chn1), 0);
  ASSERT_EQ(qv_mpi_vpss_enable_chn(0, 1), 0);
}

void stop_vpss_and_vi() {
  ASSERT_EQ(qv_mpi_vpss_disable_chn(0, 0), 0);
  ASSERT_EQ(qv_mpi_vpss_disable_chn(0, 1), 0);
  ASSERT_EQ(qv_mpi_vpss_stop_grp(0), 0);
  ASSERT_EQ(qv_mpi_vpss_destroy_grp(0), 0);
  ASSERT_EQ(qv_mpi_vi_disable_chn(0), 0);
  ASSERT_EQ(qv_mpi_vi_disable_dev(0), 0);
}

TEST_P(VideoPipelineTest, CameraToProcessingToH265DecodesFrameForFrame) {
  const RateCase& c = GetParam();
  sim::control::use_manual_clock();
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  qvtest::start_pools(24, 1280 * 720 * 3 / 2 + 4096);

  ASSERT_NO_FATAL_FAILURE(start_vi_and_vpss(1280, 720,
                                            qvtest::vpss_chn_attr(kWidth, kHeight, 0, c.src, c.dst),
                                            qvtest::vpss_chn_attr(1280, 720, 3)));

  const qv_venc_chn_attr venc = qvtest::venc_attr(QV_PT_H265, kWidth, kHeight, 0, 60, 1024);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &venc), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);

  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, grp{QV_MOD_ID_VPSS, 0, 0},
      vpss_chn{QV_MOD_ID_VPSS, 0, 0}, enc{QV_MOD_ID_VENC, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &grp), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&vpss_chn, &enc), 0);

  std::vector<uint8_t> stream;
  size_t encoded = 0;
  for (int i = 0; i < kFrames; ++i) {
    qvtest::advance_frames(1);
    encoded += static_cast<size_t>(drain(0, stream));
  }
  EXPECT_EQ(encoded, c.encoded);
  auto& enc_drv = sim::control::driver<sim::VencDriver>("/dev/venc");
  EXPECT_EQ(enc_drv.stats(0).input_dropped, 0u);
  EXPECT_EQ(enc_drv.stats(0).dropped, 0u);

  // The queue of the second channel kept the newest frames for a reader that never came.
  qv_video_frame_info frame;
  ASSERT_EQ(qv_mpi_vpss_get_chn_frame(0, 1, &frame, 0), 0);
  EXPECT_EQ(qvtest::inside(frame).frame_number, kFrames - 3u);
  ASSERT_EQ(qv_mpi_vpss_release_chn_frame(0, 1, &frame), 0);

  qvtest::Decoded d = qvtest::decode(AV_CODEC_ID_HEVC, {stream});
  ASSERT_EQ(d.pictures.size(), c.encoded);
  std::vector<uint32_t> numbers;
  for (const auto& pic : d.pictures) {
    ASSERT_EQ(pic.width, static_cast<int>(kWidth));
    ASSERT_EQ(pic.height, static_cast<int>(kHeight));
    numbers.push_back(sim::media::read_counter(pic.y.data(), kWidth, kWidth, kHeight));
  }
  // Every picture shows a camera frame, in order, none twice; at 60/59 exactly one is missing.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_LT(numbers.back(), static_cast<uint32_t>(kFrames));
  EXPECT_EQ(numbers.front(), 0u);

  ASSERT_EQ(qv_mpi_sys_unbind(&vpss_chn, &enc), 0);
  ASSERT_EQ(qv_mpi_sys_unbind(&vi, &grp), 0);
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  stop_vpss_and_vi();
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(qv_mpi_vb_exit(), 0);
}

// In real time the encoder works on a thread of its own; the camera goes on at its pace whatever
// the encoder does, and the system exit stops both and gives every block back.
TEST(VideoPipelineRealTime, TheCameraFeedsTheEncoderOnItsOwnThread) {
  sim::control::reset();
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  qvtest::start_pools(8, 320 * 240 * 2);
  qvtest::start_vi(0, 320, 240);
  const qv_venc_chn_attr venc = qvtest::venc_attr(QV_PT_H265, 320, 240, 0, 60, 256);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &venc), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, enc{QV_MOD_ID_VENC, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &enc), 0);
  std::vector<uint8_t> stream;
  int taken = 0;
  for (int wait = 0; wait < 500 && taken < 5; ++wait) {
    taken += drain(0, stream);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(taken, 5);
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(qv_mpi_vb_exit(), 0);
  sim::control::shutdown();
  EXPECT_EQ(qvtest::decode(AV_CODEC_ID_HEVC, {stream}).pictures.size(), static_cast<size_t>(taken));
}

// A large picture is encoded several frames at once, so frames stay inside the encoder for a
// while. When the camera stops feeding it, every picture it took still reaches the stream buffer,
// and when the camera comes back the stream goes on decodable.
TEST(VideoPipelineRealTime, EveryBoundFrameLeavesTheEncoderWhenTheInputPauses) {
  sim::control::reset();
  sim::control::use_real_clock();
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  qvtest::start_pools(8);
  qvtest::start_vi(0, 1920, 1080);
  const qv_venc_chn_attr venc = qvtest::venc_attr(QV_PT_H265, 1920, 1080, 0, 60, 4096);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &venc), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);
  auto& drv = sim::control::driver<sim::VencDriver>("/dev/venc");
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, enc{QV_MOD_ID_VENC, 0, 0};
  std::vector<uint8_t> stream;
  int taken = 0;
  std::vector<int> starts;
  for (int pause = 0; pause < 2; ++pause) {
    SCOPED_TRACE("pause " + std::to_string(pause));
    ASSERT_EQ(qv_mpi_sys_bind(&vi, &enc), 0);
    const int before = taken;
    starts.push_back(taken);
    for (int wait = 0; wait < 3000 && taken < before + 20; ++wait) {
      taken += drain(0, stream);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(qv_mpi_sys_unbind(&vi, &enc), 0);
    sim::VencDriver::Stats s{};
    for (int wait = 0; wait < 10000; ++wait) {
      taken += drain(0, stream);
      s = drv.stats(0);
      if (s.pictures > 0 && s.frames + s.dropped == s.pictures) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    taken += drain(0, stream);
    EXPECT_EQ(s.frames + s.dropped, s.pictures);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(static_cast<uint64_t>(taken), s.frames);
  }
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(qv_mpi_vb_exit(), 0);
  sim::control::shutdown();
  const auto decoded = qvtest::decode(AV_CODEC_ID_HEVC, {stream});
  ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(taken));
  for (int start : starts) EXPECT_TRUE(decoded.key[static_cast<size_t>(start)]) << start;
}

// Takes `frames` frames of an encoder channel as they come, each given back at once.
void take_frames(int32_t chn, int frames) {
  for (int i = 0; i < frames; ++i) {
    qv_venc_chn_status status{};
    ASSERT_EQ(qv_mpi_venc_query_status(chn, &status), 0);
    qvtest::TakenFrame f(std::max<uint32_t>(status.cur_packs, 16));
    ASSERT_EQ(qv_mpi_venc_get_stream(chn, &f.stream, 30000), 0) << "channel " << chn;
    ASSERT_EQ(qv_mpi_venc_release_stream(chn, &f.stream), 0);
  }
}

// Every unit is stopped and destroyed while its simulated hardware works for it: the encoder
// thread is encoding the next picture when its channels go, the camera keeps delivering to
// processing while the group goes, and capturing while the camera goes. A lock missing on any of
// those paths is a race that the ThreadSanitizer build reports.
TEST(VideoPipelineRealTime, StopsAndDestroysEveryUnitWhileItProduces) {
  sim::control::reset();
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  qvtest::start_pools(24);
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, grp{QV_MOD_ID_VPSS, 0, 0}, vpss0{QV_MOD_ID_VPSS, 0, 0},
      vpss1{QV_MOD_ID_VPSS, 0, 1}, enc0{QV_MOD_ID_VENC, 0, 0}, enc1{QV_MOD_ID_VENC, 0, 1};
  const qv_venc_chn_attr big = qvtest::venc_attr(QV_PT_H265, 1920, 1080, 0, 60, 4096);
  const qv_venc_chn_attr small = qvtest::venc_attr(QV_PT_H264, 640, 360, 0, 60, 1024);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(start_vi_and_vpss(1920, 1080, qvtest::vpss_chn_attr(1920, 1080),
                                              qvtest::vpss_chn_attr(640, 360)));
    qv_venc_recv_pic_param recv{-1};
    ASSERT_EQ(qv_mpi_venc_create_chn(0, &big), 0);
    ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);
    ASSERT_EQ(qv_mpi_venc_create_chn(1, &small), 0);
    ASSERT_EQ(qv_mpi_venc_start_chn(1, &recv), 0);
    ASSERT_EQ(qv_mpi_sys_bind(&vi, &grp), 0);
    ASSERT_EQ(qv_mpi_sys_bind(&vpss0, &enc0), 0);
    ASSERT_EQ(qv_mpi_sys_bind(&vpss1, &enc1), 0);

    ASSERT_NO_FATAL_FAILURE(take_frames(1, 2));
    ASSERT_NO_FATAL_FAILURE(take_frames(0, 2));
    // The encoder takes the channels in turn and the camera outpaces it: the frame just handed
    // out was followed at once by the next picture of either channel.
    ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
    ASSERT_EQ(qv_mpi_venc_stop_chn(1), 0);
    ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
    ASSERT_EQ(qv_mpi_venc_destroy_chn(1), 0);
    // Processing goes while the camera still delivers to it, the camera while it captures.
    stop_vpss_and_vi();
    ASSERT_EQ(qv_mpi_sys_unbind(&vpss1, &enc1), 0);
    ASSERT_EQ(qv_mpi_sys_unbind(&vpss0, &enc0), 0);
    ASSERT_EQ(qv_mpi_sys_unbind(&vi, &grp), 0);
  }
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(qv_mpi_vb_exit(), 0);
  sim::control::shutdown();
}

INSTANTIATE_TEST_SUITE_P(Rates, VideoPipelineTest,
                         ::testing::Values(RateCase{"every_frame", -1, -1, 60},
                                           RateCase{"rate_60_to_59", 60, 59, 59}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
