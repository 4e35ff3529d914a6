/* Audio encoder: channel attributes and the rows of the encoder registry. */
#ifndef QV_AENC_H
#define QV_AENC_H

#include "qv_audio_common.h"
#include "qv_voice_attr.h"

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

typedef struct {
  uint32_t reserved;
} qv_aenc_attr_g711;

typedef struct {
  uint32_t g726bps; /* qv_g726_bps */
} qv_aenc_attr_g726;

typedef struct {
  uint32_t adpcm_type; /* qv_adpcm_type */
} qv_aenc_attr_adpcm;

typedef struct {
  uint32_t reserved;
} qv_aenc_attr_lpcm;

QV_MPI_API(qv_err_code, aenc_register_encoder, (int32_t* handle, const qv_aenc_encoder* encoder));
QV_MPI_API(qv_err_code, aenc_unregister_encoder, (int32_t handle));

/* Registers the built-in encoders: LPCM, G.711 A-law and mu-law, ADPCM and G.726. */
qv_err_code qv_mpi_aenc_voice_init(void);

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
static_assert(sizeof(qv_aenc_attr_g726) == 4);
static_assert(sizeof(qv_aenc_attr_adpcm) == 4);
#endif

#endif
