/*
 * Checks how the SBR encoder and decoder modules are registered, how the stub functions behave
 * with and without them, and how the dynamic loading helpers answer. Registration copies a
 * constant record into a global live record, one per module, and the stubs work through that live
 * record. These globals are shared by the tests, so the ones that expect empty records must run
 * before the one that registers both modules and leaves them in place. The table-driven test
 * clears the live records around each case for the same reason.
 */
#include "audio/aac/aac_sbr_module.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Selects what is handed to the register function: nothing, the module's own record, or a copy of
// it with a single field spoiled.
enum class Rec { null, constant, wrong_name, wrong_status };

struct RegistrationCase {
  const char* name;
  Rec record;
  bool register_first;  // the constant record is registered before
  int32_t enc_code;
  int32_t dec_code;
  const char* line;  // %s stands for the module name
};

// A wrong name and a wrong status give the same code, 34 or 0x2009, so only the stderr line tells
// these two refusals apart.
const RegistrationCase kRegistrationCases[] = {
    {"constant", Rec::constant, false, 0, 0, ""},
    {"null", Rec::null, false, 32, 0x2001, "null hanle of module: %s.\n"},
    {"twice", Rec::constant, true, 64, 0x200A, "module: %s has registered or into dlopen!\n"},
    {"wrong_name", Rec::wrong_name, false, 34, 0x2009, "name of module: %s is wrong\n"},
    {"loaded_status", Rec::wrong_status, false, 34, 0x2009, "regStatus of module: %s is wrong\n"},
};

// The caller owns scratch because the returned pointer may refer to it and must stay valid during
// the registration call. The constant record itself is never altered.
template <typename Record>
const Record* pick(Rec which, const Record& constant, Record& scratch) {
  scratch = constant;
  switch (which) {
    case Rec::null:
      return nullptr;
    case Rec::constant:
      return &constant;
    case Rec::wrong_name:
      // Same length as the real names, so it fits the field, and it shares their first three
      // letters, so comparing only a prefix would not catch it.
      std::strcpy(scratch.name, "SBRXXX");
      return &scratch;
    case Rec::wrong_status:
      scratch.regStatus = QV_SBR_LOADED;
      return &scratch;
  }
  return nullptr;
}

// Runs one case against one module. A failed ASSERT leaves only this function, skipping the
// clearing at the end, so the live record is cleared at the start as well.
template <typename Record>
void check_registration(const RegistrationCase& c, const char* module, const Record& constant,
                        Record& live, int32_t (*reg)(const Record*), int32_t code) {
  SCOPED_TRACE(std::string(c.name) + " " + module);
  std::memset(&live, 0, sizeof live);
  if (c.register_first) {
    ASSERT_EQ(reg(&constant), 0);
  }
  // Taken after the optional first registration: in the "twice" case the refusal must preserve a
  // filled record, not an empty one.
  const Record before = live;
  Record scratch;
  const Record* record = pick(c.record, constant, scratch);
  // Starts after the first registration so that only the output of the call under test is
  // compared.
  CaptureStderr();
  EXPECT_EQ(reg(record), code);
  const std::string err = GetCapturedStderr();
  // The longest expected line, the one for "twice", takes 46 characters with the name filled in,
  // so nothing is cut off.
  char line[128];
  std::snprintf(line, sizeof line, c.line, module);
  EXPECT_EQ(err, line);
  if (code == 0) {
    // The whole record is compared, so the status must arrive too; a nonzero status is what
    // separates a filled record from a cleared one.
    EXPECT_EQ(std::memcmp(&live, &constant, sizeof live), 0);
  } else {
    EXPECT_EQ(std::memcmp(&live, &before, sizeof live), 0) << "a refusal changes nothing";
  }
  std::memset(&live, 0, sizeof live);
}

TEST(SbrModuleRecords, RegistrationChecksInOrder) {
  for (const auto& c : kRegistrationCases) {
    check_registration(c, "SBRENC", g_Audio_SBRENC_Handle, g_stSbrEncFunc, aacRegisterSbrEncLib,
                       c.enc_code);
    check_registration(c, "SBRDEC", g_Audio_SBRDEC_Handle, g_stSbrDecFunc, aacRegisterSbrDecLib,
                       c.dec_code);
  }
}

