// The record library's real FFT: a half-length complex transform plus a split (forward) or merge
// (inverse) pass, and block-floating-point wrappers that normalise their input to log2(n) bits
// of headroom and return the exponent of their result.
#pragma once

#include <stdint.h>

#include "vocis/record/src_lib/src_fft/vocis_fft_ne10.h"

#ifdef __cplusplus
extern "C" {
#endif

// The set-up record at the start of the owner's memory; its parts are byte offsets from the
// record's start, so it is six 32-bit words on every build.
typedef struct {
  int32_t reserved;  // not written, not read
  int32_t ncfft;     // n / 2
  uint32_t factors;
  uint32_t twiddles;
  uint32_t super_twiddles;
  uint32_t buffer;  // n samples: the half-length result, then the complex transform's own area
} record_fft_r2c_cfg_int32;

// Bytes the owner reserves for a set-up of length n (alignment slack included).
#define RECORD_FFT_R2C_BYTES(n) (287 + 14 * (n))

// Builds the set-up of length n in `memory`; null for null memory or a length the transforms
// cannot run (n other than 32 or 2^k, 6 <= k <= 24).
record_fft_r2c_cfg_int32* record_record_vocis_fft_fft_alloc_r2c_int32(int32_t n, void* memory);
// n real samples into bins 0 .. n/2 (n + 2 words); scaled divides by n. The input is only read.
void record_record_vocis_fft_fft_r2c_1d_int32_neon(record_fft_cpx_int32* out, const int32_t* in,
                                                   record_fft_r2c_cfg_int32* cfg, int32_t scaled);
// Bins 0 .. n/2 into n real samples; unscaled gives n times the inverse DFT. The input is only
// read.
void record_record_vocis_fft_fft_c2r_1d_int32_neon(int32_t* out, const record_fft_cpx_int32* in,
                                                   record_fft_r2c_cfg_int32* cfg, int32_t scaled);

// The wrappers rewrite their input (normalised in place) and return the exponent e of their
// result; n is the set-up's length.
// Real parts of n complex samples (2n words) into a full spectrum of n bins: DFT * 2^(e - 15).
int32_t record_record_vocis_common_fft_ne10(record_fft_r2c_cfg_int32* cfg, int32_t n, int32_t* in,
                                            int32_t* out);
// Bins 0 .. n/2 of a 2n-word spectrum into n samples (x, 0): inverse DFT * 2^e.
int32_t record_record_vocis_common_ifft_ne10(record_fft_r2c_cfg_int32* cfg, int32_t n, int32_t* in,
                                             int32_t* out);
// n real samples into bins 0 .. n/2: DFT * 2^(e - 16).
int32_t record_record_vocis_common_fft_ne10_real(record_fft_r2c_cfg_int32* cfg, int32_t n,
                                                 int32_t* in, int32_t* out);
// Bins 0 .. n/2 in a 2n-word buffer into n real samples: inverse DFT * 2^e.
int32_t record_record_vocis_common_ifft_ne10_real(record_fft_r2c_cfg_int32* cfg, int32_t n,
                                                  int32_t* in, int32_t* out);

#ifdef __cplusplus
}
#endif
