/* The sample layer's regions: groups of regions of each type under fixed handle ranges, their
 * attachment to a channel at laid-out places, and BMP files loaded into their bitmaps and
 * canvases. */
#ifndef SAMPLE_COMM_REGION_H
#define SAMPLE_COMM_REGION_H

#include <stdint.h>

#include "qv_rgn.h"
#include "sample/common/loadbmp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Group starts are 20 apart, so a group of up to 16 handles ends before the next one begins:
   overlays take 0 to 15, and the next type starts at 20. A limit above 20 would let neighbouring
   groups share handles. */
#define SAMPLE_REGION_MAX_HANDLE_NUM 16

/* The first handle of each type's group. */
#define SAMPLE_OVERLAY_MIN_HANDLE 0
/* A region's handle is its group's start plus its index, so the third region of this type is 20 +
   2 = 22. */
#define SAMPLE_OVERLAYEX_MIN_HANDLE 20
#define SAMPLE_COVER_MIN_HANDLE 40
#define SAMPLE_COVEREX_MIN_HANDLE 60
#define SAMPLE_LINE_MIN_HANDLE 80
#define SAMPLE_MOSAIC_MIN_HANDLE 100
/* This is the highest group; filled to the limit, it ends at 120 + 15 = 135. */
#define SAMPLE_MOSAICEX_MIN_HANDLE 120

/* One region bitmap load; bmp.data is the loaded pixel memory (malloc'ed for a bitmap, the
 * canvas for a canvas load). */
typedef struct {
  /* Only the pointer is held here, so the string must stay valid for as long as the record is
     used. */
  const char* file_name;
  /* Who owns bmp.data depends on the kind of load: free() is right for the malloc'ed pixels of a
     bitmap load, and wrong for a canvas load, where the pointer leads into the canvas itself. */
  qv_rgn_bmp bmp;
  uint32_t color_key_enable;
  uint32_t color_key_value;
  /* Kept as a plain 32-bit integer, so the compiler does not check that the value is one of the
     enumeration's. */
  uint32_t pixel_format; /* qv_rgn_pixel_format */
} region_load_info;

/* The calls from here to the canvas query take one finished handle, with neither type nor count,
   so the caller has to work out the handle first. */
int32_t sample_region_destroy(qv_rgn_handle handle);
int32_t sample_region_attach_to_chn(qv_rgn_handle handle, const qv_chn_addr* chn,
                                    const qv_rgn_chn_attr* attr);
int32_t sample_region_detach_from_chn(qv_rgn_handle handle, const qv_chn_addr* chn);
int32_t sample_region_set_bit_map(qv_rgn_handle handle, const qv_rgn_bmp* bmp);
int32_t sample_region_get_up_canvas_info(qv_rgn_handle handle, qv_rgn_canvas_info* info);

/* From here on a group is named by its type and a count of handles, not by a handle. */
int32_t sample_comm_region_get_min_handle(uint32_t type);
int32_t sample_comm_region_create(int32_t handle_num, uint32_t type);
int32_t sample_comm_region_destroy(int32_t handle_num, uint32_t type);
int32_t sample_comm_region_attach_check(int32_t handle_num, uint32_t type, const qv_chn_addr* chn);
int32_t sample_comm_region_attach_to_chn(int32_t handle_num, uint32_t type, const qv_chn_addr* chn);
int32_t sample_comm_region_detach_frm_chn(int32_t handle_num, uint32_t type,
                                          const qv_chn_addr* chn);

int32_t sample_region_create_overlay(int32_t handle_num);
int32_t sample_region_create_overlayex(int32_t handle_num);
int32_t sample_region_create_cover(int32_t handle_num);
int32_t sample_region_create_coverex(int32_t handle_num);
int32_t sample_region_create_line(int32_t handle_num);
int32_t sample_region_create_mosaic(int32_t handle_num);
int32_t sample_region_create_mosaicex(int32_t handle_num);

/* In this family attr is the result and chn is read only; the caller supplies the storage for
   attr. */
int32_t sample_region_get_overlay_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                           const qv_chn_addr* chn);
int32_t sample_region_get_overlayex_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                             const qv_chn_addr* chn);
int32_t sample_region_get_cover_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                         const qv_chn_addr* chn);
int32_t sample_region_get_coverex_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                           const qv_chn_addr* chn);
int32_t sample_region_get_line_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                        const qv_chn_addr* chn);
int32_t sample_region_get_mosaic_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                          const qv_chn_addr* chn);
int32_t sample_region_get_mosaicex_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                            const qv_chn_addr* chn);
int32_t sample_region_set_chn_attr(int32_t handle_num, uint32_t type, qv_rgn_chn_attr* attr,
                                   const qv_chn_addr* chn);

int32_t sample_comm_region_set_bit_map(qv_rgn_handle handle, const char* bmp_path);
int32_t sample_comm_region_get_up_canvas(qv_rgn_handle handle, const char* bmp_path);
int32_t region_mst_load_bmp(region_load_info* load_info);
/* The stride is passed apart from the size because the distance between two canvas rows need not
   equal the width of the pixels in them. */
int32_t region_mst_update_canvas(region_load_info* load_info, const qv_size* size, uint32_t stride);
/* Works on the bitmap in place and returns nothing, so a caller cannot learn from it whether
   anything was changed. */
void fil_bmp(qv_rgn_bmp* bmp, uint32_t color_key_enable, uint32_t color_key_value);

#ifdef __cplusplus
}
#endif

#endif
