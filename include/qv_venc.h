/* Video encoder of the media interface: channels, their stream buffers and encoded frames. */
#ifndef QV_VENC_H
#define QV_VENC_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VENC_MAX_CHN_NUM 128
#define VENC_MAX_SSE_NUM 8
#define VENC_MAX_PACK_INFO_NUM 8

/* ---- Channel attributes ---- */

typedef struct {
  uint32_t codec_word; /* first word of the H.264/H.265 part */
  uint32_t aux_word;   /* second word */
  uint32_t reserved[5];
} qv_venc_attr_h26x;

typedef struct {
  uint32_t dcf_flag; /* first word of the JPEG part */
  uint32_t reserved[6];
} qv_venc_attr_jpeg;

typedef struct {
  uint32_t payload_type; /* qv_payload_type */
  uint32_t max_pic_width;
  uint32_t max_pic_height;
  uint32_t buf_size; /* stream buffer size in bytes */
  uint32_t profile;
  uint32_t by_frame; /* the mode flag */
  uint32_t pic_width;
  uint32_t pic_height;
  union {
    qv_venc_attr_h26x h264;
    qv_venc_attr_h26x h265;
    qv_venc_attr_jpeg jpeg;
    qv_venc_attr_jpeg mjpeg;
    uint32_t words[7];
  } codec;
} qv_venc_attr;

typedef enum {
  QV_VENC_RC_MODE_H264CBR = 1,
  QV_VENC_RC_MODE_H264VBR = 2,
  QV_VENC_RC_MODE_H264AVBR = 3,
  QV_VENC_RC_MODE_H264QVBR = 4,
  QV_VENC_RC_MODE_H264CVBR = 5,
  QV_VENC_RC_MODE_H264FIXQP = 6,
  QV_VENC_RC_MODE_H264QPMAP = 7,
  QV_VENC_RC_MODE_MJPEGCBR = 8,
  QV_VENC_RC_MODE_MJPEGVBR = 9,
  QV_VENC_RC_MODE_MJPEGFIXQP = 10,
  QV_VENC_RC_MODE_H265CBR = 11,
  QV_VENC_RC_MODE_H265VBR = 12,
  QV_VENC_RC_MODE_H265AVBR = 13,
  QV_VENC_RC_MODE_H265QVBR = 14,
  QV_VENC_RC_MODE_H265CVBR = 15,
  QV_VENC_RC_MODE_H265FIXQP = 16,
  QV_VENC_RC_MODE_H265QPMAP = 17,
} qv_venc_rc_mode;

/* Constant, variable, AVBR and quality-variable bit rate of H.264 and H.265. */
typedef struct {
  uint32_t gop;
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t bit_rate; /* kbit/s */
} qv_venc_rc_h26x_br;

typedef struct {
  uint32_t gop;
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t max_bit_rate;
  uint32_t short_term_stat_time;
  uint32_t long_term_stat_time;
  uint32_t long_term_max_bit_rate;
  uint32_t long_term_min_bit_rate;
} qv_venc_rc_h26x_cvbr;

typedef struct {
  uint32_t gop;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t i_qp;
  uint32_t p_qp;
  uint32_t b_qp;
} qv_venc_rc_h26x_fixqp;

typedef struct {
  uint32_t gop;
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t qpmap_mode;
} qv_venc_rc_h26x_qpmap;

typedef struct {
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t bit_rate; /* kbit/s */
} qv_venc_rc_mjpeg_br;

typedef struct {
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t qfactor;
} qv_venc_rc_mjpeg_fixqp;

typedef struct {
  uint32_t rc_mode; /* qv_venc_rc_mode */
  union {
    qv_venc_rc_h26x_br h264_cbr, h264_vbr, h264_avbr, h264_qvbr;
    qv_venc_rc_h26x_cvbr h264_cvbr;
    qv_venc_rc_h26x_fixqp h264_fixqp;
    qv_venc_rc_h26x_qpmap h264_qpmap;
    qv_venc_rc_h26x_br h265_cbr, h265_vbr, h265_avbr, h265_qvbr;
    qv_venc_rc_h26x_cvbr h265_cvbr;
    qv_venc_rc_h26x_fixqp h265_fixqp;
    qv_venc_rc_h26x_qpmap h265_qpmap;
    qv_venc_rc_mjpeg_br mjpeg_cbr, mjpeg_vbr;
    qv_venc_rc_mjpeg_fixqp mjpeg_fixqp;
    uint32_t words[9];
  } mode;
} qv_venc_rc_attr;

