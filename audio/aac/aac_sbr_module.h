/* Pluggable SBR encoder and decoder of the AAC library. The AAC core reaches every SBR operation
 * through a process-wide live record; a record is filled by registering the constant record the
 * program carries, or by loading "libaac_sbr_enc.so" / "libaac_sbr_dec.so", which export a
 * record of the same form. The head is fixed: a plug-in built elsewhere must match it. */
#ifndef AUDIO_AAC_AAC_SBR_MODULE_H
#define AUDIO_AAC_AAC_SBR_MODULE_H

#include <fdk-aac/FDK_audio.h>
#include <fdk-aac/syslib_channelMapDescr.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own SBR types, opaque here: only pointers to them cross this interface. */
typedef struct SBR_ENCODER* HANDLE_SBR_ENCODER;
/* This type also steers the call sites: the wrappers pick their null check by overload on a first
   argument of exactly this type. sbrDecoder_FreeMem and sbrDecoder_Close take a pointer to the
   handle instead, so they skip that check and depend on the module's presence alone. */
typedef struct SBR_DECODER_INSTANCE* HANDLE_SBRDECODER;
/* The struct tags here need not match the library's: the operations have C linkage and are linked
   by name only, and the structs are never defined or dereferenced on this side. */
typedef struct QV_FDK_BITSTREAM* HANDLE_FDK_BITSTREAM;
typedef struct QV_FDK_QMF_DOMAIN* HANDLE_FDK_QMF_DOMAIN;
typedef struct QV_SBR_ELEMENT_INFO SBR_ELEMENT_INFO;
/* Used only behind a pointer, in sbrDecoder_drcFeedChannel, so its width must equal that of the
   values the library puts there. */
typedef INT FIXP_DBL;

/* These values pass as plain numbers between the AAC core, the stubs and a plug-in, so their order
   is part of the interface: inserting one in the middle would change the meaning of those after
   it. */
typedef enum {
  SBRDEC_OK = 0,
  SBRDEC_INVALID_ARGUMENT,
  SBRDEC_CREATE_ERROR,
  /* The stubs' usual answer without a decoder module. Operations that return INT, such as
     sbrDecoder_Header, hand it back as the plain number 3. */
  SBRDEC_NOT_INITIALIZED,
  SBRDEC_MEM_ALLOC_FAILED,
  SBRDEC_PARSE_ERROR,
  SBRDEC_UNSUPPORTED_CONFIG,
  SBRDEC_SET_PARAM_FAIL,
  SBRDEC_OUTPUT_BUFFER_TOO_SMALL
} SBR_ERROR;

/* Passed unchanged through sbrDecoder_SetParam to whichever module is live, so the numbering (0
   for the first, 6 for the last) has to be the same on both sides. */
typedef enum {
  SBR_SYSTEM_BITSTREAM_DELAY,
  SBR_QMF_MODE,
  SBR_LD_QMF_TIME_ALIGN,
  SBR_FLUSH_DATA,
  SBR_CLEAR_HISTORY,
  SBR_BS_INTERRUPTION,
  SBR_SKIP_QMF
} SBRDEC_PARAM;

#define QV_SBR_MAX_ELEMENTS 8
/* Row length of the sbrData argument of sbrEncoder_EncodeFrame. It sets the stride between
   elements: element 2 starts 512 bytes in, so another value would misplace every row but the
   first. */
#define QV_SBR_MAX_PAYLOAD_SIZE 256
/* Bounds the name comparison at registration and fixes where the rest of the head starts. As 20 is
   a multiple of 4, module_id follows the name without padding. */
#define QV_SBR_MODULE_NAME_LEN 20

/* regStatus */
enum { QV_SBR_NO_MODULE = 0, QV_SBR_REGISTERED = 1, QV_SBR_LOADED = 2 };
/* Registration does not compare these; it tells the two kinds of record apart by name. */
enum { QV_SBR_ENC_MODULE_ID = 11, QV_SBR_DEC_MODULE_ID = 12 };

