// The vector forms of the record chain's hot loops. Every lane does the portable loop's own
// operations: exact 64-bit products accumulated with wrap-around, the same roundings and
// saturations, so the results are the portable code's to the bit.
#include <arm_neon.h>

#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record::neon {
namespace {

// sat32((y + 2^18) >> 19) with a wrapping addition, for two 64-bit sums.
int32x2_t eq_narrow(int64x2_t y) {
  return vqmovn_s64(vshrq_n_s64(vaddq_s64(y, vdupq_n_s64(int64_t{1} << 18)), 19));
}

}  // namespace

// Four outputs at a time share each load of four taps.
int32_t eq_filter(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out,
                  int32_t n) {
  if (count % 4 != 0) return 0;
  const int32_t whole = n / 4 * 4;
  for (int32_t i = 0; i < whole; i += 4) {
    const int32_t* p = first + i;
    int64x2_t y0 = vdupq_n_s64(0), y1 = y0, y2 = y0, y3 = y0;
    for (int32_t k = 0; k < count; k += 4) {
      const int32x4_t t = vld1q_s32(taps + k);
      const int32x2_t tl = vget_low_s32(t), th = vget_high_s32(t);
      const int32x4_t a = vld1q_s32(p + k), b = vld1q_s32(p + k + 4);
      const int32x4_t a1 = vextq_s32(a, b, 1), a2 = vextq_s32(a, b, 2), a3 = vextq_s32(a, b, 3);
      y0 = vmlal_s32(vmlal_s32(y0, tl, vget_low_s32(a)), th, vget_high_s32(a));
      y1 = vmlal_s32(vmlal_s32(y1, tl, vget_low_s32(a1)), th, vget_high_s32(a1));
      y2 = vmlal_s32(vmlal_s32(y2, tl, vget_low_s32(a2)), th, vget_high_s32(a2));
      y3 = vmlal_s32(vmlal_s32(y3, tl, vget_low_s32(a3)), th, vget_high_s32(a3));
    }
    const int64x2_t s01 = vcombine_s64(vadd_s64(vget_low_s64(y0), vget_high_s64(y0)),
                                       vadd_s64(vget_low_s64(y1), vget_high_s64(y1)));
    const int64x2_t s23 = vcombine_s64(vadd_s64(vget_low_s64(y2), vget_high_s64(y2)),
                                       vadd_s64(vget_low_s64(y3), vget_high_s64(y3)));
    vst1q_s32(out + i, vcombine_s32(eq_narrow(s01), eq_narrow(s23)));
  }
  return whole;
}

// Two outputs at a time share each load of four taps; a count of 4k + 2 ends on a pair.
int32_t agc_decimate(const int32_t* taps, int32_t count, const int32_t* x, int32_t* out,
                     int32_t n) {
  if (count % 2 != 0) return 0;
  const int32_t whole = n / 2 * 2, quads = count / 4 * 4;
  for (int32_t i = 0; i < whole; i += 2) {
    const int32_t* p = x + 3 * i;
    int64x2_t y0 = vdupq_n_s64(0), y1 = y0;
    int32_t t = 0;
    for (; t < quads; t += 4) {
      const int32x4_t h = vld1q_s32(taps + t);
      const int32x4_t a = vld1q_s32(p + t), b = vld1q_s32(p + 3 + t);
      y0 = vmlal_s32(vmlal_s32(y0, vget_low_s32(h), vget_low_s32(a)), vget_high_s32(h),
                     vget_high_s32(a));
      y1 = vmlal_s32(vmlal_s32(y1, vget_low_s32(h), vget_low_s32(b)), vget_high_s32(h),
                     vget_high_s32(b));
    }
    if (t < count) {
      const int32x2_t h = vld1_s32(taps + t);
      y0 = vmlal_s32(y0, h, vld1_s32(p + t));
      y1 = vmlal_s32(y1, h, vld1_s32(p + 3 + t));
    }
    const int64x2_t y = vcombine_s64(vadd_s64(vget_low_s64(y0), vget_high_s64(y0)),
                                     vadd_s64(vget_low_s64(y1), vget_high_s64(y1)));
    const int32x2_t wide = vqmovn_s64(vshrq_n_s64(y, 14));
    vst1_s32(out + i, vget_low_s32(vmovl_s16(vqmovn_s32(vcombine_s32(wide, wide)))));
  }
  return whole;
}

}  // namespace vocis::record::neon
