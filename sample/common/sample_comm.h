/* The sample common library: the few calls with which the demonstrations set up the media
 * system, video input, processing, binding and encoder channels. Every function that returns a
 * status returns 0 on success and prints its own diagnostic on failure. */
#ifndef SAMPLE_COMM_H
#define SAMPLE_COMM_H

#include <stdint.h>
#include <stdio.h>

#include "qv_bind.h"
#include "qv_common.h"
#include "qv_sys.h"
#include "qv_vb.h"
#include "qv_venc.h"
#include "qv_vi.h"
#include "qv_vpss.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sample layer's line: "[function]-line: " and the message, on standard output, flushed at
 * once so that the lines of several threads (and a pipe reading them) keep their order. */
#define SAMPLE_PRT_AS(func, fmt, ...) \
  (printf("[%s]-%d: " fmt, func, __LINE__ __VA_OPT__(, ) __VA_ARGS__), fflush(stdout))
#define SAMPLE_PRT(fmt, ...) SAMPLE_PRT_AS(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
/* The position prefix, then a fixed text through puts. */
#define SAMPLE_PUTS(text) (printf("[%s]-%d: ", __func__, __LINE__), puts(text), fflush(stdout))
/* The red line of a failing media call, for the whole unit or for one channel. */
#define SAMPLE_PRT_FAILED(text, code)                                                            \
  (printf("\033[0;31m%s failed at %s: LINE: %d with %#x!\033[0;39m\n", text, __func__, __LINE__, \
          (unsigned)(code)),                                                                     \
   fflush(stdout))
#define SAMPLE_PRT_CHN_FAILED(text, chn, code)                                                  \
  (printf("\033[0;31m%s chn %d failed at %s: LINE: %d with %#x!\033[0;39m\n", text, (int)(chn), \
          __func__, __LINE__, (unsigned)(code)),                                                \
   fflush(stdout))
/* A null argument: its line, then -1. */
#define SAMPLE_CHECK_NULL_RETURN(p)                                  \
  do {                                                               \
    if ((p) == NULL) {                                               \
      printf("func:%s,line:%d, NULL pointer\n", __func__, __LINE__); \
      fflush(stdout);                                                \
      return -1;                                                     \
    }                                                                \
  } while (0)

/* ---- System ---- */

typedef enum {
  PIC_CIF = 0, /* 352x288 */
  PIC_360P,    /* 640x360 */
  PIC_D1_PAL,  /* 720x576 */
  PIC_D1_NTSC, /* 720x480 */
  PIC_960H,    /* 960x576 */
  PIC_720P,    /* 1280x720 */
  PIC_1080P,   /* 1920x1080 */
  PIC_480P,    /* 720x480 */
  PIC_576P,    /* 720x576 */
  PIC_800X600,
  PIC_1024X768, /* 10 */
  PIC_1280X1024,
  PIC_1366X768,
  PIC_1440X900,
  PIC_1280X800,
  PIC_1600X1200,
  PIC_1680X1050,
  PIC_1920X1200,
  PIC_640X480,
  PIC_1920X2160,
  PIC_2560X1440, /* 20 */
  PIC_2560X1600,
  PIC_2592X1520,
  PIC_2592X1944,
  PIC_3840X2160,
  PIC_4096X2160,
  PIC_3000X3000,
  PIC_4000X3000,
  PIC_7680X4320,
  PIC_3840X8640,
  PIC_BUTT /* 30: no size */
} sample_pic_size;

int32_t sample_comm_sys_get_pic_size(sample_pic_size pic_size, qv_size* size);
int32_t sample_comm_sys_init(const qv_vb_cfg* vb_cfg);
int32_t sample_comm_sys_init_with_vb_supplement(const qv_vb_cfg* vb_cfg, uint32_t supplement);
int32_t sample_comm_sys_exit(void);
int32_t sample_comm_sys_mem_config(void);

/* Register access through "/dev/mem". */
void* sample_sys_io_mmap(uint32_t phys_addr, uint32_t size);
int32_t sample_sys_munmap(void* virt_addr, uint32_t size);
int32_t sample_sys_set_reg(uint32_t phys_addr, uint32_t value);
int32_t sample_sys_get_reg(uint32_t phys_addr, uint32_t* value);