TEST(SbrModuleRecords, ConstantRecordsAndGetHandles) {
  EXPECT_STREQ(g_Audio_SBRENC_Handle.name, "SBRENC");
  EXPECT_EQ(g_Audio_SBRENC_Handle.module_id, 11);
  EXPECT_EQ(g_Audio_SBRENC_Handle.regStatus, 1);
  EXPECT_EQ(g_Audio_SBRENC_Handle.lib_handle, nullptr);
  EXPECT_STREQ(g_Audio_SBRDEC_Handle.name, "SBRDEC");
  EXPECT_EQ(g_Audio_SBRDEC_Handle.module_id, 12);
  EXPECT_EQ(g_Audio_SBRDEC_Handle.regStatus, 1);
  // Both spellings must return the address of the constant record itself, not of a copy.
  EXPECT_EQ(QV_AAC_SBRENC_GetHandle(), &g_Audio_SBRENC_Handle);
  EXPECT_EQ(qv_aac_sbrenc_get_handle(), &g_Audio_SBRENC_Handle);
  EXPECT_EQ(QV_AAC_SBRDEC_GetHandle(), &g_Audio_SBRDEC_Handle);
  EXPECT_EQ(qv_aac_sbrdec_get_handle(), &g_Audio_SBRDEC_Handle);
  EXPECT_EQ(g_stSbrEncFunc.regStatus, 0);
  EXPECT_EQ(g_stSbrDecFunc.regStatus, 0);
}

// Without a module the stubs answer at once; every one is safe to reach, none dereferences the
// empty live record (the arguments are deliberately null).
TEST(SbrModuleRecords, StubsWithoutModuleAnswerFixedResults) {
  EXPECT_EQ(_sbrEncoder_Open(nullptr, 1, 2, 0), -1);
  EXPECT_EQ(_sbrEncoder_GetLibInfo(nullptr), -1);
  EXPECT_EQ(_sbrEncoder_GetEstimateBitrate(nullptr), -1);
  // The result is unsigned, so -1 arrives as the largest UINT rather than as a limited bit rate.
  EXPECT_EQ(_sbrEncoder_LimitBitRate(64000, 2, 24000, AOT_SBR), static_cast<UINT>(-1));
  // Nothing is returned here or by the header call; getting past them with null arguments is the
  // check.
  _sbrEncoder_Close(nullptr);
  _sbrEncoder_GetHeader(nullptr, nullptr, 0, 0);
  EXPECT_EQ(_sbrDecoder_Open(nullptr, nullptr), SBRDEC_NOT_INITIALIZED);
  EXPECT_EQ(_sbrDecoder_Apply(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0,
                              nullptr, 0, nullptr),
            SBRDEC_NOT_INITIALIZED);
  _sbrDecoder_drcDisable(nullptr, 0);
  UCHAR changed = 0;
  EXPECT_EQ(_sbrDecoder_Header(nullptr, nullptr, 24000, 48000, 1024, AOT_SBR, ID_SCE, 0, 0, 0, 0,
                               &changed, 1),
            SBRDEC_NOT_INITIALIZED);
  EXPECT_EQ(_sbrDecoder_GetLibInfo(nullptr), SBRDEC_NOT_INITIALIZED);
  EXPECT_EQ(_sbrDecoder_GetDelay(nullptr), 0u);
}

TEST(SbrModuleRecords, StubsReachTheRegisteredModule) {
  // The live records must be empty here, or registration would answer 64 and 0x200A instead of 0.
  ASSERT_EQ(aacRegisterSbrEncLib(qv_aac_sbrenc_get_handle()), 0);
  ASSERT_EQ(aacRegisterSbrDecLib(qv_aac_sbrdec_get_handle()), 0);
  LIB_INFO info[FDK_MODULE_LAST];
  FDKinitLibInfo(info);
  EXPECT_EQ(_sbrEncoder_GetLibInfo(info), 0);
  EXPECT_NE(FDKlibInfo_getCapabilities(info, FDK_SBRENC) & CAPF_SBR_HQ, 0u);
  // Resets the table so the decoder query does not start from the entry the encoder query wrote.
  FDKinitLibInfo(info);
  EXPECT_EQ(_sbrDecoder_GetLibInfo(info), 0);
  EXPECT_NE(FDKlibInfo_getCapabilities(info, FDK_SBRDEC), 0u);
  HANDLE_SBR_ENCODER enc = nullptr;
  EXPECT_EQ(_sbrEncoder_Open(&enc, 1, 2, 1), 0);
  EXPECT_NE(enc, nullptr);
  // Close takes the handle's address because it also sets the handle to null.
  _sbrEncoder_Close(&enc);
  EXPECT_EQ(enc, nullptr);
}

TEST(SbrModuleRecords, LoaderHelpers) {
  EXPECT_EQ(QV_Aac_Dlopen("libaac_sbr_none.so"), nullptr);
  void* libc = QV_Aac_Dlopen("libc.so.6");
  // Stops the test on failure, as the lookups below need a real handle.
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(QV_Aac_Dlsym(libc, "strlen"), nullptr);
  EXPECT_EQ(QV_Aac_Dlsym(libc, "no_such_symbol_here"), nullptr);
  QV_Aac_Dlclose(libc);
  // Closing a null handle must simply return, so a caller can close after a failed load.
  QV_Aac_Dlclose(nullptr);
}

}  // namespace
