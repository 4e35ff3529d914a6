// The record gain control's per-bin and per-band loops on the gain controls' shared vector
// steps, seeded from the record library's own square-root table.
#include <arm_neon.h>

#include "vocis/common/agc_tracking_neon.h"
#include "vocis/record/src_lib/src_common/vocis_common_tab.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record::neon {

int32_t divide_each(const int32_t* num, const int32_t* den, int32_t q, int32_t* out, int32_t n) {
  const int32_t done = neon_steps::whole_steps(n, 4);
  for (int32_t i = 0; i < done; i += 4)
    vst1q_s32(out + i, agc_tracking::neon::divide_lanes(vld1q_s32(num + i), vld1q_s32(den + i), q));
  return done;
}

int32_t agc_magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins,
                       int64_t& power) {
  return agc_tracking::neon::magnitudes(spectrum, m, shift, bins, power,
                                        &record_record_g_sqrt_table[0].estimate);
}

int32_t agc_smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                         int16_t y, int32_t bands) {
  return agc_tracking::neon::smooth_bands(noise, prev, mag, b2, y, bands);
}

int32_t agc_slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3],
                         int16_t& before) {
  return agc_tracking::neon::slide_smooth(src, dst, n, taps, before);
}

}  // namespace vocis::record::neon
