// The record library's state block: guards, magic, the parameters in force, the delay ring and
// every stage's state at a fixed offset. Stages are reached through 32-bit offsets, so the block
// holds no pointers and has one size on every build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vocis/common/state_offset.h"
#include "vocis/record/src_lib/inc/vocis_record.h"
#include "vocis/record/src_lib/src_src/vocis_src_api.h"

namespace vocis::record {

inline constexpr int kMaxFrame = 480;
inline constexpr int kRingSlots = 4;

enum Stage { kHdr, kDrc, kAgc, kRnr, kEq, kHlpf, kMc, kSrc, kStages };

struct State {
  uint32_t head_guard;
  uint32_t magic;
  uint32_t stage_offset[kStages];
  uint32_t reserved0;
  vocis_record_params params;
  int32_t frame_len;              // samples per working frame: 160 or 480
  int32_t frame_bytes;            // per channel
  int16_t slot_peak[kRingSlots];  // the louder microphone's peak of each ring slot
  int32_t reserved1[2];
  int16_t ring[4][kRingSlots][kMaxFrame];  // channel, slot; channels 0 and 1 are used
  uint32_t frame_count;
  int32_t write_index;
  int32_t read_index;
  uint32_t tail_guard;
  int32_t src_mode;  // 0 none, 1 8 kHz interface, 2 44.1 kHz interface
  uint8_t gap0[12];
  record_hdr_state hdr;
  uint8_t gap1[8];
  record_drc_state drc;
  uint8_t gap2[8];
  uint8_t agc[64096];
  record_rnr_state rnr;
  uint8_t gap3[8];
  uint8_t eq[RECORD_EQ_FIR_STATE_RESERVE];
  record_hlpf_state hlpf;
  uint8_t gap4[8];
  record_mc_state mc;
  uint8_t gap5[8];
  record_src_state src;
  uint8_t tail_pad[8];
};
static_assert(sizeof(State) == VOCIS_RECORD_STATE_BYTES);
static_assert(offsetof(State, params) == 44);
static_assert(offsetof(State, frame_len) == 308);
static_assert(offsetof(State, ring) == 332);
static_assert(offsetof(State, frame_count) == 15692);
static_assert(offsetof(State, tail_guard) == 15704);
static_assert(offsetof(State, src_mode) == 15708);
static_assert(offsetof(State, hdr) == 15724);
static_assert(offsetof(State, drc) == 15900);
static_assert(offsetof(State, agc) == 15980);
static_assert(offsetof(State, rnr) == 80076);
static_assert(offsetof(State, eq) == 118820);
static_assert(offsetof(State, hlpf) == 125956);
static_assert(offsetof(State, mc) == 129908);
static_assert(offsetof(State, src) == 140600);

// One frame of the chain HLPF -> RNR -> AGC -> EQ -> DRC on the ring slot at read_index into
// the int16 working outputs b0 (and b1 with two microphones); returns the first stage failure
// with its offset. look_ahead is the largest peak over the delay ring.
int32_t record_record_vocis_record_pro_one_mic(State& st, int16_t* b0, int32_t look_ahead);
int32_t record_record_vocis_record_pro_two_mic(State& st, int16_t* b0, int16_t* b1,
                                               int32_t look_ahead);

// A stage's own code c as the library reports it: c minus the stage's offset (0 stays 0).
inline int32_t stage_code(int32_t c, int32_t offset) { return c == 0 ? 0 : c - offset; }

}  // namespace vocis::record
