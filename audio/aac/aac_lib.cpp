#include "audio/aac/aac_lib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/aac/aac_sbr_module.h"

// The mirrored internals below are those of fdk-aac 2.0.2 (decoder library 3.2.0, encoder library
// 4.0.1); the build checks the archive's release, this the headers'.
static_assert(AACDECODER_LIB_VL0 == 3 && AACDECODER_LIB_VL1 == 2 && AACDECODER_LIB_VL2 == 0,
              "fdk-aac headers of another release: check the mirrored internals against it");
static_assert(AACENCODER_LIB_VL0 == 4 && AACENCODER_LIB_VL1 == 0 && AACENCODER_LIB_VL2 == 1,
              "fdk-aac headers of another release: check the mirrored internals against it");

// Internals of the library's transport decoder that the byte counts read. The reader's head
// (cache word, cached bits, then its bit buffer starting with the valid-bit count) is the fixed
// layout of the library's bit-stream reader, which reads its valid-bit count as signed: a reader
// that ran past its input holds a negative count.
TRANSPORT_TYPE transportDec_GetFormat(TRANSPORTDEC* hTp);
struct QV_FDK_BITSTREAM {
  UINT CacheWord;
  UINT BitsInCache;
  INT ValidBits;  // first word of the reader's bit buffer
};
HANDLE_FDK_BITSTREAM transportDec_GetBitstream(TRANSPORTDEC* hTp, UINT layer);

// The library's decoder open creates its transport decoder through this call (wrapped at link
// time), which is how a decoder opened here learns its transport decoder.
extern "C" HANDLE_TRANSPORTDEC qv_real_transport_open(
    TRANSPORT_TYPE format, UINT flags,
    UINT layers) __asm__("__real__Z17transportDec_Open14TRANSPORT_TYPEjj");
extern "C" HANDLE_TRANSPORTDEC qv_wrap_transport_open(
    TRANSPORT_TYPE format, UINT flags,
    UINT layers) __asm__("__wrap__Z17transportDec_Open14TRANSPORT_TYPEjj");

