// The check's inner steps: the 8 kHz copies, the features of each microphone and the decision.
#pragma once

#include <stdint.h>

#include "vocis/record/src_lib/src_mc/vocis_mc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// 480 samples at 48 kHz -> 160 at 16 kHz (60 history samples carried).
void record_record_vocis_mc_down_sample_48k_to16k(int16_t* history, const int16_t* in,
                                                  int16_t* out);
// 160 samples at 16 kHz -> 80 at 8 kHz on a line of 30 history + 160 new samples.
void record_record_vocis_isrc_mc_16_to8(int16_t* line, const int16_t* in, int16_t* out);
// The half-band filter at c = 15 + 2n, n = 0 .. 79, over the line.
void record_record_vocis_isrc_half_sample(const int16_t* line, int16_t* out);
int64_t record_record_mpy_16_x32_64(int16_t a, int32_t b);
// The 8 kHz high-pass biquad over 80 samples.
void record_record_vocis_mc_high_pass_filter(record_mc_highpass* hp, const int16_t* in,
                                             int16_t* out);
// Four 1 kHz band levels (dB in Q15, +6.02 dB) of an 80-sample 8 kHz frame.
void record_record_vocis_mc_filter_bank(int16_t bank[3][2], const int16_t* in, int32_t levels[4]);
// 10 log10(mean of x^2) - 90.309 dB in Q15; -90 dB for an all-zero block.
int32_t record_record_vocis_anr_calc_rms(const int16_t* x, int32_t n);
// floor(sqrt(v)) for v >= 0; 0 otherwise.
int64_t record_record_anr_sqrt_i64(int64_t v);
// 10 log10(v) in dB, Q15, for v > 0.
int32_t record_record_vocis_anr_10xlog10_sq(int32_t v);
// The periodicity (Q15, about rho^2) of a 160-sample history.
int32_t record_record_vocis_mc_periodicity(const int16_t* history);
// Per microphone features, slots, smoothing and noise floors; frames are the 8 kHz copies.
void record_record_vocis_mc_feature(record_mc_state* state, const int16_t* const frames[4],
                                    int32_t mic_count, int16_t* filtered);
// The decision on the current features.
int32_t record_record_vocis_mc_process(record_mc_state* state);

#ifdef __cplusplus
}
#endif
