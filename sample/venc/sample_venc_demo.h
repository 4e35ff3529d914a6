// The demonstrations' own set-up rules, shared by the program and its tests: picture-buffer
// sizes, pool requests, the rate-control prompt, the receiver arguments and the channel
// parameters of the MJPEG demonstrations.
#pragma once

#include <cstdint>

#include "sample/common/sample_comm.h"

constexpr int32_t kVencDemoMaxCommonPools = 16;
// Encoder channels of a two-channel demonstration; channel i streams to the receiver port + 2i.
constexpr int kVencDemoChannels = 2;

struct venc_demo_vi_config {
  int32_t vi_mode;
  int32_t size_flag;
};

struct venc_demo_vpss_param {
  uint32_t max_width;
  uint32_t max_height;
  uint32_t pixel_format;
  qv_size size[SAMPLE_VPSS_CHN_NUM];
  uint32_t compress[SAMPLE_VPSS_CHN_NUM];
  int32_t enable[SAMPLE_VPSS_CHN_NUM];
};
static_assert(sizeof(venc_demo_vpss_param) == 19 * 4);

struct venc_demo_vb_request {
  uint32_t pool_count;
  uint64_t block_size[kVencDemoMaxCommonPools];
  uint32_t block_count[kVencDemoMaxCommonPools];
  uint32_t supplement;
};

struct venc_demo_pic_buf_info {
  uint32_t total;
  uint32_t header_stride;
  uint32_t header_size;
  uint32_t luma_header_size;
  uint32_t stride;
  uint32_t data_size;
  uint32_t luma_data_size;
};

extern "C" int32_t sample_venc_get_pic_buf_size(uint32_t width, uint32_t height,
                                                uint32_t bit_width_index, uint32_t pixel_format,
                                                uint32_t compress_mode,
                                                venc_demo_pic_buf_info* info);

void sample_venc_fill_default_vb_request(venc_demo_vb_request* req);
void sample_venc_fill_vb_request(const qv_size& vi_size, const venc_demo_vpss_param& vpss,
                                 venc_demo_vb_request* req);

// One character of standard input, or 'e' when the user gave up (exit flag, end of input).
int sample_venc_read_char();
// The rate-control prompt: 0 with the choice in mode, -1 when the user gave up.
int32_t get_rc_mode(venc_demo_rc_mode* mode);

// Asks for the rate control and fills both MJPEG channels (3840x2160 and 720x480) with it;
// false, and both records cleared, when the user gave up.
bool sample_venc_choose_mjpeg_params(venc_demo_chn_param chn[kVencDemoChannels],
                                     const qv_venc_gop_attr& gop);

// The receiver's dotted IPv4 address and a port above which demonstration `index` still finds
// every port it sends to; false, with a line saying why, otherwise.
bool sample_venc_parse_receiver(long index, const char* ip, const char* port_text, int* port);