typedef enum {
  QV_VENC_GOPMODE_NORMALP = 0,
  QV_VENC_GOPMODE_DUALP = 1,
  QV_VENC_GOPMODE_SMARTP = 2,
  QV_VENC_GOPMODE_BIPREDB = 4,
} qv_venc_gop_mode;

typedef struct {
  uint32_t gop_mode; /* qv_venc_gop_mode */
  union {
    struct {
      int32_t ip_qp_delta;
    } normal_p;
    struct {
      uint32_t sp_interval;
      int32_t sp_qp_delta;
      int32_t ip_qp_delta;
    } dual_p;
    struct {
      uint32_t bg_interval;
      int32_t bg_qp_delta;
      int32_t vi_qp_delta;
    } smart_p;
    struct {
      uint32_t b_frm_num;
      int32_t b_qp_delta;
      int32_t ip_qp_delta;
    } bipred_b;
    int32_t words[3];
  } mode;
} qv_venc_gop_attr;

typedef struct {
  qv_venc_attr venc_attr;
  qv_venc_rc_attr rc_attr;
  qv_venc_gop_attr gop_attr;
} qv_venc_chn_attr;

/* Advanced rate-control parameters: only the driver interprets them. */
typedef struct {
  uint32_t words[20];
  int32_t max_reencode_times; /* byte 236 of the record */
  uint32_t more[8];
} qv_venc_rc_param_cbr;

typedef struct {
  uint32_t words[17];
  int32_t max_reencode_times; /* byte 224 of the record */
  uint32_t more[11];
} qv_venc_rc_param_vbr;

typedef struct {
  uint32_t threshold_i[12];
  uint32_t threshold_p[12];
  uint32_t threshold_b[12];
  uint32_t direction;
  uint32_t row_qp_delta;
  int32_t first_frame_start_qp;
  union {
    qv_venc_rc_param_cbr cbr;
    qv_venc_rc_param_vbr vbr;
    uint32_t words[29];
  } mode;
} qv_venc_rc_param;

/* The single word of the start command: pictures to receive, -1 without limit. */
typedef struct {
  int32_t recv_pic_num;
} qv_venc_recv_pic_param;

/* ---- Encoded frames ---- */

typedef struct {
  uint32_t pack_type;
  uint32_t pack_offset;
  uint32_t pack_len;
} qv_venc_pack_info;

/* One packet of an encoded frame. The payload is the bytes from addr + offset to addr + len. */
typedef struct {
  uint32_t phys_addr;
  uint8_t* addr; /* inside the process's mapping of the stream buffer, or null */
  uint32_t len;
  uint32_t reserved;
  uint64_t pts;
  uint32_t frame_end;
  uint32_t data_type; /* NAL unit type, or the JPEG pack type */
  uint32_t offset;
  uint32_t data_num;
  qv_venc_pack_info pack_info[VENC_MAX_PACK_INFO_NUM];
} qv_venc_pack;

typedef struct {
  uint32_t valid; /* 1 = valid */
  uint32_t reserved;
  uint64_t sse;
} qv_venc_sse_info;

/* Codec-specific stream information; it starts at byte 16 of qv_venc_stream on every ABI. */
typedef struct {
  uint32_t pic_bytes;
  uint32_t ref_type;
  uint32_t update_attr_cnt;
  uint32_t start_qp;
  uint32_t mean_qp;
  uint32_t is_p_skip;
  uint32_t residual_bits;
  uint32_t head_bits;
  uint32_t madi;
  uint32_t madp;
  uint32_t reserved0[8];
  double psnr; /* dB, written by the library for H.264 and H.265 */
  uint32_t pix_num;
  uint32_t reserved1;
  uint64_t sse;
  qv_venc_sse_info sse_info[VENC_MAX_SSE_NUM];
  uint32_t reserved2[54];
} qv_venc_stream_info;

typedef struct {
  qv_venc_pack* pack; /* the caller's packet array */
  uint32_t pack_count;
  uint32_t seq;
  qv_venc_stream_info info;
} qv_venc_stream;

typedef struct {
  uint32_t left_pics;
  uint32_t left_stream_bytes;
  uint32_t left_stream_frames;
  uint32_t cur_packs; /* packets of the next frame */
  uint32_t left_recv_pics;
  uint32_t left_enc_pics;
  uint32_t jpeg_snap_end;
  uint32_t reserved; /* not written by the library */
  uint32_t stream_words[12];
  uint64_t sse;
  uint32_t pix_num;
  uint32_t reserved1;
  double psnr;
} qv_venc_chn_status;

