// The linear stage of the echo canceller and its block-floating-point helpers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// h = min(31, the fewest redundant sign bits among v[0 .. n-1]); shifts those words left by
// h - t (right when negative, no saturation) and answers h. The caller adds h - t to the
// vector's exponent.
int32_t vocis_aec_vetor_norm(int32_t* v, int32_t t, int32_t n);

// One block through the adaptive filter: leaves the error e and the echo estimate y in the state.
void vocis_aec_mdf(void* state, const int16_t* near, const int16_t* far);
// Smooths the far power spectrum sxx with |X|^2.
void vocis_aec_energy(void* state, const int32_t* far_spectrum, int32_t* sxx);
// Level of a block of B samples in 2048 * log10 units; 418 for silence.
int16_t vocis_aec_get_framed_b(void* state, const int16_t* block);
// Advances a level detector {inactive, floor, peak, active} by one level; answers the flag.
int16_t vocis_aec_vad(void* state, int16_t* vad, int16_t level, int16_t* flag);
// Echo estimate and error; leaves the zero-padded error block in y_work (N + 2 words).
void vocis_aec_mdf_filter(void* state, int32_t* y_work, const int16_t* near);
// Adapts the filter partitions from the zero-padded error block in y_work.
void vocis_aec_update_filter_parameter(void* state, int32_t* y_work);
// Every 10 (8 kHz) or 20 (16 kHz) blocks: the partition holding the most filter energy.
void vocis_aec_filter_delay_estimate(void* state);

#ifdef __cplusplus
}
#endif
