/*
 * Drives the decoder library against a simulated device node and checks both ends: the commands
 * and records that reach the driver, and the codes, pictures, counters and messages that come
 * back. The tests of commands and descriptors read the simulator's trace, often cleared just
 * before the call in question, and inject failures such as a missing node. The picture tests
 * follow one path: pools, channel, start, pieces, then taking pictures until the counters settle.
 * That order counts, because a channel refuses pieces before it is started, and a picture in
 * stream mode may wait for the end of stream.
 */
#include <gmock/gmock.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpi/vdec_records.h"
#include "qv_mmz.h"
#include "sim/nodes/vdec.h"
#include "support/sim_test.h"
#include "support/vdec_support.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using sim::media::Codec;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Written out as numbers, so a changed code in the library makes a test fail. They share 0xA0058
// at the top and differ in the low digits, which tell the reason.
constexpr qv_err_code kInvalidChn = static_cast<qv_err_code>(0xA0058003u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0058007u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA005800Au);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA005800Du);
constexpr qv_err_code kBufEmpty = static_cast<qv_err_code>(0xA0058016u);
constexpr qv_err_code kBufFull = static_cast<qv_err_code>(0xA0058017u);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0058018u);
constexpr qv_err_code kBadAddr = static_cast<qv_err_code>(0xA0058021u);
constexpr const char* kVdec = "/dev/vdec";

using VdecTest = SimTest;

struct Call {
  const char* name;
  std::function<qv_err_code()> fn;
  uint32_t cmd;
};

// Each call reaches the driver with its own word, on the channel's own descriptor.
TEST_F(VdecTest, EveryOneCommandCallSendsItsWordOnTheChannelDescriptor) {
  // Static, so the lambdas in the table can use these without capturing them.
  static qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, 1, 64, 48);
  static qv_vdec_chn_param param{};
  static qv_vdec_protocol_param protocol{};
  static qv_vdec_chn_pool pool{1, 2};
  static qv_vdec_user_data_attr uda{};
  static qv_vdec_low_delay_attr low{};
  static qv_video_frame_info frame{};
  static qv_vdec_chn_status status{};
  static int32_t value = 0;
  // Create has to be first, because the loop expects the open and the bind on entry 0, and destroy
  // last, as it ends the channel the others work on.
  const Call calls[] = {
      {"create", [] { return qv_mpi_vdec_create_chn(7, &attr); }, mpi::kVdecCreateChn},
      {"set_attr", [] { return qv_mpi_vdec_set_chn_attr(7, &attr); }, mpi::kVdecSetChnAttr},
      {"get_attr", [] { return qv_mpi_vdec_get_chn_attr(7, &attr); }, mpi::kVdecGetChnAttr},
      {"status", [] { return qv_mpi_vdec_query_status(7, &status); }, mpi::kVdecQueryStatus},
      {"start", [] { return qv_mpi_vdec_start_recv_stream(7); }, mpi::kVdecStartRecvStream},
      {"stop", [] { return qv_mpi_vdec_stop_recv_stream(7); }, mpi::kVdecStopRecvStream},
      {"reset", [] { return qv_mpi_vdec_reset_chn(7); }, mpi::kVdecResetChn},
      {"set_param", [] { return qv_mpi_vdec_set_chn_param(7, &param); }, mpi::kVdecSetChnParam},
      {"get_param", [] { return qv_mpi_vdec_get_chn_param(7, &param); }, mpi::kVdecGetChnParam},
      {"set_protocol", [] { return qv_mpi_vdec_set_protocol_param(7, &protocol); },
       mpi::kVdecSetProtocolParam},
      {"get_protocol", [] { return qv_mpi_vdec_get_protocol_param(7, &protocol); },
       mpi::kVdecGetProtocolParam},
      {"release_frame", [] { return qv_mpi_vdec_release_frame(7, &frame); },
       mpi::kVdecReleaseFrame},
      {"set_user_pic", [] { return qv_mpi_vdec_set_user_pic(7, &frame); }, mpi::kVdecSetUserPic},
      {"enable_user_pic", [] { return qv_mpi_vdec_enable_user_pic(7, 1); },
       mpi::kVdecEnableUserPic},
      {"disable_user_pic", [] { return qv_mpi_vdec_disable_user_pic(7); },
       mpi::kVdecDisableUserPic},
      {"set_rotation", [] { return qv_mpi_vdec_set_rotation(7, 2); }, mpi::kVdecSetRotation},
      {"get_rotation", [] { return qv_mpi_vdec_get_rotation(7, &value); }, mpi::kVdecGetRotation},
      {"set_display_mode", [] { return qv_mpi_vdec_set_display_mode(7, 1); },
       mpi::kVdecSetDisplayMode},
      {"get_display_mode", [] { return qv_mpi_vdec_get_display_mode(7, &value); },
       mpi::kVdecGetDisplayMode},
      {"attach_pool", [] { return qv_mpi_vdec_attach_vb_pool(7, &pool); }, mpi::kVdecAttachVbPool},
      {"detach_pool", [] { return qv_mpi_vdec_detach_vb_pool(7); }, mpi::kVdecDetachVbPool},
      {"set_uda", [] { return qv_mpi_vdec_set_user_data_attr(7, &uda); },
       mpi::kVdecSetUserDataAttr},
      {"get_uda", [] { return qv_mpi_vdec_get_user_data_attr(7, &uda); },
       mpi::kVdecGetUserDataAttr},
      {"set_low_delay", [] { return qv_mpi_vdec_set_low_delay_attr(7, &low); },
       mpi::kVdecSetLowDelayAttr},
      {"get_low_delay", [] { return qv_mpi_vdec_get_low_delay_attr(7, &low); },
       mpi::kVdecGetLowDelayAttr},
      {"destroy", [] { return qv_mpi_vdec_destroy_chn(7); }, mpi::kVdecDestroyChn},
  };
  for (const Call& c : calls) {
    sim::control::clear_trace();
    // The answer is ignored: a call may be refused, for instance releasing an empty frame, and
    // still has to send its word.
    c.fn();
    auto cmds = qvtest::command_words(kVdec);
    // The first call opens the descriptor and binds it first.
    const bool first = &c == &calls[0];
    // Create leaves two words, the bind and its own; set_attr leaves one, which shows that the
    // descriptor is kept and reused.
    ASSERT_EQ(cmds.size(), first ? 2u : 1u) << c.name;
    if (first) {
      EXPECT_EQ(cmds[0], mpi::kVdecBind);
    }
    EXPECT_EQ(cmds.back(), c.cmd) << c.name;
  }
}

