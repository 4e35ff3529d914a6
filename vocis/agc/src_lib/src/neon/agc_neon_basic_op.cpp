/*
 * Runs the talk gain control's band and sample loops, each in two layers. A public entry first
 * lets the vector kernel take the leading whole steps, then hands the index it stopped at to the
 * portable loop, which finishes the range. Running results such as a power, sum or peak pass from
 * the kernel into that tail, so the split leaves no trace in the answer. Without VOCIS_NEON the
 * kernels drop out and the portable loops cover the whole range alone.
 */
#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"

#include <algorithm>

#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/agc_tracking.h"
#include "vocis/common/block_steps.h"
#include "vocis/common/fixed_point.h"
#include "vocis/common/table_divide.h"

using namespace vocis::fx;

namespace vocis::agc::portable {

int64_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t from, int32_t to) {
  return agc_tracking::bin_magnitudes_range<TalkOps>(spectrum, m, shift, from, to);
}

void divide4(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int32_t from,
             int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = divide_q(a[i], b[i], q);
}

void scale_bands(int32_t* spectrum, const int32_t* gains, int32_t from, int32_t to) {
  agc_tracking::scale_bands(spectrum, gains, from, to);
}

void smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2, int16_t y,
                  int32_t from, int32_t to) {
  agc_tracking::smooth_bands_range<TalkOps>(noise, prev, mag, b2, y, from, to);
}

void estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b, const int16_t* b2,
                    const bool* flagged, int16_t* noise, int16_t* nsr, int32_t from, int32_t to) {
  agc_tracking::estimate_noise_range<TalkOps>(min_bias, band_min, b, b2, flagged, noise, nsr, from,
                                              to);
}

void window16(int16_t* x, const int16_t* w, int32_t from, int32_t to) {
  // Adding 1 << 13, half of the divisor 1 << 14, rounds to nearest with halves going up: x = 1001
  // with w = 8192 gives 8208384 >> 14 = 501. Saturation matters only at the extreme, where -32768
  // times -32768 would give 65536.
  for (int32_t i = from; i < to; ++i) x[i] = sat16((int32_t{x[i]} * w[i] + (1 << 13)) >> 14);
}

void window32(int32_t* x, const int16_t* w, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    // Only the low 32 bits of the product are kept, so a sample too large for its weight wraps
    // instead of saturating.
    const int32_t p = mul_wrap32(x[i], w[i]);
    // Rounds by adding bit 13 after the shift, because adding 1 << 13 to p beforehand could
    // overflow near the top of the range. For p = 24576, which is 1.5 times 16384, p >> 13 is 3
    // and the result is 1 + 1 = 2.
    x[i] = p == 0 ? 0 : ((p >> 13) >> 1) + ((p >> 13) & 1);
  }
}

int32_t peak16(const int16_t* x, int32_t start, int32_t from, int32_t to) {
  int32_t peak = start;
  for (int32_t i = from; i < to; ++i)
    if (x[i] != kMin16) peak = std::max<int32_t>(peak, x[i] < 0 ? -x[i] : x[i]);
  return peak;
}

int32_t sum16(const int16_t* x, int32_t start, int32_t from, int32_t to) {
  int32_t sum = start;
  // Wrapping addition gives the same total in whatever order the terms are added, which is why the
  // kernel may sum by lanes and this loop can carry on from its result.
  for (int32_t i = from; i < to; ++i) sum = add_wrap32(sum, x[i]);
  return sum;
}

void levels(const int16_t* x, Levels& s, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    // Zero counts as non-negative. The results are added to what s already holds, so a caller
    // wanting the levels of one block alone has to pass a fresh Levels.
    if (x[i] >= 0) {
      ++s.count_pos;
      s.sum_pos += x[i];
      s.peak_pos = std::max<int32_t>(s.peak_pos, x[i]);
    } else {
      ++s.count_neg;
      s.sum_neg += x[i];
      s.peak_neg = std::min<int32_t>(s.peak_neg, x[i]);
    }
  }
}

// The running sum of the steps is (i + 1) step, wrapping as the sum does.
void gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    // The gain is worked out from the index rather than accumulated, so the loop can start at any
    // from. With start = 1024 and step = 64, sample 0 gets 1024 + 2 = 1026 and sample 15 gets 1024
    // + 32 = 1056.
    const int32_t g = add_wrap32(start, mul_wrap32(step, i + 1) >> 5);
    // The gain is Q10, so 1024 leaves a sample unchanged; g = 1056 turns 1000 into 1031. A result
    // beyond 32 bits wraps here, unlike in the band scaling.
    x[i] = wrap32((int64_t{g} * x[i]) >> 10);
  }
}

void limit(const int32_t* x, int16_t* out, int16_t slope, int16_t offset, int32_t knee,
           int32_t from, int32_t to) {
  // Held in 64 bits so that neither the doubling nor the sums below can overflow before sat32.
  // With slope 8192, offset -4000 and knee 16000, an x of 20000 becomes 10000 + 8000 = 18000, and
  // -20000 becomes -18000.
  const int64_t c = 2 * int64_t{offset};
  for (int32_t i = from; i < to; ++i) {
    int64_t y = x[i];
    if (x[i] > knee)
      y = sat32(((int64_t{slope} * x[i]) >> 14) - c);
    else if (x[i] < -knee)
      y = sat32(((int64_t{slope} * x[i]) >> 14) + c);
    out[i] = sat16(y);
  }
}

void overlap_add(int32_t* x, int32_t* tail, int32_t n, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    // The old tail has to be added before the next line replaces it. x must hold 2n words: the
    // lower n receive the output, and the upper n are only read, becoming the tail for the next
    // block.
    x[i] = add_sat32(x[i], tail[i]);
    tail[i] = x[n + i];
  }
}

