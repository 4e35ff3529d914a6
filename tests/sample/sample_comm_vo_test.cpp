/*
 * Runs the video output helpers against simulated display and HDMI devices and checks the layers,
 * windows and HDMI state they leave. The fixture starts the buffer pools before each test; the
 * tests then start an output from a default configuration with a few fields changed, read the
 * result back, and mostly stop it with the same configuration. HDMI results are seen in two ways,
 * through the simulated driver's state and through its command log. Plug events arrive by callback
 * and reach the waiting test through one global, mutex-guarded record.
 */
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mpi/hdmi_records.h"
#include "sample/common/sample_comm_vo.h"
#include "sim/nodes/hdmi.h"
#include "support/sim_test.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kHdmi = "/dev/hdmi";

bool same(const qv_rect& a, const qv_rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The empty description lets the matcher library build its failure text from the matcher's name
// and parameter.
MATCHER_P(RectIs, r, "") { return same(arg, r); }

class SampleVoTest : public SimTest {
 protected:
  // The base set-up runs first, then the pools are started, ahead of any output that a test brings
  // up.
  void SetUp() override {
    SimTest::SetUp();
    qvtest::start_pools();
  }
  sim::HdmiDriver& hdmi() { return sim::control::driver<sim::HdmiDriver>(kHdmi); }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // If the read fails, the test is marked failed and whatever is in the zero-initialised record is
  // returned.
  qv_vo_video_layer_attr layer_of(qv_vo_layer layer) {
    qv_vo_video_layer_attr a{};
    EXPECT_EQ(qv_mpi_vo_get_video_layer_attr(layer, &a), 0);
    return a;
  }
  qv_rect rect_of(qv_vo_layer layer, qv_vo_chn chn) {
    qv_vo_chn_attr a{};
    EXPECT_EQ(qv_mpi_vo_get_chn_attr(layer, chn, &a), 0);
    return a.rect;
  }
  // Goes through the whole log and keeps the last attribute record, so a test that starts the
  // output several times sees the latest format. With no such command the result is 0, which is
  // also a real format in these tests.
  uint32_t hdmi_format() {
    mpi::hdmi::AttrRecord r{};
    for (auto& e : sim::control::commands_of(kHdmi)) {
      if (e.cmd == mpi::hdmi::kSetAttr) std::memcpy(&r, e.in.data(), sizeof r);
    }
    return r.video_format;
  }
};

TEST_F(SampleVoTest, TimingAndLayoutLookups) {
  // Starting from 1 shows that the lookup writes all three outputs: timing 48 is accepted but
  // yields zeros.
  uint32_t w = 1, h = 1, fps = 1;
  ASSERT_EQ(sample_comm_vo_get_width_height(48, &w, &h, &fps), 0);
  EXPECT_EQ(w + h + fps, 0u);
  ASSERT_EQ(sample_comm_vo_get_width_height(13, &w, &h, &fps), 0);
  EXPECT_EQ(w, 1366u);
  CaptureStdout();
  // 49 is the first value past the accepted range, and a null output pointer is refused with its
  // own message.
  EXPECT_EQ(sample_comm_vo_get_width_height(49, &w, &h, &fps), -1);
  EXPECT_EQ(sample_comm_vo_get_width_height(0xFFFFFFFF, &w, &h, &fps), -1);
  EXPECT_EQ(sample_comm_vo_get_width_height(10, nullptr, &h, &fps), -1);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("vo intf_sync 49 not support!"));
  EXPECT_THAT(out, HasSubstr("NULL pointer"));

  sample_vo_wnd_info wnd{};
  // 5 and 12 are refused layout numbers; 0x80000000 would turn negative if it were handled as a
  // signed index.
  for (uint32_t mode : {5u, 12u, 0x80000000u}) {
    CaptureStdout();
    EXPECT_EQ(sample_comm_vo_get_wnd_info(mode, &wnd), -1);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("not support!"));
  }

  struct Case {
    uint32_t mode, width;
    int32_t chn;
    qv_rect rect;
  };
  // Windows are numbered row by row. Channel 7 in three columns is row 2, column 1, so x is 640
  // and y is 720; channel 5 in two columns is also row 2, column 1. The 1366 width shows the
  // rounding: a third is 455, taken down to the even 454.
  for (Case c : {Case{VO_MODE_8MUX, 1920, 7, {640, 720, 640, 360}},
                 Case{VO_MODE_2X4, 1920, 5, {960, 540, 960, 270}},
                 Case{VO_MODE_9MUX, 1366, 4, {454, 360, 454, 360}},
                 Case{VO_MODE_1MUX, 1920, 0, {0, 0, 1920, 1080}}}) {
    ASSERT_EQ(sample_comm_vo_get_wnd_info(c.mode, &wnd), 0);
    qv_vo_video_layer_attr layer{};
    layer.image_size = {c.width, 1080};
    qv_vo_chn_attr attr{};
    ASSERT_EQ(sample_comm_vo_get_chn_attr(&wnd, &layer, c.chn, &attr), 0);
    EXPECT_THAT(attr.rect, RectIs(c.rect)) << c.mode;
  }
  // A caller's layout record of no windows is refused, not divided by.
  const sample_vo_wnd_info empty{VO_MODE_4MUX, 0, 0, 0, 0};
  qv_vo_video_layer_attr layer{};
  qv_vo_chn_attr attr{};
  EXPECT_EQ(sample_comm_vo_get_chn_attr(&empty, &layer, 0, &attr), -1);
}

