// The record noise reducer's per-sample and per-bin loops beside record_vector.h's: portable C++
// over items from..to-1 (the reference, and what finishes the tail), and on the chip's 32-bit
// core the vector unit's over the leading whole steps, answering how many items it did.
#pragma once

#include <stdint.h>

#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record::portable {
// The analysis window over samples i = from .. to - 1 of a frame of f: the word pairs 2i and
// 2(f + i) of time take {prev[i] w[i], 0} and {cur[i] w[f + i], 0} (products wrapping); answers
// energy plus the wrapping sum of (prev[i] >> 5)^2 + (cur[i] >> 5)^2.
int32_t rnr_window(const int32_t* prev, const int32_t* cur, const int16_t* w, int32_t f,
                   int32_t* time, int32_t energy, int32_t from, int32_t to);
// power[k] = im^2 + re^2 (exact) of bin k's words shifted by -e (shift_sat32), the real part
// made its saturated magnitude and at least 1, for k = from .. to - 1.
void rnr_power(const int32_t* spectrum, int32_t e, int64_t* power, int32_t from, int32_t to);
// p[k] = sat16(x[k]) for k = from .. to - 1; answers energy plus sat32(2 p[k]^2) summed
// saturating.
int32_t rnr_energy16(const int32_t* x, int16_t* p, int32_t energy, int32_t from, int32_t to);
// The noise reducer's transforms' own steps. Bins n - k = conj(bin k) for k = from .. to - 1,
// an imaginary -2^31 first made -(2^31 - 1) in bin k so that its conjugate exists; and words
// t = to - 1 down to from spread in place to the pairs {words[t], 0}.
void fft_mirror(record_fft_cpx_int32* bins, int32_t n, int32_t from, int32_t to);
void fft_spread(int32_t* words, int32_t from, int32_t to);
}  // namespace vocis::record::portable

#ifdef VOCIS_NEON
namespace vocis::record::neon {
// *energy: the wrapping sum over the samples done.
int32_t rnr_window(const int32_t* prev, const int32_t* cur, const int16_t* w, int32_t f,
                   int32_t* time, int32_t* energy);
int32_t rnr_power(const int32_t* spectrum, int32_t e, int64_t* power, int32_t n);
// *energy: the saturated sum over the samples done.
int32_t rnr_energy16(const int32_t* x, int16_t* p, int32_t n, int32_t* energy);
// Bins 1 .. count (count of them); answers how many.
int32_t fft_mirror(record_fft_cpx_int32* bins, int32_t n, int32_t count);
// The top words n - done .. n - 1; answers done.
int32_t fft_spread(int32_t* words, int32_t n);
}  // namespace vocis::record::neon
#endif
