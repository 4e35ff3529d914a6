// Encoder channel set-up: the demonstration's choices against the attributes the simulated
// encoder received, and the channel lifecycle with its failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mpi/ioc.h"
#include "sample/common/sample_comm.h"
#include "support/sim_test.h"

namespace {

constexpr const char* kVenc = "/dev/venc";
// These command numbers select which driver command an injected result applies to, and kSetRcParam
// also picks the write-backs out of the command log.
const uint32_t kGetRcParam = mpi::ioc_rw<qv_venc_rc_param>('E', 69);
const uint32_t kSetRcParam = mpi::ioc_w<qv_venc_rc_param>('E', 70);
const uint32_t kStartChn = mpi::ioc_w<qv_venc_recv_pic_param>('E', 2);

// Flushes first so that text still held in the stdio buffer is part of the capture. The call also
// ends the capture, so a CaptureStdout must come before it each time.
std::string captured_stdout() {
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// One row pairs what the caller asks for (payload to profile) with what the encoder must have
// received (rc_mode onward). The choice field is the caller's own numbering and differs from the
// driver's: choice 0 becomes rc_mode 11 for H.265, 1 for H.264 and 8 for MJPEG.
struct Case {
  const char* name;
  uint32_t payload;
  sample_pic_size pic;
  uint32_t choice;
  uint32_t gop_mode;
  uint32_t profile;
  // What the channel must carry.
  uint32_t rc_mode;
  // Holds just the leading words that the mode uses; the test pads the list with zeros to nine, so
  // trailing words must be zero as well.
  std::vector<uint32_t> rc_words;
  // For the H.264 and H.265 rows this is width * height * 3 / 4: 1920 * 1080 gives 1555200. The
  // JPEG and MJPEG rows use four bytes per pixel with the height rounded up to 16: 1920 * 1088 * 4
  // = 8355840.
  uint32_t buf_size;
  // Differs from the requested profile in one row, where H.264 profile 0 meets GOP mode 4 and is
  // raised to 1; H.265 with the same GOP mode keeps 0.
  uint32_t want_profile;
  // A byte offset into qv_venc_rc_param. With 236, bytes 236 to 239 must be written as zero and
  // the rest must come back as they were read.
  int reencode_byte;  // the cleared re-encode count, -1 when nothing is written back
  // Text that must appear on stdout when a choice is adjusted rather than refused; null skips the
  // check.
  const char* message = nullptr;
};

// At 60 fps: A = 2048, B = 4096, C = 6144, D = 10240, E = 1024.
const Case kCases[] = {
    {"h265_1080p_cbr", QV_PT_H265, PIC_1080P, 0, 0, 0, 11, {60, 1, 60, 60, 5120}, 1555200, 0, 236},
    {"h264_1080p_cbr", QV_PT_H264, PIC_1080P, 0, 0, 0, 1, {60, 1, 60, 60, 6144}, 1555200, 0, 236},
    {"mjpeg_1080p_cbr", QV_PT_MJPEG, PIC_1080P, 0, 0, 0, 8, {1, 60, 60, 6144}, 8355840, 0, -1},
    {"h264_4000x3000_cbr",
     QV_PT_H264,
     PIC_4000X3000,
     0,
     0,
     0,
     1,
     {60, 1, 60, 60, 22528},
     9000000,
     0,
     236},
    {"h264_7680x4320_cbr",
     QV_PT_H264,
     PIC_7680X4320,
     0,
     0,
     0,
     1,
     {60, 1, 60, 60, 20480},
     24883200,
     0,
     236},
    {"h264_4000x3000_vbr",
     QV_PT_H264,
     PIC_4000X3000,
     1,
     0,
     0,
     2,
     {60, 1, 60, 60, 20480},
     9000000,
     0,
     224},
    {"h264_7680x4320_avbr",
     QV_PT_H264,
     PIC_7680X4320,
     2,
     0,
     0,
     3,
     {60, 1, 60, 60, 30720},
     24883200,
     0,
     -1},
    {"h265_4k_cbr",
     QV_PT_H265,
     PIC_3840X2160,
     0,
     0,
     0,
     11,
     {60, 1, 60, 60, 11264},
     6220800,
     0,
     236},
    {"h265_4k_vbr",
     QV_PT_H265,
     PIC_3840X2160,
     1,
     0,
     0,
     12,
     {60, 1, 60, 60, 15360},
     6220800,
     0,
     224},
    {"h264_720x480_qvbr",
     QV_PT_H264,
     PIC_D1_NTSC,
     4,
     0,
     0,
     4,
     {60, 1, 60, 60, 2048},
     259200,
     0,
     -1},
    {"h264_640x360_cbr", QV_PT_H264, PIC_360P, 0, 0, 0, 1, {60, 1, 60, 60, 3072}, 172800, 0, 236},
    {"h265_640x360_cbr_other",
     QV_PT_H265,
     PIC_360P,
     0,
     0,
     0,
     11,
     {60, 1, 60, 60, 6144},
     172800,
     0,
     236},
    {"h265_1080p_cvbr",
     QV_PT_H265,
     PIC_1080P,
     3,
     0,
     0,
     15,
     {60, 1, 60, 60, 6144, 1, 1, 6144, 1024},
     1555200,
     0,
     -1},
    {"h264_other_cvbr",
     QV_PT_H264,
     PIC_1280X1024,
     3,
     0,
     0,
     5,
     {60, 1, 60, 60, 28672, 1, 1, 19456, 5120},
     983040,
     0,
     -1},
    {"h265_720p_qpmap", QV_PT_H265, PIC_720P, 5, 0, 0, 17, {60, 1, 60, 60, 0}, 691200, 0, -1},
    {"h264_720p_fixqp", QV_PT_H264, PIC_720P, 6, 0, 0, 6, {60, 60, 60, 25, 30, 32}, 691200, 0, -1},
    {"mjpeg_1080p_vbr", QV_PT_MJPEG, PIC_1080P, 1, 0, 0, 9, {1, 60, 5, 6144}, 8355840, 0, -1},
    {"mjpeg_720x480_avbr",
     QV_PT_MJPEG,
     PIC_D1_NTSC,
     2,
     0,
     0,
     9,
     {1, 60, 5, 3072},
     1382400,
     0,
     -1,
     "mjpege not support AVBR, so change rcmode to VBR!"},
    {"mjpeg_4k_fixqp", QV_PT_MJPEG, PIC_3840X2160, 6, 0, 0, 10, {60, 60, 95}, 33177600, 0, -1},
    {"jpeg_1080p", QV_PT_JPEG, PIC_1080P, 0, 0, 0, 0, {}, 8355840, 0, -1},
    {"h264_bipredb_baseline",
     QV_PT_H264,
     PIC_1080P,
     0,
     4,
     0,
     1,
     {60, 1, 60, 60, 6144},
     1555200,
     1,
     236,
     "H.264 base profile not support BIPREDB, so change profile to main profile!"},
    {"h265_bipredb_keeps_profile",
     QV_PT_H265,
     PIC_1080P,
     0,
     4,
     0,
     11,
     {60, 1, 60, 60, 5120},
     1555200,
     0,
     236},
    {"h265_smartp_stats_time",
     QV_PT_H265,
     PIC_1080P,
     1,
     2,
     0,
     12,
     {60, 1, 60, 60, 6144},
     1555200,
     0,
     224},
};

class SampleVencTableTest : public qvtest::SimTest, public ::testing::WithParamInterface<Case> {};

// Creates channel 0 from one row, then compares three views of the result: the fields written back
// into p, the attributes read back from the channel, and the rate-control writes in the command
// log.
TEST_P(SampleVencTableTest, ChoicesBecomeTheChannelAttributes) {
  const Case& c = GetParam();
  venc_demo_chn_param p{};
  p.frame_rate = 30;  // overwritten
  p.gop = 25;
  p.pic_size = c.pic;
  p.profile = c.profile;
  p.codec_word = 0x1234;
  // The GOP record has to be filled before the create, because the channel is later expected to
  // carry the very bytes of p.gop_attr.
  ASSERT_EQ(sample_comm_venc_get_gop_attr(c.gop_mode, &p.gop_attr), 0);
  p.payload = c.payload;
  p.rc_mode = c.choice;

  // The driver's advanced rate-control record, with every re-encode count set.
  std::vector<uint8_t> rc_fill(sizeof(qv_venc_rc_param), 0x03);
  // Answers the read of the advanced record with bytes of 3, so every 32-bit word reads 0x03030303
  // and a cleared word stands out. It must be in place before the create, which is where the read
  // happens.
  sim::control::inject(kVenc, kGetRcParam, 0, 1, rc_fill);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(sample_comm_venc_create(0, &p), 0);
  const std::string out = captured_stdout();
  if (c.message != nullptr) {
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }

  // The create writes into its argument: the 30 and 25 set above both come back as 60, and
  // stats_time, width and height, left at zero, are filled in.
  EXPECT_EQ(p.frame_rate, 60u);
  EXPECT_EQ(p.gop, 60u);
  EXPECT_EQ(p.stats_time, 1u);
  qv_size size{};
  ASSERT_EQ(sample_comm_sys_get_pic_size(c.pic, &size), 0);
  EXPECT_EQ(p.width, size.width);
  EXPECT_EQ(p.height, size.height);

  qv_venc_chn_attr a{};
  ASSERT_EQ(wz_mpi_venc_get_chn_attr(0, &a), 0);
  EXPECT_EQ(a.venc_attr.payload_type, c.payload);
  EXPECT_EQ(a.venc_attr.max_pic_width, size.width);
  EXPECT_EQ(a.venc_attr.pic_height, size.height);
  EXPECT_EQ(a.venc_attr.buf_size, c.buf_size);
  EXPECT_EQ(a.venc_attr.profile, c.want_profile);
  EXPECT_EQ(a.venc_attr.by_frame, 1u);
  // Just these two payloads take the codec word and the GOP record. For JPEG and MJPEG both must
  // arrive as zeros even though p carries values for them.
  const bool h26x = c.payload == QV_PT_H264 || c.payload == QV_PT_H265;
  EXPECT_EQ(a.venc_attr.codec.words[0], h26x ? 0x1234u : 0u);
  EXPECT_EQ(a.venc_attr.codec.words[1], h26x ? 70u : 0u);
  EXPECT_EQ(a.rc_attr.rc_mode, c.rc_mode);
  std::vector<uint32_t> words(c.rc_words);
  // Pads to the nine words compared below. {60, 1, 60, 60, 6144} gains four zeros, so a stray
  // value behind the mode's own words fails the row.
  words.resize(9, 0);
  EXPECT_EQ(std::vector<uint32_t>(a.rc_attr.mode.words, a.rc_attr.mode.words + 9), words);
  if (h26x) {
    EXPECT_EQ(a.gop_attr.gop_mode, c.gop_mode);
    EXPECT_EQ(std::memcmp(&a.gop_attr, &p.gop_attr, sizeof a.gop_attr), 0);
  } else {
    const qv_venc_gop_attr zero{};
    EXPECT_EQ(std::memcmp(&a.gop_attr, &zero, sizeof zero), 0);
  }

  // Collects the payload of each set command, so the number of write-backs can be checked as well
  // as their bytes.
  std::vector<std::vector<uint8_t>> written;
  for (const auto& e : sim::control::commands_of(kVenc)) {
    if (e.cmd == kSetRcParam) written.push_back(e.in);
  }
  if (c.reencode_byte < 0) {
    EXPECT_TRUE(written.empty());
  } else {
    ASSERT_EQ(written.size(), 1u);
    // The expected record is the injected one with a single four-byte count zeroed. Comparing the
    // whole vector shows that the set was a read, one change and a write, with no other field
    // disturbed.
    std::vector<uint8_t> want(rc_fill);
    std::memset(want.data() + c.reencode_byte, 0, 4);
    EXPECT_EQ(written[0], want);
  }
  EXPECT_EQ(sample_comm_venc_stop(0), 0);
}

// The row name becomes part of the test name, so it has to be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SampleVencTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SampleVencTest = qvtest::SimTest;

// Feeds in combinations that the set-up code must turn down and checks the return code, the
// specific message and the outer failure message. The closing check on the log covers the whole
// test.
TEST_F(SampleVencTest, RefusedChoicesCreateNothing) {
  struct Refusal {
    uint32_t payload, choice;
    int32_t ret;
    const char* message = nullptr;
  };
  // An unknown payload returns a driver-style code, while a bad rate-control choice returns -1.
  // Choice 7 is one past the highest accepted in the table, and 0xFFFFFFFF is printed as a signed
  // -1. MJPEG refuses 3 and 5, whereas its choice 2 is changed to another mode and accepted.
  for (Refusal r : {Refusal{0, 0, static_cast<int32_t>(0xA008800Cu), "can't support this type (0)"},
                    Refusal{QV_PT_H264, 7, -1, "rc_mode(7) not support"},
                    Refusal{QV_PT_H265, 0xFFFFFFFFu, -1, "rc_mode(-1) not support"},
                    Refusal{QV_PT_MJPEG, 3, -1, "can't support other mode(3)"},
                    Refusal{QV_PT_MJPEG, 5, -1, "can't support other mode(5)"}}) {
    SCOPED_TRACE(r.message);
    venc_demo_chn_param p{};
    p.pic_size = PIC_1080P;
    p.payload = r.payload;
    p.rc_mode = r.choice;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sample_comm_venc_create(0, &p), r.ret);
    const std::string out = captured_stdout();
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_NE(out.find("venc_channel_param_init failed!"), std::string::npos);
  }
  venc_demo_chn_param p{};
  p.pic_size = PIC_BUTT;
  p.payload = QV_PT_H265;
  EXPECT_EQ(sample_comm_venc_create(0, &p), -1);
  // No command at all may have reached the encoder, so the refusals, including the bad picture
  // size, have to happen before the device is used.
  EXPECT_TRUE(sim::control::commands_of(kVenc).empty());
}

// Checks the preset words for the supported GOP modes, and that an unsupported mode leaves the
// caller's mode field alone.
TEST_F(SampleVencTest, GopPresets) {
  struct Preset {
    uint32_t mode;
    std::vector<int32_t> words;
  };
  // The words are signed, as the -2 of mode 4 shows. Mode 0 sets just the first word, so the 77
  // placed in the other two beforehand must survive.
  for (const Preset& pr : {Preset{1, {3, 2, 4}}, Preset{2, {90, 4, 2}}, Preset{4, {2, -2, 3}},
                           Preset{0, {2, 77, 77}}}) {
    qv_venc_gop_attr g{};
    g.gop_mode = 99;
    g.mode.words[0] = g.mode.words[1] = g.mode.words[2] = 77;
    ASSERT_EQ(sample_comm_venc_get_gop_attr(pr.mode, &g), 0);
    EXPECT_EQ(g.gop_mode, pr.mode);
    EXPECT_EQ(std::vector<int32_t>(g.mode.words, g.mode.words + 3), pr.words) << pr.mode;
  }
  for (uint32_t bad : {3u, 5u, 0xFFFFFFFFu}) {
    qv_venc_gop_attr g{};
    g.gop_mode = 99;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sample_comm_venc_get_gop_attr(bad, &g), -1);
    EXPECT_NE(captured_stdout().find("not support the gop mode !"), std::string::npos);
    // The 99 set beforehand is still there, so the mode is validated before it is stored.
    EXPECT_EQ(g.gop_mode, 99u);
  }
}

