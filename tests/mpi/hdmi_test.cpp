#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpi/hdmi_records.h"
#include "qv_hdmi.h"
#include "sim/nodes/hdmi.h"
#include "support/sim_test.h"

namespace {

using namespace mpi::hdmi;
using qvtest::SimTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr const char* kNode = "/dev/hdmi";
constexpr int kNotInit = static_cast<int>(0xA0288001u);
constexpr int kInvalid = static_cast<int>(0xA0288002u);
constexpr int kNotOpen = static_cast<int>(0xA0288004u);
constexpr int kNoSink = static_cast<int>(0xA0288005u);
constexpr int kReadSink = static_cast<int>(0xA0288006u);
constexpr int kAlready = static_cast<int>(0xA0288008u);
constexpr int kNullCallback = static_cast<int>(0xA0288009u);
constexpr int kEdidFail = static_cast<int>(0xA028800Eu);
constexpr int kStrategy = static_cast<int>(0xA0288015u);
constexpr int kNotRegistered = static_cast<int>(0xA0288017u);

int event_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "HDMI_Event") ++n;
  }
  return n;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

class HdmiTest : public SimTest {
 protected:
  sim::HdmiDriver& drv() { return sim::control::driver<sim::HdmiDriver>(kNode); }
  void open_device() {
    ASSERT_EQ(qv_mpi_hdmi_init(), 0);
    ASSERT_EQ(qv_mpi_hdmi_open(0), 0);
  }
  void TearDown() override {
    qv_mpi_hdmi_deinit();
    SimTest::TearDown();
  }
};

TEST_F(HdmiTest, BeforeInitOpenIsNotInitOthersNotOpenDeinitSucceeds) {
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_open(0), kNotInit);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("HDMI device not init"));
  EXPECT_EQ(qv_mpi_hdmi_start(0), kNotOpen);
  EXPECT_EQ(qv_mpi_hdmi_set_avmute(0, 1), kNotOpen);
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
  EXPECT_EQ(qv_mpi_hdmi_open(1), kInvalid);
}

TEST_F(HdmiTest, LifecycleCommandsAndTheirOrder) {
  open_device();
  EXPECT_EQ(qv_mpi_hdmi_open(0), 0);  // already open: nothing happens
  EXPECT_TRUE(eventually([] { return event_threads() == 1; }));
  EXPECT_EQ(qv_mpi_hdmi_stop(0), 0);  // never started: no command
  EXPECT_EQ(qv_mpi_hdmi_start(0), 0);
  EXPECT_TRUE(drv().started());
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_hdmi_close(0), 0);
  std::vector<uint32_t> words;
  for (uint32_t w : qvtest::command_words(kNode)) {
    if (w != kPollEvent) words.push_back(w);
  }
  EXPECT_THAT(words, ElementsAre(kStop, kClose));
  EXPECT_FALSE(drv().opened());
  EXPECT_TRUE(eventually([] { return event_threads() == 0; }));
  EXPECT_EQ(qv_mpi_hdmi_start(0), kNotOpen);
  EXPECT_EQ(qv_mpi_hdmi_open(0), 0);  // a new open starts a new thread
  EXPECT_TRUE(eventually([] { return event_threads() == 1; }));
}

TEST_F(HdmiTest, OpenRecordCarriesTheOpenWordAndTellsTheDriverCallbacksAreReset) {
  open_device();
  std::vector<uint32_t> words;
  for (auto& e : sim::control::commands_of(kNode)) {
    if (e.cmd == kOpen) {
      ASSERT_EQ(e.in.size(), sizeof(OpenRecord));
      OpenRecord r;
      std::memcpy(&r, e.in.data(), sizeof r);
      EXPECT_EQ(r.id, 0u);
      EXPECT_EQ(r.open_word, 1u);
    }
    if (e.cmd != kPollEvent) words.push_back(e.cmd);
  }
  EXPECT_THAT(words, ElementsAre(kOpen, kCallbackRemoved));
}