// Each round brings the output up and takes it down again on the same layer, so a later round also
// depends on the earlier stop having released everything.
TEST_F(SampleVoTest, StartVoSetsLayerChannelsAndHdmiThenStopUndoesThem) {
  struct Case {
    const char* name;
    uint32_t intf_sync;
    qv_rect disp_rect;
    qv_rect layer_rect;
    uint32_t fps, hdmi_format;
  };
  // The layer follows the timing or the caller's rectangle. Timing 10 brings a 1920x1080 request
  // down to 1280x720, while a 1280x720 rectangle under timing 23 is kept in size but its 16, 16
  // origin becomes 0, 0.
  for (Case c : {Case{"default", 23, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 60, 0},
                 Case{"720p", 10, {0, 0, 1920, 1080}, {0, 0, 1280, 720}, 60, 7},
                 Case{"own rect", 23, {16, 16, 1280, 720}, {0, 0, 1280, 720}, 60, 0}}) {
    SCOPED_TRACE(c.name);
    sample_vo_config cfg{};
    // The defaults come first and the row's values replace some of them; the other way round they
    // would be lost.
    ASSERT_EQ(sample_comm_vo_get_def_config(&cfg), 0);
    cfg.intf_sync = c.intf_sync;
    cfg.disp_rect = c.disp_rect;
    cfg.vo_mode = VO_MODE_4MUX;
    ASSERT_EQ(sample_comm_vo_start_vo(&cfg), 0);
    const qv_vo_video_layer_attr layer = layer_of(0);
    EXPECT_THAT(layer.disp_rect, RectIs(c.layer_rect));
    EXPECT_EQ(layer.image_size.width, c.layer_rect.width);
    EXPECT_EQ(layer.disp_frame_rate, c.fps);
    EXPECT_EQ(layer.pixel_format, uint32_t{QV_PIXEL_FORMAT_YUV_420});
    EXPECT_EQ(layer.word_c, 3u);
    // Channel 3 is the lower right of four windows, so its position equals its size: 960, 540 on a
    // 1920x1080 layer and 640, 360 on a 1280x720 one.
    const uint32_t half_w = c.layer_rect.width / 2, half_h = c.layer_rect.height / 2;
    EXPECT_THAT(rect_of(0, 3), RectIs(qv_rect{static_cast<int32_t>(half_w),
                                              static_cast<int32_t>(half_h), half_w, half_h}));
    EXPECT_TRUE(hdmi().started());
    EXPECT_EQ(hdmi_format(), c.hdmi_format);
    ASSERT_EQ(sample_comm_vo_stop_vo(&cfg), 0);
    EXPECT_FALSE(hdmi().opened());
    EXPECT_NE(qv_mpi_vo_enable_chn(0, 0), 0);  // the layer is gone
  }
}

TEST_F(SampleVoTest, RefusedLayoutUndoesLayerAndDevice) {
  sample_vo_config cfg{};
  sample_comm_vo_get_def_config(&cfg);
  // Layout 5 is rejected when the channels are started, after the device and the layer are already
  // up, so this reaches the path that has to undo both.
  cfg.vo_mode = 5;
  CaptureStdout();
  EXPECT_EQ(sample_comm_vo_start_vo(&cfg), -1);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("vo mode 5 not support!"));
  EXPECT_THAT(out, HasSubstr("sample_comm_vo_start_chn failed!"));
  // A layer cannot be enabled on a disabled device, which makes this call a probe for the device
  // state.
  EXPECT_NE(qv_mpi_vo_enable_video_layer(0), 0);  // the device is disabled again
  EXPECT_FALSE(hdmi().opened());
}