// Leaves rc_mode at 0. The first table row shows that this choice makes H.265 write the re-encode
// count back, and the failure test below needs that write so its injected refusal is reached.
venc_demo_chn_param h265_1080p() {
  venc_demo_chn_param p{};
  p.pic_size = PIC_1080P;
  p.payload = QV_PT_H265;
  p.codec_word = 1;
  sample_comm_venc_get_gop_attr(0, &p.gop_attr);
  return p;
}

// Refuses one command at a time and checks that the channel is gone afterwards. Reading the
// channel's attributes serves as the probe: it fails once the channel has been destroyed.
TEST_F(SampleVencTest, FailuresAfterCreateDestroyTheChannel) {
  // The start command refused: the channel must not stay behind half set up.
  venc_demo_chn_param p = h265_1080p();
  sim::control::inject(kVenc, kStartChn, static_cast<int>(0xA008800Du));
  // The caller sees -1 here, not the injected driver code.
  EXPECT_EQ(sample_comm_venc_start(0, &p), -1);
  qv_venc_chn_attr a{};
  EXPECT_NE(wz_mpi_venc_get_chn_attr(0, &a), 0);
  // The injected refusal applied once, so the same channel number and parameters now work, which
  // also shows that nothing of the failed attempt is in the way.
  ASSERT_EQ(sample_comm_venc_start(0, &p), 0);
  ASSERT_EQ(sample_comm_venc_stop(0), 0);

  // The re-encode switch refused.
  sim::control::inject(kVenc, kSetRcParam, static_cast<int>(0xA0088007u));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sample_comm_venc_create(1, &p), -1);
  EXPECT_NE(captured_stdout().find("SetRcParam failed!"), std::string::npos);
  EXPECT_NE(wz_mpi_venc_get_chn_attr(1, &a), 0);

  // The create itself refused: its code comes back.
  sim::control::inject(kVenc, mpi::ioc_w<qv_venc_chn_attr>('E', 0), static_cast<int>(0xA0088014u));
  ::testing::internal::CaptureStdout();
  // Unlike the two failures above, a refused create passes the driver's code through unchanged.
  EXPECT_EQ(sample_comm_venc_create(1, &p), static_cast<int32_t>(0xA0088014u));
  EXPECT_NE(captured_stdout().find("wz_mpi_venc_create_chn [1] failed with 0xa0088014! ==="),
            std::string::npos);
}

