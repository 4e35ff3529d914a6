// Vector steps more than one library's NEON kernels take, for sources built with NEON only. Each
// does the leading whole steps of its loop and answers where it stopped; the caller's portable
// loop finishes the tail.
#pragma once

#include <arm_neon.h>

#include <algorithm>
#include <cstdint>

namespace vocis::neon_steps {

inline int32_t whole_steps(int32_t n, int32_t step) { return n <= 0 ? 0 : n / step * step; }

// Counts for vshl: saturating shifts past 31 equal those by 31, wrapping ones need 32.
inline int32x4_t sat_count(int32_t s) { return vdupq_n_s32(std::clamp(s, -31, 31)); }
inline int32x4_t wrap_count(int32_t s) { return vdupq_n_s32(std::clamp(s, -32, 32)); }

inline int32_t max_lane(int32x4_t v) {
  const int32x2_t m = vpmax_s32(vget_low_s32(v), vget_high_s32(v));
  return vget_lane_s32(vpmax_s32(m, m), 0);
}

// The largest of peak and |x[i]| (saturated).
inline int32_t peak32(const int32_t* x, int32_t n, int32_t& peak) {
  const int32_t done = whole_steps(n, 4);
  int32x4_t a = vdupq_n_s32(peak), b = a;
  const int32_t* p = x;
  for (const int32_t* end = x + (done & ~7); p < end; p += 8) {
    a = vmaxq_s32(a, vqabsq_s32(vld1q_s32(p)));
    b = vmaxq_s32(b, vqabsq_s32(vld1q_s32(p + 4)));
  }
  if (done & 4) a = vmaxq_s32(a, vqabsq_s32(vld1q_s32(p)));
  peak = max_lane(vmaxq_s32(a, b));
  return done;
}

// c[n - k] = conj(c[k]) for k = 1 .. n/2 - 1, the negation saturating or wrapping; answers the
// k it reached, from 1.
template <bool Saturating, class Complex>
int32_t mirror_conj(Complex* c, int32_t n) {
  const uint32x4_t odd = vreinterpretq_u32_u64(vdupq_n_u64(0xFFFFFFFF00000000u));
  const int32_t pairs = n / 2 - 1 < 0 ? 0 : (n / 2 - 1) / 2;
  if (pairs == 0) return 1;  // c[n - 2] may lie before the array
  const int32_t* from = &c[1].re;
  int32_t* to = &c[n - 2].re;
  for (int32_t i = 0; i < pairs; ++i, from += 4, to -= 4) {
    const int32x4_t v = vld1q_s32(from);
    const int32x4_t r = vbslq_s32(odd, Saturating ? vqnegq_s32(v) : vnegq_s32(v), v);
    vst1q_s32(to, vcombine_s32(vget_high_s32(r), vget_low_s32(r)));
  }
  return 1 + 2 * pairs;
}

// out[i] = c[i].re shifted by s: left with saturation, right arithmetically.
template <class Complex>
int32_t real_parts(const Complex* c, int32_t* out, int32_t s, int32_t n) {
  const int32_t done = whole_steps(n, 4);
  const int32x4_t count = sat_count(s);
  for (int32_t i = 0; i < done; i += 4)
    vst1q_s32(out + i, vqshlq_s32(vld2q_s32(&c[i].re).val[0], count));
  return done;
}

}  // namespace vocis::neon_steps
