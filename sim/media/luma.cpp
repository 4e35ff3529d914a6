/*
 * Sums the luma samples of each clipped rectangle and stores the truncated mean. A failing
 * rectangle ends the call, with the means before it already written.
 */
#include "sim/media/luma.h"

#include <algorithm>

namespace sim::media {

bool region_luma(const Planes& p, uint32_t num, const qv_rect* rects, uint64_t* luma) {
  if (num == 0 || num > kMaxLumaRegions) return false;
  for (uint32_t i = 0; i < num; ++i) {
    const qv_rect& r = rects[i];
    int64_t x0 = std::max<int64_t>(0, r.x), y0 = std::max<int64_t>(0, r.y);
    // Widened to 64 bits so that position plus size cannot overflow. An x of -8 with width 24
    // covers columns 0 to 15.
    int64_t x1 = std::min<int64_t>(p.width, int64_t{r.x} + r.width);
    int64_t y1 = std::min<int64_t>(p.height, int64_t{r.y} + r.height);
    if (x1 <= x0 || y1 <= y0) return false;
    uint64_t sum = 0;
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* row = p.y + static_cast<size_t>(y) * p.y_stride;
      for (int64_t x = x0; x < x1; ++x) sum += row[x];
    }
    luma[i] = sum / static_cast<uint64_t>((x1 - x0) * (y1 - y0));
  }
  return true;
}

}  // namespace sim::media
