// The decoder's pictures against libavcodec's own decode of the same stream, and decoded
// pictures shown by a bound output channel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qv_bind.h"
#include "qv_vo.h"
#include "sim/nodes/vo.h"
#include "support/avcodec_decode.h"
#include "support/sim_test.h"
#include "support/vdec_support.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using sim::media::Codec;

constexpr int kW = 176, kH = 144, kFrames = 12;

// JPEG leaves the switch by break and shares the return at the end, so every path returns a value.
// There is no default case, which lets a compiler warn when a codec is added to the enum.
AVCodecID av_id(Codec codec) {
  switch (codec) {
    case Codec::h264:
      return AV_CODEC_ID_H264;
    case Codec::h265:
      return AV_CODEC_ID_HEVC;
    case Codec::jpeg:
      break;
  }
  return AV_CODEC_ID_MJPEG;
}

// JPEG is handed over as one buffer per picture, so 12 pictures make 12 buffers; the other codecs
// go in as a single buffer that holds the joined stream.
qvtest::Decoded reference(Codec codec, const qvtest::CodedStream& s) {
  if (codec == Codec::jpeg) return qvtest::decode(av_id(codec), s.frames);
  return qvtest::decode(av_id(codec), {s.bytes()});
}

struct DecodeCase {
  const char* name;
  Codec codec;
  uint32_t mode;
};

class VdecDecodeTest : public SimTest, public ::testing::WithParamInterface<DecodeCase> {};

