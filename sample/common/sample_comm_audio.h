/* The audio half of the sample common library: the codec chip's set-up, start and stop of the
 * audio units, the bind wrappers, the audio threads with their UDP audio sender, and the audio
 * scenarios with the registration of the enhancement modules. Every function returns 0 on
 * success and prints its own failure on standard output. */
#ifndef SAMPLE_COMM_AUDIO_H
#define SAMPLE_COMM_AUDIO_H

#include <stdint.h>
#include <stdio.h>

#include "qv_aac.h"
#include "qv_adec.h"
#include "qv_aenc.h"
#include "qv_ai.h"
#include "qv_ai_vqe.h"
#include "qv_aio.h"
#include "qv_ao.h"
#include "sample/common/sample_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The external codec chip ---- */

/* The argument of every request to "/dev/es8388": each request takes its value from one field
 * (and the chip index). */
typedef struct {
  uint32_t chip_num : 3;
  uint32_t input_sel : 2;
  uint32_t clk_ratio : 5;
  uint32_t clk_flag : 1; /* clock polarity or offset, or bit-clock direction */
  uint32_t data_format : 2;
  uint32_t data_width : 3;
  uint32_t ms_select : 1; /* 1: the chip is the clock master */
  uint32_t volume : 8;    /* volume or gain */
  uint32_t mute : 1;
  uint32_t power : 1; /* power or enable */
  uint32_t reserved : 5;
} es8388_ctrl;

int32_t sample_comm_audio_cfg_acodec(const qv_aio_attr* attr);
int32_t sample_es8388_cfg_audio(int32_t work_mode, int32_t sample_rate, int32_t bit_width);
int32_t sample_es8388_disable(void);
int32_t sample_es8388_get_clk_ratio(int32_t sample_rate, uint32_t* lrclk_ratio,
                                    uint32_t* common_ratio);
int32_t sample_es8388_soft_reset(int32_t fd);
int32_t sample_es8388_set_input_ctrl(int32_t fd);
int32_t sample_es8388_set_clk_ctrl(int32_t fd, int32_t work_mode, int32_t sample_rate);
int32_t sample_es8388_set_clk_mode(int32_t fd, int32_t work_mode, int32_t sample_rate);
int32_t sample_es8388_set_clk_polarity(int32_t fd, int32_t work_mode);
int32_t sample_es8388_set_data_ctrl(int32_t fd, int32_t work_mode, int32_t bit_width);
int32_t sample_es8388_set_output_ctrl(int32_t fd);
int32_t sample_es8388_set_input_volume(int32_t fd);
int32_t sample_es8388_set_output_volume(int32_t fd);

/* ---- Audio units ---- */

#define SAMPLE_AUDIO_VQE_NONE 0
#define SAMPLE_AUDIO_VQE_RECORD 1
#define SAMPLE_AUDIO_VQE_TALK 2

/* Input options of sample_comm_audio_start_ai. */
typedef struct {
  int32_t resample_rate;
  int32_t resample_en; /* 1: every enabled channel resamples to resample_rate */
  void* vqe_attr;      /* qv_ai_record_vqe_attr or qv_ai_talk_vqe_attr; null: none */
  int32_t vqe_type;    /* SAMPLE_AUDIO_VQE_* */
} sample_ai_start_cfg;

/* The audio output device that plays to the HDMI sink. */
#define SAMPLE_AUDIO_HDMI_AO_DEV 1
/* The output's system channel, always enabled beside the data channels. */
#define SAMPLE_AUDIO_AO_SYS_CHN 8

int32_t sample_comm_audio_start_ai(int32_t ai_dev, uint32_t chn_cnt, qv_aio_attr* attr,
                                   const sample_ai_start_cfg* cfg, int32_t ao_dev);
int32_t sample_comm_audio_stop_ai(int32_t ai_dev, uint32_t chn_cnt, int32_t resample_en,
                                  int32_t vqe_en);
int32_t sample_comm_audio_start_ao(int32_t ao_dev, uint32_t chn_cnt, qv_aio_attr* attr,
                                   int32_t in_sample_rate, int32_t resample_en);
int32_t sample_comm_audio_stop_ao(int32_t ao_dev, uint32_t chn_cnt, int32_t resample_en);
int32_t sample_comm_audio_start_aenc(uint32_t aenc_chn_cnt, const qv_aio_attr* attr,
                                     int32_t payload);
