/* Audio decoder: channel attributes and the rows of the decoder registry. */
#ifndef QV_ADEC_H
#define QV_ADEC_H

#include "qv_audio_common.h"
#include "qv_voice_attr.h"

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

/* The most encoded bytes a pack-mode send may carry, and the size of a stream-mode channel's
 * stream buffer. */
#define QV_ADEC_MAX_STREAM_LEN 16384

typedef struct {
  uint32_t reserved;
} qv_adec_attr_g711;

typedef struct {
  uint32_t g726bps; /* qv_g726_bps */
} qv_adec_attr_g726;

typedef struct {
  uint32_t adpcm_type; /* qv_adpcm_type */
} qv_adec_attr_adpcm;

typedef struct {
  uint32_t reserved;
} qv_adec_attr_lpcm;

/* A decoded frame lent to the caller: its frame node (a qv_audio_frame first) and its number. */
typedef struct {
  qv_audio_frame* audio_frame;
  uint32_t id;
} qv_audio_frame_info;

typedef struct {
  uint32_t end_of_stream;
  uint32_t buf_total_num;
  uint32_t buf_free_num;
  uint32_t buf_busy_num; /* frames decoded, lent out or waiting to be sent */
} qv_adec_chn_state;

QV_MPI_API(qv_err_code, adec_register_decoder, (int32_t* handle, const qv_adec_decoder* decoder));
QV_MPI_API(qv_err_code, adec_unregister_decoder, (int32_t handle));
QV_MPI_API(qv_err_code, adec_create_chn, (int32_t chn, const qv_adec_chn_attr* attr));
QV_MPI_API(qv_err_code, adec_destroy_chn, (int32_t chn));
QV_MPI_API(qv_err_code, adec_send_stream,
           (int32_t chn, const qv_audio_stream* stream, uint32_t block));
QV_MPI_API(qv_err_code, adec_clr_chn_buf, (int32_t chn));
QV_MPI_API(qv_err_code, adec_get_frame,
           (int32_t chn, qv_audio_frame_info* frame_info, uint32_t block));
QV_MPI_API(qv_err_code, adec_release_frame, (int32_t chn, const qv_audio_frame_info* frame_info));
QV_MPI_API(qv_err_code, adec_send_end_of_stream, (int32_t chn, uint32_t instant));
QV_MPI_API(qv_err_code, adec_query_chn_status, (int32_t chn, qv_adec_chn_state* state));
QV_MPI_API(qv_err_code, adec_get_frame_info, (int32_t chn, void* info));

/* Registers the built-in decoders: LPCM, G.711 A-law and mu-law, ADPCM and G.726. */
qv_err_code qv_mpi_adec_voice_init(void);

#ifdef __cplusplus
}

#include <cstddef>

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_adec_chn_attr) == 16);
static_assert(offsetof(qv_adec_chn_attr, value) == 12);
static_assert(sizeof(qv_adec_decoder) == 44);
static_assert(offsetof(qv_adec_decoder, open_decoder) == 24);
static_assert(offsetof(qv_adec_decoder, reset_decoder) == 40);
static_assert(sizeof(qv_audio_frame_info) == 8);
#endif
static_assert(offsetof(qv_adec_decoder, name) == 4);
static_assert(sizeof(qv_adec_attr_g726) == 4);
static_assert(sizeof(qv_adec_attr_adpcm) == 4);
static_assert(sizeof(qv_adec_chn_state) == 16);
#endif

#endif
