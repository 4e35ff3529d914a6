/* Video encoder of the media interface: channels, their stream buffers and encoded frames. */
#ifndef QV_VENC_H
#define QV_VENC_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel numbers are passed below as a signed chn, so a range check has to cover both ends.
   Counted from 0, this limit makes 127 the last number. */
#define VENC_MAX_CHN_NUM 128
/* Sizes the sse_info array of the stream information and also bounds the index of qv_venc_sse_rgn.
   Eight entries of 16 bytes fill bytes 112 to 239 of qv_venc_stream, so a new value moves the
   fields behind them and breaks the size checks at the end. */
#define VENC_MAX_SSE_NUM 8
/* At 12 bytes an entry, these eight take 96 of the 136 bytes a packet has on a 32-bit ABI.
   Changing the limit changes the stride of the caller's packet array. */
#define VENC_MAX_PACK_INFO_NUM 8

/* ---- Channel attributes ---- */

typedef struct {
  uint32_t codec_word; /* first word of the H.264/H.265 part */
  uint32_t aux_word;   /* second word */
  uint32_t reserved[5];
} qv_venc_attr_h26x;

/* One named word and six reserved ones make 28 bytes, the same as the H.264/H.265 part, so the
   size of the union in qv_venc_attr does not depend on the codec. */
typedef struct {
  uint32_t dcf_flag; /* first word of the JPEG part */
  uint32_t reserved[6];
} qv_venc_attr_jpeg;

/* Eight common words are followed by seven codec words: 32 + 28 = 60 bytes, as asserted at the
   end. There is no pointer and no 64-bit field, so the layout is the same on 32-bit and 64-bit
   ABIs. */
typedef struct {
  uint32_t payload_type; /* qv_payload_type */
  uint32_t max_pic_width;
  uint32_t max_pic_height;
  uint32_t buf_size; /* stream buffer size in bytes */
  uint32_t profile;
  uint32_t by_frame; /* the mode flag */
  uint32_t pic_width;
  uint32_t pic_height;
  /* The members share the same 28 bytes and payload_type tells which one applies. Filling a second
     member overwrites the first; words reaches the same bytes without knowing the codec. */
  union {
    qv_venc_attr_h26x h264;
    qv_venc_attr_h26x h265;
    qv_venc_attr_jpeg jpeg;
    qv_venc_attr_jpeg mjpeg;
    uint32_t words[7];
  } codec;
} qv_venc_attr;

/* The numbers run in three blocks: 1 to 7 for H.264, 8 to 10 for MJPEG and 11 to 17 for H.265. An
   H.265 mode is its H.264 counterpart plus 10, for example CVBR 5 and 15. Zero names no mode, so a
   zeroed qv_venc_rc_attr still needs one set. */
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

/* With nine words this is the longest of the rate-control records and so fixes the size of the
   union in qv_venc_rc_attr. Its first four words match those of qv_venc_rc_h26x_br, and the fifth
   is a maximum instead of a plain bit rate. */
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

/* There is no stat_time here, so the frame rates sit one word earlier than in the bit-rate
   records: src_frame_rate is at byte 4 instead of byte 8. Reading this record through another
   union member would therefore mix up the fields. */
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

/* The MJPEG records have no gop word, so stat_time comes first here. Code that handles H.264,
   H.265 and MJPEG alike must pick the member by mode before it touches the frame rates. */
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

/* rc_mode selects the union member that holds the values. Set both together: after a change of
   mode the old words stay in place and would be read with the new member's meaning, as when a gop
   of 50 becomes an MJPEG stat_time of 50. */
typedef struct {
  uint32_t rc_mode; /* qv_venc_rc_mode */
  union {
    /* These four modes share one record type, so a change among them leaves each value in its
       place. The H.265 members use the same types as their H.264 counterparts. */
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
    /* Nine words equal the longest member, qv_venc_rc_h26x_cvbr. A longer member would push
       gop_attr back in qv_venc_chn_attr and fail the check for 40 bytes. */
    uint32_t words[9];
  } mode;
} qv_venc_rc_attr;

/* The values are not consecutive: 3 has no name here. A check of the form "at most 4" would let it
   pass, and a table indexed by mode needs five entries. */
