/* AAC encoder wrapper: a small configuration of its own, translated into the AAC library's
 * parameters; one frame of interleaved 16-bit PCM per call. Results: 0 success, 32 null argument,
 * 35 invalid configuration or failed information query, 64 library open failed, 66 SBR module
 * refused, or the library's encode error unchanged. */
#ifndef AUDIO_AAC_QV_AACENC_H
#define AUDIO_AAC_QV_AACENC_H

#include <fdk-aac/aacenc_lib.h>
#include <stdint.h>

#include "audio/aac/aac_sbr_module.h"
#include "qv_aac.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t quality;       /* 0..3, checked only */
  int32_t coderFormat;   /* qv_aac_type */
  int16_t bitsPerSample; /* 16 */
  int16_t reserved0;
  int32_t sampleRate;
  int32_t bitRate;
  int16_t nChannelsIn;
  int16_t nChannelsOut;
  int16_t bandWidth; /* 0: the library's choice */
  int16_t reserved1;
  int32_t trans_type; /* qv_aac_transport_type */
} qv_aacenc_config;

#define QV_AACENC_OK 0
#define QV_AACENC_NULL_ARG 32
#define QV_AACENC_INVALID_CONFIG 35
#define QV_AACENC_OPEN_FAILED 64
#define QV_AACENC_SBR_REFUSED 66
#define QV_AACENC_MAX_OUT_BYTES 1536
#define QV_AAC_VERSION_LEN 64

int32_t qv_aacenc_get_version(char* buf);
int32_t qv_aacenc_init_default_config(qv_aacenc_config* config);
int32_t qv_aacenc_open(HANDLE_AACENCODER* handle_out, const qv_aacenc_config* config);
int32_t qv_aacenc_frame(HANDLE_AACENCODER handle, const int16_t* pcm, uint8_t* out_buf,
                        int32_t* out_len);
int32_t qv_aacenc_close(HANDLE_AACENCODER handle);
int32_t qv_aacenc_register_mod(const sbrenc_module_handle* record);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(qv_aacenc_config) == 32, "qv_aacenc_config");
#endif

#endif
