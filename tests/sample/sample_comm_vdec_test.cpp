/*
 * Checks how the decoder sample layer sizes its buffer pools, cuts stream files into pieces and
 * feeds these to a channel. The cutter is called directly on byte buffers, and its pieces are
 * compared with those worked out from the encoder's frames. The thread tests go further: they
 * write a file, start channel 0, run the feeding loop and read back the stream records that
 * reached the simulated /dev/vdec. Their order matters: pools come first, then the channel, then
 * the feeding, which has to end before the channel is stopped.
 */
#include <gmock/gmock.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mpi/vdec_records.h"
#include "sample/common/sample_comm_vdec.h"
#include "support/sim_test.h"
#include "support/vdec_support.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using sim::media::Codec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kVdec = "/dev/vdec";

// Common starting point for the tests, JPEG included. The counts set here decide the expected pool
// sizes: 6 frame buffers and 2 reference frames per channel.
sample_vdec_attr video_attr(uint32_t type, uint32_t w, uint32_t h) {
  sample_vdec_attr a{};
  a.type = type;
  a.mode = QV_VDEC_INPUT_MODE_FRAME;
  a.width = w, a.height = h;
  a.frame_buf_cnt = 6;
  a.display_frame_num = 2;
  a.codec.video.ref_frame_num = 2;
  return a;
}

TEST(SampleVdecPools, SizesAndGroupingOfEqualSizes) {
  sample_vdec_attr attr[4] = {
      video_attr(QV_PT_H264, 1920, 1080), video_attr(QV_PT_H264, 1920, 1080),
      video_attr(QV_PT_H265, 1920, 1080), video_attr(QV_PT_JPEG, 1920, 1080)};
  sample_vdec_buf buf[4] = {};
  sample_comm_vdec_cal_vb_size(4, attr, 4, buf);
  // The JPEG size 3133440 equals 1920 x 1088 x 3 / 2, with the height rounded up from 1080. The
  // two video types need 13056 bytes more per picture.
  EXPECT_EQ(buf[0].pic_buf_size, 3146496u);
  EXPECT_EQ(buf[0].tmv_buf_size, 522240u);
  EXPECT_EQ(buf[2].pic_buf_size, 3146496u);
  // A quarter of the H.264 value for the same picture size, which is why the two types cannot
  // share a pool further down.
  EXPECT_EQ(buf[2].tmv_buf_size, 130560u);
  EXPECT_EQ(buf[3].pic_buf_size, 3133440u);
  EXPECT_EQ(buf[3].tmv_buf_size, 0u);
  // These changes come after buf was filled. buf therefore keeps the sizes of the first pass, and
  // the pool test below relies on that.
  attr[2].codec.video.h265_extra = 1;
  attr[1].codec.video.dec_mode = 1;
  sample_vdec_buf more[3] = {};
  sample_comm_vdec_cal_vb_size(3, attr, 3, more);
  // With h265_extra set, the picture part grows by a quarter: 3133440 x 5 / 4 = 3916800, plus the
  // same 13056.
  EXPECT_EQ(more[2].pic_buf_size, 3929856u);
  // With dec_mode 1 the H.264 channel needs no buffer of this second kind at all.
  EXPECT_EQ(more[1].tmv_buf_size, 0u);
  sample_vdec_attr big = video_attr(QV_PT_H264, 4097, 16);
  sample_vdec_buf none{};
  // A width of 4097 is not reported as an error; it shows as sizes of zero, which a caller has to
  // look for itself.
  sample_comm_vdec_cal_vb_size(1, &big, 1, &none);
  EXPECT_EQ(none.pic_buf_size + none.tmv_buf_size, 0u);

  qv_vb_cfg cfg{};
  // Channels with equal sizes share one pool. The three channels agree on 3146496 bytes, so that
  // pool gets 3 x 6 = 18 blocks.
  sample_comm_vdec_config_vb_pool(3, attr, 3, buf, &cfg);
  EXPECT_EQ(cfg.max_pool_cnt, 3u);
  EXPECT_EQ(cfg.comm_pool[0].blk_size, 3146496u);
  EXPECT_EQ(cfg.comm_pool[0].blk_cnt, 18u);
  EXPECT_EQ(cfg.comm_pool[1].blk_size, 522240u);
  // Two channels with three blocks each, where ref_frame_num is 2. attr[1] now has dec_mode 1, yet
  // its channel still counts, because the grouping follows the sizes in buf.
  EXPECT_EQ(cfg.comm_pool[1].blk_cnt, 6u);
  EXPECT_EQ(cfg.comm_pool[2].blk_size, 130560u);
  EXPECT_EQ(cfg.comm_pool[2].blk_cnt, 3u);
  EXPECT_EQ(buf[0].pic_buf_alloc, 0u);  // the caller's sizes are not marked

  CaptureStdout();
  // 129 is refused as an array length although just one channel is asked for, so the length is
  // checked by itself and not against the channel count.
  EXPECT_EQ(sample_comm_vdec_init_vb_pool(1, attr, 129), -1);
  EXPECT_EQ(sample_comm_vdec_init_vb_pool(1, nullptr, 1), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("sample_vdec_attr array len Invalid "));
}

