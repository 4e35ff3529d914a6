/*
 * Exercises the qv_mpi_sys_* calls against a simulated /dev/sys node and checks three things: the
 * command words and bytes that reach the driver, the codes handed back, and the lines printed to
 * stderr. A table of single-command calls feeds two parameterised suites, one for normal and
 * refused calls and one for null records; calls with rules of their own get separate tests. The
 * init and exit tests fill the library's module hooks with recording functions that write through
 * a global pointer, so the fixture must set that pointer before init or exit runs. Answers
 * injected into the simulator stand in for driver failures.
 */
#include <fcntl.h>

#include <gmock/gmock.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mpi/ioc.h"
#include "mpi/sys_internal.h"
#include "qv_sys.h"
#include "sim/nodes/sys.h"
#include "support/sim_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using qvtest::bytes_of;
using qvtest::command_words;
using qvtest::SimTest;

constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA002800Au);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0028018u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0028007u);
// Injected as the driver's answer. It differs from the codes the library produces itself, so a
// test can tell an answer passed through from one that was replaced.
constexpr qv_err_code kRefusal = static_cast<qv_err_code>(0xA0028009u);

// Expected reaction to a null record: line and silent both return kNullPtr, but only line prints a
// message. none marks by-value calls, which have no pointer to check.
enum class Null { line, silent, none };

struct OneCommand {
  // Serves as the gtest suffix and as the tail of the function name expected in the log line, so
  // it must match the text after qv_mpi_sys_ exactly.
  const char* name;
  std::function<qv_err_code(void*)> call;  // the record, or null; by-value calls ignore it
  // The tests take direction and record size from this word: 0x40045902 carries 4 bytes to the
  // driver, 0x80185914 brings 24 bytes back.
  uint32_t cmd;
  Null null;
  bool by_value;
};

// Exact words: none of these records holds an address, so they are the same on every ABI.
const OneCommand kOneCommands[] = {
    {"set_cfg", [](void* r) { return qv_mpi_sys_set_cfg(static_cast<qv_sys_cfg*>(r)); }, 0x40045902, Null::line, false},
    {"get_cfg", [](void* r) { return qv_mpi_sys_get_cfg(static_cast<qv_sys_cfg*>(r)); }, 0x80045903, Null::line, false},
    {"init_pts_base", [](void*) { return qv_mpi_sys_init_pts_base(0x1122334455667788ull); }, 0x40085904, Null::none, true},
    {"sync_pts", [](void*) { return qv_mpi_sys_sync_pts(0x1122334455667788ull); }, 0x40085905, Null::none, true},
    {"get_cur_pts", [](void* r) { return qv_mpi_sys_get_cur_pts(static_cast<uint64_t*>(r)); }, 0x80085906, Null::silent, false},
    {"get_chip_id", [](void* r) { return qv_mpi_sys_get_chip_id(static_cast<uint32_t*>(r)); }, 0x8004590F, Null::line, false},
    {"set_vi_vpss_mode", [](void* r) { return qv_mpi_sys_set_vi_vpss_mode(static_cast<qv_vi_vpss_mode*>(r)); }, 0x40045910, Null::line, false},
    {"get_vi_vpss_mode", [](void* r) { return qv_mpi_sys_get_vi_vpss_mode(static_cast<qv_vi_vpss_mode*>(r)); }, 0x80045911, Null::line, false},
    {"set_vi_video_mode", [](void*) { return qv_mpi_sys_set_vi_video_mode(0x55667788); }, 0x40045912, Null::none, true},
    {"get_vi_video_mode", [](void* r) { return qv_mpi_sys_get_vi_video_mode(static_cast<int32_t*>(r)); }, 0x80045913, Null::line, false},
    {"get_unique_id", [](void* r) { return qv_mpi_sys_get_unique_id(static_cast<qv_unique_id*>(r)); }, 0x80185914, Null::line, false},
    {"set_tuning_connect", [](void*) { return qv_mpi_sys_set_tuning_connect(0x55667788); }, 0x40045915, Null::none, true},
    {"get_tuning_connect", [](void* r) { return qv_mpi_sys_get_tuning_connect(static_cast<int32_t*>(r)); }, 0x80045916, Null::line, false},
    {"set_time_zone", [](void*) { return qv_mpi_sys_set_time_zone(0x55667788); }, 0x4004591A, Null::none, true},
    {"get_time_zone", [](void* r) { return qv_mpi_sys_get_time_zone(static_cast<int32_t*>(r)); }, 0x8004591B, Null::line, false},
    {"set_gps_info", [](void* r) { return qv_mpi_sys_set_gps_info(static_cast<qv_gps_info*>(r)); }, 0x4044591C, Null::line, false},
    {"get_gps_info", [](void* r) { return qv_mpi_sys_get_gps_info(static_cast<qv_gps_info*>(r)); }, 0x8044591D, Null::line, false},
    {"set_raw_frame_compress_param", [](void* r) { return qv_mpi_sys_set_raw_frame_compress_param(static_cast<qv_raw_frame_compress_param*>(r)); }, 0x400C591E, Null::line, false},
    {"get_raw_frame_compress_param", [](void* r) { return qv_mpi_sys_get_raw_frame_compress_param(static_cast<qv_raw_frame_compress_param*>(r)); }, 0x800C591F, Null::line, false},
    {"set_schedule_mode", [](void* r) { return qv_mpi_sys_set_schedule_mode(static_cast<qv_schedule_mode*>(r)); }, 0x40045920, Null::line, false},
    {"get_schedule_mode", [](void* r) { return qv_mpi_sys_get_schedule_mode(static_cast<qv_schedule_mode*>(r)); }, 0x80045921, Null::line, false},
};

