// The record sample-rate converter: 10 ms frames between the interface rates 8 kHz and 44.1 kHz
// and the working rates 16 kHz and 48 kHz, one or two channels, filter histories kept in a
// caller-provided state so that a stream of frames converts without seams.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_SRC_STATE_BYTES 23760
#define RECORD_SRC_MAGIC 0x53524349

// The state as 32-bit words; one state serves one pair of directions (8 <-> 16 kHz or
// 44.1 <-> 48 kHz), chosen by the first apply that runs on it.
typedef struct record_src_state {
  int32_t words[RECORD_SRC_STATE_BYTES / 4];
} record_src_state;

// *size = 23760. -5 for a null pointer.
int32_t record_record_vocis_src_get_size(int32_t* size, int32_t ignored);
// Zeroes the state and stores the channel count (1 or 2). -1 null state; -5 another count
// (the state is then left as it was).
int32_t record_record_vocis_src_init(record_src_state* state, int32_t channels);

// Each converts one frame per channel: 80 -> 160, 160 -> 80, 441 -> 480, 480 -> 441 samples.
// -1 null state; -16 null in0, or null in1 with two channels; -17 null out0, or null out1 with
// two channels; -14 wrong magic. Channel 1 arguments are not used with one channel. With two
// channels every converter converts channel 1 in its own history, like channel 0.
int32_t record_record_vocis_src_8to16_apply(record_src_state* state, const int16_t* in0,
                                            const int16_t* in1, int16_t* out0, int16_t* out1);
int32_t record_record_vocis_src_16to8_apply(record_src_state* state, const int16_t* in0,
                                            const int16_t* in1, int16_t* out0, int16_t* out1);
int32_t record_record_vocis_src_441to480_apply(record_src_state* state, const int16_t* in0,
                                               const int16_t* in1, int16_t* out0, int16_t* out1);
int32_t record_record_vocis_src_480to441_apply(record_src_state* state, const int16_t* in0,
                                               const int16_t* in1, int16_t* out0, int16_t* out1);

#ifdef __cplusplus
}
static_assert(sizeof(record_src_state) == RECORD_SRC_STATE_BYTES);
#endif