TEST_F(SampleVoTest, HdmiStartFailurePrintsTheRedLineAndItsCode) {
  sim::control::inject(kHdmi, mpi::hdmi::kOpen, -1);
  CaptureStdout();
  // The injected -1 is not passed on: the caller gets the library's own HDMI error code.
  EXPECT_EQ(sample_comm_vo_hdmi_start(23), static_cast<int>(0xA0288015u));
  EXPECT_THAT(GetCapturedStdout(),
              HasSubstr("\033[0;31mwz_mpi_hdmi_open failed at sample_comm_vo_hdmi_start: LINE: "));
  // The HDMI result does not fail the output.
  sample_vo_config cfg{};
  sample_comm_vo_get_def_config(&cfg);
  // This time the open works and the attribute command fails. The output start still returns 0,
  // but HDMI is not started after the failure.
  sim::control::inject(kHdmi, mpi::hdmi::kSetAttr, -1);
  CaptureStdout();
  EXPECT_EQ(sample_comm_vo_start_vo(&cfg), 0);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("wz_mpi_hdmi_set_attr failed at"));
  EXPECT_FALSE(hdmi().started());
}

// Shared by the test and the event callback: m guards seen, and cv signals each new entry. Nothing
// empties seen, so the counts checked below rely on a single test using it.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> seen;
} g_events;

// Records the event and wakes the waiter while holding the lock, so the waiter's predicate sees a
// complete list.
void on_hdmi_event(qv_hdmi_event_type ev, void*) {
  std::lock_guard l(g_events.m);
  g_events.seen.push_back(ev);
  g_events.cv.notify_all();
}

TEST_F(SampleVoTest, HdmiOutputSeesTheDefaultSinkAndItsUnplugAndReplug) {
  sample_vo_config cfg{};
  sample_comm_vo_get_def_config(&cfg);
  ASSERT_EQ(sample_comm_vo_start_vo(&cfg), 0);
  qv_hdmi_sink_capability cap{};
  ASSERT_EQ(qv_mpi_hdmi_get_sink_capability(0, &cap), 0);
  EXPECT_EQ(cap.native_video_format, hdmi_format());  // the monitor's own 1080p60
  qv_hdmi_callback_func cb{on_hdmi_event, nullptr};
  // Registered after the output is up. The list compared at the end holds exactly the unplug and
  // the replug, so registering must not report the sink that is already present.
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &cb), 0);
  hdmi().set_plugged(false);
  {
    // The lock lives in its own block so that it is released before the plug state changes again;
    // the callback needs it to record the next event.
    std::unique_lock l(g_events.m);
    // The predicate covers an event that came before the wait began, as well as a spurious
    // wake-up. Ten seconds is just the limit for a failing run.
    ASSERT_TRUE(
        g_events.cv.wait_for(l, std::chrono::seconds(10), [] { return !g_events.seen.empty(); }));
  }
  EXPECT_EQ(qv_mpi_hdmi_get_sink_capability(0, &cap), static_cast<int>(0xA0288005u));
  hdmi().set_plugged(true);
  {
    // Waits for two entries, because the unplug event is still in the list and a test for
    // non-empty would pass at once.
    std::unique_lock l(g_events.m);
    ASSERT_TRUE(g_events.cv.wait_for(l, std::chrono::seconds(10),
                                     [] { return g_events.seen.size() >= 2; }));
  }
  EXPECT_EQ(g_events.seen, (std::vector<uint32_t>{QV_HDMI_EVENT_NO_PLUG, QV_HDMI_EVENT_HOTPLUG}));
  ASSERT_EQ(qv_mpi_hdmi_get_sink_capability(0, &cap), 0);
  // HDMI is still running after the unplug and replug, without another start.
  EXPECT_TRUE(hdmi().started());
  ASSERT_EQ(sample_comm_vo_stop_vo(&cfg), 0);
}

