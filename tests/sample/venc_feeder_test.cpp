// The frame feeders, the region-of-interest painter and the scalable-coding set-up, against the
// simulated camera, processing unit and encoder.
#include "sample/common/sample_comm_venc_feeder.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "mpi/mmz_records.h"
#include "mpi/venc_records.h"
#include "mpi/vpss_records.h"
#include "qv_bind.h"
#include "qv_vb.h"
#include "qv_vi.h"
#include "qv_vpss.h"
#include "sample/common/sample_comm_venc_stream.h"
#include "sim/control.h"
#include "support/in_temp_dir.h"
#include "support/sim_test.h"
#include "support/udp_loopback.h"
#include "support/venc_support.h"
#include "support/video_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The expected sizes fit a picture cut into cells. For 1920x1080 the QP map holds 1920/16 = 120
// columns rounded up to 128, times 68 rows, which gives 8704 bytes. At 3840 wide, 240 cells of two
// bits take 60 bytes, rounded up to a stride of 64. A side of 30001 must give zeros, and so must a
// codec that has no map of that kind.
TEST(VencFeederMapsTest, MapSizesFollowTheCodecAndThePicture) {
  const struct {
    uint32_t payload, w, h;
    uint32_t qp, skip, stride, rows;
  } cases[] = {
      {QV_PT_H265, 1920, 1080, 8704, 1088, 0, 0},     {QV_PT_H264, 1920, 1080, 8704, 4352, 0, 0},
      {QV_PT_H265, 720, 480, 48 * 30, 16 * 15, 0, 0}, {QV_PT_MJPEG, 3840, 2160, 0, 0, 64, 135},
      {QV_PT_JPEG, 720, 480, 0, 0, 16, 30},           {QV_PT_H264, 30001, 1080, 0, 0, 0, 0},
      {QV_PT_MJPEG, 1920, 30001, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.payload << " " << c.w << "x" << c.h);
    // The outputs start at 1, so an expected 0 proves that the functions store a zero rather than
    // leave the variable alone.
    uint32_t qp = 1, skip = 1, stride = 1, rows = 1;
    sample_comm_venc_qpmap_sizes(c.payload, c.w, c.h, &qp, &skip);
    sample_comm_venc_roimap_dims(c.payload, c.w, c.h, &stride, &rows);
    EXPECT_EQ(qp, c.qp);
    EXPECT_EQ(skip, c.skip);
    EXPECT_EQ(stride, c.stride);
    EXPECT_EQ(rows, c.rows);
  }
}

// A map of rows x stride bytes followed by guard bytes that must stay untouched.
struct GuardedMap {
  // The fill 0x22 sets the two-bit cells of a byte to 2, 0, 2, 0 from the low end, so a painter
  // that clears or overwrites a neighbouring cell changes the byte. The 64 guard bytes hold
  // another value and catch writes past the last row.
  GuardedMap(uint32_t stride, uint32_t rows) : stride(stride), rows(rows) {
    bytes.assign(size_t{stride} * rows, 0x22);
    bytes.resize(bytes.size() + 64, 0xAA);
  }
  uint8_t at(uint32_t row, uint32_t col) const { return bytes[size_t{row} * stride + col]; }
  bool guard_intact() const {
    return std::all_of(bytes.begin() + size_t{stride} * rows, bytes.end(),
                       [](uint8_t b) { return b == 0xAA; });
  }
  uint32_t stride, rows;
  std::vector<uint8_t> bytes;
};

