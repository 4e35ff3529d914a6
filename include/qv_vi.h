/* Video input of the media interface: four input ports (devices) and sixteen channels. */
#ifndef QV_VI_H
#define QV_VI_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ports and channels are counted separately: with these limits a port number runs from 0 to 3 and
   a channel number from 0 to 15. */
#define QV_VI_MAX_DEV_NUM 4
#define QV_VI_MAX_CHN_NUM 16

/* Both names are aliases of the same signed integer, so the compiler accepts a port where a
   channel is expected. Being signed, the numbers also need a check against negative values. */
typedef int32_t qv_vi_dev;
typedef int32_t qv_vi_chn;

/* Port attributes. */
typedef struct {
  uint32_t intf_mode;
  uint32_t work_mode;
  uint32_t comp_mask[2];
  uint32_t scan_mode;
  uint32_t data_seq;
  uint32_t reserved[17];
} qv_vi_dev_attr;

/* Extended port attributes, kept by the driver as given. */
typedef struct {
  uint32_t word[27];
} qv_vi_dev_attr_ex;

/* Main and minor channel attributes. A frame rate of -1 on either side means every frame. */
typedef struct {
  qv_rect capture_rect;
  qv_size dest_size;
  uint32_t capture_sel;
  uint32_t scan_mode;
  /* At byte 32: the rectangle takes 16 bytes, the size 8, and two words follow. The check at the
     end guards this offset. */
  uint32_t pixel_format; /* qv_pixel_format */
  uint32_t compress_mode;
  uint32_t mirror;
  uint32_t flip;
  /* Signed to make room for -1. Test both rates for it before calculating a ratio from them. */
  int32_t src_frame_rate;
  int32_t dst_frame_rate;
} qv_vi_chn_attr;

/* Module parameters, read, changed and written back whole. */
typedef struct {
  uint32_t word[11];
} qv_vi_mod_param;

/* Ties a channel to a port and a way on that port. The channel itself is not in the record but
   comes as the chn argument of vi_bind_chn. */
typedef struct {
  qv_vi_dev dev;
  int32_t way;
} qv_vi_chn_bind_attr;

typedef struct {
  uint32_t word[8];
} qv_vi_vbi_attr;

/* A picture the channel sends in place of the captured one while the user picture is on. */
typedef struct {
  uint32_t pic_mode;
  /* Puts the frame at byte 8 without hidden padding; with its 184 bytes the record comes to 192. */
  uint32_t reserved;
  qv_video_frame_info frame;
} qv_vi_user_pic;

/* Channel status: the picture size and the frames seen so far. */
typedef struct {
  uint32_t enabled;
  uint32_t interrupt_count;
  uint32_t frame_rate;
  uint32_t lost_interrupts;
  uint32_t vb_fail;
  uint32_t pic_width;
  uint32_t pic_height;
  uint32_t frames_sent;
  uint32_t frames_dropped;
} qv_vi_chn_stat;

/* Luma of the channel's last frame: the sum of its luma samples and their count. */
typedef struct {
  /* Divide by pixels to get the mean luma: a sum of 8,294,400 over 2,073,600 samples (1920 x 1080)
     gives 4. Check pixels for 0 before dividing. The sum has 64 bits, since 8-bit samples can
     exceed 32 bits beyond about 16.8 million of them. */
  uint64_t luma_sum;
  uint32_t pixels;
  uint32_t frame_number;
} qv_vi_chn_luma;

typedef struct {
  uint32_t word[3];
} qv_vi_skip_mode_ex;

typedef struct {
  uint32_t mode;
  uint32_t value;
} qv_vi_frame_interrupt_attr;

QV_MPI_API(qv_err_code, vi_set_dev_attr, (qv_vi_dev dev, const qv_vi_dev_attr* attr));
QV_MPI_API(qv_err_code, vi_get_dev_attr, (qv_vi_dev dev, qv_vi_dev_attr* attr));
/* Uses a separate 108-byte record, not a longer form of qv_vi_dev_attr, so the two setters cannot
   share a buffer type. */
