/* Video processing of the media interface: groups that take frames from a source and deliver them,
 * scaled and cropped, on up to four channels each. */
#ifndef QV_VPSS_H
#define QV_VPSS_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A group takes in frames, either from a bound source or through vpss_send_frame, and each of its
   enabled channels makes its own output picture from them. Group calls take the group id alone,
   channel calls take group and channel together, and module calls take neither. Output goes to
   bound units, or to a caller who fetches it with vpss_get_chn_frame and later releases it. The
   records cross to the driver as they are, so their layouts are fixed and checked at the end.
   Settings are read through const pointers and answers are written to storage the caller provides. */
#define QV_VPSS_MAX_GRP_NUM 256
#define QV_VPSS_MAX_PHYS_CHN_NUM 4
/* Equal to the physical count, so there are no channel numbers beyond the physical ones; the
   extended-channel calls further down are accordingly among the unsupported ones. */
#define QV_VPSS_MAX_CHN_NUM 4

/* Group and channel ids are the same signed integer type, so swapping them compiles, and a range
   check has to reject negative values too. */
typedef int32_t qv_vpss_grp;
typedef int32_t qv_vpss_chn;

/* Group attributes. A frame rate of -1 on either side means every frame. */
typedef struct {
  uint32_t nr_en;
  uint32_t nr_attr[4];
  /* The largest picture the group is set up for, as opposed to the width and height in the channel
     attributes, which give the size of one output. */
  uint32_t max_width;
  uint32_t max_height;
  uint32_t dci_en;
  uint32_t reserved0;
  uint32_t dynamic_range;
  uint32_t pixel_format; /* qv_pixel_format */
  /* Holds the place of five words so that the frame rates start at byte 64. With four words,
     src_frame_rate would move to 60 and the driver would read the wrong values. */
  uint32_t reserved1[5];
  /* Signed because of the -1 setting; in an unsigned field it would turn into 4294967295. A
     zero-filled record therefore does not ask for every frame, and both rates have to be set
     explicitly. */
  int32_t src_frame_rate;
  int32_t dst_frame_rate;
} qv_vpss_grp_attr;

/* Channel attributes: the output size, the depth of the channel's own frame queue (0: frames
 * only go to bound units) and the channel's frame-rate control. */
typedef struct {
  uint32_t mirror;
  uint32_t flip;
  uint32_t chn_mode;
  uint32_t width;
  uint32_t height;
  /* Must be above 0 before vpss_get_chn_frame can deliver anything, since at 0 the channel keeps
     no queue of its own. */
  uint32_t depth;
  uint32_t video_format;
  uint32_t dynamic_range;
  uint32_t reserved0;
  uint32_t pixel_format; /* qv_pixel_format */
  uint32_t compress_mode;
  /* A second pair of rates, separate from the group's, so that channels of one group can deliver
     at different rates. */
  int32_t src_frame_rate;
  int32_t dst_frame_rate;
  uint32_t aspect_ratio[4];
  uint32_t bg_color;
  uint32_t reserved1[6];
} qv_vpss_chn_attr;

/* Records the driver keeps as given. */
typedef struct {
  /* Bytes rather than words, so the record has an alignment of one and no visible fields. Copy it
     whole: get it, keep it, and pass it back. */
  uint8_t bytes[540];
} qv_vpss_grp_param;

typedef struct {
  uint32_t word[4];
} qv_vpss_grp_nrx_adv_param;

/* One record type serves both the group crop and the channel crop. Which picture the rectangle
   refers to depends on the call it is passed to. */
typedef struct {
  uint32_t enable;
  /* Tells how the rectangle is to be read, so the rectangle's numbers have no meaning without it;
     set both together. */
  uint32_t coordinate;
  qv_rect rect;
} qv_vpss_crop_info;

typedef struct {
  uint32_t enable;
  qv_size size;
} qv_vpss_sizer_info;

typedef struct {
  uint32_t word[4];
} qv_vpss_ldci_attr;

typedef struct {
  uint32_t word[3];
} qv_vpss_mod_param;

typedef struct {
  uint32_t enable;
  uint32_t strength;
} qv_vpss_chn_sharpen;

typedef struct {
  uint32_t enable;
  uint32_t rotation_type;
  uint32_t rotation;
  uint32_t angle;
  /* Filler that brings the record to 32 bytes: four named words and these four. */
  uint32_t reserved[4];
} qv_vpss_rotation_info;

typedef struct {
  uint32_t enable;
  uint32_t line_cnt;
  uint32_t one_buf;
} qv_vpss_low_delay_info;

/* Result of a group's region luma: the driver writes the number of regions it measured and the
 * number of the frame it measured into the two answer words, and one mean luma per region into
 * the caller's array. */