// Pieces of random length in stream mode, whole pictures in frame mode: either way every
// picture is the reference decoder's picture, bit for bit.
TEST_P(VdecDecodeTest, PicturesMatchLibavcodecsOwnDecode) {
  const DecodeCase& c = GetParam();
  qvtest::start_pools();
  const qvtest::CodedStream stream = qvtest::encode_stream(c.codec, kW, kH, kFrames, 5);
  const qvtest::Decoded ref = reference(c.codec, stream);
  ASSERT_EQ(ref.pictures.size(), size_t{kFrames});
  qv_vdec_chn_attr attr = qvtest::vdec_attr(qvtest::payload_of(c.codec), c.mode, kW, kH);
  ASSERT_EQ(qv_mpi_vdec_create_chn(9, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(9), 0);
  // A piece in frame mode is one whole picture with its frame end set and its own time stamp:
  // picture 3 carries 120000.
  if (c.mode == QV_VDEC_INPUT_MODE_FRAME) {
    for (size_t i = 0; i < stream.frames.size(); ++i) {
      ASSERT_EQ(qvtest::send_piece(9, stream.frames[i].data(), stream.frames[i].size(), true, false,
                                   40000 * i),
                0);
    }
  } else {
    std::mt19937 rng(7);
    const auto all = stream.bytes();
    for (size_t at = 0; at < all.size();) {
      // A draw gives 1 to 700 bytes, never 0, so the loop moves on; the minimum trims the last
      // piece. With 100 bytes left, a draw of 350 sends 100.
      const size_t n = std::min<size_t>(1 + rng() % 700, all.size() - at);
      ASSERT_EQ(qvtest::send_piece(9, all.data() + at, n, false), 0);
      at += n;
    }
  }
  // In stream mode the last picture has no successor to mark its end, so this must go in before
  // the loop waits for the twelfth.
  ASSERT_EQ(qvtest::send_eos(9), 0);
  for (int i = 0; i < kFrames; ++i) {
    qvtest::TakenPicture pic;
    ASSERT_EQ(qvtest::take_picture(9, &pic), 0) << i;
    // Stops at the first difference, since later pictures may be predicted from this one and would
    // differ too.
    ASSERT_EQ(pic.luma, ref.pictures[static_cast<size_t>(i)].y) << "picture " << i;
    EXPECT_EQ(pic.supplement.frame_type == 1, ref.key[static_cast<size_t>(i)]) << i;
    // Random cuts don't line up with pictures and were sent without a time stamp of their own, so
    // there is nothing to compare in stream mode.
    if (c.mode == QV_VDEC_INPUT_MODE_FRAME) {
      EXPECT_EQ(pic.frame.pts, 40000u * i);
    }
  }
  EXPECT_EQ(qvtest::wait_drained(9).decode_frames, uint32_t{kFrames});
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VdecDecodeTest,
    ::testing::Values(DecodeCase{"h264_frames", Codec::h264, QV_VDEC_INPUT_MODE_FRAME},
                      DecodeCase{"h264_stream", Codec::h264, QV_VDEC_INPUT_MODE_STREAM},
                      DecodeCase{"h265_frames", Codec::h265, QV_VDEC_INPUT_MODE_FRAME},
                      DecodeCase{"h265_stream", Codec::h265, QV_VDEC_INPUT_MODE_STREAM},
                      DecodeCase{"jpeg_frames", Codec::jpeg, QV_VDEC_INPUT_MODE_FRAME},
                      DecodeCase{"jpeg_stream", Codec::jpeg, QV_VDEC_INPUT_MODE_STREAM}),
    [](const auto& info) { return std::string(info.param.name); });

class VdecSlicedDecodeTest : public SimTest, public ::testing::WithParamInterface<Codec> {};

// A stream made by ffmpeg with four slices in every picture, fed in small pieces: the pictures
// are libavcodec's own decode of the whole file, one for one.
TEST_P(VdecSlicedDecodeTest, MultiSlicePicturesMatchLibavcodecsOwnDecode) {
  const Codec codec = GetParam();
  const auto all = qvtest::data_stream(codec == Codec::h264 ? "slices4.h264" : "slices4.h265");
  ASSERT_FALSE(all.empty());
  const qvtest::Decoded ref = qvtest::decode(av_id(codec), {all});
  ASSERT_EQ(ref.pictures.size(), 10u);
  qvtest::start_pools();
  qv_vdec_chn_attr attr =
      qvtest::vdec_attr(qvtest::payload_of(codec), QV_VDEC_INPUT_MODE_STREAM, 128, 96);
  ASSERT_EQ(qv_mpi_vdec_create_chn(3, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(3), 0);
  std::mt19937 rng(11);
  for (size_t at = 0; at < all.size();) {
    // Pieces of 1 to 200 bytes can end inside a slice or inside a start code, so the decoder has
    // to join them before it looks for picture boundaries.
    const size_t n = std::min<size_t>(1 + rng() % 200, all.size() - at);
    ASSERT_EQ(qvtest::send_piece(3, all.data() + at, n, false), 0);
    at += n;
  }
  ASSERT_EQ(qvtest::send_eos(3), 0);
  for (size_t i = 0; i < ref.pictures.size(); ++i) {
    qvtest::TakenPicture pic;
    ASSERT_EQ(qvtest::take_picture(3, &pic), 0) << i;
    ASSERT_EQ(pic.luma, ref.pictures[i].y) << "picture " << i;
  }
  // One count per picture: counting slices as pictures would give 40.
  EXPECT_EQ(qvtest::wait_drained(3).decode_frames, 10u);
  qv_video_frame_info none{};
  EXPECT_NE(qv_mpi_vdec_get_frame(3, &none, nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Slices, VdecSlicedDecodeTest, ::testing::Values(Codec::h264, Codec::h265),
                         [](const auto& info) {
                           return std::string(info.param == Codec::h264 ? "h264" : "h265");
                         });

using VdecCorruptTest = SimTest;

// A spoiled picture is counted and dropped; after a reset the same channel decodes a clean
// stream from its start, exactly.
TEST_F(VdecCorruptTest, ACorruptPictureIsCountedAndResetStartsAfresh) {
  qvtest::start_pools();
  const auto good = qvtest::encode_stream(Codec::jpeg, kW, kH, 3);
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_JPEG, QV_VDEC_INPUT_MODE_FRAME, kW, kH);
  ASSERT_EQ(qv_mpi_vdec_create_chn(0, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(0), 0);
  std::vector<uint8_t> bad = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x77, 0xFF, 0xD9};
  // Sent with a frame end, so the decoder takes these bytes as a finished picture and has to judge
  // them now.
  ASSERT_EQ(qvtest::send_piece(0, bad.data(), bad.size(), true), 0);
  qv_vdec_chn_status st = qvtest::wait_drained(0);
  EXPECT_EQ(st.format_err, 1u);
  EXPECT_EQ(st.decode_frames, 0u);

  // Half a picture, then a reset: nothing of it comes out later.
  ASSERT_EQ(qvtest::send_piece(0, good.frames[0].data(), good.frames[0].size() / 2, false), 0);
  // The half picture was sent without a frame end, so it is still waiting in the buffer when
  // receiving stops.
  ASSERT_EQ(qv_mpi_vdec_stop_recv_stream(0), 0);
  ASSERT_EQ(qv_mpi_vdec_reset_chn(0), 0);
  ASSERT_EQ(qv_mpi_vdec_query_status(0, &st), 0);
  // The reset clears the error count along with the buffered bytes.
  EXPECT_EQ(st.format_err, 0u);
  EXPECT_EQ(st.left_bytes, 0u);
  // Stopping turned reception off, and a channel that isn't receiving refuses pieces, so it has to
  // be started again.
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(0), 0);
  for (const auto& f : good.frames) ASSERT_EQ(qvtest::send_piece(0, f.data(), f.size(), true), 0);
  const qvtest::Decoded ref = reference(Codec::jpeg, good);
  for (size_t i = 0; i < good.frames.size(); ++i) {
    qvtest::TakenPicture pic;
    ASSERT_EQ(qvtest::take_picture(0, &pic), 0);
    EXPECT_EQ(pic.luma, ref.pictures[i].y) << i;
  }
}

// An H.264 stream with a damaged middle still gives pictures, and the end of stream drains it.
TEST_F(VdecCorruptTest, ADamagedStreamStillDrains) {
  qvtest::start_pools();
  const auto stream = qvtest::encode_stream(Codec::h264, kW, kH, 6, 3);
  auto all = stream.bytes();
  // Damages each seventh byte from a third to a half of the stream: with 6000 bytes, 143 bytes
  // from 2000 to 2994. XOR with a non-zero value changes each byte it touches, and the untouched
  // first third leaves the decoder something to start on.
  for (size_t i = all.size() / 3; i < all.size() / 2; i += 7) all[i] ^= 0x5A;
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, QV_VDEC_INPUT_MODE_STREAM, kW, kH);
  ASSERT_EQ(qv_mpi_vdec_create_chn(0, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(0), 0);
  ASSERT_EQ(qvtest::send_piece(0, all.data(), all.size(), false), 0);
  ASSERT_EQ(qvtest::send_eos(0), 0);
  // How many pictures survive isn't known beforehand, so they are counted until a wait brings no
  // more.
  int taken = 0;
  qvtest::TakenPicture pic;
  while (qvtest::take_picture(0, &pic, 2000) == 0) ++taken;
  const qv_vdec_chn_status st = qvtest::wait_drained(0);
  EXPECT_EQ(st.left_bytes, 0u);
  EXPECT_GT(taken, 0);
  EXPECT_EQ(st.decode_frames, static_cast<uint32_t>(taken));
}

// Bound to an output channel, the decoder's pictures are what the device shows.
TEST_F(SimTest, DecodedPicturesShowOnABoundOutputChannel) {
  qvtest::start_pools();
  qv_vo_pub_attr pub{0, QV_VO_INTF_HDMI, 4, {}};  // 640x480
  ASSERT_EQ(qv_mpi_vo_set_pub_attr(0, &pub), 0);
  ASSERT_EQ(qv_mpi_vo_enable(0), 0);
  qv_vo_video_layer_attr layer{};
  layer.disp_rect = {0, 0, 640, 480};
  layer.image_size = {640, 480};
  layer.disp_frame_rate = 30;
  layer.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  ASSERT_EQ(qv_mpi_vo_set_video_layer_attr(0, &layer), 0);
  ASSERT_EQ(qv_mpi_vo_enable_video_layer(0), 0);
  // The window has the pictures' own size, so they show unscaled and can be compared byte for
  // byte. It spans 100 to 275 across and 50 to 193 down, inside the 640x480 screen.
  qv_vo_chn_attr chn{0, {100, 50, kW, kH}, 0};
  ASSERT_EQ(qv_mpi_vo_set_chn_attr(0, 1, &chn), 0);
  ASSERT_EQ(qv_mpi_vo_enable_chn(0, 1), 0);
  // Decoder channel 2 feeds output channel 1. The bind comes before that decoder channel exists,
  // so its first picture already goes to the output.
  const qv_chn_addr src{QV_MOD_ID_VDEC, 0, 2}, dst{QV_MOD_ID_VO, 0, 1};
  ASSERT_EQ(qv_mpi_sys_bind(&src, &dst), 0);

  const auto stream = qvtest::encode_stream(Codec::h265, kW, kH, 4);
  const qvtest::Decoded ref = reference(Codec::h265, stream);
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H265, QV_VDEC_INPUT_MODE_FRAME, kW, kH);
  ASSERT_EQ(qv_mpi_vdec_create_chn(2, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(2), 0);
  for (const auto& f : stream.frames) ASSERT_EQ(qvtest::send_piece(2, f.data(), f.size(), true), 0);
  ASSERT_EQ(qvtest::send_eos(2), 0);
  EXPECT_EQ(qvtest::wait_drained(2).decode_frames, 4u);
  qv_video_frame_info none{};
  EXPECT_NE(qv_mpi_vdec_get_frame(2, &none, nullptr, 0), 0);  // all went to the output
  const sim::media::Picture out = sim::control::driver<sim::VoDriver>("/dev/vo").output(0);
  // The output is read once the channel has drained, so what it shows is the stream's last
  // picture.
  const auto& last = ref.pictures.back().y;
  for (int row = 0; row < kH; ++row) {
    // Rows are compared one at a time, because the output is wider than the picture. In a 640 wide
    // output the first one starts at 50 * 640 + 100 = 32100, against 0 in the reference.
    ASSERT_EQ(std::memcmp(out.y.data() + static_cast<size_t>((50 + row) * out.width + 100),
                          last.data() + static_cast<size_t>(row * kW), kW),
              0)
        << row;
  }
  ASSERT_EQ(qv_mpi_vo_disable_chn(0, 1), 0);
}

}  // namespace
