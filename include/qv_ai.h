/* Audio input: capture devices and their channels, captured frames, input resampling, echo
 * reference frames and PCM dumps of what passes through a channel's enhancement chain. */
#ifndef QV_AI_H
#define QV_AI_H

#include "qv_audio_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_AI_DEV_MAX_NUM 2
#define QV_AI_MAX_CHN_NUM 20

/* Depth of a channel's queue of processed frames for readers. */
typedef struct {
  uint32_t usr_frm_depth;
} qv_ai_chn_param;

typedef enum {
  QV_AI_CHN_MODE_THREAD = 0, /* a frame thread of the library processes every frame */
  QV_AI_CHN_MODE_CALLER = 1, /* the get-frame call processes the frame on the caller's thread */
} qv_ai_chn_mode;

typedef struct {
  int32_t mode; /* qv_ai_chn_mode */
} qv_ai_chn_attr;

QV_MPI_API(qv_err_code, ai_set_pub_attr, (uint32_t dev, const qv_aio_attr* attr));
QV_MPI_API(qv_err_code, ai_get_pub_attr, (uint32_t dev, qv_aio_attr* attr));
QV_MPI_API(qv_err_code, ai_clr_pub_attr, (uint32_t dev));
QV_MPI_API(qv_err_code, ai_enable, (uint32_t dev));
QV_MPI_API(qv_err_code, ai_disable, (uint32_t dev));
QV_MPI_API(qv_err_code, ai_enable_chn, (uint32_t dev, uint32_t chn));
QV_MPI_API(qv_err_code, ai_disable_chn, (uint32_t dev, uint32_t chn));
QV_MPI_API(qv_err_code, ai_set_chn_attr, (uint32_t dev, uint32_t chn, const qv_ai_chn_attr* attr));
QV_MPI_API(qv_err_code, ai_get_chn_attr, (uint32_t dev, uint32_t chn, qv_ai_chn_attr* attr));
QV_MPI_API(qv_err_code, ai_set_chn_param,
           (uint32_t dev, uint32_t chn, const qv_ai_chn_param* param));
QV_MPI_API(qv_err_code, ai_get_chn_param, (uint32_t dev, uint32_t chn, qv_ai_chn_param* param));
QV_MPI_API(qv_err_code, ai_set_track_mode, (uint32_t dev, qv_audio_track_mode mode));
QV_MPI_API(qv_err_code, ai_get_track_mode, (uint32_t dev, qv_audio_track_mode* mode));
QV_MPI_API(int32_t, ai_get_fd, (uint32_t dev, uint32_t chn));

QV_MPI_API(qv_err_code, ai_get_frame,
           (uint32_t dev, uint32_t chn, qv_audio_frame* frame, qv_aec_frame* aec_frame,
            int32_t milli_sec));
QV_MPI_API(qv_err_code, ai_release_frame,
           (uint32_t dev, uint32_t chn, const qv_audio_frame* frame,
            const qv_aec_frame* aec_frame));
QV_MPI_API(qv_err_code, ai_enable_resample, (uint32_t dev, uint32_t chn, int32_t out_rate));
QV_MPI_API(qv_err_code, ai_disable_resample, (uint32_t dev, uint32_t chn));
QV_MPI_API(qv_err_code, ai_enable_aec_ref_frame,
           (uint32_t dev, uint32_t chn, uint32_t ao_dev, uint32_t ao_chn));
QV_MPI_API(qv_err_code, ai_disable_aec_ref_frame, (uint32_t dev, uint32_t chn));

QV_MPI_API(qv_err_code, ai_save_file,
           (uint32_t dev, uint32_t chn, const qv_audio_save_file_info* info));
QV_MPI_API(qv_err_code, ai_query_file_status,
           (uint32_t dev, uint32_t chn, qv_audio_file_status* status));

#ifdef __cplusplus
}

static_assert(sizeof(qv_ai_chn_param) == 4);
static_assert(sizeof(qv_ai_chn_attr) == 4);
#endif

#endif