/* ---- Binding ---- */

int32_t sample_comm_vi_bind_vo(int32_t vi_pipe, int32_t vi_chn, int32_t vo_layer, int32_t vo_chn);
int32_t sample_comm_vi_un_bind_vo(int32_t vi_pipe, int32_t vi_chn, int32_t vo_layer,
                                  int32_t vo_chn);
int32_t sample_comm_vi_bind_vpss(int32_t vi_pipe, int32_t vi_chn, qv_vpss_grp grp,
                                 qv_vpss_chn vpss_chn);
int32_t sample_comm_vi_un_bind_vpss(int32_t vi_pipe, int32_t vi_chn, qv_vpss_grp grp,
                                    qv_vpss_chn vpss_chn);
int32_t sample_comm_vi_bind_venc(int32_t vi_pipe, int32_t vi_chn, int32_t venc_chn);
int32_t sample_comm_vi_un_bind_venc(int32_t vi_pipe, int32_t vi_chn, int32_t venc_chn);
int32_t sample_comm_vpss_bind_vo(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t vo_layer,
                                 int32_t vo_chn);
int32_t sample_comm_vpss_un_bind_vo(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t vo_layer,
                                    int32_t vo_chn);
int32_t sample_comm_vpss_bind_venc(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t venc_chn);
int32_t sample_comm_vpss_un_bind_venc(qv_vpss_grp grp, qv_vpss_chn vpss_chn, int32_t venc_chn);
int32_t sample_comm_vdec_bind_vpss(int32_t vdec_chn, qv_vpss_grp grp);
int32_t sample_comm_vdec_un_bind_vpss(int32_t vdec_chn, qv_vpss_grp grp);
int32_t sample_comm_vo_bind_vo(int32_t src_layer, int32_t src_chn, int32_t dst_layer,
                               int32_t dst_chn);
/* Unbinds whatever feeds the output channel. */
int32_t sample_comm_vo_un_bind_vo(int32_t layer, int32_t chn);

/* ---- Video input ---- */

/* VI modes: how many ports and channels, at which size, with or without minor channels. */
typedef enum {
  SAMPLE_VI_MODE_16_D1 = 0,
  SAMPLE_VI_MODE_4_720P = 1,
  SAMPLE_VI_MODE_8_720P = 2,
  SAMPLE_VI_MODE_16_720P = 3,
  SAMPLE_VI_MODE_2_1080P = 4,
  SAMPLE_VI_MODE_2X1_1080P = 5,
  SAMPLE_VI_MODE_2X1_720P = 6,
  SAMPLE_VI_MODE_2X1_4K = 7,
  SAMPLE_VI_MODE_8_1080P = 8,
  SAMPLE_VI_MODE_8_4K = 12,
} sample_vi_mode;

typedef struct {
  uint32_t dev_num;
  uint32_t dev_step; /* port i is number i x dev_step */
  uint32_t chn_num;
  uint32_t chn_step;  /* channel i is number i x chn_step */
  uint32_t scan_mode; /* copied into every channel's attributes */
  uint32_t minor_en;  /* 1: each channel n also gets minor channel n + 1 */
  uint32_t minor_width;
  uint32_t minor_height;
} vi_mode_layout;

extern const qv_vi_dev_attr g_sample_vi_dev_attr;
extern const qv_vi_chn_attr g_sample_vi_chn_attr;

int32_t sample_common_vi_mode_to_param(int32_t vi_mode, vi_mode_layout* layout);
int32_t sample_common_vi_mode_to_size(int32_t vi_mode, int32_t flag, qv_rect* capture_rect,
                                      qv_size* dest_size);
