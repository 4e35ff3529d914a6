/* Audio output: two devices of nine channels each (channel 8 is the device's system channel),
 * frame sending, output resampling, playback enhancement, volume, mute, track mode and PCM
 * dumps. */
#ifndef QV_AO_H
#define QV_AO_H

#include "qv_audio_common.h"
#include "qv_vqe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Valid channel numbers are 0 to 8, with the system channel as the last one. Changing the channel
   count means keeping QV_AO_SYS_CHN below it. */
#define QV_AO_DEV_NUM 2
#define QV_AO_CHN_NUM 9
#define QV_AO_SYS_CHN 8

/* Channel state as the driver reports it. */
typedef struct {
  uint32_t chn_total_num;
  uint32_t chn_free_num;
  uint32_t chn_busy_num;
} qv_ao_chn_state;

/* Playback enhancement of an output channel. */
typedef struct {
  uint32_t open_mask; /* bit 0 HPF, bit 1 ANR, bit 2 AGC, bit 3 EQ */
  uint32_t work_sample_rate;
  uint32_t frame_sample;
  uint32_t work_mode;
  /* The stage records follow four header words without padding: HPF takes 8 bytes from 16, ANR 16
     from 24, AGC 20 from 40 and EQ 16 from 60, which ends the record at 76. */
  qv_hpf_cfg hpf_cfg;
  qv_anr_cfg anr_cfg;
  qv_agc_cfg agc_cfg;
  qv_eq_cfg eq_cfg;
} qv_ao_vqe_attr;

/* A third bit layout beside the record and talk masks of audio input. HPF with EQ is 0x9 here, but
   0x9 in a talk configuration selects HPF with AGC. */
#define QV_AO_VQE_MASK_HPF 0x1u
#define QV_AO_VQE_MASK_ANR 0x2u
#define QV_AO_VQE_MASK_AGC 0x4u
#define QV_AO_VQE_MASK_EQ 0x8u

QV_MPI_API(qv_err_code, ao_set_pub_attr, (int32_t dev, const qv_aio_attr* attr));
QV_MPI_API(qv_err_code, ao_get_pub_attr, (int32_t dev, qv_aio_attr* attr));
QV_MPI_API(qv_err_code, ao_clr_pub_attr, (int32_t dev));
QV_MPI_API(qv_err_code, ao_enable, (int32_t dev));
QV_MPI_API(qv_err_code, ao_disable, (int32_t dev));
QV_MPI_API(qv_err_code, ao_enable_chn, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ao_disable_chn, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ao_pause_chn, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ao_resume_chn, (int32_t dev, int32_t chn));
/* The caller names the rate of the frames it sends, whereas ai_enable_resample takes the rate that
   comes out. A frame may hold at most QV_MAX_AO_POINT_NUM (4096) samples per channel after
   conversion: 512 samples going from 8000 to 48000 Hz become 3072 and fit, 1024 become 6144 and do
   not. */
QV_MPI_API(qv_err_code, ao_enable_resample, (int32_t dev, int32_t chn, uint32_t in_sample_rate));
QV_MPI_API(qv_err_code, ao_disable_resample, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ao_clr_chn_buf, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ao_query_chn_status, (int32_t dev, int32_t chn, qv_ao_chn_state* state));
QV_MPI_API(qv_err_code, ao_get_chn_delay, (int32_t dev, int32_t chn, uint32_t* milli_sec));
/* Returns a plain integer and not a qv_err_code. Codes built by QV_DEF_ERR have bit 31 set and are
   negative as int32_t, which keeps them apart from a file descriptor, which is 0 or above. */
QV_MPI_API(int32_t, ao_get_fd, (int32_t dev, int32_t chn));

/* Copies the frame record; the caller keeps the record and its sample blocks. */
QV_MPI_API(qv_err_code, ao_send_frame,
           (int32_t dev, int32_t chn, const qv_audio_frame* frame, int32_t milli_sec));

QV_MPI_API(qv_err_code, ao_set_vqe_attr, (int32_t dev, int32_t chn, const qv_ao_vqe_attr* attr));
QV_MPI_API(qv_err_code, ao_get_vqe_attr, (int32_t dev, int32_t chn, qv_ao_vqe_attr* attr));
QV_MPI_API(qv_err_code, ao_enable_vqe, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ao_disable_vqe, (int32_t dev, int32_t chn));
QV_MPI_API(qv_err_code, ao_save_file,
           (int32_t dev, int32_t chn, const qv_audio_save_file_info* save_file_info));
QV_MPI_API(qv_err_code, ao_query_file_status,
           (int32_t dev, int32_t chn, qv_audio_file_status* file_status));
/* Volume, mute and track mode take a device and no channel, so a change made for one channel's
   sake reaches the others on that device. */
QV_MPI_API(qv_err_code, ao_set_volume, (int32_t dev, int32_t volume_db));
QV_MPI_API(qv_err_code, ao_get_volume, (int32_t dev, int32_t* volume_db));
QV_MPI_API(qv_err_code, ao_set_mute, (int32_t dev, int32_t enable, const qv_audio_fade* fade));
QV_MPI_API(qv_err_code, ao_get_mute, (int32_t dev, int32_t* enable, qv_audio_fade* fade));
QV_MPI_API(qv_err_code, ao_set_track_mode, (int32_t dev, qv_audio_track_mode track_mode));
QV_MPI_API(qv_err_code, ao_get_track_mode, (int32_t dev, qv_audio_track_mode* track_mode));

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(qv_ao_chn_state) == 12);
/* These offsets depend on the sizes of the nested records in qv_vqe.h, so a field added there
   stops the build here. */
static_assert(sizeof(qv_ao_vqe_attr) == 76);
static_assert(offsetof(qv_ao_vqe_attr, hpf_cfg) == 16);
static_assert(offsetof(qv_ao_vqe_attr, anr_cfg) == 24);
static_assert(offsetof(qv_ao_vqe_attr, agc_cfg) == 40);
static_assert(offsetof(qv_ao_vqe_attr, eq_cfg) == 60);
#endif

#endif
