/* Video output of the media interface: output devices (the display interfaces and their
 * timing), the video layers a device composes, the channels (windows) of a layer and the
 * write-back unit that captures what a device or layer shows. */
#ifndef QV_VO_H
#define QV_VO_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calls name their target by small integer ids: a device, a layer, a layer and channel together,
   or a write-back unit. A picture enters through vo_send_frame on one channel, is composed with
   the other channels of its layer, and appears on the device that layer is bound to with
   vo_bind_layer. Settings travel in caller-owned records, which the set calls read through const
   pointers and the get calls fill. The return value carries only the error code, so answers leave
   through pointers. A frame taken from a layer, a channel or the write-back unit is handed back
   with the release call of the same kind. */
#define QV_VO_MAX_DEV_NUM 35
#define QV_VO_MAX_LAYER_NUM 40
#define QV_VO_MAX_CHN_NUM 64
#define QV_VO_MAX_WBC_NUM 1

/* The four id types are aliases of one signed integer type, so the compiler accepts a channel
   where a layer is expected and cannot report swapped arguments. Being signed, an id can also be
   negative, so a range check needs a lower bound as well as the upper one. */
typedef int32_t qv_vo_dev;
typedef int32_t qv_vo_layer;
typedef int32_t qv_vo_chn;
typedef int32_t qv_vo_wbc;

/* Interface bits of a device. */
#define QV_VO_INTF_CVBS 0x01u
/* Each interface has a bit of its own, so one word can name several: CVBS with YPBPR is 0x01 |
   0x02 = 0x03. A new interface needs an unused power of two. */
#define QV_VO_INTF_YPBPR 0x02u
#define QV_VO_INTF_VGA 0x04u
#define QV_VO_INTF_BT656 0x08u
#define QV_VO_INTF_HDMI 0x10u
#define QV_VO_INTF_BT1120 0x20u
#define QV_VO_INTF_LCD 0x40u

/* Output timings; each has its picture size and frame rate. */
#define QV_VO_OUTPUT_1080P60 23
/* This value selects no fixed picture size or rate; the timing then has to come from the sync_info
   record in qv_vo_pub_attr. */
#define QV_VO_OUTPUT_USER 48

/* What query_intf_status answers; the library presets the word to QV_VO_INTF_STATUS_NONE. */
typedef enum {
  QV_VO_INTF_STATUS_NO_PLUG = 0,
  QV_VO_INTF_STATUS_PLUG = 1,
  /* Zero already means unplugged, so the preset needs a third value. A word that still holds 2
     after the query tells the caller that no plug state was reported. */
  QV_VO_INTF_STATUS_NONE = 2,
} qv_vo_intf_status;

/* The user timing: active, back-porch and front-porch extents, pulse widths, polarities. */
typedef struct {
  uint32_t synm;
  uint32_t iop;
  /* The vertical extents stand before the horizontal ones. For a 1920 by 1080 picture, vact is
     1080 and hact is 1920, and a positional initialiser that puts the width first compiles without
     complaint. */
  uint32_t vact;
  uint32_t vbb;
  uint32_t vfb;
  uint32_t hact;
  uint32_t hbb;
  uint32_t hfb;
  uint32_t hpw;
  uint32_t vpw;
  uint32_t idv;
  uint32_t ihs;
} qv_vo_sync_info;

/* Describes what a device puts out: the colour behind its layers, the interfaces that carry the
   signal and the timing they run at. */
typedef struct {
  uint32_t bg_color; /* 0xRRGGBB */
  /* A mask of the QV_VO_INTF bits, unlike intf_sync below, which holds one QV_VO_OUTPUT value and
     must not be built by or-ing. */
  uint32_t intf_type;
  uint32_t intf_sync;
  /* Embedded by value, so the record has the same size whether or not a user timing is chosen. */
  qv_vo_sync_info sync_info;
} qv_vo_pub_attr;

