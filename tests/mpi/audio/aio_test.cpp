/*
 * Checks the calls that cover audio as a whole: the module parameter, which travels to a simulated
 * /dev/aio node, and the registration of enhancement modules, which fills an in-process registry.
 * Registration is gated by system state: system initialisation closes the gate and system exit
 * opens it again. A table drives the registration cases, comparing the return code, the messages
 * and the handle that serves each listed row afterwards. The last tests replace entries in the
 * system's module hooks to observe the gate from inside initialisation and exit.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/vqe/vqe_module.h"
#include "mpi/audio/audio_modules.h"
#include "mpi/sys_internal.h"
#include "qv_aio.h"
#include "qv_sys.h"
#include "support/sim_test.h"

namespace {

using qvtest::bytes_of;
using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA014800Au);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0148018u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0148007u);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA014800Du);
constexpr qv_err_code kRegisterFailed = static_cast<qv_err_code>(0xA0148041u);
// Carries the prefix 0xA002 instead of 0xA014, because system initialisation returns it and not an
// audio call.
constexpr qv_err_code kSysNotReady = static_cast<qv_err_code>(0xA0028018u);
// In the Linux ioctl layout both numbers carry a 4-byte argument. The top bits differ, 0x4 for
// writing to the driver and 0x8 for reading from it, and so does the command number, 0 and 1.
constexpr uint32_t kSetModParam = 0x40045300;
constexpr uint32_t kGetModParam = 0x80045301;

int32_t noop_init(void**, int32_t, const void*) { return 0; }
int32_t noop_process(void*, vqe_module_frame*, vqe_module_frame*) { return 0; }
int32_t noop_deinit(void*) { return 0; }

// Module handles by name, at addresses that stay put for the whole test.
const vqe_module_handle* handle(const std::string& name) {
  static std::map<std::string, vqe_module_handle> handles;
  // Elements of a std::map do not move when others are added, so pointers returned earlier remain
  // valid. Asking for a name again returns the same handle.
  auto [it, added] = handles.try_emplace(name);
  if (added) {
    // A new element starts zeroed and the last byte is not written, so the name stays terminated
    // even if it is cut short.
    std::strncpy(it->second.name, name.c_str(), sizeof it->second.name - 1);
    it->second.init = noop_init;
    it->second.process = noop_process;
    it->second.deinit = noop_deinit;
  }
  return &it->second;
}

// The handle now serving a registry row, as a chain filling its slot sees it; "" for none.
std::string served_by(const char* row) {
  vqe_module_handle slot{};
  // Standard error is captured and dropped, so a query for an empty row adds no noise. Captures
  // cannot be nested, so callers must have finished their own first.
  CaptureStderr();
  int32_t ret = MODULE_audio_vqe_module_handle_init(&slot, "vqe", row);
  GetCapturedStderr();
  if (ret != 0) return "";
  // A registered handle must come from the registry, not from a library loaded for the slot.
  EXPECT_EQ(slot.lib, nullptr);
  EXPECT_EQ(slot.loaded_by_dlopen, 0);
  return slot.name;
}

// A probe for the gate: the record is not all null, so it passes the parameter check, yet it
// registers nothing. It can be sent repeatedly, giving 0 when the gate is open and kNotPerm when
// it is closed.
qv_audio_vqe_register_cfg reserved_only() {
  qv_audio_vqe_register_cfg cfg{};
  cfg.reserved[0] = handle("mbc");
  cfg.reserved[1] = handle("wnr");
  return cfg;
}

class AioTest : public SimTest {};

TEST_F(AioTest, ModuleParameterTravelsAsOneWord) {
  qv_audio_mod_param set{0x12345678};
  ASSERT_EQ(qv_mpi_audio_set_mod_param(&set), 0);
  qv_audio_mod_param got{};
  ASSERT_EQ(wz_mpi_audio_get_mod_param(&got), 0);
  EXPECT_EQ(got.value, 0x12345678u);

  auto sent = sim::control::commands_of("/dev/aio");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cmd, kSetModParam);
  // The record goes out as its own bytes with nothing added, and the reading call below gets the
  // same bytes back.
  EXPECT_EQ(sent[0].in, bytes_of(set));
  EXPECT_EQ(sent[1].cmd, kGetModParam);
  EXPECT_EQ(sent[1].out, bytes_of(set));
  // The two calls share one open of the node.
  EXPECT_EQ(sim::control::opens_of("/dev/aio"), 1);

  // The driver's refusal must reach the caller unchanged, through the setter and the getter alike.
  constexpr qv_err_code kRefusal = static_cast<qv_err_code>(0xA0148009u);
  sim::control::inject("/dev/aio", kSetModParam, kRefusal);
  EXPECT_EQ(qv_mpi_audio_set_mod_param(&set), kRefusal);
  sim::control::inject("/dev/aio", kGetModParam, kRefusal);
  EXPECT_EQ(qv_mpi_audio_get_mod_param(&got), kRefusal);
}

TEST_F(AioTest, NullRecordsAreRefusedSilentlyWithoutOpening) {
  CaptureStderr();
  EXPECT_EQ(qv_mpi_audio_set_mod_param(nullptr), kNullPtr);
  EXPECT_EQ(qv_mpi_audio_get_mod_param(nullptr), kNullPtr);
  EXPECT_EQ(wz_mpi_audio_register_vqe_mod(nullptr), kNullPtr);
  // Null pointers get a code without a message, and the check comes before the node is opened.
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(sim::control::opens_of("/dev/aio"), 0);
}

TEST_F(AioTest, MissingNodeIsNotReadyAndTheNextCallTriesAgain) {
  sim::control::remove_node("/dev/aio");
  qv_audio_mod_param param{7};
  CaptureStdout();
  EXPECT_EQ(qv_mpi_audio_set_mod_param(&param), kNotReady);
  EXPECT_EQ(qv_mpi_audio_get_mod_param(&param), kNotReady);
  // The open failure is reported on standard output, once per call, so the second call did try
  // again.
  EXPECT_EQ(GetCapturedStdout(), "open aio dev fail\nopen aio dev fail\n");
  sim::control::restore_node("/dev/aio");
  // A failed open is not remembered; the call works as soon as the node is back.
  EXPECT_EQ(qv_mpi_audio_set_mod_param(&param), 0);
}

// When registration is attempted relative to system initialisation.
enum class Moment { fresh, after_init, after_exit };

// One registration attempt and its expected outcome. The slots are pointers to members, so a row
// can fill any named field by handle name, while reserved handles are placed by index.
struct RegisterCase {
  const char* name;
  Moment moment;
  std::vector<std::pair<const vqe_module_handle * qv_audio_vqe_register_cfg::*, std::string>> slots;
  std::vector<std::string> reserved;
  // Sends the same record once beforehand, and that first attempt must succeed.
  bool register_twice;
  qv_err_code result;
  std::vector<std::string> lines;           // "function|message" expected on standard error
  std::map<std::string, std::string> rows;  // registry row -> handle serving it afterwards ("")
};

using C = qv_audio_vqe_register_cfg;

// The handles named like "hpf_r" are accepted for row "hpf", so the name need not equal the row's,
// but "anr" in that slot is refused. That refusal covers the whole record: the correct "aec"
// handle beside it is not registered either. An all-null record is illegal even after
// initialisation, so the parameter check comes before the gate. Reserved handles count as non-null
// there but do not reach a row.
const RegisterCase kRegisterCases[] = {
    {"EveryNamedSlotLandsInItsRow",
     Moment::fresh,
     {{&C::resample, "res_r"},
      {&C::hpf, "hpf_r"},
      {&C::hdr, "hdr_r"},
      {&C::gain, "gain_r"},
      {&C::record, "record_r"},
      {&C::aec, "aec_r"},
      {&C::anr, "anr_r"},
      {&C::agc, "agc_r"},
      {&C::eq, "eq_r"},
      {&C::rnr, "rnr_r"},
      {&C::drc, "drc_r"},
      {&C::peq, "peq_r"}},
     {},
     false,
     0,
     {},
     {{"res", "res_r"},
      {"hpf", "hpf_r"},
      {"hdr", "hdr_r"},
      {"gain", "gain_r"},
      {"record", "record_r"},
      {"aec", "aec_r"},
      {"anr", "anr_r"},
      {"agc", "agc_r"},
      {"eq", "eq_r"},
      {"rnr", "rnr_r"},
      {"drc", "drc_r"},
      {"peq", "peq_r"},
      {"mbc", ""},
      {"talkv2", ""},
      {"wnr", ""}}},
    {"ReservedSlotsAloneRegisterNothing",
     Moment::fresh,
     {},
     {"mbc", "wnr"},
     false,
     0,
     {},
     {{"mbc", ""}, {"wnr", ""}}},
    {"AllNullIsIllegal",
     Moment::fresh,
     {},
     {},
     false,
     kIllegal,
     {"mpi_audio_check_vqe_register_cfg|All handle of VQE register config is NULL!\n",
      "qv_mpi_audio_register_vqe_mod|check vqe module register parameter failed!\n"},
     {}},
    {"AllNullAfterInitIsStillIllegal",
     Moment::after_init,
     {},
     {},
     false,
     kIllegal,
     {"mpi_audio_check_vqe_register_cfg|All handle of VQE register config is NULL!\n"},
     {}},
    {"AfterInitIsNotPermitted",
     Moment::after_init,
     {{&C::hpf, "hpf"}},
     {},
     false,
     kNotPerm,
     {"qv_mpi_audio_register_vqe_mod|vqe module register should before system int!\n"},
     {{"hpf", ""}}},
    {"AfterExitIsAllowedAgain",
     Moment::after_exit,
     {{&C::hpf, "hpf"}},
     {},
     false,
     0,
     {},
     {{"hpf", "hpf"}}},
    {"WrongNameRegistersNoneOfTheRecord",
     Moment::fresh,
     {{&C::hpf, "anr"}, {&C::aec, "aec"}},
     {},
     false,
     kRegisterFailed,
     {"|handle of module: hpf is wrong\n",
      "qv_mpi_audio_register_vqe_mod|register vqe module failed!\n"},
     {{"hpf", ""}, {"aec", ""}, {"anr", ""}}},
    {"SecondRegistrationIsRefused",
     Moment::fresh,
     {{&C::eq, "eq"}},
     {},
     true,
     kRegisterFailed,
     {"|module: eq has registered\n",
      "qv_mpi_audio_register_vqe_mod|register vqe module failed!\n"},
     {{"eq", "eq"}}},
};

class AioRegisterTest : public SimTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(AioRegisterTest, Registration) {
  const RegisterCase& c = GetParam();
  // Both later moments need an initialised system first; after_exit then leaves it again.
  if (c.moment != Moment::fresh) {
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  if (c.moment == Moment::after_exit) {
    ASSERT_EQ(qv_mpi_sys_exit(), 0);
  }
  qv_audio_vqe_register_cfg cfg{};
  for (const auto& [slot, name] : c.slots) cfg.*slot = handle(name);
  for (size_t i = 0; i < c.reserved.size(); ++i) cfg.reserved[i] = handle(c.reserved[i]);
  if (c.register_twice) {
    // Runs before the capture starts, so that its output cannot be mistaken for that of the tested
    // call.
    ASSERT_EQ(qv_mpi_audio_register_vqe_mod(&cfg), 0);
  }

  CaptureStderr();
  EXPECT_EQ(wz_mpi_audio_register_vqe_mod(&cfg), c.result);
  std::string err = GetCapturedStderr();
  // The search resumes behind the last match, so the messages must appear in the listed order.
  // Other output between them is allowed.
  size_t at = 0;
  for (const std::string& line : c.lines) {
    auto bar = line.find('|');
    std::string func = line.substr(0, bar);
    std::string info = "[Info]:" + line.substr(bar + 1);
    size_t found = err.find(info, at);
    ASSERT_NE(found, std::string::npos) << info << " in\n" << err;
    if (!func.empty()) {
      // Looks backwards for the nearest function tag before the message, so the name checked
      // belongs to the same log entry. Requiring " [Line]:" right after it rules out a longer
      // name, while the number itself is left open.
      size_t start = err.rfind("[Func]:", found);
      ASSERT_NE(start, std::string::npos);
      EXPECT_THAT(err.substr(start, found - start), HasSubstr("[Func]:" + func + " [Line]:"));
    }
    at = found + info.size();
  }
  // A case that lists no messages demands complete silence.
  if (c.lines.empty()) {
    EXPECT_EQ(err, "");
  }
  // Queried after the attempt, so a refused registration is also checked for what it left in the
  // registry.
  for (const auto& [row, name] : c.rows) EXPECT_EQ(served_by(row.c_str()), name) << row;
}

INSTANTIATE_TEST_SUITE_P(Cases, AioRegisterTest, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the registration gate answered when the audio input's init and exit rows ran.
qv_err_code g_gate_at_ai_init;
qv_err_code g_gate_at_ai_exit;

TEST_F(AioTest, SystemInitAndExitRunTheInterfaceModuleFirst) {
  auto& hooks = mpi::sys_module_hooks();
  ASSERT_EQ(hooks.audio_init[0].init, &mpi::mpi_aio_init);
  // Neither expected answer is -1, so a hook that did not run fails the test.
  g_gate_at_ai_init = g_gate_at_ai_exit = -1;
  // Row 1 runs after the interface module in row 0, which has closed the gate by then.
  hooks.audio_init[1].init = [] {
    auto cfg = reserved_only();
    g_gate_at_ai_init = qv_mpi_audio_register_vqe_mod(&cfg);
    return 0;
  };
  // Exit also handles the interface module first, so the gate is already open when row 1 asks, and
  // the same probe returns 0.
  hooks.audio_exit[1] = [] {
    auto cfg = reserved_only();
    g_gate_at_ai_exit = qv_mpi_audio_register_vqe_mod(&cfg);
  };
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  EXPECT_EQ(g_gate_at_ai_init, kNotPerm);
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(g_gate_at_ai_exit, 0);
}

TEST_F(AioTest, AFailingLaterModuleLeavesTheInterfaceModuleInitialised) {
  auto& hooks = mpi::sys_module_hooks();
  // Fails the third row, after the interface module's row has already succeeded.
  hooks.audio_init[2].init = [] { return -1; };
  auto cfg = reserved_only();
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_init(), kSysNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:initialize ao mpi failed!\n"));
  CaptureStderr();
  // The failed initialisation does not undo the earlier rows, so the gate stays closed.
  EXPECT_EQ(qv_mpi_audio_register_vqe_mod(&cfg), kNotPerm);
  GetCapturedStderr();
  // Exit is accepted after the failed initialisation, and it is what opens registration again.
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(qv_mpi_audio_register_vqe_mod(&cfg), 0);
}

}  // namespace
