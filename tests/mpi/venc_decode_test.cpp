// What the library hands out decodes: libavcodec reads the payloads of every frame taken from a
// simulated encoder channel, and the pictures match the test picture that was fed in.
#include <sys/select.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv_sys.h"
#include "qv_venc.h"
#include "sim/control.h"
#include "sim/media/picture.h"
#include "sim/nodes/venc.h"
#include "support/avcodec_decode.h"
#include "support/sim_test.h"
#include "support/venc_frame_support.h"
#include "support/venc_support.h"

namespace {

using qvtest::decode;
using qvtest::Decoded;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// With an IDR expected every 30 frames, 120 frames cover frames 0, 30, 60 and 90, so the periodic
// rule is checked over four groups.
constexpr int kFrames = 120;
constexpr int kIdrAt = 60;
constexpr int kUserDataAt = 10;
const uint8_t kUserData[] = "qv-user-data-marker-0123456789";

// Polls without waiting: the zero timeout makes select return at once. A timeout (0) and an error
// (-1) both read as not readable. The descriptor must be below FD_SETSIZE.
bool readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{0, 0};
  return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

// The needle must match as one unbroken run of bytes.
bool contains(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t n) {
  return std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

struct CodecCase {
  const char* name;
  uint32_t payload;
  AVCodecID decoder;
  std::vector<uint32_t> idr_types;  // any of these among a frame's packs marks an IDR
};

class VencDecodeTest : public qvtest::SimTest, public ::testing::WithParamInterface<CodecCase> {};

// Each pass feeds one picture, takes its frame and keeps the bytes. Decoding waits until the
// channel is gone, so the pictures are compared by index in a second loop.
TEST_P(VencDecodeTest, EveryTakenFrameDecodesIntoThePictureThatWasFed) {
  const CodecCase& c = GetParam();
  auto& drv = sim::control::driver<sim::VencDriver>("/dev/venc");
  const qv_venc_chn_attr attr = qvtest::venc_attr(c.payload, kWidth, kHeight, 0, 30, 512);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);
  const int fd = qv_mpi_venc_get_fd(0);
  ASSERT_GE(fd, 0);

  // The same bytes are kept twice: split per frame in units and joined in all, because the decoder
  // is fed differently per codec. psnr stays empty for MJPEG, and the comparison loop relies on
  // that.
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> all;
  std::vector<double> psnr;
  for (int i = 0; i < kFrames; ++i) {
    // The request and the user data go in before the feed so that they can act on the picture fed
    // in this same pass.
    if (i == kIdrAt) {
      ASSERT_EQ(qv_mpi_venc_request_idr(0, 1), 0);
    }
    if (i == kUserDataAt) {
      ASSERT_EQ(qv_mpi_venc_insert_user_data(0, kUserData, sizeof kUserData), 0);
    }
    ASSERT_TRUE(drv.feed_test_picture(0)) << "frame " << i;
    // This check does not wait, so the frame must be ready by the time the feed returns.
    ASSERT_TRUE(readable(fd));
    qv_venc_chn_status status{};
    // The pack count has to be known first, since it sizes the array that get_stream fills.
    ASSERT_EQ(qv_mpi_venc_query_status(0, &status), 0);
    ASSERT_GT(status.cur_packs, 0u);
    qvtest::TakenFrame f(status.cur_packs);
    ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 1000), 0);
    // Taking the frame must clear the descriptor, which shows that one picture gave one frame and
    // none is left queued.
    EXPECT_FALSE(readable(fd));
    std::vector<uint8_t> frame_bytes;
    bool idr = false;
    for (uint32_t p = 0; p < f.stream.pack_count; ++p) {
      auto bytes = f.payload(p);
      ASSERT_FALSE(bytes.empty());
      frame_bytes.insert(frame_bytes.end(), bytes.begin(), bytes.end());
      // A frame can carry several packs, such as parameter sets before the slice, so one matching
      // type in any of them is enough.
      idr |= std::find(c.idr_types.begin(), c.idr_types.end(), f.packs[p].data_type) !=
             c.idr_types.end();
    }
    if (c.payload != QV_PT_MJPEG) {
      EXPECT_EQ(idr, i == 0 || i == kIdrAt || i % 30 == 0) << "frame " << i;
      psnr.push_back(f.stream.info.psnr);
    }
    // Append before the move on the next line, which leaves frame_bytes without its contents.
    all.insert(all.end(), frame_bytes.begin(), frame_bytes.end());
    units.push_back(std::move(frame_bytes));
    ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
  }
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  EXPECT_EQ(drv.stats(0).dropped, 0u);
  if (c.payload != QV_PT_MJPEG) {
    EXPECT_TRUE(contains(all, kUserData, sizeof kUserData));
  }

  // Each MJPEG frame is a complete image and is passed as its own unit. H.264 and H.265 frames
  // refer to earlier ones, so they go in as one continuous stream.
  Decoded d = c.payload == QV_PT_MJPEG ? decode(c.decoder, units) : decode(c.decoder, {all});
  // Fatal on mismatch, because the loop below indexes pictures up to kFrames and pairs them with
  // sources by position; one lost frame would shift every later pair.
  ASSERT_EQ(d.pictures.size(), static_cast<size_t>(kFrames));
  sim::media::Picture source(kWidth, kHeight);
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    ASSERT_EQ(d.pictures[i].width, kWidth);
    ASSERT_EQ(d.pictures[i].height, kHeight);
    // Redraws the source from the index alone, so the picture fed in pass i must be test picture
    // i.
    sim::media::draw_test_picture(source, static_cast<uint32_t>(i));
    const double measured = sim::media::luma_psnr(source, d.pictures[i]);
    EXPECT_GT(measured, 25.0);
    // The library's figure from the driver's SSE is the luma PSNR of what a decoder shows
    // (near-lossless frames have an SSE of a few units, where rounding shows).
    if (!psnr.empty() && measured < 60) {
      // For a measured 41.20 dB the library must report between 41.15 and 41.25.
      EXPECT_NEAR(psnr[i], measured, 0.05);
    } else if (!psnr.empty()) {
      // At 60 dB and above only the range is checked. Identical pictures have no finite PSNR, so
      // the reported figure has to stay within 100.
      EXPECT_GT(psnr[i], 0.0);
      EXPECT_LE(psnr[i], 100.0);
    }
  }
  if (c.payload != QV_PT_MJPEG) {
    EXPECT_TRUE(d.key[kIdrAt]);
  }
}

