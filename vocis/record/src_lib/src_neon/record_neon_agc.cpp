// The record gain control's per-bin and per-band loops on the gain controls' shared vector
// steps, seeded from the record library's own square-root table.
#include <arm_neon.h>

#include <algorithm>

#include "vocis/common/agc_tracking_neon.h"
#include "vocis/record/src_lib/src_common/vocis_common_tab.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record::neon {

// Returns how many leading quotients were written. The elements from that index up to n are
// untouched and left to the caller, a contract the other loops here share.
int32_t divide_each(const int32_t* num, const int32_t* den, int32_t q, int32_t* out, int32_t n) {
  const int32_t done = neon_steps::whole_steps(n, 4);
  for (int32_t i = 0; i < done; i += 4)
    vst1q_s32(out + i, agc_tracking::neon::divide_lanes(vld1q_s32(num + i), vld1q_s32(den + i), q));
  return done;
}

// Folds a block into the running totals in s. Zero counts as non-negative, and sum_neg collects
// the magnitude of the negative samples. For {5, -3, 0, -2}, count_pos and count_neg each grow by
// 2, sum_pos and sum_neg each by 5, and the peaks are compared with 5 and -3.
int32_t level_sums(const int32_t* x, int32_t n, LevelSums& s) {
  const int32_t done = neon_steps::whole_steps(n, 4);
  const int32x4_t zero = vdupq_n_s32(0);
  int64x2_t pos = vdupq_n_s64(0), neg = pos;
  uint32x4_t count = vdupq_n_u32(0);
  int32x4_t top = zero, bottom = zero;
  for (int32_t i = 0; i < done; i += 4) {
    const int32x4_t v = vld1q_s32(x + i);
    const uint32x4_t non_negative = vcgeq_s32(v, zero);
    // A true comparison fills the lane with ones, which is -1, so subtracting the mask adds one.
    count = vsubq_u32(count, non_negative);
    // The pairwise add widens to 64 bits, so full-scale samples cannot overflow the sums. The mask
    // keeps the non-negative lanes here, and its complement keeps the negative ones below.
    pos = vpadalq_s32(pos, vandq_s32(v, vreinterpretq_s32_u32(non_negative)));
    neg = vpadalq_s32(neg, vbicq_s32(v, vreinterpretq_s32_u32(non_negative)));
    top = vmaxq_s32(top, v);
    bottom = vminq_s32(bottom, v);
  }
  const uint32x2_t c = vpadd_u32(vget_low_u32(count), vget_high_u32(count));
  const auto counted = static_cast<int32_t>(vget_lane_u32(vpadd_u32(c, c), 0));
  s.count_pos += counted;
  s.count_neg += done - counted;
  s.sum_pos += vgetq_lane_s64(pos, 0) + vgetq_lane_s64(pos, 1);
  s.sum_neg -= vgetq_lane_s64(neg, 0) + vgetq_lane_s64(neg, 1);
  s.peak_pos = std::max(s.peak_pos, neon_steps::max_lane(top));
  const int32x2_t m = vpmin_s32(vget_low_s32(bottom), vget_high_s32(bottom));
  s.peak_neg = std::min(s.peak_neg, vget_lane_s32(vpmin_s32(m, m), 0));
  return done;
}

int32_t agc_gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t n) {
  const int32_t done = neon_steps::whole_steps(n, 4);
  const int32x4_t base = vdupq_n_s32(start), four = vdupq_n_s32(4);
  // The lanes start at k = 1, 2, 3, 4, so the first sample already takes one step of the ramp.
  int32x4_t k = vcombine_s32(vcreate_s32(0x0000000200000001u), vcreate_s32(0x0000000400000003u));
  for (int32_t i = 0; i < done; i += 4, k = vaddq_s32(k, four)) {
    // The gain is start + floor(k * step / 32), where 1024 is unity. With start 1024 and step 64
    // the gains run 1026, 1028, 1030, 1032, and a first sample of 1000 becomes 1002.
    const int32x4_t g = vaddq_s32(base, vshrq_n_s32(vmulq_n_s32(k, step), 5));
    const int32x4_t v = vld1q_s32(x + i);
    // The product is exact in 64 bits, but the narrowing keeps the low word without saturating, so
    // a result beyond 32 bits wraps.
    vst1q_s32(x + i, vcombine_s32(vrshrn_n_s64(vmull_s32(vget_low_s32(g), vget_low_s32(v)), 10),
                                  vrshrn_n_s64(vmull_s32(vget_high_s32(g), vget_high_s32(v)), 10)));
  }
  return done;
}

// Windows x in place with 16384 as unity. A coefficient of 8192 turns 3 into 2, as halves round
// up.
int32_t agc_window(int32_t* x, const int16_t* w, int32_t n) {
  const int32_t done = neon_steps::whole_steps(n, 4);
  for (int32_t i = 0; i < done; i += 4) {
    const int32x4_t v = vld1q_s32(x + i), c = vmovl_s16(vld1_s16(w + i));
    vst1q_s32(x + i, vcombine_s32(vrshrn_n_s64(vmull_s32(vget_low_s32(v), vget_low_s32(c)), 14),
                                  vrshrn_n_s64(vmull_s32(vget_high_s32(v), vget_high_s32(c)), 14)));
  }
  return done;
}

int32_t agc_magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins,
                       int64_t& power) {
  // The table goes over as a bare pointer to the estimate field of entry 0, so neither its length
  // nor its entry type travels with it.
  return agc_tracking::neon::magnitudes(spectrum, m, shift, bins, power,
                                        &record_record_g_sqrt_table[0].estimate);
}

int32_t agc_smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                         int16_t y, int32_t bands) {
  return agc_tracking::neon::smooth_bands(noise, prev, mag, b2, y, bands);
}

int32_t agc_estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                           const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                           int32_t bands) {
  return agc_tracking::neon::estimate_noise(min_bias, band_min, b, b2, flagged, noise, nsr, bands);
}

int32_t agc_slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3],
                         int16_t& before) {
  return agc_tracking::neon::slide_smooth(src, dst, n, taps, before);
}

}  // namespace vocis::record::neon
