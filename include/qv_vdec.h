/* Video decoder of the media interface: channels that take H.264, H.265, JPEG or MJPEG streams
 * piece by piece and hand out the decoded pictures, to bound units or to the caller. */
#ifndef QV_VDEC_H
#define QV_VDEC_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_VDEC_MAX_CHN_NUM 128

typedef int32_t qv_vdec_chn;

/* Input modes: pieces of any length, or one whole frame per piece. */
typedef enum {
  QV_VDEC_INPUT_MODE_STREAM = 0,
  QV_VDEC_INPUT_MODE_FRAME = 1,
} qv_vdec_input_mode;

typedef struct {
  uint32_t ref_frame_num;
  uint32_t temporal_mvp_enable;
  uint32_t tmv_buf_size;
} qv_vdec_attr_video;

typedef struct {
  uint32_t type; /* qv_payload_type */
  uint32_t mode; /* qv_vdec_input_mode */
  uint32_t width;
  uint32_t height;
  uint32_t stream_buf_size;
  uint32_t frame_buf_size;
  uint32_t frame_buf_cnt;
  union {
    qv_vdec_attr_video video;
    uint32_t words[3];
  } codec;
} qv_vdec_chn_attr;

/* One piece of stream. A piece with the end-of-stream flag (it may be empty) makes the decoder
 * hand out every picture it still holds. */
typedef struct {
  uint32_t end_of_frame;
  uint32_t end_of_stream;
  uint32_t display;
  uint32_t reserved0;
  uint64_t pts;
  uint32_t len;
  const uint8_t* addr;
  uint32_t reserved1[2];
} qv_vdec_stream;

typedef struct {
  uint32_t type; /* qv_payload_type */
  uint32_t left_bytes;
  uint32_t left_frames;
  uint32_t left_pics;
  uint32_t start;
  uint32_t recv_frames;
  uint32_t decode_frames;
  uint32_t pic_size_err_set;
  uint32_t set_pic_size_err;
  uint32_t ref_err_set;
  uint32_t pic_buf_size_err_set;
  uint32_t format_err;
  uint32_t stream_unsprt;
  uint32_t pack_err;
  uint32_t reserved[6];
} qv_vdec_chn_status;

typedef struct {
  int32_t dec_mode;
  int32_t low_delay;
  int32_t reserved;
  int32_t output_order;
} qv_vdec_param_video;

typedef struct {
  int32_t word_a;
  int32_t word_b;
} qv_vdec_param_picture;

typedef struct {
  uint32_t type; /* qv_payload_type */
  int32_t display_frame_num;
  union {
    qv_vdec_param_video video;
    qv_vdec_param_picture picture;
    uint32_t words[8];
  } codec;
} qv_vdec_chn_param;

/* Module parameters; vb_source 1 takes pictures from the decoder's module pools. */
typedef struct {
  uint32_t vb_source;
  uint32_t mini_buf_mode;
  uint32_t parallel_mode;
  uint32_t words[8];
} qv_vdec_mod_param;

/* The driver's records that the library passes on unchanged. */
typedef struct {
  uint32_t type; /* qv_payload_type */
  uint32_t max_slice_num;
  uint32_t max_sps_num;
  uint32_t max_pps_num;
  uint32_t reserved;
} qv_vdec_protocol_param;

typedef struct {
  qv_vb_pool pic_vb_pool;
  qv_vb_pool tmv_vb_pool;
} qv_vdec_chn_pool;

typedef struct {
  uint32_t enable;
  uint32_t max_user_data_len;
} qv_vdec_user_data_attr;

typedef struct {
  uint32_t enable;
  uint32_t line_cnt;
  uint32_t reserved;
} qv_vdec_low_delay_attr;

/* What a decoded picture came with beside its frame record. */
typedef struct {
  uint32_t frame_type; /* 1 intra, 2 predicted, 3 bi-predicted, 0 unknown */
  uint32_t error;      /* 1 when the decoder concealed errors in the picture */
  uint64_t pts;
} qv_vdec_supplement;

/* User data lent by the driver (the payload of SEI units, for one). */
typedef struct {
  uint32_t phys_addr;
  uint32_t len;
  uint32_t valid;
  uint8_t* user_addr; /* filled by the library */
} qv_vdec_user_data;

QV_MPI_API(qv_err_code, vdec_create_chn, (qv_vdec_chn chn, const qv_vdec_chn_attr* attr));
QV_MPI_API(qv_err_code, vdec_destroy_chn, (qv_vdec_chn chn));
QV_MPI_API(qv_err_code, vdec_set_chn_attr, (qv_vdec_chn chn, const qv_vdec_chn_attr* attr));
QV_MPI_API(qv_err_code, vdec_get_chn_attr, (qv_vdec_chn chn, qv_vdec_chn_attr* attr));
QV_MPI_API(qv_err_code, vdec_query_status, (qv_vdec_chn chn, qv_vdec_chn_status* status));
QV_MPI_API(qv_err_code, vdec_send_stream,
           (qv_vdec_chn chn, const qv_vdec_stream* stream, int32_t milli_sec));
