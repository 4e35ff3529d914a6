// Video input by VI mode and processing start and stop, against the simulated camera and
// processing unit.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mpi/vi_records.h"
#include "sample/common/sample_comm.h"
#include "support/sim_test.h"

namespace {

// Pushes buffered text into the capture before ending it; a CaptureStdout has to precede each
// call.
std::string captured_stdout() {
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

class SampleViTest : public qvtest::SimTest {
 protected:
  // The base set-up comes first, and the manual clock is selected before a test body issues its
  // first command.
  void SetUp() override {
    SimTest::SetUp();
    sim::control::use_manual_clock();
  }
};

// One layout as the devices should show it after a start. The channel lists are written out by
// hand rather than computed from vi_mode_layout, so they check the helper's own arithmetic.
struct ModeCase {
  int32_t mode;
  // Affects the picture height in mode 0: flag 0 gives 960x576 and flag 1 gives 960x480.
  int32_t flag;
  std::vector<int32_t> ports;
  std::vector<int32_t> chns;   // main channels
  std::vector<int32_t> minor;  // minor channels
  // The minor size stays zero in rows without minor channels, where it is not looked at.
  qv_size size, minor_size;
  uint32_t work_mode, scan_mode;
};

class SampleViModeTest : public SampleViTest, public ::testing::WithParamInterface<ModeCase> {};

// Counts up from zero: range(4) is 0, 1, 2, 3. Zero or a negative n gives an empty list.
std::vector<int32_t> range(int32_t n) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Runs a full cycle for one layout: start, inspect every channel and the listed ports, stop,
// confirm that all channels are off, then start and stop once more to show that the stop left
// nothing behind.
TEST_P(SampleViModeTest, StartsThePortsAndChannelsOfTheLayoutAndStopsThemAll) {
  const ModeCase& c = GetParam();
  vi_mode_layout layout{};
  ASSERT_EQ(sample_common_vi_mode_to_param(c.mode, &layout), 0);
  // Module parameters: read, one word cleared, written back.
  std::vector<uint8_t> fill(sizeof(qv_vi_mod_param), 0x5A);
  // Supplies a record of 0x5A bytes as the answer to the module-parameter read, so an untouched
  // word can be told from a cleared one.
  sim::control::inject("/dev/vi", mpi::kViGetModParam, 0, 1, fill);
  ASSERT_EQ(sample_common_vi_start_vi(c.mode, c.flag, &layout), 0);

  // Examines the first module-parameter write and then leaves the loop. Word 8 must be zero while
  // its neighbour, word 7, still holds the fill, which shows a read and a write-back rather than a
  // fresh record.
  for (const auto& e : sim::control::commands_of("/dev/vi")) {
    if (e.cmd != mpi::kViSetModParam) continue;
    qv_vi_mod_param p;
    std::memcpy(&p, e.in.data(), sizeof p);
    EXPECT_EQ(p.word[8], 0u);
    EXPECT_EQ(p.word[7], 0x5A5A5A5Au);
    break;
  }

  const std::set<int32_t> mains(c.chns.begin(), c.chns.end());
  const std::set<int32_t> minors(c.minor.begin(), c.minor.end());
  // Walks the full channel range and not just the expected lists, so a channel started by mistake
  // is caught too.
  for (int32_t chn = 0; chn < QV_VI_MAX_CHN_NUM; ++chn) {
    SCOPED_TRACE(::testing::Message() << "channel " << chn);
    qv_vi_chn_stat stat{};
    ASSERT_EQ(wz_mpi_vi_query(chn, &stat), 0);
    const bool main = mains.count(chn) != 0, minor = minors.count(chn) != 0;
    EXPECT_EQ(stat.enabled, main || minor ? 1u : 0u);
    if (!main && !minor) continue;
    // Main and minor channels of the same port run at different sizes: in mode 5, channel 0 is
    // 1920x1080 and channel 1 is 1280x720.
    const qv_size want = main ? c.size : c.minor_size;
    EXPECT_EQ(stat.pic_width, want.width);
    EXPECT_EQ(stat.pic_height, want.height);
    qv_vi_chn_attr a{};
    if (main) {
      ASSERT_EQ(wz_mpi_vi_get_chn_attr(chn, &a), 0);
      EXPECT_EQ(a.capture_rect.x, 0);
      EXPECT_EQ(a.capture_rect.width, c.size.width);
      EXPECT_EQ(a.capture_rect.height, c.size.height);
    } else {
      // Minor channels have their own attribute call. Their capture rectangle is not compared, but
      // the format, scan mode and frame rates below apply to both kinds.
      ASSERT_EQ(wz_mpi_vi_get_minor_chn_attr(chn, &a), 0);
    }
    EXPECT_EQ(a.scan_mode, c.scan_mode);
    EXPECT_EQ(a.pixel_format, 28u);
    EXPECT_EQ(a.src_frame_rate, -1);
    EXPECT_EQ(a.dst_frame_rate, -1);
  }
  for (int32_t port : c.ports) {
    qv_vi_dev_attr d{};
    ASSERT_EQ(wz_mpi_vi_get_dev_attr(port, &d), 0);
    EXPECT_EQ(d.intf_mode, 1u);
    EXPECT_EQ(d.work_mode, c.work_mode);
    // These masks and the sequence value are the ones that sample_common_vi_set_mask gives for
    // interface mode 1, as the mask test below shows.
    EXPECT_EQ(d.comp_mask[0], 0xFF000u);
    EXPECT_EQ(d.comp_mask[1], 0xFF0u);
    EXPECT_EQ(d.data_seq, 0u);
  }

  ASSERT_EQ(sample_common_vi_stop(c.mode, &layout), 0);
  for (int32_t chn = 0; chn < QV_VI_MAX_CHN_NUM; ++chn) {
    qv_vi_chn_stat stat{};
    ASSERT_EQ(wz_mpi_vi_query(chn, &stat), 0);
    EXPECT_EQ(stat.enabled, 0u) << chn;
  }
  // With its port off a configured channel cannot start.
  for (int32_t port : c.ports) {
    // Takes the first channel of each port, four channels to a port: ports 0 and 2 give channels 0
    // and 8. In each layout tested these are main channels, so they were configured by the start
    // above.
    const int32_t chn = port * 4;
    EXPECT_EQ(wz_mpi_vi_enable_chn(chn), static_cast<int32_t>(0xA0108010u)) << "port " << port;
  }
  // And the whole layout starts again from scratch.
  ASSERT_EQ(sample_common_vi_start_vi(c.mode, c.flag, &layout), 0);
  ASSERT_EQ(sample_common_vi_stop(c.mode, &layout), 0);
}

// Mode 0 runs twice to cover both heights. Modes 5 and 7 use every second port, with main channels
// 0 and 8 and the minor channel one above each.
INSTANTIATE_TEST_SUITE_P(
    Modes, SampleViModeTest,
    ::testing::Values(ModeCase{0, 0, range(4), range(16), {}, {960, 576}, {}, 2, 0},
                      ModeCase{0, 1, range(4), range(16), {}, {960, 480}, {}, 2, 0},
                      ModeCase{5, 1, {0, 2}, {0, 8}, {1, 9}, {1920, 1080}, {1280, 720}, 0, 1},
                      ModeCase{7, 1, {0, 2}, {0, 8}, {1, 9}, {3840, 2160}, {1280, 720}, 0, 1}),
    [](const auto& info) {
      // Mode and flag together keep the names distinct, as in mode0_flag0 and mode0_flag1; the
      // test library requires unique names.
      return "mode" + std::to_string(info.param.mode) + "_flag" + std::to_string(info.param.flag);
    });

TEST_F(SampleViTest, ModesOutsideTheTableAreRefusedByLayoutSizeAndPort) {
  // Mode 12 is valid, so the values on both sides of it are tried, along with negative ones that
  // must not be used as a table index.
  for (int32_t mode : {9, 10, 11, 13, -1, INT32_MIN}) {
    SCOPED_TRACE(mode);
    // Filled with ones so that a write by the refused lookup would show.
    vi_mode_layout layout{1, 1, 1, 1, 1, 1, 1, 1};
    qv_rect rect{};
    qv_size size{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sample_common_vi_mode_to_param(mode, &layout), -1);
    EXPECT_EQ(sample_common_vi_mode_to_size(mode, 1, &rect, &size), -1);
    EXPECT_EQ(sample_common_vi_start_dev(0, mode), -1);
    const std::string out = captured_stdout();
    EXPECT_NE(out.find("vi_mode invalid !"), std::string::npos);
    EXPECT_NE(out.find("vi mode invalid!"), std::string::npos);
    EXPECT_EQ(layout.dev_num, 1u);
    sample_pic_size pic = PIC_CIF;
    // This lookup behaves unlike the others: for an unknown mode it still returns 0 and reports
    // the largest size in the table below, so its result cannot be used to validate a mode.
    EXPECT_EQ(sample_common_vi_get_size_by_mode(mode, &pic), 0);
    EXPECT_EQ(pic, PIC_3840X2160);
  }
  // The refused port start must not have sent a command to the device either.
  EXPECT_TRUE(sim::control::commands_of("/dev/vi").empty());
}

// Checks three lookups against one table, then checks that each layout filler produces the same
// record as the mode it stands for. A change to a layout therefore has to be made in both places.
TEST_F(SampleViTest, ModeTablesAndLayoutFillersAgree) {
  struct Case {
    int32_t mode;
    // The first four values are the port count and step, then the channel count and step. Mode 5
    // has {2, 2, 2, 8}: ports 0 and 2, channels 0 and 8. The last two are the size its minor
    // channels run at.
    vi_mode_layout layout;
    qv_size size;
    sample_pic_size pic;
  };
  const Case cases[] = {
      {0, {4, 1, 16, 1, 0, 0, 960, 576}, {960, 576}, PIC_960H},
      {1, {4, 1, 4, 4, 1, 1, 720, 480}, {1280, 720}, PIC_720P},
      {2, {2, 1, 4, 2, 1, 1, 720, 480}, {1280, 720}, PIC_720P},
      {3, {4, 1, 16, 1, 1, 0, 1280, 720}, {1280, 720}, PIC_720P},
      {4, {1, 1, 2, 2, 1, 1, 1280, 720}, {1920, 1080}, PIC_1080P},
      {5, {2, 2, 2, 8, 1, 1, 1280, 720}, {1920, 1080}, PIC_1080P},
      {6, {2, 2, 2, 8, 1, 1, 1280, 720}, {1280, 720}, PIC_720P},
      {7, {2, 2, 2, 8, 1, 1, 1280, 720}, {3840, 2160}, PIC_3840X2160},
      {8, {2, 1, 4, 2, 1, 1, 1280, 720}, {1920, 1080}, PIC_1080P},
      {12, {8, 1, 8, 4, 1, 1, 1280, 720}, {3840, 2160}, PIC_3840X2160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    vi_mode_layout layout{};
    ASSERT_EQ(sample_common_vi_mode_to_param(c.mode, &layout), 0);
    // The record is compared as raw bytes, so every field takes part, in declaration order.
    EXPECT_EQ(std::memcmp(&layout, &c.layout, sizeof layout), 0);
    qv_rect rect{};
    qv_size size{};
    // Flag 0 is used here, which is why mode 0 is expected at 576 lines.
    ASSERT_EQ(sample_common_vi_mode_to_size(c.mode, 0, &rect, &size), 0);
    EXPECT_EQ(size.width, c.size.width);
    EXPECT_EQ(size.height, c.size.height);
    EXPECT_EQ(rect.width, c.size.width);
    sample_pic_size pic = PIC_CIF;
    ASSERT_EQ(sample_common_vi_get_size_by_mode(c.mode, &pic), 0);
    EXPECT_EQ(pic, c.pic);
  }
  using Filler = int32_t (*)(vi_mode_layout*);
  // The lambdas fix the second argument so that fillers of different shape fit one function
  // pointer type. That argument picks the mode: the 4x4 filler gives mode 3 for 1 and mode 0 for
  // 0, the 2x2 filler mode 2 for 2 and mode 8 for 1.
  const std::pair<Filler, int32_t> fillers[] = {
      {[](vi_mode_layout* l) { return sample_common_vi_set_param_4x4(l, 1); }, 3},
      {[](vi_mode_layout* l) { return sample_common_vi_set_param_4x4(l, 0); }, 0},
      {sample_common_vi_set_param_1x4, 1},
      {[](vi_mode_layout* l) { return sample_common_vi_set_param_2x2(l, 2); }, 2},
      {[](vi_mode_layout* l) { return sample_common_vi_set_param_2x2(l, 1); }, 8},
      {sample_common_vi_set_param_1x2, 4},
      {sample_common_vi_set_param_2x1, 5},
      {sample_common_vi_set_param_1x8, 12},
  };
  for (const auto& [fill, mode] : fillers) {
    vi_mode_layout a{}, b{};
    ASSERT_EQ(fill(&a), 0);
    ASSERT_EQ(sample_common_vi_mode_to_param(mode, &b), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << mode;
  }
}

// The 7 stored in all three fields beforehand marks what the helper leaves alone, which depends on
// the interface mode.
TEST_F(SampleViTest, MaskFollowsTheInterfaceMode) {
  struct Case {
    uint32_t intf;
    int32_t dev;
    uint32_t mask0, mask1, seq;
  };
  // Interface 0 sets the first mask by device number and leaves the second. Interfaces 1 and 3 set
  // both, with the two masks swapped. Interface 2 changes nothing and still returns 0.
  for (Case c : {Case{0, 1, 0xFF000, 7, 2}, Case{0, 2, 0xFF0, 7, 2}, Case{1, 0, 0xFF000, 0xFF0, 0},
                 Case{3, 0, 0xFF0, 0xFF000, 1}, Case{2, 0, 7, 7, 7}}) {
    qv_vi_dev_attr a{};
    a.intf_mode = c.intf;
    a.comp_mask[0] = a.comp_mask[1] = 7;
    a.data_seq = 7;
    EXPECT_EQ(sample_common_vi_set_mask(c.dev, &a), 0);
    EXPECT_EQ(a.comp_mask[0], c.mask0) << c.intf << "/" << c.dev;
    EXPECT_EQ(a.comp_mask[1], c.mask1) << c.intf << "/" << c.dev;
    EXPECT_EQ(a.data_seq, c.seq) << c.intf << "/" << c.dev;
  }
}

// Covers processing from a normal start of two groups with two channels each, through a refused
// and a successful stop, to a start that fails halfway.
TEST_F(SampleViTest, ProcessingStartsEnabledChannelsAndStopsTheGroup) {
  const qv_size size{1920, 1080};
  ASSERT_EQ(sample_common_vpss_start_vpss_user(2, 2, &size), 0);
  for (qv_vpss_grp grp : {0, 1}) {
    qv_vpss_grp_attr g{};
    ASSERT_EQ(wz_mpi_vpss_get_grp_attr(grp, &g), 0);
    EXPECT_EQ(g.max_width, 1920u);
    EXPECT_EQ(g.max_height, 1080u);
    EXPECT_EQ(g.pixel_format, 28u);
    EXPECT_EQ(g.src_frame_rate, -1);
    for (qv_vpss_chn chn : {0, 1}) {
      qv_vpss_chn_attr a{};
      ASSERT_EQ(wz_mpi_vpss_get_chn_attr(grp, chn, &a), 0);
      EXPECT_EQ(a.chn_mode, 1u);
      // The channels come out at 960x576 although the groups were given 1920x1080: the size
      // argument sets the group's limits, not the channel output.
      EXPECT_EQ(a.width, 960u);
      EXPECT_EQ(a.height, 576u);
      EXPECT_EQ(a.video_format, 1u);
      EXPECT_EQ(a.aspect_ratio[3], 2u);
      EXPECT_EQ(a.bg_color, 0xFFFFFFu);
    }
  }
  const int32_t enable[4] = {1, 1, 0, 0};
  ::testing::internal::CaptureStdout();
  // Three entries are too few for the enable array and four are accepted. The refusal comes before
  // anything is stopped, since stopping the same group succeeds right after.
  EXPECT_EQ(sample_common_vpss_stop(0, enable, 3), -1);
  EXPECT_NE(captured_stdout().find("array size(3) of chn_enable need > 4!"), std::string::npos);
  EXPECT_EQ(sample_common_vpss_stop(0, enable, 4), 0);
  EXPECT_EQ(sample_common_vpss_stop(1, enable, 4), 0);
  qv_vpss_grp_attr g{};
  EXPECT_NE(wz_mpi_vpss_get_grp_attr(0, &g), 0);  // destroyed

  // A failed start leaves what it built: the caller unwinds.
  qv_vpss_grp_attr grp_attr{};
  grp_attr.max_width = 1920;
  grp_attr.max_height = 1080;
  grp_attr.pixel_format = 28;
  grp_attr.src_frame_rate = grp_attr.dst_frame_rate = -1;
  qv_vpss_chn_attr chn_attr[4] = {};  // a zero-sized channel is refused
  ::testing::internal::CaptureStdout();
  // The group is created before its channels are set, so the failure on the first enabled channel
  // happens with group 3 already in place and still readable afterwards.
  EXPECT_EQ(sample_common_vpss_start(3, enable, &grp_attr, chn_attr, 4), -1);
  EXPECT_NE(captured_stdout().find("wz_mpi_vpss_set_chn_attr failed with"), std::string::npos);
  EXPECT_EQ(wz_mpi_vpss_get_grp_attr(3, &g), 0);
}

}  // namespace
