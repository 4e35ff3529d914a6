// The echo canceller's non-linear suppressor, comfort noise and output synthesis.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Phase tables of the comfort noise: 32767 * (cos, sin) of fixed pseudo-random angles.
extern const int16_t g_vocis_aec_gas_aec_cn_cos_650[650];
extern const int16_t g_vocis_aec_gas_aec_cn_sin_650[650];

// Suppresses the residual echo of the current block and writes B output samples; answers 0.
int32_t vocis_aec_nlp(void* state, int16_t* out);
// Tracks the near-end noise floor per bin from the block's near power.
void vocis_aec_comfort_noise_estimate(void* state);
// out = e plus random-phase noise at the floor level scaled by sqrt(1 - gain^2), bins 0 .. H.
void vocis_aec_comfort_noise(void* state, const int16_t* gain, const int32_t* e, int32_t* out);
// Inverse FFT of the spectrum (N + 2 words, overwritten), window, overlap-add: B samples out.
void vocis_aec_out_put_smooth(void* state, int32_t* spectrum, const int16_t* window, int32_t* work,
                              int16_t* out);
void vocis_aec_cross_coh(void* state, int16_t* coherence, int32_t mode);
void vocis_aec_qsort(int16_t* values, int32_t count);
void vocis_aec_hnled_calc(void* state, int16_t* gain, int16_t* level);
void vocis_aec_hnl_ctrl(void* state);
void vocis_aec_hnl_ctrl1(void* state);
void vocis_aec_diverge_ristrict(void* state, int32_t* e, const int32_t* d, int32_t* y,
                                int32_t sum_e, int32_t sum_d);
void vocis_aec_hnlm_gain(void* state, const int32_t* d, const int32_t* e, const int32_t* x,
                         const int32_t* y);
void vocis_aec_nlp_pro(void* state, int16_t* gain, int16_t level, int32_t* e);
void vocis_aec_high_freq_proc(int16_t* gain_out, const int16_t* gain_in, int32_t low, int32_t high,
                              int32_t top);
void vocis_aec_hnled_sm(void* state, int16_t* gain, int32_t high, int32_t last_bin);
// The analysis and synthesis window of N points: round(32767 * sin(pi * n / N)).
void vocis_aec_window(int32_t fft_len, int16_t* window);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace vocis::aec {
struct SubState;
// Sum over bins 0 .. H of |X|^2 in the near sum's units; the per-bin powers (mantissa, exponent)
// go to m and q when they are given.
int64_t block_power(const SubState& s, const int32_t* x, int32_t* m, int16_t* q);
// True when the output would lie more than 64 times (about 18 dB) below the near input.
bool output_muted(int64_t near_sum, int64_t out_sum);
}  // namespace vocis::aec
#endif
