// The noise reducer's per-bin loops four values at a time. Each lane does what the portable loop
// does to its value: the shifts take the count clamped to -32..32 (as the register form reads the
// count's low byte, and 32 or more already gives 0 or the sign), the Q15 products are exact
// 64-bit products narrowed after a truncating shift, and the saturating steps are NEON's own.
#include <arm_neon.h>

#include <algorithm>

#include "vocis/anr/src_lib/src/anr_bin_kernels.h"
#include "vocis/common/log_exp.h"

namespace vocis::anr::neon {
namespace {

constexpr int kStep = 4;

int whole_steps(int n) { return n <= 0 ? 0 : n / kStep * kStep; }

int32x4_t shift_count(int n) { return vdupq_n_s32(std::clamp(n, -32, 32)); }

int32_t horizontal_max(int32x4_t v) {
  int32x2_t m = vpmax_s32(vget_low_s32(v), vget_high_s32(v));
  m = vpmax_s32(m, m);
  return vget_lane_s32(m, 0);
}

// (a * g) >> 15 of the exact 64-bit products, the low 32 bits kept.
int32x4_t q15_product(int32x4_t a, int32x4_t g) {
  return vcombine_s32(vshrn_n_s64(vmull_s32(vget_low_s32(a), vget_low_s32(g)), 15),
                      vshrn_n_s64(vmull_s32(vget_high_s32(a), vget_high_s32(g)), 15));
}

int32x4x2_t scaled(const int32x4x2_t& c, int32x4_t g) {
  return int32x4x2_t{{q15_product(c.val[0], g), q15_product(c.val[1], g)}};
}

}  // namespace

int max_abs(const vocis_fft_sc32* c, int n, bool with_imag, int32_t& m) {
  const int whole = whole_steps(n);
  const int32_t* p = &c[0].re;
  int32x4_t acc = vdupq_n_s32(0);
  for (int k = 0; k < whole; k += kStep) {
    if (with_imag) {
      acc = vmaxq_s32(acc, vqabsq_s32(vld1q_s32(p + 2 * k)));
      acc = vmaxq_s32(acc, vqabsq_s32(vld1q_s32(p + 2 * k + 4)));
    } else {
      acc = vmaxq_s32(acc, vqabsq_s32(vld2q_s32(p + 2 * k).val[0]));
    }
  }
  m = horizontal_max(acc);
  return whole;
}

int shift_block(vocis_fft_sc32* c, int n, int g) {
  const int whole = whole_steps(n);
  int32_t* p = &c[0].re;
  const int32x4_t count = shift_count(g);
  for (int k = 0; k < 2 * whole; k += 2 * kStep) {
    vst1q_s32(p + k, vshlq_s32(vld1q_s32(p + k), count));
    vst1q_s32(p + k + 4, vshlq_s32(vld1q_s32(p + k + 4), count));
  }
  return whole;
}

int band_power(const vocis_fft_sc32* c, int32_t* power, int lo, int hi, int d, int coef,
               int32_t& sum) {
  const int whole = whole_steps(hi - lo);
  const int32x4_t down = shift_count(-d), weight = shift_count(-coef);
  int32x4_t acc = vdupq_n_s32(0);
  for (int k = lo; k < lo + whole; k += kStep) {
    const int32x4x2_t v = vld2q_s32(&c[k].re);
    const int16x4_t re = vmovn_s32(vshlq_s32(v.val[0], down));
    const int16x4_t im = vmovn_s32(vshlq_s32(v.val[1], down));
    const int32x4_t p = vqaddq_s32(vmull_s16(re, re), vmull_s16(im, im));
    vst1q_s32(power + k, p);
    acc = vaddq_s32(acc, vshlq_s32(p, weight));
  }
  const int32x2_t pair = vadd_s32(vget_low_s32(acc), vget_high_s32(acc));
  sum = static_cast<int32_t>(static_cast<uint32_t>(vget_lane_s32(pair, 0)) +
                             static_cast<uint32_t>(vget_lane_s32(pair, 1)));
  return whole;
}

int scale_bins(vocis_fft_sc32* c, const int16_t* g, int n) {
  const int whole = whole_steps(n);
  for (int k = 0; k < whole; k += kStep) {
    const int32x4_t gain = vmovl_s16(vld1_s16(g + k));
    vst2q_s32(&c[k].re, scaled(vld2q_s32(&c[k].re), gain));
  }
  return whole;
}

int scale_bins_reversed(vocis_fft_sc32* c, const int16_t* g, int n) {
  const int whole = whole_steps(n);
  for (int k = 0; k < whole; k += kStep) {
    const int32x4_t gain = vmovl_s16(vrev64_s16(vld1_s16(g + k)));
    int32_t* p = &c[n - kStep - k].re;
    vst2q_s32(p, scaled(vld2q_s32(p), gain));
  }
  return whole;
}

int window_frame(const int16_t* x, const int16_t* win, vocis_fft_sc32* out, int n) {
  const int whole = whole_steps(n);
  const int32x4_t zero = vdupq_n_s32(0);
  for (int k = 0; k < whole; k += kStep)
    vst2q_s32(&out[k].re, int32x4x2_t{{vqdmull_s16(vld1_s16(x + k), vld1_s16(win + k)), zero}});
  return whole;
}

int overlap_add(const vocis_fft_sc32* c, const int16_t* win, int shift, int16_t* tail, int16_t* out,
                int f) {
  const int whole = whole_steps(f);
  const int32x4_t count = shift_count(-shift);
  const auto windowed = [&](int k) {
    const int16x4_t v = vqmovn_s32(vqshlq_s32(vld2q_s32(&c[k].re).val[0], count));
    return vshrn_n_s32(vmull_s16(v, vld1_s16(win + k)), 15);
  };
  for (int k = 0; k < whole; k += kStep) {
    vst1_s16(out + k, vqadd_s16(windowed(k), vld1_s16(tail + k)));
    vst1_s16(tail + k, windowed(f + k));
  }
  return whole;
}

int high_pass_taps(const int16_t* x, const int16_t* b, int32_t* feed, int n) {
  const int whole = whole_steps(n);
  for (int k = 0; k < whole; k += kStep) {
    int32x4_t v = vmull_n_s16(vld1_s16(x + k + 2), b[0]);
    v = vmlal_n_s16(v, vld1_s16(x + k + 1), b[1]);
    vst1q_s32(feed + k, vmlal_n_s16(v, vld1_s16(x + k), b[2]));
  }
  return whole;
}

int high_pass_output(const int32_t* y, int16_t* out, int n) {
  const int whole = whole_steps(n);
  const int32x4_t half = vdupq_n_s32(0x8000);
  for (int k = 0; k < whole; k += kStep)
    vst1_s16(out + k, vshrn_n_s32(vqaddq_s32(vqshlq_n_s32(vld1q_s32(y + k), 1), half), 16));
  return whole;
}

int approach_each(const int32_t* v, const int32_t* target, int32_t w, int32_t* out, int n) {
  const int whole = whole_steps(n);
  const int32x4_t weight = vdupq_n_s32(w);
  for (int i = 0; i < whole; i += kStep) {
    const int32x4_t from = vld1q_s32(v + i);
    const int32x4_t step = q15_product(vqsubq_s32(vld1q_s32(target + i), from), weight);
    vst1q_s32(out + i, vqaddq_s32(from, step));
  }
  return whole;
}

int pull_to_neighbours(const int32_t* m, int32_t w, int32_t* out, int n) {
  const int whole = whole_steps(n - 2);
  const int32x4_t weight = vdupq_n_s32(w);
  for (int i = 1; i < 1 + whole; i += kStep) {
    const int32x4_t here = vld1q_s32(m + i);
    const int32x4_t left = q15_product(vqsubq_s32(vld1q_s32(m + i - 1), here), weight);
    const int32x4_t right = q15_product(vqsubq_s32(vld1q_s32(m + i + 1), here), weight);
    vst1q_s32(out + i, vqaddq_s32(vqaddq_s32(here, left), right));
  }
  return whole;
}

// A negative count shifts left with saturation (by at most 256, as much as 31), a positive one
// right by its low byte (at most 31).
int shift_each(const int32_t* x, const int32_t* count, int32_t* out, int n) {
  const int whole = whole_steps(n);
  for (int k = 0; k < whole; k += kStep) {
    const int32x4_t c = vld1q_s32(count + k);
    const int32x4_t left = vminq_s32(vnegq_s32(vmaxq_s32(c, vdupq_n_s32(-255))), vdupq_n_s32(31));
    const int32x4_t right = vnegq_s32(vminq_s32(vandq_s32(c, vdupq_n_s32(0xFF)), vdupq_n_s32(31)));
    const int32x4_t s = vbslq_s32(vcltq_s32(c, vdupq_n_s32(0)), left, right);
    vst1q_s32(out + k, vqshlq_s32(vld1q_s32(x + k), s));
  }
  return whole;
}

// The Log2 table's words fetched lane by lane; a lane whose sum is 0 or less reads entry 0 and
// gives 0.
int log_powers(const int32_t* power, int32_t* prev_power, int16_t* log_power, int n) {
  const int whole = whole_steps(n);
  const int32_t* table = fx::kPackedLog2.data();
  for (int k = 0; k < whole; k += kStep) {
    const int32x4_t p = vld1q_s32(power + k);
    const int32x4_t x = vqaddq_s32(p, vld1q_s32(prev_power + k));
    const uint32x4_t positive = vcgtq_s32(x, vdupq_n_s32(0));
    const int32x4_t norm = vclsq_s32(x);
    const int32x4_t xn = vshlq_s32(x, norm);
    const uint32x4_t idx =
        vandq_u32(vreinterpretq_u32_s32(vsubq_s32(vshrq_n_s32(xn, 25), vdupq_n_s32(32))), positive);
    int32x4_t word = vdupq_n_s32(0);
    word = vld1q_lane_s32(table + vgetq_lane_u32(idx, 0), word, 0);
    word = vld1q_lane_s32(table + vgetq_lane_u32(idx, 1), word, 1);
    word = vld1q_lane_s32(table + vgetq_lane_u32(idx, 2), word, 2);
    word = vld1q_lane_s32(table + vgetq_lane_u32(idx, 3), word, 3);
    const int32x4_t high = vandq_s32(word, vdupq_n_s32(static_cast<int32_t>(0xFFFF0000u)));
    const int32x4_t step = vshrq_n_s32(vshlq_n_s32(word, 16), 16);
    const int32x4_t slope =
        vshlq_n_s32(vmulq_s32(step, vandq_s32(vshrq_n_s32(xn, 10), vdupq_n_s32(0x7FFF))), 1);
    const int32x4_t fraction = vshrq_n_s32(vqsubq_s32(high, slope), 16);
    const int32x4_t exponent = vsubq_s32(vdupq_n_s32(30), norm);
    const int32x4_t l = vaddq_s32(vshlq_n_s32(exponent, 10), vshrq_n_s32(fraction, 5));
    vst1_s16(log_power + k, vmovn_s32(vandq_s32(l, vreinterpretq_s32_u32(positive))));
    vst1q_s32(prev_power + k, p);
  }
  return whole;
}

}  // namespace vocis::anr::neon