class SysOneCommandTest : public SimTest, public ::testing::WithParamInterface<OneCommand> {};
// A type of its own because gtest binds a parameter list to a suite class, and this suite must run
// on the filtered list.
class SysNullRecordTest : public SysOneCommandTest {};

// By-value rows are dropped because their lambdas ignore the pointer: a null would go out as an
// ordinary command instead of being refused.
std::vector<OneCommand> calls_with_record() {
  std::vector<OneCommand> out;
  for (const auto& c : kOneCommands) {
    if (!c.by_value) out.push_back(c);
  }
  return out;
}

TEST_P(SysOneCommandTest, SendsItsRecordAndReturnsTheDriversAnswerUnchanged) {
  const OneCommand& c = GetParam();
  // 68 bytes is the largest record in the table (0x44 in the GPS words). A row with a bigger
  // record needs a bigger array, or the ranges below run past its end.
  std::array<uint8_t, 68> record;
  // Bytes run 0x11, 0x22 up to 0xFF at index 14, then start again at 0x11. None is zero, so a
  // cleared or shortened copy shows up.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0x11 * (i % 15 + 1));
  const size_t size = mpi::ioc_size(c.cmd);

  EXPECT_EQ(c.call(record.data()), 0);
  auto sent = sim::control::commands_of("/dev/sys");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, c.cmd);
  if (mpi::ioc_dir(c.cmd) == mpi::Dir::w) {
    std::vector<uint8_t> expect(record.begin(), record.begin() + static_cast<long>(size));
    // These calls send the literals written in their table lambdas, not the record, so the
    // constants here and there must stay equal. The command's size picks the 64-bit or the 32-bit
    // one.
    if (c.by_value) {
      expect = size == 8 ? bytes_of(0x1122334455667788ull) : bytes_of(0x55667788);
    }
    EXPECT_EQ(sent[0].in, expect);
  } else {
    // The record is read after the call, so this compares what the caller received with what the
    // driver put out.
    EXPECT_EQ(sent[0].out, std::vector<uint8_t>(record.begin(), record.begin() + static_cast<long>(size)));
  }

  // Injected only after the first call has been checked, so one test covers both the accepted and
  // the refused path.
  sim::control::inject("/dev/sys", c.cmd, kRefusal);
  EXPECT_EQ(c.call(record.data()), kRefusal);
}