typedef enum {
  QV_VENC_GOPMODE_NORMALP = 0,
  QV_VENC_GOPMODE_DUALP = 1,
  QV_VENC_GOPMODE_SMARTP = 2,
  QV_VENC_GOPMODE_BIPREDB = 4,
} qv_venc_gop_mode;

/* gop_mode selects the member. The position of ip_qp_delta depends on it: word 0 in normal_p but
   word 2 in dual_p and bipred_b, while smart_p has none. The deltas are signed, the intervals and
   the B-frame count are not. */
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

/* The three parts lie back to back at bytes 0, 60 and 100 and make 116 bytes. Growing one part
   shifts those after it. */
typedef struct {
  qv_venc_attr venc_attr;
  qv_venc_rc_attr rc_attr;
  qv_venc_gop_attr gop_attr;
} qv_venc_chn_attr;

/* Advanced rate-control parameters: only the driver interprets them. */
typedef struct {
  /* The 20 words put max_reencode_times at 156 + 80 = byte 236, where 156 is the size of the part
     of qv_venc_rc_param before the union. Naming one of these words must not change their total. */
  uint32_t words[20];
  int32_t max_reencode_times; /* byte 236 of the record */
  uint32_t more[8];
} qv_venc_rc_param_cbr;

/* Here 17 words come first, so the same limit lies at 156 + 68 = byte 224. Together with the 11
   words behind it the record has 29 words, just like the constant bit rate one. */
typedef struct {
  uint32_t words[17];
  int32_t max_reencode_times; /* byte 224 of the record */
  uint32_t more[11];
} qv_venc_rc_param_vbr;

/* The three threshold tables and three further words take 39 words, or 156 bytes, before the mode
   part starts. That start is the base of the two byte offsets asserted at the end. */
typedef struct {
  uint32_t threshold_i[12];
  uint32_t threshold_p[12];
  uint32_t threshold_b[12];
  uint32_t direction;
  uint32_t row_qp_delta;
  int32_t first_frame_start_qp;
  /* This record has no field that tells which member is in use; it follows from the rc_mode in the
     channel's attributes. Taking the wrong one puts max_reencode_times 12 bytes off, at 224
     instead of 236 or the reverse. */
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
  /* A physical address, kept in 32 bits even on a 64-bit ABI. It is not a pointer the process can
     follow; addr serves for that. */
  uint32_t phys_addr;
  /* The pointer's width moves the fields behind it: len is at byte 8 on a 32-bit ABI and at byte
     16 on a 64-bit one. Test for null before reading the payload. */
  uint8_t* addr; /* inside the process's mapping of the stream buffer, or null */
  /* Counted from addr, so it includes the skipped bytes at the front. The payload has len - offset
     bytes: with len 1000 and offset 64, it is the 936 bytes starting at addr + 64. */
  uint32_t len;
  uint32_t reserved;
  uint64_t pts;
  uint32_t frame_end;
  /* The number has to be read together with the channel's codec. An IDR slice is type 5 in H.264
     but 19 or 20 in H.265. */
  uint32_t data_type; /* NAL unit type, or the JPEG pack type */
  uint32_t offset;
  uint32_t data_num;
  qv_venc_pack_info pack_info[VENC_MAX_PACK_INFO_NUM];
} qv_venc_pack;

/* The reserved word keeps sse at byte 8, so an entry takes 16 bytes without hidden padding. Check
   valid before using sse, since a sum of 0 is also a possible result. */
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
  /* Ten named and eight reserved words put this at byte 72, a multiple of 8, so the compiler adds
     no padding. Seen from the start of qv_venc_stream it is byte 16 + 72 = 88. */
  double psnr; /* dB, written by the library for H.264 and H.265 */
  uint32_t pix_num;
  uint32_t reserved1;
  uint64_t sse;
  qv_venc_sse_info sse_info[VENC_MAX_SSE_NUM];
  /* Brings the record to 440 bytes and qv_venc_stream to 456. A field added by taking words from
     here has to shorten this array by the same amount. */
  uint32_t reserved2[54];
} qv_venc_stream_info;

