// The per-frame side maps of an encoder channel by its codec and picture size, as the sample
// layer allocates them and the encoder driver reads them: one QP byte per 16x16 block and one
// skip weight per 32x16 (H.264) or 64x32 (H.265) block, rows padded to 16 bytes; one ROI byte per
// 64x16 block of a JPEG picture. A side above the limit gets no maps.
#pragma once

#include <cstdint>

#include "qv_common.h"

namespace mpi {

constexpr uint32_t kVencMapMaxSide = 30000;

struct VencMapSizes {
  uint32_t qp_map = 0;
  uint32_t skip_weight = 0;
  uint32_t roi_stride = 0;
  uint32_t roi_rows = 0;
  constexpr uint32_t roi_map() const { return roi_stride * roi_rows; }
};

constexpr VencMapSizes venc_map_sizes(uint32_t payload_type, uint32_t width, uint32_t height) {
  VencMapSizes s;
  if (width > kVencMapMaxSide || height > kVencMapMaxSide) return s;
  auto down16 = [](uint32_t v) { return v & ~15u; };
  switch (payload_type) {
    case QV_PT_H265:
      s.qp_map = down16((width + 255) / 16) * (((height + 31) / 16) & ~1u);
      s.skip_weight = down16((width + 1023) / 64) * ((height + 31) / 32);
      break;
    case QV_PT_H264:
      s.qp_map = down16((width + 255) / 16) * ((height + 15) / 16);
      s.skip_weight = down16((width + 511) / 32) * ((height + 15) / 16);
      break;
    case QV_PT_JPEG:
    case QV_PT_MJPEG:
      s.roi_stride = down16((width + 1023) / 64);
      s.roi_rows = (height + 15) / 16;
      break;
    default:
      break;
  }
  return s;
}

static_assert(venc_map_sizes(QV_PT_H265, 1920, 1080).qp_map == 8704);
static_assert(venc_map_sizes(QV_PT_H265, 1920, 1080).skip_weight == 1088);
static_assert(venc_map_sizes(QV_PT_H264, 1920, 1080).skip_weight == 4352);
static_assert(venc_map_sizes(QV_PT_MJPEG, 3840, 2160).roi_map() == 64 * 135);

}  // namespace mpi
