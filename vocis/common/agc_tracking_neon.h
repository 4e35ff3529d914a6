// The gain controls' shared per-bin and per-band loops (agc_tracking.h) four lanes at a time, for
// sources built with NEON only. Each lane does what the portable loop does to its value:
// saturating sums and doubling products, the rounded Q31 product of the square root's Newton
// steps (vqrdmulh), exact 64-bit products narrowed with saturation, CLS for the normalisation,
// and table seeds fetched lane by lane. Each loop does the leading whole steps and answers where
// it stopped.
#pragma once

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

#include "vocis/common/neon_steps.h"
#include "vocis/common/table_divide.h"

namespace vocis::agc_tracking::neon {

inline int32x4_t round_to_16(int32x4_t v) {
  return vshrq_n_s32(vqaddq_s32(v, vdupq_n_s32(32768)), 16);
}

// Two 32-bit table entries per lane, picked by idx.
inline int32x4x2_t pairs(const int32_t* table, uint32x4_t idx) {
  const int32x4_t a = vcombine_s32(vld1_s32(table + 2 * vgetq_lane_u32(idx, 0)),
                                   vld1_s32(table + 2 * vgetq_lane_u32(idx, 1)));
  const int32x4_t b = vcombine_s32(vld1_s32(table + 2 * vgetq_lane_u32(idx, 2)),
                                   vld1_s32(table + 2 * vgetq_lane_u32(idx, 3)));
  return vuzpq_s32(a, b);
}

inline int32x4_t gather(const int32_t* table, uint32x4_t idx) {
  int32x4_t v = vdupq_n_s32(0);
  v = vld1q_lane_s32(table + vgetq_lane_u32(idx, 0), v, 0);
  v = vld1q_lane_s32(table + vgetq_lane_u32(idx, 1), v, 1);
  v = vld1q_lane_s32(table + vgetq_lane_u32(idx, 2), v, 2);
  return vld1q_lane_s32(table + vgetq_lane_u32(idx, 3), v, 3);
}

// sqrt(x * 2^31) per lane, 0 for x <= 0; table: 128 (estimate, Newton factor) pairs.
inline int32x4_t sqrt_q31(int32x4_t x, const int32_t* table) {
  const int32x4_t n = vandq_s32(vclsq_s32(x), vdupq_n_s32(~1));
  const int32x4_t xn = vshlq_s32(x, n);
  const int32x4x2_t seed =
      pairs(table, vandq_u32(vshrq_n_u32(vreinterpretq_u32_s32(xn), 24), vdupq_n_u32(127)));
  int32x4_t s = seed.val[0];
  const int32x4_t t = seed.val[1];
  for (int step = 0; step < 2; ++step)
    s = vqaddq_s32(s, vqrdmulhq_s32(t, vqsubq_s32(xn, vqrdmulhq_s32(s, s))));
  s = vshlq_s32(s, vnegq_s32(vshrq_n_s32(n, 1)));
  return vandq_s32(s, vreinterpretq_s32_u32(vcgtq_s32(x, vdupq_n_s32(0))));
}

// The top word of (a * b) << Shift, the shift wrapping in 64 bits.
template <int Shift>
int32x4_t top_of_shifted(int32x4_t a, int32x4_t b) {
  return vcombine_s32(
      vshrn_n_s64(vshlq_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(b)), Shift), 32),
      vshrn_n_s64(vshlq_n_s64(vmull_s32(vget_high_s32(a), vget_high_s32(b)), Shift), 32));
}

// (a * b) >> Shift for products whose result fits 32 bits.
template <int Shift>
int32x4_t product_shr(int32x4_t a, int32x4_t b) {
  return vcombine_s32(vmovn_s64(vshrq_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(b)), Shift)),
                      vmovn_s64(vshrq_n_s64(vmull_s32(vget_high_s32(a), vget_high_s32(b)), Shift)));
}

// fx::divide_q per lane.
inline int32x4_t divide_lanes(int32x4_t va, int32x4_t vb, int32_t q) {
  const int32x4_t sa = vclsq_s32(va), sb = vclsq_s32(vb);
  const int32x4_t an = vqabsq_s32(vshlq_s32(va, sa)), bn = vqabsq_s32(vshlq_s32(vb, sb));
  const uint32x4_t idx = vandq_u32(vshrq_n_u32(vreinterpretq_u32_s32(bn), 23), vdupq_n_u32(127));
  const int32x4_t y0 = gather(fx::kReciprocalQ30.data(), idx);
  const int32x4_t y1 = vqsubq_s32(y0, product_shr<38>(top_of_shifted<9>(bn, y0), y0));
  const int32x4_t y2 = vqsubq_s32(y1, product_shr<37>(top_of_shifted<8>(bn, y1), y1));
  int32x4_t r = vqdmulhq_s32(an, y2);
  const uint32x4_t differ = vcltq_s32(veorq_s32(va, vb), vdupq_n_s32(0));
  r = vbslq_s32(differ, vnegq_s32(r), r);
  int32x4_t count = vaddq_s32(vsubq_s32(sb, sa), vdupq_n_s32(q - 30));
  count = vmaxq_s32(vminq_s32(count, vdupq_n_s32(31)), vdupq_n_s32(-31));
  return vqshlq_s32(r, count);
}

