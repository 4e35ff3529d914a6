/* Frame feeders that take processing frames themselves and send them to the encoder with
 * per-frame side data (QP and skip-weight maps, or a JPEG region-of-interest map), the painter
 * of a JPEG region into such a map, and the scalable-coding set-up. */
#ifndef SAMPLE_COMM_VENC_FEEDER_H
#define SAMPLE_COMM_VENC_FEEDER_H

#include <stdint.h>

#include "qv_venc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SAMPLE_VENC_FEEDER_MAX_CHN 2 /* channels a feeder serves */
#define SAMPLE_VENC_FEEDER_MAX_VPSS_CHN 4
#define SAMPLE_VENC_QPMAP_SLOTS 8
#define SAMPLE_VENC_MAP_MAX_SIDE 30000 /* larger pictures get no maps */

typedef struct {
  int32_t start; /* 1 = run; read and written atomically */
  int32_t vpss_grp;
  int32_t venc_chn[VENC_MAX_CHN_NUM];
  int32_t vpss_chn[SAMPLE_VENC_FEEDER_MAX_VPSS_CHN];
  qv_size size[VENC_MAX_CHN_NUM];
  int32_t count;
} venc_qpmap_thread_ctx;

typedef struct {
  int32_t start;
  int32_t vpss_grp;
  int32_t venc_chn[VENC_MAX_CHN_NUM];
  int32_t vpss_chn[SAMPLE_VENC_FEEDER_MAX_VPSS_CHN];
  qv_size size[VENC_MAX_CHN_NUM];
  qv_venc_jpeg_roi_attr roi_attr[VENC_MAX_CHN_NUM];
  int32_t count;
} venc_roimap_thread_ctx;

/* Bytes of one QP map and one skip-weight map of a frame; both 0 for other codecs. */
void sample_comm_venc_qpmap_sizes(uint32_t payload_type, uint32_t width, uint32_t height,
                                  uint32_t* qpmap_size, uint32_t* skip_weight_size);
/* Stride and rows of a JPEG or MJPEG channel's ROI map; both 0 for other codecs. */
void sample_comm_venc_roimap_dims(uint32_t payload_type, uint32_t width, uint32_t height,
                                  uint32_t* stride, uint32_t* rows);

int32_t sample_comm_venc_qpmap_send_frame(int32_t vpss_grp, const int32_t* vpss_chn,
                                          const int32_t* venc_chn, int32_t count,
                                          const qv_size* size);
int32_t sample_comm_venc_stop_send_qpmap_frame(void);
void* sample_comm_qpmap_send_frame_proc(void* ctx);

int32_t sample_comm_venc_send_roimap_frame(int32_t vpss_grp, const int32_t* vpss_chn,
                                           const int32_t* venc_chn, int32_t count,
                                           const qv_size* size,
                                           const qv_venc_jpeg_roi_attr* roi_attr);
int32_t sample_comm_venc_stop_send_roimap_frame(void);
void* sample_comm_send_roimap_frame_proc(void* ctx);

/* Paints one region at `level` into an ROI map of `rows` rows of `stride` bytes; the parts of
 * the region outside the map are left out. */
void sample_venc_process_jpeg_roi(uint8_t* map, const qv_rect* rect, uint32_t level,
                                  uint32_t stride, uint32_t rows);

int32_t sample_comm_venc_set_region(uint64_t word, int32_t venc_chn, qv_venc_svc_region* region);
int32_t sample_comm_venc_set_svc_param(int32_t venc_chn, qv_venc_svc_param* param);

#ifdef __cplusplus
}
#endif

#endif