QV_MPI_API(qv_err_code, vi_set_dev_attr_ex, (qv_vi_dev dev, const qv_vi_dev_attr_ex* attr));
QV_MPI_API(qv_err_code, vi_get_dev_attr_ex, (qv_vi_dev dev, qv_vi_dev_attr_ex* attr));
QV_MPI_API(qv_err_code, vi_enable_dev, (qv_vi_dev dev));
QV_MPI_API(qv_err_code, vi_disable_dev, (qv_vi_dev dev));
QV_MPI_API(qv_err_code, vi_enable_dll_slave, (qv_vi_dev dev));
QV_MPI_API(qv_err_code, vi_disable_dll_slave, (qv_vi_dev dev));

QV_MPI_API(qv_err_code, vi_set_chn_attr, (qv_vi_chn chn, const qv_vi_chn_attr* attr));
QV_MPI_API(qv_err_code, vi_get_chn_attr, (qv_vi_chn chn, qv_vi_chn_attr* attr));
/* Takes the same record type as the main attributes, so the function chosen, not the data, decides
   which set is changed. */
QV_MPI_API(qv_err_code, vi_set_minor_chn_attr, (qv_vi_chn chn, const qv_vi_chn_attr* attr));
QV_MPI_API(qv_err_code, vi_get_minor_chn_attr, (qv_vi_chn chn, qv_vi_chn_attr* attr));
QV_MPI_API(qv_err_code, vi_enable_chn, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_disable_chn, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_enable_chn_interrupt, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_disable_chn_interrupt, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_set_frame_depth, (qv_vi_chn chn, uint32_t depth));
QV_MPI_API(qv_err_code, vi_get_frame_depth, (qv_vi_chn chn, uint32_t* depth));
QV_MPI_API(qv_err_code, vi_set_vbi_attr, (qv_vi_chn chn, const qv_vi_vbi_attr* attr));
QV_MPI_API(qv_err_code, vi_get_vbi_attr, (qv_vi_chn chn, qv_vi_vbi_attr* attr));
QV_MPI_API(qv_err_code, vi_enable_vbi, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_disable_vbi, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_set_vbi_mode, (qv_vi_chn chn, int32_t mode));
QV_MPI_API(qv_err_code, vi_get_vbi_mode, (qv_vi_chn chn, int32_t* mode));
QV_MPI_API(qv_err_code, vi_bind_chn, (qv_vi_chn chn, const qv_vi_chn_bind_attr* attr));
QV_MPI_API(qv_err_code, vi_unbind_chn, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_get_chn_bind, (qv_vi_chn chn, qv_vi_chn_bind_attr* attr));
/* Hands over the picture only; showing it is switched separately by the next two calls. Set the
   picture before enabling it, so that there is one to send. */
QV_MPI_API(qv_err_code, vi_set_user_pic, (qv_vi_chn chn, const qv_vi_user_pic* pic));
QV_MPI_API(qv_err_code, vi_enable_user_pic, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_disable_user_pic, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_query, (qv_vi_chn chn, qv_vi_chn_stat* stat));
QV_MPI_API(qv_err_code, vi_set_rotation, (qv_vi_chn chn, int32_t rotation));
QV_MPI_API(qv_err_code, vi_get_rotation, (qv_vi_chn chn, int32_t* rotation));
QV_MPI_API(qv_err_code, vi_get_chn_luma, (qv_vi_chn chn, qv_vi_chn_luma* luma));
QV_MPI_API(qv_err_code, vi_set_skip_mode, (qv_vi_chn chn, int32_t mode));
QV_MPI_API(qv_err_code, vi_get_skip_mode, (qv_vi_chn chn, int32_t* mode));
QV_MPI_API(qv_err_code, vi_set_skip_mode_ex, (qv_vi_chn chn, const qv_vi_skip_mode_ex* mode));
QV_MPI_API(qv_err_code, vi_get_skip_mode_ex, (qv_vi_chn chn, qv_vi_skip_mode_ex* mode));
QV_MPI_API(qv_err_code, vi_attach_vb_pool, (qv_vi_chn chn, qv_vb_pool pool));
QV_MPI_API(qv_err_code, vi_detach_vb_pool, (qv_vi_chn chn));
/* Names the pool as well as the channel, whereas vi_detach_vb_pool leaves the choice of pool to
   the channel alone. */