typedef struct {
  /* The rectangle carries a position as well as a size, while image_size is a size alone, so the
     two can differ and must both be filled. */
  qv_rect disp_rect;
  qv_size image_size;
  uint32_t disp_frame_rate;
  uint32_t pixel_format; /* qv_pixel_format */
  uint32_t flags[2];
  /* The declared order is d, c, a, b. Sorting these words would leave the size at 56 bytes, and
     the size check further down would not notice the moved values. */
  uint32_t word_d;
  uint32_t word_c;
  uint32_t word_a;
  uint32_t word_b;
} qv_vo_video_layer_attr;

typedef struct {
  uint32_t priority;
  qv_rect rect;
  uint32_t deflicker;
} qv_vo_chn_attr;

typedef struct {
  /* A switch separate from the rectangle, so turning the crop off needs no special rectangle
     value. The zoom record has no such switch and starts with a type instead. */
  uint32_t enable;
  qv_rect rect;
} qv_vo_layer_crop;

/* The coordinates are signed, so a position left of or above the origin can be expressed. There is
   no size here; the channel's size is part of the rectangle in qv_vo_chn_attr. */
typedef struct {
  int32_t x;
  int32_t y;
} qv_vo_display_pos;

typedef struct {
  uint32_t type;
  qv_rect rect;
} qv_vo_zoom_attr;

typedef struct {
  uint32_t chn_buf_used;
  uint32_t reserved;
} qv_vo_chn_status;

typedef struct {
  uint32_t enable;
  /* One colour serves all four sides, whereas each side has its own width below, in the order top,
     bottom, left, right. */
  uint32_t color;
  uint32_t top;
  uint32_t bottom;
  uint32_t left;
  uint32_t right;
} qv_vo_border;

/* Write-back source: a device (type 0) or a layer (type 1). */
typedef struct {
  uint32_t type;
  /* Read according to type: type 0 with id 0 is device 0, type 1 with id 0 is layer 0. Changing
     one word without the other points the capture at a different kind of source. */
  uint32_t id;
} qv_vo_wbc_src;

typedef struct {
  qv_size target_size;
  uint32_t pixel_format; /* qv_pixel_format */
  uint32_t frame_rate;
  uint32_t mode_a;
  uint32_t mode_b;
} qv_vo_wbc_attr;

/* Records only the driver interprets. */
typedef struct {
  uint32_t words[1];
} qv_vo_dev_param;
typedef struct {
  /* The array length is the whole contract of such a record: 9 words make 36 bytes, as the size
     check below demands. Callers fetch, keep and hand back the words unchanged unless they know
     the driver's meaning. */
  uint32_t words[9];
} qv_vo_user_sync_info;
typedef struct {
  uint32_t words[4];
} qv_vo_mod_param;
typedef struct {
  uint32_t words[2];
} qv_vo_less_buf_attr;
typedef struct {
  uint32_t words[8];
} qv_vo_vga_param;
typedef struct {
  uint32_t words[6];
} qv_vo_hdmi_param;
typedef struct {
  uint32_t words[8];
} qv_vo_rgb_param;
typedef struct {
  uint32_t words[3];
} qv_vo_bt_param;
typedef struct {
  uint32_t words[6];
} qv_vo_csc;
typedef struct {
  uint32_t words[6];
} qv_vo_chn_param;

/* The parameter list has its own parentheses so that its commas stay inside a single macro
   argument. Without them, a list of two parameters would reach QV_MPI_API as two arguments. */
QV_MPI_API(qv_err_code, vo_enable, (qv_vo_dev dev));
QV_MPI_API(qv_err_code, vo_disable, (qv_vo_dev dev));
QV_MPI_API(qv_err_code, vo_set_pub_attr, (qv_vo_dev dev, const qv_vo_pub_attr* attr));
QV_MPI_API(qv_err_code, vo_get_pub_attr, (qv_vo_dev dev, qv_vo_pub_attr* attr));
QV_MPI_API(qv_err_code, vo_set_dev_param, (qv_vo_dev dev, const qv_vo_dev_param* param));
QV_MPI_API(qv_err_code, vo_get_dev_param, (qv_vo_dev dev, qv_vo_dev_param* param));
QV_MPI_API(qv_err_code, vo_set_dev_frame_rate, (qv_vo_dev dev, uint32_t frame_rate));
QV_MPI_API(qv_err_code, vo_get_dev_frame_rate, (qv_vo_dev dev, uint32_t* frame_rate));
/* Takes the opaque nine-word record, which is not the qv_vo_sync_info inside the public
   attributes; the similar names belong to two different layouts. */
