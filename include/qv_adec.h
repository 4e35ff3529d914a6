/* Audio decoder: channel attributes and the rows of the decoder registry. */
#ifndef QV_ADEC_H
#define QV_ADEC_H

#include "qv_audio_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_ADEC_MAX_CHN_NUM 32
#define QV_MAX_DECODER_NUM 20
#define QV_MAX_DECODER_NAME_LEN 17
/* 16-bit samples in the output area a decoder writes one frame into. */
#define QV_ADEC_MAX_FRAME_SAMPLES 8192

typedef enum {
  QV_ADEC_MODE_PACK = 0,
  QV_ADEC_MODE_STREAM = 1,
} qv_adec_mode;

typedef struct {
  int32_t type;      /* qv_payload_type */
  uint32_t buf_size; /* frames, 2..300 */
  int32_t mode;      /* qv_adec_mode */
  void* value;       /* the codec's own attribute record */
} qv_adec_chn_attr;

/* A codec of the decoder registry; the row number is its handle. */
typedef struct {
  int32_t type; /* qv_payload_type; -1 marks a free row */
  char name[QV_MAX_DECODER_NAME_LEN];
  int32_t (*open_decoder)(const void* attr, void** decoder);
  /* Decodes one frame from *in, advancing it and lowering *left by what it consumed; the right
   * block of a stereo frame starts *chn_len bytes after the left one. 0xA0188041 when no whole
   * frame is there. */
  int32_t (*decode_frm)(void* decoder, uint8_t** in, int32_t* left, int16_t* out, uint32_t* chn_len,
                        uint32_t* chn_cnt);
  int32_t (*get_frame_info)(void* decoder, void* info);
  int32_t (*close_decoder)(void* decoder);
  int32_t (*reset_decoder)(void* decoder); /* may be null */
} qv_adec_decoder;

#ifdef __cplusplus
}

#include <cstddef>

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_adec_chn_attr) == 16);
static_assert(offsetof(qv_adec_chn_attr, value) == 12);
static_assert(sizeof(qv_adec_decoder) == 44);
static_assert(offsetof(qv_adec_decoder, open_decoder) == 24);
static_assert(offsetof(qv_adec_decoder, reset_decoder) == 40);
#endif
static_assert(offsetof(qv_adec_decoder, name) == 4);
#endif

#endif