/* On a 64-bit ABI the pointer and two words fill 16 bytes. On a 32-bit one they fill 12, and the
   8-byte alignment of info adds the other 4, which is why info starts at byte 16 on both. */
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
  /* Lets the caller size the packet array for the next venc_get_stream: query the status, provide
     at least this many qv_venc_pack entries, then fetch the frame. */
  uint32_t cur_packs; /* packets of the next frame */
  uint32_t left_recv_pics;
  uint32_t left_enc_pics;
  uint32_t jpeg_snap_end;
  uint32_t reserved; /* not written by the library */
  uint32_t stream_words[12];
  uint64_t sse;
  uint32_t pix_num;
  /* Fills the gap after pix_num, so that psnr falls on byte 96 with its 8-byte alignment and the
     padding is explicit. */
  uint32_t reserved1;
  double psnr;
} qv_venc_chn_status;

/* Its size depends on the pointer: 16 bytes on a 32-bit ABI and 24 on a 64-bit one. Only the
   32-bit size is asserted. */
typedef struct {
  uint32_t phys_addr;
  uint8_t* user_addr; /* start of the buffer inside the process's mapping, null when not mapped */
  uint64_t buf_size;
} qv_venc_stream_buf_info;

/* ---- Frame input ---- */

/* A frame with its per-frame side data for the extended send-frame call. */
typedef struct {
  /* The plain frame comes first and takes 184 bytes, so the side data starts there. A change to
     qv_video_frame_info in the common header shows up in the checks of this record. */
  qv_video_frame_info frame;
  /* The side data come as a flag and an address: qpmap_valid with qpmap_phys_addr, and likewise
     for the skip weights and the ROI map. The addresses are physical ones, so a process pointer
     does not belong there. */
  uint32_t qpmap_valid;
  uint32_t skip_weight_valid;
  uint32_t blk_qp; /* block QP, the application uses 30 */
  uint32_t qpmap_phys_addr;
  uint32_t skip_weight_phys_addr;
  uint32_t flag; /* side-data flag word, 1 with QP maps */
  uint32_t roimap_valid;
  uint32_t roimap_phys_addr;
} qv_venc_user_frame_info;

/* ---- Regions of interest and other indexed records ---- */

#define VENC_MAX_ROI_NUM 8
#define VENC_MAX_JPEG_ROI_NUM 16

/* The record carries its own index, which is how venc_set_roi_attr learns the region, having no
   index argument. */
typedef struct {
  uint32_t index; /* 0 .. VENC_MAX_ROI_NUM - 1 */
  uint32_t enable;
  uint32_t abs_qp; /* 1: qp is absolute, 0: relative to the picture's QP */
  /* Signed because it can be an offset. With abs_qp 1, a value of 30 means QP 30; with abs_qp 0
     and a picture QP of 32, a value of -4 means 28. */
  int32_t qp;
  qv_rect rect;
} qv_venc_roi_attr;

/* Uses the same index range as qv_venc_roi_attr but is 88 bytes long instead of 32, so the two
   cannot stand in for each other. */
typedef struct {
  uint32_t index; /* 0 .. VENC_MAX_ROI_NUM - 1 */
  uint32_t words[21];
} qv_venc_roi_attr_ex;

/* Selects a level from 0 to 3 where qv_venc_roi_attr has a QP, and allows 16 regions instead of 8.
   An index of 12 is thus valid here and out of range there. */
typedef struct {
  uint32_t index; /* 0 .. VENC_MAX_JPEG_ROI_NUM - 1 */
  uint32_t enable;
  uint32_t level; /* 0 .. 3 */
  qv_rect rect;
} qv_venc_jpeg_roi_attr;

typedef struct {
  uint32_t index; /* 0 .. VENC_MAX_SSE_NUM - 1 */
  uint32_t enable;
  qv_rect rect;
} qv_venc_sse_rgn;

/* Frame rate of the area outside the regions of interest. */
typedef struct {
  int32_t src_frame_rate;
  int32_t dst_frame_rate;
} qv_venc_roi_bg_frame_rate;

/* ---- Coding parameters (only the driver reads their fields) ---- */

typedef struct {
  uint32_t words[7];
} qv_venc_mod_param;

typedef struct {
  uint32_t enable;
  uint32_t refresh_mode;
  uint32_t refresh_num;
  uint32_t req_i_qp;
} qv_venc_intra_refresh;

/* Suppression of the I-frame pulse. */
typedef struct {
  uint32_t enable;
  int32_t strength0;
  int32_t strength1;
} qv_venc_debreath_effect;

