// Frames a test sends to an encoder channel itself: the test picture written into a memory-zone
// buffer, described by the frame record the simulated video units use, and side-data maps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "qv_mmz.h"
#include "qv_venc.h"
#include "sim/media/picture.h"
#include "sim/media/video_frame.h"

namespace qvtest {

// A memory-zone buffer, freed with the object.
class ZoneBuffer {
 public:
  explicit ZoneBuffer(uint32_t len) : len_(len) {
    EXPECT_EQ(qv_mpi_sys_mmz_alloc(&phys_, reinterpret_cast<void**>(&virt_), nullptr, nullptr, len),
              0);
  }
  ~ZoneBuffer() {
    if (virt_ != nullptr) qv_mpi_sys_mmz_free(phys_, virt_);
  }
  ZoneBuffer(const ZoneBuffer&) = delete;
  ZoneBuffer& operator=(const ZoneBuffer&) = delete;

  uint32_t phys() const { return phys_; }
  uint8_t* virt() const { return virt_; }
  uint32_t len() const { return len_; }
  void fill(uint8_t value) { std::memset(virt_, value, len_); }

 private:
  uint32_t len_;
  uint32_t phys_ = 0;
  uint8_t* virt_ = nullptr;
};

inline uint32_t frame_bytes(uint32_t width, uint32_t height) {
  return static_cast<uint32_t>(sim::media::planar_frame(width, height, 0).bytes());
}

// Draws test picture number index into the buffer and describes it.
inline qv_video_frame_info test_frame(ZoneBuffer& buf, uint32_t width, uint32_t height,
                                      uint32_t index) {
  sim::media::VideoFrame f = sim::media::planar_frame(width, height, buf.phys());
  sim::media::Picture pic(static_cast<int>(width), static_cast<int>(height));
  sim::media::draw_test_picture(pic, index);
  uint8_t* y = buf.virt();
  uint8_t* u = y + (f.phys_addr[1] - f.phys_addr[0]);
  uint8_t* v = y + (f.phys_addr[2] - f.phys_addr[0]);
  const size_t cw = static_cast<size_t>(pic.chroma_width());
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(y + size_t{row} * f.stride[0], pic.y.data() + size_t{row} * width, width);
  }
  for (int row = 0; row < pic.chroma_height(); ++row) {
    std::memcpy(u + size_t(row) * f.stride[1], pic.u.data() + row * cw, cw);
    std::memcpy(v + size_t(row) * f.stride[2], pic.v.data() + row * cw, cw);
  }
  f.frame_number = index;
  return sim::media::record_of(f);
}

}  // namespace qvtest