int32_t sample_comm_audio_stop_aenc(uint32_t aenc_chn_cnt);
int32_t sample_comm_audio_start_adec(uint32_t adec_chn_cnt, int32_t payload);
int32_t sample_comm_audio_stop_adec(int32_t adec_chn);

int32_t sample_comm_audio_ao_bind_adec(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn);
int32_t sample_comm_audio_ao_unbind_adec(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn);
int32_t sample_comm_audio_ao_bind_ai(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev,
                                     int32_t ao_chn);
int32_t sample_comm_audio_ao_unbind_ai(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev,
                                       int32_t ao_chn);
int32_t sample_comm_audio_aenc_bind_ai(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);
int32_t sample_comm_audio_aenc_unbind_ai(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);

/* ---- Audio threads ---- */

int32_t sample_comm_audio_creat_trd_ai_ao(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev,
                                          int32_t ao_chn);
int32_t sample_comm_audio_creat_trd_ai_aenc(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);
/* Every encoded frame of aenc_chn to decoder channel adec_chn and as one datagram to the audio
 * receiver; the thread closes file when it ends. */
int32_t sample_comm_audio_creat_trd_aenc_adec(int32_t aenc_chn, int32_t adec_chn, FILE* file);
int32_t sample_comm_audio_creat_trd_file_adec(int32_t adec_chn, FILE* file);
int32_t sample_comm_audio_creat_trd_ao_vol_ctrl(int32_t ao_dev);
int32_t sample_comm_audio_creat_trd_ai_ext_res(const qv_aio_attr* attr, int32_t ai_dev,
                                               int32_t ai_chn, int32_t out_rate, FILE* file);
int32_t sample_comm_audio_destory_trd_ai(int32_t ai_dev, int32_t ai_chn);
int32_t sample_comm_audio_destory_trd_aenc_adec(int32_t aenc_chn);
int32_t sample_comm_audio_destory_trd_file_adec(int32_t adec_chn);
int32_t sample_comm_audio_destory_trd_ao_vol_ctrl(int32_t ao_dev);
int32_t sample_comm_audio_destroy_trd_ai_ext_res(int32_t ai_dev, int32_t ai_chn);
int32_t sample_comm_audio_destory_all_trd(void);
int32_t sample_audio_exit_proc(void);

/* The resampler operations the external-resampling thread calls; the first word stays null. */
typedef struct {
  void* reserved;
  void* (*create)(int32_t in_rate, int32_t out_rate, int32_t channels);
  int32_t (*process)(void* handle, const int16_t* in, int32_t count, int16_t* out);
  int32_t (*destroy)(void* handle);
  int32_t (*get_max_output_num)(void* handle, int32_t count);
} sample_audio_res_fun;

/* ---- Audio scenarios ---- */

extern int32_t g_sample_ao_resample_rate;
extern int32_t g_sample_ext_resample_rate;
extern int32_t g_sample_ao_resample_flag;
extern int32_t g_sample_ai_aenc_by_thread;
extern sample_audio_res_fun g_sample_res_fun;
extern qv_ai_talk_vqe_attr g_ai_vqe_talk_attr;
extern qv_ai_record_vqe_attr g_ai_vqe_record_attr;

int32_t sample_audio_register_vqe_module(void);
int32_t audio_init(void);
int32_t audio_uninit(void);
/* Stops what sample_audio_ai_aenc left running, in reverse order of its start. */
int32_t sample_audio_ai_aenc_stop(void);
int32_t sample_audio_ai_aenc(void);
int32_t sample_audio_adec_ao(void);
int32_t sample_audio_ai_to_ext_resample(void);
int32_t sample_audio_ai_ao(void);
int32_t sample_audio_ai_to_ao_sys_chn(void);
int32_t sample_audio_ai_vqe_process_ao(void);
void sample_audio_usage(void);
int32_t sample_audio_adec_ao_inner(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn);
FILE* sample_audio_open_aenc_file(int32_t aenc_chn, const char* suffix);
FILE* sample_audio_open_adec_file(int32_t adec_chn, int32_t payload);
int32_t sample_audio_ao_bind_ai_multi_chn(int32_t ai_dev, uint32_t chn_cnt, int32_t ao_dev);
int32_t sample_audio_ao_unbind_ai_multi_chn(int32_t ai_dev, uint32_t chn_cnt);
int32_t sample_audio_deinit_ext_res_fun(void);
const char* sample_audio_payload_suffix(int32_t payload);

#ifdef __cplusplus
}

static_assert(sizeof(es8388_ctrl) == 4);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(sample_ai_start_cfg) == 16);
#endif
#endif

#endif
