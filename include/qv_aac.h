/* AAC formats and transports, and the AAC codec records of audio encoder and decoder channels. */
#ifndef QV_AAC_H
#define QV_AAC_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  QV_AACLC = 0,
  QV_EAAC = 1,
  QV_EAACPLUS = 2,
  QV_AACLD = 3,
  QV_AACELD = 4,
} qv_aac_type;

typedef enum {
  QV_AAC_TRANSPORT_TYPE_ADTS = 0,
  QV_AAC_TRANSPORT_TYPE_LOAS = 1,
  QV_AAC_TRANSPORT_TYPE_LATM = 2,
} qv_aac_transport_type;

/* Codec attributes of an AAC encoder channel. */
typedef struct {
  int32_t type;        /* qv_aac_type */
  int32_t bit_rate;    /* bit/s */
  int32_t sample_rate; /* Hz */
  int32_t bit_width;   /* qv_audio_bit_width; only 16-bit is accepted */
  int32_t sound_mode;  /* qv_audio_snd_mode */
  int32_t trans_type;  /* qv_aac_transport_type */
  int16_t band_width;  /* Hz; 0 lets the library choose */
  int16_t reserved;
} qv_aenc_attr_aac;

/* Codec attributes of an AAC decoder channel. */
typedef struct {
  int32_t trans_type; /* qv_aac_transport_type */
} qv_adec_attr_aac;

/* What the decoder knows of the last decoded frame. */
typedef struct {
  int32_t sample_rate;
  int32_t bit_rate;
  int32_t profile;
  int32_t reserved[2];
  int32_t chn_num;
} qv_aac_frame_info;

/* Install and remove AAC (payload type 37) in the encoder and decoder registries. These four
 * exist under their wz_mpi_ names only. */
qv_err_code wz_mpi_aenc_aac_init(void);
qv_err_code wz_mpi_aenc_aac_deinit(void);
qv_err_code wz_mpi_adec_aac_init(void);
qv_err_code wz_mpi_adec_aac_deinit(void);

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(qv_aac_type) == 4);
static_assert(sizeof(qv_aenc_attr_aac) == 28);
static_assert(offsetof(qv_aenc_attr_aac, trans_type) == 20);
static_assert(offsetof(qv_aenc_attr_aac, band_width) == 24);
static_assert(sizeof(qv_adec_attr_aac) == 4);
static_assert(sizeof(qv_aac_frame_info) == 24);
static_assert(offsetof(qv_aac_frame_info, chn_num) == 20);
#endif

#endif