// The pieces the cutter must make of an encoded stream: it finds three-byte start codes, so the
// zero in front of a four-byte one stays with the piece before it.
std::vector<std::vector<uint8_t>> expected_pieces(const qvtest::CodedStream& stream) {
  const std::vector<uint8_t> all = stream.bytes();
  // Holds the start offset of each piece, and finally the end of the stream. The first entry is 0
  // without any correction, so a leading zero of the whole stream stays in the first piece.
  std::vector<size_t> cuts = {0};
  size_t at = 0;
  for (size_t k = 0; k + 1 < stream.frames.size(); ++k) {
    at += stream.frames[k].size();
    const auto& next = stream.frames[k + 1];
    // If the first frame has 100 bytes and the next begins 00 00 00 01, the cut falls at 101; if
    // it begins 00 00 01, at 100. The size test keeps the three byte reads inside the frame.
    cuts.push_back(at + (next.size() > 3 && next[0] == 0 && next[1] == 0 && next[2] == 0 ? 1 : 0));
  }
  cuts.push_back(all.size());
  std::vector<std::vector<uint8_t>> out;
  // Neighbouring cuts bound a piece, so the pieces cover the stream without gap or overlap.
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    out.emplace_back(all.begin() + static_cast<ptrdiff_t>(cuts[k]),
                     all.begin() + static_cast<ptrdiff_t>(cuts[k + 1]));
  }
  return out;
}

// Aims at channel 0 and leaves file, time stamps and circle_send at zero; tests that need them set
// them afterwards.
vdec_thread_param thread_param(uint32_t type, int32_t stream_mode, int32_t buf_size) {
  vdec_thread_param p{};
  p.chn_id = 0;
  p.type = type;
  p.stream_mode = stream_mode;
  p.milli_sec = -1;
  p.min_buf_size = buf_size;
  return p;
}

// Cuts a whole file as the feeding thread does: reads of buf_size from each new offset.
std::vector<std::vector<uint8_t>> cut_all(const std::vector<uint8_t>& file,
                                          const vdec_thread_param& p) {
  std::vector<std::vector<uint8_t>> pieces;
  size_t offset = 0;
  // The limit of 1000 pieces ends the loop if the cutter keeps returning pieces that hardly move
  // forward.
  while (offset < file.size() && pieces.size() < 1000) {
    const size_t r = std::min(file.size() - offset, static_cast<size_t>(p.min_buf_size));
    std::vector<uint8_t> read(file.begin() + static_cast<ptrdiff_t>(offset),
                              file.begin() + static_cast<ptrdiff_t>(offset + r));
    sample_vdec_piece piece =
        sample_comm_vdec_handle_send_stream_mode(read.data(), static_cast<int32_t>(r), &p, offset);
    // Checked before the piece is copied out, since a piece reaching past the read would be an
    // overrun of the vector.
    EXPECT_LE(static_cast<size_t>(piece.start) + static_cast<size_t>(piece.len), r);
    pieces.emplace_back(read.begin() + piece.start, read.begin() + piece.start + piece.len);
    // The skipped bytes in front of the piece count as consumed too, so junk before a picture is
    // not offered again.
    offset += static_cast<size_t>(piece.start + piece.len);
    // The empty piece has already been stored at this point, so the returned list may end with
    // one.
    if (piece.len == 0) break;
  }
  return pieces;
}

