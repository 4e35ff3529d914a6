// Regions attached to an encoder channel show in what a decoder makes of the channel's stream:
// an overlay loaded from a BMP file and a cover, each at its place, over a flat grey picture.
#include <gmock/gmock.h>

#include <cstdlib>
#include <vector>

#include "qv_rgn.h"
#include "qv_venc.h"
#include "sample/common/sample_comm_region.h"
#include "sim/media/picture.h"
#include "sim/nodes/venc.h"
#include "support/avcodec_decode.h"
#include "support/bmp_writer.h"
#include "support/sim_test.h"
#include "support/venc_support.h"

namespace {

using qvtest::Rgb;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 8;
constexpr qv_chn_addr kVenc0{QV_MOD_ID_VENC, 0, 0};
// The overlay covers columns 96 to 159 and rows 64 to 111. The cover ends at column and row 47, so
// the two never touch and each can be measured alone.
constexpr int kOverlayX = 96, kOverlayY = 64, kOverlayW = 64, kOverlayH = 48;
constexpr qv_rect kCover{16, 16, 32, 32};

// Averages the brightness over columns x0 to x1 - 1 and rows y0 to y1 - 1. The area must not be
// empty, since the sum is divided by its size, and it must lie inside the picture.
double mean_luma(const sim::media::Picture& p, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) sum += p.y[static_cast<size_t>(y) * p.width + x];
  }
  return sum / ((x1 - x0) * (y1 - y0));
}

class RegionDecodeTest : public qvtest::SimTest {};