TEST(VencRoiPainterTest, RegionsPaintTheirCellsAndNothingElse) {
  struct Expect {
    uint32_t row, col;
    uint8_t value;
  };
  // A cell is 16x16 pixels and takes two bits, lowest bits first. In the second case x = 32 and
  // width 96 select cells 2 to 7, so byte 0 keeps its low half and becomes 0xF2, while byte 1
  // becomes 0xFF. In the last case x = 960 is cell 60 in byte 15; the region would run on to byte
  // 18 and row 5, but the map ends at byte 15 and row 3.
  const struct {
    const char* name;
    qv_rect rect;
    uint32_t level;
    uint32_t stride, rows;
    std::vector<Expect> expect;  // bytes that differ from 0x22 in the painted rows
    uint32_t first_row, row_count;
  } cases[] = {
      {"4K region at the origin",
       {0, 0, 160, 160},
       0,
       64,
       135,
       {{0, 0, 0x00}, {0, 1, 0x00}, {0, 2, 0x20}},
       0,
       10},
      {"part of the first byte and all of the second",
       {32, 16, 96, 32},
       3,
       64,
       135,
       {{0, 0, 0xF2}, {0, 1, 0xFF}},
       1,
       2},
      {"whole bytes only leave the next byte alone",
       {64, 0, 128, 16},
       1,
       16,
       4,
       {{0, 1, 0x55}, {0, 2, 0x55}},
       0,
       1},
      {"beyond the stride and the rows is left out",
       {960, 32, 256, 64},
       3,
       16,
       4,
       {{0, 15, 0xFF}},
       2,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedMap map(c.stride, c.rows);
    sample_venc_process_jpeg_roi(map.bytes.data(), &c.rect, c.level, c.stride, c.rows);
    EXPECT_TRUE(map.guard_intact());
    for (uint32_t r = 0; r < c.rows; ++r) {
      const bool painted = r >= c.first_row && r < c.first_row + c.row_count;
      for (uint32_t col = 0; col < c.stride; ++col) {
        uint8_t want = 0x22;
        // Entries are matched by column, so each value has to appear in all the painted rows of
        // its case; columns without an entry must still hold the fill.
        for (const auto& e : c.expect) {
          if (painted && e.col == col) want = e.value;
        }
        // A fatal check keeps a wrong map from printing thousands of mismatches; it also ends the
        // test, so later cases do not run.
        ASSERT_EQ(map.at(r, col), want) << "row " << r << " byte " << col;
      }
    }
  }
}

// ---- Against the simulated chip ----

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 180;
const char kVenc[] = "/dev/venc";

// The feeder takes pictures from the processing group and hands them to encoder channel 0 with map
// addresses attached. The tests do not hook into the feeder: they read back the commands the
// simulated devices recorded, and look up the map bytes in simulated physical memory.
class VencFeederTest : public qvtest::SimTest {
 protected:
  // Camera channel 0 into processing group 0, whose channel 0 the feeder takes frames from.
  void start_video() {
    qvtest::start_pools(12, kW * kH * 2);
    qvtest::start_vi(0, kW, kH);
    qv_vpss_grp_attr grp = qvtest::vpss_grp_attr(kW, kH);
    // A failed ASSERT in a helper returns from the helper alone, so the calling test carries on
    // without a working source and fails again further down.
    ASSERT_EQ(qv_mpi_vpss_create_grp(0, &grp), 0);
    qv_vpss_chn_attr chn = qvtest::vpss_chn_attr(kW, kH);
    ASSERT_EQ(qv_mpi_vpss_set_chn_attr(0, 0, &chn), 0);
    ASSERT_EQ(qv_mpi_vpss_enable_chn(0, 0), 0);
    ASSERT_EQ(qv_mpi_vpss_start_grp(0), 0);
    const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, vpss{QV_MOD_ID_VPSS, 0, 0};
    ASSERT_EQ(qv_mpi_sys_bind(&vi, &vpss), 0);
  }
  static void start_venc(uint32_t payload) {
    const qv_venc_chn_attr attr = qvtest::venc_attr(payload, kW, kH, 0, 60, 1024);
    ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
    qv_venc_recv_pic_param recv{-1};
    ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);
  }
  // The frames sent so far, once there are at least n (emulated runs encode slowly).
  static std::vector<mpi::venc_kernel_frame> frames_sent_at_least(size_t n) {
    // The steady clock keeps the limit at 60 seconds even if the system time is changed during the
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto sent = frames_sent();
    while (sent.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sent = frames_sent();
    }
    // After the deadline this may hold fewer than n frames, so callers must check the size before
    // they index the result.
    return sent;
  }
  static std::vector<mpi::venc_kernel_frame> frames_sent() {
    std::vector<mpi::venc_kernel_frame> out;
    for (const auto& e : sim::control::commands_of(kVenc)) {
      // Sends that the encoder refused are left out, so positions in the result count accepted
      // frames and can be compared with the feeder's slot sequence.
      if (e.cmd != mpi::venc_cmd::send_frame_ex || e.answer != 0) continue;
      mpi::venc_kernel_frame k;
      // The recorded input is a plain byte buffer, so the record is copied out instead of being
      // read through a cast pointer. This relies on the command carrying at least a whole record.
      std::memcpy(&k, e.in.data(), sizeof k);
      out.push_back(k);
    }
    return out;
  }
  qvtest::InTempDir dir_;  // for the stream files of the channels the feeders start
};