struct CutCase {
  const char* name;
  Codec codec;
};

class SampleVdecCut : public ::testing::TestWithParam<CutCase> {};

// Each piece is one coded picture with the parameter sets and SEI in front of it, as the
// encoder made it; the last one, with no boundary after it, goes whole.
TEST_P(SampleVdecCut, PiecesAreTheEncodersPictures) {
  // The frames are the encoder's own output, so the expected cuts do not come from a second parser
  // that could share a mistake with the cutter.
  const auto stream = qvtest::encode_stream(GetParam().codec, 176, 144, 7, 3);
  ASSERT_EQ(stream.frames.size(), 7u);
  const vdec_thread_param p = thread_param(qvtest::payload_of(GetParam().codec), 1, 1 << 16);
  CaptureStdout();
  const auto pieces = cut_all(stream.bytes(), p);
  GetCapturedStdout();
  // Comparing the whole lists checks the number of pieces as well as their bytes.
  EXPECT_EQ(pieces, expected_pieces(stream));
}

INSTANTIATE_TEST_SUITE_P(Codecs, SampleVdecCut,
                         ::testing::Values(CutCase{"h264", Codec::h264},
                                           CutCase{"h265", Codec::h265}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleVdecCutJpeg, OnePicturePerPieceOverApplicationSegments) {
  const auto stream = qvtest::encode_stream(Codec::jpeg, 64, 48, 3);
  ASSERT_EQ(stream.frames.size(), 3u);
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<uint8_t> file = {0x00, 0x11, 0x22};  // junk before the first picture
  // The loop copies each picture, because the segment is inserted into it while the encoder's
  // frame stays as it was.
  for (auto pic : stream.frames) {
    // An APP1 segment whose payload holds an end marker that must not end the picture.
    const std::vector<uint8_t> app1 = {0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 0xFF, 0xD9, 0x00, 0x00};
    // The segment goes in right behind the two-byte start marker. Its length field 0x0008 covers
    // itself and six payload bytes, so a cutter that honours it steps over the FF D9 inside.
    pic.insert(pic.begin() + 2, app1.begin(), app1.end());
    pictures.push_back(pic);
    file.insert(file.end(), pic.begin(), pic.end());
  }
  // stream_mode is 0 here and the pieces are still single pictures, while for H.264 a 0 makes the
  // thread send raw chunks, as a later test shows.
  const vdec_thread_param p = thread_param(QV_PT_MJPEG, 0, 1 << 16);
  const auto pieces = cut_all(file, p);
  // More than three is allowed, as cut_all() also records a closing empty piece if the cutter
  // returns one.
  ASSERT_GE(pieces.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pieces[i], pictures[i]) << i;
}

// Reads shorter than the codec's margin, and segment lengths pointing past the read, never
// make the cutter look past the bytes it was given (the buffer is exactly the read, for ASan).
TEST(SampleVdecCutShortReads, StayInsideTheRead) {
  std::mt19937 rng(7);
  // The rows hold H.264-like and H.265-like start codes and a JPEG start. In the JPEG row the
  // segment length is 0xFFFF, far beyond the ten bytes there are.
  const uint8_t patterns[][10] = {{0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x80},
                                  {0, 0, 1, 0x26, 0x01, 0xAF, 0, 0, 1, 0x02},
                                  {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xD9, 0, 0}};
  CaptureStdout();
  // Each type meets each pattern, so a codec's parser also sees bytes that are not its own. The
  // last value, 0, stands for a type that is none of the three.
  for (uint32_t type : {uint32_t{QV_PT_H264}, uint32_t{QV_PT_H265}, uint32_t{QV_PT_JPEG}, 0u}) {
    // The length goes from an empty read up to the full ten bytes, so each pattern is cut off at
    // every position, including inside a start code or a length field.
    for (int32_t r = 0; r <= 10; ++r) {
      for (const auto& pattern : patterns) {
        // A length of 0 still gets one byte of memory, so the cutter receives a real pointer along
        // with the zero length.
        auto read = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(r, 1)));
        std::memcpy(read.get(), pattern, static_cast<size_t>(r));
        const vdec_thread_param p = thread_param(type, 1, 4096);
        sample_vdec_piece piece = sample_comm_vdec_handle_send_stream_mode(read.get(), r, &p, 0);
        EXPECT_GE(piece.start, 0);
        EXPECT_LE(piece.start + piece.len, r);
      }
    }
  }
  GetCapturedStdout();
  (void)rng;
}