/* The operations, with the library's own arguments and results. */
#define QV_SBR_ENC_OPERATIONS(X)                                                                  \
  X(INT, sbrEncoder_GetInBufferSize, (int noChannels), (noChannels), -1)                          \
  X(INT, sbrEncoder_Open,                                                                         \
    (HANDLE_SBR_ENCODER * phSbrEncoder, INT nElements, INT nChannels, INT supportPS),             \
    (phSbrEncoder, nElements, nChannels, supportPS), -1)                                          \
  X(UINT, sbrEncoder_LimitBitRate,                                                                \
    (UINT bitRate, UINT numChannels, UINT coreSampleRate, AUDIO_OBJECT_TYPE aot),                 \
    (bitRate, numChannels, coreSampleRate, aot), (UINT)-1)                                        \
  X(UINT, sbrEncoder_IsSingleRatePossible, (AUDIO_OBJECT_TYPE aot), (aot), (UINT)-1)              \
  X(INT, sbrEncoder_Init,                                                                         \
    (HANDLE_SBR_ENCODER hSbrEncoder, SBR_ELEMENT_INFO * elInfo, int noElements,                   \
     INT_PCM* inputBuffer, UINT inputBufferBufSize, INT* coreBandwidth, INT* inputBufferOffset,   \
     INT* numChannels, const UINT syntaxFlags, INT* sampleRate, UINT* downSampleFactor,           \
     INT* frameLength, AUDIO_OBJECT_TYPE aot, int* delay, int transformFactor,                    \
     const int headerPeriod, ULONG statesInitFlag),                                               \
    (hSbrEncoder, elInfo, noElements, inputBuffer, inputBufferBufSize, coreBandwidth,             \
     inputBufferOffset, numChannels, syntaxFlags, sampleRate, downSampleFactor, frameLength, aot, \
     delay, transformFactor, headerPeriod, statesInitFlag),                                       \
    -1)                                                                                           \
  X(INT, sbrEncoder_UpdateBuffers,                                                                \
    (HANDLE_SBR_ENCODER hEnvEnc, INT_PCM * timeBuffer, UINT timeBufferBufSize),                   \
    (hEnvEnc, timeBuffer, timeBufferBufSize), -1)                                                 \
  X(void, sbrEncoder_Close, (HANDLE_SBR_ENCODER * phEbrEncoder), (phEbrEncoder), )                \
  X(INT, sbrEncoder_EncodeFrame,                                                                  \
    (HANDLE_SBR_ENCODER hEnvEncoder, INT_PCM * samples, UINT samplesBufSize, UINT * sbrDataBits,  \
     UCHAR(*sbrData)[QV_SBR_MAX_PAYLOAD_SIZE]),                                                   \
    (hEnvEncoder, samples, samplesBufSize, sbrDataBits, sbrData), -1)                             \
  X(void, sbrEncoder_GetHeader,                                                                   \
    (HANDLE_SBR_ENCODER sbrEncoder, HANDLE_FDK_BITSTREAM hBs, INT element_index,                  \
     int fSendHeaders),                                                                           \
    (sbrEncoder, hBs, element_index, fSendHeaders), )                                             \
  X(INT, sbrEncoder_SendHeader, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)              \
  X(INT, sbrEncoder_ContainsHeader, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)          \
  X(INT, sbrEncoder_GetHeaderDelay, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)          \
  X(INT, sbrEncoder_GetBsDelay, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)              \
  X(INT, sbrEncoder_SAPPrepare, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)              \
  X(INT, sbrEncoder_GetEstimateBitrate, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)      \
  X(INT, sbrEncoder_GetInputDataDelay, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)       \
  X(INT, sbrEncoder_GetSbrDecDelay, (HANDLE_SBR_ENCODER hSbrEncoder), (hSbrEncoder), -1)          \
  X(INT, sbrEncoder_GetLibInfo, (LIB_INFO * info), (info), -1)

