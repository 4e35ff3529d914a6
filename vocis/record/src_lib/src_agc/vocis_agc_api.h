// The record gain control: the talk gain control's level, noise and voice tracking on one or two
// 32-bit channels at 16 kHz or 48 kHz (analysed at 16 kHz), applied as one time-domain gain
// ramp, the same for both channels, to the input delayed by one frame. All state lives in the
// caller's block.
#pragma once

#include <stdint.h>

#include "vocis/common/vocis_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_AGC_STATE_BYTES 64088
#define RECORD_AGC_MAGIC 0x41474349u
#define RECORD_AGC_RATE_16K 1
#define RECORD_AGC_RATE_48K 2

// The gain control's part of the record parameters (48 bytes). set_params keeps, for each band
// with a negative threshold, its bin range (31.25 Hz per bin, at most 256) in place of the
// frequencies; get_params hands that back.
typedef struct record_agc_params {
  int8_t target_level;            // dBFS
  int8_t noise_floor;             // dB
  int8_t max_gain;                // dB
  int8_t min_gain;                // dB
  int8_t adjust_speed;            // 0 holds the gain at fixed_gain (backing off loud input)
  int8_t improve_snr;             // cap of the spectral adjustment: 0, 3 or 6 dB
  int8_t quiet_atten;             // dB
  int8_t speech_level_floor;      // dB
  int8_t use_hpf;                 // stored only
  int8_t output_mode;             // 1 mutes while the input is below noise_floor
  int16_t gain_step_up;           // 1/1024 dB
  int16_t gain_step_down;         // 1/1024 dB
  int16_t fixed_gain;             // 1/1024 dB
  int16_t noise_suppress_switch;  // stored only
  int16_t confidence_floor;
  int16_t level_smooth;       // Q10
  int16_t suppress_depth;     // stored only
  int16_t quiet_frame_limit;  // frames
  int16_t band_low_hz[3];
  int16_t band_high_hz[3];
  int8_t band_threshold[3];  // dB; negative enables the band
  int8_t reserved[7];
} record_agc_params;

#define RECORD_AGC_ERR_STATE_NULL (-1)
#define RECORD_AGC_ERR_PARAMS_NULL (-3)
#define RECORD_AGC_ERR_TARGET (-6)
#define RECORD_AGC_ERR_NOISE_FLOOR (-7)
#define RECORD_AGC_ERR_MAX_GAIN (-8)
#define RECORD_AGC_ERR_MIN_GAIN (-9)
#define RECORD_AGC_ERR_SPEED (-10)
#define RECORD_AGC_ERR_IMPROVE_SNR (-11)
#define RECORD_AGC_ERR_QUIET_ATTEN (-12)
#define RECORD_AGC_ERR_SPEECH_FLOOR (-13)
#define RECORD_AGC_ERR_HPF (-14)
#define RECORD_AGC_ERR_OUTPUT_MODE (-15)
#define RECORD_AGC_ERR_IN_NULL (-16)
#define RECORD_AGC_ERR_OUT_NULL (-17)
#define RECORD_AGC_ERR_MODE (-19)
#define RECORD_AGC_ERR_MAGIC (-20)
#define RECORD_AGC_ERR_STEP_OR_FIXED (-23)
#define RECORD_AGC_ERR_STEP_DOWN (-24)

int32_t record_record_vocis_agc_size(void);
// The record library never calls it. fixed_gain is checked as the talk gain control checks it
// (-3072 .. 3072, 1/1024 dB), so that the defaults pass.
int32_t record_record_vocis_agc_check(const record_agc_params* params);
// rate_type RECORD_AGC_RATE_16K (frames of 160) or RECORD_AGC_RATE_48K (480); channels 1 or 2.
int32_t record_record_vocis_agc_init1(void* state, int32_t rate_type, int32_t channels);
int32_t record_record_vocis_agc_set_params(void* state, const record_agc_params* params);
int32_t record_record_vocis_agc_get_params(void* state, record_agc_params* params);
// One frame per channel; in1 and out1 are read only with two channels. Modes 0 (as 1) .. 4; the
// record library passes mode 1, confidence 32767, force_mute 0. An output may be its input's
// buffer.
int32_t record_record_vocis_agc_apply(void* state, const int32_t* in0, const int32_t* in1,
                                      int32_t mode, int32_t confidence, int32_t force_mute,
                                      int32_t* out0, int32_t* out1);
const vocis_version_info* record_record_vocis_agc_version(void);

#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(record_agc_params) == 48);
static_assert(offsetof(record_agc_params, gain_step_up) == 10);
static_assert(offsetof(record_agc_params, noise_suppress_switch) == 16);
static_assert(offsetof(record_agc_params, quiet_frame_limit) == 24);
static_assert(offsetof(record_agc_params, band_low_hz) == 26);
static_assert(offsetof(record_agc_params, band_high_hz) == 32);
static_assert(offsetof(record_agc_params, band_threshold) == 38);
#endif