// Three channels are too many for either feeder, yet both starts return 0. The refusal shows in
// the printed lines and in the absence of any command to the processing unit.
TEST_F(VencFeederTest, MoreThanTwoChannelsEndEitherFeederAtOnce) {
  const int32_t chns[3] = {0, 1, 2};
  const qv_size sizes[3] = {{kW, kH}, {kW, kH}, {kW, kH}};
  const qv_venc_jpeg_roi_attr roi[3] = {};
  CaptureStdout();
  ASSERT_EQ(sample_comm_venc_qpmap_send_frame(0, chns, chns, 3, sizes), 0);
  ASSERT_EQ(sample_comm_venc_send_roimap_frame(0, chns, chns, 3, sizes, roi), 0);
  // The feeders work in the background, so they get time to reach their channel check before the
  // stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sample_comm_venc_stop_send_qpmap_frame(), 0);
  EXPECT_EQ(sample_comm_venc_stop_send_roimap_frame(), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Current func'sample_comm_qpmap_send_frame_proc' not support Venc "
                             "channal num(3) > 2"));
  EXPECT_THAT(out, HasSubstr("Current not support venc channal num(3) > 2"));
  EXPECT_TRUE(qvtest::command_words("/dev/vpss").empty());
}

TEST_F(VencFeederTest, QpMapFramesGoOutWithTheirSideDataInEightSlots) {
  // The receiver is set up before the stream thread starts, so the first datagrams already have a
  // listener.
  qvtest::LoopbackReceiver rx;
  start_video();
  start_venc(QV_PT_H265);
  const int32_t chn[] = {0};
  const qv_size size[] = {{kW, kH}};
  // The stream reader runs before the first picture is fed, so encoded data is drained from the
  // start.
  ASSERT_EQ(sample_comm_venc_start_get_stream(chn, 1), 0);
  // Frames that could not be taken use no slot.
  sim::control::inject("/dev/vpss", mpi::kVpssGetChnFrame, static_cast<int>(0xA0078016u), 3);
  CaptureStdout();
  ASSERT_EQ(sample_comm_venc_qpmap_send_frame(0, chn, chn, 1, size), 0);
  uint32_t qp_size, skip_size;
  sample_comm_venc_qpmap_sizes(QV_PT_H265, kW, kH, &qp_size, &skip_size);
  {
    // Ten frames are more than the eight slots, so frames 8 and 9 must show the return to slots 0
    // and 1.
    const auto running = frames_sent_at_least(10);
    ASSERT_GE(running.size(), 10u);
    // The map bytes are examined while the feeder still runs, because its buffers are freed when
    // it ends.
    const auto* qp = sim::control::phys().at<uint8_t>(running.back().qpmap_phys_addr);
    const auto* skip = sim::control::phys().at<uint8_t>(running.back().skip_weight_phys_addr);
    EXPECT_TRUE(std::all_of(qp, qp + qp_size, [](uint8_t b) { return b == 0x5E; }));
    EXPECT_TRUE(std::all_of(skip, skip + skip_size, [](uint8_t b) { return b == 0x66; }));
  }
  EXPECT_EQ(sample_comm_venc_stop_send_qpmap_frame(), 0);
  // Pictures already handed over get time to be encoded and sent before the stream thread is told
  // to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sample_comm_venc_stop_get_stream(1), 0);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("QV_MPI_VPSS_GetChnFrame err:0xa0078016"));

  qv_vpss_chn_attr attr{};
  ASSERT_EQ(qv_mpi_vpss_get_chn_attr(0, 0, &attr), 0);
  EXPECT_EQ(attr.depth, 3u);
  // The list is read again after the stop, so it also covers frames sent since the first ten were
  // seen.
  const auto sent = frames_sent();
  ASSERT_GE(sent.size(), 10u);
  std::set<uint32_t> qp_slots;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& k = sent[i];
    EXPECT_EQ(k.milli_sec, -1);
    const uint32_t words[8] = {k.flag,         k.qpmap_valid,       k.qpmap_phys_addr,
                               k.blk_qp,       k.skip_weight_valid, k.skip_weight_phys_addr,
                               k.roimap_valid, k.roimap_phys_addr};
    // The two addresses are compared with themselves here because they change from frame to frame;
    // the slot checks below pin them down. The remaining words are the same for each frame, with
    // the region map switched off.
    const uint32_t want[8] = {1, 1, k.qpmap_phys_addr, 30, 1, k.skip_weight_phys_addr, 0, 0};
    EXPECT_TRUE(std::equal(words, words + 8, want)) << "frame " << i;
    // Slot s of each buffer, s advancing by one per frame over eight slots.
    const uint32_t slot = static_cast<uint32_t>(i % 8);
    // Offsets are taken from the first frame: frame 7 must lie seven maps above it, and frame 8
    // must have the same address again. The subtraction is unsigned, so an address below the first
    // one turns into a huge number and fails.
    EXPECT_EQ(k.qpmap_phys_addr - sent[0].qpmap_phys_addr, slot * qp_size) << "frame " << i;
    EXPECT_EQ(k.skip_weight_phys_addr - sent[0].skip_weight_phys_addr, slot * skip_size);
    qp_slots.insert(k.qpmap_phys_addr);
  }
  // With ten or more frames the minimum is 8, so exactly eight different map addresses must have
  // been used.
  EXPECT_EQ(qp_slots.size(), std::min<size_t>(sent.size(), 8));
  const auto datagrams = rx.take(200);
  EXPECT_FALSE(datagrams.empty());
  // The maps went back to the memory zone when the feeder ended.
  EXPECT_FALSE(sim::control::phys().allocated(sent[0].qpmap_phys_addr, 1));
}

