/*
 * Runs motion and occlusion detection of the sample layer on the simulated /dev/vda and judges it
 * by its printed text, the commands the node received and what queries answer. A typical test
 * starts a channel and feeds grey pictures to the driver, while the layer's own thread fetches,
 * prints and releases the results. As that thread runs beside the test, a test that feeds pictures
 * waits until no result is held and stops the channel before it reads the captured text. The
 * command trace is cleared where earlier commands would disturb a check.
 */
#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mpi/vda_records.h"
#include "qv_bind.h"
#include "sample/common/sample_comm_vda.h"
#include "sim/nodes/vda.h"
#include "support/sim_test.h"

namespace {

using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kVda = "/dev/vda";
constexpr uint32_t kW = 320, kH = 240;

sim::VdaDriver& vda() { return sim::control::driver<sim::VdaDriver>(kVda); }

// Waits until the channel holds no result: the thread took and gave back all it was handed.
void wait_all_given_back(qv_vda_chn chn) {
  // The loop has no time limit, so a result that is not given back hangs the test. A failed ASSERT
  // leaves only this helper, not the test that called it.
  qv_vda_chn_stat stat{};
  do {
    ASSERT_EQ(qv_mpi_vda_query(chn, &stat), 0);
  } while (stat.results_held != 0);
}

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread can end between the directory listing and this open. The read then fails and the
    // thread is not counted, which is right for a caller waiting for it to go.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

std::string read_all(std::FILE* f) {
  // The file was just written through the same handle, so its position is at the end; without the
  // rewind nothing would be read.
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class VdaSampleTest : public SimTest {};

TEST_F(VdaSampleTest, OversizedPictureIsRefusedBeforeAnyCall) {
  CaptureStdout();
  EXPECT_EQ(sample_common_vda_md_start(0, 0, {961, 540}), -1);
  EXPECT_EQ(sample_common_vda_od_start(1, 0, {540, 961}), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("Picture size invalid!"));
  // No open of the device and no command to /dev/sys means that the size is checked before the
  // channel is created or bound, so a refusal leaves nothing to undo.
  EXPECT_EQ(sim::control::opens_of(kVda), 0);
  EXPECT_TRUE(sim::control::commands_of("/dev/sys").empty());
}

TEST_F(VdaSampleTest, MotionThreadPrintsResultsAndEndsOnSilence) {
  CaptureStdout();
  ASSERT_EQ(sample_common_vda_md_start(0, 1, {kW, kH}), 0);
  // The attribute table and the bind the layer made.
  auto cmds = sim::control::commands_of(kVda);
  // The creation record is taken by position, as the second command sent to the node, so at least
  // two must have arrived before it is indexed.
  ASSERT_GE(cmds.size(), 2u);
  qv_vda_chn_attr attr;
  std::memcpy(&attr, cmds[1].in.data(), sizeof attr);
  EXPECT_EQ(attr.work_mode, 0u);
  EXPECT_EQ(attr.width, kW);
  EXPECT_EQ(attr.height, kH);
  // The second argument of the start call, 1, has to appear as the channel of the source that
  // feeds detection channel 0.
  const qv_chn_addr dst{QV_MOD_ID_VDA, 0, 0}, expected{QV_MOD_ID_VPSS, 0, 1};
  qv_chn_addr src{};
  ASSERT_EQ(qv_mpi_sys_get_bind_by_dst(&dst, &src), 0);
  EXPECT_EQ(std::memcmp(&src, &expected, sizeof src), 0);

  // The second picture differs from the first by a black square over rows and columns 16 to 47.
  // That gives the corners 16 and 47 and the 32 x 32 = 1024 alarm pixels expected below.
  std::vector<uint8_t> still(size_t{kW} * kH, 120), moved = still;
  for (uint32_t r = 16; r < 48; ++r) std::memset(moved.data() + r * kW + 16, 0, 32);
  ASSERT_TRUE(vda().feed_luma(0, still.data(), kW, kW, kH));
  ASSERT_TRUE(vda().feed_luma(0, moved.data(), kW, kW, kH));
  wait_all_given_back(0);
  // No further result: the thread times out after 2 s and ends by itself; the stop joins it.
  while (threads_named("qv_MdGetResult") != 0) std::this_thread::yield();
  EXPECT_EQ(sample_common_vda_md_stop(0, 1), 0);
  // The text is collected after the stop has joined the thread, so its last line, the timeout
  // message, is complete.
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("===== sample_common_vda_md_prt_sad =====\n"));
  EXPECT_THAT(out,
              HasSubstr("obj_num=1, idx_of_max_obj=0, size_of_max_obj=4, size_of_total_obj=4\n"));
  EXPECT_THAT(out, HasSubstr("[0]\t upper_left_x=16, upper_left_y=16, lower_right_x=47, "
                             "lower_right_y=47\n"));
  EXPECT_THAT(out, HasSubstr("alarm_pixel_cnt=1024\n"));
  EXPECT_THAT(out, HasSubstr("get vda result time out, exit thread"));
  EXPECT_EQ(sim::control::driver<sim::VdaDriver>(kVda).feed_luma(0, still.data(), kW, kW, kH),
            false);  // the channel is gone
}

// Every one of the 42 attribute words the layer creates a channel with: the listed ones hold the
// layer's values, all others 0.
TEST_F(VdaSampleTest, ChannelsAreCreatedWithTheLayersAttributeWords) {
  using Words = std::vector<std::pair<size_t, uint32_t>>;
  // Each pair is a word index and its value; words left out are expected to be 0. The picture size
  // stands in words 40 and 41 for both kinds, and for occlusion also in words 4 and 5.
  const Words md = {{0, 0}, {1, 1},   {2, 1},   {3, 0},   {4, 0},   {5, 8},
                    {6, 4}, {7, 128}, {8, 100}, {9, 128}, {40, kW}, {41, kH}};
  const Words od = {{0, 1}, {1, 1}, {2, 0},  {3, 0},  {4, kW},   {5, kH},  {6, 100}, {7, 60},
                    {8, 6}, {9, 2}, {34, 1}, {38, 4}, {39, 128}, {40, kW}, {41, kH}};
  const struct {
    const char* kind;
    int32_t (*start)(qv_vda_chn, qv_vpss_chn, qv_size);
    int32_t (*stop)(qv_vda_chn, qv_vpss_chn);
    const Words& words;
  } kinds[] = {{"motion", sample_common_vda_md_start, sample_common_vda_md_stop, md},
               {"occlusion", sample_common_vda_od_start, sample_common_vda_od_stop, od}};
  // The tables address the record by word index, so a change of its size has to stop the build
  // before the indexes are trusted. 42 words are 168 bytes.
  static_assert(sizeof(qv_vda_chn_attr) == 42 * 4);
  CaptureStdout();
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    // Both kinds use channel 2 one after the other. Without clearing, the creation command of the
    // first would still be in the trace during the second.
    sim::control::clear_trace();
    ASSERT_EQ(k.start(2, 1, {kW, kH}), 0);
    std::vector<uint8_t> sent;
    for (const auto& e : sim::control::commands_of(kVda)) {
      // The record is found by its command and not by position, so other commands around the
      // creation do not matter. If none was sent, the size check below fails.
      if (e.cmd == mpi::vda_cmd::create) sent = e.in;
    }
    ASSERT_EQ(sent.size(), 42u * 4);
    std::vector<uint32_t> expected(42, 0), got(42);
    for (const auto& [word, value] : k.words) expected[word] = value;
    std::memcpy(got.data(), sent.data(), sent.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(k.stop(2, 1), 0);
  }
  // The printed text is of no interest here, but the capture has to be ended before another test
  // can begin one.
  GetCapturedStdout();
}

TEST_F(VdaSampleTest, PrinterShowsOnlyTheValidParts) {
  qv_vda_chn_attr attr{};
  attr.width = kW;
  attr.height = kH;
  // The channel is created directly and not by the layer's start call, so no result thread runs
  // that could take the injected result first.
  ASSERT_EQ(qv_mpi_vda_create_chn(0, &attr), 0);
  // Starting from zeros leaves the block and object parts marked as not valid. With just the pixel
  // count set, the printer has to show FALSE twice and then the count 7.
  mpi::vda_get_data_info rec{};
  rec.data.work_mode = QV_VDA_WORK_MODE_MD;
  rec.data.u.md.pixel_num_valid = 1;
  rec.data.u.md.alarm_pixel_cnt = 7;
  sim::control::inject(kVda, mpi::vda_cmd::get_data, 0, 1, qvtest::bytes_of(rec));
  // The result comes from injection and not from the driver, so its release is answered by
  // injection too.
  sim::control::inject(kVda, mpi::vda_cmd::release_data, 0);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(sample_comm_vda_md_prt_result(0, f), 0);
  // The whole text is compared, so a stray line from a part that is not valid would fail. It
  // begins with the terminal sequence that moves the cursor to the top left.
  EXPECT_EQ(read_all(f),
            "\033[0;0H===== sample_common_vda_md_prt_sad =====\nmb_sad_valid = FALSE.\n"
            "===== sample_common_vda_md_prt_obj =====\nobj_valid = FALSE.\n"
            "===== sample_common_vda_md_prt_ap =====\nalarm_pixel_cnt=7\n");
  std::fclose(f);
  // Printing ends with the release, so the caller has nothing to give back after
  // sample_comm_vda_md_prt_result().
  EXPECT_EQ(qvtest::command_words(kVda).back(), mpi::vda_cmd::release_data);
}

TEST_F(VdaSampleTest, OcclusionThreadResetsOccludedRegionsBeforeRelease) {
  CaptureStdout();
  ASSERT_EQ(sample_common_vda_od_start(1, 0, {kW, kH}), 0);
  // Three regions: the left and right thirds blank, the middle one with detail.
  qv_vda_chn_attr attr;
  // The attributes are read, changed and written back, so whatever the start call set outside the
  // regions stays in force.
  ASSERT_EQ(qv_mpi_vda_get_chn_attr(1, &attr), 0);
  attr.u.od.rgn_num = 3;
  // The regions start at x = 0, 112 and 224 and are 96 wide, so the last one ends at 224 + 96 =
  // 320, the picture width. The gaps of 16 columns belong to none of them.
  for (uint32_t i = 0; i < 3; ++i) attr.u.od.rgn[i] = {i * 112, 0, 96, kH, 100, 60, 6, 1};
  ASSERT_EQ(qv_mpi_vda_set_chn_attr(1, &attr), 0);
  std::vector<uint8_t> picture(size_t{kW} * kH, 60);
  // Only columns 112 to 207 get detail: the value moves by 29 per column and 13 per row, modulo
  // 256. The rest stays at a flat 60, which counts as occluded.
  for (uint32_t r = 0; r < kH; ++r)
    for (uint32_t x = 112; x < 208; ++x)
      picture[r * kW + x] = static_cast<uint8_t>((x * 29 + r * 13) & 0xFF);
  sim::control::clear_trace();
  ASSERT_TRUE(vda().feed_luma(1, picture.data(), kW, kW, kH));
  wait_all_given_back(1);
  // The thread is still alive after handing its result back, so the stop below ends a running
  // thread, unlike in the motion test.
  EXPECT_EQ(threads_named("qv_OdGetResult"), 1);
  EXPECT_EQ(sample_common_vda_handle_sig(), 0);
  EXPECT_EQ(sample_common_vda_od_stop(1, 0), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("OD region total count =3\nOD region[0]: 1\nOD region[1]: 0\n"
                             "OD region[2]: 1\n"));
  EXPECT_THAT(out, HasSubstr("################vda_chn--1,Rgn--0,Occ!\n"
                             "################vda_chn--1,Rgn--2,Occ!\n"));
  EXPECT_THAT(out, Not(HasSubstr("Rgn--1")));
  std::vector<uint32_t> after_get;
  std::vector<int32_t> regions;
  bool seen_get = false;
  for (auto& e : sim::control::commands_of(kVda)) {
    // Only a get answered with 0 delivered a result; one that timed out must not start the
    // recording.
    if (e.cmd == mpi::vda_cmd::get_data && e.answer == 0) seen_get = true;
    // Gets and queries are polling by the thread and by wait_all_given_back(), and their number
    // depends on timing. Dropping them leaves a fixed order to compare.
    if (!seen_get || e.cmd == mpi::vda_cmd::get_data || e.cmd == mpi::vda_cmd::query) continue;
    after_get.push_back(e.cmd);
    if (e.cmd == mpi::vda_cmd::reset_od_rgn) {
      int32_t r;
      std::memcpy(&r, e.in.data(), 4);
      regions.push_back(r);
    }
  }
  // At least three, not exactly three, because the stop calls add commands of their own after the
  // release.
  ASSERT_GE(after_get.size(), 3u);
  EXPECT_EQ(after_get[0], mpi::vda_cmd::reset_od_rgn);
  EXPECT_EQ(after_get[1], mpi::vda_cmd::reset_od_rgn);
  EXPECT_EQ(after_get[2], mpi::vda_cmd::release_data);
  // The regions are reset in rising order, and the detailed middle region 1 is left alone.
  EXPECT_EQ(regions, (std::vector<int32_t>{0, 2}));
}

}  // namespace