TEST_F(HdmiTest, FailingDriverOpenEndsTheNewThread) {
  ASSERT_EQ(qv_mpi_hdmi_init(), 0);
  sim::control::inject(kNode, kOpen, -1);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_open(0), kStrategy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Hdmi Kernel Strategy fail"));
  EXPECT_TRUE(eventually([] { return event_threads() == 0; }));
  sim::control::inject(kNode, kOpen, 0xA0288099);
  EXPECT_EQ(qv_mpi_hdmi_open(0), static_cast<int>(0xA0288099u));
  EXPECT_EQ(qv_mpi_hdmi_open(0), 0);
}

struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, uint32_t>> events;  // (callback tag, event)
};

Received g_received;
void cb_first(qv_hdmi_event_type ev, void* data) {
  std::lock_guard l(g_received.m);
  g_received.events.push_back({*static_cast<int*>(data), ev});
  g_received.cv.notify_all();
}
void cb_second(qv_hdmi_event_type ev, void* data) { cb_first(ev, data); }

TEST_F(HdmiTest, PlugEventsReachEveryCallbackInOrderWithItsOwnData) {
  open_device();
  static int tag1 = 1, tag2 = 2;
  qv_hdmi_callback_func f1{cb_first, &tag1}, f2{cb_second, &tag2};
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &f1), 0);
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &f2), 0);
  EXPECT_EQ(drv().registrations(), 2);
  drv().push_event(18);
  drv().push_event(25);
  drv().push_event(0);
  drv().set_plugged(false);
  drv().set_plugged(true);
  std::unique_lock l(g_received.m);
  ASSERT_TRUE(g_received.cv.wait_for(l, std::chrono::seconds(10),
                                     [] { return g_received.events.size() >= 4; }));
  EXPECT_THAT(g_received.events, ElementsAre(std::pair{1, 17u}, std::pair{2, 17u},
                                             std::pair{1, 16u}, std::pair{2, 16u}));
  EXPECT_EQ(tag1, 1);
}

TEST_F(HdmiTest, DeinitWithEventsPendingLeavesNoThread) {
  open_device();
  static int tag = 1;
  qv_hdmi_callback_func f{cb_first, &tag};
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &f), 0);
  for (int i = 0; i < 50; ++i) drv().set_plugged(i % 2 == 0);
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
  EXPECT_TRUE(eventually([] { return event_threads() == 0; }));
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
}

TEST_F(HdmiTest, CallbackRegistrationRefusals) {
  open_device();
  static int a = 1, b = 2;
  qv_hdmi_callback_func f{cb_first, &a}, same{cb_first, &b}, none{nullptr, &a},
      other{cb_second, &a};
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &f), 0);
  EXPECT_EQ(qv_mpi_hdmi_register_callback(0, &same), kAlready);
  EXPECT_EQ(qv_mpi_hdmi_register_callback(0, &none), kNullCallback);
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_hdmi_unregister_callback(0, &other), kNotRegistered);
  for (uint32_t w : qvtest::command_words(kNode)) EXPECT_NE(w, kCallbackRemoved);
  EXPECT_EQ(qv_mpi_hdmi_unregister_callback(0, &f), 0);
  EXPECT_EQ(qv_mpi_hdmi_unregister_callback(0, &f), kNotRegistered);
}

TEST_F(HdmiTest, ForcedEdidIsTheSinksAndBounded) {
  open_device();
  qv_hdmi_edid e;
  ASSERT_EQ(qv_mpi_hdmi_force_get_edid(0, &e), 0);
  auto raw = drv().edid();
  EXPECT_EQ(e.edid_valid, 1u);
  ASSERT_EQ(e.edid_len, raw.size());
  EXPECT_EQ(0, std::memcmp(e.edid, raw.data(), raw.size()));

  drv().set_edid(std::vector<uint8_t>(700, 0xAB), 600, true);
  ASSERT_EQ(qv_mpi_hdmi_force_get_edid(0, &e), 0);
  EXPECT_EQ(e.edid_len, 512u);
  EXPECT_EQ(e.edid[511], 0xAB);

  struct Case {
    uint32_t length;
    bool valid;
  };
  for (Case c : {Case{256, false}, Case{0, true}}) {
    drv().set_edid(std::vector<uint8_t>(256, 1), c.length, c.valid);
    EXPECT_EQ(qv_mpi_hdmi_force_get_edid(0, &e), kEdidFail);
    EXPECT_EQ(e.edid_valid, 0u);
    EXPECT_EQ(e.edid_len, 0u);
  }
  sim::control::inject(kNode, kForceGetEdid, -1);
  EXPECT_EQ(qv_mpi_hdmi_force_get_edid(0, &e), kEdidFail);
}

