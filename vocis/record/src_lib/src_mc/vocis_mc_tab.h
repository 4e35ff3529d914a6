// Constant tables of the multi-microphone check. Its 16 -> 8 kHz half-band taps are the record
// sample-rate converter's (record_record_g_vocis_isrc_halfsample_fir_q31).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const int16_t record_record_g_vocis_mc_down_sample_48k_to16k_tab[64];
// The 8 kHz high-pass biquad, Q20: a0 (-1.0), a1, a2 and b0, b1, b2.
extern const int32_t record_record_g_vocis_anr_hp_filter_coef_a_8k[3];
extern const int32_t record_record_g_vocis_anr_hp_filter_coef_b_8k[3];

#ifdef __cplusplus
}
#endif
