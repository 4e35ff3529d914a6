// The AAC library's entry points where this system changes them: the encoder open learns the
// wanted format, so that it needs an SBR module only where the format uses SBR; both opens make a
// module present (loading the plug-in when none was registered) and count the codecs that use a
// loaded plug-in; both closes give that use back and unload the plug-in with its last user. Three
// queries tell how much of the fed input the decoder has not consumed yet.
//
// They live in namespace aaclib beside the library's own functions of the same names, which they
// call; everything else (parameters, encoding, filling, decoding) is the library's.
#pragma once

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>
#include <stdint.h>

#include "qv_aac.h"

extern "C" {

typedef struct {
  int32_t coder_format; /* qv_aac_type */
  int32_t chn_num;
  int32_t sample_rate;
  int32_t bit_rate;
} aacenc_open_param;

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(aacenc_open_param) == 16, "aacenc_open_param");
#endif

}  // extern "C"

struct TRANSPORTDEC;
typedef TRANSPORTDEC* HANDLE_TRANSPORTDEC;

namespace aaclib {

// Whether the format needs the SBR module: HE-AAC and HE-AAC v2 always, AAC-ELD at low rates.
bool sbr_needed(const aacenc_open_param& param);

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle_out, UINT encModules, UINT maxChannels,
                        const aacenc_open_param* open_param);
AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle_ptr);

HANDLE_AACDECODER aacDecoder_Open(TRANSPORT_TYPE transport, UINT layers);
void aacDecoder_Close(HANDLE_AACDECODER decoder);

int32_t aacDecoder_GetBytesLeft(HANDLE_AACDECODER decoder);
int32_t aacDecoder_TransportBufferLeftBytes(HANDLE_AACDECODER decoder, UINT* left);
int32_t transportDec_TransportBufferLeftBytes(HANDLE_TRANSPORTDEC transport_decoder, UINT* left,
                                              UINT layer);

// The version the library-information query reports for a module, -1 when it reports none.
template <typename Query>
INT library_version(Query query, FDK_MODULE_ID module) {
  LIB_INFO info[FDK_MODULE_LAST];
  FDKinitLibInfo(info);
  query(info);
  for (const LIB_INFO& entry : info) {
    if (entry.module_id == module) return entry.version;
  }
  return -1;
}

// Bits of the fed input the decoder has not read, negative when its reader ran past the input's
// end (the frame it read was cut short); 0 for a decoder not opened here.
int64_t unread_input_bits(HANDLE_AACDECODER decoder);

// The transport decoder of a decoder opened here (null for any other).
HANDLE_TRANSPORTDEC transport_decoder_of(HANDLE_AACDECODER decoder);

}  // namespace aaclib
