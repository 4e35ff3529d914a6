// The simulated processing unit's scaler: nearest-sample resizing of planar 4:2:0 pictures.
#pragma once

#include "sim/media/video_frame.h"

namespace sim::media {

void scale_planes(const Planes& src, const Planes& dst);

}  // namespace sim::media
