// Dynamic-range control: up to four linked channels share one gain. The loudest channel drives
// a peak envelope follower, the envelope peak's level goes through a piecewise-linear curve
// (points in 1/16 dB), the gain is smoothed per frame and limited so that the envelope peak stays
// at or below full scale, and every channel gets the same per-sample gain, cross-faded from the
// previous frame and cleaned of remaining overloads before narrowing to 16 bits.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DRC_GUARD 0x5A5A5A5A

typedef struct record_drc_params {
  int8_t detect_gain;       // -40 .. 120, 0.25 dB steps, detector only
  int8_t detect_fall_time;  // 10 .. 126: envelope coefficient 10/v per sample, falling
  int8_t detect_rise_time;  // 10 .. 126: rising
  int8_t attack_time;       // 10 .. 126: gain smoothing 10/v per frame while the gain falls
  int8_t release_time;      // 10 .. 126: while it rises
  int8_t reserved0[3];
  int16_t old_level[6];   // curve input levels, 1/16 dB, -1440 .. 0, non-increasing
  int16_t new_level[6];   // curve output levels, same rules
  int16_t old_level_end;  // the closing point (no range test)
  int16_t new_level_end;
  int8_t reserved1[4];
} record_drc_params;

typedef struct record_drc_state {
  uint32_t head_guard;
  uint32_t frame_count;
  record_drc_params params;
  int32_t frame_len;  // 160 or 480
  int32_t envelope;
  int32_t gain_db16;  // smoothed gain, 1/16 dB
  int32_t last_gain;  // Q15 factor of the previous frame's last sample
  int16_t channels;   // 1 .. 4
  int16_t reserved;
  uint32_t tail_guard;
} record_drc_state;

// Rate index 1 (16 kHz, 160-sample frames) or 2 (48 kHz, 480). -1 null state; -2 another rate
// index; -8 channels outside 1 .. 4.
int32_t record_record_vocis_drc_init(record_drc_state* state, int32_t rate_index, int32_t channels);
// -1 null state; -3 null parameters; -4 detect_gain outside -40 .. 120; -5 a time outside
// 10 .. 126; -6 a curve level outside -1440 .. 0 or out of order. Resets the smoothed gain to
// +1 dB and keeps the rest.
int32_t record_record_vocis_drc_set_params(record_drc_state* state,
                                           const record_drc_params* params);
// -1 null state; -3 null destination.
int32_t record_record_vocis_drc_get_params(const record_drc_state* state,
                                           record_drc_params* params);
// -11 when a guard word is damaged; -1 null state.
int32_t record_record_vocis_drc_check_mem(const record_drc_state* state);
// One frame of frame_len int32 samples (int16-range values) per channel into int16 outputs.
// -1 null state; -11 damaged guards; -9 a null input, -10 a null output of a used channel
// (checked channel by channel). The look-ahead peak is not used. A failing call writes nothing.
int32_t record_record_vocis_drc_apply(record_drc_state* state, int32_t look_ahead_peak,
                                      const int32_t* in0, const int32_t* in1, const int32_t* in2,
                                      const int32_t* in3, int16_t* out0, int16_t* out1,
                                      int16_t* out2, int16_t* out3);
// As apply, and *gain_factor (when not null) receives the frame's Q15 gain factor.
int32_t record_record_vocis_drc_apply1(record_drc_state* state, int32_t look_ahead_peak,
                                       const int32_t* in0, const int32_t* in1, const int32_t* in2,
                                       const int32_t* in3, int16_t* out0, int16_t* out1,
                                       int16_t* out2, int16_t* out3, int32_t* gain_factor);
// *version = "rvds4.0"; -7 for a null pointer.
int32_t record_record_vocis_drc_get_version(const char** version);

#ifdef __cplusplus
}
static_assert(sizeof(record_drc_params) == 40);
static_assert(sizeof(record_drc_state) == 72);
#endif
