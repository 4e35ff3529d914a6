// Portable block loops that more than one library runs over from .. to - 1: the reference for
// their vector steps (neon_steps.h) and what finishes their tail.
#pragma once

#include <algorithm>
#include <cstdint>

#include "vocis/common/fixed_point.h"

namespace vocis::block_steps {

// The largest of start and |x[i]| (saturated).
inline int32_t peak32(const int32_t* x, int32_t start, int32_t from, int32_t to) {
  int32_t peak = start;
  for (int32_t i = from; i < to; ++i) peak = std::max(peak, fx::abs_sat32(x[i]));
  return peak;
}

// c[n - k] = conj(c[k]) for k = from .. to - 1 of 1 .. n/2 - 1, the negation saturating or
// wrapping.
template <bool Saturating, class Complex>
void mirror_conj(Complex* c, int32_t n, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k)
    c[n - k] = {c[k].re, Saturating ? fx::neg_sat32(c[k].im) : fx::neg_wrap32(c[k].im)};
}

// out[i] = c[i].re shifted by s: left with saturation, right arithmetically.
template <class Complex>
void real_parts(const Complex* c, int32_t* out, int32_t s, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = fx::shift_sat32(c[i].re, s);
}

}  // namespace vocis::block_steps