TEST_F(VencFeederTest, RoiMapFramesCarryThePaintedMapOfTheirChannel) {
  qvtest::LoopbackReceiver rx;
  start_video();
  start_venc(QV_PT_MJPEG);
  const int32_t chn[] = {0};
  const qv_size size[] = {{kW, kH}};
  qv_venc_jpeg_roi_attr roi[1] = {};
  roi[0].enable = 1;
  roi[0].level = 1;
  // The region starts at cell 4 and row 2 and spans 8 cells by 4 rows, that is bytes 1 and 2 of
  // rows 2 to 5.
  roi[0].rect = {64, 32, 128, 64};
  ASSERT_EQ(sample_comm_venc_start_get_stream(chn, 1), 0);
  ASSERT_EQ(sample_comm_venc_send_roimap_frame(0, chn, chn, 1, size, roi), 0);
  const auto during = frames_sent_at_least(3);
  ASSERT_GE(during.size(), 3u);
  // The address is kept from the first frame for two later checks: that all frames share one map,
  // unlike the rotating QP slots, and that the map is freed after the stop.
  const uint32_t map_phys = during[0].roimap_phys_addr;
  uint32_t stride, rows;
  sample_comm_venc_roimap_dims(QV_PT_MJPEG, kW, kH, &stride, &rows);
  const auto* map = sim::control::phys().at<uint8_t>(map_phys);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t b = 0; b < stride; ++b) {
      const bool in = r >= 2 && r < 6 && (b == 1 || b == 2);
      // Level 1 in all four cells of a byte reads 01 01 01 01, which is 0x55; bytes outside the
      // region keep the feeder's own background of 0x22.
      ASSERT_EQ(map[r * stride + b], in ? 0x55 : 0x22) << "row " << r << " byte " << b;
    }
  }
  EXPECT_EQ(sample_comm_venc_stop_send_roimap_frame(), 0);
  EXPECT_EQ(sample_comm_venc_stop_get_stream(1), 0);
  for (const auto& k : frames_sent()) {
    EXPECT_EQ(k.roimap_valid, 1u);
    EXPECT_EQ(k.roimap_phys_addr, map_phys);
    // The terms are unsigned flags and an address, so one comparison of their sum with 0 covers
    // all four.
    EXPECT_EQ(k.qpmap_valid + k.skip_weight_valid + k.flag + k.qpmap_phys_addr, 0u);
  }
  EXPECT_FALSE(rx.take(200).empty());
  EXPECT_FALSE(sim::control::phys().allocated(map_phys, 1));
}

