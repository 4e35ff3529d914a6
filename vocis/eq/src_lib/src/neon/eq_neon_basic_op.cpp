/*
 * Each public entry runs its loop in two parts: a vector kernel does the leading whole steps and
 * answers the index it reached, then the portable loop carries on from there to the end. Without
 * VOCIS_NEON the kernel's answer is a constant start and the portable loop does everything. Both
 * parts must agree to the bit, or a result would depend on the build and on where the tail begins.
 */
#include "vocis/eq/src_lib/src/neon/eq_neon_basic_op.h"

#include "vocis/common/block_steps.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::eq::portable {

int32_t peak32(const int32_t* x, int32_t start, int32_t from, int32_t to) {
  return block_steps::peak32(x, start, from, to);
}

void widen(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t from, int32_t to) {
  // The zero imaginary part must be written here, as the transform input this fills need not be
  // cleared beforehand.
  for (int32_t i = from; i < to; ++i) out[i] = {shift_wrap32(x[i], s), 0};
}

void shift_pairs(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k)
    out[k] = {shift_wrap32(x[2 * k], s), shift_wrap32(x[2 * k + 1], s)};
}

void mirror_conj(vocis_fft_sc32* c, int32_t n, int32_t from, int32_t to) {
  block_steps::mirror_conj<false>(c, n, from, to);
}

void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t from, int32_t to) {
  block_steps::real_parts(c, out, s, from, to);
}

void scale_bins(int32_t* spectrum, const int16_t* g, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    // The product is at most 2^46 in magnitude, so the result fits 32 bits except when both
    // factors are their type's minimum: that gives 2^31, which wraps.
    spectrum[2 * k] = wrap32(mul64(spectrum[2 * k], g[k]) >> 15);
    spectrum[2 * k + 1] = wrap32(mul64(spectrum[2 * k + 1], g[k]) >> 15);
  }
}

int64_t sum_squares(const int32_t* x, int64_t start, int32_t from, int32_t to) {
  int64_t e = start;
  // One square can reach 2^62, so two full-scale values already wrap the sum.
  for (int32_t i = from; i < to; ++i) e = add_wrap64(e, mul64(x[i], x[i]));
  return e;
}

void add_shift(const int32_t* a, const int32_t* b, int32_t* out, int32_t s, int32_t from,
               int32_t to) {
  // The sum wraps before the shift, so s gives no headroom: 2^31 - 1 plus 1, shifted by 1, gives
  // -2^30.
  for (int32_t i = from; i < to; ++i) out[i] = add_wrap32(a[i], b[i]) >> s;
}

void add3_shift(const int32_t* a, const int32_t* b, const int32_t* c, int32_t* out, int32_t s,
                int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = add_wrap32(add_wrap32(a[i], b[i]), c[i]) >> s;
}

void narrow_sat16(const int32_t* x, int16_t* out, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = sat16(x[i]);
}

}  // namespace vocis::eq::portable

#ifdef VOCIS_NEON
#define VECTOR_PART(call) vocis::eq::neon::call
#else
// The argument is dropped unexpanded, so no kernel is called and the portable loop starts at 0.
#define VECTOR_PART(call) 0
#endif

namespace vocis::eq {

int32_t peak32(const int32_t* x, int32_t n) {
  int32_t peak = 0;
  // This stands as its own statement because the kernel updates peak: inside the call below, peak
  // could be read before the kernel had run. With n = 514 the kernel takes 512 words and the tail
  // 2.
  const int32_t done = VECTOR_PART(peak32(x, n, peak));
  return portable::peak32(x, peak, done, n);
}

void widen(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t n) {
  portable::widen(x, out, s, VECTOR_PART(widen(x, out, s, n)), n);
}

void shift_pairs(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t pairs) {
  portable::shift_pairs(x, out, s, VECTOR_PART(shift_pairs(x, out, s, pairs)), pairs);
}

void mirror_conj(vocis_fft_sc32* c, int32_t n) {
#ifdef VOCIS_NEON
  const int32_t from = neon::mirror_conj(c, n);
#else
  // Bin 0 has no mirror: starting at 0, as VECTOR_PART would, writes c[n], past the end. Bin n/2
  // is its own mirror, hence the end below.
  const int32_t from = 1;
#endif
  portable::mirror_conj(c, n, from, n / 2);
}

void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n) {
  portable::real_parts(c, out, s, VECTOR_PART(real_parts(c, out, s, n)), n);
}

void scale_bins(int32_t* spectrum, const int16_t* g, int32_t bins) {
  // The bins are changed in place, so the two parts must not overlap, or a bin would get its gain
  // twice. Of 257 bins the kernel takes 256 and the tail the last one.
  portable::scale_bins(spectrum, g, VECTOR_PART(scale_bins(spectrum, g, bins)), bins);
}

int64_t sum_squares(const int32_t* x, int32_t n) {
  int64_t sum = 0;
  const int32_t done = VECTOR_PART(sum_squares(x, n, sum));
  return portable::sum_squares(x, sum, done, n);
}

void add_shift(const int32_t* a, const int32_t* b, int32_t* out, int32_t s, int32_t n) {
  portable::add_shift(a, b, out, s, VECTOR_PART(add_shift(a, b, out, s, n)), n);
}

void add3_shift(const int32_t* a, const int32_t* b, const int32_t* c, int32_t* out, int32_t s,
                int32_t n) {
  portable::add3_shift(a, b, c, out, s, VECTOR_PART(add3_shift(a, b, c, out, s, n)), n);
}

void narrow_sat16(const int32_t* x, int16_t* out, int32_t n) {
  portable::narrow_sat16(x, out, VECTOR_PART(narrow_sat16(x, out, n)), n);
}

}  // namespace vocis::eq