TEST_F(SampleVoTest, PictureInPictureLayerChannelsAndWriteBack) {
  sample_vo_config cfg{};
  sample_comm_vo_get_def_config(&cfg);
  // With a VGA output the start must leave HDMI unopened.
  cfg.intf_type = QV_VO_INTF_VGA;
  ASSERT_EQ(sample_comm_vo_start_vo(&cfg), 0);
  EXPECT_FALSE(hdmi().opened());
  cfg.vo_mode = VO_MODE_4MUX;
  ASSERT_EQ(sample_comm_vo_start_pip(&cfg), 0);
  // The picture-in-picture layer is half the 1920x1080 output each way. Split in four, its channel
  // 1 is the upper right window: x 480, size 480x270.
  EXPECT_THAT(layer_of(2).disp_rect, RectIs(qv_rect{0, 0, 960, 540}));
  EXPECT_THAT(rect_of(2, 1), RectIs(qv_rect{480, 0, 480, 270}));
  ASSERT_EQ(sample_comm_vo_stop_pip(&cfg), 0);

  sample_vo_layer_config lc{};
  ASSERT_EQ(sample_comm_vo_get_def_layer_config(&lc), 0);
  // Works on layer 2 again, which the stop above has released. The smaller timing shows that the
  // layer's size comes from intf_sync.
  lc.intf_sync = 10;
  ASSERT_EQ(sample_comm_vo_start_layer_chn(&lc), 0);
  EXPECT_THAT(layer_of(2).disp_rect, RectIs(qv_rect{0, 0, 1280, 720}));
  ASSERT_EQ(sample_comm_vo_stop_layer_chn(&lc), 0);

  sample_vo_wbc_config wc{};
  ASSERT_EQ(sample_comm_vo_get_def_wbc_config(&wc), 0);
  // With the depth switch off, the depth read back below is 5.
  wc.depth_switch = 0;
  ASSERT_EQ(sample_comm_vo_start_wbc(&wc), 0);
  qv_vo_wbc_attr attr{};
  ASSERT_EQ(qv_mpi_vo_get_wbc_attr(0, &attr), 0);
  EXPECT_EQ(attr.mode_a, 6u);
  EXPECT_EQ(attr.mode_b, 6u);
  EXPECT_EQ(attr.frame_rate, 30u);
  uint32_t depth = 0;
  ASSERT_EQ(qv_mpi_vo_get_wbc_depth(0, &depth), 0);
  EXPECT_EQ(depth, 5u);
  ASSERT_EQ(sample_comm_vo_stop_wbc(&wc), 0);
  wc.wbc_id = 1;
  CaptureStdout();
  EXPECT_NE(sample_comm_vo_start_wbc(&wc), 0);  // no such write-back unit
  // Start and stop both have to report the missing unit, and each prints the name of the function
  // where it failed.
  EXPECT_EQ(sample_comm_vo_stop_wbc(&wc), -1);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[sample_comm_vo_start_wbc]-"));
  EXPECT_THAT(out, HasSubstr("[sample_private_vo_stop_wbc]-"));
  ASSERT_EQ(sample_comm_vo_stop_vo(&cfg), 0);
}

// Starts from nine windows of 640x400 and checks how switching moves them; the expected rectangles
// follow from the 1920x1200 timing.
TEST_F(SampleVoTest, ChannelSwitchingMovesChannelsBetweenQuadrantsAndFullScreen) {
  sample_vo_config cfg{};
  sample_comm_vo_get_def_config(&cfg);
  cfg.intf_type = QV_VO_INTF_VGA;
  cfg.intf_sync = 25;  // 1920x1200
  cfg.vo_mode = VO_MODE_9MUX;
  ASSERT_EQ(sample_comm_vo_start_vo(&cfg), 0);
  // Channel 3 takes the full screen at priority 4, while channels 1 and 4 move to quadrants of
  // 960x600, upper right and lower left.
  ASSERT_EQ(sample_vo_chn_switch(3), 0);
  qv_vo_chn_attr a{};
  ASSERT_EQ(qv_mpi_vo_get_chn_attr(0, 3, &a), 0);
  EXPECT_THAT(a.rect, RectIs(qv_rect{0, 0, 1920, 1200}));
  EXPECT_EQ(a.priority, 4u);
  ASSERT_EQ(qv_mpi_vo_get_chn_attr(0, 1, &a), 0);
  EXPECT_THAT(a.rect, RectIs(qv_rect{960, 0, 960, 600}));
  EXPECT_THAT(rect_of(0, 4), RectIs(qv_rect{0, 600, 960, 600}));
  ASSERT_EQ(vo_chn_switch(4, 1, 2), 0);
  EXPECT_THAT(rect_of(0, 4), RectIs(qv_rect{0, 0, 200, 300}));
  // Channel 7 keeps the window from the nine-way start, row 2 and column 1: x = 640, y = 2 * 400 =
  // 800.
  ASSERT_EQ(vo_chn_switch(7, 1, 1), 0);  // not a quadrant channel: keeps its window
  EXPECT_THAT(rect_of(0, 7), RectIs(qv_rect{640, 800, 640, 400}));
  // A nonzero argument is stored and returned as 1. The flag is global, so it is set back to 0
  // before the test ends.
  EXPECT_EQ(sample_comm_vo_set_hdmi_rgb_mode(5), 1);
  EXPECT_EQ(hdmi_rgb_output_flag, 1);
  EXPECT_EQ(sample_comm_vo_set_hdmi_rgb_mode(0), 0);
  ASSERT_EQ(sample_comm_vo_stop_vo(&cfg), 0);
}

}  // namespace
