/*
 * Converts one or two channels of 16-bit samples between 8 and 16 kHz and between 44.1 and 48 kHz,
 * keeping the filter history in a block the caller owns. The init call must come first, since it
 * clears the history, stores the channel count and writes the mark that each conversion checks. A
 * conversion then passes through one shared path, which validates its arguments and runs the
 * filter once per channel on that channel's part of the block.
 */
#include "vocis/record/src_lib/src_src/vocis_src_api.h"

#include <cstring>

#include "vocis/record/src_lib/src_src/vocis_src_filter.h"

namespace {

// Word offsets into the state. The 8 kHz and 44.1 kHz modes share the room.
enum Word : int32_t {
  kMagic = 0,
  kSize = 1,
  kChannels = 2,
  // The upward lines take words 4 to 2851, two channels of 1424 words, and the downward lines
  // start right after them at 2852. Both directions can therefore keep their history in one state,
  // but an 8 kHz and a 44.1 kHz mode of the same direction overwrite each other.
  kUp8Line = 4,        // 8 -> 16, channel 0 (channel 1 at + kChannel1Up)
  kDown16Line = 2852,  // 16 -> 8, channel 0 (channel 1 at + kChannel1Down)
  kUp441X = 4,         // 44.1 -> 48: input line, then the 88.2 kHz line
  kUp441Z = 526,
  kDown480X = 2852,  // 48 -> 44.1: input line, then the 96 kHz line
  kDown480Z = 3412,
  kChannel1Up = 1424,  // the second channel's lines follow at these distances
  kChannel1Down = 1540,
};

// These values are returned unchanged by the extern "C" functions, so renumbering them changes
// what callers receive.
enum Code : int32_t {
  kOk = 0,
  kNullState = -1,
  kBadArgument = -5,
  kBadMagic = -14,
  kNullInput = -16,
  kNullOutput = -17,
};

// The second channel's pointers may be null when the state holds one channel. Null buffers are
// reported ahead of a wrong mark, so a call with both problems returns the buffer's code.
int32_t check(const record_src_state* state, const int16_t* in0, const int16_t* in1,
              const int16_t* out0, const int16_t* out1) {
  if (state == nullptr) return kNullState;
  const bool two = state->words[kChannels] == 2;
  if (in0 == nullptr || (two && in1 == nullptr)) return kNullInput;
  if (out0 == nullptr || (two && out1 == nullptr)) return kNullOutput;
  if (static_cast<uint32_t>(state->words[kMagic]) != RECORD_SRC_MAGIC) return kBadMagic;
  return kOk;
}

// One converter over each channel: the filter gets the channel's line(s) at its own offset.
template <class Convert>
int32_t apply(record_src_state* state, const int16_t* in0, const int16_t* in1, int16_t* out0,
              int16_t* out1, int32_t channel1_offset, Convert convert) {
  if (const int32_t code = check(state, in0, in1, out0, out1); code != kOk) return code;
  convert(state->words, in0, out0);
  // Shifting the base moves all of the converter's lines together: for 16 to 8 kHz, channel 1
  // starts at word 1540 + 2852 = 4392.
  if (state->words[kChannels] == 2) convert(state->words + channel1_offset, in1, out1);
  return kOk;
}

}  // namespace

extern "C" {

int32_t record_record_vocis_src_get_size(int32_t* size, int32_t /*ignored*/) {
  if (size == nullptr) return kBadArgument;
  *size = RECORD_SRC_STATE_BYTES;
  return kOk;
}

int32_t record_record_vocis_src_init(record_src_state* state, int32_t channels) {
  if (state == nullptr) return kNullState;
  if (channels != 1 && channels != 2) return kBadArgument;
  // Zeroed lines make the first conversion start from silence. Calling init again on a used state
  // drops its history.
  std::memset(state, 0, sizeof(*state));
  state->words[kSize] = RECORD_SRC_STATE_BYTES;
  state->words[kChannels] = channels;
  state->words[kMagic] = static_cast<int32_t>(RECORD_SRC_MAGIC);
  return kOk;
}

int32_t record_record_vocis_src_8to16_apply(record_src_state* state, const int16_t* in0,
                                            const int16_t* in1, int16_t* out0, int16_t* out1) {
  return apply(state, in0, in1, out0, out1, kChannel1Up,
               [](int32_t* words, const int16_t* in, int16_t* out) {
                 record_record_vocis_isrc_8to16(words + kUp8Line, in, out);
               });
}

int32_t record_record_vocis_src_16to8_apply(record_src_state* state, const int16_t* in0,
                                            const int16_t* in1, int16_t* out0, int16_t* out1) {
  return apply(state, in0, in1, out0, out1, kChannel1Down,
               [](int32_t* words, const int16_t* in, int16_t* out) {
                 record_record_vocis_isrc_16to8(words + kDown16Line, in, out);
               });
}

int32_t record_record_vocis_src_441to480_apply(record_src_state* state, const int16_t* in0,
                                               const int16_t* in1, int16_t* out0, int16_t* out1) {
  return apply(state, in0, in1, out0, out1, kChannel1Up,
               [](int32_t* words, const int16_t* in, int16_t* out) {
                 // Two lines are passed because this conversion has two stages; per channel, the
                 // input line has 522 words before the 88.2 kHz line begins.
                 record_record_vocis_asrc_441to480_2_stage_proc(words + kUp441X, words + kUp441Z,
                                                                in, out);
               });
}

int32_t record_record_vocis_src_480to441_apply(record_src_state* state, const int16_t* in0,
                                               const int16_t* in1, int16_t* out0, int16_t* out1) {
  return apply(state, in0, in1, out0, out1, kChannel1Down,
               [](int32_t* words, const int16_t* in, int16_t* out) {
                 record_record_vocis_asrc_480to441_2_stage_proc(words + kDown480X,
                                                                words + kDown480Z, in, out);
               });
}

}  // extern "C"