/* The last column is the answer while no module is present. The header parser, the
 * library-information query and the delay query are guarded like the rest: the library's
 * decoder hands the header parser to its transport decoder whether or not SBR was opened. */
#define QV_SBR_DEC_OPERATIONS(X) QV_SBR_DEC_OPEN(X) QV_SBR_DEC_OPERATIONS_AFTER_OPEN(X)
/* Open stands apart because its call site is written by hand: without a module it must report
   success and leave a null handle, where the generated wrapper would return the last column.
   Moving it into the list below would define __wrap_sbrDecoder_Open twice. Its stub,
   _sbrDecoder_Open, still answers SBRDEC_NOT_INITIALIZED. */
#define QV_SBR_DEC_OPEN(X)                                                                     \
  X(SBR_ERROR, sbrDecoder_Open, (HANDLE_SBRDECODER * pSelf, HANDLE_FDK_QMF_DOMAIN pQmfDomain), \
    (pSelf, pQmfDomain), SBRDEC_NOT_INITIALIZED)
/* Each row gives result type, name, parameters, the same arguments for the call, and the fallback
   answer, which is empty for void operations so that the stub expands to a bare return. The row
   order is also the order of the function pointers in the record: adding, removing or moving a row
   shifts the later ones and breaks plug-ins built against the old layout. */
#define QV_SBR_DEC_OPERATIONS_AFTER_OPEN(X)                                                        \
  X(SBR_ERROR, sbrDecoder_InitElement,                                                             \
    (HANDLE_SBRDECODER self, const int sampleRateIn, const int sampleRateOut,                      \
     const int samplesPerFrame, const AUDIO_OBJECT_TYPE coreCodec, const MP4_ELEMENT_ID elementID, \
     const int elementIndex, const UCHAR harmonicSBR, const UCHAR stereoConfigIndex,               \
     const UCHAR configMode, UCHAR* configChanged, const INT downscaleFactor),                     \
    (self, sampleRateIn, sampleRateOut, samplesPerFrame, coreCodec, elementID, elementIndex,       \
     harmonicSBR, stereoConfigIndex, configMode, configChanged, downscaleFactor),                  \
    SBRDEC_NOT_INITIALIZED)                                                                        \
  X(SBR_ERROR, sbrDecoder_FreeMem, (HANDLE_SBRDECODER * self), (self), SBRDEC_NOT_INITIALIZED)     \
  X(INT, sbrDecoder_Header,                                                                        \
    (HANDLE_SBRDECODER self, HANDLE_FDK_BITSTREAM hBs, const INT sampleRateIn,                     \
     const INT sampleRateOut, const INT samplesPerFrame, const AUDIO_OBJECT_TYPE coreCodec,        \
     const MP4_ELEMENT_ID elementID, const INT elementIndex, const UCHAR harmonicSBR,              \
     const UCHAR stereoConfigIndex, const UCHAR configMode, UCHAR* configChanged,                  \
     const INT downscaleFactor),                                                                   \
    (self, hBs, sampleRateIn, sampleRateOut, samplesPerFrame, coreCodec, elementID, elementIndex,  \
     harmonicSBR, stereoConfigIndex, configMode, configChanged, downscaleFactor),                  \
    SBRDEC_NOT_INITIALIZED)                                                                        \
  X(SBR_ERROR, sbrDecoder_SetParam,                                                                \
    (HANDLE_SBRDECODER self, const SBRDEC_PARAM param, const INT value), (self, param, value),     \
    SBRDEC_NOT_INITIALIZED)                                                                        \
  X(SBR_ERROR, sbrDecoder_drcFeedChannel,                                                          \
    (HANDLE_SBRDECODER self, INT ch, UINT numBands, FIXP_DBL * pNextFact_mag, INT nextFact_exp,    \
     SHORT drcInterpolationScheme, UCHAR winSequence, USHORT * pBandTop),                          \
    (self, ch, numBands, pNextFact_mag, nextFact_exp, drcInterpolationScheme, winSequence,         \
     pBandTop),                                                                                    \
    SBRDEC_NOT_INITIALIZED)                                                                        \
  X(void, sbrDecoder_drcDisable, (HANDLE_SBRDECODER self, INT ch), (self, ch), )                   \
  X(SBR_ERROR, sbrDecoder_Parse,                                                                   \
    (HANDLE_SBRDECODER self, HANDLE_FDK_BITSTREAM hBs, UCHAR * pDrmBsBuffer,                       \
     USHORT drmBsBufferSize, int* count, int bsPayLen, int crcFlag, MP4_ELEMENT_ID prev_element,   \
     int element_index, UINT acFlags, UINT* acElFlags),                                            \
    (self, hBs, pDrmBsBuffer, drmBsBufferSize, count, bsPayLen, crcFlag, prev_element,             \
     element_index, acFlags, acElFlags),                                                           \
    SBRDEC_NOT_INITIALIZED)                                                                        \
  X(SBR_ERROR, sbrDecoder_Apply,                                                                   \
    (HANDLE_SBRDECODER self, LONG * input, LONG * timeData, const int timeDataSize,                \
     int* numChannels, int* sampleRate, const FDK_channelMapDescr* const mapDescr,                 \
     const int mapIdx, const int coreDecodedOk, UCHAR* psDecoded, const INT inDataHeadroom,        \
     INT* outDataHeadroom),                                                                        \
    (self, input, timeData, timeDataSize, numChannels, sampleRate, mapDescr, mapIdx,               \
     coreDecodedOk, psDecoded, inDataHeadroom, outDataHeadroom),                                   \
    SBRDEC_NOT_INITIALIZED)                                                                        \
  X(SBR_ERROR, sbrDecoder_Close, (HANDLE_SBRDECODER * self), (self), SBRDEC_NOT_INITIALIZED)       \
  X(INT, sbrDecoder_GetLibInfo, (LIB_INFO * info), (info), SBRDEC_NOT_INITIALIZED)                 \
  X(UINT, sbrDecoder_GetDelay, (const HANDLE_SBRDECODER self), (self), 0)