typedef struct {
  uint32_t regions;
  uint32_t frame_number;
  /* The one input in this record: the caller points it at an array with room for one 64-bit value
     per rectangle before the call. The two words above need no preparation, as the driver writes
     them. */
  uint64_t* luma;
} qv_vpss_grp_luma_result;

/* The attributes are passed at creation, so a group never exists without them; vpss_set_grp_attr
   is for changing them afterwards. */
QV_MPI_API(qv_err_code, vpss_create_grp, (qv_vpss_grp grp, const qv_vpss_grp_attr* attr));
QV_MPI_API(qv_err_code, vpss_destroy_grp, (qv_vpss_grp grp));
QV_MPI_API(qv_err_code, vpss_start_grp, (qv_vpss_grp grp));
QV_MPI_API(qv_err_code, vpss_stop_grp, (qv_vpss_grp grp));
QV_MPI_API(qv_err_code, vpss_reset_grp, (qv_vpss_grp grp));
QV_MPI_API(qv_err_code, vpss_set_grp_attr, (qv_vpss_grp grp, const qv_vpss_grp_attr* attr));
QV_MPI_API(qv_err_code, vpss_get_grp_attr, (qv_vpss_grp grp, qv_vpss_grp_attr* attr));
QV_MPI_API(qv_err_code, vpss_set_grp_param, (qv_vpss_grp grp, const qv_vpss_grp_param* param));
QV_MPI_API(qv_err_code, vpss_get_grp_param, (qv_vpss_grp grp, qv_vpss_grp_param* param));
QV_MPI_API(qv_err_code, vpss_set_grp_nrx_adv_param,
           (qv_vpss_grp grp, const qv_vpss_grp_nrx_adv_param* param));
QV_MPI_API(qv_err_code, vpss_get_grp_nrx_adv_param,
           (qv_vpss_grp grp, qv_vpss_grp_nrx_adv_param* param));
QV_MPI_API(qv_err_code, vpss_set_grp_crop, (qv_vpss_grp grp, const qv_vpss_crop_info* crop));
QV_MPI_API(qv_err_code, vpss_get_grp_crop, (qv_vpss_grp grp, qv_vpss_crop_info* crop));
QV_MPI_API(qv_err_code, vpss_send_frame,
           (qv_vpss_grp grp, const qv_video_frame_info* frame, int32_t milli_sec));
QV_MPI_API(qv_err_code, vpss_get_grp_frame,
           (qv_vpss_grp grp, qv_video_frame_info* frame, int32_t milli_sec));
/* Returns the frame that vpss_get_grp_frame handed out, identified by the record filled there.
   Frames fetched from a channel go back through vpss_release_chn_frame instead. */
QV_MPI_API(qv_err_code, vpss_release_grp_frame,
           (qv_vpss_grp grp, const qv_video_frame_info* frame));
QV_MPI_API(qv_err_code, vpss_enable_backup_frame, (qv_vpss_grp grp));
QV_MPI_API(qv_err_code, vpss_disable_backup_frame, (qv_vpss_grp grp));
QV_MPI_API(qv_err_code, vpss_set_grp_delay, (qv_vpss_grp grp, uint32_t delay));
QV_MPI_API(qv_err_code, vpss_get_grp_delay, (qv_vpss_grp grp, uint32_t* delay));
QV_MPI_API(qv_err_code, vpss_set_grp_sizer, (qv_vpss_grp grp, const qv_vpss_sizer_info* sizer));
QV_MPI_API(qv_err_code, vpss_get_grp_sizer, (qv_vpss_grp grp, qv_vpss_sizer_info* sizer));
QV_MPI_API(qv_err_code, vpss_enable_user_frame_rate_ctrl, (qv_vpss_grp grp));
QV_MPI_API(qv_err_code, vpss_disable_user_frame_rate_ctrl, (qv_vpss_grp grp));
/* The region count passed in and the regions word that comes back are separate values. Use the
   returned count when reading result->luma, because entries past it were not measured. */
QV_MPI_API(qv_err_code, vpss_get_grp_rgn_luma,
           (qv_vpss_grp grp, uint32_t num, const qv_rect* rects, qv_vpss_grp_luma_result* result,
            int32_t milli_sec));
QV_MPI_API(qv_err_code, vpss_set_ldci_attr, (qv_vpss_grp grp, const qv_vpss_ldci_attr* attr));
QV_MPI_API(qv_err_code, vpss_get_ldci_attr, (qv_vpss_grp grp, qv_vpss_ldci_attr* attr));
/* Without a group id, the setting applies to the module and so is shared by its groups. */
QV_MPI_API(qv_err_code, vpss_set_mod_param, (const qv_vpss_mod_param* param));
QV_MPI_API(qv_err_code, vpss_get_mod_param, (qv_vpss_mod_param * param));

