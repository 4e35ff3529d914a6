// The record library's fixed-point complex FFT: radix-4 stages (a radix-8 first stage for
// lengths 2 * 4^k, a dedicated 16-point kernel), Q31 twiddles, no bit reversal. Lengths 16 and
// 2^k, k >= 5, are transformed; other set-ups are kept but their transforms write nothing.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t r;
  int32_t i;
} record_fft_cpx_int32;

// The set-up record at the start of the caller's block. Its parts are reached through byte
// offsets from the record's own start, so the record is five 32-bit words on every build;
// last_twiddles is 0 when absent.
typedef struct {
  int32_t nfft;
  uint32_t factors;
  uint32_t twiddles;
  uint32_t buffer;
  uint32_t last_twiddles;
} record_fft_cfg_int32;

// 64 words: stage count, first stride, (radix, remaining length) pairs, then the plan flag
// (1 when some radix is 3, 5 or not a power of two).
#define RECORD_FFT_FACTOR_WORDS 64

// Builds the set-up inside `memory` (at least 283 + 16 * nfft bytes); null for nfft < 15, a
// length above 2^24 or null memory.
record_fft_cfg_int32* record_record_vocis_fft_fft_alloc_c2c_int32_neon(int32_t nfft, void* memory);
// nfft samples of `in` into `out` (which must not overlap it); the set-up's work area is
// overwritten. Scaled transforms divide by nfft.
void record_record_vocis_fft_fft_c2c_1d_int32_neon(record_fft_cpx_int32* out,
                                                   const record_fft_cpx_int32* in,
                                                   record_fft_cfg_int32* cfg, int32_t inverse,
                                                   int32_t scaled);

// The stage kernels for n = 2^k, k >= 5 (n = factors' length).
void record_record_vocis_fft_mixed_radix_fft_forward_int32_unscaled_neon(
    record_fft_cpx_int32* out, const record_fft_cpx_int32* in, const int32_t* factors,
    const record_fft_cpx_int32* twiddles, record_fft_cpx_int32* buffer);
void record_record_vocis_fft_mixed_radix_fft_forward_int32_scaled_neon(
    record_fft_cpx_int32* out, const record_fft_cpx_int32* in, const int32_t* factors,
    const record_fft_cpx_int32* twiddles, record_fft_cpx_int32* buffer);
void record_record_vocis_fft_mixed_radix_fft_backward_int32_unscaled_neon(
    record_fft_cpx_int32* out, const record_fft_cpx_int32* in, const int32_t* factors,
    const record_fft_cpx_int32* twiddles, record_fft_cpx_int32* buffer);
void record_record_vocis_fft_mixed_radix_fft_backward_int32_scaled_neon(
    record_fft_cpx_int32* out, const record_fft_cpx_int32* in, const int32_t* factors,
    const record_fft_cpx_int32* twiddles, record_fft_cpx_int32* buffer);

// Factors n into the array (flags bit 0 asks for a radix-8 first stage); 0 or -1.
int32_t record_fft_factor(int32_t n, int32_t* factors, int32_t flags);
// One stage's twiddles: entry mstride * (k - 1) + j = W^(fstride * k * j), W = e^(-2 pi i / n).
void record_fft_twiddle_line_int32(record_fft_cpx_int32* twiddles, int32_t mstride, int32_t fstride,
                                   int32_t radix, int32_t n);

#ifdef __cplusplus
}

#include "vocis/common/fixed_point.h"

namespace vocis::record_fft {

// floor(2ab / 2^32), saturated (only -2^31 * -2^31 saturates): every twiddle product.
inline int32_t mul_hi(int32_t a, int32_t b) { return fx::sat32(fx::mul64(a, b) >> 31); }

// Q31 of a cosine or sine: floor(0.5 + 2^31 v) in single precision, saturated.
int32_t q31(float v);
// The (cosine, sine) twiddle of a single-precision phase.
record_fft_cpx_int32 twiddle_of(float phase);

// A resolved plan: what the transform reads, wherever the set-up keeps it.
struct Plan {
  int32_t nfft;
  const int32_t* factors;
  const record_fft_cpx_int32* twiddles;
  record_fft_cpx_int32* buffer;
};
void transform(record_fft_cpx_int32* out, const record_fft_cpx_int32* in, const Plan& plan,
               bool inverse, bool scaled);
// The plan flag after the factor pairs.
inline int32_t plan_flag(const int32_t* factors) { return factors[2 * factors[0] + 2]; }

}  // namespace vocis::record_fft
#endif