class SampleVdecThreadTest : public SimTest {
 protected:
  // The base set-up has to come first, since the pools are started on the simulated chip that it
  // prepares. A channel cannot be given its buffers later without them.
  void SetUp() override {
    SimTest::SetUp();
    qvtest::start_pools();
    dir_ = ::testing::TempDir();
  }
  // Tests run side by side in processes of their own: each writes files of its own.
  std::string write_file(const std::string& base, const std::vector<uint8_t>& bytes) {
    const std::string name = std::to_string(getpid()) + "_" + base;
    // Noted before the file is opened, so TearDown() also removes a file that was written only in
    // part.
    written_.push_back(dir_ + name);
    std::ofstream out(dir_ + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Returns the name without the directory, because the parameter record keeps the two in
    // separate fields. The stream closes on return, so the data is in the file before a feeding
    // loop opens it.
    return name;
  }
  vdec_thread_param param_for(const std::string& name, uint32_t type, int32_t mode, int32_t size) {
    vdec_thread_param p = thread_param(type, mode, size);
    // snprintf keeps the copy inside the fixed field and ends it with a zero; a path that is too
    // long would be cut.
    std::snprintf(p.file_path, sizeof p.file_path, "%s", dir_.c_str());
    std::snprintf(p.file_name, sizeof p.file_name, "%s", name.c_str());
    return p;
  }
  void start_channel(uint32_t type, uint32_t mode, uint32_t w = 176, uint32_t h = 144) {
    sample_vdec_attr a = video_attr(type, w, h);
    a.mode = mode;
    a.frame_buf_cnt = 12;  // more than any test's pictures: nobody takes them out
    ASSERT_EQ(sample_comm_vdec_start(1, &a, 1), 0);
  }
  // The stream records the feeding thread sent.
  static std::vector<qv_vdec_stream> sent() {
    // Built from the commands the node saw, so refused sends are in the list too. The retry test
    // counts on that. Calling it while the thread runs gives a snapshot that may grow.
    std::vector<qv_vdec_stream> out;
    for (auto& e : sim::control::commands_of(kVdec)) {
      if (e.cmd != mpi::kVdecSendStream) continue;
      mpi::vdec_send_stream_info info;
      std::memcpy(&info, e.in.data(), sizeof info);
      out.push_back(info.stream);
    }
    return out;
  }
  // The files are removed before the base class tears the simulation down, so nothing is left in
  // the temporary directory for the next run.
  void TearDown() override {
    for (const auto& path : written_) std::remove(path.c_str());
    SimTest::TearDown();
  }
  std::string dir_;
  std::vector<std::string> written_;
};

TEST_F(SampleVdecThreadTest, AStreamFilePlaysToItsEndAndTheThreadEnds) {
  const auto stream = qvtest::encode_stream(Codec::h264, 176, 144, 8, 4);
  vdec_thread_param p = param_for(write_file("clip.h264", stream.bytes()), QV_PT_H264, 1, 1 << 16);
  p.pts_init = 1000, p.pts_increase = 40;
  start_channel(QV_PT_H264, QV_VDEC_INPUT_MODE_FRAME);
  pthread_t thread = 0;
  CaptureStdout();
  // The start call fills the thread handle. The call after it lets the file play out, joins the
  // thread and sets the handle back to zero, which is why the output is complete when it is read.
  sample_comm_vdec_start_send_stream(1, &p, &thread, 1, 1);
  sample_comm_vdec_cmd_not_circle_send(1, &p, &thread, 1, 1);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(thread, pthread_t{});
  EXPECT_THAT(out, HasSubstr("decode_frames:8, left_pics:"));
  EXPECT_THAT(out, HasSubstr("send steam thread return"));
  EXPECT_THAT(out, HasSubstr("end!"));
  const auto s = sent();
  // Eight pictures and one closing record that carries no data, just the end-of-stream mark.
  ASSERT_EQ(s.size(), 9u);
  const auto pieces = expected_pieces(stream);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s[i].len, pieces[i].size());
    // The time stamp grows by pts_increase per picture: the first has 1000, the fourth 1000 + 40 x
    // 3 = 1120.
    EXPECT_EQ(s[i].pts, 1000 + 40 * i);
    EXPECT_EQ(s[i].end_of_frame, 1u);
    EXPECT_EQ(s[i].display, 1u);
  }
  EXPECT_EQ(s[8].end_of_stream, 1u);
  EXPECT_EQ(s[8].len, 0u);
  EXPECT_EQ(sample_comm_vdec_stop(1), 0);
}

