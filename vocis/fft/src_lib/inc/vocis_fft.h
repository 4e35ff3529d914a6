/* Fixed-point complex FFT of 32-bit data, N = 2^order (order 0 to 12), with a power-of-two
 * output scaling, shared by the talk algorithms. All state lives in memory the caller provides. */
#ifndef VOCIS_FFT_H
#define VOCIS_FFT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vocis_fft_sc32 {
  int32_t re;
  int32_t im;
} vocis_fft_sc32;

/* The set-up record at the start of a caller's block (8-byte aligned). The twiddle array and the
 * work buffer follow it inside the same block, reached by their byte offsets from the record's
 * start, so the record is 16 bytes on every build. A block for order 4 and above needs
 * 16 + 24 + 14N bytes. */
typedef struct vocis_fft_spec_c_sc32 {
  int32_t n;
  int32_t reserved;
  uint32_t twiddle; /* offset of the floor(3N/4) twiddles -W_N^k, 32-byte aligned */
  uint32_t buf;     /* offset of the N-value work buffer, 32-byte aligned */
} vocis_fft_spec_c_sc32;

/* All three return 0 and check nothing. src and dst hold N values, are 32-byte aligned and may be
 * the same array; scale_factor counts halvings of the result. The inverse includes 1/N. */
int32_t vocis_fft_init_c_sc32(vocis_fft_spec_c_sc32* setup, int32_t order);
int32_t vocis_fft_fwd_c_to_c_sc32_sfs(const vocis_fft_sc32* src, vocis_fft_sc32* dst,
                                      vocis_fft_spec_c_sc32* setup, int32_t scale_factor);
int32_t vocis_fft_inv_c_to_c_sc32_sfs(const vocis_fft_sc32* src, vocis_fft_sc32* dst,
                                      vocis_fft_spec_c_sc32* setup, int32_t scale_factor);

#ifdef __cplusplus
}
#endif

#endif
