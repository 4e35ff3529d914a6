/*
 * Holds the fixed filter coefficients that the preprocessing step reads by index, so their order
 * and scaling must match its shifts.
 */
#include "vocis/record/src_lib/src_mc/vocis_mc_tab.h"

// A symmetric 61-tap low-pass (Q14, sum 16614) for 48 -> 16 kHz, padded to 64 entries.
extern const int16_t record_record_g_vocis_mc_down_sample_48k_to16k_tab[64] = {
    39,   79,   86,   33,    -57,  -120, -96, 16,   135,  158,   44,   -131, -221, -126, 102,  282,
    237,  -39,  -338, -387,  -78,  387,  609, 300,  -424, -1019, -826, 448,  2443, 4268, 5006, 4268,
    2443, 448,  -826, -1019, -424, 300,  609, 387,  -78,  -387,  -338, -39,  237,  282,  102,  -126,
    -221, -131, 44,   158,   135,  16,   -96, -120, -57,  33,    86,   79,   39,   0,    0,    0,
};

// The feedback terms are stored with the sign that lets the filter add them; the leading -1.0 is
// not read.
extern const int32_t record_record_g_vocis_anr_hp_filter_coef_a_8k[3] = {-1048576, 2027316,
                                                                         -980942};
// These sum to -105, almost zero, which is what suppresses a constant offset.
extern const int32_t record_record_g_vocis_anr_hp_filter_coef_b_8k[3] = {507091, -1014287, 507091};