TEST_F(SampleVdecThreadTest, RawChunksEndWithAShortOneMarkedEndOfStream) {
  std::vector<uint8_t> bytes(10000);
  std::mt19937 rng(3);
  // Setting the top bit makes each byte at least 0x80, so neither the zeros nor the 1 of a start
  // code can occur.
  for (auto& b : bytes) b = static_cast<uint8_t>(rng() | 0x80);  // no start codes in it
  vdec_thread_param p = param_for(write_file("raw.h264", bytes), QV_PT_H264, 0, 4096);
  start_channel(QV_PT_H264, QV_VDEC_INPUT_MODE_STREAM);
  CaptureStdout();
  // The feeding loop is called on the test's own thread, so it has finished when the call returns
  // and no join is needed.
  void* rc = sample_comm_vdec_send_stream(&p);
  GetCapturedStdout();
  EXPECT_EQ(rc, nullptr);
  const auto s = sent();
  // 10000 bytes give 4096 + 4096 + 1808, and a fourth record follows the chunks. A read shorter
  // than the buffer is what marks the end.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].len, 4096u);
  EXPECT_EQ(s[1].len, 4096u);
  EXPECT_EQ(s[2].len, 1808u);
  EXPECT_EQ(s[0].end_of_stream + s[1].end_of_stream, 0u);
  EXPECT_EQ(s[2].end_of_stream, 1u);
  // A raw chunk need not end on a picture boundary, so it is not marked as a whole frame, unlike
  // the pieces of the cutting mode.
  EXPECT_EQ(s[0].end_of_frame, 0u);
  EXPECT_EQ(sample_comm_vdec_stop(1), 0);
}

