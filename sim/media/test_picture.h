// The moving test picture of the simulated camera: colour bars under a drifting texture and
// sensor-like noise (the detail of a camera scene, so that rate control has work to do), a grey
// ramp, a box that bounces across the bars, the frame number in digits and, along the bottom,
// the frame number as a strip of 16 black and white cells (most significant bit on the left)
// that survives scaling and compression, so a test can read it back from decoded pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/media/video_frame.h"

namespace sim::media {

class TestPicture {
 public:
  static constexpr int kCounterCells = 16;

  // Draws picture `index` into the planes; every byte of the picture is written.
  void draw(const Planes& planes, uint32_t index);

 private:
  void prepare(uint32_t width);
  void add_detail(const Planes& planes, uint32_t rows, uint32_t index);

  uint32_t width_ = 0;
  std::vector<uint8_t> bars_y_, bars_u_, bars_v_, ramp_y_, grey_c_, strip_y_;
  std::vector<int8_t> texture_, noise_;
};

// The frame number the counter strip of a luma plane shows (the low 16 bits of the index).
uint32_t read_counter(const uint8_t* y, uint32_t stride, uint32_t width, uint32_t height);

// The box's top-left corner in picture `index` of a width x height picture.
struct BoxPlace {
  uint32_t x, y, size;
};
BoxPlace box_place(uint32_t width, uint32_t height, uint32_t index);

}  // namespace sim::media