TEST_F(RegionDecodeTest, AnOverlayAndACoverShowInTheDecodedFramesAtTheirPlaces) {
  // The overlay's bitmap: white on the left half, black on the right.
  qvtest::BmpSpec bmp;
  bmp.width = kOverlayW;
  bmp.height = kOverlayH;
  bmp.color = [](int x, int) { return x < kOverlayW / 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; };
  qvtest::TempFile file(qvtest::make_bmp(bmp));
  region_load_info load{};
  load.file_name = file.path();
  load.pixel_format = QV_RGN_PIXEL_FORMAT_ARGB1555;
  ASSERT_EQ(region_mst_load_bmp(&load), 0);

  qv_rgn_attr overlay{};
  overlay.type = QV_RGN_OVERLAY;
  overlay.pixel_format = QV_RGN_PIXEL_FORMAT_ARGB1555;
  overlay.width = kOverlayW;
  overlay.height = kOverlayH;
  overlay.canvas_num = 2;
  ASSERT_EQ(wz_mpi_rgn_create(0, &overlay), 0);
  ASSERT_EQ(wz_mpi_rgn_set_bmp(0, &load.bmp), 0);
  // The loaded pixels belong to the caller. They are freed before any frame is encoded, so the
  // region must hold its own copy by now.
  std::free(load.bmp.data);
  qv_rgn_chn_attr on_venc{};
  on_venc.show = 1;
  on_venc.type = QV_RGN_OVERLAY;
  on_venc.attr.overlay.point = {kOverlayX, kOverlayY};
  on_venc.attr.overlay.fg_alpha = QV_RGN_ALPHA_MAX;
  // Both regions are attached before the channel is created below, so they must wait for it and
  // show from its first frame.
  ASSERT_EQ(wz_mpi_rgn_attach_to_chn(0, &kVenc0, &on_venc), 0);

  qv_rgn_attr cover{};
  cover.type = QV_RGN_COVER;
  // A cover needs no size or bitmap here, as its rectangle and colour come with the attachment.
  ASSERT_EQ(wz_mpi_rgn_create(40, &cover), 0);
  qv_rgn_chn_attr cover_chn{};
  cover_chn.show = 1;
  cover_chn.type = QV_RGN_COVER;
  cover_chn.attr.cover.rect = kCover;
  cover_chn.attr.cover.color = 0xFFFFFF;
  ASSERT_EQ(wz_mpi_rgn_attach_to_chn(40, &kVenc0, &cover_chn), 0);

  auto& drv = sim::control::driver<sim::VencDriver>("/dev/venc");
  const qv_venc_chn_attr attr = qvtest::venc_attr(QV_PT_H264, kWidth, kHeight, 0, 30, 1024);
  ASSERT_EQ(wz_mpi_venc_create_chn(0, &attr), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(wz_mpi_venc_start_chn(0, &recv), 0);
  sim::media::Picture grey(kWidth, kHeight);
  std::fill(grey.y.begin(), grey.y.end(), 128);
  std::fill(grey.u.begin(), grey.u.end(), 128);
  std::fill(grey.v.begin(), grey.v.end(), 128);
  std::vector<uint8_t> stream;
  // Encodes one picture and appends its bytes to stream. The status is asked first because its
  // pack count sizes the frame holder. A failed ASSERT leaves only this lambda, so callers wrap it
  // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  auto encode_one = [&] {
    ASSERT_TRUE(drv.feed_picture(0, grey));
    qv_venc_chn_status status{};
    ASSERT_EQ(wz_mpi_venc_query_status(0, &status), 0);
    qvtest::TakenFrame f(status.cur_packs);
    ASSERT_EQ(wz_mpi_venc_get_stream(0, &f.stream, 1000), 0);
    for (uint32_t p = 0; p < f.stream.pack_count; ++p) {
      auto bytes = f.payload(p);
      // Copied out before the stream is released below, after which the encoder may reuse the
      // memory.
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(wz_mpi_venc_release_stream(0, &f.stream), 0);
  };
  for (int i = 0; i < kFrames; ++i) ASSERT_NO_FATAL_FAILURE(encode_one());
  // The picture fed in is left as it was: the regions are drawn into the encoder's copy.
  EXPECT_EQ(grey.y[static_cast<size_t>(kOverlayY) * kWidth + kOverlayX], 128);

  qvtest::Decoded d = qvtest::decode(AV_CODEC_ID_H264, {stream});
  ASSERT_EQ(d.pictures.size(), static_cast<size_t>(kFrames));
  for (const auto& pic : d.pictures) {
    // BT.601 limited range: white 235, black 16; inner areas keep clear of the codec's edges.
    EXPECT_NEAR(mean_luma(pic, kOverlayX + 4, kOverlayY + 4, kOverlayX + 28, kOverlayY + 44), 235,
                6);
    // The black half starts at column 128 and is sampled from 132 to 155, clear of the white half
    // and of the overlay's edge.
    EXPECT_NEAR(mean_luma(pic, kOverlayX + 36, kOverlayY + 4, kOverlayX + 60, kOverlayY + 44), 16,
                6);
    EXPECT_NEAR(mean_luma(pic, kCover.x + 4, kCover.y + 4, kCover.x + 28, kCover.y + 28), 235, 6);
    EXPECT_NEAR(mean_luma(pic, 200, 140, 300, 230), 128, 4);
    // Starts 8 rows below the overlay, so a bitmap drawn too low or too tall would pull the mean
    // away from grey.
    EXPECT_NEAR(mean_luma(pic, kOverlayX + 4, kOverlayY + kOverlayH + 8, kOverlayX + 60,
                          kOverlayY + kOverlayH + 30),
                128, 4);
  }

  // Detached, the overlay is gone from the next frames.
  ASSERT_EQ(wz_mpi_rgn_detach_from_chn(0, &kVenc0), 0);
  // The new frame is added to the same stream, which is decoded again from its start, because a
  // later frame may be coded from earlier ones. Only the last of the 9 pictures lacks the overlay.
  ASSERT_NO_FATAL_FAILURE(encode_one());
  d = qvtest::decode(AV_CODEC_ID_H264, {stream});
  ASSERT_EQ(d.pictures.size(), static_cast<size_t>(kFrames + 1));
  EXPECT_NEAR(
      mean_luma(d.pictures.back(), kOverlayX + 4, kOverlayY + 4, kOverlayX + 28, kOverlayY + 44),
      128, 6);
  // Only region 0 was detached, so the cover must still be there.
  EXPECT_NEAR(
      mean_luma(d.pictures.back(), kCover.x + 4, kCover.y + 4, kCover.x + 28, kCover.y + 28), 235,
      6);
}

}  // namespace