// The numbers are NAL unit types: 19 and 20 are the two H.265 IDR slice types, 5 is the H.264 IDR
// slice. The MJPEG entry is not used for a check, as the IDR test skips that codec. The lambda's
// names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Codecs, VencDecodeTest,
    ::testing::Values(CodecCase{"h265", QV_PT_H265, AV_CODEC_ID_HEVC, {19, 20}},
                      CodecCase{"h264", QV_PT_H264, AV_CODEC_ID_H264, {5}},
                      CodecCase{"mjpeg", QV_PT_MJPEG, AV_CODEC_ID_MJPEG, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames the caller sends itself, with the side data the frame feeders attach, decode into the
// pictures that were sent.
struct SideDataCase {
  const char* name;
  uint32_t payload;
  AVCodecID decoder;
  uint32_t qp_map_bytes, skip_map_bytes, roi_map_bytes;  // 320x240, as the feeders size them
};

class VencSendFrameDecodeTest : public qvtest::SimTest,
                                public ::testing::WithParamInterface<SideDataCase> {};

TEST_P(VencSendFrameDecodeTest, FramesSentWithSideDataComeOutDecodable) {
  const SideDataCase& c = GetParam();
  constexpr int kSent = 40;
  const qv_venc_chn_attr attr = qvtest::venc_attr(c.payload, kWidth, kHeight, 0, 30, 512);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);
  qvtest::ZoneBuffer picture(qvtest::frame_bytes(kWidth, kHeight));
  // The extra byte keeps each buffer non-empty when a codec has no such map: MJPEG gives 8 * 0 + 1
  // = 1.
  qvtest::ZoneBuffer qp_maps(8 * c.qp_map_bytes + 1), skip_maps(8 * c.skip_map_bytes + 1);
  qvtest::ZoneBuffer roi_map(c.roi_map_bytes + 1);
  // Every slot holds the same bytes, so moving between slots changes the address but not the map
  // contents.
  qp_maps.fill(0x5E);
  skip_maps.fill(0x66);
  roi_map.fill(0x22);

  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> all;
  for (int i = 0; i < kSent; ++i) {
    qv_venc_user_frame_info user{};
    // One picture buffer serves all frames. That works because each frame is encoded and taken
    // before the next pass draws over it.
    user.frame = qvtest::test_frame(picture, kWidth, kHeight, static_cast<uint32_t>(i));
    // A zero QP map size selects the ROI path, so a case supplies either the QP and skip maps or
    // the ROI map.
    if (c.qp_map_bytes != 0) {
      // Cycles through eight maps. For H.265, slot 7 starts at 7 * 512 = 3584 and ends at 4096,
      // inside the 4097-byte buffer; frame 8 returns to slot 0.
      const uint32_t slot = static_cast<uint32_t>(i % 8);
      user.qpmap_valid = user.skip_weight_valid = 1;
      user.blk_qp = 30;
      user.qpmap_phys_addr = qp_maps.phys() + slot * c.qp_map_bytes;
      user.skip_weight_phys_addr = skip_maps.phys() + slot * c.skip_map_bytes;
      user.flag = 1;
    } else {
      user.roimap_valid = 1;
      user.roimap_phys_addr = roi_map.phys();
    }
    ASSERT_EQ(wz_mpi_venc_send_frame_ex(0, &user, -1), 0) << "frame " << i;
    qv_venc_chn_status status{};
    ASSERT_EQ(wz_mpi_venc_query_status(0, &status), 0);
    // Queried straight after the send with no wait, so the send must return with its frame already
    // encoded; get_stream then needs no timeout.
    ASSERT_GT(status.cur_packs, 0u);
    qvtest::TakenFrame f(status.cur_packs);
    ASSERT_EQ(wz_mpi_venc_get_stream(0, &f.stream, 0), 0);
    std::vector<uint8_t> frame_bytes;
    for (uint32_t p = 0; p < f.stream.pack_count; ++p) {
      auto bytes = f.payload(p);
      frame_bytes.insert(frame_bytes.end(), bytes.begin(), bytes.end());
    }
    all.insert(all.end(), frame_bytes.begin(), frame_bytes.end());
    units.push_back(std::move(frame_bytes));
    ASSERT_EQ(wz_mpi_venc_release_stream(0, &f.stream), 0);
  }

  Decoded d = c.payload == QV_PT_MJPEG ? decode(c.decoder, units) : decode(c.decoder, {all});
  ASSERT_EQ(d.pictures.size(), static_cast<size_t>(kSent));
  EXPECT_TRUE(d.key[0]);
  sim::media::Picture source(kWidth, kHeight);
  for (int i = 0; i < kSent; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    ASSERT_EQ(d.pictures[i].width, kWidth);
    ASSERT_EQ(d.pictures[i].height, kHeight);
    sim::media::draw_test_picture(source, static_cast<uint32_t>(i));
    EXPECT_GT(sim::media::luma_psnr(source, d.pictures[i]), 25.0);
  }
}

// On the real clock a started channel of large pictures has its encoder opened ahead for bound
// input, which may hold frames back; pictures the application sends still come out one by one.
TEST(VencRealClock, FramesSentToAChannelOpenedAheadComeOutOneByOne) {
  constexpr uint32_t kW = 1280, kH = 720;
  constexpr int kSent = 4;
  // This test does not use the fixture, so it resets the simulator itself before switching clocks,
  // and shuts the library down at the end.
  sim::control::reset();
  sim::control::use_real_clock();
  auto& drv = sim::control::driver<sim::VencDriver>("/dev/venc");
  const qv_venc_chn_attr attr = qvtest::venc_attr(QV_PT_H265, kW, kH, 0, 30, 2048);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Opening happens in real time, so the count is polled every 5 ms for up to 20 seconds. The
  // assertion after the loop tells success from a timeout.
  while (drv.stats(0).encoders_opened == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(drv.stats(0).encoders_opened, 1u) << "opened ahead at start";

  qvtest::ZoneBuffer picture(qvtest::frame_bytes(kW, kH));
  std::vector<uint8_t> all;
  for (int i = 0; i < kSent; ++i) {
    qv_video_frame_info frame = qvtest::test_frame(picture, kW, kH, static_cast<uint32_t>(i));
    ASSERT_EQ(wz_mpi_venc_send_frame(0, &frame, -1), 0) << "frame " << i;
    qv_venc_chn_status status{};
    ASSERT_EQ(wz_mpi_venc_query_status(0, &status), 0);
    // A frame held back for later input would leave no packs here, which is the failure this test
    // looks for.
    ASSERT_GT(status.cur_packs, 0u) << "frame " << i << " stayed inside the encoder";
    qvtest::TakenFrame f(status.cur_packs);
    ASSERT_EQ(wz_mpi_venc_get_stream(0, &f.stream, 0), 0);
    for (uint32_t p = 0; p < f.stream.pack_count; ++p) {
      const auto bytes = f.payload(p);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(wz_mpi_venc_release_stream(0, &f.stream), 0);
  }
  // One open came at start and one for the sent pictures. Four sends with a total of 2 show that
  // the encoder is not reopened per picture.
  EXPECT_EQ(drv.stats(0).encoders_opened, 2u) << "reopened once for the sent pictures";
  const Decoded d = decode(AV_CODEC_ID_HEVC, {all});
  EXPECT_EQ(d.pictures.size(), static_cast<size_t>(kSent));
  // The size check above does not stop the test, so the emptiness guard prevents an out-of-range
  // read when nothing was decoded.
  EXPECT_TRUE(!d.key.empty() && d.key[0]);
  qv_mpi_sys_exit();
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VencSendFrameDecodeTest,
    ::testing::Values(SideDataCase{"h265", QV_PT_H265, AV_CODEC_ID_HEVC, 32 * 16, 16 * 8, 0},
                      SideDataCase{"h264", QV_PT_H264, AV_CODEC_ID_H264, 32 * 15, 16 * 15, 0},
                      SideDataCase{"mjpeg", QV_PT_MJPEG, AV_CODEC_ID_MJPEG, 0, 0, 16 * 15}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