QV_MPI_API(qv_err_code, vo_set_user_sync_info, (qv_vo_dev dev, const qv_vo_user_sync_info* info));
QV_MPI_API(qv_err_code, vo_get_user_sync_info, (qv_vo_dev dev, qv_vo_user_sync_info* info));
/* No id is passed, so these settings belong to the video output module as a whole and a change is
   not confined to one device. */
QV_MPI_API(qv_err_code, vo_set_mod_param, (const qv_vo_mod_param* param));
QV_MPI_API(qv_err_code, vo_get_mod_param, (qv_vo_mod_param * param));
QV_MPI_API(qv_err_code, vo_set_vtth, (qv_vo_dev dev, uint32_t vtth));
QV_MPI_API(qv_err_code, vo_get_vtth, (qv_vo_dev dev, uint32_t* vtth));
QV_MPI_API(qv_err_code, vo_set_less_buf_attr, (qv_vo_dev dev, const qv_vo_less_buf_attr* attr));
QV_MPI_API(qv_err_code, vo_get_less_buf_attr, (qv_vo_dev dev, qv_vo_less_buf_attr* attr));
/* Asks about an interface, not a device, so the first argument is a QV_VO_INTF bit. The answer is
   a plain 32-bit word because the size of an enum is up to the compiler; compare it with the
   qv_vo_intf_status values. */
QV_MPI_API(qv_err_code, vo_query_intf_status, (uint32_t intf_type, uint32_t* status));
QV_MPI_API(qv_err_code, vo_set_vga_param, (qv_vo_dev dev, const qv_vo_vga_param* param));
QV_MPI_API(qv_err_code, vo_get_vga_param, (qv_vo_dev dev, qv_vo_vga_param* param));
QV_MPI_API(qv_err_code, vo_set_hdmi_param, (qv_vo_dev dev, const qv_vo_hdmi_param* param));
QV_MPI_API(qv_err_code, vo_get_hdmi_param, (qv_vo_dev dev, qv_vo_hdmi_param* param));
QV_MPI_API(qv_err_code, vo_set_rgb_param, (qv_vo_dev dev, const qv_vo_rgb_param* param));
QV_MPI_API(qv_err_code, vo_get_rgb_param, (qv_vo_dev dev, qv_vo_rgb_param* param));
QV_MPI_API(qv_err_code, vo_set_bt_param, (qv_vo_dev dev, const qv_vo_bt_param* param));
QV_MPI_API(qv_err_code, vo_get_bt_param, (qv_vo_dev dev, qv_vo_bt_param* param));
QV_MPI_API(qv_err_code, vo_enable_video_layer, (qv_vo_layer layer));
QV_MPI_API(qv_err_code, vo_disable_video_layer, (qv_vo_layer layer));
QV_MPI_API(qv_err_code, vo_set_video_layer_attr,
           (qv_vo_layer layer, const qv_vo_video_layer_attr* attr));
QV_MPI_API(qv_err_code, vo_get_video_layer_attr, (qv_vo_layer layer, qv_vo_video_layer_attr* attr));
QV_MPI_API(qv_err_code, vo_set_video_layer_crop, (qv_vo_layer layer, const qv_vo_layer_crop* crop));
QV_MPI_API(qv_err_code, vo_get_video_layer_crop, (qv_vo_layer layer, qv_vo_layer_crop* crop));
QV_MPI_API(qv_err_code, vo_set_video_layer_early_display, (qv_vo_layer layer, uint32_t enable));
QV_MPI_API(qv_err_code, vo_get_video_layer_early_display, (qv_vo_layer layer, uint32_t* enable));
QV_MPI_API(qv_err_code, vo_set_play_toleration, (qv_vo_layer layer, uint32_t toleration));
QV_MPI_API(qv_err_code, vo_get_play_toleration, (qv_vo_layer layer, uint32_t* toleration));
/* Begin and end both name the layer, so a batch is opened and closed per layer, whichever of its
   channels the calls in between address. Every begin needs its end on the same layer. */
