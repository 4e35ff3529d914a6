/* Sample-rate conversion of 16-bit PCM between the common audio rates, mono or interleaved
 * stereo, and the "res" enhancement module that wraps it for the chains. Counts are samples per
 * channel. */
#ifndef QV_RESAMPLE_H
#define QV_RESAMPLE_H

#include <stdint.h>

#include "audio_vqe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_RESAMPLE_MAX_IN_SAMPLES 2048

/* Codes (negative as 32-bit values) of the processing and output-count calls. */
#define QV_RESAMPLE_ERR_NULL_HANDLE ((int32_t)0x80000001u)
#define QV_RESAMPLE_ERR_NULL_BUF ((int32_t)0x80000002u)
#define QV_RESAMPLE_ERR_SAMPLES ((int32_t)0x80000003u)
#define QV_RESAMPLE_ERR_CHANNELS ((int32_t)0x80000005u)
#define QV_RESAMPLE_ERR_WIDTH ((int32_t)0x80000006u)
#define QV_RESAMPLE_ERR_OUTPUT_NUM ((int32_t)0x80000008u)
#define QV_RESAMPLE_ERR_NULL_ARG ((int32_t)0x80000009u)

/* Configuration of the "res" module's init: an output rate of 8000 or more, or a ratio code
 * 1..6 (x2, /2, x4, /4, 8000 to 48000, 48000 to 8000). */
typedef struct {
  int32_t out_rate;
  int32_t reserved;
  int32_t channels;
} res_attr;

/* In rates 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000; out rates the
 * same without 64000; 1 or 2 channels. Null for anything else. */
void* qv_resample_create(int32_t in_rate, int32_t out_rate, int32_t channels);
/* Output buffers must hold qv_resample_get_max_output_num(handle, count) samples per channel. */
int32_t qv_resample_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t qv_resample_destroy(void* handle);
/* qv_resample_destroy without the lock: never while another thread converts with the handle. */
int32_t qv_resampler_free(void* handle);
int32_t qv_resample_get_max_output_num(void* handle, int32_t count);

int32_t resampler_mono1x2_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t resampler_mono2x1_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t resampler_mono4x1_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t resampler_mono1x4_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t resampler_mono6x1_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t resampler_mono1x6_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t resampler_frame_process(void* handle, const int16_t* in, int32_t count, int16_t* out);
int32_t resampler_get_max_output_num(void* handle, int32_t count);
int32_t resampler_free(void* handle);
void resample_flush(void* handle);

/* The "res" module. Its process answers the output sample count, not 0. */
const vqe_module_handle* qv_vqe_resample_get_handle(void);
int32_t qv_resampler_init(void** instance, int32_t in_rate, const void* attr);
int32_t qv_resampler_frame_process(void* instance, vqe_module_frame* in, vqe_module_frame* out);
int32_t qv_resampler_deinit(void* instance);
void* res_create(int32_t in_rate, int32_t out_rate, int32_t channels, int32_t reserved);

#ifdef __cplusplus
}
static_assert(sizeof(res_attr) == 12);
#endif

#endif
