/*
 * Exercises the qv_mpi_vda_* calls on a simulated /dev/vda, from argument checks and command words
 * up to motion and occlusion results computed from real pictures. A channel is created, its result
 * memory is mapped through /dev/mem, receiving is started, and each result fetched with get_data
 * is given back with release_data. The driver describes results by physical address, so much of
 * the checking concerns the mapping and the conversion between physical and user addresses. Early
 * tests inject driver answers to reach failure paths, while later ones feed pictures and compare
 * the reported blocks with ones computed here.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/select.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mpi/vda_records.h"
#include "qv_sys.h"
#include "qv_vda.h"
#include "sim/chip.h"
#include "sim/nodes/vda.h"
#include "support/sim_test.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr qv_err_code kInvalidChn = static_cast<qv_err_code>(0xA03F8003u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA03F8007u);
constexpr qv_err_code kExist = static_cast<qv_err_code>(0xA03F8008u);
constexpr qv_err_code kUnexist = static_cast<qv_err_code>(0xA03F8009u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA03F800Au);
constexpr qv_err_code kNoMem = static_cast<qv_err_code>(0xA03F8014u);
constexpr qv_err_code kBufEmpty = static_cast<qv_err_code>(0xA03F8016u);
constexpr qv_err_code kBadAddr = static_cast<qv_err_code>(0xA03F8021u);
constexpr const char* kVda = "/dev/vda";
constexpr const char* kMem = "/dev/mem";
// With 16-pixel macro-blocks this is a grid of 20 by 15, the numbers the motion tests count with.
constexpr uint32_t kW = 320, kH = 240;

sim::VdaDriver& vda() { return sim::control::driver<sim::VdaDriver>(kVda); }

// A motion channel with 16-pixel blocks (mb_shift 4) and two-byte table cells. moving_blocks
// relies on both the cell width and the threshold of 128, so changing them here means changing it
// too.
qv_vda_chn_attr md_attr(uint32_t w = kW, uint32_t h = kH) {
  qv_vda_chn_attr a{};
  a.work_mode = QV_VDA_WORK_MODE_MD;
  a.interval = 1;
  a.u.md.sad_16bit = 1;
  a.u.md.mb_shift = 4;
  a.u.md.mb_sad_thresh = 128;
  a.u.md.alarm_thresh = 100;
  a.u.md.max_obj = 128;
  a.width = w;
  a.height = h;
  return a;
}

// An occlusion channel whose single region spans the whole picture, so what the region reports
// depends on the picture as a whole.
qv_vda_chn_attr od_attr(uint32_t w = kW, uint32_t h = kH) {
  qv_vda_chn_attr a{};
  a.work_mode = QV_VDA_WORK_MODE_OD;
  a.interval = 1;
  a.u.od.rgn_num = 1;
  a.u.od.rgn[0] = {0, 0, w, h, 100, 60, 6, 2};
  a.u.od.mb_shift = 4;
  a.width = w;
  a.height = h;
  return a;
}

struct Refusal {
  const char* name;
  std::function<qv_err_code(int)> call;  // with a null record where the call takes one
  bool opens_first;                      // opens the channel before testing its pointer
};

// The words use the usual ioctl layout: 0x80A85602 is direction read, size 0xA8 (168 bytes), type
// 0x56 ('V') and number 2.
TEST(VdaRecords, CommandWords) {
  EXPECT_EQ(mpi::vda_cmd::destroy, 0x00005601u);
  EXPECT_EQ(mpi::vda_cmd::get_attr, 0x80A85602u);
  EXPECT_EQ(mpi::vda_cmd::reset_od_rgn, 0x4004560Au);
  EXPECT_EQ(mpi::vda_cmd::query, 0xC00C560Bu);
  EXPECT_EQ(mpi::vda_cmd::update_ref, 0x40B8560Cu);
  EXPECT_EQ(mpi::vda_cmd::bind, 0x4004560Du);
  // This record contains pointers, so its size differs between ABIs and the word is built from
  // sizeof and not written out.
  EXPECT_EQ(mpi::vda_cmd::get_data, mpi::ioc(mpi::Dir::rw, 'V', 8, sizeof(mpi::vda_get_data_info)));
  EXPECT_EQ(offsetof(mpi::vda_get_data_info, milli_sec), sizeof(qv_vda_data));
  // 184 is 0xB8, the size carried in the update_ref word above: the picture record is the same and
  // the timeout follows it directly.
  EXPECT_EQ(offsetof(mpi::vda_send_pic_info, milli_sec), 184u);
}

class VdaTest : public SimTest {};

TEST_F(VdaTest, RefusalsComeBeforeAnyOpen) {
  const std::vector<Refusal> calls = {
      {"create", [](int c) { return qv_mpi_vda_create_chn(c, nullptr); }, false},
      {"get_attr", [](int c) { return qv_mpi_vda_get_chn_attr(c, nullptr); }, false},
      {"set_attr", [](int c) { return qv_mpi_vda_set_chn_attr(c, nullptr); }, false},
      {"get_data", [](int c) { return qv_mpi_vda_get_data(c, nullptr, 0); }, true},
      {"release", [](int c) { return qv_mpi_vda_release_data(c, nullptr); }, false},
      {"query", [](int c) { return qv_mpi_vda_query(c, nullptr); }, false},
      {"update_ref", [](int c) { return qv_mpi_vda_update_ref(c, nullptr); }, false},
      {"send_pic", [](int c) { return qv_mpi_vda_send_pic(c, nullptr, 0); }, false},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh simulation, so opens and commands left by an earlier row
    // cannot be counted.
    sim::control::reset();
    sim::control::trace(true);
    // The record is null here too, so the answer shows that the channel number is judged first.
    EXPECT_EQ(c.call(QV_VDA_MAX_CHN_NUM), kInvalidChn);
    EXPECT_EQ(c.call(-1), kInvalidChn);
    EXPECT_EQ(sim::control::opens_of(kVda), 0);
    EXPECT_EQ(c.call(5), kNullPtr);
    EXPECT_EQ(sim::control::opens_of(kMem), 0);
    if (c.opens_first) {
      // Opened and bound to its channel before the pointer was looked at.
      auto cmds = sim::control::commands_of(kVda);
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_EQ(cmds[0].cmd, mpi::vda_cmd::bind);
      // A newly opened handle is tied to its channel by a bind command that carries the channel
      // number.
      EXPECT_EQ(cmds[0].in, qvtest::bytes_of(uint32_t{5}));
      const auto handles = sim::Chip::get().handles_of(kVda);
      ASSERT_EQ(handles.size(), 1u);
      EXPECT_EQ(handles[0]->flags() & O_ACCMODE, O_RDWR);
    } else {
      EXPECT_TRUE(sim::control::commands_of(kVda).empty());
    }
  }
  // These calls take no record, so the channel number is all they can refuse before opening.
  EXPECT_EQ(qv_mpi_vda_destroy_chn(QV_VDA_MAX_CHN_NUM), kInvalidChn);
  EXPECT_EQ(qv_mpi_vda_start_recv_pic(QV_VDA_MAX_CHN_NUM), kInvalidChn);
  EXPECT_EQ(qv_mpi_vda_reset_od_rgn(QV_VDA_MAX_CHN_NUM, 0), kInvalidChn);
  EXPECT_EQ(qv_mpi_vda_get_fd(QV_VDA_MAX_CHN_NUM), kInvalidChn);
  // Converters never index outside the table nor answer for an unmapped channel.
  EXPECT_EQ(vda_phy2_user(QV_VDA_MAX_CHN_NUM, 0x40000000), 0u);
  EXPECT_EQ(vda_phy2_user(-1, 0x40000000), 0u);
  // Channel 3 was not created and has no mapping, so there is nothing to convert with and the
  // answer is zero.
  EXPECT_EQ(vda_user2_phy(3, 0x1000), 0u);
}

TEST_F(VdaTest, LifecycleAndStateRefusals) {
  const qv_vda_chn_attr a = md_attr();
  qv_vda_chn_attr got{};
  qv_vda_data data{};
  // From here the channel number is valid but the channel does not exist, and the answer comes
  // from the driver and not from an argument check.
  EXPECT_EQ(qv_mpi_vda_start_recv_pic(2), kUnexist);
  EXPECT_EQ(qv_mpi_vda_get_data(2, &data, 0), kUnexist);
  EXPECT_EQ(qv_mpi_vda_reset_od_rgn(2, 0), kUnexist);
  // Destroying a channel that never existed unmaps nothing.
  EXPECT_EQ(qv_mpi_vda_destroy_chn(2), kUnexist);

  qv_vda_chn_attr bad = a;
  bad.width = 961;
  // A width of 961 is passed on and refused by the driver; the create command appears in the list
  // at the end.
  EXPECT_EQ(qv_mpi_vda_create_chn(2, &bad), kIllegal);
  ASSERT_EQ(qv_mpi_vda_create_chn(2, &a), 0);
  EXPECT_EQ(qv_mpi_vda_create_chn(2, &a), kExist);
  ASSERT_EQ(qv_mpi_vda_get_chn_attr(2, &got), 0);
  EXPECT_EQ(std::memcmp(&got, &a, sizeof a), 0);
  EXPECT_EQ(qv_mpi_vda_get_data(2, &data, 0), kBufEmpty);
  // Resetting an occlusion region makes no sense on a motion channel, and the driver gives that
  // its own code.
  EXPECT_EQ(qv_mpi_vda_reset_od_rgn(2, 0), static_cast<qv_err_code>(0xA03F800Du));
  ASSERT_EQ(qv_mpi_vda_start_recv_pic(2), 0);
  qv_vda_chn_stat stat{};
  ASSERT_EQ(qv_mpi_vda_query(2, &stat), 0);
  EXPECT_EQ(stat.recv_pic, 1u);
  ASSERT_EQ(qv_mpi_vda_stop_recv_pic(2), 0);
  ASSERT_EQ(qv_mpi_vda_destroy_chn(2), 0);
  EXPECT_EQ(qv_mpi_vda_destroy_chn(2), kUnexist);

  // One mapping made, one unmapped; /dev/mem opened once, the channel once.
  int maps = 0, unmaps = 0;
  // Each comparison adds 0 or 1. An unmap is counted only if it succeeded.
  for (auto& e : sim::control::trace_of(kMem)) {
    maps += e.event == sim::Event::mmap;
    unmaps += e.event == sim::Event::munmap && e.answer == 0;
  }
  EXPECT_EQ(maps, 1);
  EXPECT_EQ(unmaps, 1);
  EXPECT_EQ(sim::control::opens_of(kMem), 1);
  // The channel's handle outlives destroy: the failed calls at the start, the channel's life and
  // the final refusal all share one open.
  EXPECT_EQ(sim::control::opens_of(kVda), 1);
  using namespace mpi::vda_cmd;
  // Of the three creates in a row, the first has the bad width, the second succeeds and the third
  // finds the channel there. Only the second is followed by mem_info, so a failed create neither
  // asks for memory nor maps any.
  EXPECT_THAT(qvtest::command_words(kVda),
              ::testing::ElementsAre(bind, start_recv, get_data, reset_od_rgn, destroy, create,
                                     create, mem_info, create, get_attr, get_data, reset_od_rgn,
                                     start_recv, query, stop_recv, destroy, destroy));
}

TEST_F(VdaTest, ResultMemoryIsMappedAroundItsPage) {
  // The address lies 0x800 bytes into a page. With a length of 0x1000 the memory ends at
  // 0x4FF01800, so it touches two pages although it is just one page long.
  const mpi::vda_mem_info at{0x4FF00800u, 0x1000};
  sim::control::inject(kVda, mpi::vda_cmd::mem_info, 0, 1, qvtest::bytes_of(at));
  const qv_vda_chn_attr a = md_attr();
  ASSERT_EQ(qv_mpi_vda_create_chn(0, &a), 0);
  auto maps = sim::control::trace_of(kMem);
  ASSERT_FALSE(maps.empty());
  // mmap needs a page-aligned offset, so the address is rounded down. The 0x800 that were cut off
  // must be added to the user address again, which the checks below confirm.
  EXPECT_EQ(maps.back().offset, 0x4FF00000u);
  const uintptr_t user = vda_phy2_user(0, at.phys);
  ASSERT_NE(user, 0u);
  EXPECT_EQ(user & 0xFFF, 0x800u);
  EXPECT_EQ(vda_phy2_user(0, at.phys + 0x40), user + 0x40);
  EXPECT_EQ(vda_user2_phy(0, user + 0x40), at.phys + 0x40);
  // The mapping is the chip's memory: what the chip writes there the process reads, up to the
  // last byte of the result memory (the second page of the mapping).
  *sim::control::phys().at<uint8_t>(at.phys + 0xFFF) = 0x5A;
  // This byte is at 0x4FF017FF. Mapping the bare length from the rounded address would stop at
  // 0x4FF00FFF and leave it out. The read is volatile because the byte was written through a
  // different mapping.
  EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(user + 0xFFF), 0x5A);
}

TEST_F(VdaTest, CreateCleansUpAfterAFailedQueryOrMapping) {
  const qv_vda_chn_attr a = md_attr();
  const int query_failure = static_cast<int>(0xA03F8015u);
  // The driver has already created the channel when this query fails. Without the destroy that
  // follows, the next create would answer kExist.
  sim::control::inject(kVda, mpi::vda_cmd::mem_info, query_failure);
  EXPECT_EQ(qv_mpi_vda_create_chn(0, &a), static_cast<qv_err_code>(query_failure));
  EXPECT_EQ(qvtest::command_words(kVda).back(), mpi::vda_cmd::destroy);

  sim::control::fail_next_mmap(kMem);
  CaptureStdout();
  EXPECT_EQ(qv_mpi_vda_create_chn(0, &a), kNoMem);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("mmap err,page addr:"));
  EXPECT_EQ(qvtest::command_words(kVda).back(), mpi::vda_cmd::destroy);
  // No mapping may stay recorded after the failure, or the converters would hand out addresses
  // that lead nowhere.
  EXPECT_EQ(vda_phy2_user(0, 0x40000000), 0u);
  // The driver dropped the channel both times: it can be created again.
  EXPECT_EQ(qv_mpi_vda_create_chn(0, &a), 0);
}

TEST_F(VdaTest, ResultsOutsideTheirMemoryAreRefusedAndGivenBack) {
  const qv_vda_chn_attr a = md_attr();
  ASSERT_EQ(qv_mpi_vda_create_chn(0, &a), 0);
  // The last command of a create is mem_info, and its answer begins with the physical address of
  // the result memory.
  auto mem = sim::control::commands_of(kVda).back().out;
  uint32_t mem_phys;
  std::memcpy(&mem_phys, mem.data(), 4);
  mpi::vda_get_data_info rec{};
  rec.data.work_mode = QV_VDA_WORK_MODE_MD;
  rec.data.u.md.mb_sad_valid = 1;
  // The valid base case: 2 rows of 16 bytes starting at offset 0x40. Each bad row below changes
  // this in one respect.
  rec.data.u.md.stride = 16;
  rec.data.u.md.mb_cols = 4;
  rec.data.u.md.mb_rows = 2;
  // The driver puts a physical address in the pointer field; it cannot be used until get_data has
  // converted it.
  rec.data.u.md.sad_data = reinterpret_cast<void*>(uintptr_t{mem_phys + 0x40});
  qv_vda_data out{};

  // Inside: converted to the user address at the same offset.
  sim::control::inject(kVda, mpi::vda_cmd::get_data, 0, 1, qvtest::bytes_of(rec));
  ASSERT_EQ(qv_mpi_vda_get_data(0, &out, 0), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out.u.md.sad_data), vda_phy2_user(0, mem_phys) + 0x40);
  // No objects were reported, and the null pointer stays null instead of becoming the start of the
  // mapping.
  EXPECT_EQ(out.u.md.obj_data, nullptr);

  struct Bad {
    const char* name;
    std::function<void(qv_vda_md_data&)> spoil;
  };
  const std::vector<Bad> bad = {
      {"address below",
       [&](auto& md) { md.sad_data = reinterpret_cast<void*>(uintptr_t{0x1000}); }},
      {"rows past the end", [&](auto& md) { md.mb_rows = 0x100000; }},
      {"row wider than stride", [&](auto& md) { md.mb_cols = 17; }},
      {"objects past the end",
       [&](auto& md) {
         md.obj_valid = 1;
         md.obj_num = 0x10000000;
         md.obj_data = reinterpret_cast<qv_vda_obj*>(uintptr_t{mem_phys});
       }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    mpi::vda_get_data_info spoiled = rec;
    b.spoil(spoiled.data.u.md);
    sim::control::clear_trace();
    sim::control::inject(kVda, mpi::vda_cmd::get_data, 0, 1, qvtest::bytes_of(spoiled));
    // The result was injected and the driver lent nothing, so a real release would be refused.
    // This answer stands in for it.
    sim::control::inject(kVda, mpi::vda_cmd::release_data, 0);
    EXPECT_EQ(qv_mpi_vda_get_data(0, &out, 0), kBadAddr);
    auto cmds = sim::control::commands_of(kVda);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].cmd, mpi::vda_cmd::release_data);
    // The result goes back as the driver delivered it, with physical addresses, and not half
    // converted.
    EXPECT_EQ(cmds[1].in, qvtest::bytes_of(spoiled.data));
  }

  // A result of another kind passes as the driver gave it.
  mpi::vda_get_data_info od{};
  od.data.work_mode = QV_VDA_WORK_MODE_OD;
  od.data.u.od.rgn_num = 3;
  od.data.u.od.rgn_occluded[2] = 1;
  sim::control::inject(kVda, mpi::vda_cmd::get_data, 0, 1, qvtest::bytes_of(od));
  ASSERT_EQ(qv_mpi_vda_get_data(0, &out, 0), 0);
  // An occlusion result holds flags and no addresses, so it must arrive byte for byte.
  EXPECT_EQ(std::memcmp(&out, &od.data, sizeof out), 0);
}

// A grey picture with a dark square at (x, y).
std::vector<uint8_t> picture_with_square(uint32_t x, uint32_t y, uint32_t size) {
  std::vector<uint8_t> p(size_t{kW} * kH, 128);
  // The square differs from its surroundings by 108 grey levels, enough to pass the alarm
  // threshold of 100 in md_attr.
  for (uint32_t r = y; r < y + size; ++r) std::memset(p.data() + size_t{r} * kW + x, 20, size);
  return p;
}

// Reads the table of differences and returns the indices, row times columns plus column, of the
// blocks that count as moving. The stride is in bytes and each cell takes two.
std::set<uint32_t> moving_blocks(const qv_vda_data& d) {
  std::set<uint32_t> out;
  const auto* table = static_cast<const uint8_t*>(d.u.md.sad_data);
  for (uint32_t r = 0; r < d.u.md.mb_rows; ++r) {
    for (uint32_t c = 0; c < d.u.md.mb_cols; ++c) {
      uint16_t v;
      std::memcpy(&v, table + size_t{r} * d.u.md.stride + 2 * c, 2);
      // The test comes to v >= 8192, a mean change of 32 over the 256 pixels of a block. A block
      // wholly covered or uncovered by the square reaches 256 * 108 = 27648.
      if (v * 4 >= 128u * 256) out.insert(r * d.u.md.mb_cols + c);
    }
  }
  return out;
}

// Macro-blocks (16 pixels) a w x h rectangle at (x, y) touches.
std::set<uint32_t> blocks_of(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t cols) {
  // Both ends are inclusive, and w and h must be at least 1. For x = 32 and w = 32 the columns are
  // 2 to 63 / 16 = 3; with the same rows and 20 columns the result is 42, 43, 62 and 63.
  std::set<uint32_t> out;
  for (uint32_t r = y / 16; r <= (y + h - 1) / 16; ++r)
    for (uint32_t c = x / 16; c <= (x + w - 1) / 16; ++c) out.insert(r * cols + c);
  return out;
}

TEST_F(VdaTest, MotionIsFoundWhereTheSquareMoved) {
  const qv_vda_chn_attr a = md_attr();
  ASSERT_EQ(qv_mpi_vda_create_chn(0, &a), 0);
  ASSERT_EQ(qv_mpi_vda_start_recv_pic(0), 0);
  const int fd = qv_mpi_vda_get_fd(0);
  // A zero timeout makes select a poll, so it tells whether a result is waiting at this moment.
  // FD_SET is repeated on each call because select overwrites the set.
  auto readable = [fd] {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
  };
  auto first = picture_with_square(32, 32, 32);
  ASSERT_TRUE(vda().feed_luma(0, first.data(), kW, kW, kH));
  EXPECT_FALSE(readable());  // nothing to compare with yet

  // Still: a result with no motion.
  ASSERT_TRUE(vda().feed_luma(0, first.data(), kW, kW, kH));
  EXPECT_TRUE(readable());
  qv_vda_data d{};
  ASSERT_EQ(qv_mpi_vda_get_data(0, &d, 0), 0);
  // Fetching the result clears the readiness, even before the result is released.
  EXPECT_FALSE(readable());
  EXPECT_TRUE(moving_blocks(d).empty());
  EXPECT_EQ(d.u.md.obj_num, 0u);
  EXPECT_EQ(d.u.md.alarm_pixel_cnt, 0u);
  EXPECT_EQ(d.u.md.mb_cols, 20u);
  EXPECT_EQ(d.u.md.mb_rows, 15u);
  ASSERT_EQ(qv_mpi_vda_release_data(0, &d), 0);

  // Moved from (32, 32) to (160, 96): motion in the blocks of both places, nowhere else.
  auto second = picture_with_square(160, 96, 32);
  ASSERT_TRUE(vda().feed_luma(0, second.data(), kW, kW, kH));
  ASSERT_EQ(qv_mpi_vda_get_data(0, &d, -1), 0);
  auto expected = blocks_of(32, 32, 32, 32, 20);
  expected.merge(blocks_of(160, 96, 32, 32, 20));
  EXPECT_EQ(moving_blocks(d), expected);
  // Every pixel of the old and the new place changed by 108, so both squares count in full: 2048
  // pixels.
  EXPECT_EQ(d.u.md.alarm_pixel_cnt, 2u * 32 * 32);
  ASSERT_EQ(d.u.md.obj_num, 2u);
  // The total is in blocks: two objects of 2 by 2 blocks each.
  EXPECT_EQ(d.u.md.size_of_total_obj, 8u);
  const qv_vda_obj& o = d.u.md.obj_data[0];
  EXPECT_EQ(o.upper_left_x, 32);
  EXPECT_EQ(o.upper_left_y, 32);
  // The lower right corner belongs to the object: 32 + 32 - 1 is 63.
  EXPECT_EQ(o.lower_right_x, 63);
  EXPECT_EQ(o.lower_right_y, 63);
  ASSERT_EQ(qv_mpi_vda_release_data(0, &d), 0);
  EXPECT_EQ(qv_mpi_vda_release_data(0, &d), kIllegal);  // nothing lent any more
}

TEST_F(VdaTest, BlankPictureIsOccludedUntilReset) {
  const qv_vda_chn_attr a = od_attr();
  ASSERT_EQ(qv_mpi_vda_create_chn(1, &a), 0);
  ASSERT_EQ(qv_mpi_vda_start_recv_pic(1), 0);
  std::vector<uint8_t> scene(size_t{kW} * kH);
  // A fixed pattern with strong local contrast, the opposite of the flat picture below and
  // identical on each run.
  for (size_t i = 0; i < scene.size(); ++i)
    scene[i] = static_cast<uint8_t>((i * 37) ^ (i / kW * 11));
  std::vector<uint8_t> blank(size_t{kW} * kH, 40);
  // Feeds one picture and returns the region's flag. The flag is part of the record itself and not
  // of the mapped memory, so it may be read after the release.
  auto occluded_after = [&](const std::vector<uint8_t>& p) {
    EXPECT_TRUE(vda().feed_luma(1, p.data(), kW, kW, kH));
    qv_vda_data d{};
    EXPECT_EQ(qv_mpi_vda_get_data(1, &d, 0), 0);
    EXPECT_EQ(d.u.od.rgn_num, 1u);
    EXPECT_EQ(qv_mpi_vda_release_data(1, &d), 0);
    return d.u.od.rgn_occluded[0];
  };
  EXPECT_EQ(occluded_after(scene), 0);
  EXPECT_EQ(occluded_after(blank), 0);  // flat for one picture: not yet
  EXPECT_EQ(occluded_after(blank), 1);
  EXPECT_EQ(occluded_after(scene), 1);  // held until reset
  // The channel has one region, so index 1 is out of range.
  EXPECT_EQ(qv_mpi_vda_reset_od_rgn(1, 1), kIllegal);
  ASSERT_EQ(qv_mpi_vda_reset_od_rgn(1, 0), 0);
  EXPECT_EQ(occluded_after(scene), 0);
}

// The camera's moving box, through the processing unit bound to the detection channel.
TEST_F(VdaTest, CameraBoxMotionLiesWhereTheBoxWas) {
  // Time then moves only through advance_frames, which keeps the frame numbers and box positions
  // repeatable.
  sim::control::use_manual_clock();
  qvtest::start_pools(24);
  qv_vpss_grp_attr g = qvtest::vpss_grp_attr(kW, kH);
  ASSERT_EQ(qv_mpi_vpss_create_grp(0, &g), 0);
  ASSERT_EQ(qv_mpi_vpss_start_grp(0), 0);
  qv_vpss_chn_attr c = qvtest::vpss_chn_attr(kW, kH, 1);
  ASSERT_EQ(qv_mpi_vpss_set_chn_attr(0, 0, &c), 0);
  ASSERT_EQ(qv_mpi_vpss_enable_chn(0, 0), 0);
  qvtest::start_vi(0, kW, kH);
  // The entries grp and vpss hold the same address. One is used as the sink of the first binding
  // and the other as the source of the second.
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, grp{QV_MOD_ID_VPSS, 0, 0}, vpss{QV_MOD_ID_VPSS, 0, 0},
      det{QV_MOD_ID_VDA, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &grp), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&vpss, &det), 0);
  const qv_vda_chn_attr a = md_attr();
  ASSERT_EQ(qv_mpi_vda_create_chn(0, &a), 0);
  ASSERT_EQ(qv_mpi_vda_start_recv_pic(0), 0);
  const uint32_t cols = 20;
  int results = 0;
  for (int step = 0; step < 12; ++step) {
    qvtest::advance_frames(1);
    qv_video_frame_info frame;
    ASSERT_EQ(qv_mpi_vpss_get_chn_frame(0, 0, &frame, 0), 0);
    // The number is read out of the picture itself, so it has to be taken before the frame is
    // released.
    const uint32_t n = qvtest::counter_of(frame);
    ASSERT_EQ(qv_mpi_vpss_release_chn_frame(0, 0, &frame), 0);
    qv_vda_data d{};
    // The first picture has nothing to be compared with and gives no result; the count at the end
    // makes sure that such gaps stay rare.
    if (qv_mpi_vda_get_data(0, &d, 0) != 0) continue;
    ++results;
    // Motion is the difference between frame n and the one before, so blocks at both box positions
    // may change.
    auto now = sim::media::box_place(kW, kH, n), before = sim::media::box_place(kW, kH, n - 1);
    auto box = blocks_of(now.x, now.y, now.size, now.size, cols);
    box.merge(blocks_of(before.x, before.y, before.size, before.size, cols));
    auto moving = moving_blocks(d);
    EXPECT_FALSE(moving.empty()) << "frame " << n;
    for (uint32_t b : moving) {
      // Turns the index back into a row and a column; 45, for example, is row 2, column 5.
      const uint32_t r = b / cols, col = b % cols;
      // The frame number's digits (top left) and counter strip (bottom) change too.
      if ((r < 3 && col < 4) || r >= 11) continue;
      EXPECT_TRUE(box.count(b)) << "frame " << n << " block " << col << "," << r;
    }
    ASSERT_EQ(qv_mpi_vda_release_data(0, &d), 0);
  }
  // Guards against a loop that skips every step and so checks nothing: at least 10 of the 12 must
  // give a result.
  EXPECT_GE(results, 10);
  ASSERT_EQ(qv_mpi_vda_destroy_chn(0), 0);
}

}  // namespace
