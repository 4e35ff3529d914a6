// The inside of the 184-byte frame record, as every simulated video unit writes and reads it.
// Frames are planar 4:2:0 in one buffer-pool block: the luma plane, then the two chroma planes,
// each plane at its own physical address with its own stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qv_common.h"
#include "sim/phys_mem.h"

namespace sim::media {

struct VideoFrame {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;  // qv_pixel_format
  uint32_t compress_mode;
  uint32_t stride[3];  // luma, then the two chroma planes
  uint32_t field;
  uint32_t phys_addr[3];  // luma, then the two chroma planes
  int32_t block;          // the buffer-pool block holding the planes
  uint64_t pts;           // microseconds of the chip's clock
  uint32_t frame_number;  // counts the source's frames from 0
  uint32_t time_ref;
  int32_t pool;
  uint32_t block_size;
  uint32_t source_mod;  // the unit that produced the frame (qv_mod_id)
  uint32_t source_chn;
  uint32_t reserved0[2];
  uint64_t private_data;  // read back by the application, 0 from the simulated units
  uint32_t reserved1[22];

  size_t luma_bytes() const { return size_t{stride[0]} * height; }
  size_t chroma_bytes() const { return size_t{stride[1]} * ((height + 1) / 2); }
  size_t bytes() const { return luma_bytes() + 2 * chroma_bytes(); }
};
static_assert(sizeof(VideoFrame) == sizeof(qv_video_frame_info));
static_assert(offsetof(VideoFrame, pts) == 48);
static_assert(offsetof(VideoFrame, private_data) == 88);

inline VideoFrame frame_of(const void* record) {
  VideoFrame f;
  std::memcpy(&f, record, sizeof f);
  return f;
}

inline qv_video_frame_info record_of(const VideoFrame& frame) {
  qv_video_frame_info r;
  std::memcpy(&r, &frame, sizeof r);
  return r;
}

// Planes of a frame laid out from the start of its block with strides rounded up to 16 bytes.
inline VideoFrame planar_frame(uint32_t width, uint32_t height, uint32_t phys) {
  VideoFrame f{};
  f.width = width;
  f.height = height;
  f.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  f.compress_mode = QV_COMPRESS_MODE_NONE;
  f.stride[0] = (width + 15) & ~15u;
  f.stride[1] = f.stride[2] = (((width + 1) / 2) + 15) & ~15u;
  f.phys_addr[0] = phys;
  f.phys_addr[1] = phys + static_cast<uint32_t>(f.luma_bytes());
  f.phys_addr[2] = f.phys_addr[1] + static_cast<uint32_t>(f.chroma_bytes());
  f.block = -1;
  f.pool = -1;
  return f;
}

// A frame's planes in the chip's own view of physical memory.
struct Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  uint32_t width, height;
  uint32_t y_stride, c_stride;
};

// False when a plane lies outside the chip's memory (a record the caller made up).
inline bool planes_of(const VideoFrame& f, const PhysMem& phys, Planes* out) {
  if (!phys.contains(f.phys_addr[0], f.luma_bytes()) ||
      !phys.contains(f.phys_addr[1], f.chroma_bytes()) ||
      !phys.contains(f.phys_addr[2], f.chroma_bytes()) || f.stride[0] < f.width ||
      f.stride[1] < (f.width + 1) / 2 || f.stride[2] != f.stride[1]) {
    return false;
  }
  *out = {static_cast<uint8_t*>(phys.view(f.phys_addr[0])),
          static_cast<uint8_t*>(phys.view(f.phys_addr[1])),
          static_cast<uint8_t*>(phys.view(f.phys_addr[2])),
          f.width,
          f.height,
          f.stride[0],
          f.stride[1]};
  return true;
}

}  // namespace sim::media