int32_t sample_common_vi_get_size_by_mode(int32_t vi_mode, sample_pic_size* pic_size);
int32_t sample_common_vi_set_param_4x4(vi_mode_layout* layout, int32_t minor);
int32_t sample_common_vi_set_param_1x4(vi_mode_layout* layout);
int32_t sample_common_vi_set_param_2x2(vi_mode_layout* layout, int32_t selector);
int32_t sample_common_vi_set_param_1x2(vi_mode_layout* layout);
int32_t sample_common_vi_set_param_2x1(vi_mode_layout* layout);
int32_t sample_common_vi_set_param_1x8(vi_mode_layout* layout);
int32_t sample_common_vi_start_vi(int32_t vi_mode, int32_t flag, const vi_mode_layout* layout);
int32_t sample_common_vi_start_dev(qv_vi_dev dev, int32_t vi_mode);
int32_t sample_common_vi_start_chn(qv_vi_chn chn, const qv_rect* capture_rect,
                                   const qv_size* dest_size, const vi_mode_layout* layout);
int32_t sample_common_vi_stop(int32_t vi_mode, const vi_mode_layout* layout);
int32_t sample_common_vi_set_mask(qv_vi_dev dev, qv_vi_dev_attr* dev_attr);
int32_t sample_common_vi_start_ad(void);
int32_t sample_common_vi_set_chn_bind(void);

/* ---- Video processing ---- */

#define SAMPLE_VPSS_CHN_NUM 4

int32_t sample_common_vpss_start(qv_vpss_grp grp, const int32_t* chn_enable,
                                 const qv_vpss_grp_attr* grp_attr, const qv_vpss_chn_attr* chn_attr,
                                 uint32_t array_size);
int32_t sample_common_vpss_stop(qv_vpss_grp grp, const int32_t* chn_enable, uint32_t array_size);
int32_t sample_common_vpss_start_vpss_user(int32_t grp_cnt, int32_t chn_cnt, const qv_size* size);

/* ---- Video encoder ---- */

/* The library's rate-control choice; the codec's qv_venc_rc_mode follows from it. */
typedef enum {
  VENC_DEMO_RC_CBR = 0,
  VENC_DEMO_RC_VBR = 1,
  VENC_DEMO_RC_AVBR = 2,
  VENC_DEMO_RC_CVBR = 3,
  VENC_DEMO_RC_QVBR = 4,
  VENC_DEMO_RC_QPMAP = 5,
  VENC_DEMO_RC_FIXQP = 6,
} venc_demo_rc_mode;

/* One encoder channel's parameters; sample_comm_venc_create rewrites the first five. */
typedef struct {
  uint32_t frame_rate;
  uint32_t stats_time;
  uint32_t gop;
  uint32_t width;
  uint32_t height;
  uint32_t pic_size;   /* sample_pic_size */
  uint32_t profile;    /* H.264: 0 baseline, 1 main */
  uint32_t codec_word; /* first word of the H.264/H.265 part */
  qv_venc_gop_attr gop_attr;
  uint32_t payload; /* qv_payload_type */
  uint32_t rc_mode; /* venc_demo_rc_mode */
} venc_demo_chn_param;

int32_t sample_comm_venc_create(int32_t venc_chn, venc_demo_chn_param* param);
int32_t sample_comm_venc_start(int32_t venc_chn, venc_demo_chn_param* param);
int32_t sample_comm_venc_stop(int32_t venc_chn);
int32_t sample_comm_venc_close_reencode(int32_t venc_chn);
int32_t sample_comm_venc_get_gop_attr(uint32_t gop_mode, qv_venc_gop_attr* gop_attr);
int32_t sample_comm_venc_snap_start(int32_t venc_chn, const qv_size* size, uint32_t flag);
int32_t sample_comm_venc_snap_stop(int32_t venc_chn);
int32_t sample_comm_venc_mem_config(void);
int32_t sample_comm_venc_plan_to_semi(uint8_t* u_plane, int32_t width, uint8_t* v_plane,
                                      int32_t height);

#ifdef __cplusplus
}

static_assert(sizeof(vi_mode_layout) == 32);
static_assert(sizeof(venc_demo_chn_param) == 56);

#include <atomic>

/* The run flags of the sample threads: written by the starting and stopping thread, read by the
 * thread they steer. */
inline int32_t sample_load_flag(int32_t& flag) { return std::atomic_ref<int32_t>(flag).load(); }
inline void sample_store_flag(int32_t& flag, int32_t v) { std::atomic_ref<int32_t>(flag).store(v); }
#endif

#endif