TEST_F(VdecTest, ChecksRunChannelThenOpenThenPointer) {
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, 1, 64, 48);
  EXPECT_EQ(qv_mpi_vdec_create_chn(128, &attr), kInvalidChn);
  EXPECT_EQ(qv_mpi_vdec_create_chn(-1, &attr), kInvalidChn);
  // Channels run from 0 to 127, and a number outside that range is refused before the node is
  // opened.
  EXPECT_EQ(sim::control::opens_of(kVdec), 0);
  // A null pointer with a valid channel gets further: the descriptor is opened and bound, and only
  // then is the pointer refused, so the trace holds the bind and no create.
  EXPECT_EQ(qv_mpi_vdec_create_chn(127, nullptr), kNullPtr);
  auto trace = sim::control::commands_of(kVdec);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].cmd, mpi::kVdecBind);
  uint32_t word;
  std::memcpy(&word, trace[0].in.data(), 4);
  EXPECT_EQ(word, 127u);
  EXPECT_EQ(qv_mpi_vdec_get_fd(127), sim::control::trace_of(kVdec).front().fd);

  // Channel 127 already has its descriptor, so the missing node is tried with channel 3, which
  // still has to open one.
  sim::control::remove_node(kVdec);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vdec_create_chn(3, &attr), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("open vdec err"));
}

TEST_F(VdecTest, AFailedBindClosesTheDescriptorAndTheNextCallOpensAgain) {
  sim::control::fail_next_bind(kVdec);
  CaptureStderr();
  // The bind fails after the open succeeded, so the library must close the descriptor again or the
  // slot would hold one tied to no channel.
  EXPECT_EQ(qv_mpi_vdec_start_recv_stream(5), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("vdec can't bind channel fd"));
  EXPECT_EQ(qv_mpi_vdec_close_fd(5), 0);  // nothing left in the slot
  EXPECT_EQ(qv_mpi_vdec_get_fd(5) >= 0, true);
  EXPECT_EQ(sim::control::opens_of(kVdec), 2);
}