TEST_P(SysNullRecordTest, IsRefusedBeforeTheDriver) {
  const OneCommand& c = GetParam();
  CaptureStderr();
  EXPECT_EQ(c.call(nullptr), kNullPtr);
  std::string err = GetCapturedStderr();
  // The number after [Line]: is left out of the match, so moving code in the library does not
  // break the test.
  if (c.null == Null::line) {
    EXPECT_THAT(err, HasSubstr("[Func]:qv_mpi_sys_" + std::string(c.name) + " [Line]:"));
    EXPECT_THAT(err, HasSubstr("[Info]:Null pointer \n"));
  } else {
    EXPECT_EQ(err, "");
  }
  EXPECT_TRUE(sim::control::commands_of("/dev/sys").empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, SysOneCommandTest, ::testing::ValuesIn(kOneCommands),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Calls, SysNullRecordTest, ::testing::ValuesIn(calls_with_record()),
                         [](const auto& info) { return std::string(info.param.name); });

class SysTest : public SimTest {};

TEST_F(SysTest, SettingsReadBackThroughTheDriver) {
  // A negative offset shows that the sign survives the trip through the driver.
  ASSERT_EQ(qv_mpi_sys_set_time_zone(-480), 0);
  int32_t zone = 0;
  ASSERT_EQ(qv_mpi_sys_get_time_zone(&zone), 0);
  EXPECT_EQ(zone, -480);
  qv_gps_info gps{};
  // A value far into the record shows that its tail is carried too, not just the first words.
  gps.words[16] = 77;
  ASSERT_EQ(qv_mpi_sys_set_gps_info(&gps), 0);
  qv_gps_info back{};
  ASSERT_EQ(qv_mpi_sys_get_gps_info(&back), 0);
  EXPECT_EQ(back.words[16], 77u);
  ASSERT_EQ(qv_mpi_sys_init_pts_base(1'000'000), 0);
  uint64_t pts = 0;
  ASSERT_EQ(qv_mpi_sys_get_cur_pts(&pts), 0);
  // A lower bound rather than equality, since the clock may advance between setting the base and
  // reading it.
  EXPECT_GE(pts, 1'000'000u);
}

// Here a driver refusal comes back as kNotReady with a printed line, so the call cannot be a row
// in kOneCommands, whose test expects the driver's code unchanged.
TEST_F(SysTest, CustomCodeReplacesARefusalWithNotReady) {
  uint32_t code = 0;
  EXPECT_EQ(qv_mpi_sys_get_custom_code(&code), 0);
  EXPECT_EQ(code, sim::SysDriver::kCustomCode);
  sim::control::inject("/dev/sys", 0x8004590D, kRefusal);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_get_custom_code(&code), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:system get customer ID failed!\n"));
}

TEST_F(SysTest, MemCfgNameRules) {
  qv_chn_addr chn{QV_MOD_ID_VENC, 0, 3};
  // The longest name accepted: 31 characters plus the terminator fill 32 bytes, while the
  // 32-character name below is refused.
  const std::string n31(31, 'z');
  ASSERT_EQ(qv_mpi_sys_set_mem_cfg(&chn, n31.c_str()), 0);
  auto sent = sim::control::commands_of("/dev/sys");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, 0x402C590Bu);
  // Zeroed first because the whole record is compared, so the byte after the 31 characters must
  // reach the driver as zero.
  qv_sys_mem_cfg expect{};
  expect.chn = chn;
  std::memcpy(expect.mmz_name, n31.data(), 31);
  EXPECT_EQ(sent[0].in, bytes_of(expect));

  char name[32] = "junk";
  ASSERT_EQ(qv_mpi_sys_get_mem_cfg(&chn, name), 0);
  EXPECT_EQ(std::string(name), n31);
  // A null output name is not an error for the getter: the command still goes to the driver and
  // the call returns 0.
  EXPECT_EQ(qv_mpi_sys_get_mem_cfg(&chn, nullptr), 0);
  EXPECT_EQ(command_words("/dev/sys").back(), 0xC02C590Cu);

  const std::string n32(32, 'z');
  // Drops the earlier traffic so that the empty trace below speaks for the refused call alone.
  sim::control::clear_trace();
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_set_mem_cfg(&chn, n32.c_str()), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:mmz name is too long\n"));
  EXPECT_TRUE(sim::control::trace_of("/dev/sys").empty());

  // Null name: the default zone, an empty name field.
  ASSERT_EQ(qv_mpi_sys_set_mem_cfg(&chn, nullptr), 0);
  // The buffer still holds the 31-character name from the earlier read, so an empty result proves
  // it was overwritten.
  ASSERT_EQ(qv_mpi_sys_get_mem_cfg(&chn, name), 0);
  EXPECT_STREQ(name, "");
}

