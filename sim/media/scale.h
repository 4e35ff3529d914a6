// The simulated video units' scaler: nearest-sample resizing of planar 4:2:0 pictures (a plain
// copy when the sizes match).
#pragma once

#include "sim/media/picture.h"
#include "sim/media/video_frame.h"

namespace sim::media {

void scale_planes(const Planes& src, const Planes& dst);

// The planes of a picture of the units' own memory.
Planes picture_planes(Picture& picture);
// The part of a picture's planes at (x, y) of width x height; x and y are taken even.
Planes sub_planes(const Planes& planes, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace sim::media
