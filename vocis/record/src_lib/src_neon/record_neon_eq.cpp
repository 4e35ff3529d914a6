// The equaliser's filter on the vector unit: exact 64-bit products accumulated with wrap-around
// and the portable loop's rounding and saturation, so the results are its own to the bit.
#include <arm_neon.h>

#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record::neon {
namespace {

// sat32((y + 2^18) >> 19) with a wrapping addition, for two 64-bit sums.
int32x2_t eq_narrow(int64x2_t y) {
  return vqmovn_s64(vshrq_n_s64(vaddq_s64(y, vdupq_n_s64(int64_t{1} << 18)), 19));
}

// The taps mirror about the centre c and the last is 0, and the samples are small enough that
// two of them add without wrapping: then t_k x_(n+k) + t_k x_(n+2c-k) = t_k (x_(n+k) + x_(n+2c-k))
// exactly, and each pair of samples takes one product.
bool eq_foldable(const int32_t* taps, int32_t count, const int32_t* x, int32_t samples) {
  if (count < 8 || count % 4 != 0 || taps[count - 1] != 0) return false;
  const int32_t c = count / 2 - 1;
  auto reversed = [](int32x4_t v) {
    const int32x4_t r = vrev64q_s32(v);
    return vcombine_s32(vget_high_s32(r), vget_low_s32(r));
  };
  uint32x4_t differ = vdupq_n_u32(0);
  int32_t k = 0;
  for (; k + 4 <= c; k += 4)
    differ = vorrq_u32(differ, veorq_u32(vreinterpretq_u32_s32(vld1q_s32(taps + k)),
                                          vreinterpretq_u32_s32(reversed(
                                              vld1q_s32(taps + count - 5 - k)))));
  const uint32x2_t any = vorr_u32(vget_low_u32(differ), vget_high_u32(differ));
  if ((vget_lane_u32(any, 0) | vget_lane_u32(any, 1)) != 0) return false;
  for (; k < c; ++k)
    if (taps[k] != taps[count - 2 - k]) return false;
  constexpr int32_t kTop = (1 << 30) - 1, kBottom = -(1 << 30);
  int32x4_t high = vdupq_n_s32(0), low = high;
  int32_t i = 0;
  for (; i + 8 <= samples; i += 8) {
    const int32x4x2_t v = vld2q_s32(x + i);
    high = vmaxq_s32(high, vmaxq_s32(v.val[0], v.val[1]));
    low = vminq_s32(low, vminq_s32(v.val[0], v.val[1]));
  }
  const int32x2_t h = vpmax_s32(vget_low_s32(high), vget_high_s32(high));
  const int32x2_t l = vpmin_s32(vget_low_s32(low), vget_high_s32(low));
  if (vget_lane_s32(vpmax_s32(h, h), 0) > kTop || vget_lane_s32(vpmin_s32(l, l), 0) < kBottom)
    return false;
  for (; i < samples; ++i)
    if (x[i] > kTop || x[i] < kBottom) return false;
  return true;
}

constexpr int32_t kMostSlots = 512;

// One tap (a lane of d0-d3) for sixteen outputs: the sixteen samples from a and the sixteen from
// b, deinterleaved into even and odd outputs, added in pairs and multiplied into q8-q15.
#define EQ_TAP(T)                           \
  "vld2.32 {d4-d7}, [%[a]], %[up]\n\t"      \
  "vld2.32 {d8-d11}, [%[b]], %[down]\n\t"   \
  "vld2.32 {d12-d15}, [%[ah]], %[up]\n\t"   \
  "vadd.i32 q2, q2, q4\n\t"                 \
  "vadd.i32 q3, q3, q5\n\t"                 \
  "vld2.32 {d8-d11}, [%[bh]], %[down]\n\t"  \
  "vmlal.s32 q8, d4, " T "\n\t"             \
  "vmlal.s32 q9, d5, " T "\n\t"             \
  "vmlal.s32 q10, d6, " T "\n\t"            \
  "vmlal.s32 q11, d7, " T "\n\t"            \
  "vadd.i32 q6, q6, q4\n\t"                 \
  "vadd.i32 q7, q7, q5\n\t"                 \
  "vmlal.s32 q12, d12, " T "\n\t"           \
  "vmlal.s32 q13, d13, " T "\n\t"           \
  "vmlal.s32 q14, d14, " T "\n\t"           \
  "vmlal.s32 q15, d15, " T "\n\t"

// Sixteen outputs at a time: y_j = sum over k < c of t_k (x_(j+k) + x_(j+2c-k)), plus t_c x_(j+c).
// The taps are read eight at a time from a copy whose last slot holds the centre tap and whose
// slots past the pairs hold zeros; the loads step through the samples by a register, which the
// compiler's own code does not do, hence the assembly. The sums are narrowed as the portable
// loop does: a wrapping addition of 2^18, then a saturating shift right by 19.
int32_t eq_filter_folded(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out,
                         int32_t n) {
  const int32_t c = count / 2 - 1, octets = (c + 8) / 8, whole = n / 16 * 16;
  if (8 * octets > kMostSlots) return 0;
  alignas(16) int32_t slots[kMostSlots];
  for (int32_t k = 0; k < 8 * octets - 1; ++k) slots[k] = k < c ? taps[k] : 0;
  slots[8 * octets - 1] = taps[c];
  const int32_t up = 4, down = -4;
  int32_t* o = out;
  for (int32_t i = 0; i < whole; i += 16) {
    const int32_t* a = first + i;
    const int32_t* ah = a + 8;
    const int32_t* b = a + 2 * c;
    const int32_t* bh = b + 8;
    const int32_t* centre = a + c;
    const int32_t* t = slots;
    int32_t left = octets;
    asm volatile(
        "vmov.i32 q8, #0\n\t"
        "vmov.i32 q9, #0\n\t"
        "vmov.i32 q10, #0\n\t"
        "vmov.i32 q11, #0\n\t"
        "vmov.i32 q12, #0\n\t"
        "vmov.i32 q13, #0\n\t"
        "vmov.i32 q14, #0\n\t"
        "vmov.i32 q15, #0\n\t"
        "subs %[left], %[left], #1\n\t"
        "beq 2f\n\t"
        "1:\n\t"
        "vld1.32 {d0-d3}, [%[t]]!\n\t"
        EQ_TAP("d0[0]") EQ_TAP("d0[1]") EQ_TAP("d1[0]") EQ_TAP("d1[1]")
        EQ_TAP("d2[0]") EQ_TAP("d2[1]") EQ_TAP("d3[0]") EQ_TAP("d3[1]")
        "subs %[left], %[left], #1\n\t"
        "bne 1b\n\t"
        "2:\n\t"
        "vld1.32 {d0-d3}, [%[t]]\n\t"
        EQ_TAP("d0[0]") EQ_TAP("d0[1]") EQ_TAP("d1[0]") EQ_TAP("d1[1]")
        EQ_TAP("d2[0]") EQ_TAP("d2[1]") EQ_TAP("d3[0]")
        "vld2.32 {d4-d7}, [%[centre]]!\n\t"
        "vld2.32 {d12-d15}, [%[centre]]\n\t"
        "vmlal.s32 q8, d4, d3[1]\n\t"
        "vmlal.s32 q9, d5, d3[1]\n\t"
        "vmlal.s32 q10, d6, d3[1]\n\t"
        "vmlal.s32 q11, d7, d3[1]\n\t"
        "vmlal.s32 q12, d12, d3[1]\n\t"
        "vmlal.s32 q13, d13, d3[1]\n\t"
        "vmlal.s32 q14, d14, d3[1]\n\t"
        "vmlal.s32 q15, d15, d3[1]\n\t"
        "vmov.i32 d2, #0x40000\n\t"
        "vmovl.u32 q0, d2\n\t"
        "vadd.i64 q8, q8, q0\n\t"
        "vadd.i64 q9, q9, q0\n\t"
        "vadd.i64 q10, q10, q0\n\t"
        "vadd.i64 q11, q11, q0\n\t"
        "vadd.i64 q12, q12, q0\n\t"
        "vadd.i64 q13, q13, q0\n\t"
        "vadd.i64 q14, q14, q0\n\t"
        "vadd.i64 q15, q15, q0\n\t"
        "vqshrn.s64 d4, q8, #19\n\t"
        "vqshrn.s64 d5, q9, #19\n\t"
        "vqshrn.s64 d6, q10, #19\n\t"
        "vqshrn.s64 d7, q11, #19\n\t"
        "vqshrn.s64 d8, q12, #19\n\t"
        "vqshrn.s64 d9, q13, #19\n\t"
        "vqshrn.s64 d10, q14, #19\n\t"
        "vqshrn.s64 d11, q15, #19\n\t"
        "vst2.32 {d4-d7}, [%[o]]!\n\t"
        "vst2.32 {d8-d11}, [%[o]]!\n\t"
        : [a] "+r"(a), [ah] "+r"(ah), [b] "+r"(b), [bh] "+r"(bh), [centre] "+r"(centre),
          [t] "+r"(t), [left] "+r"(left), [o] "+r"(o)
        : [up] "r"(up), [down] "r"(down)
        : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10",
          "d11", "d12", "d13", "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22",
          "d23", "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31");
  }
  return whole;
}

#undef EQ_TAP

// Four outputs at a time share each load of four taps.
int32_t eq_filter_plain(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out,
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

}  // namespace

int32_t eq_filter(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out,
                  int32_t n) {
  int32_t done = 0;
  if (n >= 16 && eq_foldable(taps, count, first, n + count - 1))
    done = eq_filter_folded(taps, count, first, out, n);
  return done + eq_filter_plain(taps, count, first + done, out + done, n - done);
}

}  // namespace vocis::record::neon
