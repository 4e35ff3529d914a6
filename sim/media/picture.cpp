#include "sim/media/picture.h"

#include <algorithm>
#include <cmath>

namespace sim::media {
namespace {

struct Yuv {
  uint8_t y, u, v;
};

// BT.601 studio-range colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

}  // namespace

Picture::Picture(int w, int h)
    : width(w),
      height(h),
      y(static_cast<size_t>(w) * h),
      u(static_cast<size_t>(chroma_width()) * chroma_height()),
      v(u.size()) {}

void draw_test_picture(Picture& pic, uint32_t frame_index) {
  const int w = pic.width, h = pic.height;
  const int cw = pic.chroma_width(), ch = pic.chroma_height();
  const int box = std::max(8, std::min(w, h) / 4);
  const int box_x =
      static_cast<int>((frame_index * 4u) % static_cast<uint32_t>(std::max(1, w - box)));
  const int box_y =
      static_cast<int>((frame_index * 2u) % static_cast<uint32_t>(std::max(1, h - box)));
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const Yuv& bar = kBars[col * 8 / w];
      int luma = bar.y;
      if (row >= h * 3 / 4) luma = 16 + (col * 219) / std::max(1, w - 1);  // gradient strip
      if (row >= box_y && row < box_y + box && col >= box_x && col < box_x + box) {
        luma = 235 - ((row - box_y) ^ (col - box_x)) % 64;
      }
      pic.y[static_cast<size_t>(row) * w + col] = static_cast<uint8_t>(luma);
    }
  }
  for (int row = 0; row < ch; ++row) {
    for (int col = 0; col < cw; ++col) {
      const Yuv& bar = kBars[col * 2 * 8 / w];
      size_t i = static_cast<size_t>(row) * cw + col;
      bool in_box =
          row * 2 >= box_y && row * 2 < box_y + box && col * 2 >= box_x && col * 2 < box_x + box;
      pic.u[i] = in_box ? 128 : (row * 2 >= h * 3 / 4 ? 128 : bar.u);
      pic.v[i] = in_box ? 128 : (row * 2 >= h * 3 / 4 ? 128 : bar.v);
    }
  }
}

double luma_psnr(const Picture& a, const Picture& b) {
  double sse = 0;
  for (size_t i = 0; i < a.y.size() && i < b.y.size(); ++i) {
    double d = double(a.y[i]) - double(b.y[i]);
    sse += d * d;
  }
  if (sse == 0) return 99.99;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.y.size()) / sse);
}

}  // namespace sim::media