QV_MPI_API(qv_err_code, vpss_set_chn_attr,
           (qv_vpss_grp grp, qv_vpss_chn chn, const qv_vpss_chn_attr* attr));
QV_MPI_API(qv_err_code, vpss_get_chn_attr,
           (qv_vpss_grp grp, qv_vpss_chn chn, qv_vpss_chn_attr* attr));
QV_MPI_API(qv_err_code, vpss_set_chn_sharpen,
           (qv_vpss_grp grp, qv_vpss_chn chn, const qv_vpss_chn_sharpen* sharpen));
QV_MPI_API(qv_err_code, vpss_get_chn_sharpen,
           (qv_vpss_grp grp, qv_vpss_chn chn, qv_vpss_chn_sharpen* sharpen));
QV_MPI_API(qv_err_code, vpss_enable_chn, (qv_vpss_grp grp, qv_vpss_chn chn));
QV_MPI_API(qv_err_code, vpss_disable_chn, (qv_vpss_grp grp, qv_vpss_chn chn));
QV_MPI_API(qv_err_code, vpss_set_chn_rotation,
           (qv_vpss_grp grp, qv_vpss_chn chn, const qv_vpss_rotation_info* rotation));
QV_MPI_API(qv_err_code, vpss_get_chn_rotation,
           (qv_vpss_grp grp, qv_vpss_chn chn, qv_vpss_rotation_info* rotation));
QV_MPI_API(qv_err_code, vpss_get_chn_frame,
           (qv_vpss_grp grp, qv_vpss_chn chn, qv_video_frame_info* frame, int32_t milli_sec));
/* Needs the same group and channel as the get. The channel's queue is only as deep as its depth
   setting, so frames that are held back use up its room. */
QV_MPI_API(qv_err_code, vpss_release_chn_frame,
           (qv_vpss_grp grp, qv_vpss_chn chn, const qv_video_frame_info* frame));
/* Unlike the group version, this one fills a bare array: neither the number of measured regions
   nor the frame number is reported. The array needs num entries, so two rectangles take 16 bytes. */
QV_MPI_API(qv_err_code, vpss_get_chn_rgn_luma,
           (qv_vpss_grp grp, qv_vpss_chn chn, uint32_t num, const qv_rect* rects, uint64_t* luma,
            int32_t milli_sec));
QV_MPI_API(qv_err_code, vpss_set_chn_crop,
           (qv_vpss_grp grp, qv_vpss_chn chn, const qv_vpss_crop_info* crop));
QV_MPI_API(qv_err_code, vpss_get_chn_crop,
           (qv_vpss_grp grp, qv_vpss_chn chn, qv_vpss_crop_info* crop));
QV_MPI_API(qv_err_code, vpss_attach_vb_pool, (qv_vpss_grp grp, qv_vpss_chn chn, qv_vb_pool pool));
/* Names no pool, since the channel itself identifies the attachment to undo. */
QV_MPI_API(qv_err_code, vpss_detach_vb_pool, (qv_vpss_grp grp, qv_vpss_chn chn));
QV_MPI_API(qv_err_code, vpss_set_low_delay_attr,
           (qv_vpss_grp grp, qv_vpss_chn chn, const qv_vpss_low_delay_info* info));
QV_MPI_API(qv_err_code, vpss_get_low_delay_attr,
           (qv_vpss_grp grp, qv_vpss_chn chn, qv_vpss_low_delay_info* info));
QV_MPI_API(qv_err_code, vpss_enable_quick_send, (qv_vpss_grp grp, qv_vpss_chn chn));
QV_MPI_API(qv_err_code, vpss_disable_quick_send, (qv_vpss_grp grp, qv_vpss_chn chn));
/* The channel's descriptor for select (the group's is opened first), or the failing check's
 * code. */
QV_MPI_API(int32_t, vpss_get_chn_fd, (qv_vpss_grp grp, qv_vpss_chn chn));
/* Closes without naming a group or channel, so descriptors obtained earlier from vpss_get_chn_fd
   must no longer be used in a select set afterwards. */
QV_MPI_API(qv_err_code, vpss_close_fd, (void));

/* Not supported by the chip: every one answers at once, whatever its arguments. */
QV_MPI_API(qv_err_code, vpss_set_chn_spread_attr,
           (qv_vpss_grp grp, qv_vpss_chn chn, const void* attr));
/* The output pointer is untyped and, as the call is refused at once, callers must not read an
   answer from it. */
QV_MPI_API(qv_err_code, vpss_get_chn_spread_attr, (qv_vpss_grp grp, qv_vpss_chn chn, void* attr));
QV_MPI_API(qv_err_code, vpss_set_chn_ldc_attr,
           (qv_vpss_grp grp, qv_vpss_chn chn, const void* attr));