TEST_F(SysTest, UnterminatedNameFromTheDriverIsRefusedNotCopied) {
  qv_chn_addr chn{QV_MOD_ID_VENC, 0, 0};
  // 44 bytes is the full record size (0x2C in the command word), so the name field arrives with no
  // terminator anywhere in it.
  std::vector<uint8_t> fill(44, 'q');
  sim::control::inject("/dev/sys", 0xC02C590C, 0, 1, fill);
  // One byte more than the 32 a name may take. The last byte is a guard that must keep its 'x',
  // while the first must become a terminator, leaving the caller an empty string.
  char name[33];
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(qv_mpi_sys_get_mem_cfg(&chn, name), kIllegal);
  EXPECT_EQ(name[32], 'x');
  EXPECT_EQ(name[0], '\0');
}

TEST_F(SysTest, ScaleCoefficientsTravelAsOneRecord) {
  qv_scale_range range{1920, 1080};
  qv_scale_coef_level level{1, 2, 3, 4};
  ASSERT_EQ(qv_mpi_sys_set_scale_coef_level(&range, &level), 0);
  // The 0x18 in the word is 24 bytes: two range fields and four level fields of four bytes each.
  // The getter's word has both direction bits set, because the range goes in and the levels come
  // out.
  EXPECT_EQ(command_words("/dev/sys").back(), 0x40185918u);
  qv_scale_coef_level back{};
  ASSERT_EQ(qv_mpi_sys_get_scale_coef_level(&range, &back), 0);
  EXPECT_EQ(command_words("/dev/sys").back(), 0xC0185919u);
  EXPECT_EQ(back.vertical_chroma, 4u);
  EXPECT_EQ(qv_mpi_sys_set_scale_coef_level(nullptr, &level), kNullPtr);
  EXPECT_EQ(qv_mpi_sys_get_scale_coef_level(&range, nullptr), kNullPtr);
}

TEST_F(SysTest, VersionIsTheConstantText) {
  char version[64];
  // With no zero bytes in the buffer beforehand, the string comparison passes only if the call
  // writes its own terminator.
  std::memset(version, 'x', sizeof version);
  ASSERT_EQ(qv_mpi_sys_get_version(version), 0);
  EXPECT_STREQ(version, "QV_VERSION=WZ710V300V2.0.1.0 B010 Release");
  EXPECT_EQ(qv_mpi_sys_get_version(nullptr), kNullPtr);
  EXPECT_TRUE(sim::control::trace_of("/dev/sys").empty());
}

// Eight threads may race to be the first user of the node, yet it must be opened once while all
// eight commands arrive.
TEST_F(SysTest, OneDescriptorForEveryCallAndThread) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      uint32_t id;
      EXPECT_EQ(qv_mpi_sys_get_chip_id(&id), 0);
    });
  }
  // Joined before the counters are read, so every command has been recorded by then.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sim::control::opens_of("/dev/sys"), 1);
  EXPECT_EQ(command_words("/dev/sys").size(), 8u);
}

TEST_F(SysTest, MissingNodeIsNotReadyWithItsLineOnEveryCall) {
  sim::control::remove_node("/dev/sys");
  // The second round shows that a failed open is not remembered: it is tried and reported again,
  // which is also why the call works once the node returns.
  for (int i = 0; i < 2; ++i) {
    uint32_t id;
    CaptureStderr();
    EXPECT_EQ(qv_mpi_sys_get_chip_id(&id), kNotReady);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("open sys: "));
  }
  sim::control::restore_node("/dev/sys");
  uint32_t id;
  EXPECT_EQ(qv_mpi_sys_get_chip_id(&id), 0);
}

// Records the order in which system init and exit reach the modules.
std::vector<std::string>* g_calls;
// -1 matches no step, so every hook succeeds. SetUp resets it because the global outlives each
// test.
int g_failing_step = -1;

// Each Step yields a separate function without captures, which reaches its state through the
// globals. It records itself before returning, so a failing step is in the list as well.
template <int Step>
int fake_init() {
  g_calls->push_back("init" + std::to_string(Step));
  return Step == g_failing_step ? -1 : 0;
}