/* Turns a row into a function pointer member named after the operation, which is what lets a stub
   call it as g_stSbrDecFunc.name. The arguments and the fallback answer are not used here. */
#define QV_SBR_FIELD(ret, name, params, args, none) ret(*name) params;

/* With 4-byte pointers the head takes 20 + 4 * 4 = 36 bytes and the 18 operations 72, which gives
   the 108 asserted below. With 8-byte pointers the compiler also pads before lib_handle and after
   user_count, so the offsets differ and a plug-in must be built for the same pointer size. */
typedef struct {
  /* Must be "SBRENC" for the encoder, zero-terminated within the array; registration refuses any
     other name with 34. */
  char name[QV_SBR_MODULE_NAME_LEN];
  int32_t module_id;
  /* The stubs test nothing but this before they call through the record, so it may be nonzero only
     while every pointer below is filled. A record offered for registration must hold
     QV_SBR_REGISTERED, and the live one takes that value with the copy. */
  int32_t regStatus;
  /* Null in the records the program carries, as their code is linked in and there is no library to
     close. */
  void* lib_handle;
  /* Registration copies the whole record, so the count starts at the zero held by the program's
     own record. */
  int32_t user_count;
  QV_SBR_ENC_OPERATIONS(QV_SBR_FIELD)
} sbrenc_module_handle;

/* Has the same head as the encoder's record, which lets one registration template serve both. Its
   12 operations take 48 bytes after the 36 of the head: 84 with 4-byte pointers. */
typedef struct {
  char name[QV_SBR_MODULE_NAME_LEN];
  int32_t module_id;
  int32_t regStatus;
  void* lib_handle;
  int32_t user_count;
  QV_SBR_DEC_OPERATIONS(QV_SBR_FIELD)
} sbrdec_module_handle;