// bin_magnitudes_range over the leading whole steps of bins, its power added to `power`.
inline int32_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins,
                          int64_t& power, const int32_t* sqrt_table) {
  const int32_t done = neon_steps::whole_steps(bins, 4);
  const int32x4_t count = neon_steps::sat_count(-shift);
  int64x2_t acc = vdupq_n_s64(0);
  for (int32_t k = 0; k < done; k += 4) {
    const int32x4x2_t v = vld2q_s32(spectrum + 2 * k);
    const int16x4_t e = vmovn_s32(round_to_16(v.val[0]));
    const int16x4_t f = vmovn_s32(round_to_16(v.val[1]));
    const int32x4_t p = vqaddq_s32(vqdmull_s16(e, e), vqdmull_s16(f, f));
    acc = vpadalq_s32(acc, p);
    const int32x4_t u =
        vmulq_n_s32(round_to_16(sqrt_q31(vshrq_n_s32(p, 1), sqrt_table)), 23171);
    vst1_s16(m + k, vqmovn_s32(vqshlq_s32(u, count)));
  }
  power += vgetq_lane_s64(acc, 0) + vgetq_lane_s64(acc, 1);
  return done;
}

// smooth_bands_range over the bands in groups of four.
inline int32_t smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                            int16_t y, int32_t bands) {
  int32_t k = 0;
  for (; k < bands; k += 4) {
    const int16x4_t g = vld1_s16(noise + k), h = vsub_s16(vld1_s16(prev + k), g);
    const int32x4_t num = vqdmull_s16(g, g);
    const int32x4_t q = divide_lanes(num, vqaddq_s32(num, vqdmull_s16(h, h)), 15);
    const int32x4_t alpha =
        vmovl_s16(vqmovn_s32(vcombine_s32(vqrshrn_n_s64(vmull_n_s32(vget_low_s32(q), y), 15),
                                          vqrshrn_n_s64(vmull_n_s32(vget_high_s32(q), y), 15))));
    const int32x4_t s = vmovl_s16(vld1_s16(mag + k));
    const int16x4_t fresh = vld1_s16(b2 + k);
    const int32x4_t t = vmovl_s16(fresh), rest = vsubq_s32(vdupq_n_s32(32767), alpha);
    const int64x2_t lo = vmlal_s32(vmull_s32(vget_low_s32(alpha), vget_low_s32(s)),
                                   vget_low_s32(rest), vget_low_s32(t));
    const int64x2_t hi = vmlal_s32(vmull_s32(vget_high_s32(alpha), vget_high_s32(s)),
                                   vget_high_s32(rest), vget_high_s32(t));
    const int16x4_t m = vqmovn_s32(vcombine_s32(vqrshrn_n_s64(lo, 15), vqrshrn_n_s64(hi, 15)));
    vst1_s16(mag + k, vmax_s16(m, vdup_n_s16(1)));
    vst1_s16(prev + k, fresh);
  }
  return k;
}

// estimate_noise_range over the leading whole groups of four bands.
inline int32_t estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                              const int16_t* b2, const bool* flagged, int16_t* noise,
                              int16_t* nsr, int32_t bands) {
  static_assert(sizeof(bool) == 1);
  const int32_t done = neon_steps::whole_steps(bands, 4);
  const int16x4_t one = vdup_n_s16(1), unity = vdup_n_s16(1024);
  for (int32_t k = 0; k < done; k += 4) {
    uint32_t bytes;
    std::memcpy(&bytes, flagged + k, 4);
    const uint16x4_t marked = vtst_u16(vget_low_u16(vmovl_u8(vcreate_u8(bytes))), vdup_n_u16(1));
    // sat16 of the rounded doubling product; only -2^15 * -2^15 saturates early, to the same 32767.
    const int16x4_t biased =
        vqrshrn_n_s32(vqdmull_s16(vdup_n_s16(min_bias), vld1_s16(band_min + k)), 12);
    const int16x4_t g = vmax_s16(vbsl_s16(marked, biased, vld1_s16(b2 + k)), one);
    vst1_s16(noise + k, g);
    const int16x4_t v = vld1_s16(b + k);
    const uint16x4_t above = vcgt_s16(v, g);
    const int32x4_t q = divide_lanes(vmovl_s16(g), vmovl_s16(vbsl_s16(above, v, one)), 10);
    vst1_s16(nsr + k, vbsl_s16(above, vqmovn_s32(q), unity));
  }
  return done;
}

// slide_smooth_range from 1 over the leading whole steps of 1 .. n - 2, src[0] as the first
// `before`: answers how far it got and the old value of the last sample it smoothed.
inline int32_t slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3],
                            int16_t& before) {
  if (n < 2) return 1;
  const int32_t end = 1 + neon_steps::whole_steps(n - 2, 4);
  int16x4_t old = vdup_n_s16(src[0]);
  int32_t i = 1;
  for (; i < end; i += 4) {
    // Both loads come before this step's store: src[i .. i + 4] are still the old samples.
    const int16x4_t here = vld1_s16(src + i), after = vld1_s16(src + i + 1);
    const int32x4_t a = vqdmull_n_s16(vext_s16(old, here, 3), taps[0]);
    const int32x4_t b = vqdmull_n_s16(here, taps[1]);
    const int32x4_t c = vqdmull_n_s16(after, taps[2]);
    const int64x2_t lo = vaddw_s32(vaddl_s32(vget_low_s32(a), vget_low_s32(b)), vget_low_s32(c));
    const int64x2_t hi =
        vaddw_s32(vaddl_s32(vget_high_s32(a), vget_high_s32(b)), vget_high_s32(c));
    vst1_s16(dst + i, vqrshrn_n_s32(vcombine_s32(vqmovn_s64(lo), vqmovn_s64(hi)), 16));
    old = here;
  }
  if (i > 1) before = vget_lane_s16(old, 3);
  return i;
}

}  // namespace vocis::agc_tracking::neon
