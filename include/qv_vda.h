/* Video detection of the media interface: motion and occlusion detection on the frames that reach
 * a detection channel. Results live in memory the driver owns; the library maps it once per
 * channel and hands results over with user addresses in them. */
#ifndef QV_VDA_H
#define QV_VDA_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_VDA_MAX_CHN_NUM 128
#define QV_VDA_MAX_WIDTH 960
#define QV_VDA_MAX_HEIGHT 960
#define QV_VDA_OD_RGN_NUM_MAX 4
#define QV_VDA_OD_RESULT_RGN_MAX 16

typedef int32_t qv_vda_chn;

typedef enum {
  QV_VDA_WORK_MODE_MD = 0, /* motion detection */
  QV_VDA_WORK_MODE_OD = 1, /* occlusion detection */
} qv_vda_work_mode;

/* An occlusion-detection region: a rectangle of the picture and its thresholds. The region is
 * occluded when at least area_percent of its macro-blocks are flat (mean deviation of their luma
 * below flat_thresh) for hold_frames frames in a row; it stays so until it is reset. */
typedef struct {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
  uint32_t area_percent;
  uint32_t reserved0;
  uint32_t flat_thresh;
  uint32_t hold_frames;
} qv_vda_od_rgn;

/* Channel attributes (42 words). Motion detection compares each frame with the previous one
 * (ref_mode 0) or with the reference given by update-ref (ref_mode 1) over macro-blocks of
 * 1 << mb_shift pixels; a macro-block whose mean difference times 4 reaches mb_sad_thresh moves,
 * a pixel whose difference exceeds alarm_thresh is an alarm pixel, and touching moving
 * macro-blocks form an object (at most max_obj). */
typedef struct {
  uint32_t work_mode; /* qv_vda_work_mode */
  uint32_t interval;  /* frames per result, at least 1 */
  union {
    struct {
      uint32_t sad_16bit; /* two-byte SAD values (the macro-block sum), else one byte (mean) */
      uint32_t ref_mode;
      uint32_t reserved0[2];
      uint32_t mb_shift;
      uint32_t mb_sad_thresh;
      uint32_t alarm_thresh;
      uint32_t max_obj;
      uint32_t reserved1[30];
    } md;
    struct {
      qv_vda_od_rgn rgn[QV_VDA_OD_RGN_NUM_MAX];
      uint32_t rgn_num;
      uint32_t reserved0[3];
      uint32_t mb_shift;
      uint32_t reserved1;
    } od;
  } u;
  uint32_t width;
  uint32_t height;
} qv_vda_chn_attr;

typedef struct {
  uint32_t recv_pic;     /* 1 while the channel receives pictures */
  uint32_t frames;       /* pictures seen */
  uint32_t results_held; /* results queued for the caller or lent to it */
} qv_vda_chn_stat;

/* One object: the macro-block rectangle, in pixels. */
typedef struct {
  uint16_t upper_left_x;
  uint16_t upper_left_y;
  uint16_t lower_right_x;
  uint16_t lower_right_y;
} qv_vda_obj;

typedef struct {
  uint32_t mb_sad_valid;
  uint32_t stride; /* bytes from one SAD row to the next */
  uint32_t sad_16bit;
  void* sad_data; /* mb_cols x mb_rows values */
  uint32_t obj_valid;
  uint32_t obj_num;
  qv_vda_obj* obj_data;
  uint32_t idx_of_max_obj;
  uint32_t size_of_max_obj; /* in macro-blocks */
  uint32_t size_of_total_obj;
  uint32_t pixel_num_valid;
  uint32_t alarm_pixel_cnt;
  uint32_t reserved0;
  uint32_t mb_cols;
  uint32_t mb_rows;
  uint32_t reserved1[2];
} qv_vda_md_data;

typedef struct {
  uint32_t rgn_num;
  int32_t rgn_occluded[QV_VDA_OD_RESULT_RGN_MAX];
} qv_vda_od_data;

/* A result. Motion results carry the addresses of their SAD and object tables. */
typedef struct {
  uint32_t work_mode; /* qv_vda_work_mode */
  union {
    qv_vda_md_data md;
    qv_vda_od_data od;
  } u;
} qv_vda_data;

QV_MPI_API(qv_err_code, vda_create_chn, (qv_vda_chn chn, const qv_vda_chn_attr* attr));
QV_MPI_API(qv_err_code, vda_destroy_chn, (qv_vda_chn chn));
QV_MPI_API(qv_err_code, vda_get_chn_attr, (qv_vda_chn chn, qv_vda_chn_attr* attr));
QV_MPI_API(qv_err_code, vda_set_chn_attr, (qv_vda_chn chn, const qv_vda_chn_attr* attr));
QV_MPI_API(qv_err_code, vda_start_recv_pic, (qv_vda_chn chn));
QV_MPI_API(qv_err_code, vda_stop_recv_pic, (qv_vda_chn chn));
QV_MPI_API(qv_err_code, vda_get_data, (qv_vda_chn chn, qv_vda_data* data, int32_t milli_sec));
QV_MPI_API(qv_err_code, vda_release_data, (qv_vda_chn chn, const qv_vda_data* data));
QV_MPI_API(qv_err_code, vda_reset_od_rgn, (qv_vda_chn chn, int32_t rgn));
QV_MPI_API(qv_err_code, vda_query, (qv_vda_chn chn, qv_vda_chn_stat* stat));
QV_MPI_API(qv_err_code, vda_update_ref, (qv_vda_chn chn, const qv_video_frame_info* ref));
QV_MPI_API(qv_err_code, vda_send_pic,
           (qv_vda_chn chn, const qv_video_frame_info* frame, int32_t milli_sec));
QV_MPI_API(int32_t, vda_get_fd, (qv_vda_chn chn));

/* Address converters of a channel's result memory; 0 for a channel outside the table or one
 * with nothing mapped. */
uintptr_t vda_phy2_user(qv_vda_chn chn, uint64_t phys);
uint64_t vda_user2_phy(qv_vda_chn chn, uintptr_t user);

#ifdef __cplusplus
}

static_assert(sizeof(qv_vda_chn_attr) == 168);
static_assert(offsetof(qv_vda_chn_attr, width) == 160);
static_assert(sizeof(qv_vda_chn_stat) == 12);
static_assert(sizeof(qv_vda_od_data) == 68);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_vda_data) == 72);
static_assert(offsetof(qv_vda_data, u.md.mb_sad_valid) == 4);
static_assert(offsetof(qv_vda_data, u.md.sad_data) == 16);
static_assert(offsetof(qv_vda_data, u.md.obj_valid) == 20);
static_assert(offsetof(qv_vda_data, u.md.obj_data) == 28);
static_assert(offsetof(qv_vda_data, u.md.alarm_pixel_cnt) == 48);
static_assert(offsetof(qv_vda_data, u.md.mb_cols) == 56);
static_assert(offsetof(qv_vda_data, u.md.mb_rows) == 60);
static_assert(offsetof(qv_vda_data, u.od.rgn_occluded) == 8);
#endif
#endif

#endif