#if UINTPTR_MAX == 0xFFFFFFFF
#ifdef __cplusplus
/* C and C++ spell the assertion differently, and this header can be included from both. */
#define QV_SBR_STATIC_ASSERT static_assert
#else
#define QV_SBR_STATIC_ASSERT _Static_assert
#endif
QV_SBR_STATIC_ASSERT(sizeof(sbrenc_module_handle) == 108, "SBR encoder record");
QV_SBR_STATIC_ASSERT(sizeof(sbrdec_module_handle) == 84, "SBR decoder record");
/* The first operation directly follows the head. If this fails, a head field was added or resized,
   and each pointer in an existing plug-in's record would be read from the wrong place. */
QV_SBR_STATIC_ASSERT(offsetof(sbrenc_module_handle, sbrEncoder_GetInBufferSize) == 36, "head");
QV_SBR_STATIC_ASSERT(offsetof(sbrdec_module_handle, sbrDecoder_Open) == 36, "head");
/* 20 for the name, then 4 each for module_id, regStatus and lib_handle. */
QV_SBR_STATIC_ASSERT(offsetof(sbrdec_module_handle, user_count) == 32, "user count");
#undef QV_SBR_STATIC_ASSERT
#endif

/* The constant records the program carries, and the live ones the AAC core calls through. */
extern const sbrenc_module_handle g_Audio_SBRENC_Handle;
/* Its pointers are the __real_ functions. Were they the plain names, the linker would send them to
   the __wrap_ functions, which call the stubs, which call the record again without end. */
extern const sbrdec_module_handle g_Audio_SBRDEC_Handle;
/* Static storage starts zeroed, so regStatus reads QV_SBR_NO_MODULE and the stubs give their
   fallback answers until a record is put here. */
extern sbrenc_module_handle g_stSbrEncFunc;
extern sbrdec_module_handle g_stSbrDecFunc;

/* Both spellings return the address of the same constant record, so either result can be passed to
   aacRegisterSbrEncLib. The decoder pair below works alike. */
const sbrenc_module_handle* QV_AAC_SBRENC_GetHandle(void);
const sbrenc_module_handle* qv_aac_sbrenc_get_handle(void);
const sbrdec_module_handle* QV_AAC_SBRDEC_GetHandle(void);
const sbrdec_module_handle* qv_aac_sbrdec_get_handle(void);

/* 0; encoder 32 null, 64 already present, 34 wrong record; decoder 0x2001, 0x200A, 0x2009. */
int32_t aacRegisterSbrEncLib(const sbrenc_module_handle* record);
/* The record is copied, so it need not outlive the call. A second registration is refused and
   leaves the live record as it was. The function takes no lock itself; qv_aacdec_register_mod
   calls it under the decoder mutex and turns any nonzero result into -16. */
int32_t aacRegisterSbrDecLib(const sbrdec_module_handle* record);

/* Declares the stubs, named with a leading underscore. They look at regStatus on each call, so a
   module that arrives later takes effect at once. The decoder stubs do not check the handle; the
   __wrap_ functions do that before calling them. */
#define QV_SBR_STUB_DECL(ret, name, params, args, none) ret _##name params;
QV_SBR_ENC_OPERATIONS(QV_SBR_STUB_DECL)
QV_SBR_DEC_OPERATIONS(QV_SBR_STUB_DECL)
#undef QV_SBR_STUB_DECL

void* QV_Aac_Dlopen(const char* path);
/* Gives null for a name the library does not export, so check the result before calling through
   it. */
void* QV_Aac_Dlsym(void* lib, const char* name);
/* Accepts null and does nothing. Function pointers taken from the library may dangle after this,
   so the live record must no longer lead to them. */
void QV_Aac_Dlclose(void* lib);

#ifdef __cplusplus
}
#endif

#endif
