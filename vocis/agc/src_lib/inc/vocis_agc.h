/* The talk gain control: steers 16-bit voice at 8 or 16 kHz, one 10 ms frame per call, toward a
 * target level. All state lives in one block the caller provides; nothing is allocated. */
#ifndef VOCIS_AGC_H
#define VOCIS_AGC_H

#include <stdint.h>

#include "vocis/common/vocis_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOCIS_AGC_MAGIC 0x41474349u
#define VOCIS_AGC_MEM_SIZE 18024
#define VOCIS_AGC_STATE_SIZE 18016

/* Samples per 10 ms frame. With wide output a frame is 2F int32 values: the windowed synthesis
 * block after the time-domain gain, whose overlap-add at a hop of F samples is the output
 * signal (first half: this frame before the overlap-add; second half: the tail that overlaps
 * the next frame). */
#define VOCIS_AGC_FRAME_8K 80
#define VOCIS_AGC_FRAME_16K 160
#define VOCIS_AGC_WIDE_VALUES(frame) (2 * (frame))

typedef struct vocis_agc_params {
  uint8_t rate_index;        /* 0 = 8 kHz, 1 = 16 kHz */
  int8_t target_level;       /* dBFS, -40..-1 */
  int8_t noise_floor;        /* dB, -65..-20 */
  int8_t max_gain;           /* dB, 0..30 */
  int8_t min_gain;           /* dB, -40..0 */
  int8_t adjust_speed;       /* 0..10; 0 holds the gain at fixed_gain */
  int8_t improve_snr;        /* 0..2: spectral adjustment cap 0, 3 or 6 dB */
  int8_t quiet_atten;        /* dB of background attenuation after long quiet, 0..10 */
  int8_t speech_level_floor; /* dB, -50..-15 */
  int8_t use_hpf;            /* 0 off; 1..5: 80, 120, 150, 300, 500 Hz */
  int8_t output_mode;        /* 1 mutes while the input is below noise_floor */
  uint8_t reserved;
  int16_t gain_step_up;          /* 1/1024 dB, 0..1024 */
  int16_t gain_step_down;        /* 1/1024 dB, 0..3072 */
  int16_t fixed_gain;            /* 1/1024 dB, -3072..3072 */
  int16_t noise_suppress_switch; /* 0 or 1 */
  int16_t confidence_floor;      /* >= 0 */
  int16_t level_smooth;          /* Q10, 0..1024 */
  int16_t suppress_depth;        /* Q10 */
  int16_t quiet_frame_limit;     /* frames */
} vocis_agc_params;

extern const vocis_agc_params g_vocis_agc_params;

/* Processing modes of vocis_agc_apply. */
#define VOCIS_AGC_MODE_DEFAULT 0 /* taken as normal */
#define VOCIS_AGC_MODE_NORMAL 1
#define VOCIS_AGC_MODE_BYPASS 2
#define VOCIS_AGC_MODE_BYPASS2 3
#define VOCIS_AGC_MODE_NO_VOICE 4

#define VOCIS_AGC_ERR_SIZE_NULL (-1)
#define VOCIS_AGC_ERR_SECOND_NULL (-2)
#define VOCIS_AGC_ERR_HANDLE_NULL (-3)
#define VOCIS_AGC_ERR_MEM_NULL (-4)
#define VOCIS_AGC_ERR_PARAMS_NULL (-5)
#define VOCIS_AGC_ERR_MEM_SIZE (-6)
#define VOCIS_AGC_ERR_RATE (-7)
#define VOCIS_AGC_ERR_TARGET (-8)
#define VOCIS_AGC_ERR_NOISE_FLOOR (-9)
#define VOCIS_AGC_ERR_MAX_GAIN (-10)
#define VOCIS_AGC_ERR_MIN_GAIN (-11)
#define VOCIS_AGC_ERR_SPEED (-12)
#define VOCIS_AGC_ERR_IMPROVE_SNR (-13)
#define VOCIS_AGC_ERR_QUIET_ATTEN (-14)
#define VOCIS_AGC_ERR_SPEECH_FLOOR (-15)
#define VOCIS_AGC_ERR_HPF (-16)
#define VOCIS_AGC_ERR_OUTPUT_MODE (-17)
#define VOCIS_AGC_ERR_STEP_UP (-18)
#define VOCIS_AGC_ERR_STEP_DOWN (-19)
#define VOCIS_AGC_ERR_FIXED_GAIN (-20)
#define VOCIS_AGC_ERR_SUPPRESS_SWITCH (-21)
#define VOCIS_AGC_ERR_CONFIDENCE_FLOOR (-22)
#define VOCIS_AGC_ERR_LEVEL_SMOOTH (-23)
#define VOCIS_AGC_ERR_IN_NULL (-24)
#define VOCIS_AGC_ERR_OUT_NULL (-25)
#define VOCIS_AGC_ERR_ALIGN (-26)
#define VOCIS_AGC_ERR_ODD (-27)
#define VOCIS_AGC_ERR_WIDTH (-28)
#define VOCIS_AGC_ERR_MODE (-29)
#define VOCIS_AGC_ERR_MAGIC (-30)
#define VOCIS_AGC_ERR_VERSION_NULL (-31)
#define VOCIS_AGC_ERR_FFT (-32)

/* Writes VOCIS_AGC_MEM_SIZE; the second pointer must not be null and is not written. */
int32_t vocis_agc_get_size(int32_t* size, int32_t* reserved);
/* 0, or the code of the first field out of range. */
int32_t vocis_agc_check(const vocis_agc_params* params);
/* The state is placed at the first 8-byte boundary of mem; *handle receives its address. */
int32_t vocis_agc_init(void** handle, void* mem, int32_t mem_size, const vocis_agc_params* params);
/* One frame: F samples from in16 into out16 (out_wide 0) or 2F values into out32 (out_wide 1).
 * in32, reserved and in_wide are not read. A refused call changes nothing. */
int32_t vocis_agc_apply(void* handle, const int16_t* in16, const int32_t* in32, int32_t reserved,
                        int32_t in_wide, int32_t mode, int32_t confidence, int32_t force_mute,
                        int32_t out_wide, int16_t* out16, int32_t* out32);
/* New parameters, a new rate included, without clearing the signal state. */
int32_t vocis_agc_set_params(void* handle, const vocis_agc_params* params);
int32_t vocis_agc_get_params(void* handle, vocis_agc_params* params);
int32_t vocis_agc_get_version(const vocis_version_info** version);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(vocis_agc_params) == 28);
static_assert(offsetof(vocis_agc_params, output_mode) == 10);
static_assert(offsetof(vocis_agc_params, gain_step_up) == 12);
static_assert(offsetof(vocis_agc_params, suppress_depth) == 24);
static_assert(offsetof(vocis_agc_params, quiet_frame_limit) == 26);
#endif

#endif