/* Scalable coding: five rows of three bytes, then flags, then one word at byte 24. */
typedef struct {
  /* Fifteen bytes laid out row by row: layer[2][1] is byte 2 * 3 + 1 = 7 of the record. */
  uint8_t layer[5][3];
  /* Nine bytes after the fifteen of layer reach byte 24, where enable is aligned without padding.
     Resizing either array has to keep their sum at 24. */
  uint8_t flags[9];
  uint32_t enable;
} qv_venc_svc_param;

#define VENC_MAX_SVC_RECT_NUM 32

/* Both arrays have room for 32 entries, so count must not exceed VENC_MAX_SVC_RECT_NUM. The full
   664 bytes are part of the record however small count is. */
typedef struct {
  uint32_t count;
  uint32_t base_width;
  uint32_t base_height;
  qv_rect rect[VENC_MAX_SVC_RECT_NUM];
  uint32_t level[VENC_MAX_SVC_RECT_NUM];
  /* The arrays end at byte 652, and the 8-byte alignment of this field leaves 4 bytes of padding
     before it, at 652 to 655. Clear the whole record first if those bytes must have a known value. */
  uint64_t word; /* given by the caller */
} qv_venc_svc_region;

/* The buffer pools a channel takes its pictures from. */
typedef struct {
  qv_vb_pool pic_vb_pool;
  qv_vb_pool pic_info_vb_pool;
} qv_venc_chn_pool;

/* clang-format off */
typedef struct { uint32_t words[1]; } qv_venc_h264_intra_pred;
/* In these word records the array length is the sole statement of the record's size; this one is
   36 * 4 = 144 bytes. Keep the count when giving names to single words. */
typedef struct { uint32_t words[36]; } qv_venc_h264_trans;
typedef struct { uint32_t words[4]; } qv_venc_h264_entropy;
typedef struct { uint32_t words[3]; } qv_venc_h264_dblk;
typedef struct { uint32_t words[7]; } qv_venc_h264_vui;
typedef struct { uint32_t words[1]; } qv_venc_h264_poc;
/* One word longer than the H.264 record of the same purpose. The H.264 and H.265 variants differ
   in size throughout, so a record of one codec must not be cast to the other's. */
typedef struct { uint32_t words[8]; } qv_venc_h265_vui;
typedef struct { uint32_t words[2]; } qv_venc_h265_pu;
typedef struct { uint32_t words[183]; } qv_venc_h265_trans;
typedef struct { uint32_t words[1]; } qv_venc_h265_entropy;
typedef struct { uint32_t words[5]; } qv_venc_h265_dblk;
typedef struct { uint32_t words[2]; } qv_venc_h265_sao;
typedef struct { uint32_t words[51]; } qv_venc_jpeg_param;
/* One word shorter than qv_venc_jpeg_param, 200 bytes against 204, so the two are separate types
   with separate calls. */
typedef struct { uint32_t words[50]; } qv_venc_mjpeg_param;
typedef struct { uint32_t words[3]; } qv_venc_ref_param;
typedef struct { uint32_t words[4]; } qv_venc_frame_lost_strategy;
typedef struct { uint32_t words[5]; } qv_venc_super_frame_strategy;
typedef struct { uint32_t words[11]; } qv_venc_chn_param;
typedef struct { uint32_t words[36]; } qv_venc_fg_protect;
typedef struct { uint32_t words[9]; } qv_venc_cu_pred;
typedef struct { uint32_t words[5]; } qv_venc_skip_bias;
typedef struct { uint32_t words[9]; } qv_venc_hierarchical_qp;
typedef struct { uint32_t words[1]; } qv_venc_rc_adv_param;
typedef struct { uint32_t words[4]; } qv_venc_slice_split;
typedef struct { uint32_t words[1]; } qv_venc_param_set_id;
typedef struct { uint32_t words[3]; } qv_venc_search_window;
typedef struct { uint32_t words[2]; } qv_venc_deblur;
typedef struct { uint32_t words[18]; } qv_venc_md;
/* clang-format on */

/* ---- Channels and stream-buffer mapping ---- */

QV_MPI_API(qv_err_code, venc_create_chn, (int32_t chn, const qv_venc_chn_attr* attr));
/* The parameter list stands in its own parentheses so that its commas do not split it into several
   macro arguments. A new declaration has to keep them. */
