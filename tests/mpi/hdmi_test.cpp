/*
 * Drives the qv_mpi_hdmi_* calls against a simulated HDMI driver and checks both ends of the path:
 * what the caller gets back and which command records reach the node. Outgoing records are read
 * from the simulator's trace, while incoming ones are set up on the driver object or injected as
 * answers to a command. The library runs an event thread that polls the node on its own schedule,
 * so checks on exact command sequences drop kPollEvent and checks on thread count wait for it to
 * settle. Device calls need init and then open first, and a test that counts commands clears the
 * trace just before the call it measures. Callbacks record into one mutex-guarded global, which is
 * how events cross from the library back to the test.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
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

// The same node name selects the simulated driver, the trace to read and the target of injected
// answers, so all three refer to one device.
constexpr const char* kNode = "/dev/hdmi";
// The codes have the top bit set and do not fit a positive int. The API returns int, so each is
// cast to compare equal to the negative value a call gives back.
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
constexpr int kNoSupport = static_cast<int>(0xA028800Au);

// Counts this process's threads by the name Linux shows under /proc/self/task. A thread that ends
// between the directory listing and the read leaves the name empty and is not counted, so a
// vanishing thread does no harm.
int event_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The match relies on the library naming its thread exactly this. A changed name would make
    // the waits for 1 fail and the waits for 0 pass without proving anything.
    if (name == "HDMI_Event") ++n;
  }
  return n;
}

// Polls a condition for about 10 seconds at most: 5000 rounds of 2 ms. Thread start and exit are
// not synchronous with the calls that cause them, so a single check could fail on a slow machine.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Evaluates the condition once more after the loop, so it must be repeatable and stay true once
  // reached; a condition that holds only for a moment could be seen in the loop and still return
  // false.
  return done();
}

// Fixture that gives tests the driver behind the node and guarantees the library is shut down
// between tests.
class HdmiTest : public SimTest {
 protected:
  sim::HdmiDriver& drv() { return sim::control::driver<sim::HdmiDriver>(kNode); }
  // The ASSERT macros return from this helper only, so after a failure here the test body still
  // goes on, with the failure recorded.
  void open_device() {
    ASSERT_EQ(qv_mpi_hdmi_init(), 0);
    ASSERT_EQ(qv_mpi_hdmi_open(0), 0);
  }
  void TearDown() override {
    // Runs before the simulator is torn down, since the event thread uses the node until deinit.
    // Tests that never called init or already called deinit may end here too, because a repeated
    // deinit returns 0.
    qv_mpi_hdmi_deinit();
    SimTest::TearDown();
  }
};

TEST_F(HdmiTest, BeforeInitOpenIsNotInitOthersNotOpenDeinitSucceeds) {
  CaptureStderr();
  // With a valid id, open reports the missing init, while start and avmute report a device that is
  // not open.
  EXPECT_EQ(qv_mpi_hdmi_open(0), kNotInit);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("HDMI device not init"));
  EXPECT_EQ(qv_mpi_hdmi_start(0), kNotOpen);
  EXPECT_EQ(qv_mpi_hdmi_set_avmute(0, 1), kNotOpen);
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
  // Id 1 gives the invalid code even though init is missing too, so the id is checked before the
  // init state.
  EXPECT_EQ(qv_mpi_hdmi_open(1), kInvalid);
}

TEST_F(HdmiTest, LifecycleCommandsAndTheirOrder) {
  open_device();
  EXPECT_EQ(qv_mpi_hdmi_open(0), 0);  // already open: nothing happens
  // Opening twice must still leave exactly one event thread.
  EXPECT_TRUE(eventually([] { return event_threads() == 1; }));
  EXPECT_EQ(qv_mpi_hdmi_stop(0), 0);  // never started: no command
  EXPECT_EQ(qv_mpi_hdmi_start(0), 0);
  EXPECT_TRUE(drv().started());
  // Drops the open and start commands from the trace, so the list below holds only what close
  // sends.
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_hdmi_close(0), 0);
  std::vector<uint32_t> words;
  for (uint32_t w : qvtest::command_words(kNode)) {
    // The event thread polls at its own pace, so a poll may land anywhere in the trace and has to
    // be left out of an exact sequence.
    if (w != kPollEvent) words.push_back(w);
  }
  // Close on a started device stops it first; the caller did not call stop here.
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
      // The size must be asserted before the copy, as memcpy reads a full OpenRecord from the
      // traced bytes.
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
  // An injected result replaces the driver's answer to the next open. A plain -1 becomes the
  // library's own strategy code, whereas 0xA0288099 below is already a full error code and is
  // passed on unchanged.
  sim::control::inject(kNode, kOpen, -1);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_open(0), kStrategy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Hdmi Kernel Strategy fail"));
  // The failed open must not leave its event thread behind. The following open reaches the driver
  // again, which shows the device was not marked open.
  EXPECT_TRUE(eventually([] { return event_threads() == 0; }));
  sim::control::inject(kNode, kOpen, 0xA0288099);
  EXPECT_EQ(qv_mpi_hdmi_open(0), static_cast<int>(0xA0288099u));
  EXPECT_EQ(qv_mpi_hdmi_open(0), 0);
}

// Collects events delivered by callbacks. The mutex guards the vector, and the condition variable
// lets a test sleep until enough entries have arrived instead of polling.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, uint32_t>> events;  // (callback tag, event)
};

Received g_received;
void cb_first(qv_hdmi_event_type ev, void* data) {
  std::lock_guard l(g_received.m);
  // The user data must point to an int that is still alive. Tests use static tags for this reason:
  // callbacks can fire until deinit in TearDown, after the test body's locals are gone.
  g_received.events.push_back({*static_cast<int*>(data), ev});
  g_received.cv.notify_all();
}
// Forwards to the first callback but has an address of its own. Registration identifies a callback
// by its function, so a second entry needs a second function, not merely other data.
void cb_second(qv_hdmi_event_type ev, void* data) { cb_first(ev, data); }

TEST_F(HdmiTest, PlugEventsReachEveryCallbackInOrderWithItsOwnData) {
  open_device();
  static int tag1 = 1, tag2 = 2;
  qv_hdmi_callback_func f1{cb_first, &tag1}, f2{cb_second, &tag2};
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &f1), 0);
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &f2), 0);
  EXPECT_EQ(drv().registrations(), 2);
  // The values 18, 25 and 0 must not reach the callbacks. They are queued ahead of the plug
  // changes, so if one were delivered it would show up before the expected four entries and break
  // the match.
  drv().push_event(18);
  drv().push_event(25);
  drv().push_event(0);
  drv().set_plugged(false);
  drv().set_plugged(true);
  std::unique_lock l(g_received.m);
  ASSERT_TRUE(g_received.cv.wait_for(l, std::chrono::seconds(10),
                                     [] { return g_received.events.size() >= 4; }));
  // Unplugging arrives as 17 and plugging as 16. Each event goes to both callbacks in registration
  // order before the next event is delivered.
  EXPECT_THAT(g_received.events, ElementsAre(std::pair{1, 17u}, std::pair{2, 17u},
                                             std::pair{1, 16u}, std::pair{2, 16u}));
  EXPECT_EQ(tag1, 1);
}

TEST_F(HdmiTest, DeinitWithEventsPendingLeavesNoThread) {
  open_device();
  static int tag = 1;
  qv_hdmi_callback_func f{cb_first, &tag};
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &f), 0);
  // Fifty plug changes in a row leave deinit to run while the event thread probably still has
  // events to deliver.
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
  // The same function with different data still counts as already registered, so the data pointer
  // is not part of the identity.
  EXPECT_EQ(qv_mpi_hdmi_register_callback(0, &same), kAlready);
  EXPECT_EQ(qv_mpi_hdmi_register_callback(0, &none), kNullCallback);
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_hdmi_unregister_callback(0, &other), kNotRegistered);
  // A refused unregister must not tell the driver that the callback is gone, because the
  // registered one is still in use.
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

  // The sink holds 700 bytes and claims 600, both more than the 512 the caller's buffer takes. The
  // length is cut to 512 and the last byte, at index 511, is still filled.
  drv().set_edid(std::vector<uint8_t>(700, 0xAB), 600, true);
  ASSERT_EQ(qv_mpi_hdmi_force_get_edid(0, &e), 0);
  EXPECT_EQ(e.edid_len, 512u);
  EXPECT_EQ(e.edid[511], 0xAB);

  struct Case {
    uint32_t length;
    bool valid;
    size_t bytes;  // what the sink holds: none at all for a sink that gave no EDID
  };
  // Covers an EDID marked invalid, one with length 0 although bytes exist, and one with no bytes
  // at all. The same e is reused after a success, so the zero checks prove that a failure clears
  // the earlier result.
  for (Case c : {Case{256, false, 256}, Case{0, true, 256}, Case{0, true, 0}}) {
    drv().set_edid(std::vector<uint8_t>(c.bytes, 1), c.length, c.valid);
    EXPECT_EQ(qv_mpi_hdmi_force_get_edid(0, &e), kEdidFail);
    EXPECT_EQ(e.edid_valid, 0u);
    EXPECT_EQ(e.edid_len, 0u);
  }
  sim::control::inject(kNode, kForceGetEdid, -1);
  EXPECT_EQ(qv_mpi_hdmi_force_get_edid(0, &e), kEdidFail);
}

// Writes a 32-bit value in host byte order at a byte offset. memcpy is used because the record is
// a byte array and the offset need not suit a uint32_t pointer.
void put(CapabilityRecord& c, uint32_t off, uint32_t v) { std::memcpy(c.bytes + off, &v, 4); }

// Turns a per-format flag array into the ascending list of set indexes, so a failed match prints
// the formats. The array must have QV_HDMI_FORMAT_COUNT entries.
std::vector<uint32_t> flagged(const uint32_t* flags) {
  std::vector<uint32_t> out;
  for (uint32_t f = 0; f < QV_HDMI_FORMAT_COUNT; ++f) {
    if (flags[f]) out.push_back(f);
  }
  return out;
}

// One capability record, built by fill from a zeroed record, and the exact formats it should
// yield; formats missing from the list must stay unset.
struct FormatCase {
  const char* name;
  std::function<void(CapabilityRecord&)> fill;
  std::vector<uint32_t> formats;
};

TEST_F(HdmiTest, SupportedFormatsFromEachSource) {
  auto detailed = [](CapabilityRecord& c, uint32_t w, uint32_t h, uint32_t clk) {
    put(c, cap::kDetailedCount, 1);
    // Width is at byte 20 of a detailed entry, height at 8 and the clock at 64. Entries are 68
    // bytes apart, which makes the clock the last word.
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
         // Code 16 gives format 0, 4 gives 7 and 97 gives 32. Code 300 has no format and must be
         // skipped, not used as an index.
         codes(c, {16, 4, 97, 300});
       },
       {0, 7, 32}},
      {"established",
       [&](auto& c) {
         // Only two of the five established codes have a format; the others, including the
         // out-of-range 1000, must add nothing.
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
         // Counts such as 0xFFFFFFFF cannot be matched by entries in the record, so the library
         // has to bound them itself. The lists are all zero here, so whatever is read back is code
         // 0.
         put(c, cap::kCodeCount, 5000), put(c, cap::kEstCount, 40);
         put(c, cap::kSecondCount, 0xFFFFFFFF), put(c, cap::kThirdCount, 129);
       },
       {14, 19}},  // zero codes: established 0 and the first code-0 row
  };
  open_device();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both the record and the result are fresh for each case, so flags from one source cannot leak
    // into the next.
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
  // Audio code 20 is above the range and is reported as 15. The rate 64000 and depth 12 likewise
  // fall back to 15 and 7, while 48000 maps to 9 and 24 bits to 5.
  put(c, cap::kAudio, 20);
  put(c, cap::kAudio + 4, 64000), put(c, cap::kAudio + 8, 48000);
  put(c, cap::kAudio + 36, 24), put(c, cap::kAudio + 40, 12);
  // Only the low byte of this word is kept as the channel count: 0x1234 gives 0x34.
  put(c, cap::kAudio + 64, 0x1234);
  // Claims 12 entries where the result is limited to 10. The first word of entry i is set to 100 +
  // i, so the tenth entry must show 109 as its vfb.
  put(c, cap::kDetailedCount, 12);
  for (uint32_t i = 0; i < 10; ++i) put(c, cap::kDetailed + 68 * i, 100 + i);
  // The second list fills the 4:2:0 flags and the third the 4:2:0-only flags, with the same code
  // mapping as the main list: 16 to 0, 31 to 1 and 97 to 32.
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
  // Fills the result with a pattern, so a field the library did not write can be told from one it
  // set to zero.
  std::memset(&u, 0x5A, sizeof u);
  drv().set_plugged(false);
  EXPECT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), kNoSink);
  // Without a sink, the connected flag is written although the call fails; the rest keeps the
  // pattern.
  EXPECT_EQ(u.is_connected, 0u);
  EXPECT_EQ(u.native_video_format, 0x5A5A5A5Au);
  drv().set_plugged(true);
  sim::control::inject(kNode, kGetCapability, -1);
  EXPECT_EQ(qv_mpi_hdmi_get_sink_capability(0, &u), kReadSink);
  // A driver answer that is already a full error code is returned as it is, while the -1 above
  // becomes the read-sink code. In both cases the sink is connected, so is_connected ends as 1.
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
  // Breaks one field of one stage. The error text must name stage 2 and print its values, which
  // lets a caller find the bad entry.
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
  // The accepted pair comes first and the refused ones are one past each limit: 2 for the trace
  // length, 10 for the EMI level. Reading back 1 and 9 then proves that refused values were not
  // stored.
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

// The record the library last sent with cmd.
template <class Record>
Record last_sent(uint32_t cmd) {
  // Later matches overwrite earlier ones, so the last command wins. If none was sent, or none had
  // the size of Record, the result is all zero, and a check that expects zero cannot tell the
  // difference.
  Record r{};
  for (auto& e : sim::control::commands_of(kNode)) {
    if (e.cmd == cmd && e.in.size() == sizeof r) std::memcpy(&r, e.in.data(), sizeof r);
  }
  return r;
}

// Counts commands since the trace was last cleared, so callers clear it first when they need the
// count for a single call.
int sent_count(uint32_t cmd) {
  int n = 0;
  for (uint32_t w : qvtest::command_words(kNode)) n += w == cmd;
  return n;
}

// A baseline that passes every check, so each case can change just what it tests. The initializer
// is positional and follows the struct's field order. Sample rate 9 and bit depth 2 reach the
// driver as 48000 Hz and 16 bits.
qv_hdmi_attr good_attr() { return {1, 0, 0, 1, 9, 2, 0, 0, 0}; }

// One change to the good attributes with the expected result and the log fragments it must
// produce. An empty list makes no claim about the log.
struct AttrCase {
  const char* name;
  std::function<void(qv_hdmi_attr&)> change;
  int rc;
  std::vector<std::string> lines;  // in this order
};

TEST_F(HdmiTest, SetAttrChecksRunInOrderWithTheirLines) {
  const AttrCase cases[] = {
      {"good", [](auto&) {}, 0, {}},
      {"DVI 4K before the flag check",
       [](auto& a) { a.hdmi_enable = 0, a.video_format = 30, a.audio_enable = 5; },
       kNoSupport,
       {"[Func]:dvi_caps_check", "not support 4K timing in DVI mode.",
        "[Func]:hdmi_attr_check_valid", "return 0xa028800a!", "[Func]:qv_mpi_hdmi_set_attr",
        "return 0xa028800a!"}},
      {"4K30 8-bit", [](auto& a) { a.video_format = 30; }, 0, {}},
      {"4K30 deep colour",
       [](auto& a) { a.video_format = 30, a.deep_color_mode = 1; },
       kNoSupport,
       {"[Func]:hdmi20_caps_check", "This chip is not support HDMI2.0"}},
      {"4K60", [](auto& a) { a.video_format = 32; }, kNoSupport, {"not support HDMI2.0"}},
      {"8K",
       [](auto& a) { a.video_format = 40; },
       kNoSupport,
       {"[Func]:hdmi21_caps_check", "not support HDMI2.1"}},
      {"HDMI enable 2",
       [](auto& a) { a.hdmi_enable = 2; },
       kInvalid,
       {"[Func]:hdmi_attr_check_valid", "Invalid BOOL type data:2!", "[Func]:qv_mpi_hdmi_set_attr",
        "return 0xa0288002!"}},
      {"second flag 3",
       [](auto& a) { a.deep_color_adapt_enable = 3; },
       kInvalid,
       {"Invalid BOOL type data:3!"}},
      {"format 42", [](auto& a) { a.video_format = 42; }, kInvalid, {"envideofmt(42) is invalid"}},
      {"deep colour 3",
       [](auto& a) { a.deep_color_mode = 3; },
       kInvalid,
       {"deep_color_mode(3) is invalid"}},
      {"rate 14",
       [](auto& a) { a.sample_rate = 14; },
       kNoSupport,
       {"[Func]:hdmi_audio_sample_rate_check", "not support sample_rate(14)",
        "[Func]:hdmi_audio_attr_check", "return 0xa028800a!", "[Func]:hdmi_attr_check_valid",
        "return 0xa028800a!", "[Func]:qv_mpi_hdmi_set_attr", "return 0xa028800a!"}},
      {"rate 15", [](auto& a) { a.sample_rate = 15; }, kInvalid, {"sample_rate(15) is invalid"}},
      {"bits 7",
       [](auto& a) { a.bit_depth = 7; },
       kInvalid,
       {"[Func]:hdmi_audio_attr_check", "bit_depth(7) is invalid", "[Func]:hdmi_attr_check_valid"}},
      {"bits 3", [](auto& a) { a.bit_depth = 3; }, kNoSupport, {"bit_depth(3) is invalid"}},
      {"DVI with audio warns",
       [](auto& a) { a.hdmi_enable = 0; },
       0,
       {"[Func]:hdmi_audio_attr_check", "DVI mode, no audio output"}},
  };
  open_device();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    qv_hdmi_attr a = good_attr();
    // Where a case breaks several rules, the result shows which is tested first: the DVI 4K case
    // also has audio_enable 5, yet returns the no-support code rather than the invalid one.
    tc.change(a);
    sim::control::clear_trace();
    CaptureStderr();
    EXPECT_EQ(qv_mpi_hdmi_set_attr(0, &a), tc.rc);
    std::string err = GetCapturedStderr();
    size_t at = 0;
    for (const auto& line : tc.lines) {
      // Searches from the start of the previous match, which enforces order. Two identical
      // neighbours in the list could match the same text, so the repeated return lines are
      // separated by the function line between them.
      at = err.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << " in\n" << err;
    }
    // A refused set must send nothing to the driver; a DVI case that only warns about audio still
    // sends its record.
    EXPECT_EQ(sent_count(kSetAttr), tc.rc == 0 ? 1 : 0);
  }
  // A bad id together with a null pointer gives the invalid code, so the id is checked before the
  // pointer.
  EXPECT_EQ(qv_mpi_hdmi_set_attr(1, nullptr), kInvalid);
  EXPECT_EQ(qv_mpi_hdmi_set_attr(0, nullptr), static_cast<int>(0xA0288003u));
}

TEST_F(HdmiTest, SetAttrDriverRecord) {
  struct Case {
    uint32_t format, pix_clk, timing, sent_clk;
  };
  open_device();
  // Only format 41 passes the caller's clock through, here 12345. The other formats take theirs
  // from the format and ignore the 1 that was passed: format 0 sends 148500, for instance.
  for (Case c : {Case{41, 12345, 133, 12345}, Case{22, 1, 121, 146250}, Case{10, 1, 2, 27000},
                 Case{0, 1, 50, 148500}, Case{18, 1, 138, 85500}}) {
    qv_hdmi_attr a = good_attr();
    a.video_format = c.format, a.pix_clk = c.pix_clk, a.auth_mode_enable = 1;
    ASSERT_EQ(qv_mpi_hdmi_set_attr(0, &a), 0);
    auto r = last_sent<AttrRecord>(kSetAttr);
    EXPECT_EQ(r.video_format, c.format);
    EXPECT_EQ(r.timing, c.timing);
    EXPECT_EQ(r.pixel_clk, c.sent_clk);
    EXPECT_EQ(r.sample_rate, 48000u);
    EXPECT_EQ(r.bit_depth, 16u);
    EXPECT_EQ(r.first_flag, 1u);
    EXPECT_EQ(r.second_flag, 0u);
    EXPECT_EQ(r.const_word_8 + r.const_word_52 + r.const_word_56, 3u);
  }
}

TEST_F(HdmiTest, GetAttrMapsDriverValuesBack) {
  struct Case {
    uint32_t rate_hz, bits, deep;
    uint32_t rate, bit_depth, deep_mode;
  };
  open_device();
  qv_hdmi_attr a{};
  ASSERT_EQ(qv_mpi_hdmi_get_attr(0, &a), 0);
  EXPECT_EQ(qv_mpi_hdmi_set_attr(0, &a), 0);  // a fresh device's set is accepted as it is
  // Driver values with no match become 15 for the rate, 7 for the depth and 3 for a deep-colour
  // value of 7, while 255 means 0. Those three fallbacks are values that set_attr refuses, so such
  // a result cannot simply be set again.
  for (Case c : {Case{48000, 16, 255, 9, 2, 0}, Case{22050, 8, 1, 5, 1, 1},
                 Case{64000, 12, 2, 15, 7, 2}, Case{44100, 99, 7, 8, 7, 3}}) {
    AttrRecord r{};
    r.hdmi_enable = 1, r.video_format = 3, r.pixel_clk = 74250, r.audio_enable = 1;
    r.sample_rate = c.rate_hz, r.bit_depth = c.bits, r.deep_color = c.deep, r.first_flag = 1;
    // Injects success together with these bytes as the driver's answer, which lets the test feed
    // values the simulated driver would not hold after a normal set.
    sim::control::inject(kNode, kGetAttr, 0, 1, qvtest::bytes_of(r));
    ASSERT_EQ(qv_mpi_hdmi_get_attr(0, &a), 0);
    EXPECT_EQ(a.sample_rate, c.rate);
    EXPECT_EQ(a.bit_depth, c.bit_depth);
    EXPECT_EQ(a.deep_color_mode, c.deep_mode);
    EXPECT_EQ(a.video_format, 3u);
    EXPECT_EQ(a.pix_clk, 74250u);
    EXPECT_EQ(a.auth_mode_enable, 1u);
  }
  sim::control::inject(kNode, kGetAttr, -1);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_get_attr(0, &a), kStrategy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Func]:qv_mpi_hdmi_get_attr"));
}

qv_hdmi_infoframe avi_frame() {
  qv_hdmi_infoframe f{};
  f.infoframe_type = QV_HDMI_INFOFRAME_TYPE_AVI;
  auto& a = f.infoframe_unit.avi_infoframe;
  // Positional values, mostly non-zero and varied, so that swapped or dropped fields are likely to
  // show in the round trip.
  a = {0, 2, 1, 3, 2, 3, 6, 4, 8, 3, 2, 1, 9, 3, 1, 11, 22, 33, 44};
  return f;
}

TEST_F(HdmiTest, AviInfoframeRoundTripsAndEveryFormatHasItsTiming) {
  open_device();
  for (uint32_t fmt = 0; fmt <= 40; ++fmt) {
    // These formats are left out of the round trip; 32, for one, is refused by the AVI checks as
    // needing HDMI 2.0.
    if (fmt == 31 || fmt == 32 || fmt == 36 || fmt == 37) continue;
    SCOPED_TRACE(fmt);
    auto f = avi_frame();
    f.infoframe_unit.avi_infoframe.timing_mode = fmt;
    ASSERT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), 0);
    qv_hdmi_infoframe back{};
    ASSERT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_AVI, &back), 0);
    EXPECT_EQ(back.infoframe_type, QV_HDMI_INFOFRAME_TYPE_AVI);
    EXPECT_EQ(0, std::memcmp(&back.infoframe_unit.avi_infoframe, &f.infoframe_unit.avi_infoframe,
                             sizeof(qv_hdmi_avi_infoframe)));
  }
  // The loop ends at format 40, so the last record sent is that one. Format 40 is accepted here
  // although set_attr refuses it.
  auto r = last_sent<InfoframeRecord>(kSetInfoframe);
  uint32_t timing;
  std::memcpy(&timing, reinterpret_cast<uint8_t*>(&r) + 64, 4);
  EXPECT_EQ(timing, 87u);  // format 40
  EXPECT_EQ(r.type, 0x82u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[80], 10);  // repetition 9 travels as 10
}

// Reads a 32-bit word from a record by byte offset, in host byte order. The offset plus 4 must
// stay within the record, since nothing checks it.
uint32_t word_at(const InfoframeRecord& r, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + off, 4);
  return v;
}

TEST_F(HdmiTest, AviChecksAndValueMaps) {
  open_device();
  struct Case {
    const char* name;
    std::function<void(qv_hdmi_avi_infoframe&)> change;
    int rc;
    std::string line;
  };
  const Case refused[] = {
      {"4K60", [](auto& a) { a.timing_mode = 32; }, kNoSupport, "not support HDMI2.0"},
      {"YCbCr 4:2:0", [](auto& a) { a.color_space = 3; }, kNoSupport,
       "This chip is not support YCBCR420 \n"},
      {"timing 41", [](auto& a) { a.timing_mode = 41; }, kInvalid,
       "user_avi_infoframe->timing_mode error:41"},
      {"aspect 1", [](auto& a) { a.active_aspect_ratio = 1; }, kInvalid,
       "[Info]:active_aspect_ratio error:1"},
      {"aspect 16", [](auto& a) { a.active_aspect_ratio = 16; }, kInvalid,
       "active_aspect_ratio error:16"},
      {"IT content 2", [](auto& a) { a.is_it_content = 2; }, kInvalid,
       "[Info]:is_it_content error:2"},
      {"repetition 10", [](auto& a) { a.pixel_repetition = 10; }, kInvalid,
       "user_avi_infoframe->pixel_repetition error:10"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    auto f = avi_frame();
    tc.change(f.infoframe_unit.avi_infoframe);
    sim::control::clear_trace();
    CaptureStderr();
    EXPECT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), tc.rc);
    std::string err = GetCapturedStderr();
    // Both the inner conversion and the public call must log the failure, and the error is found
    // before any command is sent.
    EXPECT_THAT(err, HasSubstr(tc.line));
    EXPECT_THAT(err, HasSubstr("[Func]:hdmi_infoframe_user2drv_avi"));
    EXPECT_THAT(err, HasSubstr("[Func]:qv_mpi_hdmi_set_infoframe"));
    EXPECT_EQ(sent_count(kSetInfoframe), 0);
  }
  // Active aspect 5 has no driver value of its own.
  auto f = avi_frame();
  f.infoframe_unit.avi_infoframe.active_aspect_ratio = 5;
  ASSERT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), 0);
  EXPECT_EQ(word_at(last_sent<InfoframeRecord>(kSetInfoframe), 44), 16u);
  for (uint32_t bars = 0; bars < 4; ++bars) {
    f.infoframe_unit.avi_infoframe.bar_info = bars;
    ASSERT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), 0);
    auto r = last_sent<InfoframeRecord>(kSetInfoframe);
    // The two-bit bar value is split over two words: the high bit goes to offset 24 and the low
    // bit to 28. For example, 2 is sent as 1 and 0, and 3 as 1 and 1.
    EXPECT_EQ(word_at(r, 24), bars >= 2 ? 1u : 0u);
    EXPECT_EQ(word_at(r, 28), bars % 2);
  }

  // Driver values outside the maps, a timing it alone knows and a repetition byte of 0.
  InfoframeRecord r{};
  r.type = 0x82;
  auto put = [&](uint32_t off, uint32_t v) {
    std::memcpy(reinterpret_cast<uint8_t*>(&r) + off, &v, 4);
  };
  // Feeds the reverse conversion values it has no entry for. Timing 999 at offset 64 comes back as
  // format 42, and active aspect 5 at offset 44 as 16; a set refuses an active aspect of 16.
  put(16, 4), put(32, 7), put(40, 9), put(44, 5), put(52, 9), put(56, 5), put(64, 999), put(72, 5);
  sim::control::inject(kNode, kGetInfoframe, 0, 1, qvtest::bytes_of(r));
  qv_hdmi_infoframe back{};
  CaptureStderr();
  ASSERT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_AVI, &back), 0);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Func]:hdmi_timing_to_format"));
  const auto& a = back.infoframe_unit.avi_infoframe;
  EXPECT_EQ(a.timing_mode, 42u);
  EXPECT_EQ(a.color_space, 0u);
  EXPECT_EQ(a.scan_info, 3u);
  EXPECT_EQ(a.aspect_ratio, 5u);
  EXPECT_EQ(a.active_aspect_ratio, 16u);
  EXPECT_EQ(a.ex_colorimetry, 7u);
  EXPECT_EQ(a.rgb_quant, 3u);
  EXPECT_EQ(a.ycc_quant, 2u);
  // The byte normally holds the repetition plus one. A 0 must come back as 0 and not wrap below
  // zero.
  EXPECT_EQ(a.pixel_repetition, 0u);
}

TEST_F(HdmiTest, AudioInfoframeChecksAndRoundTrip) {
  open_device();
  qv_hdmi_infoframe f{};
  f.infoframe_type = QV_HDMI_INFOFRAME_TYPE_AUDIO;
  f.infoframe_unit.audio_infoframe = {7, 14, 3, 7, 31, 15, 2, 1};
  ASSERT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), 0);
  auto r = last_sent<InfoframeRecord>(kSetInfoframe);
  EXPECT_EQ(r.type, 0x84u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[14], 7);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[32], 31);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[40], 15);
  qv_hdmi_infoframe back{};
  ASSERT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_AUDIO, &back), 0);
  // Lists the fields as numbers, so the two frames are compared by value and a mismatch prints the
  // whole list.
  auto fields = [](const qv_hdmi_audio_infoframe& a) {
    return std::vector<uint32_t>{
        a.chn_cnt,       a.coding_type, a.sample_size,        a.sampling_frequency,
        a.channel_alloc, a.level_shift, a.lfe_playback_level, a.down_mix_inhibit};
  };
  EXPECT_EQ(fields(back.infoframe_unit.audio_infoframe), fields(f.infoframe_unit.audio_infoframe));

  // One above the 31 that was accepted just before, so the pair marks the upper limit.
  f.infoframe_unit.audio_infoframe.channel_alloc = 32;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), kInvalid);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Func]:hdmi_audio_infoframe_param_check"));
  EXPECT_THAT(err, HasSubstr("channel_alloc error:32"));
  EXPECT_THAT(err, HasSubstr("[Func]:hdmi_infoframe_user2drv_audio"));

  // Reuses the record sent earlier, changing only the coding type, so its type word still marks it
  // as an audio frame. A value of 20 is reported as 15.
  std::memcpy(reinterpret_cast<uint8_t*>(&r) + 16, "\x14\0\0\0", 4);  // coding type 20
  sim::control::inject(kNode, kGetInfoframe, 0, 1, qvtest::bytes_of(r));
  ASSERT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_AUDIO, &back), 0);
  EXPECT_EQ(back.infoframe_unit.audio_infoframe.coding_type, 15u);
}

TEST_F(HdmiTest, VendorInfoframeIsBoundedBothWays) {
  open_device();
  qv_hdmi_infoframe f{};
  f.infoframe_type = QV_HDMI_INFOFRAME_TYPE_VENDORSPEC;
  auto& v = f.infoframe_unit.vendorspec_infoframe;
  v.data_len = 22;
  for (uint8_t i = 0; i < 22; ++i) v.data[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), 0);
  auto r = last_sent<InfoframeRecord>(kSetInfoframe);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
  EXPECT_EQ(r.type, 0x81u);
  // The length is one byte at offset 33 and the data starts at 34. With 22 bytes the data ends at
  // 55, and byte 56 must still be zero.
  EXPECT_EQ(b[33], 22);
  EXPECT_EQ(0, std::memcmp(b + 34, v.data, 22));
  EXPECT_EQ(b[56], 0);
  qv_hdmi_infoframe back{};
  ASSERT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_VENDORSPEC, &back), 0);
  EXPECT_EQ(0, std::memcmp(&back.infoframe_unit.vendorspec_infoframe, &v, sizeof v));

  v.data_len = 23;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), kInvalid);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("data is too long! data_len:23"));

  // A driver claiming 200 bytes is refused, never copied on past the field.
  reinterpret_cast<uint8_t*>(&r)[33] = 200;
  sim::control::inject(kNode, kGetInfoframe, 0, 1, qvtest::bytes_of(r));
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_VENDORSPEC, &back), kInvalid);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("memcpy_s run error!"));
  EXPECT_THAT(err, HasSubstr("[Func]:qv_mpi_hdmi_get_infoframe"));
}

TEST_F(HdmiTest, GetInfoframeTypes) {
  open_device();
  qv_hdmi_infoframe f{};
  sim::control::clear_trace();
  CaptureStderr();
  // A type unknown to the API is refused before the driver is asked, hence no command in the
  // trace.
  EXPECT_EQ(qv_mpi_hdmi_get_infoframe(0, 3, &f), kInvalid);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("invalid infoframe type:3"));
  EXPECT_EQ(sent_count(kGetInfoframe), 0);
  struct Case {
    uint32_t drv_type;
    int rc;
    const char* line;
  };
  // The caller asks for AVI each time, but the type in the driver's answer decides the result. The
  // logged type is in hexadecimal: 0x85 appears as 85.
  for (Case c : {Case{0x85, kNoSupport, "not support infoframe type:85"},
                 Case{0x83, kNoSupport, "not support infoframe type:83"},
                 Case{0x99, kInvalid, "invalid infoframe type:99"}}) {
    InfoframeRecord r{};
    r.type = c.drv_type;
    sim::control::inject(kNode, kGetInfoframe, 0, 1, qvtest::bytes_of(r));
    CaptureStderr();
    EXPECT_EQ(qv_mpi_hdmi_get_infoframe(0, QV_HDMI_INFOFRAME_TYPE_AVI, &f), c.rc);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.line));
  }
  auto asked = last_sent<InfoframeRecord>(kGetInfoframe);
  // The request itself still carried the AVI type, whatever the injected answers said.
  EXPECT_EQ(asked.type, 0x82u);
  f.infoframe_type = 3;
  EXPECT_EQ(qv_mpi_hdmi_set_infoframe(0, &f), kInvalid);
}

TEST_F(HdmiTest, SlowAnswersDeinitLeavesNoPollBehind) {
  open_device();
  static int tag = 1;
  qv_hdmi_callback_func cb{cb_first, &tag};
  ASSERT_EQ(qv_mpi_hdmi_register_callback(0, &cb), 0);
  // With delayed answers the event thread spends much of its time inside a poll, so deinit is
  // likely to meet one in progress.
  drv().set_slow_answers(60);
  drv().set_plugged(false);
  {
    // The inner scope releases the mutex before deinit. A callback still running needs it to
    // finish, and holding it here could keep the event thread from ending.
    std::unique_lock l(g_received.m);
    ASSERT_TRUE(g_received.cv.wait_for(l, std::chrono::seconds(10),
                                       [] { return !g_received.events.empty(); }));
  }
  qv_hdmi_attr a{};
  EXPECT_EQ(qv_mpi_hdmi_get_attr(0, &a), 0);
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
  EXPECT_TRUE(eventually([] { return event_threads() == 0; }));
  auto words = qvtest::command_words(kNode);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back(), kClose);  // no poll reached the node after it was closed
}

// Where in the node's trace the last event poll and the first entry of the given kind are.
struct Order {
  // Positions are indexes into the trace, with -1 for an entry that was not found.
  long last_poll = -1, first = -1;
  size_t entries = 0;
};
// Takes one copy of the trace and computes all results from it, so the positions and the entry
// count agree. The filter is a plain function pointer, so only lambdas without captures can be
// passed.
Order order_of(bool (*is)(const sim::TraceEntry&)) {
  Order o;
  const auto trace = sim::control::trace_of(kNode);
  o.entries = trace.size();
  for (size_t i = 0; i < trace.size(); ++i) {
    const auto& e = trace[i];
    if (e.event == sim::Event::ioctl && e.cmd == kPollEvent) o.last_poll = static_cast<long>(i);
    if (o.first < 0 && is(e)) o.first = static_cast<long>(i);
  }
  return o;
}

// A poll still in the driver when close begins has answered before close tells the driver to
// close: close waits for the event thread to end, and no poll follows.
TEST_F(HdmiTest, CloseWaitsForTheEventThreadToEnd) {
  open_device();
  drv().set_slow_answers(50);
  // Waits until a poll is really inside the driver; otherwise close might run between two polls
  // and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return drv().answers_waiting() == 1; }));
  drv().set_slow_answers(0);
  EXPECT_EQ(qv_mpi_hdmi_close(0), 0);
  EXPECT_TRUE(eventually([] { return event_threads() == 0; }));
  const Order o = order_of(
      [](const sim::TraceEntry& e) { return e.event == sim::Event::ioctl && e.cmd == kClose; });
  ASSERT_GE(o.first, 0);
  // Needed because -1 would pass the comparison below: without a recorded poll the order check
  // would mean nothing.
  EXPECT_GE(o.last_poll, 0);
  EXPECT_LT(o.last_poll, o.first);
}

// A poll that outlasts the exit wait still holds the node: deinit closes the descriptor only
// after that poll has answered.
TEST_F(HdmiTest, DeinitClosesTheNodeOnlyAfterThePollInFlight) {
  open_device();
  drv().set_slow_answers(400);
  ASSERT_TRUE(eventually([&] { return drv().answers_waiting() == 1; }));
  // Applies to later answers, while the poll already waiting keeps its long delay. The timeout
  // message expected below depends on that.
  drv().set_slow_answers(0);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Thread exit timeout"));
  // Comes before the trace is read, as deinit can time out and return while the poll is still in
  // the driver.
  EXPECT_TRUE(eventually([] { return event_threads() == 0; }));
  // Looks for the close of the descriptor itself, not the kClose command that the previous test
  // looks for.
  const Order o = order_of([](const sim::TraceEntry& e) { return e.event == sim::Event::close; });
  ASSERT_GE(o.first, 0);
  EXPECT_GE(o.last_poll, 0);
  EXPECT_LT(o.last_poll, o.first);
  EXPECT_EQ(static_cast<size_t>(o.first) + 1, o.entries);  // nothing reached the node after
}

// Start and stop on one thread against close, open, deinit and init on another: the library's
// started flag stays the driver's, so the last close stops exactly a started device.
TEST_F(HdmiTest, StartAndStopAgainstCloseAndDeinit) {
  open_device();
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    // Pauses on both sides let each thread's calls fall between the other's.
    while (!done.load()) {
      // Results are ignored on purpose: the other thread may have closed the device, in which case
      // a call may fail.
      for (auto call : {qv_mpi_hdmi_start, qv_mpi_hdmi_stop, qv_mpi_hdmi_start}) {
        call(0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  // Alternates a plain close with a full deinit and init, 12 rounds of each. EXPECT is used rather
  // than ASSERT because an early return would destroy a joinable std::thread and terminate the
  // process.
  for (int i = 0; i < 24; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(qv_mpi_hdmi_close(0), 0);
    } else {
      EXPECT_EQ(qv_mpi_hdmi_deinit(), 0);
      EXPECT_EQ(qv_mpi_hdmi_init(), 0);
    }
    EXPECT_EQ(qv_mpi_hdmi_open(0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done.store(true);
  toggler.join();
  // Read only after the join, when no other caller can change the state. The final close must then
  // send one stop if the driver is started and none if it is not.
  const bool started = drv().started();
  sim::control::clear_trace();
  EXPECT_EQ(qv_mpi_hdmi_close(0), 0);
  const auto words = qvtest::command_words(kNode);
  EXPECT_EQ(std::count(words.begin(), words.end(), kStop), started ? 1 : 0);
  EXPECT_FALSE(drv().started());
}

}  // namespace
