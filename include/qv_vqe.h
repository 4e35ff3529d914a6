/* Configuration parts of the voice-quality enhancement modules. They pass unchanged from the
 * media interface through the chain configurations to the modules. */
#ifndef QV_VQE_H
#define QV_VQE_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_VQE_EQ_BAND_NUM 10
#define QV_VQE_AEC_ERL_BAND_NUM 6
#define QV_VQE_AEC_ERL_NUM 7
#define QV_VQE_DRC_CURVE_POINTS 5

/* High-pass filter. */
typedef struct {
  int32_t usr_mode; /* 0 preset, otherwise user mode */
  int32_t hpf_freq; /* Hz: 80, 120 or 150 in user mode */
} qv_hpf_cfg;

/* Echo canceller. */
typedef struct {
  int32_t usr_mode; /* 0 default, 1 user mode */
  int8_t cozy_noisy_mode;
  int8_t near_all_pass_energy;
  int8_t near_clean_sup_energy;
  int8_t reserved0;
  int16_t double_talk_threshold;
  int16_t echo_band_low;
  int16_t echo_band_high;
  int16_t echo_band_low2;
  int16_t echo_band_high2;
  int16_t erl_band[QV_VQE_AEC_ERL_BAND_NUM];
  int16_t erl[QV_VQE_AEC_ERL_NUM];
  int16_t voice_protect_freq_l;
  int16_t voice_protect_freq_l1;
  int8_t reserved1[4];
} qv_aec_cfg;

/* Talk noise reducer. */
typedef struct {
  int32_t usr_mode;           /* 0 lets the chain's work mode choose a preset */
  int16_t nr_intensity;       /* dB, 0..25 */
  int16_t noise_db_threshold; /* 30..60 */
  int8_t music_probe_switch;  /* 0 or 1 */
  int8_t reserved[7];
} qv_anr_cfg;

/* Gain control. */
typedef struct {
  int32_t usr_mode;    /* 0 module presets */
  int8_t target_level; /* dBFS, -40..-1 */
  int8_t noise_floor;  /* dB */
  int8_t max_gain;     /* dB, 0..30 */
  int8_t adjust_speed; /* 0..10 */
  int8_t improve_snr;  /* 0..2 */
  int8_t use_hpf;      /* 0..5 */
  int8_t output_mode;  /* 0 or 1 */
  int8_t reserved0;
  int16_t noise_suppress_switch; /* 0 or 1 */
  int8_t reserved1[6];
} qv_agc_cfg;

/* Equaliser: band gains in dB, lowest band first. */
typedef struct {
  int8_t gain_db[QV_VQE_EQ_BAND_NUM];
  int8_t reserved[6];
} qv_eq_cfg;

/* Recording noise reducer. */
typedef struct {
  int32_t usr_mode;
  int32_t nr_mode;
  int32_t max_nr_level;    /* 2..20 */
  int32_t noise_threshold; /* dB, -80..-20 */
} qv_rnr_cfg;

/* Called with the new total microphone gain in dB after a frame in which the recording chain's
 * microphone-gain stage changed it; the application sets the analogue gain to that value. */
typedef void (*qv_hdr_gain_callback)(int32_t gain_db);

/* Microphone-gain steering of the recording chain. */
typedef struct {
  int32_t usr_mode; /* 0 preset, 1 user values */
  int32_t min_gain_db;
  int32_t max_gain_db;
  int32_t mic_gain_db;      /* analogue gain in force when recording starts */
  int32_t mic_gain_step_db; /* 1..3 */
  qv_hdr_gain_callback callback;
} qv_hdr_cfg;

/* Dynamic-range control: times and a level curve in 1/16 dB, each array non-increasing. */
typedef struct {
  int32_t usr_mode;
  int16_t attack_time;  /* 10..126 */
  int16_t release_time; /* 10..126 */
  int16_t old_level_db[QV_VQE_DRC_CURVE_POINTS];
  int16_t new_level_db[QV_VQE_DRC_CURVE_POINTS];
} qv_drc_cfg;

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(qv_hpf_cfg) == 8);
static_assert(sizeof(qv_aec_cfg) == 52);
static_assert(offsetof(qv_aec_cfg, cozy_noisy_mode) == 4);
static_assert(offsetof(qv_aec_cfg, double_talk_threshold) == 8);
static_assert(offsetof(qv_aec_cfg, echo_band_low) == 10);
static_assert(offsetof(qv_aec_cfg, echo_band_high2) == 16);
static_assert(offsetof(qv_aec_cfg, erl_band) == 18);
static_assert(offsetof(qv_aec_cfg, erl) == 30);
static_assert(offsetof(qv_aec_cfg, voice_protect_freq_l) == 44);
static_assert(offsetof(qv_aec_cfg, voice_protect_freq_l1) == 46);
static_assert(sizeof(qv_anr_cfg) == 16);
static_assert(offsetof(qv_anr_cfg, nr_intensity) == 4);
static_assert(offsetof(qv_anr_cfg, noise_db_threshold) == 6);
static_assert(offsetof(qv_anr_cfg, music_probe_switch) == 8);
static_assert(sizeof(qv_agc_cfg) == 20);
static_assert(offsetof(qv_agc_cfg, target_level) == 4);
static_assert(offsetof(qv_agc_cfg, output_mode) == 10);
static_assert(offsetof(qv_agc_cfg, noise_suppress_switch) == 12);
static_assert(sizeof(qv_eq_cfg) == 16);
static_assert(sizeof(qv_rnr_cfg) == 16);
static_assert(offsetof(qv_rnr_cfg, nr_mode) == 4);
static_assert(offsetof(qv_hdr_cfg, mic_gain_step_db) == 16);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_hdr_cfg) == 24);
static_assert(offsetof(qv_hdr_cfg, callback) == 20);
#endif
static_assert(sizeof(qv_drc_cfg) == 28);
static_assert(offsetof(qv_drc_cfg, attack_time) == 4);
static_assert(offsetof(qv_drc_cfg, old_level_db) == 8);
static_assert(offsetof(qv_drc_cfg, new_level_db) == 18);
#endif

#endif