// The two stop helpers treat a refused stop command differently, and both behaviours are fixed
// here. The ordinary one goes on to destroy the channel and reports success; the snapshot one
// returns early and keeps it.
TEST_F(SampleVencTest, StopDestroysAfterAFailedStopAndSnapStopDoesNot) {
  const uint32_t stop_cmd = mpi::ioc_none('E', 3);
  venc_demo_chn_param p = h265_1080p();
  ASSERT_EQ(sample_comm_venc_start(0, &p), 0);
  sim::control::inject(kVenc, stop_cmd, static_cast<int>(0xA008800Du));
  EXPECT_EQ(sample_comm_venc_stop(0), 0);
  qv_venc_chn_attr a{};
  EXPECT_NE(wz_mpi_venc_get_chn_attr(0, &a), 0);
  EXPECT_EQ(sample_comm_venc_stop(0), -1);  // nothing left to destroy

  const qv_size size{640, 480};
  // The last argument arrives as dcf_flag. The buffer is two bytes per pixel, 640 * 480 * 2 =
  // 614400, not the four used by the JPEG row of the table.
  ASSERT_EQ(sample_comm_venc_snap_start(2, &size, 1), 0);
  ASSERT_EQ(wz_mpi_venc_get_chn_attr(2, &a), 0);
  EXPECT_EQ(a.venc_attr.payload_type, static_cast<uint32_t>(QV_PT_JPEG));
  EXPECT_EQ(a.venc_attr.buf_size, 640u * 480u * 2u);
  EXPECT_EQ(a.venc_attr.codec.jpeg.dcf_flag, 1u);
  sim::control::inject(kVenc, stop_cmd, static_cast<int>(0xA008800Du));
  // Returns before the destroy, so the channel can still be read and a second call, with the
  // injected refusal used up, finishes the job.
  EXPECT_EQ(sample_comm_venc_snap_stop(2), -1);
  EXPECT_EQ(wz_mpi_venc_get_chn_attr(2, &a), 0);  // kept
  EXPECT_EQ(sample_comm_venc_snap_stop(2), 0);
  EXPECT_NE(wz_mpi_venc_get_chn_attr(2, &a), 0);
}

