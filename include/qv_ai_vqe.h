/* Enhancement configuration of an audio input channel: recording or talk. */
#ifndef QV_AI_VQE_H
#define QV_AI_VQE_H

#include "qv_vqe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* open_mask bits of a recording configuration. */
#define QV_AI_RECORD_VQE_HPF (1u << 0)
/* Bits 1, 3 and 5 mean other stages in the talk mask below: 1 is RNR here and AEC there, 3 is DRC
   here and AGC there, 5 is AGC here and ANR there. Only HPF (bit 0) and EQ (bit 4) agree, so a
   mask built for one configuration must not be passed with the other. */
#define QV_AI_RECORD_VQE_RNR (1u << 1)
#define QV_AI_RECORD_VQE_HDR (1u << 2)
#define QV_AI_RECORD_VQE_DRC (1u << 3)
#define QV_AI_RECORD_VQE_EQ (1u << 4)
#define QV_AI_RECORD_VQE_AGC (1u << 5)

/* open_mask bits of a talk configuration (bit 2 selects nothing). */
#define QV_AI_TALK_VQE_HPF (1u << 0)
#define QV_AI_TALK_VQE_AEC (1u << 1)
#define QV_AI_TALK_VQE_AGC (1u << 3)
#define QV_AI_TALK_VQE_EQ (1u << 4)
#define QV_AI_TALK_VQE_ANR (1u << 5)

/* Seven words come before the stage records, so hpf_cfg starts at byte 28; in the talk record it
   starts at byte 16. The two layouts are not interchangeable. */
typedef struct {
  uint32_t open_mask;
  int32_t work_sample_rate; /* 16000 or 48000 */
  int32_t frame_sample;     /* 80..4096 */
  int32_t work_mode;        /* 0..2 */
  int32_t in_chn_num;
  int32_t out_chn_num;
  int32_t record_type; /* 0 */
  qv_hpf_cfg hpf_cfg;
  qv_rnr_cfg rnr_cfg;
  qv_hdr_cfg hdr_cfg;
  qv_drc_cfg drc_cfg;
  qv_eq_cfg eq_cfg;
  qv_agc_cfg agc_cfg;
} qv_ai_record_vqe_attr;

typedef struct {
  uint32_t open_mask;
  int32_t work_sample_rate; /* 8000 or 16000 */
  int32_t frame_sample;
  int32_t work_mode;
  qv_hpf_cfg hpf_cfg;
  qv_aec_cfg aec_cfg;
  qv_anr_cfg anr_cfg;
  qv_agc_cfg agc_cfg;
  qv_eq_cfg eq_cfg;
} qv_ai_talk_vqe_attr;

QV_MPI_API(qv_err_code, ai_set_record_vqe_attr,
           (int32_t dev, int32_t chn, const qv_ai_record_vqe_attr* attr));
QV_MPI_API(qv_err_code, ai_get_record_vqe_attr,
           (int32_t dev, int32_t chn, qv_ai_record_vqe_attr* attr));
/* ao_dev and ao_chn: the output channel whose frames are the echo canceller's far end. */
QV_MPI_API(qv_err_code, ai_set_talk_vqe_attr,
           (int32_t dev, int32_t chn, int32_t ao_dev, int32_t ao_chn,
            const qv_ai_talk_vqe_attr* attr));
/* Gives back the attribute record only: the ao_dev and ao_chn passed to the setter have no place
   in it, so a caller that needs them later must keep them. */
QV_MPI_API(qv_err_code, ai_get_talk_vqe_attr,
           (int32_t dev, int32_t chn, qv_ai_talk_vqe_attr* attr));
/* Not supported: always 0xA015800D. */
QV_MPI_API(qv_err_code, ai_set_talk_vqe_v2_attr,
           (int32_t dev, int32_t chn, int32_t ao_dev, int32_t ao_chn, const void* attr));
/* The code above splits as module 0x15 (21, audio input), level 4 shifted to 0x8000 and id 0x0D,
   which is QV_ERR_NOT_PERM; a test for QV_ERR_NOT_SUPPORT (0x0C) does not match it. */
QV_MPI_API(qv_err_code, ai_get_talk_vqe_v2_attr, (int32_t dev, int32_t chn, void* attr));
QV_MPI_API(qv_err_code, ai_enable_vqe, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ai_disable_vqe, (int32_t dev, int32_t chn));

#ifdef __cplusplus
}

static_assert(sizeof(qv_ai_talk_vqe_attr) == 128);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_ai_record_vqe_attr) == 140);
#endif
#endif

#endif