QV_MPI_API(qv_err_code, venc_destroy_chn, (int32_t chn));
QV_MPI_API(qv_err_code, venc_start_chn, (int32_t chn, const qv_venc_recv_pic_param* param));
QV_MPI_API(qv_err_code, venc_stop_chn, (int32_t chn));
QV_MPI_API(qv_err_code, venc_reset_chn, (int32_t chn));
QV_MPI_API(qv_err_code, venc_request_idr, (int32_t chn, int32_t instant));
QV_MPI_API(qv_err_code, venc_get_chn_attr, (int32_t chn, qv_venc_chn_attr* attr));
/* Takes the complete attributes. To change one value, read the record with venc_get_chn_attr, edit
   it and pass it back, so that the other fields keep their settings. */
QV_MPI_API(qv_err_code, venc_set_chn_attr, (int32_t chn, const qv_venc_chn_attr* attr));
QV_MPI_API(qv_err_code, venc_get_rc_param, (int32_t chn, qv_venc_rc_param* param));
QV_MPI_API(qv_err_code, venc_set_rc_param, (int32_t chn, const qv_venc_rc_param* param));
/* The channel's descriptor for select, or the failing check's code (negative). */
QV_MPI_API(int32_t, venc_get_fd, (int32_t chn));
/* Once a descriptor from venc_get_fd is closed its number may be reused by the process, so take it
   out of the select set first. */
QV_MPI_API(qv_err_code, venc_close_fd, (int32_t chn));
QV_MPI_API(qv_err_code, venc_get_stream_buf_info, (int32_t chn, qv_venc_stream_buf_info* info));

/* ---- Stream retrieval, release and status ---- */

QV_MPI_API(qv_err_code, venc_get_stream, (int32_t chn, qv_venc_stream* stream, int32_t milli_sec));
/* The packets' addr fields point into the stream buffer and not to private copies, so finish with
   the payload, or copy it, before giving the frame back. */
QV_MPI_API(qv_err_code, venc_release_stream, (int32_t chn, qv_venc_stream* stream));
QV_MPI_API(qv_err_code, venc_query_status, (int32_t chn, qv_venc_chn_status* status));
QV_MPI_API(qv_err_code, venc_insert_user_data, (int32_t chn, const uint8_t* data, uint32_t len));

/* ---- Frame input ---- */

QV_MPI_API(qv_err_code, venc_send_frame,
           (int32_t chn, const qv_video_frame_info* frame, int32_t milli_sec));
QV_MPI_API(qv_err_code, venc_send_frame_ex,
           (int32_t chn, const qv_venc_user_frame_info* frame, int32_t milli_sec));
/* Not supported by the chip: 0xA008800C whatever the arguments. */
QV_MPI_API(qv_err_code, venc_send_multi_frame,
           (int32_t chn, const qv_video_frame_info* frames, uint32_t count, int32_t milli_sec));
/* The record is untyped and no length is passed, so the compiler cannot check that the caller's
   record has the right size. */
QV_MPI_API(qv_err_code, venc_set_chn_config, (int32_t chn, const void* config));
QV_MPI_API(qv_err_code, venc_get_chn_config, (int32_t chn, void* config));

/* ---- Indexed records: the getters write the index into the record's first word ---- */

QV_MPI_API(qv_err_code, venc_get_roi_attr, (int32_t chn, uint32_t index, qv_venc_roi_attr* attr));
/* No index argument: the region is the one named in the record's first word. A record from the
   getter can be edited and passed straight back; to copy it to another region, change index first. */
QV_MPI_API(qv_err_code, venc_set_roi_attr, (int32_t chn, const qv_venc_roi_attr* attr));
QV_MPI_API(qv_err_code, venc_get_roi_attr_ex,
           (int32_t chn, uint32_t index, qv_venc_roi_attr_ex* attr));
QV_MPI_API(qv_err_code, venc_set_roi_attr_ex, (int32_t chn, const qv_venc_roi_attr_ex* attr));
QV_MPI_API(qv_err_code, venc_get_jpeg_roi_attr,
           (int32_t chn, uint32_t index, qv_venc_jpeg_roi_attr* attr));
QV_MPI_API(qv_err_code, venc_set_jpeg_roi_attr, (int32_t chn, const qv_venc_jpeg_roi_attr* attr));
QV_MPI_API(qv_err_code, venc_get_sse_rgn, (int32_t chn, uint32_t index, qv_venc_sse_rgn* rgn));
QV_MPI_API(qv_err_code, venc_set_sse_rgn, (int32_t chn, const qv_venc_sse_rgn* rgn));

