/*
 * Exercises how modules get their operations: a handle is registered into a named row, or a slot
 * is filled from a plug-in library when its row has none. The stub handles count calls to their
 * operations, so tests can show that registering and filling do not run them. Registration takes
 * no context and these tests do not undo it, so a row taken in one test stays taken for later
 * tests in the same process. Diagnostics go to standard error and are captured around the calls
 * under test.
 */
#include <dlfcn.h>
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/vqe/vqe_module.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr int32_t kRegisterFailed = static_cast<int32_t>(0xA1350002u);

// Shared by the three stubs. Each returns the incremented count, so a stray call shows up here and
// also returns a non-zero status.
int32_t g_calls;
int32_t counting_init(void**, int32_t, const void*) { return ++g_calls; }
int32_t counting_process(void*, vqe_module_frame*, vqe_module_frame*) { return ++g_calls; }
int32_t counting_deinit(void*) { return ++g_calls; }

vqe_module_handle named(const char* name) {
  vqe_module_handle h{};
  // At most size - 1 bytes are copied. The zeroed struct supplies the terminator when the name is
  // longer.
  std::strncpy(h.name, name, sizeof h.name - 1);
  h.init = counting_init;
  h.process = counting_process;
  h.deinit = counting_deinit;
  return h;
}

// Whether a plug-in library is still loaded in the process.
bool loaded(const char* path) {
  // RTLD_NOLOAD yields a handle only if the library is already resident, but it also takes a
  // reference. The dlclose gives that reference back, or the probe itself would keep the library
  // loaded.
  void* lib = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (lib != nullptr) dlclose(lib);
  return lib != nullptr;
}

TEST(VqeRegistry, RowsAreFoundByExactName) {
  // Starts at -1 so that the expected 0 for "record" must have been written by the call.
  int32_t index = -1;
  ASSERT_EQ(audio_get_module_index("record", &index), 0);
  EXPECT_EQ(index, 0);
  ASSERT_EQ(audio_get_module_index("eq", &index), 0);
  EXPECT_EQ(index, 9);
  ASSERT_EQ(audio_get_module_index("wnr", &index), 0);
  EXPECT_EQ(index, 14);
  // Row lookup matches the whole name: "eq2" extends a row's name and "e" is only its start, and
  // both miss.
  for (const char* absent : {"NULL", "eq2", "e", ""}) {
    CaptureStderr();
    EXPECT_EQ(audio_get_module_index(absent, &index), -1) << absent;
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(std::string("Don't have this module: ") + absent));
  }
}