QV_MPI_API(qv_err_code, vi_detach_vb_pool_by_pool_id, (qv_vi_chn chn, qv_vb_pool pool));
QV_MPI_API(qv_err_code, vi_set_chn_vb_src, (qv_vi_chn chn, int32_t src));
QV_MPI_API(qv_err_code, vi_get_chn_vb_src, (qv_vi_chn chn, int32_t* src));
QV_MPI_API(qv_err_code, vi_set_frame_interrupt_attr,
           (qv_vi_chn chn, const qv_vi_frame_interrupt_attr* attr));
QV_MPI_API(qv_err_code, vi_get_frame_interrupt_attr,
           (qv_vi_chn chn, qv_vi_frame_interrupt_attr* attr));

QV_MPI_API(qv_err_code, vi_get_frame,
           (qv_vi_chn chn, qv_video_frame_info* frame, int32_t milli_sec));
/* Counterpart of vi_get_frame. Pass the record as it was received, since it is what identifies the
   frame being returned, and do not use the picture afterwards. */
QV_MPI_API(qv_err_code, vi_release_frame, (qv_vi_chn chn, const qv_video_frame_info* frame));
/* The channel's descriptor for select, or the failing check's code. */
QV_MPI_API(int32_t, vi_get_fd, (qv_vi_chn chn));
/* Replaces all eleven words at once, so start from the record vi_get_mod_param returns; a record
   with only the changed word filled in would overwrite the other ten. */
QV_MPI_API(qv_err_code, vi_set_mod_param, (const qv_vi_mod_param* param));
QV_MPI_API(qv_err_code, vi_get_mod_param, (qv_vi_mod_param * param));
/* Takes no channel, unlike venc_close_fd, so a caller cannot use it to close one channel's
   descriptor and keep the others. */
QV_MPI_API(qv_err_code, vi_close_fd, (void));
/* Not supported by the chip. */
QV_MPI_API(qv_err_code, vi_enable_cas_chn, (qv_vi_chn chn));
QV_MPI_API(qv_err_code, vi_disable_cas_chn, (qv_vi_chn chn));

#ifdef __cplusplus
}

/* Six named words and 17 reserved make 23 words, or 92 bytes. A field that takes over reserved
   words must shorten that array to keep the total. */
static_assert(sizeof(qv_vi_dev_attr) == 92);
static_assert(sizeof(qv_vi_dev_attr_ex) == 108);
static_assert(sizeof(qv_vi_chn_attr) == 56);
static_assert(offsetof(qv_vi_chn_attr, dest_size) == 16);
static_assert(offsetof(qv_vi_chn_attr, pixel_format) == 32);
static_assert(offsetof(qv_vi_chn_attr, src_frame_rate) == 48);
static_assert(sizeof(qv_vi_mod_param) == 44);
static_assert(sizeof(qv_vi_chn_bind_attr) == 8);
static_assert(sizeof(qv_vi_vbi_attr) == 32);
/* Also depends on qv_video_frame_info from the common header: a change of its size fails here as
   well as in the encoder's qv_venc_user_frame_info. */
static_assert(sizeof(qv_vi_user_pic) == 192);
static_assert(sizeof(qv_vi_chn_stat) == 36);
static_assert(sizeof(qv_vi_chn_luma) == 16);
static_assert(sizeof(qv_vi_skip_mode_ex) == 12);
static_assert(sizeof(qv_vi_frame_interrupt_attr) == 8);
#endif

#endif