/* ---- Module parameters, on a descriptor of their own ---- */

QV_MPI_API(qv_err_code, venc_get_mod_param, (qv_venc_mod_param * param));
/* Without a channel argument, these parameters belong to the encoder module as a whole and not to
   one channel. */
QV_MPI_API(qv_err_code, venc_set_mod_param, (const qv_venc_mod_param* param));

/* ---- Coding parameters: one command each ---- */

QV_MPI_API(qv_err_code, venc_set_roi_bg_frame_rate,
           (int32_t chn, const qv_venc_roi_bg_frame_rate* rate));
QV_MPI_API(qv_err_code, venc_get_roi_bg_frame_rate, (int32_t chn, qv_venc_roi_bg_frame_rate* rate));
QV_MPI_API(qv_err_code, venc_set_h264_intra_pred,
           (int32_t chn, const qv_venc_h264_intra_pred* param));
QV_MPI_API(qv_err_code, venc_get_h264_intra_pred, (int32_t chn, qv_venc_h264_intra_pred* param));
QV_MPI_API(qv_err_code, venc_set_h264_trans, (int32_t chn, const qv_venc_h264_trans* param));
QV_MPI_API(qv_err_code, venc_get_h264_trans, (int32_t chn, qv_venc_h264_trans* param));
QV_MPI_API(qv_err_code, venc_set_h264_entropy, (int32_t chn, const qv_venc_h264_entropy* param));
QV_MPI_API(qv_err_code, venc_get_h264_entropy, (int32_t chn, qv_venc_h264_entropy* param));
QV_MPI_API(qv_err_code, venc_set_h264_dblk, (int32_t chn, const qv_venc_h264_dblk* param));
QV_MPI_API(qv_err_code, venc_get_h264_dblk, (int32_t chn, qv_venc_h264_dblk* param));
QV_MPI_API(qv_err_code, venc_set_h264_vui, (int32_t chn, const qv_venc_h264_vui* param));
QV_MPI_API(qv_err_code, venc_get_h264_vui, (int32_t chn, qv_venc_h264_vui* param));
QV_MPI_API(qv_err_code, venc_set_h264_poc, (int32_t chn, const qv_venc_h264_poc* param));
QV_MPI_API(qv_err_code, venc_get_h264_poc, (int32_t chn, qv_venc_h264_poc* param));
QV_MPI_API(qv_err_code, venc_set_h265_vui, (int32_t chn, const qv_venc_h265_vui* param));
QV_MPI_API(qv_err_code, venc_get_h265_vui, (int32_t chn, qv_venc_h265_vui* param));
QV_MPI_API(qv_err_code, venc_set_jpeg_param, (int32_t chn, const qv_venc_jpeg_param* param));
QV_MPI_API(qv_err_code, venc_get_jpeg_param, (int32_t chn, qv_venc_jpeg_param* param));
QV_MPI_API(qv_err_code, venc_set_mjpeg_param, (int32_t chn, const qv_venc_mjpeg_param* param));
QV_MPI_API(qv_err_code, venc_get_mjpeg_param, (int32_t chn, qv_venc_mjpeg_param* param));
QV_MPI_API(qv_err_code, venc_set_ref_param, (int32_t chn, const qv_venc_ref_param* param));
QV_MPI_API(qv_err_code, venc_get_ref_param, (int32_t chn, qv_venc_ref_param* param));
/* A single integer goes by value in the setter and comes back through a pointer in the getter,
   unlike the record-based calls around it. */
