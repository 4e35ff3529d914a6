// Pictures of the simulated video units: planar 4:2:0, 8-bit, and the moving test picture that
// the simulated camera and the encoder's test feed draw.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::media {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;  // width x height, then two (width/2) x (height/2) planes

  Picture() = default;
  Picture(int w, int h);
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
};

// The camera's moving test picture (sim/media/test_picture.h), drawn into a picture of its own.
void draw_test_picture(Picture& picture, uint32_t frame_index);

// PSNR of the luma plane of b against a, in dB (99.99 when they are equal).
double luma_psnr(const Picture& a, const Picture& b);

}  // namespace sim::media
