/* The AAC rows of the audio encoder and decoder registries: what they export besides the install
 * functions of qv_aac.h. */
#ifndef AUDIO_AAC_AAC_ADAPTER_H
#define AUDIO_AAC_AAC_ADAPTER_H

#include "audio/aac/qv_aacdec.h"
#include "audio/aac/qv_aacenc.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t aenc_aac_check_config(const qv_aacenc_config* config);
void aac_deinit_enc_lib(void);
void aac_deinit_dec_lib(void);

int32_t aacenc_get_version_adp(char* buf);
int32_t aac_init_default_config_adp(qv_aacenc_config* config);
int32_t aac_encoder_open_adp(HANDLE_AACENCODER* handle, const qv_aacenc_config* config);
int32_t aac_encoder_frame_adp(HANDLE_AACENCODER handle, const int16_t* pcm, uint8_t* out,
                              int32_t* len);
void aac_encoder_close_adp(HANDLE_AACENCODER handle);
int32_t aacdec_get_version_adp(char* buf);
aacdec_context* aac_init_decoder_adp(int32_t trans_type);
void aac_free_decoder_adp(aacdec_context* ctx);
int32_t aac_set_raw_mode_adp(void);
int32_t aac_decode_find_sync_header_adp(aacdec_context* ctx, uint8_t** in, int32_t* left);
int32_t aac_decode_frame_adp(aacdec_context* ctx, uint8_t** in, int32_t* left, int16_t* out);
int32_t aac_get_last_frame_info_adp(aacdec_context* ctx, qv_aacdec_frame_info* info);
int32_t aac_decoder_set_eos_flag_adp(aacdec_context* ctx, int32_t flag);
int32_t aac_flush_codec_adp(aacdec_context* ctx);

int32_t audio_dlpath(void);
int32_t audio_dlopen(void** lib_out, const char* path);
int32_t audio_dlsym(void** sym_out, void* lib, const char* name);
int32_t audio_dlclose(void* lib);

#ifdef __cplusplus
}

#include "qv_adec.h"
#include "qv_aenc.h"

namespace aac {
// The AAC rows as the install functions register them; the name's snprintf_s result.
int fill_encoder_row(qv_aenc_encoder& row);
int fill_decoder_row(qv_adec_decoder& row);
}  // namespace aac
#endif

#endif
