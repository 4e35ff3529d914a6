// The noise reducer's per-bin loops over the spectrum and its per-sample loops over the frame. Each
// public routine runs the vector kernel over the leading whole vector steps where the build has one
// and the portable loop over the rest; both give the same integers.
#pragma once

#include <cstdint>

#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::anr {

// The largest abs_sat32 of the real parts (with_imag: of both parts) of c[0..n).
int32_t block_max_abs(const vocis_fft_sc32* c, int n, bool with_imag);
// Both parts of c[0..n) shifted by g (left wrapping, or right arithmetically for g < 0).
void shift_block(vocis_fft_sc32* c, int n, int g);
// power[k] = sat(re^2 + im^2) of the parts shifted right by d and cut to 16 bits, for k in
// lo..hi-1; answers the wrapping sum of power[k] >> coef.
int32_t band_power(const vocis_fft_sc32* c, int32_t* power, int lo, int hi, int d, int coef);
// c[k] = c[k] * g[k] >> 15 (both parts) for k in 0..n-1; the reversed form scales c[n-1-k].
void scale_bins(vocis_fft_sc32* c, const int16_t* g, int n);
void scale_bins_reversed(vocis_fft_sc32* c, const int16_t* g, int n);
// out[k] = {sat(2 x[k] win[k]), 0} for k in 0..n-1.
void window_frame(const int16_t* x, const int16_t* win, vocis_fft_sc32* out, int n);
// The windowed output y[k] = (sat16(re[k] shifted right by shift, saturating) * win[k]) >> 15
// over 2f samples: out[k] = sat16(y[k] + tail[k]), then tail[k] = y[f + k].
void overlap_add(const vocis_fft_sc32* c, const int16_t* win, int shift, int16_t* tail,
                 int16_t* out, int f);
// The high-pass's feed-forward part feed[k] = b0 x[k+2] + b1 x[k+1] + b2 x[k] over the input
// with its two previous samples in front; the taps' magnitudes sum below 2^16, so it fits.
void high_pass_taps(const int16_t* x, const int16_t* b, int32_t* feed, int n);
// out[k] = sat16(sat(sat(2 y[k]) + 2^15) >> 16).
void high_pass_output(const int32_t* y, int16_t* out, int n);
// Per band: out[i] = approach(v[i], target[i], w); out may be v or target.
void approach_each(const int32_t* v, const int32_t* target, int32_t w, int32_t* out, int n);
// out[i] = m[i] pulled toward both neighbours by w (each step Q15, saturated) for i in 1..n-2.
void pull_to_neighbours(const int32_t* m, int32_t w, int32_t* out, int n);
// out[k] = ipcanr_l_shr(x[k], count[k]) for k in 0..n-1.
void shift_each(const int32_t* x, const int32_t* count, int32_t* out, int n);
// With log2(sat(power[k] + prev_power[k])) = e + f / 32768 by the shared Log2 table (0 for a sum
// of 0 or less): log_power[k] = low16(1024 e + (f >> 5)), then prev_power[k] = power[k].
void log_powers(const int32_t* power, int32_t* prev_power, int16_t* log_power, int n);
// out[i] = vocis_ipc_anr_l_divide_q(a[i], b[i], q) for i in 0..n-1.
void divide_each(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int n);

// The loops above over k in from..to-1: the reference the vector kernels are held to, and what
// finishes their tail. The reductions continue from the value given.
namespace portable {
int32_t max_abs(const vocis_fft_sc32* c, int from, int to, bool with_imag, int32_t m);
void shift_block(vocis_fft_sc32* c, int from, int to, int g);
int32_t band_power(const vocis_fft_sc32* c, int32_t* power, int from, int to, int d, int coef,
                   int32_t sum);
void scale_bins(vocis_fft_sc32* c, const int16_t* g, int from, int to);
void scale_bins_reversed(vocis_fft_sc32* c, const int16_t* g, int n, int from, int to);
void window_frame(const int16_t* x, const int16_t* win, vocis_fft_sc32* out, int from, int to);
void overlap_add(const vocis_fft_sc32* c, const int16_t* win, int shift, int16_t* tail,
                 int16_t* out, int f, int from, int to);
void high_pass_taps(const int16_t* x, const int16_t* b, int32_t* feed, int from, int to);
void high_pass_output(const int32_t* y, int16_t* out, int from, int to);
void approach_each(const int32_t* v, const int32_t* target, int32_t w, int32_t* out, int from,
                   int to);
void pull_to_neighbours(const int32_t* m, int32_t w, int32_t* out, int from, int to);
void shift_each(const int32_t* x, const int32_t* count, int32_t* out, int from, int to);
void log_powers(const int32_t* power, int32_t* prev_power, int16_t* log_power, int from, int to);
void divide_each(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int from, int to);
}  // namespace portable

#ifdef VOCIS_NEON
// The vector kernels: each does the leading whole steps from 0 and answers how many values it did
// (the reductions leave their partial result in m or sum).
namespace neon {
int max_abs(const vocis_fft_sc32* c, int n, bool with_imag, int32_t& m);
int shift_block(vocis_fft_sc32* c, int n, int g);
int band_power(const vocis_fft_sc32* c, int32_t* power, int lo, int hi, int d, int coef,
               int32_t& sum);
int scale_bins(vocis_fft_sc32* c, const int16_t* g, int n);
int scale_bins_reversed(vocis_fft_sc32* c, const int16_t* g, int n);
int window_frame(const int16_t* x, const int16_t* win, vocis_fft_sc32* out, int n);
int overlap_add(const vocis_fft_sc32* c, const int16_t* win, int shift, int16_t* tail, int16_t* out,
                int f);
int high_pass_taps(const int16_t* x, const int16_t* b, int32_t* feed, int n);
int high_pass_output(const int32_t* y, int16_t* out, int n);
int approach_each(const int32_t* v, const int32_t* target, int32_t w, int32_t* out, int n);
// Does i from 1 on; answers how many.
int pull_to_neighbours(const int32_t* m, int32_t w, int32_t* out, int n);
int shift_each(const int32_t* x, const int32_t* count, int32_t* out, int n);
int log_powers(const int32_t* power, int32_t* prev_power, int16_t* log_power, int n);
int divide_each(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int n);
}  // namespace neon
#endif

}  // namespace vocis::anr