QV_MPI_API(qv_err_code, venc_set_jpeg_dering_level, (int32_t chn, int32_t level));
QV_MPI_API(qv_err_code, venc_get_jpeg_dering_level, (int32_t chn, int32_t* level));
QV_MPI_API(qv_err_code, venc_set_jpeg_enc_mode, (int32_t chn, int32_t mode));
QV_MPI_API(qv_err_code, venc_get_jpeg_enc_mode, (int32_t chn, int32_t* mode));
QV_MPI_API(qv_err_code, venc_set_h265_pu, (int32_t chn, const qv_venc_h265_pu* param));
QV_MPI_API(qv_err_code, venc_get_h265_pu, (int32_t chn, qv_venc_h265_pu* param));
QV_MPI_API(qv_err_code, venc_set_h265_trans, (int32_t chn, const qv_venc_h265_trans* param));
QV_MPI_API(qv_err_code, venc_get_h265_trans, (int32_t chn, qv_venc_h265_trans* param));
QV_MPI_API(qv_err_code, venc_set_h265_entropy, (int32_t chn, const qv_venc_h265_entropy* param));
QV_MPI_API(qv_err_code, venc_get_h265_entropy, (int32_t chn, qv_venc_h265_entropy* param));
QV_MPI_API(qv_err_code, venc_set_h265_dblk, (int32_t chn, const qv_venc_h265_dblk* param));
QV_MPI_API(qv_err_code, venc_get_h265_dblk, (int32_t chn, qv_venc_h265_dblk* param));
QV_MPI_API(qv_err_code, venc_set_h265_sao, (int32_t chn, const qv_venc_h265_sao* param));
QV_MPI_API(qv_err_code, venc_get_h265_sao, (int32_t chn, qv_venc_h265_sao* param));
QV_MPI_API(qv_err_code, venc_set_frame_lost_strategy,
           (int32_t chn, const qv_venc_frame_lost_strategy* param));
QV_MPI_API(qv_err_code, venc_get_frame_lost_strategy,
           (int32_t chn, qv_venc_frame_lost_strategy* param));
QV_MPI_API(qv_err_code, venc_set_super_frame_strategy,
           (int32_t chn, const qv_venc_super_frame_strategy* param));
QV_MPI_API(qv_err_code, venc_get_super_frame_strategy,
           (int32_t chn, qv_venc_super_frame_strategy* param));
QV_MPI_API(qv_err_code, venc_set_intra_refresh, (int32_t chn, const qv_venc_intra_refresh* param));
QV_MPI_API(qv_err_code, venc_get_intra_refresh, (int32_t chn, qv_venc_intra_refresh* param));
QV_MPI_API(qv_err_code, venc_set_scene_mode, (int32_t chn, int32_t mode));
QV_MPI_API(qv_err_code, venc_get_scene_mode, (int32_t chn, int32_t* mode));
QV_MPI_API(qv_err_code, venc_set_chn_param, (int32_t chn, const qv_venc_chn_param* param));
QV_MPI_API(qv_err_code, venc_get_chn_param, (int32_t chn, qv_venc_chn_param* param));
QV_MPI_API(qv_err_code, venc_set_fg_protect, (int32_t chn, const qv_venc_fg_protect* param));
QV_MPI_API(qv_err_code, venc_get_fg_protect, (int32_t chn, qv_venc_fg_protect* param));
QV_MPI_API(qv_err_code, venc_set_debreath_effect,
           (int32_t chn, const qv_venc_debreath_effect* param));
QV_MPI_API(qv_err_code, venc_get_debreath_effect, (int32_t chn, qv_venc_debreath_effect* param));
QV_MPI_API(qv_err_code, venc_set_cu_pred, (int32_t chn, const qv_venc_cu_pred* param));
QV_MPI_API(qv_err_code, venc_get_cu_pred, (int32_t chn, qv_venc_cu_pred* param));
QV_MPI_API(qv_err_code, venc_set_skip_bias, (int32_t chn, const qv_venc_skip_bias* param));
QV_MPI_API(qv_err_code, venc_get_skip_bias, (int32_t chn, qv_venc_skip_bias* param));
QV_MPI_API(qv_err_code, venc_set_hierarchical_qp,
           (int32_t chn, const qv_venc_hierarchical_qp* param));
