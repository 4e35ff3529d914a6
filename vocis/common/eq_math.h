// The equalisers' design arithmetic: a CORDIC sine and cosine and a 10^x in Q(q), which the
// talk equaliser and the record equaliser carry as their own named copies.
#pragma once

#include <array>
#include <cstdint>

#include "vocis/common/fixed_point.h"
#include "vocis/common/table_divide.h"

namespace vocis::fx {

// atan(2^-i) as a fraction of a turn times 2^32, rounded down (entry 0, exactly 2^29, one below).
inline constexpr std::array<uint32_t, 31> kCordicAtan = {
    0x1FFFFFFF, 0x12E4051D, 0x09FB385B, 0x051111D4, 0x028B0D43, 0x0145D7E1, 0x00A2F61E, 0x00517C55,
    0x0028BE53, 0x00145F2E, 0x000A2F98, 0x000517CC, 0x00028BE6, 0x000145F3, 0x0000A2F9, 0x0000517C,
    0x000028BE, 0x0000145F, 0x00000A2F, 0x00000517, 0x0000028B, 0x00000145, 0x000000A2, 0x00000051,
    0x00000028, 0x00000014, 0x0000000A, 0x00000005, 0x00000002, 0x00000001, 0x00000000};

struct SinCos {
  int32_t sin;
  int32_t cos;  // both Q31
};

// sin and cos of 2*pi*angle/2^32 by 31 CORDIC rotations of (K, 0), K the gain compensation.
constexpr SinCos cordic_sincos(uint32_t angle) {
  constexpr int32_t kGain = 0x4DBA76C7;
  constexpr uint32_t kQuarter = 0x3FFFFFFF;
  int32_t x = kGain, y = 0;
  uint32_t a;
  if (angle < kQuarter) {
    a = angle + kQuarter;
  } else if (angle < 0xBFFFFFFDu) {
    x = -kGain;
    a = angle - kQuarter;
  } else {
    a = angle + 0x40000003u;
  }
  for (int i = 0; i < 31; ++i) {
    const int32_t dx = y >> i, dy = x >> i;
    if (a >= kQuarter) {
      x = sub_wrap32(x, dx);
      y = add_wrap32(y, dy);
      a -= kCordicAtan[i];
    } else {
      x = add_wrap32(x, dx);
      y = sub_wrap32(y, dy);
      a += kCordicAtan[i];
    }
  }
  return {y, x};
}

// The equalisers' named entry point: the sine returned, the cosine written when asked for.
constexpr int32_t cordic_sin_cos_into(uint32_t angle, int32_t* cos_out) {
  const SinCos v = cordic_sincos(angle);
  if (cos_out) *cos_out = v.cos;
  return v.sin;
}

// (a * b) >> s of the 64-bit product, low 32 bits kept.
constexpr int32_t mul_shift(int32_t a, int32_t b, int s) { return wrap32(shr64(mul64(a, b), s)); }

// 10^x for x in Q(q), result in Q(q), with every product shifted by `s` (the talk equaliser's 12,
// the record equaliser's q; the same for q = 12): e^(x ln 10) = 2^k e^r with r = y - k ln 2 and
// e^r = 1 + 2r / (2 - r + p(r^2)).
constexpr int32_t exp10_q(int32_t x, int q, int s) {
  if (x == 0) return shl_wrap32(1, q);
  const int down = 28 - q;
  auto m = [s](int32_t a, int32_t b) { return mul_shift(a, b, s); };
  const int32_t one = shl_wrap32(1, q);
  const int32_t y = m(x, 618095479 >> down);             // ln 10
  const int32_t d = m(abs_sat32(y), 387270501 >> down);  // 1 / ln 2
  int32_t k_scaled = add_wrap32(d, one >> 1) & ~(one - 1);
  if (y < 0) k_scaled = neg_wrap32(k_scaled);
  const int k = k_scaled >> q;
  const int32_t r = sub_wrap32(y, m(k_scaled, 186065279 >> down));  // ln 2
  const int32_t z = m(r, r);
  const int32_t c1 = 44739243 >> down, c2 = -745654 >> down, c3 = 12428 >> down;
  const int32_t p = m(z, add_wrap32(c1, m(z, add_wrap32(c2, m(z, c3)))));
  const int32_t g = divide_q(m(2 * one, r), sub_wrap32(add_wrap32(2 * one, p), r), q);
  const int32_t scale = k >= 0 ? shl_wrap32(one, k) : shr32(one, k < -31 ? 31 : -k);
  return m(scale, add_wrap32(one, g));
}

}  // namespace vocis::fx