QV_MPI_API(qv_err_code, vo_batch_begin, (qv_vo_layer layer));
QV_MPI_API(qv_err_code, vo_batch_end, (qv_vo_layer layer));
QV_MPI_API(qv_err_code, vo_get_screen_frame,
           (qv_vo_layer layer, qv_video_frame_info* frame, int32_t milli_sec));
/* Takes the record that vo_get_screen_frame filled, with the same layer. Keep that record intact
   until then, since it is what identifies the frame. */
QV_MPI_API(qv_err_code, vo_release_screen_frame,
           (qv_vo_layer layer, const qv_video_frame_info* frame));
QV_MPI_API(qv_err_code, vo_set_layer_priority, (qv_vo_layer layer, uint32_t priority));
QV_MPI_API(qv_err_code, vo_get_layer_priority, (qv_vo_layer layer, uint32_t* priority));
QV_MPI_API(qv_err_code, vo_set_layer_csc, (qv_vo_layer layer, const qv_vo_csc* csc));
QV_MPI_API(qv_err_code, vo_get_layer_csc, (qv_vo_layer layer, qv_vo_csc* csc));
/* The layer comes first and the device second, here and in the unbind call. Both are the same
   integer type, so a swapped pair compiles and names the wrong objects. */
QV_MPI_API(qv_err_code, vo_bind_layer, (qv_vo_layer layer, qv_vo_dev dev));
QV_MPI_API(qv_err_code, vo_unbind_layer, (qv_vo_layer layer, qv_vo_dev dev));
QV_MPI_API(qv_err_code, vo_enable_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_disable_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_set_chn_attr,
           (qv_vo_layer layer, qv_vo_chn chn, const qv_vo_chn_attr* attr));
QV_MPI_API(qv_err_code, vo_get_chn_attr, (qv_vo_layer layer, qv_vo_chn chn, qv_vo_chn_attr* attr));
QV_MPI_API(qv_err_code, vo_set_chn_param,
           (qv_vo_layer layer, qv_vo_chn chn, const qv_vo_chn_param* param));
QV_MPI_API(qv_err_code, vo_get_chn_param,
           (qv_vo_layer layer, qv_vo_chn chn, qv_vo_chn_param* param));
QV_MPI_API(qv_err_code, vo_set_chn_display_pos,
           (qv_vo_layer layer, qv_vo_chn chn, const qv_vo_display_pos* pos));
QV_MPI_API(qv_err_code, vo_get_chn_display_pos,
           (qv_vo_layer layer, qv_vo_chn chn, qv_vo_display_pos* pos));
QV_MPI_API(qv_err_code, vo_set_chn_frame_rate,
           (qv_vo_layer layer, qv_vo_chn chn, uint32_t frame_rate));
QV_MPI_API(qv_err_code, vo_get_chn_frame_rate,
           (qv_vo_layer layer, qv_vo_chn chn, uint32_t* frame_rate));
QV_MPI_API(qv_err_code, vo_get_chn_frame,
           (qv_vo_layer layer, qv_vo_chn chn, qv_video_frame_info* frame, int32_t milli_sec));
/* Pairs with vo_get_chn_frame and needs the same layer and channel along with the record received
   there. A path that leaves early after a successful get still has to come through here. */
QV_MPI_API(qv_err_code, vo_release_chn_frame,
           (qv_vo_layer layer, qv_vo_chn chn, const qv_video_frame_info* frame));
QV_MPI_API(qv_err_code, vo_send_frame,
           (qv_vo_layer layer, qv_vo_chn chn, const qv_video_frame_info* frame, int32_t milli_sec));
