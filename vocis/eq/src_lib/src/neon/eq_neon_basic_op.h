// The talk equaliser's block loops (the transforms' scaling, the per-bin filter, the band energy,
// the overlap-add), in vector steps where the chip has them: each public entry does what its
// portable loop does, to the bit.
#pragma once

#include <cstdint>

#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::eq {

// The largest |x[i]| (saturated), 0 for none.
int32_t peak32(const int32_t* x, int32_t n);
// out[i] = (x[i] shifted by s, wrapping, 0).
void widen(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t n);
// out[k] = (x[2k], x[2k + 1]) each shifted by s, wrapping.
void shift_pairs(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t pairs);
// c[n - k] = conj(c[k]) (imaginary part negated, wrapping) for k = 1 .. n/2 - 1.
void mirror_conj(vocis_fft_sc32* c, int32_t n);
// out[i] = c[i].re shifted by s: left with saturation, right arithmetically.
void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n);
// Both words of bin k times g[k], >> 15, wrapping.
void scale_bins(int32_t* spectrum, const int16_t* g, int32_t bins);
// The sum of x[i]^2, wrapping in 64 bits.
int64_t sum_squares(const int32_t* x, int32_t n);
// out[i] = (a[i] + b[i]) >> s, the sum wrapping.
void add_shift(const int32_t* a, const int32_t* b, int32_t* out, int32_t s, int32_t n);
// out[i] = (a[i] + b[i] + c[i]) >> s, the sums wrapping.
void add3_shift(const int32_t* a, const int32_t* b, const int32_t* c, int32_t* out, int32_t s,
                int32_t n);
// out[i] = x[i] saturated to 16 bits.
void narrow_sat16(const int32_t* x, int16_t* out, int32_t n);

}  // namespace vocis::eq

// The loops above over from .. to - 1 (words, pairs or bins), in portable C++: the reference the
// vector kernels are held to, and what finishes their tail.
namespace vocis::eq::portable {
int32_t peak32(const int32_t* x, int32_t start, int32_t from, int32_t to);
void widen(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t from, int32_t to);
void shift_pairs(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t from, int32_t to);
// For k = from .. to - 1 of 1 .. n/2 - 1.
void mirror_conj(vocis_fft_sc32* c, int32_t n, int32_t from, int32_t to);
void real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t from, int32_t to);
void scale_bins(int32_t* spectrum, const int16_t* g, int32_t from, int32_t to);
int64_t sum_squares(const int32_t* x, int64_t start, int32_t from, int32_t to);
void add_shift(const int32_t* a, const int32_t* b, int32_t* out, int32_t s, int32_t from,
               int32_t to);
void add3_shift(const int32_t* a, const int32_t* b, const int32_t* c, int32_t* out, int32_t s,
                int32_t from, int32_t to);
void narrow_sat16(const int32_t* x, int16_t* out, int32_t from, int32_t to);
}  // namespace vocis::eq::portable

// The vector kernels: each does the leading whole vector steps and answers where it stopped
// (the running result through the reference where there is one).
namespace vocis::eq::neon {
int32_t peak32(const int32_t* x, int32_t n, int32_t& peak);
int32_t widen(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t n);
int32_t shift_pairs(const int32_t* x, vocis_fft_sc32* out, int32_t s, int32_t pairs);
// Answers the k it reached, from 1.
int32_t mirror_conj(vocis_fft_sc32* c, int32_t n);
int32_t real_parts(const vocis_fft_sc32* c, int32_t* out, int32_t s, int32_t n);
int32_t scale_bins(int32_t* spectrum, const int16_t* g, int32_t bins);
int32_t sum_squares(const int32_t* x, int32_t n, int64_t& sum);
int32_t add_shift(const int32_t* a, const int32_t* b, int32_t* out, int32_t s, int32_t n);
int32_t add3_shift(const int32_t* a, const int32_t* b, const int32_t* c, int32_t* out, int32_t s,
                   int32_t n);
int32_t narrow_sat16(const int32_t* x, int16_t* out, int32_t n);
}  // namespace vocis::eq::neon