namespace aaclib {
namespace {

constexpr int32_t kTransportInvalidParameter = 514;
constexpr int32_t kTransportLeftFailed = 5;
// The library's transport decoder reads one layer.
constexpr UINT kTransportLayers = 1;

// The library's encoder tool flags for its open.
enum : UINT { kToolAac = 0x01, kToolSbr = 0x02, kToolPs = 0x04, kToolSac = 0x08, kToolMeta = 0x10 };

struct SbrPlugin {
  const char* path;
  const char* symbol;
  const char* module;
  const char* load_failed;
};

constexpr SbrPlugin kEncPlugin{
    "libaac_sbr_enc.so", "g_Audio_SBRENC_Handle", "SBRENC",
    "SbrEnc has not registered ,and dlopen %s fail, unsupport sbr on EAAC/EAACPLUS/AACELD. It has "
    "no effect on AACLC/AACLD!\n"};
constexpr SbrPlugin kDecPlugin{
    "libaac_sbr_dec.so", "g_Audio_SBRDEC_Handle", "SBRDEC",
    "SbrDec has not registered ,and dlopen %s fail, unsupport sbr on EAAC/EAACPLUS/AACELD. It has "
    "no effect on AACLC/AACLD!\n"};

// The version of the SBR tools a record's library-information query reports, -1 for none.
INT reported_version(const sbrenc_module_handle& r) {
  return r.sbrEncoder_GetLibInfo == nullptr ? -1
                                            : library_version(r.sbrEncoder_GetLibInfo, FDK_SBRENC);
}
INT reported_version(const sbrdec_module_handle& r) {
  return r.sbrDecoder_GetLibInfo == nullptr ? -1
                                            : library_version(r.sbrDecoder_GetLibInfo, FDK_SBRDEC);
}
const sbrenc_module_handle& core_record(const sbrenc_module_handle&) {
  return g_Audio_SBRENC_Handle;
}
const sbrdec_module_handle& core_record(const sbrdec_module_handle&) {
  return g_Audio_SBRDEC_Handle;
}

// A plug-in built against another release of the library would be handed the core's internal
// structures in a layout it does not know.
template <typename Record>
bool same_library_version(const Record& record) {
  const INT version = reported_version(record);
  return version != -1 && version == reported_version(core_record(record));
}

// Makes a module present for one codec. Returns whether the codec took a user of a loaded
// plug-in, which its close (or its failed open) gives back.
template <typename Record>
bool take_sbr_user(Record& live, const SbrPlugin& plugin) {
  if (live.regStatus == QV_SBR_REGISTERED) return false;
  if (live.regStatus == QV_SBR_LOADED) {
    ++live.user_count;
    return true;
  }
  void* lib = QV_Aac_Dlopen(plugin.path);
  if (lib == nullptr) {
    std::fprintf(stderr, plugin.load_failed, plugin.path);
    return false;
  }
  auto* record = static_cast<const Record*>(QV_Aac_Dlsym(lib, plugin.symbol));
  if (record == nullptr) {
    std::fprintf(stderr, "can not find handle of %s!\n", plugin.module);
    QV_Aac_Dlclose(lib);
    return false;
  }
  // A plug-in is an outside peer: its record is checked as a registered one would be.
  if (std::strncmp(record->name, plugin.module, QV_SBR_MODULE_NAME_LEN) != 0) {
    std::fprintf(stderr, "name of module: %s is wrong\n", plugin.module);
    QV_Aac_Dlclose(lib);
    return false;
  }
  if (!same_library_version(*record)) {
    std::fprintf(stderr, "library version of module: %s differs from the AAC core's\n",
                 plugin.module);
    QV_Aac_Dlclose(lib);
    return false;
  }
  std::memcpy(&live, record, sizeof live);
  live.lib_handle = lib;
  live.regStatus = QV_SBR_LOADED;
  ++live.user_count;
  return true;
}

template <typename Record>
void give_back_sbr_user(Record& live, bool took_user) {
  if (!took_user || live.regStatus != QV_SBR_LOADED) return;
  if (live.user_count > 0) --live.user_count;
  if (live.user_count > 0) return;
  void* lib = live.lib_handle;
  std::memset(&live, 0, sizeof live);
  QV_Aac_Dlclose(lib);
}

// What each open codec remembers. The wrappers serialise every call that reaches these tables.
struct EncoderUse {
  HANDLE_AACENCODER handle;
  aacenc_open_param param;
  bool took_user;
};
struct DecoderUse {
  HANDLE_AACDECODER handle;
  HANDLE_TRANSPORTDEC transport;
  UINT layers;
  bool took_user;
};
std::vector<EncoderUse> g_encoders;
std::vector<DecoderUse> g_decoders;
thread_local HANDLE_TRANSPORTDEC t_opened_transport;

template <typename Use, typename Handle>
typename std::vector<Use>::iterator find_use(std::vector<Use>& uses, Handle handle) {
  return std::find_if(uses.begin(), uses.end(),
                      [handle](const Use& u) { return u.handle == handle; });
}

// The tools the library picks for itself, less SBR and parametric stereo when this encoder has
// no SBR module to use.
UINT default_encoder_tools(bool sbr_available) {
  LIB_INFO info[FDK_MODULE_LAST];
  FDKinitLibInfo(info);
  aacEncGetLibInfo(info);
  UINT tools = kToolAac | kToolSac;
  if (sbr_available) {
    if (FDKlibInfo_getCapabilities(info, FDK_SBRENC) & CAPF_SBR_HQ) tools |= kToolSbr;
    if (FDKlibInfo_getCapabilities(info, FDK_SBRENC) & CAPF_SBR_PS_MPEG) tools |= kToolPs;
  }
  if (FDKlibInfo_getCapabilities(info, FDK_AACENC) & CAPF_AAC_DRC) tools |= kToolMeta;
  return tools;
}

bool is_packet_transport(TRANSPORT_TYPE format) {
  return format == TT_MP4_RAW || format == TT_MP4_LATM_MCP1 || format == TT_MP4_LATM_MCP0 ||
         format == TT_DRM;
}

// Valid bits of a reader, its cached bits counted as unread.
int64_t unread_bits(HANDLE_TRANSPORTDEC transport, UINT layer) {
  HANDLE_FDK_BITSTREAM bs = transportDec_GetBitstream(transport, layer);
  return static_cast<int64_t>(bs->ValidBits) + static_cast<int64_t>(bs->BitsInCache);
}

}  // namespace

bool sbr_needed(const aacenc_open_param& param) {
  switch (param.coder_format) {
    case QV_EAAC:
    case QV_EAACPLUS:
      return true;
    case QV_AACELD:
      break;
    default:
      return false;
  }
  uint32_t mono_limit = 0;
  switch (static_cast<uint32_t>(param.sample_rate)) {
    case 16000:
      mono_limit = 32000;
      break;
    case 22050:
    case 24000:
      mono_limit = 48000;
      break;
    case 32000:
      mono_limit = 64000;
      break;
    default:
      return false;
  }
  const auto rate = static_cast<uint32_t>(param.bit_rate);
  if (param.chn_num == 1) return rate < mono_limit;
  if (param.chn_num == 2) return rate < 2 * mono_limit;
  return false;
}

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle_out, UINT encModules, UINT maxChannels,
                        const aacenc_open_param* open_param) {
  if (handle_out == nullptr || open_param == nullptr) return AACENC_INVALID_HANDLE;
  const bool needed = sbr_needed(*open_param);
  const bool took_user = needed && take_sbr_user(g_stSbrEncFunc, kEncPlugin);
  const bool sbr_available = needed && g_stSbrEncFunc.regStatus != QV_SBR_NO_MODULE;
  const UINT tools = encModules != 0 ? encModules : default_encoder_tools(sbr_available);
  const AACENC_ERROR err = ::aacEncOpen(handle_out, tools, maxChannels);
  if (err != AACENC_OK) {
    give_back_sbr_user(g_stSbrEncFunc, took_user);
    return err;
  }
  if (open_param->coder_format == QV_AACELD) {
    // AAC-ELD frames are 512 samples. Left to itself the library picks dual-rate SBR (1024-sample
    // frames) in a few low-rate set-ups, and switches SBR on at low rates even with no SBR
    // encoder to run it. A fixed ratio alone keeps SBR out; with the mode set too, SBR runs at
    // the single rate.
    if (sbr_available) aacEncoder_SetParam(*handle_out, AACENC_SBR_MODE, 1);
    aacEncoder_SetParam(*handle_out, AACENC_SBR_RATIO, 1);
  }
  g_encoders.push_back({*handle_out, *open_param, took_user});
  return AACENC_OK;
}

AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle_ptr) {
  if (handle_ptr == nullptr) return AACENC_INVALID_HANDLE;
  bool took_user = false;
  auto use = find_use(g_encoders, *handle_ptr);
  if (use != g_encoders.end()) {
    took_user = use->took_user;
    g_encoders.erase(use);
  }
  ::aacEncClose(handle_ptr);
  give_back_sbr_user(g_stSbrEncFunc, took_user);
  return AACENC_OK;
}

HANDLE_AACDECODER aacDecoder_Open(TRANSPORT_TYPE transport, UINT layers) {
  const bool took_user = take_sbr_user(g_stSbrDecFunc, kDecPlugin);
  t_opened_transport = nullptr;
  HANDLE_AACDECODER decoder = ::aacDecoder_Open(transport, layers);
  if (decoder == nullptr) {
    give_back_sbr_user(g_stSbrDecFunc, took_user);
    return nullptr;
  }
  g_decoders.push_back(
      {decoder, t_opened_transport, std::min(layers, kTransportLayers), took_user});
  t_opened_transport = nullptr;
  return decoder;
}

void aacDecoder_Close(HANDLE_AACDECODER decoder) {
  if (decoder == nullptr) return;
  bool took_user = false;
  auto use = find_use(g_decoders, decoder);
  if (use != g_decoders.end()) {
    took_user = use->took_user;
    g_decoders.erase(use);
  }
  ::aacDecoder_Close(decoder);
  give_back_sbr_user(g_stSbrDecFunc, took_user);
}

HANDLE_TRANSPORTDEC transport_decoder_of(HANDLE_AACDECODER decoder) {
  auto use = find_use(g_decoders, decoder);
  return use == g_decoders.end() ? nullptr : use->transport;
}

int64_t unread_input_bits(HANDLE_AACDECODER decoder) {
  HANDLE_TRANSPORTDEC transport = transport_decoder_of(decoder);
  return transport == nullptr ? 0 : unread_bits(transport, 0);
}

int32_t aacDecoder_GetBytesLeft(HANDLE_AACDECODER decoder) {
  const int64_t bytes = unread_input_bits(decoder) / 8;
  return bytes > 0 ? static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX)) : 0;
}

int32_t aacDecoder_TransportBufferLeftBytes(HANDLE_AACDECODER decoder, UINT* left) {
  auto use = find_use(g_decoders, decoder);
  if (use == g_decoders.end() || left == nullptr) return kTransportLeftFailed;
  for (UINT layer = 0; layer < use->layers; ++layer) {
    if (transportDec_TransportBufferLeftBytes(use->transport, &left[layer], layer) != 0) {
      return kTransportLeftFailed;
    }
  }
  return 0;
}

int32_t transportDec_TransportBufferLeftBytes(HANDLE_TRANSPORTDEC transport_decoder, UINT* left,
                                              UINT layer) {
  // The reader of a layer the transport decoder does not have lies outside it.
  if (transport_decoder == nullptr || left == nullptr || layer >= kTransportLayers) {
    return kTransportInvalidParameter;
  }
  if (!is_packet_transport(transportDec_GetFormat(transport_decoder))) {
    *left = 0;
    return 0;
  }
  const int64_t bytes = unread_bits(transport_decoder, layer) / 8;
  *left = bytes > 0 ? static_cast<UINT>(std::min<int64_t>(bytes, UINT32_MAX)) : 0;
  return 0;
}

}  // namespace aaclib

HANDLE_TRANSPORTDEC qv_wrap_transport_open(TRANSPORT_TYPE format, UINT flags, UINT layers) {
  HANDLE_TRANSPORTDEC transport = qv_real_transport_open(format, flags, layers);
  aaclib::t_opened_transport = transport;
  return transport;
}
