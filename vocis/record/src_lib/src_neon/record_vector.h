// The record chain's hot loops in two forms: portable C++ over items from..to-1, the reference
// and what finishes the tail, and (on the chip's 32-bit core) the vector unit's, over the leading
// whole steps of the n given, answering how many items it did. Both give the same integers.
#pragma once

#include <stdint.h>

#include "vocis/record/src_lib/src_fft/vocis_fft_ne10.h"

namespace vocis::record {
// A block's non-negative and negative samples: their counts, the sums of their magnitudes, the
// largest and the most negative (0 when there is none).
struct LevelSums {
  int32_t count_pos = 0, count_neg = 0;
  int64_t sum_pos = 0, sum_neg = 0;
  int32_t peak_pos = 0, peak_neg = 0;
};
}  // namespace vocis::record

namespace vocis::record::portable {
// The samples x[from .. to - 1] added to s.
void level_sums(const int32_t* x, LevelSums& s, int32_t from, int32_t to);
// out[n] = sat32((sum of taps[k] x[first + n + k], k < count, wrapping in 64 bits) + 2^18) >> 19)
// for outputs n = from .. to - 1, from and to even.
void eq_filter(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out, int32_t from,
               int32_t to);
// out[i] = sat16((sum of taps[t] x[3i + t], t < count, wrapping in 64 bits) >> 14), i = from ..
// to - 1: the gain control's decimation by three.
void agc_decimate(const int32_t* taps, int32_t count, const int32_t* x, int32_t* out, int32_t from,
                  int32_t to);
// *peak = max(*peak, |words[i stride]|) (saturated at 2^31 - 1) over i = from .. to - 1.
void block_peak(const int32_t* words, int32_t stride, int32_t* peak, int32_t from, int32_t to);
// dst[i] = src[stride i] shifted right by c > 0 rounding half up, or left by -c saturating, for
// i = from .. to - 1; dst may be src (stride 1 or 2).
void scale_words(const int32_t* src, int32_t stride, int32_t* dst, int32_t c, int32_t from,
                 int32_t to);
// The noise reducer's synthesis for samples k = from .. to - 1 of a frame of f: out[k] = the
// even word 2k of time windowed by w[k] and scaled by 2^-(e + 15) (rounded; a negative count
// shifts left saturating), plus tail[k] saturating; tail[k] = word 2(f + k) treated alike by
// w[f + k].
void rnr_overlap_add(const int32_t* time, const int16_t* w, int32_t e, int32_t* tail, int32_t* out,
                     int32_t f, int32_t from, int32_t to);
// The noise reducer's weighting: both words of bin k times gains[k], sat32((sat64(2 x g) + 2^15 -
// 1) >> 16), and its mirror: bin n - k = the conjugate of bin k (negated saturating), for
// k = from .. to - 1.
void rnr_weigh(int32_t* spectrum, const int32_t* gains, int32_t from, int32_t to);
void rnr_mirror(int32_t* spectrum, int32_t n, int32_t from, int32_t to);
// The range control's gain ramp: w[i] = sat32((2 x[i] g + 2^15) >> 16) with
// g = sat32(f - (i + 1) r), and its output: out[i] = sat16(w[i]), for i = from .. to - 1.
void drc_ramp(const int32_t* x, int32_t f, int32_t r, int32_t* w, int32_t from, int32_t to);
void saturate16(const int32_t* w, int16_t* out, int32_t from, int32_t to);
// The range control's detector: x[i] = sat32((x[i] d + 2^14) >> 15) and magnitude[i] = its
// saturated |x[i]|, for i = from .. to - 1.
void drc_detect(int32_t* x, int32_t d, int32_t* magnitude, int32_t from, int32_t to);
// The real transform's split of the half-length spectrum z into the half spectrum out, and its
// merge back, over bins k = from .. n / 2 with their mirrors n - k (s: the super twiddles);
// out and z, z and x are apart.
void fft_split(record_fft_cpx_int32* out, const record_fft_cpx_int32* z,
               const record_fft_cpx_int32* s, int32_t n, bool scaled, int32_t from);
void fft_merge(record_fft_cpx_int32* z, const record_fft_cpx_int32* x,
               const record_fft_cpx_int32* s, int32_t n, bool scaled, int32_t from);

// The record FFT's stages (Inverse: the conjugate twiddles; Scaled: halving additions). One group
// of a radix-4 stage over the group's columns j = from .. m - 1: four sub-transforms read at
// `stride` apart, combined into one of 4m points.
template <bool Inverse, bool Scaled>
void fft_radix4_stage(record_fft_cpx_int32* dst, const record_fft_cpx_int32* src,
                      const record_fft_cpx_int32* twiddles, int32_t stride, int32_t m,
                      int32_t from);
// The first stage of an n-point transform over its butterflies f = from .. n / 4 - 1 (radix 4)
// or n / 8 - 1 (radix 8).
template <bool Inverse, bool Scaled>
void fft_radix4_first(record_fft_cpx_int32* out, const record_fft_cpx_int32* in, int32_t n,
                      int32_t from);
template <bool Inverse, bool Scaled>
void fft_radix8_first(record_fft_cpx_int32* out, const record_fft_cpx_int32* in, int32_t n,
                      int32_t from);
// The saturating sum of the saturated |x[i]| onto sum (>= 0), the largest saturated |x[i]| above
// peak (>= 0), and the exact sum of x[i]^2 onto sum, for i = from .. to - 1.
int32_t sum_abs(const int32_t* x, int32_t sum, int32_t from, int32_t to);
int16_t peak_abs16(const int16_t* x, int16_t peak, int32_t from, int32_t to);
int64_t square_sum16(const int16_t* x, int64_t sum, int32_t from, int32_t to);
// The wrapping sum of x[i] onto sum, for i = from .. to - 1.
int32_t sum16(const int16_t* x, int32_t sum, int32_t from, int32_t to);
// How many x[i]^2 exceed high and low (both >= 0), added to the counts, for i = from .. to - 1.
void count_squares_above(const int16_t* x, int32_t high, int32_t low, int32_t* above_high,
                         int32_t* above_low, int32_t from, int32_t to);
// The first i of from .. to - 1 with w[i] outside the 16-bit range, else to.
int32_t next_overload(const int32_t* w, int32_t from, int32_t to);
// The gain control's ramp: x[i] = wrap32((g_i x[i] + 2^9) >> 10) with g_i = start + (((i + 1)
// step, wrapping) >> 5), wrapping; and its window: x[i] = wrap32((x[i] w[i] + 2^13) >> 14); for
// i = from .. to - 1.
void agc_gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t from, int32_t to);
void agc_window(int32_t* x, const int16_t* w, int32_t from, int32_t to);
// out[i] = (num[i] / den[i]) * 2^q, saturated, for i = from .. to - 1.
void divide_each(const int32_t* num, const int32_t* den, int32_t q, int32_t* out, int32_t from,
                 int32_t to);