typedef struct {
  uint32_t phys_addr;
  uint8_t* user_addr; /* start of the buffer inside the process's mapping, null when not mapped */
  uint64_t buf_size;
} qv_venc_stream_buf_info;

/* ---- Channels and stream-buffer mapping ---- */

QV_MPI_API(qv_err_code, venc_create_chn, (int32_t chn, const qv_venc_chn_attr* attr));
QV_MPI_API(qv_err_code, venc_destroy_chn, (int32_t chn));
QV_MPI_API(qv_err_code, venc_start_chn, (int32_t chn, const qv_venc_recv_pic_param* param));
QV_MPI_API(qv_err_code, venc_stop_chn, (int32_t chn));
QV_MPI_API(qv_err_code, venc_reset_chn, (int32_t chn));
QV_MPI_API(qv_err_code, venc_request_idr, (int32_t chn, int32_t instant));
QV_MPI_API(qv_err_code, venc_get_chn_attr, (int32_t chn, qv_venc_chn_attr* attr));
QV_MPI_API(qv_err_code, venc_set_chn_attr, (int32_t chn, const qv_venc_chn_attr* attr));
QV_MPI_API(qv_err_code, venc_get_rc_param, (int32_t chn, qv_venc_rc_param* param));
QV_MPI_API(qv_err_code, venc_set_rc_param, (int32_t chn, const qv_venc_rc_param* param));
/* The channel's descriptor for select, or the failing check's code (negative). */
QV_MPI_API(int32_t, venc_get_fd, (int32_t chn));
QV_MPI_API(qv_err_code, venc_close_fd, (int32_t chn));
QV_MPI_API(qv_err_code, venc_get_stream_buf_info, (int32_t chn, qv_venc_stream_buf_info* info));

/* ---- Stream retrieval, release and status ---- */

QV_MPI_API(qv_err_code, venc_get_stream, (int32_t chn, qv_venc_stream* stream, int32_t milli_sec));
QV_MPI_API(qv_err_code, venc_release_stream, (int32_t chn, qv_venc_stream* stream));
QV_MPI_API(qv_err_code, venc_query_status, (int32_t chn, qv_venc_chn_status* status));
QV_MPI_API(qv_err_code, venc_insert_user_data, (int32_t chn, const uint8_t* data, uint32_t len));

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(qv_venc_attr) == 60);
static_assert(sizeof(qv_venc_rc_attr) == 40);
static_assert(sizeof(qv_venc_gop_attr) == 16);
static_assert(sizeof(qv_venc_chn_attr) == 116);
static_assert(sizeof(qv_venc_rc_param) == 272);
static_assert(offsetof(qv_venc_rc_param, mode.cbr.max_reencode_times) == 236);
static_assert(offsetof(qv_venc_rc_param, mode.vbr.max_reencode_times) == 224);
static_assert(sizeof(qv_venc_recv_pic_param) == 4);
static_assert(sizeof(qv_venc_chn_status) == 104);
static_assert(offsetof(qv_venc_chn_status, cur_packs) == 12);
static_assert(offsetof(qv_venc_chn_status, sse) == 80);
static_assert(offsetof(qv_venc_chn_status, pix_num) == 88);
static_assert(offsetof(qv_venc_chn_status, psnr) == 96);
/* The stream information sits at the same offsets on every ABI. */
static_assert(offsetof(qv_venc_stream, info) == 16);
static_assert(offsetof(qv_venc_stream, info.psnr) == 88);
static_assert(offsetof(qv_venc_stream, info.pix_num) == 96);
static_assert(offsetof(qv_venc_stream, info.sse) == 104);
static_assert(offsetof(qv_venc_stream, info.sse_info) == 112);
static_assert(sizeof(qv_venc_stream) == 456);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(offsetof(qv_venc_stream, pack_count) == 4);
static_assert(sizeof(qv_venc_pack) == 136);
static_assert(offsetof(qv_venc_pack, addr) == 4);
static_assert(offsetof(qv_venc_pack, len) == 8);
static_assert(offsetof(qv_venc_pack, offset) == 32);
static_assert(sizeof(qv_venc_stream_buf_info) == 16);
#endif
#endif

#endif
