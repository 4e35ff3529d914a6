// Mean luma of rectangles of a picture, as the processing and output units measure it.
#pragma once

#include <cstdint>

#include "sim/media/video_frame.h"

namespace sim::media {

constexpr uint32_t kMaxLumaRegions = 64;

// Each rectangle is clipped to the picture; false when the count is 0 or above the limit, or a
// rectangle lies wholly outside the picture.
bool region_luma(const Planes& p, uint32_t num, const qv_rect* rects, uint64_t* luma);

}  // namespace sim::media