// The gain control's bin magnitudes (returning their power sum) and band smoothing, see
// agc_tracking::bin_magnitudes_range and smooth_bands_range, over bins or bands from .. to - 1.
int64_t agc_magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t from,
                       int32_t to);
void agc_smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                      int16_t y, int32_t from, int32_t to);
// The gain control's noise estimate, see agc_tracking::estimate_noise_range.
void agc_estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                        const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                        int32_t from, int32_t to);
}  // namespace vocis::record::portable

#ifdef VOCIS_NEON
namespace vocis::record::neon {
int32_t eq_filter(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out,
                  int32_t n);
int32_t agc_decimate(const int32_t* taps, int32_t count, const int32_t* x, int32_t* out, int32_t n);
int32_t block_peak(const int32_t* words, int32_t count, int32_t stride, int32_t* peak);
int32_t scale_words(const int32_t* src, int32_t stride, int32_t* dst, int32_t count, int32_t c);
int32_t rnr_overlap_add(const int32_t* time, const int16_t* w, int32_t e, int32_t* tail,
                        int32_t* out, int32_t f);
int32_t rnr_weigh(int32_t* spectrum, const int32_t* gains, int32_t n);
// Bins 1 .. count (count of them) mirrored into bins n - 1 down to n - count.
int32_t rnr_mirror(int32_t* spectrum, int32_t n, int32_t count);
int32_t drc_ramp(const int32_t* x, int32_t f, int32_t r, int32_t* w, int32_t n);
int32_t saturate16(const int32_t* w, int16_t* out, int32_t n);
int32_t drc_detect(int32_t* x, int32_t d, int32_t* magnitude, int32_t n);
// Bins 1 .. on: the count done.
int32_t fft_split(record_fft_cpx_int32* out, const record_fft_cpx_int32* z,
                  const record_fft_cpx_int32* s, int32_t n, bool scaled);
int32_t fft_merge(record_fft_cpx_int32* z, const record_fft_cpx_int32* x,
                  const record_fft_cpx_int32* s, int32_t n, bool scaled);
template <bool Inverse, bool Scaled>
int32_t fft_radix4_stage(record_fft_cpx_int32* dst, const record_fft_cpx_int32* src,
                         const record_fft_cpx_int32* twiddles, int32_t stride, int32_t m);
template <bool Inverse, bool Scaled>
int32_t fft_radix4_first(record_fft_cpx_int32* out, const record_fft_cpx_int32* in, int32_t n);
template <bool Inverse, bool Scaled>
int32_t fft_radix8_first(record_fft_cpx_int32* out, const record_fft_cpx_int32* in, int32_t n);
int32_t divide_each(const int32_t* num, const int32_t* den, int32_t q, int32_t* out, int32_t n);
int32_t level_sums(const int32_t* x, int32_t n, LevelSums& s);
int32_t agc_gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t n);
int32_t agc_window(int32_t* x, const int16_t* w, int32_t n);
// Each answers how many it did and keeps the running result in its last argument.
int32_t sum_abs(const int32_t* x, int32_t n, int32_t& sum);
int32_t peak_abs16(const int16_t* x, int32_t n, int16_t& peak);
int32_t square_sum16(const int16_t* x, int32_t n, int64_t& sum);
int32_t sum16(const int16_t* x, int32_t n, int32_t& sum);
int32_t count_squares_above(const int16_t* x, int32_t n, int32_t high, int32_t low,
                            int32_t& above_high, int32_t& above_low);
// Answers where the portable scan from `from` has to look on: every step of four before it holds
// only 16-bit values.
int32_t next_overload(const int32_t* w, int32_t from, int32_t to);
// The power of the bins done is added to `power`.
int32_t agc_magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins,
                       int64_t& power);
int32_t agc_smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                         int16_t y, int32_t bands);
int32_t agc_estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                           const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                           int32_t bands);
// agc_tracking::slide_smooth_range from 1: answers where it stopped and the old sample before it.
int32_t agc_slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3],
                         int16_t& before);
}  // namespace vocis::record::neon
#define RECORD_VECTOR_PART(...) vocis::record::neon::__VA_ARGS__
#else
#define RECORD_VECTOR_PART(...) 0
#endif
