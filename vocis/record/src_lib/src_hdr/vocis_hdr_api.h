// HDR microphone gain steering: once per 10 ms frame it measures the level of a frame and
// decides a signed step in dB for the analog microphone gain (down when loud or clipping, up when
// quiet for long enough). The samples are never changed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_HDR_MAGIC 0x48445249

typedef struct record_hdr_params {
  int32_t min_gain_db;
  int32_t max_gain_db;
  int32_t gain_step_db;     // 1 .. 3
  int32_t attack_hold_ms;   // >= 0
  int32_t release_hold_ms;  // >= 0
  int32_t reserved[3];
} record_hdr_params;

typedef struct record_hdr_state {
  uint32_t magic;
  int32_t frame_len;  // 80, 160 or 480
  int32_t min_gain_db, max_gain_db, gain_step_db, attack_hold_ms, release_hold_ms;
  int32_t block_len;  // frame / 10
  int32_t cur_gain_db;
  int32_t sum5;
  int32_t level;
  int32_t t_top, t_loud, t_quiet, t_bottom;
  // attack, 1.5 x attack, release, 1.5 x release (ms)
  int32_t hold_limit[4];
  int32_t loud_count, quiet_count, calm_count;
  int32_t energy[5];
  int32_t oldest;
  int32_t reserved[14];
} record_hdr_state;

// Rate index 0 (8 kHz), 1 (16 kHz) or 2 (48 kHz). -1 null state; -5 another rate index.
int32_t record_record_vocis_hdr_init(record_hdr_state* state, int32_t rate_index,
                                     int32_t init_gain_db);
// -1 null state; -4 null parameters; -2 wrong magic; -6 gain_step_db outside 1 .. 3; -7
// attack_hold_ms < 0; -8 release_hold_ms < 0; -9 min_gain_db above max_gain_db. Keeps the
// level, counters and current gain.
int32_t record_record_vocis_hdr_set_params(record_hdr_state* state,
                                           const record_hdr_params* params);
int32_t record_record_vocis_hdr_params_check(const record_hdr_params* params);
// Copies the five stored values and zero reserved words. -1, -4, -2 as set_params.
int32_t record_record_vocis_hdr_get_params(const record_hdr_state* state,
                                           record_hdr_params* params);
// One frame of frame_len samples: -1 null state; -2 wrong magic; -3 null samples; else 0 with
// the step added to the current gain and written through step when it is not null.
int32_t record_record_vocis_hdr_apply(record_hdr_state* state, const int16_t* samples,
                                      int8_t* step);
// The decision for one frame (no checks): the step, before it is added to the current gain.
int32_t record_record_vocis_hdr_single_mic_apply(record_hdr_state* state, const int16_t* samples);

#ifdef __cplusplus
}
static_assert(sizeof(record_hdr_params) == 32);
static_assert(sizeof(record_hdr_state) == 168);
#endif
