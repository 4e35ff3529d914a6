// The record chain's noise reduction: stationary background noise removed from one to three
// channels of int32 samples in 10 ms frames at 16 kHz (160 samples) or 48 kHz (480), on 73
// bands of a short-time spectrum. All state lives in one caller block; every function returns 0
// or a negative code.
#pragma once

#include <stdint.h>

#include "vocis/common/vocis_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_RNR_GUARD 0x6AAAAAAA
#define RECORD_RNR_MAGIC 0x414E5249
#define RECORD_RNR_STATE_BYTES 38736

typedef struct record_rnr_params {
  int32_t nr_depth;            // 2 .. 20 dB
  int32_t noise_threshold_db;  // -80 .. -20 (full scale 90.3 dB)
  int32_t level_check_off;     // 0 or 1; 0 turns the level override on
  int32_t noise_band_count;    // 45 .. 65
  int32_t tiny_level;          // 1/32 dB below which small output samples are halved
  int32_t reserved;
} record_rnr_params;

// The block's layout is the library's own; callers reserve it and pass it back.
typedef struct record_rnr_state {
  int32_t words[RECORD_RNR_STATE_BYTES / 4];
} record_rnr_state;

enum {
  RECORD_RNR_ERR_NULL_STATE = -1,
  RECORD_RNR_ERR_MAGIC = -4,
  RECORD_RNR_ERR_GUARD = -5,
  RECORD_RNR_ERR_VERSION_NULL = -6,
  RECORD_RNR_ERR_NULL_PARAMS = -7,
  RECORD_RNR_ERR_RATE = -13,
  RECORD_RNR_ERR_MICS = -14,
  RECORD_RNR_ERR_DEPTH = -15,
  RECORD_RNR_ERR_NULL_INPUT = -17,
  RECORD_RNR_ERR_NULL_OUTPUT = -18,
  RECORD_RNR_ERR_THRESHOLD = -19,
  RECORD_RNR_ERR_LEVEL_CHECK = -20,
  RECORD_RNR_ERR_BAND_COUNT = -21,
};

// The library default parameters, which init loads.
extern const record_rnr_params record_record_g_vocis_rnr_params;

// rate index 1 (16 kHz) or 2 (48 kHz); microphones 1 .. 4 (4 gives one channel, 3 the output
// channel count, at most 3).
int32_t record_record_vocis_rnr_init(record_rnr_state* state, int32_t rate_index, int32_t mic_count,
                                     int32_t out_channels);
int32_t record_record_vocis_rnr_set_params(record_rnr_state* state, const record_rnr_params* params,
                                           int8_t hlpf_switch);
// Words 0 .. 3 of the parameters.
int32_t record_record_vocis_rnr_get_params(const record_rnr_state* state, record_rnr_params* out);
// One frame per channel; the outputs are the inputs one frame late, with the noise reduced. An
// output may be its own input's buffer.
int32_t record_record_vocis_rnr_apply(record_rnr_state* state, const int32_t* in0,
                                      const int32_t* in1, const int32_t* in2, int32_t* out0,
                                      int32_t* out1, int32_t* out2);
int32_t record_record_vocis_rnr_get_version(const vocis_version_info** version);

#ifdef __cplusplus
}
static_assert(sizeof(record_rnr_params) == 24);
static_assert(sizeof(record_rnr_state) == RECORD_RNR_STATE_BYTES);
#endif
