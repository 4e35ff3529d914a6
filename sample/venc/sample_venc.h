/* The encoder demonstrations and what the program entry shares with them. */
#ifndef SAMPLE_VENC_H
#define SAMPLE_VENC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  VENC_DEMO_720P = 0,
  VENC_DEMO_1080P = 1,
  VENC_DEMO_4K = 2,
} venc_demo_resolution;

/* Read when a demonstration derives its picture sizes and input mode, so set it before the call. A
   value outside the enumeration picks 3840x2160 for channel 0 and 720x480 for channel 1. */
extern int venc_demo_resolution_sel;

int32_t sample_venc_normal(void);
int32_t sample_venc_qpmap(void);
int32_t sample_venc_intra_refresh(void);
int32_t sample_venc_roi_bg(void);
int32_t sample_venc_debreath_effect(void);
int32_t sample_venc_mjpeg_roi_set(void);
int32_t sample_venc_mjpeg_roimap(void);

void sample_venc_signal_handler(int signo);
int32_t sample_sys_signal(void (*handler)(int));
int32_t udp_init(const char* ip, int port);

#ifdef __cplusplus
}
#endif

#endif