QV_MPI_API(qv_err_code, venc_get_hierarchical_qp, (int32_t chn, qv_venc_hierarchical_qp* param));
QV_MPI_API(qv_err_code, venc_set_rc_adv_param, (int32_t chn, const qv_venc_rc_adv_param* param));
QV_MPI_API(qv_err_code, venc_get_rc_adv_param, (int32_t chn, qv_venc_rc_adv_param* param));
QV_MPI_API(qv_err_code, venc_set_slice_split, (int32_t chn, const qv_venc_slice_split* param));
QV_MPI_API(qv_err_code, venc_get_slice_split, (int32_t chn, qv_venc_slice_split* param));
QV_MPI_API(qv_err_code, venc_set_param_set_id, (int32_t chn, const qv_venc_param_set_id* param));
QV_MPI_API(qv_err_code, venc_get_param_set_id, (int32_t chn, qv_venc_param_set_id* param));
QV_MPI_API(qv_err_code, venc_set_search_window, (int32_t chn, const qv_venc_search_window* param));
QV_MPI_API(qv_err_code, venc_get_search_window, (int32_t chn, qv_venc_search_window* param));
QV_MPI_API(qv_err_code, venc_set_svc_param, (int32_t chn, const qv_venc_svc_param* param));
QV_MPI_API(qv_err_code, venc_get_svc_param, (int32_t chn, qv_venc_svc_param* param));
/* The driver may answer into the record of these setters. */
QV_MPI_API(qv_err_code, venc_set_deblur, (int32_t chn, qv_venc_deblur* param));
QV_MPI_API(qv_err_code, venc_get_deblur, (int32_t chn, qv_venc_deblur* param));
/* The record is not const, so keep a copy if the values passed in are needed after the call. */
QV_MPI_API(qv_err_code, venc_set_md, (int32_t chn, qv_venc_md* param));
QV_MPI_API(qv_err_code, venc_get_md, (int32_t chn, qv_venc_md* param));

QV_MPI_API(qv_err_code, venc_enable_idr, (int32_t chn, int32_t enable));
QV_MPI_API(qv_err_code, venc_enable_svc, (int32_t chn, int32_t enable));
QV_MPI_API(qv_err_code, venc_send_svc_region, (int32_t chn, const qv_venc_svc_region* region));
QV_MPI_API(qv_err_code, venc_attach_vb_pool, (int32_t chn, const qv_venc_chn_pool* pool));
QV_MPI_API(qv_err_code, venc_detach_vb_pool, (int32_t chn));

#ifdef __cplusplus
}

#include <cstddef>

/* The checks sit inside the C++ branch, so a C source that includes this header does not run them.
   At least one C++ source has to include it for a layout change to stop the build. */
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
/* 16 bytes before info plus 440 of info. The total is the same for 4-byte and 8-byte pointers,
   thanks to the alignment gap described at the record. */
static_assert(sizeof(qv_venc_stream) == 456);
static_assert(sizeof(qv_venc_user_frame_info) == 216);
static_assert(offsetof(qv_venc_user_frame_info, qpmap_valid) == 184);
static_assert(offsetof(qv_venc_user_frame_info, roimap_phys_addr) == 212);
static_assert(sizeof(qv_venc_roi_attr) == 32);
static_assert(sizeof(qv_venc_roi_attr_ex) == 88);
static_assert(sizeof(qv_venc_jpeg_roi_attr) == 28);
static_assert(sizeof(qv_venc_sse_rgn) == 24);
static_assert(sizeof(qv_venc_roi_bg_frame_rate) == 8);
static_assert(sizeof(qv_venc_mod_param) == 28);
static_assert(sizeof(qv_venc_intra_refresh) == 16);
static_assert(sizeof(qv_venc_debreath_effect) == 12);
static_assert(sizeof(qv_venc_svc_param) == 28);
static_assert(offsetof(qv_venc_svc_param, enable) == 24);
static_assert(sizeof(qv_venc_svc_region) == 664);
/* Three words and 32 rectangles of 16 bytes: 12 + 512 = 524. The 128 bytes of level then end at
   652. */
static_assert(offsetof(qv_venc_svc_region, level) == 524);
static_assert(offsetof(qv_venc_svc_region, word) == 656);
static_assert(sizeof(qv_venc_chn_pool) == 8);
#if UINTPTR_MAX == 0xFFFFFFFF
/* These hold only with 4-byte pointers. On a 64-bit ABI pack_count moves to byte 8 and a packet
   grows to 144 bytes, so the checks are limited to 32-bit builds. */
static_assert(offsetof(qv_venc_stream, pack_count) == 4);
static_assert(sizeof(qv_venc_pack) == 136);
static_assert(offsetof(qv_venc_pack, addr) == 4);
static_assert(offsetof(qv_venc_pack, len) == 8);
static_assert(offsetof(qv_venc_pack, offset) == 32);
static_assert(sizeof(qv_venc_stream_buf_info) == 16);
#endif
#endif

#endif
