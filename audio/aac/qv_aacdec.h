/* AAC decoder wrapper: finds the next ADTS or LOAS frame header in a byte stream (LATM takes the
 * whole rest), feeds exactly that frame to the AAC library, and hands back 16-bit PCM with
 * stereo made planar (left block, then right block). Results: 0, -1 no header or no input, -2
 * null argument or no decoder, -16 SBR module refused, or the library's decoder error. */
#ifndef AUDIO_AAC_QV_AACDEC_H
#define AUDIO_AAC_QV_AACDEC_H

#include <fdk-aac/aacdecoder_lib.h>
#include <stdint.h>

#include "audio/aac/aac_sbr_module.h"
#include "qv_aac.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_AACDEC_SCRATCH_SAMPLES 4096
#define QV_AACDEC_OUT_SAMPLES 8192

typedef struct {
  int16_t scratch[QV_AACDEC_SCRATCH_SAMPLES]; /* the right channel while de-interleaving */
  HANDLE_AACDECODER decoder;
  int32_t eos_flag;  /* 1: the next frame call flushes the decoder */
  int32_t sync_len;  /* frame length found by the last header search, -1 when none */
  int32_t transport; /* the library's transport type */
} aacdec_context;

typedef struct {
  int32_t bit_rate;
  int32_t chn_num;
  int32_t aac_sample_rate; /* core rate */
  int32_t sample_rate;     /* output rate */
  int32_t bits_per_sample;
  int32_t samples; /* all channels */
  int32_t profile;
  int32_t reserved[2];
} qv_aacdec_frame_info;

#if UINTPTR_MAX == 0xFFFFFFFF
#ifdef __cplusplus
static_assert(sizeof(aacdec_context) == 8208, "aacdec_context");
#endif
#endif
#ifdef __cplusplus
static_assert(sizeof(qv_aacdec_frame_info) == 36, "qv_aacdec_frame_info");
#endif

int32_t qv_aacdec_get_version(char* buf);
aacdec_context* qv_aacdec_init_decoder(int32_t trans_type);
void qv_aacdec_free_decoder(aacdec_context* ctx);
int32_t qv_aacdec_set_raw_mode(void);
int32_t qv_aacdec_find_sync_header(aacdec_context* ctx, uint8_t** in_cursor, int32_t* left_bytes);
int32_t qv_aacdec_frame(aacdec_context* ctx, uint8_t** in_cursor, int32_t* left_bytes,
                        int16_t* out);
int32_t qv_aacdec_set_eos_flag(aacdec_context* ctx, int32_t flag);
int32_t qv_aacdec_get_last_frame_info(aacdec_context* ctx, qv_aacdec_frame_info* info);
int32_t qv_aacdec_flush_codec(aacdec_context* ctx);
int32_t qv_aacdec_register_mod(const sbrdec_module_handle* record);

#ifdef __cplusplus
}
#endif

#endif
