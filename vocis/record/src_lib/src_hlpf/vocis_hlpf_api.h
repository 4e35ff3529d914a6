// The record chain's first stage: one second-order high-pass or low-pass section per channel
// (two channels at most), with an optional mapping of tiny sample values in quiet frames.
// int16 in, int32 out, one 10 ms frame per call. Every function returns 0 or a negative code.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_HLPF_GUARD 0x6BBBBBBB
#define RECORD_HLPF_STATE_BYTES 3944

typedef struct record_hlpf_params {
  int32_t type;              // 0 low-pass, 1 high-pass
  int16_t hpf_cutoff_index;  // high-pass row 0 .. 3
  int16_t lpf_cutoff_index;  // low-pass row 0 .. 3
  int32_t level;             // tiny-noise threshold in 1/32 dB; -6000 keeps the mapping off
  int32_t reserved[3];
} record_hlpf_params;

typedef struct record_hlpf_channel {
  int16_t x2, x1;  // x[n-2], x[n-1]
  int32_t y2, y1;  // Y[n-2], Y[n-1]: the output scaled by 2^15
  int32_t a_row;   // index into the section tables (the state holds no pointers)
  int32_t b_row;
} record_hlpf_channel;

typedef struct record_hlpf_state {
  int32_t head_guard;
  int32_t frame_len;
  int32_t type;
  int16_t hpf_cutoff_index;
  int16_t lpf_cutoff_index;
  int32_t level;
  int32_t rate_index;  // 1 = 16 kHz, 2 = 48 kHz
  int32_t channels;
  record_hlpf_channel filter[2];
  int32_t reserved[968];
  int32_t tail_guard;
} record_hlpf_state;

// channels 1 .. 4 (only two are filtered), rate index 1 or 2.
int32_t record_record_vocis_hlpf_init(record_hlpf_state* state, int32_t channels,
                                      int32_t rate_index);
int32_t record_record_vocis_hlpf_set_params(record_hlpf_state* state,
                                            const record_hlpf_params* params);
int32_t record_record_vocis_hlpf_get_params(const record_hlpf_state* state,
                                            record_hlpf_params* params);
// The inputs may be rewritten by the tiny-noise mapping; in1 and out1 are needed with more than
// one channel.
int32_t record_record_vocis_hlpf_apply(record_hlpf_state* state, int16_t* in0, int16_t* in1,
                                       int32_t* out0, int32_t* out1);

#ifdef __cplusplus
}
static_assert(sizeof(record_hlpf_params) == 24);
static_assert(sizeof(record_hlpf_state) == RECORD_HLPF_STATE_BYTES);
#endif