TEST(VqeRegistry, NullRecordIsRefusedAndAnEmptyOneRegistersNothing) {
  CaptureStderr();
  EXPECT_EQ(audio_vqe_register_module_handle(nullptr), kRegisterFailed);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:handle_config is null\n"));
  // All handle fields are null here. A null field in the record is skipped, while the
  // single-module calls below refuse a null handle.
  vqe_module_handle_config empty{};
  EXPECT_EQ(audio_vqe_register_module_handle(&empty), 0);
  CaptureStderr();
  EXPECT_EQ(audio_vqe_check_module_handle("hpf", nullptr), -1);
  EXPECT_EQ(audio_vqe_module_handle_register("hpf", nullptr), -1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:null handle of module: hpf\n"));
}

TEST(VqeRegistry, AFailedCheckStoresNothingOfTheRecord) {
  static const vqe_module_handle hpf = named("hpf");
  static const vqe_module_handle agc = named("agc");
  vqe_module_handle_config cfg{};
  // Registration must check the whole record before storing any of it. Storing hpf as soon as it
  // passed would leave its row taken when eq then fails.
  cfg.hpf = &hpf;  // checked first, and sound
  cfg.eq = &agc;   // a handle that names another module
  CaptureStderr();
  EXPECT_EQ(audio_vqe_register_module_handle(&cfg), kRegisterFailed);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:handle of module: eq is wrong\n"));
  EXPECT_EQ(audio_vqe_check_module_handle("hpf", &hpf), 0) << "hpf must still be free";
  EXPECT_EQ(g_calls, 0);
}

TEST(VqeRegistry, NamesFitByPrefixAndARowTakesOneHandle) {
  static const vqe_module_handle eq2 = named("eq2");
  static const vqe_module_handle peq = named("peq");
  vqe_module_handle_config cfg{};
  // "peq" contains "eq" but does not begin with it, so it is refused; "eq2" begins with it and
  // fits.
  cfg.eq = &peq;
  CaptureStderr();
  EXPECT_EQ(audio_vqe_register_module_handle(&cfg), kRegisterFailed);
  // The text is not needed, but the capture has to end before the next CaptureStderr, since only
  // one can be active at a time.
  GetCapturedStderr();
  cfg.eq = &eq2;
  ASSERT_EQ(audio_vqe_register_module_handle(&cfg), 0);
  CaptureStderr();
  EXPECT_EQ(audio_vqe_register_module_handle(&cfg), kRegisterFailed);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:module: eq has registered\n"));

  vqe_module_handle slot{};
  ASSERT_EQ(MODULE_audio_vqe_module_handle_init(&slot, "vqe", "eq"), 0);
  // The slot carries the handle's own name, not the row name "eq" that was asked for.
  EXPECT_STREQ(slot.name, "eq2");
  EXPECT_EQ(slot.init, eq2.init);
  EXPECT_EQ(slot.process, eq2.process);
  EXPECT_EQ(slot.deinit, eq2.deinit);
  EXPECT_EQ(slot.lib, nullptr);
  EXPECT_EQ(slot.loaded_by_dlopen, 0);
  CaptureStderr();
  // With lib null and loaded_by_dlopen 0 there is nothing to close, so this succeeds silently. It
  // does not call the handle's deinit either, as the final count of 0 shows.
  EXPECT_EQ(MODULE_audio_vqe_module_handle_deinit(&slot), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(MODULE_audio_vqe_module_handle_deinit(nullptr), 0);
  EXPECT_EQ(g_calls, 0);
}

// A chain calls every operation of each slot it fills: a handle lacking one is refused where it
// is registered, and a chain needing that module then finds none.
TEST(VqeRegistry, AHandleLackingAnOperationIsRefused) {
  // Element 0 loses all three operations and the others lose one each, so each operation is shown
  // to be required by itself.
  static vqe_module_handle lacking[4] = {named("agc"), named("agc"), named("agc"), named("agc")};
  lacking[0].init = nullptr;
  lacking[0].process = nullptr;
  lacking[0].deinit = nullptr;
  lacking[1].init = nullptr;
  lacking[2].process = nullptr;
  lacking[3].deinit = nullptr;
  for (const vqe_module_handle& h : lacking) {
    vqe_module_handle_config cfg{};
    cfg.agc = &h;
    CaptureStderr();
    EXPECT_EQ(audio_vqe_register_module_handle(&cfg), kRegisterFailed) << (&h - lacking);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:handle of module: agc is wrong\n"));
    EXPECT_EQ(audio_vqe_check_module_handle("agc", &h), -1);
    EXPECT_EQ(audio_vqe_module_handle_register("agc", &h), -1);
  }
  // This handle is only checked, which does not register it. The chain created below therefore has
  // no agc handle and turns to the library.
  static const vqe_module_handle sound = named("agc");
  EXPECT_EQ(audio_vqe_check_module_handle("agc", &sound), 0) << "agc must still be free";

  upvqe_config c{};
  c.in_sample_rate = c.work_sample_rate = c.out_sample_rate = 16000;
  c.frame_sample = 160;
  c.in_chn = c.out_chn = 1;
  c.vqe_type = UPVQE_TYPE_TALK;
  c.agc_open = 1;
  void* chain = nullptr;
  CaptureStderr();
  EXPECT_EQ(audio_upvqe_create(&chain, &c), static_cast<int32_t>(0xA1350009u));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("libvqe_agc.so"));
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(g_calls, 0);
}

struct SlotCase {
  const char* name;
  const char* module;
  int32_t result;
  std::vector<std::string> lines;
  const char* library;  // the plug-in the fill tried, or ""
};

// The failing rows stop at different stages: opening the library, finding its symbol, validating
// the name, copying the name, checking the operations, and finding the module's row.
const SlotCase kSlotCases[] = {
    {"PluginFound", "talkv2", 0, {}, "libvqe_talkv2.so"},
    {"LibraryMissing", "gain", -1, {"libvqe_gain.so"}, "libvqe_gain.so"},
    {"SymbolMissing",
     "wnr",
     -1,
     {"[Info]:func_name is g_audio_wnr_work_handle\n", "[Info]:audio_vqe_dlsym fail, msg is "},
     "libvqe_wnr.so"},
    {"WrongName", "mbc", -1, {"[Info]:handle of module: mbc is wrong\n"}, "libvqe_mbc.so"},
    {"UnterminatedName", "drc", -1, {"[Info]:module_name memcpy_s fail"}, "libvqe_drc.so"},
    {"LacksProcess", "hdr", -1, {"[Info]:handle of module: hdr is wrong\n"}, "libvqe_hdr.so"},
    {"UnknownModule", "NULL", -1, {"[Info]:Don't have this module: NULL\n"}, ""},
};

class VqeSlotTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(VqeSlotTest, FillFromPlugin) {
  const SlotCase& c = GetParam();
  vqe_module_handle slot{};
  CaptureStderr();
  EXPECT_EQ(MODULE_audio_vqe_module_handle_init(&slot, "vqe", c.module), c.result);
  std::string err = GetCapturedStderr();
  for (const std::string& line : c.lines) EXPECT_THAT(err, HasSubstr(line));
  if (std::string(c.module) == "gain") {
    // First and last positions agree when the tag occurs once. They would also agree if it were
    // absent, so the library-name check above is what proves something was printed.
    EXPECT_EQ(err.find("[Func]:"), err.rfind("[Func]:")) << "one diagnostic";
  }
  if (c.result != 0) {
    // Nothing of a refused plug-in stays: no library, no operations to call.
    EXPECT_EQ(slot.lib, nullptr);
    EXPECT_EQ(slot.loaded_by_dlopen, 0);
    EXPECT_EQ(slot.init, nullptr);
    EXPECT_EQ(slot.process, nullptr);
    EXPECT_EQ(slot.deinit, nullptr);
    if (c.library[0] != '\0') {
      EXPECT_FALSE(loaded(c.library));
    }
    return;
  }
  EXPECT_STREQ(slot.name, c.module);
  EXPECT_NE(slot.lib, nullptr);
  EXPECT_EQ(slot.loaded_by_dlopen, 1);
  EXPECT_TRUE(loaded(c.library));

  // The slot's operations are the plug-in's own.
  void* instance = nullptr;
  vqe_module_config config{0, 0, 0, nullptr, -1};
  ASSERT_EQ(slot.init(&instance, 16000, &config), 0);
  // The plug-in divides by two, which truncates toward zero: -401 gives -200, where an arithmetic
  // shift would give -201.
  int16_t in_samples[4] = {100, -200, 300, -401};
  int16_t out_samples[4] = {};
  int16_t ref[4] = {};
  // The length is in bytes: 4 samples of 2 bytes make 8, which the plug-in divides back into 4
  // samples.
  vqe_module_frame in{in_samples, ref, nullptr, nullptr, sizeof in_samples, nullptr};
  // Length 0 and a null ref ensure that the values checked below were set by process.
  vqe_module_frame out{out_samples, nullptr, nullptr, nullptr, 0, nullptr};
  ASSERT_EQ(slot.process(instance, &in, &out), 0);
  EXPECT_EQ(out.len, static_cast<int32_t>(sizeof in_samples));
  EXPECT_EQ(out.ref, ref);
  EXPECT_EQ(std::vector<int16_t>(out_samples, out_samples + 4),
            (std::vector<int16_t>{50, -100, 150, -200}));
  // The instance must be released while the library is still mapped, because this function's code
  // lives in it. Slot deinit below unloads the library without being given the instance.
  EXPECT_EQ(slot.deinit(instance), 0);

  EXPECT_EQ(MODULE_audio_vqe_module_handle_deinit(&slot), 0);
  EXPECT_EQ(slot.lib, nullptr);
  EXPECT_FALSE(loaded(c.library));
}

// The generated name becomes part of the test name, so case names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VqeSlotTest, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VqeRegistry, ARegisteredHandleIsUsedInsteadOfThePlugin) {
  // The longer name still fits the talkv2 row by prefix. This registration outlasts the test, so
  // the PluginFound case, which expects the library to be loaded, needs a process where it has not
  // run.
  static const vqe_module_handle talkv2 = named("talkv2_static");
  vqe_module_handle_config cfg{};
  cfg.talkv2 = &talkv2;
  ASSERT_EQ(audio_vqe_register_module_handle(&cfg), 0);
  vqe_module_handle slot{};
  ASSERT_EQ(MODULE_audio_vqe_module_handle_init(&slot, "vqe", "talkv2"), 0);
  EXPECT_STREQ(slot.name, "talkv2_static");
  EXPECT_EQ(slot.lib, nullptr);
  EXPECT_FALSE(loaded("libvqe_talkv2.so"));
}

TEST(VqeRegistry, LoaderWrappersRefuseEmptyArguments) {
  void* out = nullptr;
  CaptureStderr();
  EXPECT_EQ(DL_audio_vqe_dlopen(nullptr, "libvqe_talkv2.so"), -1);
  EXPECT_EQ(DL_audio_vqe_dlsym(&out, nullptr, "x"), -1);
  // The address of out serves merely as a non-null library handle, so the missing output pointer
  // is the reason for refusal.
  EXPECT_EQ(DL_audio_vqe_dlsym(nullptr, &out, "x"), -1);
  // Unlike slot deinit, which accepts a null slot and returns 0, the wrapper reports a null
  // library as an error.
  EXPECT_EQ(DL_audio_vqe_dlclose(nullptr), -1);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Info]:func_handle or lib_handle is empty!\n"));
  EXPECT_THAT(err, HasSubstr("[Info]:lib_handle is empty!\n"));
}

}  // namespace
