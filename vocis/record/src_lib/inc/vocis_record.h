/* The record library: one or two microphones into one to three processed output channels, one
 * 10 ms frame per call, through an optional input rate converter (8 and 44.1 kHz interfaces are
 * worked at 16 and 48 kHz), a delay line of 0 .. 3 frames with microphone-gain steering on the
 * newest frame, then high/low-pass filter, noise reduction, gain control, equaliser and
 * dynamic-range control, and the converter back. The caller provides one state block; nothing
 * is allocated. */
#ifndef VOCIS_RECORD_H
#define VOCIS_RECORD_H

#include <stdint.h>

#include "vocis/record/src_lib/src_agc/vocis_agc_api.h"
#include "vocis/record/src_lib/src_drc/vocis_drc_api.h"
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_api.h"
#include "vocis/record/src_lib/src_hdr/vocis_hdr_api.h"
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_api.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_api.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOCIS_RECORD_STATE_BYTES 164368
#define VOCIS_RECORD_MAGIC 0x49825349u
#define VOCIS_RECORD_GUARD 0x88888888u
#define VOCIS_RECORD_VERSION 200000000

/* rate_index values */
#define VOCIS_RECORD_RATE_8K 0   /* worked at 16 kHz, 80-sample interface frames */
#define VOCIS_RECORD_RATE_16K 1  /* 160 */
#define VOCIS_RECORD_RATE_48K 2  /* 480 */
#define VOCIS_RECORD_RATE_44K1 3 /* worked at 48 kHz, 441-sample interface frames */

typedef struct vocis_record_params {
  int8_t rate_index;
  int8_t mic_num;          /* 1 or 2 */
  int8_t out_chn_num;      /* 1 .. 3 */
  int8_t hdr_init_gain_db; /* microphone gain in force at the start */
  int8_t delay_frames;     /* 0 .. 3 */
  int8_t mode; /* 0 .. 3 need mic_num and out_chn_num in 1 .. 2; above 1 turns HLPF off */
  int8_t reserved0[2];
  int8_t hdr_switch, drc_switch, agc_switch, eq_switch, hlpf_switch, rnr_switch, mc_switch;
  int8_t reserved1[9];
  record_mc_params mc;
  record_hdr_params hdr;
  record_drc_params drc;
  record_agc_params agc;
  record_rnr_params rnr;
  record_eq_params eq;
  record_hlpf_params hlpf;
} vocis_record_params;

/* Interface frames of int16 samples. Words 1 and 2 are not read; mic1 is read with two
 * microphones; work is handed to the multi-microphone check, which needs it (at least
 * RECORD_MC_WORK_BYTES) when mc_switch is 1. */
typedef struct vocis_record_input {
  const int16_t* mic0;
  const void* reserved1;
  const void* reserved2;
  const int16_t* mic1;
  void* work;
} vocis_record_input;

typedef struct vocis_record_output {
  int16_t* out[3]; /* the second needed from two output channels, the third with three */
  void* reserved;
  int8_t hdr_gain_step; /* the microphone gain change in dB decided this frame */
  int8_t out_chn_num;
} vocis_record_output;

typedef struct vocis_record_version_info {
  int32_t version;
  int32_t reserved;
} vocis_record_version_info;

/* Library codes; a stage's code c is reported as c minus the stage's offset. */
#define VOCIS_RECORD_ERR_HANDLE (-1)
#define VOCIS_RECORD_ERR_SIZE_NULL (-2)
#define VOCIS_RECORD_ERR_VERSION_NULL (-3)
#define VOCIS_RECORD_ERR_PARAMS_NULL (-4)
#define VOCIS_RECORD_ERR_MAGIC (-5)
#define VOCIS_RECORD_ERR_BLOCK_NULL (-6)
#define VOCIS_RECORD_ERR_BLOCK_SIZE (-7)
#define VOCIS_RECORD_ERR_GUARD (-8)
#define VOCIS_RECORD_ERR_RATE (-9)
#define VOCIS_RECORD_ERR_OUT_CHANNELS (-11)
#define VOCIS_RECORD_ERR_OUTPUT (-12)
#define VOCIS_RECORD_ERR_INPUT (-13)
#define VOCIS_RECORD_ERR_SWITCH (-15)
#define VOCIS_RECORD_ERR_DELAY (-16)
#define VOCIS_RECORD_ERR_CHANNELS (-17)

typedef enum vocis_record_err_offset {
  VOCIS_RECORD_OFFSET_HDR = 100,
  VOCIS_RECORD_OFFSET_DRC = 200,
  VOCIS_RECORD_OFFSET_AGC = 300,
  VOCIS_RECORD_OFFSET_RNR = 400,
  VOCIS_RECORD_OFFSET_EQ = 500,
  VOCIS_RECORD_OFFSET_HLPF = 600,
  VOCIS_RECORD_OFFSET_MC = 800,
  VOCIS_RECORD_OFFSET_SRC = 1000,
} vocis_record_err_offset;

int32_t vocis_record_get_size(int32_t* size, int32_t ignored);
/* Nothing is written unless every check passes. mic_num must be 1 or 2 in every mode. */
int32_t vocis_record_init(void** handle, void* block, int32_t block_bytes,
                          const vocis_record_params* params);
/* Bytes 0 .. 5 keep their init values (get_params returns the caller's rate_index). */
int32_t vocis_record_set_params(void* handle, const vocis_record_params* params);
int32_t vocis_record_get_params(void* handle, vocis_record_params* params);
/* Until delay_frames frames have passed, every configured output gets an interface frame of
 * silence. Outputs beyond the processed channels are silence. */
int32_t vocis_record_apply(void* handle, const vocis_record_input* in, vocis_record_output* out);
int32_t vocis_record_get_version(const vocis_record_version_info** version);

/* Stand-alone stereo dynamic-range control over a block of at least 80 bytes. */
int32_t record_record_vocis_se_drc_get_size(int32_t* size, int32_t ignored);
int32_t record_record_vocis_se_drc_init(void** handle, void* block, int32_t block_bytes,
                                        int32_t rate_index, int32_t channels,
                                        const record_drc_params* params);
int32_t record_record_vocis_se_drc_set_params(void* handle, const record_drc_params* params);
int32_t record_record_vocis_se_drc_get_params(void* handle, record_drc_params* params);
int32_t record_record_vocis_se_drc_apply(void* handle, const int16_t* in0, const int16_t* in1,
                                         int16_t* out0, int16_t* out1);

#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(vocis_record_params) == 264);
static_assert(offsetof(vocis_record_params, hdr_switch) == 8);
static_assert(offsetof(vocis_record_params, mc_switch) == 14);
static_assert(offsetof(vocis_record_params, mc) == 24);
static_assert(offsetof(vocis_record_params, hdr) == 40);
static_assert(offsetof(vocis_record_params, drc) == 72);
static_assert(offsetof(vocis_record_params, agc) == 112);
static_assert(offsetof(vocis_record_params, rnr) == 160);
static_assert(offsetof(vocis_record_params, eq) == 184);
static_assert(offsetof(vocis_record_params, hlpf) == 240);
static_assert(sizeof(vocis_record_version_info) == 8);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vocis_record_input) == 20);
static_assert(offsetof(vocis_record_output, hdr_gain_step) == 16);
static_assert(offsetof(vocis_record_output, out_chn_num) == 17);
#endif
#endif

#endif
