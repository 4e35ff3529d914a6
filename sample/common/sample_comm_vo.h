/* The sample layer's video output: an output device with its video layer and a grid of
 * channels, a picture-in-picture layer, a layer on a running device, write-back, and HDMI
 * transmission matched to the output timing. */
#ifndef SAMPLE_COMM_VO_H
#define SAMPLE_COMM_VO_H

#include <stdint.h>

#include "qv_common.h"
#include "qv_hdmi.h"
#include "qv_vo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Window layouts of a channel grid (vo_mode). */
typedef enum {
  /* The values index the layout table in sample_comm_vo.cpp, so a new mode needs a row at the same
     position there. 5 is a gap and is refused. */
  VO_MODE_1MUX = 0,
  /* Two windows on a 2 by 2 grid: each is a quarter of the image and the lower half stays free. */
  VO_MODE_2MUX = 1,
  VO_MODE_4MUX = 2,
  /* Eight windows on a 3 by 3 grid, with the last cell empty. */
  VO_MODE_8MUX = 3,
  VO_MODE_9MUX = 4,
  VO_MODE_16MUX = 6,
  VO_MODE_25MUX = 7,
  VO_MODE_36MUX = 8,
  VO_MODE_49MUX = 9,
  VO_MODE_64MUX = 10,
  VO_MODE_2X4 = 11, /* four rows of two columns */
} sample_vo_mode;

/* Pass the same values to the start and the stop, which recomputes from them what to shut down. */
typedef struct {
  int32_t vo_dev; /* also the number of its video layer */
  /* Bits, tested with &, so that several interfaces can be named together. */
  uint32_t intf_type;
  /* Index of a timing, 0 to 48. */
  uint32_t intf_sync;
  uint32_t bg_color;
  uint32_t pix_format;
  /* Left at 0,0,1920,1080 it follows the timing; otherwise its width and height replace those of
     the timing. */
  qv_rect disp_rect;
  /* Left at 1920x1080 it follows the size of the display rectangle. */
  qv_size image_size;
  uint32_t layer_word_a;
  uint32_t layer_word_b;
  uint32_t layer_word_c;
  uint32_t layer_word_d;
  uint32_t vo_mode;
} sample_vo_config;

/* Describes a layer on a device that the caller has started and will stop. The rectangle and image
   size follow the same rules as in sample_vo_config. */
typedef struct {
  int32_t vo_layer;
  uint32_t intf_sync;
  qv_rect disp_rect;
  qv_size image_size;
  uint32_t pix_format;
  uint32_t layer_word_c;
  uint32_t layer_word_d;
  uint32_t vo_mode;
} sample_vo_layer_config;

/* The separate fields take precedence over the two records at the end when write-back is started. */
typedef struct {
  /* Replaces the type in wbc_src. */
  uint32_t source_type;
  int32_t wbc_e1; /* -1 keeps what the attribute record holds */
  int32_t wbc_e2;
  int32_t depth_switch; /* not negative: set the depth */
  int32_t wbc_id;
  qv_vo_wbc_attr wbc_attr;
  qv_vo_wbc_src wbc_src;
} sample_vo_wbc_config;

typedef struct {
  uint32_t vo_mode;
  uint32_t wnd_num;
  /* Cells along each side; windows are 1/square of the image in both directions, except in
     VO_MODE_2X4. */
  uint32_t square;
  /* Used together with col for VO_MODE_2X4 only, and 0 in the other modes. */
  uint32_t row;
  uint32_t col;
} sample_vo_wnd_info;

/* 1 makes the next sample_comm_vo_start_vo change the HDMI parameters; set it through
   sample_comm_vo_set_hdmi_rgb_mode. */
extern int hdmi_rgb_output_flag;

int32_t sample_comm_vo_get_width_height(uint32_t intf_sync, uint32_t* width, uint32_t* height,
                                        uint32_t* frame_rate);
int32_t sample_comm_vo_get_wnd_info(uint32_t vo_mode, sample_vo_wnd_info* wnd);
int32_t sample_comm_vo_get_chn_attr(const sample_vo_wnd_info* wnd,
                                    const qv_vo_video_layer_attr* layer, int32_t chn,
                                    qv_vo_chn_attr* attr);

int32_t sample_comm_vo_start_dev(qv_vo_dev dev, const qv_vo_pub_attr* attr);
int32_t sample_comm_vo_stop_dev(qv_vo_dev dev);
int32_t sample_comm_vo_start_layer(qv_vo_layer layer, const qv_vo_video_layer_attr* attr);
int32_t sample_comm_vo_stop_layer(qv_vo_layer layer);
int32_t sample_comm_vo_start_chn(qv_vo_layer layer, uint32_t vo_mode);
int32_t sample_comm_vo_stop_chn(qv_vo_layer layer, uint32_t vo_mode);

int32_t sample_comm_vo_get_def_config(sample_vo_config* config);
int32_t sample_comm_vo_get_def_layer_config(sample_vo_layer_config* config);
int32_t sample_comm_vo_get_def_wbc_config(sample_vo_wbc_config* config);

int32_t sample_comm_vo_start_vo(const sample_vo_config* config);
int32_t sample_comm_vo_stop_vo(const sample_vo_config* config);
int32_t sample_comm_vo_start_pip(const sample_vo_config* config);
int32_t sample_comm_vo_stop_pip(const sample_vo_config* config);
int32_t sample_comm_vo_start_layer_chn(const sample_vo_layer_config* config);
int32_t sample_comm_vo_stop_layer_chn(const sample_vo_layer_config* config);
int32_t sample_comm_vo_start_wbc(const sample_vo_wbc_config* config);
int32_t sample_comm_vo_stop_wbc(const sample_vo_wbc_config* config);

int32_t sample_comm_vo_hdmi_start(uint32_t intf_sync);
int32_t sample_comm_vo_hdmi_stop(void);
int32_t sample_comm_vo_set_hdmi_rgb_mode(int32_t rgb);
int32_t sample_comm_vo_bt1120_start(const void* unused);

int32_t vo_chn_switch(qv_vo_chn chn, uint32_t priority, uint32_t quad);
int32_t sample_vo_chn_switch(int32_t scenario);

#ifdef __cplusplus
}
#endif

#endif
