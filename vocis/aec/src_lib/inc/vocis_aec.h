/* The fixed-point acoustic echo canceller: 10 ms frames of 16-bit PCM at 8 or 16 kHz (80 or 160
 * samples), near end and far-end reference in, the near end without its echo out, one frame
 * later. All state lives in one 8-byte aligned block that the caller provides. */
#ifndef VOCIS_AEC_H
#define VOCIS_AEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOCIS_AEC_STATE_SIZE 62064u
#define VOCIS_AEC_ERL_BAND_NUM 6
#define VOCIS_AEC_ERL_NUM 7

/* Band fields are spectrum bins: 0 .. 64 at 8 kHz, 0 .. 128 at 16 kHz. */
typedef struct {
  uint8_t cozy_noisy_mode;      /* comfort noise on when not 0 */
  uint8_t first_partition;      /* first far-end history row the filter uses, 0..6 */
  uint8_t near_all_pass_energy; /* far-end silence threshold choice, 0..2 */
  uint8_t post_process_switch;  /* gain post-processing variant, 0..1 */
  uint8_t rate_index;           /* 0: 8 kHz, 1: 16 kHz */
  uint8_t reserved0;
  int16_t double_talk_threshold; /* Q15, >= 0 */
  int16_t echo_band_low;
  int16_t echo_band_high;
  int16_t echo_band_low2;
  int16_t echo_band_high2;                  /* exclusive */
  int16_t erl_band[VOCIS_AEC_ERL_BAND_NUM]; /* exclusive upper limits, non-decreasing */
  int16_t voice_protect_freq_l;
  int16_t voice_protect_freq_l1;
  int16_t erl[VOCIS_AEC_ERL_NUM]; /* per band: the far power is scaled by 2^(erl - 13), 0..26 */
  int16_t reserved1;
} vocis_aec_params;

typedef struct {
  char version[48];
  char build_time[24];
  char compiler[32];
} vocis_aec_version_info;

/* The defaults an integrator starts from. */
extern const vocis_aec_params g_vocis_aec_params;
extern const vocis_aec_version_info g_vocis_aec_gast_aec_version_tab;

/* Every function returns 0 or a negative code. */
int32_t vocis_aec_get_size(uint32_t* size, const vocis_aec_params* params);
/* Runs every test and answers the code of the last one that fails. */
int32_t vocis_aec_check(const vocis_aec_params* params);
int32_t vocis_aec_init(void** handle, void* mem, uint32_t size, const vocis_aec_params* params);
/* One frame; out receives the frame before, processed. out may be near or far. */
int32_t vocis_aec_apply(void* handle, const int16_t* near, const int16_t* far, int16_t* out);
/* New parameters at the rate of init; the adaptive state is kept. */
int32_t vocis_aec_set_params(void* handle, const vocis_aec_params* params);
int32_t vocis_aec_get_params(void* handle, vocis_aec_params* params);
int32_t vocis_aec_get_version(const vocis_aec_version_info** version);
/* 1 when the address is a multiple of 8, else 0. */
int32_t vocis_aec_check8_align(const void* address);

#ifdef __cplusplus
}

static_assert(sizeof(vocis_aec_params) == 48);
static_assert(sizeof(vocis_aec_version_info) == 104);
#endif

#endif
