// The noise reducer's division four quotients at a time, each lane doing the scalar steps: the
// operands normalised by their redundant sign bits, the table seed refined twice (the error
// terms the middle words of exact 64-bit products, the corrections saturating subtractions),
// the magnitude quotient, its sign, and the final saturating shift.
#include <arm_neon.h>

#include "vocis/anr/src_lib/src/anr_bin_kernels.h"
#include "vocis/common/table_divide.h"

namespace vocis::anr::neon {
namespace {

// The redundant sign bits, 0 for 0 (where the instruction answers 31).
int32x4_t norm(int32x4_t v) {
  return vbslq_s32(vceqq_s32(v, vdupq_n_s32(0)), vdupq_n_s32(0), vclsq_s32(v));
}

// Bits low .. low + 31 of the products of the lanes.
template <int Low>
int32x4_t middle(int32x4_t a, int32x4_t b) {
  return vcombine_s32(vshrn_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(b)), Low),
                      vshrn_n_s64(vmull_s32(vget_high_s32(a), vget_high_s32(b)), Low));
}

// (a b) >> Shift for products whose shifted value fits in 32 bits.
template <int Shift>
int32x4_t high(int32x4_t a, int32x4_t b) {
  return vcombine_s32(vmovn_s64(vshrq_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(b)), Shift)),
                      vmovn_s64(vshrq_n_s64(vmull_s32(vget_high_s32(a), vget_high_s32(b)), Shift)));
}

int32x4_t seeds(int32x4_t b) {
  const auto& t = vocis::fx::kReciprocalQ30;
  const uint32x4_t index = vandq_u32(vshrq_n_u32(vreinterpretq_u32_s32(b), 23), vdupq_n_u32(127));
  int32x4_t y = vdupq_n_s32(0);
  y = vsetq_lane_s32(t[vgetq_lane_u32(index, 0)], y, 0);
  y = vsetq_lane_s32(t[vgetq_lane_u32(index, 1)], y, 1);
  y = vsetq_lane_s32(t[vgetq_lane_u32(index, 2)], y, 2);
  return vsetq_lane_s32(t[vgetq_lane_u32(index, 3)], y, 3);
}

}  // namespace

// Scales of at most 2^14 either way keep the final count inside 16 bits, as the scalar form
// reads it; others are left to it. The count is then clamped to -31 .. 31 as in the other
// shifts: by 31 a saturating left shift already saturates every value but 0 (and -2^31, which
// it keeps), and an arithmetic right shift leaves the sign.
int divide_each(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int n) {
  if (n < 4 || q < -(1 << 14) || q > (1 << 14)) return 0;
  const int whole = n / 4 * 4;
  const int32x4_t base = vdupq_n_s32(q - 30), zero = vdupq_n_s32(0);
  for (int i = 0; i < whole; i += 4) {
    const int32x4_t x = vld1q_s32(a + i), d = vld1q_s32(b + i);
    const int32x4_t na = vsubq_s32(norm(x), vdupq_n_s32(1)), nb = norm(d);
    // A shift by -1 is the arithmetic shift right that a zero or full-scale dividend takes.
    const int32x4_t an = vabsq_s32(vshlq_s32(x, na));
    const int32x4_t bn = vqabsq_s32(vshlq_s32(d, nb));
    const int32x4_t y0 = seeds(bn);
    const int32x4_t y1 = vqsubq_s32(y0, high<38>(middle<23>(bn, y0), y0));
    const int32x4_t y2 = vqsubq_s32(y1, high<37>(middle<24>(bn, y1), y1));
    const int32x4_t m = middle<31>(an, y2);
    const uint32x4_t negative =
        vandq_u32(vcltq_s32(veorq_s32(x, d), zero), vmvnq_u32(vceqq_s32(x, zero)));
    const int32x4_t signed_m = vbslq_s32(negative, vnegq_s32(m), m);
    const int32x4_t count = vaddq_s32(vsubq_s32(base, na), nb);
    const int32x4_t clamped = vmaxq_s32(vminq_s32(count, vdupq_n_s32(31)), vdupq_n_s32(-31));
    vst1q_s32(out + i, vqshlq_s32(signed_m, clamped));
  }
  return whole;
}

}  // namespace vocis::anr::neon
