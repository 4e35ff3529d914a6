/* Regions of the media interface: overlays, covers, lines and mosaics that the region unit draws
 * onto the frames of the channels they are attached to. */
#ifndef QV_RGN_H
#define QV_RGN_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_RGN_HANDLE_MAX 1024
#define QV_RGN_PALETTE_NUM 16
#define QV_RGN_MAX_CANVAS_NUM 2
#define QV_RGN_BATCH_HANDLE_MIN 2
#define QV_RGN_BATCH_HANDLE_MAX 23
/* Alpha of an overlay's pixels: 0 transparent to 128 opaque. */
#define QV_RGN_ALPHA_MAX 128

typedef uint32_t qv_rgn_handle;

typedef enum {
  QV_RGN_OVERLAY = 0,
  QV_RGN_COVER = 1,
  QV_RGN_OVERLAYEX = 2,
  QV_RGN_COVEREX = 3,
  QV_RGN_LINE = 4,
  QV_RGN_MOSAIC = 5,
  QV_RGN_MOSAICEX = 6,
  QV_RGN_BUTT = 7,
} qv_rgn_type;

/* Pixel layouts of overlay bitmaps and canvases. The index formats take their colours from the
 * region's palette (ARGB8888 words). */
typedef enum {
  QV_RGN_PIXEL_FORMAT_ARGB1555 = 8,
  QV_RGN_PIXEL_FORMAT_ARGB4444 = 9,
  QV_RGN_PIXEL_FORMAT_ARGB8888 = 11,
  QV_RGN_PIXEL_FORMAT_CLUT2 = 13,
  QV_RGN_PIXEL_FORMAT_CLUT4 = 14,
} qv_rgn_pixel_format;

/* A region. Covers, lines and mosaics need only the type; overlays are width x height pixels of
 * the pixel format in canvas_num canvases, shown over bg_color where the bitmap does not reach. */
typedef struct {
  uint32_t type; /* qv_rgn_type */
  uint32_t pixel_format;
  uint32_t bg_color;
  uint32_t width;
  uint32_t height;
  uint32_t canvas_num;
  uint32_t palette[QV_RGN_PALETTE_NUM];
} qv_rgn_attr;

/* A bitmap handed to an overlay: rows of width pixels, packed (index formats: the first pixel in
 * the highest bits of a byte), each row ceil(width x bits per pixel / 8) bytes. */
typedef struct {
  uint32_t pixel_format;
  uint32_t width;
  uint32_t height;
  void* data;
} qv_rgn_bmp;

typedef struct {
  int32_t x;
  int32_t y;
} qv_rgn_point;

typedef struct {
  qv_rgn_point point;
  uint32_t fg_alpha; /* pixels with alpha, 0 to QV_RGN_ALPHA_MAX */
  uint32_t bg_alpha; /* pixels without alpha and the background */
  uint32_t layer;
  uint32_t qp_enable;
  uint32_t qp_abs;
  int32_t qp;
  uint32_t reserved[6];
} qv_rgn_overlay_chn_attr;

typedef enum {
  QV_RGN_COVER_RECT = 0,
} qv_rgn_cover_shape;

typedef struct {
  uint32_t shape; /* qv_rgn_cover_shape */
  qv_rect rect;
  uint32_t reserved[6];
  uint32_t color; /* RGB888 */
  uint32_t layer;
  uint32_t coordinate; /* 0: absolute pixels */
} qv_rgn_cover_chn_attr;

typedef struct {
  uint32_t thick; /* pixels */
  uint32_t color; /* RGB888 */
  qv_rgn_point start;
  qv_rgn_point end;
  uint32_t reserved[8];
} qv_rgn_line_chn_attr;

/* Mosaic block sizes: 8, 16, 32 or 64 pixels. */
typedef enum {
  QV_RGN_MOSAIC_BLK_8 = 0,
  QV_RGN_MOSAIC_BLK_16 = 1,
  QV_RGN_MOSAIC_BLK_32 = 2,
  QV_RGN_MOSAIC_BLK_64 = 3,
} qv_rgn_mosaic_blk_size;

