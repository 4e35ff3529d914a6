// Frame-rate control of the simulated video units: a source/target pair per channel or group.
#pragma once

#include <cstdint>

namespace sim::media {

// dst of every src frames go on, spread evenly; -1 on either side (or dst >= src) passes all.
inline bool rate_passes(int32_t src, int32_t dst, int32_t& credit) {
  if (src <= 0 || dst <= 0 || dst >= src) return true;
  credit += dst;
  if (credit < src) return false;
  credit -= src;
  return true;
}

inline bool rate_valid(int32_t src, int32_t dst) {
  if (src == -1 || dst == -1) return src == -1 && dst == -1;
  return src > 0 && dst > 0 && dst <= src;
}

}  // namespace sim::media