TEST_F(SampleVdecThreadTest, MissingEmptyAndRefusedInputsEndTheThread) {
  start_channel(QV_PT_H264, QV_VDEC_INPUT_MODE_FRAME);
  vdec_thread_param missing = param_for("no_such_file.h264", QV_PT_H264, 1, 4096);
  CaptureStdout();
  EXPECT_EQ(sample_comm_vdec_send_stream(&missing), reinterpret_cast<void*>(intptr_t{-1}));
  // The file is missing here as well, yet the message is about the buffer size, so the size is
  // refused whether or not the file could be opened.
  vdec_thread_param no_buf = param_for("no_such_file.h264", QV_PT_H264, 1, 0);
  EXPECT_EQ(sample_comm_vdec_send_stream(&no_buf), reinterpret_cast<void*>(intptr_t{-1}));
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("chn 0 Invalid stream path. Please check!"));
  EXPECT_THAT(out, HasSubstr("chn 0 min_buf_size should greater than zero!"));

  // An empty file sent in a circle ends instead of spinning on end-of-stream records.
  vdec_thread_param empty = param_for(write_file("empty.h264", {}), QV_PT_H264, 1, 4096);
  empty.circle_send = 1;
  CaptureStdout();
  EXPECT_EQ(sample_comm_vdec_send_stream(&empty), nullptr);
  GetCapturedStdout();
  // Only an upper bound, as the point is that the loop ends: without that, circle_send would start
  // over on the empty file again and again.
  EXPECT_LE(sent().size(), 2u);
}