TEST_F(VencFeederTest, ScalableCodingRecordsAreFilledAsTheDriverExpects) {
  start_venc(QV_PT_H265);
  qv_venc_svc_region region;
  // The record is filled with a pattern first, so fields the function leaves alone can be told
  // from fields it sets to zero.
  std::memset(&region, 0x7A, sizeof region);
  ASSERT_EQ(sample_comm_venc_set_region(0x1122334455667788ull, 0, &region), 0);
  auto cmds = sim::control::commands_of(kVenc);
  ASSERT_EQ(cmds.back().cmd, 0x42984541u);
  qv_venc_svc_region sent;
  std::memcpy(&sent, cmds.back().in.data(), sizeof sent);
  EXPECT_EQ(sent.count, 5u);
  // The channel was created at 320x180, so these two values do not come from its picture size.
  EXPECT_EQ(sent.base_width, 640u);
  EXPECT_EQ(sent.base_height, 480u);
  const uint32_t rects[5][4] = {{32, 32, 32, 32},
                                {96, 96, 64, 64},
                                {128, 128, 96, 96},
                                {192, 192, 96, 96},
                                {256, 256, 64, 64}};
  const uint32_t levels[5] = {0, 3, 4, 1, 2};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(static_cast<uint32_t>(sent.rect[k].x), rects[k][0]);
    EXPECT_EQ(static_cast<uint32_t>(sent.rect[k].y), rects[k][1]);
    EXPECT_EQ(sent.rect[k].width, rects[k][2]);
    EXPECT_EQ(sent.rect[k].height, rects[k][3]);
    EXPECT_EQ(sent.level[k], levels[k]);
  }
  EXPECT_EQ(sent.rect[5].width, 0x7A7A7A7Au);  // the rest as the caller left it
  // The 64-bit first argument must arrive unchanged; its bytes all differ, so a lost or swapped
  // half would show.
  EXPECT_EQ(sent.word, 0x1122334455667788ull);

  // The parameters go out even when reading them failed.
  qv_venc_svc_param param;
  std::memset(&param, 0xEE, sizeof param);
  // The read of the parameters is made to fail once, so what goes out below comes from the
  // caller's record and the function's own settings.
  sim::control::inject(kVenc, 0x801C4543u, -1);
  CaptureStdout();
  sample_comm_venc_set_svc_param(0, &param);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("Set wz_mpi_venc_set_svc_param failed for"));
  cmds = sim::control::commands_of(kVenc);
  ASSERT_EQ(cmds.back().cmd, 0x401C4544u);
  // The three 0xEE bytes at offsets 21 to 23 are left from the fill above, which shows that the
  // function does not touch them; the other 25 bytes are its own values.
  const std::vector<uint8_t> want = {2, 4, 0, 62, 58, 0, 94, 94,   0,    1,    2, 0, 0, 0,
                                     0, 0, 0, 0,  2,  6, 0,  0xEE, 0xEE, 0xEE, 1, 0, 0, 0};
  EXPECT_EQ(cmds.back().in, want);
}

// Channel 0 is set up before channel 5 turns out not to exist, so the feeder has to give back what
// it already holds. No video source is started, because the feeder must end before it asks for a
// picture.
TEST_F(VencFeederTest, AnUnreadableChannelEndsTheFeederWithItsMapsFreed) {
  start_venc(QV_PT_H265);
  const int32_t vpss[] = {0, 1};
  const int32_t venc[] = {0, 5};  // channel 5 was never created
  const qv_size sizes[] = {{kW, kH}, {kW, kH}};
  CaptureStdout();
  ASSERT_EQ(sample_comm_venc_qpmap_send_frame(0, vpss, venc, 2, sizes), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sample_comm_venc_stop_send_qpmap_frame(), 0);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("wz_mpi_venc_get_chn_attr err:0x"));
  int allocs = 0, frees = 0;
  for (const auto& e : sim::control::commands_of("/dev/mmz_userdev")) {
    // Each comparison adds 1 or 0, and requests that the memory device refused count on neither
    // side.
    allocs += e.cmd == mpi::kMmzAlloc && e.answer == 0;
    frees += e.cmd == mpi::kMmzFree && e.answer == 0;
  }
  EXPECT_EQ(allocs, 2);  // channel 0's two buffers
  EXPECT_EQ(frees, allocs);
  EXPECT_TRUE(qvtest::command_words("/dev/vpss").empty());
}

}  // namespace
