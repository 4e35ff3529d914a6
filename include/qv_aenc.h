/* Audio encoder: channel attributes and the rows of the encoder registry. */
#ifndef QV_AENC_H
#define QV_AENC_H

#include "qv_audio_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_AENC_MAX_CHN_NUM 49
#define QV_MAX_ENCODER_NUM 20
#define QV_MAX_ENCODER_NAME_LEN 17

typedef struct {
  int32_t type; /* qv_payload_type */
  uint32_t point_num_per_frame;
  uint32_t buf_size; /* frames, 2..300 */
  void* value;       /* the codec's own attribute record */
} qv_aenc_chn_attr;

/* A codec of the encoder registry; the row number is its handle. */
typedef struct {
  int32_t type;           /* qv_payload_type; -1 marks a free row */
  uint32_t max_frame_len; /* bytes */
  char name[QV_MAX_ENCODER_NAME_LEN];
  /* Stores a new instance for the codec attribute record; the flag tells whether the driver
   * encodes. */
  int32_t (*open_encoder)(const void* attr, void** encoder, uint32_t kernel_encoding);
  /* Encodes one frame into out (room for max_frame_len bytes) and sets *out_len; 0xFCFCFCFC when
   * the frame produced no output. */
  int32_t (*encode_frm)(void* encoder, const qv_audio_frame* frame, uint8_t* out,
                        uint32_t* out_len);
  int32_t (*close_encoder)(void* encoder);
} qv_aenc_encoder;

#ifdef __cplusplus
}

#include <cstddef>

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_aenc_chn_attr) == 16);
static_assert(offsetof(qv_aenc_chn_attr, value) == 12);
static_assert(sizeof(qv_aenc_encoder) == 40);
static_assert(offsetof(qv_aenc_encoder, open_encoder) == 28);
static_assert(offsetof(qv_aenc_encoder, close_encoder) == 36);
#endif
static_assert(offsetof(qv_aenc_encoder, name) == 8);
#endif

#endif