template <int Step>
void fake_exit() {
  g_calls->push_back("exit" + std::to_string(Step));
}

class SysInitTest : public SysTest {
 protected:
  void SetUp() override {
    SysTest::SetUp();
    // gtest builds a new fixture object for each test, so the pointer has to be set again every
    // time.
    g_calls = &calls_;
    g_failing_step = -1;
    auto& h = mpi::sys_module_hooks();
    // Steps are numbered in init order: 0 for bind, 1 to 5 for audio, 6 for venc. Step 7, rgn, is
    // hooked for exit only.
    h.bind_init = fake_init<0>;
    h.audio_init[0].init = fake_init<1>;
    h.audio_init[1].init = fake_init<2>;
    h.audio_init[2].init = fake_init<3>;
    h.audio_init[3].init = fake_init<4>;
    h.audio_init[4].init = fake_init<5>;
    h.venc_init = fake_init<6>;
    // These slots do not follow the init order: step 3 sits last, after 4 and 5, and the exit test
    // expects exactly that sequence.
    h.audio_exit = {fake_exit<1>, fake_exit<2>, fake_exit<4>, fake_exit<5>, fake_exit<3>};
    h.bind_exit = fake_exit<0>;
    h.venc_exit = fake_exit<6>;
    h.rgn_exit = fake_exit<7>;
  }
  std::vector<std::string> calls_;
};

TEST_F(SysInitTest, InitRunsEveryStepInOrder) {
  sim::control::driver<sim::SysDriver>("/dev/sys").set_hr_timer(1);
  // Still 0 although the driver already holds 1: the getter returns a value that init fetches with
  // the kernel config command, not a live reading.
  EXPECT_EQ(mpi_sys_get_hr_timer(), 0);
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"init0", "init1", "init2", "init3", "init4",
                                              "init5", "init6"}));
  EXPECT_EQ(command_words("/dev/sys"), (std::vector<uint32_t>{0x00005900, 0x8008590E}));
  EXPECT_TRUE(sim::control::driver<sim::SysDriver>("/dev/sys").initialised());
  EXPECT_EQ(mpi_sys_get_hr_timer(), 1);

  sim::control::driver<sim::SysDriver>("/dev/sys").set_hr_timer(0);
  // A repeated init is accepted and fetches the config again, so the timer value follows the
  // driver back to 0.
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  EXPECT_EQ(mpi_sys_get_hr_timer(), 0);
}

struct InitFailure {
  const char* name;
  int failing_step;
  // One more than failing_step, since numbering starts at 0 and the failing step counts too: a
  // failure at 3 runs init0 to init3, four calls.
  size_t steps_run;
  // Empty for venc, whose failure does not pass through the audio initialisation.
  const char* module_line;  // printed by the audio initialisation for its failing module
  const char* init_line;    // printed by the system initialisation
};

