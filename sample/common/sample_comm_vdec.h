/* The sample layer's video decoder: buffer pools for decoding, decoder channels from a compact
 * description, one "video_send_stream" thread per channel feeding an elementary-stream file, and
 * the playback commands of an interactive player. */
#ifndef SAMPLE_COMM_VDEC_H
#define SAMPLE_COMM_VDEC_H

#include <pthread.h>
#include <stdint.h>

#include "qv_common.h"
#include "qv_vb.h"
#include "qv_vdec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SAMPLE_VDEC_MAX_ATTR_NUM 128
#define SAMPLE_VDEC_MAX_USER_POOL 768
#define SAMPLE_VDEC_PATH_LEN 128

typedef struct {
  uint32_t type; /* qv_payload_type */
  uint32_t mode; /* qv_vdec_input_mode */
  uint32_t width;
  uint32_t height;
  uint32_t frame_buf_cnt;
  int32_t display_frame_num;
  union {
    struct {
      int32_t dec_mode;
      uint32_t ref_frame_num;
      uint32_t h265_extra;
    } video;
    struct {
      int32_t word_a;
      int32_t word_b;
    } picture;
  } codec;
} sample_vdec_attr;

/* Buffer sizes of one channel and whether a pool took them yet. */
typedef struct {
  uint32_t pic_buf_size;
  uint32_t tmv_buf_size;
  uint32_t pic_buf_alloc;
  uint32_t tmv_buf_alloc;
} sample_vdec_buf;

/* thread_ctrl: what the controlling thread asks of a feeding thread. */
#define SAMPLE_VDEC_THREAD_RUN 0
#define SAMPLE_VDEC_THREAD_PAUSE 1
#define SAMPLE_VDEC_THREAD_STOP 2

typedef struct {
  int32_t chn_id;
  uint32_t type; /* qv_payload_type */
  char file_path[SAMPLE_VDEC_PATH_LEN];
  char file_name[SAMPLE_VDEC_PATH_LEN];
  int32_t stream_mode; /* 1: cut the file into pictures */
  int32_t milli_sec;
  int32_t min_buf_size;
  int32_t interval_time; /* microseconds after every send attempt */
  int32_t thread_ctrl;   /* read and written as an atomic word */
  uint64_t pts_init;
  uint64_t pts_increase;
  int32_t circle_send;
} vdec_thread_param;

/* The piece of a read to send: where it starts, its length, and whether it ends the stream. */
typedef struct {
  int32_t start;
  int32_t len;
  uint32_t end_of_stream;
} sample_vdec_piece;

extern qv_vb_pool g_pic_vb_pool[SAMPLE_VDEC_MAX_USER_POOL];
extern qv_vb_pool g_tmv_vb_pool[SAMPLE_VDEC_MAX_USER_POOL];

void sample_comm_vdec_cal_vb_size(uint32_t chn_num, const sample_vdec_attr* attr, uint32_t arr_len,
                                  sample_vdec_buf* buf);
void sample_comm_vdec_config_vb_pool(uint32_t chn_num, const sample_vdec_attr* attr,
                                     uint32_t arr_len, const sample_vdec_buf* buf, qv_vb_cfg* cfg);
int32_t sample_comm_vdec_init_vb_pool(uint32_t chn_num, const sample_vdec_attr* attr,
                                      uint32_t arr_len);
int32_t sample_comm_vdec_exit_vb_pool(void);
int32_t sample_comm_vdec_init_user_vb_pool(uint32_t chn_num, const sample_vdec_buf* buf,
                                           const sample_vdec_attr* attr, uint32_t arr_len);
void sample_comm_handle_init_vb_fail(uint32_t chn);
void sample_comm_vdec_exit_user_vb_pool(void);

int32_t sample_comm_vdec_config_attr(qv_vdec_chn_attr* chn_attr, const sample_vdec_attr* attr);
int32_t sample_comm_vdec_start(uint32_t chn_num, const sample_vdec_attr* attr, uint32_t arr_len);
int32_t sample_comm_vdec_stop(uint32_t chn_num);

void sample_comm_vdec_start_send_stream(uint32_t chn_num, vdec_thread_param* param,
                                        pthread_t* thread, uint32_t param_num, uint32_t thread_num);
void sample_comm_vdec_stop_send_stream(uint32_t chn_num, vdec_thread_param* param,
                                       pthread_t* thread, uint32_t param_num, uint32_t thread_num);
void* sample_comm_vdec_send_stream(void* param);
sample_vdec_piece sample_comm_vdec_handle_send_stream_mode(const uint8_t* buf, int32_t read_len,
                                                           const vdec_thread_param* param,
                                                           uint64_t used_bytes);

void sample_comm_vdec_cmd_vo_ctrl_pause(uint32_t chn_num);
void sample_comm_vdec_cmd_vo_ctrl_resume(uint32_t chn_num);
void sample_comm_vdec_cmd_ctrl_step(uint32_t chn_num, int32_t paused);
void sample_comm_vdec_cmd_ctrl_pause(uint32_t chn_num, vdec_thread_param* param, uint32_t param_num,
                                     uint32_t thread_num, int32_t* paused);
void sample_comm_vdec_cmd_ctrl_resume(uint32_t chn_num, vdec_thread_param* param,
                                      uint32_t param_num, uint32_t thread_num, int32_t* paused);
void sample_comm_vdec_cmd_ctrl_add(void);
void sample_comm_vdec_cmd_ctrl_sub(void);
void sample_comm_vdec_cmd_not_circle_send(uint32_t chn_num, vdec_thread_param* param,
                                          pthread_t* thread, uint32_t param_num,
                                          uint32_t thread_num);
void sample_comm_vdec_print_chn_status(int32_t chn, qv_vdec_chn_status status);

#ifdef __cplusplus
}
#endif

#endif
