/*
 * Allocates tightly packed planes, so each stride handed to the test drawing is simply the plane's
 * width, and measures how far two luma planes differ.
 */
#include "sim/media/picture.h"

#include <cmath>

#include "sim/media/test_picture.h"

namespace sim::media {

// Chroma rounds up: 5 x 3 gives 15 luma samples and 3 x 2 = 6 per chroma plane.
Picture::Picture(int w, int h)
    : width(w),
      height(h),
      y(static_cast<size_t>(w) * h),
      u(static_cast<size_t>(chroma_width()) * chroma_height()),
      v(u.size()) {}

void draw_test_picture(Picture& pic, uint32_t frame_index) {
  const auto w = static_cast<uint32_t>(pic.width), h = static_cast<uint32_t>(pic.height);
  const auto cw = static_cast<uint32_t>(pic.chroma_width());
  TestPicture drawing;
  drawing.draw({pic.y.data(), pic.u.data(), pic.v.data(), w, h, w, cw}, frame_index);
}

double luma_psnr(const Picture& a, const Picture& b) {
  double sse = 0;
  for (size_t i = 0; i < a.y.size() && i < b.y.size(); ++i) {
    double d = double(a.y[i]) - double(b.y[i]);
    sse += d * d;
  }
  if (sse == 0) return 99.99;
  // An error of 1 in every sample gives 10 * log10(65025), about 48.13 dB.
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.y.size()) / sse);
}

}  // namespace sim::media
