// The talk gain control's per-bin and per-sample loops, in vector steps where the chip has them:
// each public entry does what its portable loop does, to the bit.
#pragma once

#include <cstdint>

#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::agc {

// Counts, sums and peaks of a block's non-negative and negative samples.
struct Levels {
  int32_t count_pos = 0, count_neg = 0, sum_pos = 0, sum_neg = 0, peak_pos = 0, peak_neg = 0;
};

// Magnitudes of bins 0 .. bins - 1 (see agc_tracking::bin_magnitudes); returns the power sum.
int64_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins);
// out[i] = a[i] / b[i] * 2^q, saturated, for four lanes.
void divide4(const int32_t* a, const int32_t* b, int32_t q, int32_t* out);
// The smoothed band magnitudes (see agc_tracking::smooth_bands), four bands at a time.
void smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2, int16_t y,
                  int32_t bands);
// Each band's gain (Q10) on the words of its bins (see agc_tracking::scale_bands).
void scale_bands(int32_t* spectrum, const int32_t* gains, int32_t bands);
// The bands' noise and noise-to-signal ratio (see agc_tracking::estimate_noise_range).
void estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b, const int16_t* b2,
                    const bool* flagged, int16_t* noise, int16_t* nsr, int32_t bands);
// x = sat16(R(x * w) >> 14).
void window16(int16_t* x, const int16_t* w, int32_t n);
// x = R(x * w) >> 14 of the wrapping 32-bit product.
void window32(int32_t* x, const int16_t* w, int32_t n);
// The largest |x| of the block, -32768 left out.
int32_t peak16(const int16_t* x, int32_t n);
// The sum of the block, wrapping.
int32_t sum16(const int16_t* x, int32_t n);
// The block's levels added to s.
void levels(const int16_t* x, Levels& s, int32_t n);
// x[i] = wrap32((g * x[i]) >> 10) with g = start + ((step * (i + 1)) >> 5), wrapping.
void gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t n);
// out[i] = sat16 of x[i], or of the limiter line sat32((slope * x[i]) >> 14 -+ 2 offset) where
// |x[i]| passes knee.
void limit(const int32_t* x, int16_t* out, int16_t slope, int16_t offset, int32_t knee, int32_t n);
// x[i] = sat(x[i] + tail[i]), then tail[i] = x[n + i].
void overlap_add(int32_t* x, int32_t* tail, int32_t n);
// out[i] = (x[i] shifted by s, wrapping, 0).
void widen(const int16_t* x, vocis_fft_sc32* out, int32_t s, int32_t n);
// The largest of start and |x[i]| (saturated).
int32_t peak32(const int32_t* x, int32_t start, int32_t n);
// x[i] shifted by s: left with saturation, right arithmetically.
void shift_sat(int32_t* x, int32_t s, int32_t n);
// c[n - k] = conj(c[k]) (imaginary part negated with saturation) for k = 1 .. n/2 - 1.
void mirror_conj(vocis_fft_sc32* c, int32_t n);
// out[i] = c[i].re shifted by s as shift_sat.
void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n);

}  // namespace vocis::agc

// The loops above over from .. to - 1 (bands, bins, samples or words), in portable C++: the
// reference the vector kernels are held to, and what finishes their tail.
namespace vocis::agc::portable {
int64_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t from, int32_t to);
void divide4(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int32_t from, int32_t to);
void scale_bands(int32_t* spectrum, const int32_t* gains, int32_t from, int32_t to);
void estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b, const int16_t* b2,
                    const bool* flagged, int16_t* noise, int16_t* nsr, int32_t from, int32_t to);
void smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2, int16_t y,
                  int32_t from, int32_t to);
void window16(int16_t* x, const int16_t* w, int32_t from, int32_t to);
void window32(int32_t* x, const int16_t* w, int32_t from, int32_t to);
int32_t peak16(const int16_t* x, int32_t start, int32_t from, int32_t to);
int32_t sum16(const int16_t* x, int32_t start, int32_t from, int32_t to);
void levels(const int16_t* x, Levels& s, int32_t from, int32_t to);
void gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t from, int32_t to);
void limit(const int32_t* x, int16_t* out, int16_t slope, int16_t offset, int32_t knee,
           int32_t from, int32_t to);
void overlap_add(int32_t* x, int32_t* tail, int32_t n, int32_t from, int32_t to);
void widen(const int16_t* x, vocis_fft_sc32* out, int32_t s, int32_t from, int32_t to);
int32_t peak32(const int32_t* x, int32_t start, int32_t from, int32_t to);
void shift_sat(int32_t* x, int32_t s, int32_t from, int32_t to);
// For k = from .. to - 1 of 1 .. n/2 - 1.
void mirror_conj(vocis_fft_sc32* c, int32_t n, int32_t from, int32_t to);
void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t from, int32_t to);
}  // namespace vocis::agc::portable

// The vector kernels: each does the leading whole vector steps and answers where it stopped
// (the running result through the reference where there is one).
namespace vocis::agc::neon {
int32_t magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins,
                   int64_t& power);
void divide4(const int32_t* a, const int32_t* b, int32_t q, int32_t* out);
int32_t scale_bands(int32_t* spectrum, const int32_t* gains, int32_t bands);
int32_t estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                       const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                       int32_t bands);
// The smoothing of 1 .. n - 2 (see agc_tracking::slide_smooth_range): answers where it stopped
// and the old sample before it.
int32_t slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3],
                     int16_t& before);
int32_t smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                     int16_t y, int32_t bands);
int32_t window16(int16_t* x, const int16_t* w, int32_t n);
int32_t window32(int32_t* x, const int16_t* w, int32_t n);
int32_t peak16(const int16_t* x, int32_t n, int32_t& peak);
int32_t sum16(const int16_t* x, int32_t n, int32_t& sum);
int32_t levels(const int16_t* x, int32_t n, Levels& s);
int32_t gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t n);
int32_t limit(const int32_t* x, int16_t* out, int16_t slope, int16_t offset, int32_t knee,
              int32_t n);
int32_t overlap_add(int32_t* x, int32_t* tail, int32_t n);
int32_t widen(const int16_t* x, vocis_fft_sc32* out, int32_t s, int32_t n);
int32_t peak32(const int32_t* x, int32_t n, int32_t& peak);
int32_t shift_sat(int32_t* x, int32_t s, int32_t n);
// Answers the k it reached, from 1.
int32_t mirror_conj(vocis_fft_sc32* c, int32_t n);
int32_t real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n);
}  // namespace vocis::agc::neon