typedef struct {
  qv_rect rect;
  uint32_t blk_size; /* qv_rgn_mosaic_blk_size */
  uint32_t layer;
  uint32_t reserved[8];
} qv_rgn_mosaic_chn_attr;

/* How a region shows on one channel. The type must be the region's own. */
typedef struct {
  uint32_t show;
  uint32_t type; /* qv_rgn_type */
  union {
    qv_rgn_overlay_chn_attr overlay; /* overlay, extended overlay */
    qv_rgn_cover_chn_attr cover;     /* cover, extended cover */
    qv_rgn_line_chn_attr line;
    qv_rgn_mosaic_chn_attr mosaic; /* mosaic, extended mosaic */
    uint32_t word[14];
  } attr;
} qv_rgn_chn_attr;

/* A canvas the driver lends for drawing: user_addr points at its first row in the process. */
typedef struct {
  uint32_t phys_addr;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint32_t pixel_format;
  void* user_addr;
} qv_rgn_canvas_info;

QV_MPI_API(qv_err_code, rgn_create, (qv_rgn_handle handle, const qv_rgn_attr* attr));
QV_MPI_API(qv_err_code, rgn_destroy, (qv_rgn_handle handle));
QV_MPI_API(qv_err_code, rgn_get_attr, (qv_rgn_handle handle, qv_rgn_attr* attr));
QV_MPI_API(qv_err_code, rgn_set_attr, (qv_rgn_handle handle, const qv_rgn_attr* attr));
QV_MPI_API(qv_err_code, rgn_set_bmp, (qv_rgn_handle handle, const qv_rgn_bmp* bmp));
QV_MPI_API(qv_err_code, rgn_get_canvas_info, (qv_rgn_handle handle, qv_rgn_canvas_info* info));
QV_MPI_API(qv_err_code, rgn_update_canvas, (qv_rgn_handle handle));
QV_MPI_API(qv_err_code, rgn_attach_to_chn,
           (qv_rgn_handle handle, const qv_chn_addr* chn, const qv_rgn_chn_attr* attr));
QV_MPI_API(qv_err_code, rgn_detach_from_chn, (qv_rgn_handle handle, const qv_chn_addr* chn));
QV_MPI_API(qv_err_code, rgn_set_display_attr,
           (qv_rgn_handle handle, const qv_chn_addr* chn, const qv_rgn_chn_attr* attr));
QV_MPI_API(qv_err_code, rgn_get_display_attr,
           (qv_rgn_handle handle, const qv_chn_addr* chn, qv_rgn_chn_attr* attr));
QV_MPI_API(qv_err_code, rgn_batch_begin,
           (uint32_t * group, uint32_t handle_num, const qv_rgn_handle* handles));
QV_MPI_API(qv_err_code, rgn_batch_end, (uint32_t group));
QV_MPI_API(qv_err_code, rgn_close_fd, (void));

/* Drops every canvas mapping; called by the system exit. */
qv_err_code mpi_rgn_exit(void);

#ifdef __cplusplus
}

static_assert(sizeof(qv_rgn_attr) == 88);
static_assert(sizeof(qv_rgn_chn_attr) == 64);
static_assert(sizeof(qv_rgn_overlay_chn_attr) == 56);
static_assert(sizeof(qv_rgn_cover_chn_attr) == 56);
static_assert(sizeof(qv_rgn_line_chn_attr) == 56);
static_assert(sizeof(qv_rgn_mosaic_chn_attr) == 56);
static_assert(offsetof(qv_rgn_chn_attr, attr) == 8);
static_assert(offsetof(qv_rgn_chn_attr, attr.cover.color) == 52);
static_assert(offsetof(qv_rgn_chn_attr, attr.mosaic.blk_size) == 24);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_rgn_bmp) == 16);
static_assert(sizeof(qv_rgn_canvas_info) == 24);
static_assert(offsetof(qv_rgn_canvas_info, user_addr) == 20);
#endif
#endif

#endif
