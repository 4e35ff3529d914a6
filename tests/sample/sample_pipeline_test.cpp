// The sample layer brings up the demonstrations' video road on the simulated chip: camera by VI
// mode 5, processing group 0, an encoder channel at 1080p bound behind it. What comes out
// decodes with libavcodec into the camera's own pictures, in order.
#include <algorithm>
#include <string>
#include <vector>

#include "sample/common/sample_comm.h"
#include "sim/media/test_picture.h"
#include "sim/nodes/venc.h"
#include "support/avcodec_decode.h"
#include "support/sim_test.h"
#include "support/venc_support.h"
#include "support/video_support.h"

namespace {

// Runs one codec at a time through a whole capture chain and checks the pictures at its far end.
// The chain is built from source to sink, with each bind made once both of its ends have been
// started. The loop then moves the manual clock one frame at a time and drains encoder channel 0
// after each move, so eight moves must give eight units. The decoded luma carries a counter, which
// shows up a lost, repeated or reordered picture. The stages are then taken down from the encoder
// back to the system.
constexpr int kFrames = 8;
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

struct CodecCase {
  const char* name;
  uint32_t payload;
  AVCodecID decoder;
};

class SamplePipelineTest : public qvtest::SimTest,
                           public ::testing::WithParamInterface<CodecCase> {};

// Every frame the channel has ready: H.264 and H.265 as one stream, MJPEG one unit per picture.
void drain(int32_t chn, std::vector<std::vector<uint8_t>>& units) {
  qv_venc_chn_status status{};
  while (wz_mpi_venc_query_status(chn, &status) == 0 && status.cur_packs > 0) {
    // The pack array is sized from the status just read, so the query must come before the fetch.
    // It is repeated for each frame, as the pack count can differ.
    qvtest::TakenFrame f(status.cur_packs);
    // A failed ASSERT returns from drain alone; the caller's frame loop still goes on.
    ASSERT_EQ(wz_mpi_venc_get_stream(chn, &f.stream, 0), 0);
    // The packs are joined in a buffer of the test's own before the release hands the stream back.
    std::vector<uint8_t> frame;
    for (uint32_t p = 0; p < f.stream.pack_count; ++p) {
      auto bytes = f.payload(p);
      frame.insert(frame.end(), bytes.begin(), bytes.end());
    }
    units.push_back(std::move(frame));
    ASSERT_EQ(wz_mpi_venc_release_stream(chn, &f.stream), 0);
  }
}

TEST_P(SamplePipelineTest, CameraProcessingEncoderAt1080pGiveDecodableFrames) {
  const CodecCase& c = GetParam();
  sim::control::use_manual_clock();
  qv_vb_cfg vb{};
  vb.max_pool_cnt = 1;
  // Room for one 8-bit 4:2:0 picture: 1920 * 1080 * 3 / 2 = 3110400 bytes.
  vb.comm_pool[0] = {kWidth * kHeight * 3 / 2, 16, 0, ""};
  ASSERT_EQ(sample_comm_sys_init(&vb), 0);

  vi_mode_layout layout{};
  ASSERT_EQ(sample_common_vi_mode_to_param(SAMPLE_VI_MODE_2X1_1080P, &layout), 0);
  ASSERT_EQ(sample_common_vi_start_vi(SAMPLE_VI_MODE_2X1_1080P, 1, &layout), 0);

  qv_vpss_grp_attr grp = qvtest::vpss_grp_attr(kWidth, kHeight);
  qv_vpss_chn_attr chn[SAMPLE_VPSS_CHN_NUM] = {qvtest::vpss_chn_attr(kWidth, kHeight)};
  const int32_t enable[SAMPLE_VPSS_CHN_NUM] = {1, 0, 0, 0};
  ASSERT_EQ(sample_common_vpss_start(0, enable, &grp, chn, SAMPLE_VPSS_CHN_NUM), 0);
  ASSERT_EQ(sample_comm_vi_bind_vpss(0, 0, 0, 0), 0);

  venc_demo_chn_param p{};
  p.pic_size = PIC_1080P;
  p.codec_word = 1;
  ASSERT_EQ(sample_comm_venc_get_gop_attr(QV_VENC_GOPMODE_NORMALP, &p.gop_attr), 0);
  p.payload = c.payload;
  p.rc_mode = VENC_DEMO_RC_CBR;
  ASSERT_EQ(sample_comm_venc_start(0, &p), 0);
  ASSERT_EQ(sample_comm_vpss_bind_venc(0, 0, 0), 0);

  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < kFrames; ++i) {
    qvtest::advance_frames(1);
    drain(0, units);
  }
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(sim::control::driver<sim::VencDriver>("/dev/venc").stats(0).input_dropped, 0u);

  std::vector<std::vector<uint8_t>> to_decode = units;
  if (c.payload != QV_PT_MJPEG) {
    std::vector<uint8_t> stream;
    // Joined in the order taken, since a picture may be predicted from earlier ones; the decoder
    // then gets one entry that holds all eight frames.
    for (const auto& u : units) stream.insert(stream.end(), u.begin(), u.end());
    to_decode = {stream};
  }
  qvtest::Decoded d = qvtest::decode(c.decoder, to_decode);
  ASSERT_EQ(d.pictures.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto& pic = d.pictures[static_cast<size_t>(i)];
    ASSERT_EQ(pic.width, static_cast<int>(kWidth));
    ASSERT_EQ(pic.height, static_cast<int>(kHeight));
    // Picture i must carry counter i, starting at 0, so the camera's very first picture has to
    // come through too.
    EXPECT_EQ(sim::media::read_counter(pic.y.data(), kWidth, kWidth, kHeight),
              static_cast<uint32_t>(i));
  }

  EXPECT_EQ(sample_comm_vpss_un_bind_venc(0, 0, 0), 0);
  EXPECT_EQ(sample_comm_venc_stop(0), 0);
  EXPECT_EQ(sample_comm_vi_un_bind_vpss(0, 0, 0, 0), 0);
  EXPECT_EQ(sample_common_vpss_stop(0, enable, SAMPLE_VPSS_CHN_NUM), 0);
  EXPECT_EQ(sample_common_vi_stop(SAMPLE_VI_MODE_2X1_1080P, &layout), 0);
  EXPECT_EQ(sample_comm_sys_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SamplePipelineTest,
                         ::testing::Values(CodecCase{"h265", QV_PT_H265, AV_CODEC_ID_HEVC},
                                           CodecCase{"h264", QV_PT_H264, AV_CODEC_ID_H264},
                                           CodecCase{"mjpeg", QV_PT_MJPEG, AV_CODEC_ID_MJPEG}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