void put(CapabilityRecord& c, uint32_t off, uint32_t v) { std::memcpy(c.bytes + off, &v, 4); }

std::vector<uint32_t> flagged(const uint32_t* flags) {
  std::vector<uint32_t> out;
  for (uint32_t f = 0; f < QV_HDMI_FORMAT_COUNT; ++f) {
    if (flags[f]) out.push_back(f);
  }
  return out;
}

struct FormatCase {
  const char* name;
  std::function<void(CapabilityRecord&)> fill;
  std::vector<uint32_t> formats;
};

TEST_F(HdmiTest, SupportedFormatsFromEachSource) {
  auto detailed = [](CapabilityRecord& c, uint32_t w, uint32_t h, uint32_t clk) {
    put(c, cap::kDetailedCount, 1);
    put(c, cap::kDetailed + 20, w), put(c, cap::kDetailed + 8, h), put(c, cap::kDetailed + 64, clk);
  };
  auto standard = [](CapabilityRecord& c, uint32_t w, uint32_t h, uint32_t hz) {
    put(c, cap::kStdTimings, w), put(c, cap::kStdTimings + 4, h), put(c, cap::kStdTimings + 8, hz);
  };
  auto codes = [](CapabilityRecord& c, std::vector<uint32_t> list) {
    put(c, cap::kCodeCount, static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) put(c, cap::kCodes + 4 * i, list[i]);
  };
  auto established = [](CapabilityRecord& c, std::vector<uint32_t> list) {
    put(c, cap::kEstCount, static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) put(c, cap::kEstCodes + 4 * i, list[i]);
  };
  const FormatCase cases[] = {
      {"codes",
       [&](auto& c) {
         codes(c, {16, 4, 97, 300});
       },
       {0, 7, 32}},
      {"established",
       [&](auto& c) {
         established(c, {5, 11, 3, 17, 1000});
       },
       {14, 15}},
      {"standard 60", [&](auto& c) { standard(c, 1920, 1080, 60); }, {5}},
      {"standard 59", [&](auto& c) { standard(c, 1920, 1080, 59); }, {}},
      {"standard wrapping", [&](auto& c) { standard(c, 1920, 1080, 1073741884); }, {}},
      {"detailed 1080p", [&](auto& c) { detailed(c, 1920, 1080, 148500); }, {0}},
      {"detailed 720p", [&](auto& c) { detailed(c, 1280, 720, 74176); }, {7}},
      {"detailed off", [&](auto& c) { detailed(c, 1280, 720, 74100); }, {}},
      {"huge counts",
       [&](auto& c) {
         put(c, cap::kCodeCount, 5000), put(c, cap::kEstCount, 40);
         put(c, cap::kSecondCount, 0xFFFFFFFF), put(c, cap::kThirdCount, 129);
       },
       {14, 19}},  // zero codes: established 0 and the first code-0 row
  };
  open_device();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapabilityRecord c{};
    tc.fill(c);
    drv().set_capability(c);
    qv_hdmi_sink_capability u{};
    ASSERT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), 0);
    EXPECT_EQ(flagged(u.video_format_supported), tc.formats);
  }
}

