// Video input and processing set up as the sample layer does it, against the simulated chip.
#pragma once

#include <gtest/gtest.h>

#include "qv_bind.h"
#include "qv_vb.h"
#include "qv_vi.h"
#include "qv_vpss.h"
#include "sim/control.h"
#include "sim/media/test_picture.h"
#include "sim/media/video_frame.h"

namespace qvtest {

// Common pools of blocks big enough for any frame up to 1080p.
inline void start_pools(uint32_t blocks = 16, uint64_t size = 3110400) {
  qv_vb_cfg cfg{};
  cfg.max_pool_cnt = 1;
  cfg.comm_pool[0] = {size, blocks, 0, ""};
  ASSERT_EQ(qv_mpi_vb_set_cfg(&cfg), 0);
  ASSERT_EQ(qv_mpi_vb_init(), 0);
}

inline qv_vi_chn_attr vi_chn_attr(uint32_t w, uint32_t h) {
  qv_vi_chn_attr a{};
  a.capture_rect = {0, 0, w, h};
  a.dest_size = {w, h};
  a.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  a.src_frame_rate = -1;
  a.dst_frame_rate = -1;
  return a;
}

// Port 0 and channel `chn` capturing at w x h.
inline void start_vi(qv_vi_chn chn, uint32_t w, uint32_t h) {
  qv_vi_dev_attr dev{};
  dev.intf_mode = 1;
  dev.comp_mask[0] = 0xFF000;
  dev.comp_mask[1] = 0xFF0;
  ASSERT_EQ(qv_mpi_vi_set_dev_attr(chn / 4, &dev), 0);
  ASSERT_EQ(qv_mpi_vi_enable_dev(chn / 4), 0);
  qv_vi_chn_attr a = vi_chn_attr(w, h);
  ASSERT_EQ(qv_mpi_vi_set_chn_attr(chn, &a), 0);
  ASSERT_EQ(qv_mpi_vi_enable_chn(chn), 0);
}

inline qv_vpss_grp_attr vpss_grp_attr(uint32_t max_w, uint32_t max_h) {
  qv_vpss_grp_attr a{};
  a.nr_en = 1;
  a.max_width = max_w;
  a.max_height = max_h;
  a.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  a.src_frame_rate = -1;
  a.dst_frame_rate = -1;
  return a;
}

inline qv_vpss_chn_attr vpss_chn_attr(uint32_t w, uint32_t h, uint32_t depth = 0,
                                      int32_t src_fps = -1, int32_t dst_fps = -1) {
  qv_vpss_chn_attr a{};
  a.chn_mode = 1;
  a.width = w;
  a.height = h;
  a.depth = depth;
  a.video_format = 1;
  a.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  a.src_frame_rate = src_fps;
  a.dst_frame_rate = dst_fps;
  a.bg_color = 0xFFFFFF;
  return a;
}

inline sim::media::VideoFrame inside(const qv_video_frame_info& info) {
  return sim::media::frame_of(&info);
}

// The frame number the picture of a frame shows in its counter strip.
inline uint32_t counter_of(const qv_video_frame_info& info) {
  sim::media::VideoFrame f = inside(info);
  auto* y = sim::control::phys().at<uint8_t>(f.phys_addr[0]);
  return sim::media::read_counter(y, f.stride[0], f.width, f.height);
}

inline void advance_frames(int frames, int fps = 60) {
  // The clock's period is whole microseconds; stepping by periods keeps frame n at step n.
  for (int i = 0; i < frames; ++i) sim::control::advance_us(1000000 / fps);
}

}  // namespace qvtest