void widen(const int16_t* x, vocis_fft_sc32* out, int32_t s, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = {shift_wrap32(x[i], s), 0};
}

int32_t peak32(const int32_t* x, int32_t start, int32_t from, int32_t to) {
  return block_steps::peak32(x, start, from, to);
}

void shift_sat(int32_t* x, int32_t s, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) x[i] = shift_sat32(x[i], s);
}

void mirror_conj(vocis_fft_sc32* c, int32_t n, int32_t from, int32_t to) {
  // For n = 8 the full range writes bins 7, 6 and 5 from 1, 2 and 3; bins 0 and 4 have no partner
  // and stay as they are.
  block_steps::mirror_conj<true>(c, n, from, to);
}

void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t from, int32_t to) {
  block_steps::real_parts(c, out, s, from, to);
}

}  // namespace vocis::agc::portable

#ifdef VOCIS_NEON
#define VECTOR_PART(call) vocis::agc::neon::call
#else
// The whole call vanishes, arguments included, so the portable loop starts at 0 and a running
// result keeps its initial value.
#define VECTOR_PART(call) 0
#endif

namespace vocis::agc {

int64_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins) {
  int64_t power = 0;
  // Needs its own statement: power must be complete before it is read in the sum below.
  const int32_t done = VECTOR_PART(magnitudes(spectrum, m, shift, bins, power));
  return power + portable::magnitudes(spectrum, m, shift, done, bins);
}

void divide4(const int32_t* a, const int32_t* b, int32_t q, int32_t* out) {
#ifdef VOCIS_NEON
  // Exactly four lanes, so there is no tail to finish.
  neon::divide4(a, b, q, out);
#else
  portable::divide4(a, b, q, out, 0, 4);
#endif
}

void scale_bands(int32_t* spectrum, const int32_t* gains, int32_t bands) {
  portable::scale_bands(spectrum, gains, VECTOR_PART(scale_bands(spectrum, gains, bands)), bands);
}

void smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2, int16_t y,
                  int32_t bands) {
  portable::smooth_bands(noise, prev, mag, b2, y,
                         VECTOR_PART(smooth_bands(noise, prev, mag, b2, y, bands)), bands);
}

void estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b, const int16_t* b2,
                    const bool* flagged, int16_t* noise, int16_t* nsr, int32_t bands) {
  portable::estimate_noise(
      min_bias, band_min, b, b2, flagged, noise, nsr,
      VECTOR_PART(estimate_noise(min_bias, band_min, b, b2, flagged, noise, nsr, bands)), bands);
}

void window16(int16_t* x, const int16_t* w, int32_t n) {
  // The kernel runs while the arguments are evaluated, hence before the portable body. For n = 10
  // it handles samples 0 to 7 and answers 8, leaving 8 and 9 to the loop.
  portable::window16(x, w, VECTOR_PART(window16(x, w, n)), n);
}

void window32(int32_t* x, const int16_t* w, int32_t n) {
  portable::window32(x, w, VECTOR_PART(window32(x, w, n)), n);
}

int32_t peak16(const int16_t* x, int32_t n) {
  int32_t peak = 0;
  // Kept apart from the call below, since the order in which arguments are evaluated is
  // unspecified and peak might otherwise be read before the kernel has updated it.
  const int32_t done = VECTOR_PART(peak16(x, n, peak));
  return portable::peak16(x, peak, done, n);
}

int32_t sum16(const int16_t* x, int32_t n) {
  int32_t sum = 0;
  const int32_t done = VECTOR_PART(sum16(x, n, sum));
  return portable::sum16(x, sum, done, n);
}

void levels(const int16_t* x, Levels& s, int32_t n) {
  portable::levels(x, s, VECTOR_PART(levels(x, n, s)), n);
}

void gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t n) {
  portable::gain_ramp(x, start, step, VECTOR_PART(gain_ramp(x, start, step, n)), n);
}

void limit(const int32_t* x, int16_t* out, int16_t slope, int16_t offset, int32_t knee, int32_t n) {
  portable::limit(x, out, slope, offset, knee, VECTOR_PART(limit(x, out, slope, offset, knee, n)),
                  n);
}

void overlap_add(int32_t* x, int32_t* tail, int32_t n) {
  // n stays the full block length in both calls, because it is also the distance from x[i] to its
  // new tail word.
  portable::overlap_add(x, tail, n, VECTOR_PART(overlap_add(x, tail, n)), n);
}

void widen(const int16_t* x, vocis_fft_sc32* out, int32_t s, int32_t n) {
  portable::widen(x, out, s, VECTOR_PART(widen(x, out, s, n)), n);
}

int32_t peak32(const int32_t* x, int32_t start, int32_t n) {
  int32_t peak = start;
  const int32_t done = VECTOR_PART(peak32(x, n, peak));
  return portable::peak32(x, peak, done, n);
}

void shift_sat(int32_t* x, int32_t s, int32_t n) {
  portable::shift_sat(x, s, VECTOR_PART(shift_sat(x, s, n)), n);
}

void mirror_conj(vocis_fft_sc32* c, int32_t n) {
#ifdef VOCIS_NEON
  const int32_t from = neon::mirror_conj(c, n);
#else
  // Bin 0 has no mirror partner, so the range starts at 1 rather than 0.
  const int32_t from = 1;
#endif
  portable::mirror_conj(c, n, from, n / 2);
}

void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n) {
  portable::real_parts(c, out, s, VECTOR_PART(real_parts(c, out, s, n)), n);
}

}  // namespace vocis::agc