TEST_F(HdmiTest, NativeAudioDetailedAndSecondLists) {
  open_device();
  CapabilityRecord c{};
  put(c, cap::kNative, 5);
  put(c, cap::kAudio, 20);
  put(c, cap::kAudio + 4, 64000), put(c, cap::kAudio + 8, 48000);
  put(c, cap::kAudio + 36, 24), put(c, cap::kAudio + 40, 12);
  put(c, cap::kAudio + 64, 0x1234);
  put(c, cap::kDetailedCount, 12);
  for (uint32_t i = 0; i < 10; ++i) put(c, cap::kDetailed + 68 * i, 100 + i);
  put(c, cap::kSecondCount, 2), put(c, cap::kSecond, 16), put(c, cap::kSecond + 4, 31);
  put(c, cap::kThirdCount, 1), put(c, cap::kThird, 97);
  drv().set_capability(c);
  qv_hdmi_sink_capability u{};
  ASSERT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), 0);
  EXPECT_EQ(u.native_video_format, 5u);
  EXPECT_EQ(u.audio_info[0].audio_format_code, 15u);
  EXPECT_EQ(u.audio_info[0].sample_rate[0], 15u);
  EXPECT_EQ(u.audio_info[0].sample_rate[1], 9u);
  EXPECT_EQ(u.audio_info[0].bit_depth[0], 5u);
  EXPECT_EQ(u.audio_info[0].bit_depth[1], 7u);
  EXPECT_EQ(u.audio_info[0].max_chn_num, 0x34);
  EXPECT_EQ(u.detailed_timing_num, 10u);
  EXPECT_EQ(u.detailed_timing[9].vfb, 109u);
  EXPECT_THAT(flagged(u.y420_format_supported), ElementsAre(0, 1));
  EXPECT_THAT(flagged(u.only_y420_format_supported), ElementsAre(32));
}

TEST_F(HdmiTest, DefaultSinkIsA1080pMonitor) {
  open_device();
  qv_hdmi_sink_capability u{};
  ASSERT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), 0);
  EXPECT_EQ(u.is_connected, 1u);
  EXPECT_EQ(u.native_video_format, 0u);
  EXPECT_THAT(flagged(u.video_format_supported), ElementsAre(0, 1, 7, 8, 10, 13, 14, 15));
  EXPECT_EQ(u.audio_info[0].sample_rate[2], 9u);
}

TEST_F(HdmiTest, NoSinkAndFailedReadsLeaveTheRecord) {
  open_device();
  qv_hdmi_sink_capability u;
  std::memset(&u, 0x5A, sizeof u);
  drv().set_plugged(false);
  EXPECT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), kNoSink);
  EXPECT_EQ(u.is_connected, 0u);
  EXPECT_EQ(u.native_video_format, 0x5A5A5A5Au);
  drv().set_plugged(true);
  sim::control::inject(kNode, kGetCapability, -1);
  EXPECT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), kReadSink);
  sim::control::inject(kNode, kGetCapability, kNotOpen);
  EXPECT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), kNotOpen);
  EXPECT_EQ(u.is_connected, 1u);
  EXPECT_EQ(u.native_video_format, 0x5A5A5A5Au);
}

TEST_F(HdmiTest, HwSpecModParamAndAvmuteChecks) {
  open_device();
  qv_hdmi_hw_spec hw{};
  for (auto& p : hw.hw_param) p = {1, 2, 3, 4, 1, 1};
  ASSERT_EQ(qv_mpi_hdmi_set_hw_spec(0, &hw), 0);
  qv_hdmi_hw_spec back{};
  ASSERT_EQ(qv_mpi_hdmi_get_hw_spec(0, &back), 0);
  EXPECT_EQ(0, std::memcmp(&back, &hw, sizeof hw));
  hw.hw_param[2].i_main_clk = 0;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_set_hw_spec(0, &hw), kInvalid);
  auto err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("stage(2),u32i_de_main_clk:1 u32i_de_main_data:2 u32i_main_clk:0"));
  EXPECT_THAT(err, HasSubstr("stage(2),ft_cap_clk:1 ft_cap_data:1 Valid Range:0-4"));

  struct ModCase {
    qv_hdmi_mod_param p;
    int rc;
  };
  for (ModCase c : {ModCase{{1, 9}, 0}, ModCase{{2, 0}, kInvalid}, ModCase{{0, 10}, kInvalid}}) {
    EXPECT_EQ(qv_mpi_hdmi_set_mod_param(0, &c.p), c.rc);
  }
  qv_hdmi_mod_param mp{};
  ASSERT_EQ(qv_mpi_hdmi_get_mod_param(0, &mp), 0);
  EXPECT_EQ(mp.trace_len, 1u);
  EXPECT_EQ(mp.emi_level, 9u);
  EXPECT_EQ(qv_mpi_hdmi_set_avmute(0, 2), kInvalid);
  EXPECT_EQ(qv_mpi_hdmi_set_avmute(0, 1), 0);
}

}  // namespace
