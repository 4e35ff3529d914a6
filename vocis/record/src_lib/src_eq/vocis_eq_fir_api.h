// The record chain's equaliser: a linear-phase FIR of 2H - 1 taps (Q19) designed from 30 band
// gains at 16 kHz or 50 at 48 kHz, filtering one to three channels of int32 samples per 10 ms
// frame. Its state lives in caller memory; every function returns 0 or a negative code.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_EQ_FIR_GUARD 0x5A5A5A5A
#define RECORD_EQ_FIR_BANDS 50
#define RECORD_EQ_FIR_STATE_BYTES_16K 2648
#define RECORD_EQ_FIR_STATE_BYTES_48K 7128
// What the recording library reserves for the stage.
#define RECORD_EQ_FIR_STATE_RESERVE 7136

typedef struct record_eq_params {
  int8_t gain_db[RECORD_EQ_FIR_BANDS];
  int8_t global_gain_db;
  int8_t reserved[5];
} record_eq_params;

// The start of the state; the taps, a guard word, three histories and a last guard follow.
typedef struct record_eq_fir_head {
  int32_t guard;
  int8_t gain_db[RECORD_EQ_FIR_BANDS];
  int8_t global_gain_db;
  int8_t pad0;
  int32_t fs;
  int32_t frame_len;  // L
  int32_t half_len;   // H
  int32_t bands;
  int16_t channels;
  int16_t pad1;
  int32_t reserved;
} record_eq_fir_head;

// type 1 .. 4 (1 and 4: one channel, 2: two, 3: out_channels, at most 3); rate index 1 or 2.
int32_t record_record_vocis_eq_fir_init(void* state, int32_t type, int32_t out_channels,
                                        int32_t rate_index);
int32_t record_record_vocis_eq_fir_set_params(void* state, const record_eq_params* params);
int32_t record_record_vocis_eq_fir_get_params(const void* state, record_eq_params* params);
// One frame of L samples per channel; enable 0 passes the previous frame's input through.
int32_t record_record_vocis_eq_fir_apply(void* state, const int32_t* in1, const int32_t* in2,
                                         const int32_t* in3, int32_t* out1, int32_t* out2,
                                         int32_t* out3, int32_t enable);
// One channel (1 .. 3) of one frame.
int32_t record_record_vocis_eq_fir_process(void* state, const int32_t* in, int32_t* out,
                                           int32_t enable, int32_t channel);
int32_t record_record_vocis_eq_fir_check_mem(const void* state);
// Designs the taps from the stored gains.
int32_t record_record_vocis_eq_fir_init_coe(void* state);

#ifdef __cplusplus
}
static_assert(sizeof(record_eq_params) == 56);
static_assert(sizeof(record_eq_fir_head) == 80);

#include <array>

extern const std::array<int32_t, RECORD_EQ_FIR_BANDS> record_record_g_vocis_eq_fir_band;
// The first half, centre included, of a Kaiser window (beta 8, length 2H - 1) in Q14.
const std::array<int16_t, 80>& record_record_g_vocis_eq_fir_swin_16k();
const std::array<int16_t, 160>& record_record_g_vocis_eq_fir_swin_48k();
#endif