// The conversion works in place: separate U and V planes become V, U byte pairs across the same
// memory. For 2x2 the two bytes 0x10, 0x80 become 0x80, 0x10.
TEST(SampleVencPlanToSemi, InterleavesVuPairsAcrossBothPlanes) {
  // 6x6 gives nine samples per plane, an odd count, so pair 4 straddles the old boundary: its V
  // lands in byte 8, the last of the U plane, and its U in byte 9, the first of the V plane. At
  // most 12 samples occur, so the two value ranges stay apart.
  for (int32_t w : {8, 6, 2}) {
    for (int32_t h : {4, 6, 2}) {
      const size_t n = static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2);
      std::vector<uint8_t> planes(2 * n);  // U plane, then V plane right behind it
      for (size_t i = 0; i < n; ++i) {
        planes[i] = static_cast<uint8_t>(0x10 + i);      // U
        planes[n + i] = static_cast<uint8_t>(0x80 + i);  // V
      }
      ASSERT_EQ(sample_comm_venc_plan_to_semi(planes.data(), w, planes.data() + n, h), 0);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(planes[2 * i], 0x80 + i) << w << "x" << h << " pair " << i;
        EXPECT_EQ(planes[2 * i + 1], 0x10 + i) << w << "x" << h << " pair " << i;
      }
    }
  }
}

}  // namespace
