// A plug-in SBR module as a third party would ship it: one exported record of the agreed form.
// Its operations are the SBR tools of the AAC library, resolved when the plug-in is loaded.
#include "audio/aac/aac_sbr_module.h"

#ifndef QV_TEST_PLUGIN_NAME
#error "QV_TEST_PLUGIN_NAME names the module the record claims to be"
#endif

#ifdef QV_TEST_PLUGIN_REAL_QUERY
#include <dlfcn.h>
#endif

extern "C" {

#ifdef QV_TEST_PLUGIN_REAL_QUERY
// Built with the record's library-information query renamed to this one: it answers as the
// program's SBR tools would, one release later.
INT qv_test_other_version_query(LIB_INFO* info) {
  auto real = reinterpret_cast<INT (*)(LIB_INFO*)>(dlsym(RTLD_DEFAULT, QV_TEST_PLUGIN_REAL_QUERY));
  const INT ret = real(info);
  for (int i = 0; i < FDK_MODULE_LAST; ++i) {
    if (info[i].module_id == FDK_SBRENC || info[i].module_id == FDK_SBRDEC) {
      info[i].version += 1 << 8;
    }
  }
  return ret;
}
#endif

#define QV_SBR_TOOL_DECL(ret, name, params, args, none) ret name params;
#define QV_SBR_TOOL_PTR(ret, name, params, args, none) name,

#ifdef QV_TEST_PLUGIN_DECODER
QV_SBR_DEC_OPERATIONS(QV_SBR_TOOL_DECL)
__attribute__((visibility("default"))) extern const sbrdec_module_handle g_Audio_SBRDEC_Handle;
const sbrdec_module_handle g_Audio_SBRDEC_Handle = {QV_TEST_PLUGIN_NAME,
                                                    QV_SBR_DEC_MODULE_ID,
                                                    QV_SBR_REGISTERED,
                                                    nullptr,
                                                    0,
                                                    QV_SBR_DEC_OPERATIONS(QV_SBR_TOOL_PTR)};
#else
QV_SBR_ENC_OPERATIONS(QV_SBR_TOOL_DECL)
__attribute__((visibility("default"))) extern const sbrenc_module_handle g_Audio_SBRENC_Handle;
const sbrenc_module_handle g_Audio_SBRENC_Handle = {QV_TEST_PLUGIN_NAME,
                                                    QV_SBR_ENC_MODULE_ID,
                                                    QV_SBR_REGISTERED,
                                                    nullptr,
                                                    0,
                                                    QV_SBR_ENC_OPERATIONS(QV_SBR_TOOL_PTR)};
#endif

}  // extern "C"