QV_MPI_API(qv_err_code, vdec_start_recv_stream, (qv_vdec_chn chn));
QV_MPI_API(qv_err_code, vdec_stop_recv_stream, (qv_vdec_chn chn));
QV_MPI_API(qv_err_code, vdec_reset_chn, (qv_vdec_chn chn));
QV_MPI_API(qv_err_code, vdec_set_chn_param, (qv_vdec_chn chn, const qv_vdec_chn_param* param));
QV_MPI_API(qv_err_code, vdec_get_chn_param, (qv_vdec_chn chn, qv_vdec_chn_param* param));
QV_MPI_API(qv_err_code, vdec_set_protocol_param,
           (qv_vdec_chn chn, const qv_vdec_protocol_param* param));
QV_MPI_API(qv_err_code, vdec_get_protocol_param, (qv_vdec_chn chn, qv_vdec_protocol_param* param));
QV_MPI_API(qv_err_code, vdec_get_user_data,
           (qv_vdec_chn chn, qv_vdec_user_data* data, int32_t milli_sec));
QV_MPI_API(qv_err_code, vdec_release_user_data, (qv_vdec_chn chn, const qv_vdec_user_data* data));
QV_MPI_API(qv_err_code, vdec_get_frame,
           (qv_vdec_chn chn, qv_video_frame_info* frame, qv_vdec_supplement* supplement,
            int32_t milli_sec));
QV_MPI_API(qv_err_code, vdec_release_frame, (qv_vdec_chn chn, const qv_video_frame_info* frame));
QV_MPI_API(qv_err_code, vdec_set_user_pic, (qv_vdec_chn chn, const qv_video_frame_info* pic));
QV_MPI_API(qv_err_code, vdec_enable_user_pic, (qv_vdec_chn chn, int32_t instant));
QV_MPI_API(qv_err_code, vdec_disable_user_pic, (qv_vdec_chn chn));
QV_MPI_API(qv_err_code, vdec_set_rotation, (qv_vdec_chn chn, int32_t rotation));
QV_MPI_API(qv_err_code, vdec_get_rotation, (qv_vdec_chn chn, int32_t* rotation));
QV_MPI_API(qv_err_code, vdec_set_display_mode, (qv_vdec_chn chn, int32_t display_mode));
QV_MPI_API(qv_err_code, vdec_get_display_mode, (qv_vdec_chn chn, int32_t* display_mode));
QV_MPI_API(qv_err_code, vdec_attach_vb_pool, (qv_vdec_chn chn, const qv_vdec_chn_pool* pool));
QV_MPI_API(qv_err_code, vdec_detach_vb_pool, (qv_vdec_chn chn));
QV_MPI_API(qv_err_code, vdec_set_mod_param, (const qv_vdec_mod_param* param));
QV_MPI_API(qv_err_code, vdec_get_mod_param, (qv_vdec_mod_param * param));
QV_MPI_API(qv_err_code, vdec_set_user_data_attr,
           (qv_vdec_chn chn, const qv_vdec_user_data_attr* attr));
QV_MPI_API(qv_err_code, vdec_get_user_data_attr, (qv_vdec_chn chn, qv_vdec_user_data_attr* attr));
QV_MPI_API(qv_err_code, vdec_set_low_delay_attr,
           (qv_vdec_chn chn, const qv_vdec_low_delay_attr* attr));
QV_MPI_API(qv_err_code, vdec_get_low_delay_attr, (qv_vdec_chn chn, qv_vdec_low_delay_attr* attr));
QV_MPI_API(int32_t, vdec_get_fd, (qv_vdec_chn chn));
QV_MPI_API(qv_err_code, vdec_close_fd, (qv_vdec_chn chn));

#ifdef __cplusplus
}

static_assert(sizeof(qv_vdec_chn_attr) == 40);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_vdec_stream) == 40);
static_assert(offsetof(qv_vdec_stream, pts) == 16);
static_assert(offsetof(qv_vdec_stream, addr) == 28);
static_assert(sizeof(qv_vdec_user_data) == 16);
#endif
static_assert(sizeof(qv_vdec_chn_status) == 80);
static_assert(sizeof(qv_vdec_chn_param) == 40);
static_assert(sizeof(qv_vdec_mod_param) == 44);
static_assert(sizeof(qv_vdec_protocol_param) == 20);
static_assert(sizeof(qv_vdec_chn_pool) == 8);
static_assert(sizeof(qv_vdec_user_data_attr) == 8);
static_assert(sizeof(qv_vdec_low_delay_attr) == 12);
#endif

#endif