TEST_F(VdecTest, RecordsCarryTheWaitAndTheCallersAddresses) {
  qvtest::start_pools();
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, 1, 64, 48);
  ASSERT_EQ(qv_mpi_vdec_create_chn(2, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(2), 0);
  const uint8_t bytes[] = {0, 0, 1, 9, 0xF0};
  // Creating and starting also sent commands; with the trace emptied, the send is entry 0 and the
  // get is entry 1.
  sim::control::clear_trace();
  EXPECT_EQ(qvtest::send_piece(2, bytes, sizeof bytes, true, false, 1234, 55), 0);
  qv_video_frame_info frame{};
  // The library passes the odd wait on unchecked, as the -2 in the record below shows.
  EXPECT_EQ(qv_mpi_vdec_get_frame(2, &frame, nullptr, -2), kIllegal);  // the driver's refusal
  auto trace = sim::control::commands_of(kVdec);
  ASSERT_EQ(trace.size(), 2u);
  mpi::vdec_send_stream_info sent;
  ASSERT_EQ(trace[0].in.size(), sizeof sent);
  std::memcpy(&sent, trace[0].in.data(), sizeof sent);
  EXPECT_EQ(sent.milli_sec, 55);
  EXPECT_EQ(sent.reserved, 0u);
  EXPECT_EQ(sent.stream.len, sizeof bytes);
  EXPECT_EQ(sent.stream.pts, 1234u);
  // The record holds the caller's own pointer, so the library hands the bytes over without copying
  // them first.
  EXPECT_EQ(sent.stream.addr, bytes);
  mpi::vdec_get_frame_info got;
  std::memcpy(&got, trace[1].in.data(), sizeof got);
  EXPECT_EQ(got.milli_sec, -2);
  EXPECT_EQ(got.frame, &frame);
  EXPECT_EQ(got.supplement, nullptr);  // 0 in its place
  // A piece with bytes but nowhere to read them from never reaches the driver.
  sim::control::clear_trace();
  qv_vdec_stream bad{};
  bad.len = 100;
  EXPECT_EQ(qv_mpi_vdec_send_stream(2, &bad, 0), kNullPtr);
  EXPECT_TRUE(sim::control::commands_of(kVdec).empty());
}

TEST_F(VdecTest, TheStreamBufferRefusesWhatCannotGoIn) {
  qvtest::start_pools();
  // The last argument makes the stream buffer 4096 bytes, which the sizes below are chosen around:
  // 3000 fits once but not twice, 4097 not at all.
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, 1, 64, 48, 4096);
  ASSERT_EQ(qv_mpi_vdec_create_chn(0, &attr), 0);
  // A run of one non-zero value can't contain a start code, so the decoder finds no picture in it.
  std::vector<uint8_t> piece(3000, 0x55);
  EXPECT_EQ(qvtest::send_piece(0, piece.data(), piece.size(), false), kNotPerm);  // not receiving
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(0), 0);
  std::vector<uint8_t> big(4097, 0x55);
  // One byte more than the whole buffer is illegal rather than full, since no waiting could make
  // room for it.
  EXPECT_EQ(qvtest::send_piece(0, big.data(), big.size(), false, false, 0, 0), kIllegal);
  // No frame end: the bytes stay, and the next piece finds no room.
  EXPECT_EQ(qvtest::send_piece(0, piece.data(), piece.size(), false, false, 0, 0), 0);
  qv_vdec_chn_status st{};
  ASSERT_EQ(qv_mpi_vdec_query_status(0, &st), 0);
  EXPECT_EQ(st.left_bytes, 3000u);
  EXPECT_EQ(st.start, 1u);
  EXPECT_EQ(st.type, static_cast<uint32_t>(QV_PT_H264));
  // 3000 bytes are held and 1096 are free, so with a wait of 0 the second piece is turned away at
  // once.
  EXPECT_EQ(qvtest::send_piece(0, piece.data(), piece.size(), false, false, 0, 0), kBufFull);
  // Bytes that hold no picture and leave no room are junk: the decoder gives them up, counted,
  // and the piece that waits for room goes in.
  st = qvtest::wait_status(0, [](const qv_vdec_chn_status& s) { return s.pack_err == 1; });
  EXPECT_EQ(st.pack_err, 1u);
  EXPECT_EQ(qvtest::send_piece(0, piece.data(), piece.size(), false, false, 0, -1), 0);
  EXPECT_EQ(qv_mpi_vdec_destroy_chn(0), kNotPerm);  // still receiving
  ASSERT_EQ(qv_mpi_vdec_stop_recv_stream(0), 0);
  ASSERT_EQ(qv_mpi_vdec_reset_chn(0), 0);
  ASSERT_EQ(qv_mpi_vdec_query_status(0, &st), 0);
  EXPECT_EQ(st.left_bytes, 0u);
  EXPECT_EQ(qv_mpi_vdec_destroy_chn(0), 0);
}

