#include "audio/aac/aac_sbr_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

// The AAC library is linked from its static archive with every SBR function wrapped
// (-Wl,--wrap=<name>): the AAC core's calls land on __wrap_<name> below, and __real_<name> is the
// library's own SBR code, which only the constant records point at.
#define QV_SBR_REAL_DECL(ret, name, params, args, none) extern "C" ret __real_##name params;
QV_SBR_ENC_OPERATIONS(QV_SBR_REAL_DECL)
QV_SBR_DEC_OPERATIONS(QV_SBR_REAL_DECL)

#define QV_SBR_REAL_PTR(ret, name, params, args, none) __real_##name,

extern "C" {

const sbrenc_module_handle g_Audio_SBRENC_Handle = {"SBRENC",
                                                    QV_SBR_ENC_MODULE_ID,
                                                    QV_SBR_REGISTERED,
                                                    nullptr,
                                                    0,
                                                    QV_SBR_ENC_OPERATIONS(QV_SBR_REAL_PTR)};

const sbrdec_module_handle g_Audio_SBRDEC_Handle = {"SBRDEC",
                                                    QV_SBR_DEC_MODULE_ID,
                                                    QV_SBR_REGISTERED,
                                                    nullptr,
                                                    0,
                                                    QV_SBR_DEC_OPERATIONS(QV_SBR_REAL_PTR)};

sbrenc_module_handle g_stSbrEncFunc;
sbrdec_module_handle g_stSbrDecFunc;

const sbrenc_module_handle* QV_AAC_SBRENC_GetHandle(void) { return &g_Audio_SBRENC_Handle; }
const sbrenc_module_handle* qv_aac_sbrenc_get_handle(void) { return &g_Audio_SBRENC_Handle; }
const sbrdec_module_handle* QV_AAC_SBRDEC_GetHandle(void) { return &g_Audio_SBRDEC_Handle; }
const sbrdec_module_handle* qv_aac_sbrdec_get_handle(void) { return &g_Audio_SBRDEC_Handle; }

}  // extern "C"

namespace {

struct RegistrationCodes {
  int32_t null_record;
  int32_t present;
  int32_t wrong_record;
};
constexpr RegistrationCodes kEncCodes{32, 64, 34};
constexpr RegistrationCodes kDecCodes{0x2001, 0x200A, 0x2009};

template <typename Record>
int32_t register_sbr_module(Record& live, const Record* record, const char* module,
                            const RegistrationCodes& codes) {
  if (record == nullptr) {
    std::fprintf(stderr, "null hanle of module: %s.\n", module);
    return codes.null_record;
  }
  if (live.regStatus != QV_SBR_NO_MODULE) {
    std::fprintf(stderr, "module: %s has registered or into dlopen!\n", module);
    return codes.present;
  }
  if (std::strncmp(record->name, module, QV_SBR_MODULE_NAME_LEN) != 0) {
    std::fprintf(stderr, "name of module: %s is wrong\n", module);
    return codes.wrong_record;
  }
  if (record->regStatus != QV_SBR_REGISTERED) {
    std::fprintf(stderr, "regStatus of module: %s is wrong\n", module);
    return codes.wrong_record;
  }
  std::memcpy(&live, record, sizeof live);
  return 0;
}

// A null SBR decoder handle means this decoder was opened without a module: its SBR calls answer
// as if no module were present, even when a module arrived later.
template <typename... Rest>
bool opened_without_sbr(HANDLE_SBRDECODER self, Rest...) {
  return self == nullptr;
}
template <typename First, typename... Rest>
bool opened_without_sbr(First, Rest...) {
  return false;
}

}  // namespace

extern "C" {

int32_t aacRegisterSbrEncLib(const sbrenc_module_handle* record) {
  return register_sbr_module(g_stSbrEncFunc, record, "SBRENC", kEncCodes);
}

int32_t aacRegisterSbrDecLib(const sbrdec_module_handle* record) {
  return register_sbr_module(g_stSbrDecFunc, record, "SBRDEC", kDecCodes);
}

// Dispatch stubs: the live record's operation, or the fixed answer of a missing module.
#define QV_SBR_ENC_STUB(ret, name, params, args, none)             \
  ret _##name params {                                             \
    if (g_stSbrEncFunc.regStatus == QV_SBR_NO_MODULE) return none; \
    return g_stSbrEncFunc.name args;                               \
  }
#define QV_SBR_DEC_STUB(ret, name, params, args, none)             \
  ret _##name params {                                             \
    if (g_stSbrDecFunc.regStatus == QV_SBR_NO_MODULE) return none; \
    return g_stSbrDecFunc.name args;                               \
  }
QV_SBR_ENC_OPERATIONS(QV_SBR_ENC_STUB)
QV_SBR_DEC_OPERATIONS(QV_SBR_DEC_STUB)

// The AAC core's SBR call sites.
#define QV_SBR_ENC_CALL_SITE(ret, name, params, args, none) \
  ret __wrap_##name params { return _##name args; }
#define QV_SBR_DEC_CALL_SITE(ret, name, params, args, none) \
  ret __wrap_##name params {                                \
    if (opened_without_sbr args) return none;               \
    return _##name args;                                    \
  }
QV_SBR_ENC_OPERATIONS(QV_SBR_ENC_CALL_SITE)
QV_SBR_DEC_OPERATIONS_AFTER_OPEN(QV_SBR_DEC_CALL_SITE)

// The decoder opens its SBR decoder only when a module is present; without one it runs as a plain
// AAC decoder, so its open must not fail for want of SBR.
SBR_ERROR __wrap_sbrDecoder_Open(HANDLE_SBRDECODER* pSelf, HANDLE_FDK_QMF_DOMAIN pQmfDomain) {
  if (g_stSbrDecFunc.regStatus == QV_SBR_NO_MODULE) {
    if (pSelf != nullptr) *pSelf = nullptr;
    return SBRDEC_OK;
  }
  return _sbrDecoder_Open(pSelf, pQmfDomain);
}

void* QV_Aac_Dlopen(const char* path) { return dlopen(path, RTLD_LAZY); }

void* QV_Aac_Dlsym(void* lib, const char* name) { return dlsym(lib, name); }

void QV_Aac_Dlclose(void* lib) {
  if (lib != nullptr) dlclose(lib);
}

}  // extern "C"
