// Real FFT of the echo canceller, N = 128 or 256, on the shared complex FFT.
#pragma once

#include <stdint.h>

#include "vocis/fft/src_lib/inc/vocis_fft.h"

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the N real samples of buf by bins 0 .. N/2 as (re, im) pairs: buf holds N + 2 words.
// Unscaled: the spectrum of a unit impulse is 1 in every bin.
void vocis_aec_realfft(int32_t* buf, int32_t n, vocis_fft_spec_c_sc32* setup);
// Replaces bins 0 .. N/2 by the N real samples of their conjugate-symmetric spectrum, divided
// by N (so that it undoes vocis_aec_realfft); answers 0.
int32_t vocis_aec_realifft(int32_t* buf, int32_t n, vocis_fft_spec_c_sc32* setup);

#ifdef __cplusplus
}
#endif