// The chunk is the step of the sending loop in stream mode, so it must not be 0 there; frame mode
// ignores it.
struct StreamCase {
  const char* name;
  Codec codec;
  uint32_t mode;
  size_t chunk;  // stream mode: bytes per piece
};

class VdecStreamTest : public SimTest, public ::testing::WithParamInterface<StreamCase> {};

// A stream made here comes out as one picture per coded picture, each of the stream's size, and
// the channel's counters drain to 0.
TEST_P(VdecStreamTest, EveryCodedPictureComesOutOnceAtItsSize) {
  const StreamCase& c = GetParam();
  constexpr int kW = 96, kH = 64, kFrames = 8;
  qvtest::start_pools();
  const qvtest::CodedStream stream = qvtest::encode_stream(c.codec, kW, kH, kFrames);
  ASSERT_EQ(stream.frames.size(), size_t{kFrames});
  qv_vdec_chn_attr attr = qvtest::vdec_attr(qvtest::payload_of(c.codec), c.mode, kW, kH);
  ASSERT_EQ(qv_mpi_vdec_create_chn(1, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(1), 0);
  if (c.mode == QV_VDEC_INPUT_MODE_FRAME) {
    for (size_t i = 0; i < stream.frames.size(); ++i) {
      ASSERT_EQ(qvtest::send_piece(1, stream.frames[i].data(), stream.frames[i].size(), true, false,
                                   1000 * i),
                0);
    }
  } else {
    const std::vector<uint8_t> all = stream.bytes();
    // The last piece is cut to what is left: 250 bytes in chunks of 97 go in as 97, 97 and 56. The
    // cuts ignore picture boundaries, so the decoder has to find those itself.
    for (size_t at = 0; at < all.size(); at += c.chunk) {
      ASSERT_EQ(qvtest::send_piece(1, all.data() + at, std::min(c.chunk, all.size() - at), false),
                0);
    }
  }
  ASSERT_EQ(qvtest::send_eos(1), 0);
  for (int i = 0; i < kFrames; ++i) {
    qvtest::TakenPicture pic;
    ASSERT_EQ(qvtest::take_picture(1, &pic), 0) << i;
    EXPECT_EQ(pic.frame.width, uint32_t{kW});
    EXPECT_EQ(pic.frame.height, uint32_t{kH});
    EXPECT_EQ(pic.frame.source_mod, uint32_t{QV_MOD_ID_VDEC});
  }
  const qv_vdec_chn_status st = qvtest::wait_drained(1);
  EXPECT_EQ(st.left_bytes, 0u);
  EXPECT_EQ(st.left_frames, 0u);
  EXPECT_EQ(st.left_pics, 0u);
  EXPECT_EQ(st.recv_frames, uint32_t{kFrames});
  EXPECT_EQ(st.decode_frames, uint32_t{kFrames});
  qv_video_frame_info none{};
  EXPECT_EQ(qv_mpi_vdec_get_frame(1, &none, nullptr, 0), kBufEmpty);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VdecStreamTest,
    ::testing::Values(
        StreamCase{"h264_frames", Codec::h264, QV_VDEC_INPUT_MODE_FRAME, 0},
        StreamCase{"h264_stream_chunks", Codec::h264, QV_VDEC_INPUT_MODE_STREAM, 97},
        StreamCase{"h265_frames", Codec::h265, QV_VDEC_INPUT_MODE_FRAME, 0},
        StreamCase{"h265_stream_chunks", Codec::h265, QV_VDEC_INPUT_MODE_STREAM, 1000},
        StreamCase{"jpeg_frames", Codec::jpeg, QV_VDEC_INPUT_MODE_FRAME, 0},
        StreamCase{"jpeg_stream_chunks", Codec::jpeg, QV_VDEC_INPUT_MODE_STREAM, 333}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlicedCase {
  const char* file;
  Codec codec;
  size_t chunk;  // bytes per piece; 0: the whole file in one piece
};

class VdecSlicedStreamTest : public SimTest, public ::testing::WithParamInterface<SlicedCase> {};

// Streams made by ffmpeg with four slices in every picture (tests/mpi/data): in stream mode the
// decoder shows one picture per coded picture, never one per slice.
TEST_P(VdecSlicedStreamTest, AMultiSlicePictureComesOutOnce) {
  const SlicedCase& c = GetParam();
  constexpr uint32_t kW = 128, kH = 96, kPictures = 10;
  const std::vector<uint8_t> all = qvtest::data_stream(c.file);
  ASSERT_FALSE(all.empty()) << c.file;
  // The fixture is what it claims: four slices to a picture.
  size_t slices = 0;
  // Looks for the start code 00 00 01; a longer one with an extra zero matches once, at its second
  // zero. The bound is written as i + 3 so that the type byte exists and a tiny file can't wrap
  // the unsigned size.
  for (size_t i = 0; i + 3 < all.size(); ++i) {
    if (all[i] != 0 || all[i + 1] != 0 || all[i + 2] != 1) continue;
    // The unit type sits in the low five bits of the byte for H.264 and in bits 1 to 6 for H.265:
    // 0x65 gives 5, and 0x26 gives 19.
    const unsigned type = c.codec == Codec::h264 ? all[i + 3] & 0x1Fu : (all[i + 3] >> 1) & 0x3Fu;
    slices += c.codec == Codec::h264 ? (type == 1 || type == 5)
                                     : (type <= 9 || (type >= 16 && type <= 21));
  }
  ASSERT_EQ(slices, 4 * kPictures);

  qvtest::start_pools();
  qv_vdec_chn_attr attr =
      qvtest::vdec_attr(qvtest::payload_of(c.codec), QV_VDEC_INPUT_MODE_STREAM, kW, kH);
  ASSERT_EQ(qv_mpi_vdec_create_chn(2, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(2), 0);
  // A chunk of 0 stands for the whole file; used as it is, it would keep the loop at its first
  // byte forever.
  const size_t chunk = c.chunk != 0 ? c.chunk : all.size();
  for (size_t at = 0; at < all.size(); at += chunk) {
    ASSERT_EQ(qvtest::send_piece(2, all.data() + at, std::min(chunk, all.size() - at), false), 0);
  }
  ASSERT_EQ(qvtest::send_eos(2), 0);
  for (uint32_t i = 0; i < kPictures; ++i) {
    qvtest::TakenPicture pic;
    ASSERT_EQ(qvtest::take_picture(2, &pic), 0) << i;
    EXPECT_EQ(pic.frame.width, kW);
    EXPECT_EQ(pic.frame.height, kH);
  }
  // A picture too many would stall the decoder: stop waiting when one is there.
  const qv_vdec_chn_status st = qvtest::wait_status(2, [](const qv_vdec_chn_status& s) {
    // The second half is the usual drained state; the first ends the wait early, and left_pics
    // then fails the check below.
    return s.left_pics != 0 || (s.left_bytes == 0 && s.left_frames == 0);
  });
  EXPECT_EQ(st.left_pics, 0u);
  EXPECT_EQ(st.recv_frames, kPictures);
  EXPECT_EQ(st.decode_frames, kPictures);
  qv_video_frame_info none{};
  EXPECT_EQ(qv_mpi_vdec_get_frame(2, &none, nullptr, 0), kBufEmpty);
}

INSTANTIATE_TEST_SUITE_P(Slices, VdecSlicedStreamTest,
                         ::testing::Values(SlicedCase{"slices4.h264", Codec::h264, 0},
                                           SlicedCase{"slices4.h264", Codec::h264, 61},
                                           SlicedCase{"slices4.h265", Codec::h265, 0},
                                           SlicedCase{"slices4.h265", Codec::h265, 61}),
                         [](const auto& info) {
                           // Codec and piece size go into the name because the file name has a
                           // dot, which test names may not contain, and would be the same for two
                           // cases.
                           return std::string(info.param.codec == Codec::h264 ? "h264" : "h265") +
                                  (info.param.chunk == 0 ? "_whole" : "_pieces");
                         });

// In stream mode a picture is known complete only when the next one begins, or at the end of
// the stream.
TEST_F(VdecTest, TheLastPictureOfAStreamWaitsForTheEndOfStream) {
  qvtest::start_pools();
  const auto stream = qvtest::encode_stream(Codec::h264, 64, 48, 3);
  const auto all = stream.bytes();
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, QV_VDEC_INPUT_MODE_STREAM, 64, 48);
  ASSERT_EQ(qv_mpi_vdec_create_chn(4, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(4), 0);
  ASSERT_EQ(qvtest::send_piece(4, all.data(), all.size(), false), 0);
  qvtest::TakenPicture pic;
  // Pictures one and two come out because the start of the next one proves each complete.
  ASSERT_EQ(qvtest::take_picture(4, &pic), 0);
  ASSERT_EQ(qvtest::take_picture(4, &pic), 0);
  // The decoder settles with the last picture still in its buffer.
  qv_vdec_chn_status st =
      qvtest::wait_status(4, [](const qv_vdec_chn_status& s) { return s.left_frames == 1; });
  EXPECT_EQ(st.left_frames, 1u);
  // What is left is exactly the third coded picture, so the first two were removed to the byte.
  EXPECT_EQ(st.left_bytes, stream.frames[2].size());
  ASSERT_EQ(qvtest::send_eos(4), 0);
  EXPECT_EQ(qvtest::take_picture(4, &pic), 0);
  st = qvtest::wait_drained(4);
  EXPECT_EQ(st.left_bytes, 0u);
  EXPECT_EQ(st.decode_frames, 3u);
}

// Only a decoder that really decodes learns a picture's size from the stream.
#ifdef QV_SIM_HAVE_AVCODEC
// A picture larger than the channel was made for is counted and dropped; the channel goes on.
TEST_F(VdecTest, APictureLargerThanTheChannelIsCountedAndDropped) {
  qvtest::start_pools();
  const auto big = qvtest::encode_stream(Codec::jpeg, 128, 96, 1);
  const auto fits = qvtest::encode_stream(Codec::jpeg, 64, 48, 1);
  qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_JPEG, QV_VDEC_INPUT_MODE_FRAME, 64, 48);
  ASSERT_EQ(qv_mpi_vdec_create_chn(0, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(0), 0);
  // The large picture goes first, so the small one shows that the channel still works after the
  // drop; the first picture handed out must be 64 wide.
  ASSERT_EQ(qvtest::send_piece(0, big.frames[0].data(), big.frames[0].size(), true), 0);
  ASSERT_EQ(qvtest::send_piece(0, fits.frames[0].data(), fits.frames[0].size(), true), 0);
  qvtest::TakenPicture pic;
  ASSERT_EQ(qvtest::take_picture(0, &pic), 0);
  EXPECT_EQ(pic.frame.width, 64u);
  const qv_vdec_chn_status st = qvtest::wait_drained(0);
  EXPECT_EQ(st.decode_frames, 1u);
  EXPECT_EQ(st.pic_size_err_set, 1u);
}
#endif

// The decoder holds no more pictures than its buffers: with every buffer out it stops, and goes
// on when one comes back.
TEST_F(VdecTest, DecodingStallsWhileEveryPictureBufferIsOut) {
  qvtest::start_pools();
  const auto stream = qvtest::encode_stream(Codec::jpeg, 64, 48, 4);
  // The last two arguments are the stream buffer, 1 MiB, and the number of picture buffers, 2. The
  // four coded pictures can then go in while two at most are decoded.
  qv_vdec_chn_attr attr =
      qvtest::vdec_attr(QV_PT_JPEG, QV_VDEC_INPUT_MODE_FRAME, 64, 48, 1 << 20, 2);
  ASSERT_EQ(qv_mpi_vdec_create_chn(0, &attr), 0);
  ASSERT_EQ(qv_mpi_vdec_start_recv_stream(0), 0);
  for (const auto& f : stream.frames) ASSERT_EQ(qvtest::send_piece(0, f.data(), f.size(), true), 0);
  qv_video_frame_info a{}, b{}, c{};
  // Both pictures are kept unreleased, so no buffer is left for a third.
  ASSERT_EQ(qv_mpi_vdec_get_frame(0, &a, nullptr, 10000), 0);
  ASSERT_EQ(qv_mpi_vdec_get_frame(0, &b, nullptr, 10000), 0);
  EXPECT_EQ(qv_mpi_vdec_get_frame(0, &c, nullptr, 50), kBufEmpty);
  qv_vdec_chn_status st{};
  ASSERT_EQ(qv_mpi_vdec_query_status(0, &st), 0);
  EXPECT_EQ(st.decode_frames, 2u);
  EXPECT_GT(st.left_frames, 0u);
  // One buffer coming back is enough for the third picture; without it the get below would run out
  // of time.
  ASSERT_EQ(qv_mpi_vdec_release_frame(0, &a), 0);
  EXPECT_EQ(qv_mpi_vdec_release_frame(0, &a), kIllegal);  // not lent twice
  ASSERT_EQ(qv_mpi_vdec_get_frame(0, &c, nullptr, 10000), 0);
  ASSERT_EQ(qv_mpi_vdec_release_frame(0, &b), 0);
  ASSERT_EQ(qv_mpi_vdec_release_frame(0, &c), 0);
}

// Channel 3 with user data on, and one coded H.264 picture (which carries the encoder's SEI).
class VdecUserDataTest : public SimTest {
 protected:
  // The base set-up runs first, because the library calls after it need the simulator. User data
  // is switched on before receiving starts, so that the first picture already yields some.
  void SetUp() override {
    SimTest::SetUp();
    qvtest::start_pools();
    stream = qvtest::encode_stream(Codec::h264, 64, 48, 1);
    qv_vdec_chn_attr attr = qvtest::vdec_attr(QV_PT_H264, QV_VDEC_INPUT_MODE_FRAME, 64, 48);
    ASSERT_EQ(qv_mpi_vdec_create_chn(3, &attr), 0);
    qv_vdec_user_data_attr uda{1, 1024};
    ASSERT_EQ(qv_mpi_vdec_set_user_data_attr(3, &uda), 0);
    ASSERT_EQ(qv_mpi_vdec_start_recv_stream(3), 0);
  }
  qvtest::CodedStream stream;
};

// SEI units of the stream are lent as user data in the chip's memory and mapped for the caller.
TEST_F(VdecUserDataTest, UserDataIsLentMappedAndTakenBack) {
  ASSERT_EQ(qvtest::send_piece(3, stream.frames[0].data(), stream.frames[0].size(), true), 0);
  qv_vdec_user_data data{};
  ASSERT_EQ(qv_mpi_vdec_get_user_data(3, &data, 10000), 0);
  ASSERT_EQ(data.valid, 1u);
  ASSERT_NE(data.user_addr, nullptr);
  // The encoder writes its own name into its first SEI.
  const std::string text(reinterpret_cast<const char*>(data.user_addr), data.len);
  // Reading it through user_addr shows that the mapping leads to the lent bytes; the length is
  // given, so no terminating zero is needed.
  EXPECT_THAT(text, HasSubstr("x264"));

  // A spoiled record is given back to the driver but unmaps nothing.
  qv_vdec_user_data spoiled = data;
  // The address no longer matches the mapping, so unmapping fails, yet the release still reaches
  // the driver, as the single command word shows.
  spoiled.user_addr += 4096;
  sim::control::clear_trace();
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vdec_release_user_data(3, &spoiled), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("release_user_data vir_addr sys munmap err!"));
  EXPECT_EQ(qvtest::command_words(kVdec), std::vector<uint32_t>{mpi::kVdecReleaseUserData});
  qv_vdec_user_data none = data;
  // A null address is refused before anything is sent, unlike the shifted one above.
  none.user_addr = nullptr;
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_vdec_release_user_data(3, &none), kNullPtr);
  EXPECT_TRUE(sim::control::commands_of(kVdec).empty());
  EXPECT_EQ(qv_mpi_vdec_release_user_data(3, &data), kIllegal);  // given back already
}

TEST_F(VdecUserDataTest, UserDataWithoutABufferOrAMappingMapsNothing) {
  // Makes the driver answer the get with a record whose valid is 0, so the call succeeds with
  // nothing to map.
  sim::control::driver<sim::VdecDriver>(kVdec).set_user_data_invalid(true);
  ASSERT_EQ(qvtest::send_piece(3, stream.frames[0].data(), stream.frames[0].size(), true), 0);
  qv_vdec_user_data data{};
  // Starts out non-null, so a call that left the field alone would fail the null check.
  data.user_addr = reinterpret_cast<uint8_t*>(&data);
  sim::control::clear_trace();
  ASSERT_EQ(qv_mpi_vdec_get_user_data(3, &data, 10000), 0);
  EXPECT_EQ(data.valid, 0u);
  EXPECT_EQ(data.user_addr, nullptr);
  EXPECT_TRUE(sim::control::trace_of("/dev/mmz_userdev").empty());

  sim::control::driver<sim::VdecDriver>(kVdec).set_user_data_invalid(false);
  ASSERT_EQ(qvtest::send_piece(3, stream.frames[0].data(), stream.frames[0].size(), true), 0);
  qv_mpi_sys_munmap(qv_mpi_sys_mmap(sim::control::phys().base(), 4096), 4096);  // opens the node
  // Set after the mapping above, which would otherwise use up the one failure meant for the
  // library's call.
  sim::control::fail_next_mmap("/dev/mmz_userdev");
  sim::control::clear_trace();
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vdec_get_user_data(3, &data, 10000), kBadAddr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("get_user_data: vir_addr sys mmap err."));
  // The driver had already lent the record when the mapping failed, so the library gives it back;
  // otherwise it would stay lent with no caller to release it.
  EXPECT_EQ(qvtest::command_words(kVdec),
            (std::vector<uint32_t>{mpi::kVdecGetUserData, mpi::kVdecReleaseUserData}));
}

// Module parameters use a descriptor of their own that never stays open.
TEST_F(VdecTest, ModuleParametersLeaveNoDescriptorOpen) {
  qv_vdec_mod_param param{};
  param.vb_source = 1;
  ASSERT_EQ(qv_mpi_vdec_set_mod_param(&param), 0);
  qv_vdec_mod_param back{};
  ASSERT_EQ(qv_mpi_vdec_get_mod_param(&back), 0);
  EXPECT_EQ(back.vb_source, 1u);
  // The driver's refusal comes back unchanged, and the descriptor is still closed, as the count
  // below shows.
  sim::control::inject(kVdec, mpi::kVdecSetModParam, kIllegal);
  EXPECT_EQ(qv_mpi_vdec_set_mod_param(&param), kIllegal);
  sim::control::fail_next_close(kVdec);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vdec_get_mod_param(&back), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("close vdec err"));
  sim::control::remove_node(kVdec);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vdec_set_mod_param(&param), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("open vdec err"));
  sim::control::restore_node(kVdec);
  // With the node back, a null pointer is refused before any open, unlike in the channel calls:
  // the total below leaves no room for a fifth.
  EXPECT_EQ(qv_mpi_vdec_set_mod_param(nullptr), kNullPtr);
  int opens = 0, closes = 0;
  for (const auto& e : sim::control::trace_of(kVdec)) {
    // A comparison adds 1 or 0. The open on the removed node has a negative answer and doesn't
    // count, while a close counts even if it failed.
    opens += e.event == sim::Event::open && e.answer >= 0;
    closes += e.event == sim::Event::close;
    EXPECT_NE(e.cmd, mpi::kVdecBind);
  }
  // Set, get, the refused set and the get with the failing close open one descriptor each.
  EXPECT_EQ(opens, 4);
  EXPECT_EQ(closes, 4);
  EXPECT_EQ(qv_mpi_vdec_close_fd(0), 0);  // no channel slot was touched
}

}  // namespace