class SysInitFailureTest : public SysInitTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(SysInitFailureTest, StopsAtTheFailingStepAndUndoesNothing) {
  const InitFailure& c = GetParam();
  g_failing_step = c.failing_step;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_init(), kNotReady);
  std::string err = GetCapturedStderr();
  // The list would also hold exit entries, so an exact count proves both that later steps did not
  // run and that no module was rolled back.
  EXPECT_EQ(calls_.size(), c.steps_run);
  if (c.module_line[0] != '\0') {
    EXPECT_THAT(err, HasSubstr("[Func]:mpi_audio_init [Line]:"));
    EXPECT_THAT(err, HasSubstr(std::string("[Info]:") + c.module_line));
  }
  EXPECT_THAT(err, HasSubstr(std::string("[Func]:qv_mpi_sys_init [Line]:")));
  EXPECT_THAT(err, HasSubstr(std::string("[Info]:") + c.init_line));
  // The driver accepted its init command before the hooks ran, and a later hook failure does not
  // take that back.
  EXPECT_TRUE(sim::control::driver<sim::SysDriver>("/dev/sys").initialised());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SysInitFailureTest,
    ::testing::Values(
        InitFailure{"aio", 1, 2, "initialize audio mpi failed!\n", "initialize audio mpi failed!\n"},
        InitFailure{"ai", 2, 3, "initialize ai mpi failed!\n", "initialize audio mpi failed!\n"},
        InitFailure{"ao", 3, 4, "initialize ao mpi failed!\n", "initialize audio mpi failed!\n"},
        InitFailure{"aenc", 4, 5, "initialize aenc mpi failed!\n", "initialize audio mpi failed!\n"},
        InitFailure{"adec", 5, 6, "initialize adec mpi failed!\n", "initialize audio mpi failed!\n"},
        InitFailure{"venc", 6, 7, "", "initialize venc mpi failed!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver's init command comes before all hooks, so its refusal leaves the call list empty and
// reaches the caller as it is.
TEST_F(SysInitTest, DriverRefusalOfInitIsReturnedUnchanged) {
  sim::control::inject("/dev/sys", 0x00005900, kRefusal);
  EXPECT_EQ(qv_mpi_sys_init(), kRefusal);
  EXPECT_TRUE(calls_.empty());
}

// Unlike a refused init command, a refused config read is turned into kNotReady. The hooks have
// not run by then, which fixes the order as init command, config, modules.
TEST_F(SysInitTest, KernelConfigFailureIsNotReadyWithBothLines) {
  sim::control::inject("/dev/sys", 0x8008590E, kRefusal);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_init(), kNotReady);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Func]:mpi_sys_get_kernel_cfg [Line]:"));
  EXPECT_THAT(err, HasSubstr("[Info]:system get kernel config failed!\n"));
  EXPECT_THAT(err, HasSubstr("[Func]:qv_mpi_sys_init [Line]:"));
  EXPECT_THAT(err, HasSubstr("[Info]:get kernel config failed!\n"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SysInitTest, MissingNodeStopsInitAndExitAtOnce) {
  sim::control::remove_node("/dev/sys");
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_init(), kNotReady);
  EXPECT_EQ(qv_mpi_sys_exit(), kNotReady);
  // Ends the capture; the text itself is not checked here.
  GetCapturedStderr();
  EXPECT_TRUE(calls_.empty());
}

// Exit does not depend on an earlier init. The modules are all released before the driver gets its
// exit command, and a refusal of that command is returned unchanged.
TEST_F(SysInitTest, ExitOnAFreshProcessRunsEveryModuleExitThenTheDriverExit) {
  EXPECT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"exit1", "exit2", "exit4", "exit5", "exit3",
                                              "exit0", "exit6", "exit7"}));
  EXPECT_EQ(command_words("/dev/sys"), (std::vector<uint32_t>{0x00005901}));
  sim::control::inject("/dev/sys", 0x00005901, kRefusal);
  EXPECT_EQ(qv_mpi_sys_exit(), kRefusal);
}

TEST_F(SysTest, CloseFdClosesLogSysMmzAndStopsAtTheFirstFailure) {
  uint32_t id;
  ASSERT_EQ(qv_mpi_sys_get_chip_id(&id), 0);
  ASSERT_EQ(qv_mpi_log_set_wait_flag(0), 0);
  ASSERT_GE(mpi::mpi_sys_open_mmz_dev(), 0);
  // Saved now because the node's slot reads -1 after the close, and the raw number is needed to
  // ask the system whether the descriptor is gone.
  int sys_fd = mpi::sys_node().fd();

  sim::control::fail_next_close("/dev/sys");
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_close_fd(), static_cast<qv_err_code>(0xA0028022u));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("close SYS fail"));
  EXPECT_EQ(mpi::log_node().fd(), -1);
  // The failed close still released the descriptor, so its slot must not keep the number.
  EXPECT_EQ(mpi::sys_node().fd(), -1);
  EXPECT_EQ(fcntl(sys_fd, F_GETFD), -1);
  // The log node was closed before the failure, but mmz comes after sys and is therefore still
  // open.
  EXPECT_GE(mpi::mmz_node().fd(), 0);

  // The retry passes over the nodes already at -1 and finishes with mmz. A later call then opens
  // /dev/sys afresh, hence two opens in total.
  EXPECT_EQ(qv_mpi_sys_close_fd(), 0);
  EXPECT_EQ(mpi::mmz_node().fd(), -1);
  ASSERT_EQ(qv_mpi_sys_get_chip_id(&id), 0);
  EXPECT_EQ(sim::control::opens_of("/dev/sys"), 2);
}

}  // namespace