TEST_F(SampleVdecThreadTest, RefusedSendsAreRetriedUntilTheThreadIsStopped) {
  const auto stream = qvtest::encode_stream(Codec::h264, 176, 144, 2);
  vdec_thread_param p = param_for(write_file("retry.h264", stream.bytes()), QV_PT_H264, 1, 1 << 16);
  // Sending with a zero wait and a short pause between tries lets the refused sends pile up
  // quickly.
  p.milli_sec = 0;
  p.interval_time = 1000;
  start_channel(QV_PT_H264, QV_VDEC_INPUT_MODE_FRAME);
  // The refusal is set for 2^30 sends, far more than the test can make, so no send succeeds before
  // the thread is stopped.
  sim::control::inject(kVdec, mpi::kVdecSendStream, static_cast<int>(0xA0058010u), 1 << 30);
  pthread_t thread = 0;
  CaptureStdout();
  sample_comm_vdec_start_send_stream(1, &p, &thread, 1, 1);
  while (sent().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The thread would retry for ever by itself, so the stop call is what ends it. It sets
  // thread_ctrl, joins the thread and clears the handle.
  sample_comm_vdec_stop_send_stream(1, &p, &thread, 1, 1);
  GetCapturedStdout();
  EXPECT_EQ(thread, pthread_t{});
  EXPECT_EQ(p.thread_ctrl, SAMPLE_VDEC_THREAD_STOP);
  // Taken after the join, so the list can no longer grow while it is compared.
  const auto s = sent();
  const size_t first = expected_pieces(stream)[0].size();
  // Equal lengths show that a refused piece is sent again and not skipped. The last record is left
  // out of the comparison.
  for (size_t i = 0; i + 1 < s.size(); ++i) EXPECT_EQ(s[i].len, first) << i;
  EXPECT_EQ(sample_comm_vdec_stop(1), 0);
}

TEST_F(SampleVdecThreadTest, CircleSendingStartsAgainWithTheTimeStampStillGrowing) {
  const auto stream = qvtest::encode_stream(Codec::h264, 176, 144, 3);
  vdec_thread_param p = param_for(write_file("loop.h264", stream.bytes()), QV_PT_H264, 1, 1 << 16);
  p.circle_send = 1;
  p.pts_init = 100, p.pts_increase = 10;
  start_channel(QV_PT_H264, QV_VDEC_INPUT_MODE_FRAME);
  pthread_t thread = 0;
  CaptureStdout();
  sample_comm_vdec_start_send_stream(1, &p, &thread, 1, 1);
  while (sent().size() < 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Nine records are in by now, so two full rounds of three pictures and an end mark are complete.
  // A circling thread ends only by being stopped.
  sample_comm_vdec_stop_send_stream(1, &p, &thread, 1, 1);
  GetCapturedStdout();
  const auto s = sent();
  std::vector<uint64_t> pts;
  // End-of-stream records are entered as 0, which makes the round boundaries visible in the list.
  for (size_t i = 0; i < 8; ++i) pts.push_back(s[i].end_of_stream ? 0 : s[i].pts);
  // The second round goes on at 130, not at 100, and the end mark between 120 and 130 uses up no
  // step of 10.
  EXPECT_THAT(pts, ElementsAre(100, 110, 120, 0, 130, 140, 150, 0));
  EXPECT_EQ(s[3].len, 0u);
  // The first picture is sent again in full, so the read position went back to the start of the
  // file while the time stamp did not.
  EXPECT_EQ(s[4].len, expected_pieces(stream)[0].size());
  EXPECT_EQ(sample_comm_vdec_stop(1), 0);
}

TEST_F(SampleVdecThreadTest, ChannelsGetTheSampleSettings) {
  sample_vdec_attr attr[2] = {video_attr(QV_PT_H264, 176, 144), video_attr(QV_PT_JPEG, 64, 48)};
  attr[0].codec.video.dec_mode = 1;
  // Stream input is asked for on the JPEG channel on purpose: the layer has to turn it into frame
  // input, as the check of channel 1 below shows.
  attr[1].mode = QV_VDEC_INPUT_MODE_STREAM;
  attr[1].codec.picture = {7, 9};
  CaptureStdout();
  // The refusal comes before any channel is made, so the proper start right after it finds both
  // channel numbers free.
  EXPECT_EQ(sample_comm_vdec_start(2, attr, 129), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("array size(129) of chn_attr need < 128!"));
  ASSERT_EQ(sample_comm_vdec_start(2, attr, 2), 0);
  qv_vdec_chn_attr a{};
  ASSERT_EQ(qv_mpi_vdec_get_chn_attr(0, &a), 0);
  // The stream buffer is one byte per pixel, 176 x 144 = 25344.
  EXPECT_EQ(a.stream_buf_size, 176u * 144u);
  // dec_mode 1 on this channel switches the option off, in line with the zero second buffer size
  // in the pool test.
  EXPECT_EQ(a.codec.video.temporal_mvp_enable, 0u);
  EXPECT_EQ(a.codec.video.ref_frame_num, 2u);
  ASSERT_EQ(qv_mpi_vdec_get_chn_attr(1, &a), 0);
  EXPECT_EQ(a.mode, uint32_t{QV_VDEC_INPUT_MODE_FRAME});
  // 64 x 48 x 3 / 2 = 4608 bytes for the JPEG picture.
  EXPECT_EQ(a.frame_buf_size, 3u * 64u * 48u / 2u);
  qv_vdec_chn_param param{};
  ASSERT_EQ(qv_mpi_vdec_get_chn_param(0, &param), 0);
  EXPECT_EQ(param.display_frame_num, 2);
  EXPECT_EQ(param.codec.video.dec_mode, 1);
  EXPECT_EQ(param.codec.video.low_delay, 1);
  EXPECT_EQ(param.codec.video.output_order, 1);
  ASSERT_EQ(qv_mpi_vdec_get_chn_param(1, &param), 0);
  // The second number of {7, 9} from the sample attributes has to arrive here.
  EXPECT_EQ(param.codec.picture.word_b, 9);
  qv_vdec_mod_param mod{};
  ASSERT_EQ(qv_mpi_vdec_get_mod_param(&mod), 0);
  EXPECT_EQ(mod.vb_source, 1u);
  EXPECT_EQ(sample_comm_vdec_stop(2), 0);
  CaptureStdout();
  // The channels are already gone, so a second stop fails at its first step. It returns the error
  // and names the channel, so stopping twice is not silently accepted.
  EXPECT_NE(sample_comm_vdec_stop(1), 0);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("vdec stop recv stream chn 0 failed at"));
}

}  // namespace