QV_MPI_API(qv_err_code, vo_pause_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_resume_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_step_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_refresh_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_show_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_hide_chn, (qv_vo_layer layer, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_set_zoom_in_window,
           (qv_vo_layer layer, qv_vo_chn chn, const qv_vo_zoom_attr* attr));
QV_MPI_API(qv_err_code, vo_get_zoom_in_window,
           (qv_vo_layer layer, qv_vo_chn chn, qv_vo_zoom_attr* attr));
QV_MPI_API(qv_err_code, vo_get_chn_pts, (qv_vo_layer layer, qv_vo_chn chn, uint64_t* pts));
QV_MPI_API(qv_err_code, vo_query_chn_status,
           (qv_vo_layer layer, qv_vo_chn chn, qv_vo_chn_status* status));
QV_MPI_API(qv_err_code, vo_clear_chn_buf, (qv_vo_layer layer, qv_vo_chn chn, uint32_t clear_all));
QV_MPI_API(qv_err_code, vo_set_chn_border,
           (qv_vo_layer layer, qv_vo_chn chn, const qv_vo_border* border));
QV_MPI_API(qv_err_code, vo_get_chn_border,
           (qv_vo_layer layer, qv_vo_chn chn, qv_vo_border* border));
QV_MPI_API(qv_err_code, vo_set_chn_recv_threshold,
           (qv_vo_layer layer, qv_vo_chn chn, uint32_t threshold));
QV_MPI_API(qv_err_code, vo_get_chn_recv_threshold,
           (qv_vo_layer layer, qv_vo_chn chn, uint32_t* threshold));
QV_MPI_API(qv_err_code, vo_set_chn_rotation, (qv_vo_layer layer, qv_vo_chn chn, uint32_t rotation));
QV_MPI_API(qv_err_code, vo_get_chn_rotation,
           (qv_vo_layer layer, qv_vo_chn chn, uint32_t* rotation));
QV_MPI_API(qv_err_code, vo_set_chn_mirror, (qv_vo_layer layer, qv_vo_chn chn, uint32_t mirror));
QV_MPI_API(qv_err_code, vo_get_chn_mirror, (qv_vo_layer layer, qv_vo_chn chn, uint32_t* mirror));
/* Both arrays belong to the caller and go with num: three rectangles need room for three 64-bit
   results, 24 bytes. Nothing in the signature reports how many entries were written. */
QV_MPI_API(qv_err_code, vo_get_chn_rgn_luma,
           (qv_vo_layer layer, qv_vo_chn chn, uint32_t num, const qv_rect* rects, uint64_t* luma,
            int32_t milli_sec));
QV_MPI_API(qv_err_code, vo_set_wbc_src, (qv_vo_wbc wbc, const qv_vo_wbc_src* src));
QV_MPI_API(qv_err_code, vo_get_wbc_src, (qv_vo_wbc wbc, qv_vo_wbc_src* src));
QV_MPI_API(qv_err_code, vo_enable_wbc, (qv_vo_wbc wbc));
QV_MPI_API(qv_err_code, vo_disable_wbc, (qv_vo_wbc wbc));
QV_MPI_API(qv_err_code, vo_set_wbc_attr, (qv_vo_wbc wbc, const qv_vo_wbc_attr* attr));
QV_MPI_API(qv_err_code, vo_get_wbc_attr, (qv_vo_wbc wbc, qv_vo_wbc_attr* attr));
QV_MPI_API(qv_err_code, vo_set_wbc_mode, (qv_vo_wbc wbc, uint32_t mode));
QV_MPI_API(qv_err_code, vo_get_wbc_mode, (qv_vo_wbc wbc, uint32_t* mode));
QV_MPI_API(qv_err_code, vo_set_wbc_depth, (qv_vo_wbc wbc, uint32_t depth));
QV_MPI_API(qv_err_code, vo_get_wbc_depth, (qv_vo_wbc wbc, uint32_t* depth));
QV_MPI_API(qv_err_code, vo_get_wbc_frame,
           (qv_vo_wbc wbc, qv_video_frame_info* frame, int32_t milli_sec));
/* Gives back a captured frame obtained from vo_get_wbc_frame, again by passing the record that
   call filled. */
QV_MPI_API(qv_err_code, vo_release_wbc_frame, (qv_vo_wbc wbc, const qv_video_frame_info* frame));
/* Takes no id, so it is a module-wide close and cannot be used to drop the descriptor of one
   device or channel. */
QV_MPI_API(qv_err_code, vo_close_fd, (void));

/* Operations this chip does not have: each answers "not supported". */
QV_MPI_API(qv_err_code, vo_set_hdmi1_param, (qv_vo_dev dev, const qv_vo_hdmi_param* param));
QV_MPI_API(qv_err_code, vo_get_hdmi1_param, (qv_vo_dev dev, qv_vo_hdmi_param* param));
/* The record is an untyped pointer because this header declares no layout for it; the HDMI pair
   above can reuse qv_vo_hdmi_param. */
QV_MPI_API(qv_err_code, vo_set_mipi_param, (qv_vo_dev dev, const void* param));
QV_MPI_API(qv_err_code, vo_get_mipi_param, (qv_vo_dev dev, void* param));
QV_MPI_API(qv_err_code, vo_set_video_layer_param, (qv_vo_layer layer, const void* param));
QV_MPI_API(qv_err_code, vo_get_video_layer_param, (qv_vo_layer layer, void* param));
QV_MPI_API(qv_err_code, vo_set_cas_attr, (const void* attr));
QV_MPI_API(qv_err_code, vo_get_cas_attr, (void* attr));
QV_MPI_API(qv_err_code, vo_enable_cas_dev, (qv_vo_dev dev));
QV_MPI_API(qv_err_code, vo_disable_cas_dev, (qv_vo_dev dev));
QV_MPI_API(qv_err_code, vo_set_cas_pattern, (qv_vo_dev dev, uint32_t pattern));
QV_MPI_API(qv_err_code, vo_get_cas_pattern, (qv_vo_dev dev, uint32_t* pattern));
QV_MPI_API(qv_err_code, vo_bind_cas_chn, (uint32_t pattern, uint32_t pos, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_unbind_cas_chn, (uint32_t pattern, uint32_t pos, qv_vo_chn chn));
QV_MPI_API(qv_err_code, vo_enable_cas, (void));
QV_MPI_API(qv_err_code, vo_disable_cas, (void));

#ifdef __cplusplus
}

/* These checks are seen only when the header is compiled as C++; a C build gets no warning of a
   changed layout. Here three words plus the twelve of the timing give 12 + 48 = 60 bytes. */
static_assert(sizeof(qv_vo_pub_attr) == 60);
static_assert(sizeof(qv_vo_dev_param) == 4);
static_assert(sizeof(qv_vo_user_sync_info) == 36);
static_assert(sizeof(qv_vo_mod_param) == 16);
static_assert(sizeof(qv_vo_less_buf_attr) == 8);
static_assert(sizeof(qv_vo_vga_param) == 32);
static_assert(sizeof(qv_vo_hdmi_param) == 24);
static_assert(sizeof(qv_vo_rgb_param) == 32);
static_assert(sizeof(qv_vo_bt_param) == 12);
/* The sum is 16 for the rectangle, 8 for the size, 4 + 4 for rate and format, 8 for the flags and
   16 for the last four words. A change to qv_rect or qv_size in the common header would therefore
   fail here. */
static_assert(sizeof(qv_vo_video_layer_attr) == 56);
static_assert(sizeof(qv_vo_layer_crop) == 20);
static_assert(sizeof(qv_vo_csc) == 24);
static_assert(sizeof(qv_vo_chn_attr) == 24);
static_assert(sizeof(qv_vo_chn_param) == 24);
static_assert(sizeof(qv_vo_display_pos) == 8);
static_assert(sizeof(qv_vo_zoom_attr) == 20);
static_assert(sizeof(qv_vo_chn_status) == 8);
static_assert(sizeof(qv_vo_border) == 24);
static_assert(sizeof(qv_vo_wbc_src) == 8);
static_assert(sizeof(qv_vo_wbc_attr) == 24);
#endif

#endif