QV_MPI_API(qv_err_code, vpss_get_chn_ldc_attr, (qv_vpss_grp grp, qv_vpss_chn chn, void* attr));
QV_MPI_API(qv_err_code, vpss_ldc_pos_query_dst_to_src,
           (qv_vpss_grp grp, qv_vpss_chn chn, const void* dst, void* src));
QV_MPI_API(qv_err_code, vpss_ldc_pos_query_src_to_dst,
           (qv_vpss_grp grp, qv_vpss_chn chn, const void* src, void* dst));
QV_MPI_API(qv_err_code, vpss_set_grp_fisheye_cfg, (qv_vpss_grp grp, const void* cfg));
QV_MPI_API(qv_err_code, vpss_get_grp_fisheye_cfg, (qv_vpss_grp grp, void* cfg));
QV_MPI_API(qv_err_code, vpss_set_chn_fisheye, (qv_vpss_grp grp, qv_vpss_chn chn, const void* attr));
QV_MPI_API(qv_err_code, vpss_get_chn_fisheye, (qv_vpss_grp grp, qv_vpss_chn chn, void* attr));
QV_MPI_API(qv_err_code, vpss_fisheye_pos_query_dst_to_src,
           (qv_vpss_grp grp, qv_vpss_chn chn, uint32_t region, const void* dst, void* src));
QV_MPI_API(qv_err_code, vpss_set_ext_chn_attr,
           (qv_vpss_grp grp, qv_vpss_chn chn, const void* attr));
QV_MPI_API(qv_err_code, vpss_get_ext_chn_attr, (qv_vpss_grp grp, qv_vpss_chn chn, void* attr));
QV_MPI_API(qv_err_code, vpss_set_grp_frame_interrupt_attr, (qv_vpss_grp grp, const void* attr));
QV_MPI_API(qv_err_code, vpss_get_grp_frame_interrupt_attr, (qv_vpss_grp grp, void* attr));
QV_MPI_API(qv_err_code, vpss_set_chn_align, (qv_vpss_grp grp, qv_vpss_chn chn, uint32_t align));
QV_MPI_API(qv_err_code, vpss_get_chn_align, (qv_vpss_grp grp, qv_vpss_chn chn, uint32_t* align));

/* The group's descriptor, or the failing check's code; internal, without an export alias. */
int32_t mpi_vpss_get_grp_fd(qv_vpss_grp grp);

#ifdef __cplusplus
}

/* Visible to C++ builds only. The sum is 20 bytes of noise-reduction words, 24 up to and including
   pixel_format, 20 reserved and 8 for the rates. */
static_assert(sizeof(qv_vpss_grp_attr) == 72);
static_assert(offsetof(qv_vpss_grp_attr, max_width) == 20);
static_assert(offsetof(qv_vpss_grp_attr, pixel_format) == 40);
static_assert(offsetof(qv_vpss_grp_attr, src_frame_rate) == 64);
static_assert(sizeof(qv_vpss_chn_attr) == 96);
/* A size check alone misses two swapped words, so the fields that matter are pinned by offset as
   well: mirror, flip and chn_mode take 12 bytes, which puts width at 12. */
static_assert(offsetof(qv_vpss_chn_attr, width) == 12);
static_assert(offsetof(qv_vpss_chn_attr, depth) == 20);
static_assert(offsetof(qv_vpss_chn_attr, pixel_format) == 36);
static_assert(offsetof(qv_vpss_chn_attr, src_frame_rate) == 44);
/* Counts through the whole middle of the record: dst_frame_rate ends at 52, and the four
   aspect_ratio words take 16 more, giving 68. */
static_assert(offsetof(qv_vpss_chn_attr, bg_color) == 68);
static_assert(sizeof(qv_vpss_grp_param) == 540);
static_assert(sizeof(qv_vpss_grp_nrx_adv_param) == 16);
static_assert(sizeof(qv_vpss_crop_info) == 24);
static_assert(sizeof(qv_vpss_sizer_info) == 12);
static_assert(sizeof(qv_vpss_ldci_attr) == 16);
static_assert(sizeof(qv_vpss_mod_param) == 12);
static_assert(sizeof(qv_vpss_chn_sharpen) == 8);
static_assert(sizeof(qv_vpss_rotation_info) == 32);
static_assert(sizeof(qv_vpss_low_delay_info) == 12);
#if UINTPTR_MAX == 0xFFFFFFFF
/* Guarded because the record contains a pointer: 4 + 4 + 4 = 12 bytes with 32-bit addresses, but 4
   + 4 + 8 = 16 with 64-bit ones. */
static_assert(sizeof(qv_vpss_grp_luma_result) == 12);
#endif
#endif

#endif
