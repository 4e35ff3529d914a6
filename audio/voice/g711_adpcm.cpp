/*
 * Codes 16-bit PCM as G.711 or 4-bit ADPCM inside voice frames and expands it again. G.711 is
 * stateless and runs on lookup tables built at compile time, one per law and direction. ADPCM
 * predicts each sample from the last and adapts its step size, so AdpcmState has to follow one
 * stream in order; AdpcmRun holds it in locals during a run and must store it back. The frame
 * functions choose a payload layout by type and count the payload in 16-bit words, while the
 * single-sample functions work without a frame.
 */
#include "audio/voice/g711_adpcm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "audio/voice/voice_codec.h"
#include "audio/voice/voice_frame.h"

namespace voice {
namespace {

// XOR with 0x55 undoes the bit inversion of the transmitted code. The added 8 puts the result in
// the middle of its interval, and 0x108 also restores the leading one that segments above 0 imply.
// Code 0x2A becomes 0x7F: segment 7, (0xF0 + 0x108) << 6 = 32256, negative because bit 7 is clear.
constexpr int16_t alaw_expand(uint8_t code) {
  int a = code ^ 0x55;
  int seg = (a >> 4) & 7;
  int t = (a & 0xF) << 4;
  t += seg == 0 ? 8 : 0x108;
  if (seg > 1) t <<= seg - 1;
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// Mu-law codes travel inverted. The bias 0x84 is added before the segment shift and removed after
// it: 0x80 inverts to 0x7F, giving (120 + 132) << 7 = 32256, less 132 = 32124. Both 0xFF and 0x7F
// expand to 0.
constexpr int16_t ulaw_expand(uint8_t code) {
  int u = ~code & 0xFF;
  int t = (((u & 0xF) << 3) + 0x84) << ((u >> 4) & 7);
  return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> expansion_table() {
  std::array<int16_t, 256> table{};
  // The counter is an int because a uint8_t would wrap at 255 and never end the loop.
  for (int code = 0; code < 256; ++code) table[code] = Expand(static_cast<uint8_t>(code));
  return table;
}

static_assert(alaw_expand(0xD5) == 8 && alaw_expand(0x55) == -8 && alaw_expand(0x2A) == -32256);
static_assert(ulaw_expand(0xFF) == 0 && ulaw_expand(0x80) == 32124 && ulaw_expand(0x00) == -32124);

constexpr int16_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Small magnitudes (0 to 3) lower the step index by one and large ones raise it by 2 to 8. Bit 3
// is the sign, so both halves are equal.
constexpr int8_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int kMaxIndex = 88;

constexpr int clamp_index(int index) { return std::clamp(index, 0, kMaxIndex); }

// Per step index: the difference each of the eight magnitude codes reconstructs (step/8 plus
// step, step/2 and step/4 for the set bits), and the index each of the sixteen codes leads to.
struct AdpcmTables {
  int16_t diff[kMaxIndex + 1][8];
  uint8_t next[kMaxIndex + 1][16];
};

constexpr AdpcmTables make_adpcm_tables() {
  AdpcmTables t{};
  for (int index = 0; index <= kMaxIndex; ++index) {
    const int step = kStepTable[index];
    for (int code = 0; code < 8; ++code) {
      int diff = step >> 3;
      if (code & 4) diff += step;
      if (code & 2) diff += step >> 1;
      if (code & 1) diff += step >> 2;
      t.diff[index][code] = static_cast<int16_t>(diff);
    }
    for (int code = 0; code < 16; ++code) {
      // Clamping here spares the sample loops a range check: code 0 at index 0 stays at 0, and
      // code 7 at index 88 stays at 88.
      t.next[index][code] = static_cast<uint8_t>(clamp_index(index + kIndexTable[code]));
    }
  }
  return t;
}

constexpr AdpcmTables kAdpcm = make_adpcm_tables();

// The coder's state held in locals while a run of samples is coded; the index is kept clamped.
struct AdpcmRun {
  int predicted;
  int index;

  // The stored index is clamped before use because it selects a row in the tables.
  explicit AdpcmRun(const AdpcmState& state)
      : predicted(state.predicted), index(clamp_index(state.index)) {}
  void store(AdpcmState& state) const {
    state.predicted = static_cast<int16_t>(predicted);
    state.index = static_cast<int16_t>(index);
  }

  // The reconstruction shared by coder and decoder: the state moves by the code's difference.
  int16_t expand(int code) {
    const int diff = kAdpcm.diff[index][code & 7];
    predicted = std::clamp(predicted + ((code & 8) ? -diff : diff), -32768, 32767);
    index = kAdpcm.next[index][code];
    return static_cast<int16_t>(predicted);
  }

  // Successive approximation of |sample - predicted| by step, step/2 and step/4; the difference
  // it reconstructs is summed on the way, as the expansion table holds it.
  int code(int16_t sample) {
    // With predicted 0, index 0 and sample 10 the step is 7: 10 >= 7 sets bit 4 and leaves 3, 3 >=
    // 3 sets bit 2 and leaves 0, and the last test fails. Code 6 moves predicted to 10 and the
    // index to 6.
    const int step = kStepTable[index];
    int d = sample - predicted;
    int code = 0;
    if (d < 0) {
      code = 8;
      d = -d;
    }
    // An eighth of the step is always included, so even code 0 moves the prediction once the step
    // reaches 8.
    int diff = step >> 3;
    if (d >= step) {
      code |= 4;
      d -= step;
      diff += step;
    }
    if (d >= step >> 1) {
      code |= 2;
      d -= step >> 1;
      diff += step >> 1;
    }
    if (d >= step >> 2) {
      code |= 1;
      diff += step >> 2;
    }
    predicted = std::clamp(predicted + ((code & 8) ? -diff : diff), -32768, 32767);
    index = kAdpcm.next[index][code];
    return code;
  }
};

// Codes count samples, the earlier of each pair in the high nibble (RTP order).
void code_samples(AdpcmState& state, const int16_t* pcm, uint8_t* codes, int count) {
  AdpcmRun run(state);
  for (int i = 0; i + 1 < count; i += 2) {
    // The first code is taken in its own statement because operands of | have no fixed evaluation
    // order, and each call changes the state the next one needs. An odd last sample is neither
    // coded nor applied to the state.
    const int high = run.code(pcm[i]);
    codes[i / 2] = static_cast<uint8_t>(high << 4 | run.code(pcm[i + 1]));
  }
  run.store(state);
}

// count is in samples, two for each byte; the high nibble must be expanded first to follow the
// coding order.
void expand_codes(AdpcmState& state, const uint8_t* codes, int16_t* pcm, int count) {
  AdpcmRun run(state);
  for (int i = 0; i + 1 < count; i += 2) {
    pcm[i] = run.expand(codes[i / 2] >> 4);
    pcm[i + 1] = run.expand(codes[i / 2] & 0xF);
  }
  run.store(state);
}

void swap_nibbles(uint8_t* buf, int len) {
  for (int i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(buf[i] << 4 | buf[i] >> 4);
}

}  // namespace

// Defined outside the unnamed namespace because the header declares them extern for other users,
// such as the G.726 coder.
constexpr std::array<int16_t, 256> g_a2l_table = expansion_table<alaw_expand>();
constexpr std::array<int16_t, 256> g_u2l_table = expansion_table<ulaw_expand>();

namespace {

constexpr uint8_t alaw_code(int16_t sample) {
  int v = sample >> 3;
  int mask = 0xD5;
  if (sample < 0) {
    v = ~v;  // so that -1 codes like 0
    mask = 0x55;
  }
  int code;
  if (v >= 4096) {
    code = 0x7F;
  } else if (v < 32) {
    code = v >> 1;
  } else {
    // Picks the segment from the highest set bit and keeps the next four bits. Sample 1000 gives v
    // = 125, 7 bits wide: segment 2, mantissa 15, 0x2F ^ 0xD5 = 0xFA, which expands to 1008.
    int seg = std::bit_width(static_cast<unsigned>(v)) - 5;
    code = seg << 4 | ((v >> seg) & 0xF);
  }
  return static_cast<uint8_t>(code ^ mask);
}

constexpr uint8_t ulaw_code(int16_t sample) {
  int v = sample >> 2;
  int mask = 0xFF;
  if (sample < 0) {
    v = -v;
    mask = 0x7F;
  }
  // The bias of 33 puts a leading one in every value, so the segment follows from the bit width.
  // Sample 1000 gives 250 + 33 = 283, 9 bits wide: segment 3, mantissa 1, code 0xCE, which expands
  // to 988. Magnitudes from 8159 up reach 8192 and keep code 0x7F.
  int biased = std::min(v, 8159) + 33;
  int code = 0x7F;
  if (biased < 8192) {
    int seg = std::bit_width(static_cast<unsigned>(biased)) - 6;
    code = seg << 4 | ((biased >> (seg + 1)) & 0xF);
  }
  return static_cast<uint8_t>(code ^ mask);
}

// An A-law code never depends on the lowest 4 bits of the sample (its finest step is 16), a
// mu-law code never on the lowest 2: one table entry per sample with those bits dropped.
template <int kDropped, uint8_t (*Code)(int16_t)>
constexpr std::array<uint8_t, (65536 >> kDropped)> code_table() {
  std::array<uint8_t, (65536 >> kDropped)> table{};
  for (int i = 0; i < int(table.size()); ++i) {
    // Negative samples fill the upper half through the unsigned cast: with 4 bits dropped, entry
    // 4095 holds the code of -16. code_of must index with the same cast and shift.
    table[i] = Code(static_cast<int16_t>(static_cast<uint16_t>(i << kDropped)));
  }
  return table;
}

constexpr auto kAlawCodes = code_table<4, alaw_code>();
constexpr auto kUlawCodes = code_table<2, ulaw_code>();

template <bool kAlaw>
uint8_t code_of(int16_t sample) {
  const auto bits = static_cast<uint16_t>(sample);
  return kAlaw ? kAlawCodes[bits >> 4] : kUlawCodes[bits >> 2];
}

// The org packings swap the two codes of every payload word.
template <bool kAlaw, bool kOrg>
void code_pairs(const int16_t* pcm, uint8_t* codes, int n) {
  // Works in whole pairs, matching the n / 2 words in the header; an odd last sample is left out.
  for (int i = 0; i + 1 < n; i += 2) {
    const uint8_t first = code_of<kAlaw>(pcm[i]), second = code_of<kAlaw>(pcm[i + 1]);
    codes[i] = kOrg ? second : first;
    codes[i + 1] = kOrg ? first : second;
  }
}

}  // namespace

uint8_t alaw_encode(int16_t sample) { return code_of<true>(sample); }
uint8_t ulaw_encode(int16_t sample) { return code_of<false>(sample); }

void g711_encode(const int16_t* pcm, uint8_t* frame_out, int type, int n) {
  put_header(frame_out, n / 2);
  uint8_t* codes = payload(frame_out);
  switch (type) {
    case VOICE_G711A:
      return code_pairs<true, false>(pcm, codes, n);
    case VOICE_G711A_ORG:
      return code_pairs<true, true>(pcm, codes, n);
    case VOICE_G711U_ORG:
      return code_pairs<false, true>(pcm, codes, n);
    // Plain mu-law and any unlisted type end here; the decoder likewise treats types that are not
    // A-law as mu-law.
    default:
      return code_pairs<false, false>(pcm, codes, n);
  }
}

void g711_decode(const uint8_t* frame, int16_t* pcm_out, int type) {
  if (!tag_ok(frame)) return;
  const auto& table = (type == VOICE_G711A || type == VOICE_G711A_ORG) ? g_a2l_table : g_u2l_table;
  bool org = type == VOICE_G711A_ORG || type == VOICE_G711U_ORG;
  const uint8_t* codes = payload(frame);
  int n = payload_words(frame) * 2;
  // i ^ 1 visits 1, 0, 3, 2 and so on, undoing the swap of the org types. It stays in range
  // because n is even.
  for (int i = 0; i < n; ++i) pcm_out[i] = table[codes[org ? i ^ 1 : i]];
}

// Zero prediction and index 0, so coding restarts with the smallest step, 7.
void adpcm_state_reset(AdpcmState& state) { state = {}; }

uint8_t adpcm_code_sample(AdpcmState& state, int16_t sample) {
  AdpcmRun run(state);
  const int code = run.code(sample);
  run.store(state);
  return static_cast<uint8_t>(code);
}

int16_t adpcm_expand_code(AdpcmState& state, uint8_t code) {
  AdpcmRun run(state);
  // The mask drops the upper bits, so a byte with another code in its high nibble can be passed.
  const int16_t pcm = run.expand(code & 0xF);
  run.store(state);
  return pcm;
}

void adpcm_encode(AdpcmState& state, const int16_t* pcm, uint8_t* frame_out, int type, int n) {
  uint8_t* p = payload(frame_out);
  switch (type) {
    case VOICE_ADPCM_DVI4:
      // The state goes into the payload before coding changes it, as the decoder must start from
      // the same point. The header counts whole words of four codes plus two for this state: 160
      // samples make 40 + 2 = 42. n should be a multiple of 4 for every code to be counted.
      put_le16(p, state.predicted);
      put_le16(p + 2, clamp_index(state.index));
      code_samples(state, pcm, p + 4, n);
      put_header(frame_out, n / 4 + 2);
      break;
    case VOICE_ADPCM_IMA:
      // The first sample travels uncoded as the predictor, so pcm must hold at least one and only
      // n - 1 are coded. With n = 505 there are 504 codes in 252 bytes, and the header says 128
      // words.
      put_le16(p, pcm[0]);
      put_le16(p + 2, clamp_index(state.index));
      state.predicted = pcm[0];
      code_samples(state, pcm + 1, p + 4, n - 1);
      // code_samples puts the earlier code in the high nibble; this layout wants it in the low
      // one.
      adpcm_frame_rtp_asf(p + 4, (n - 1) / 2);
      put_header(frame_out, (n - 1) / 4 + 2);
      break;
    case VOICE_ADPCM_DVI4_ORG:
      // This layout carries no state, so the decoder depends on having processed the preceding
      // frames.
      code_samples(state, pcm, p, n);
      put_header(frame_out, n / 4);
      break;
    default:
      break;
  }
}

void adpcm_decode(AdpcmState& state, const uint8_t* frame, int16_t* pcm_out, int type,
                  int16_t* n_out) {
  const uint8_t* p = payload(frame);
  int words = payload_words(frame);
  *n_out = 0;
  // The other two layouts open with two words of state; fewer would make the code count negative.
  // The sample count is already 0 at this point.
  if (words < 2 && type != VOICE_ADPCM_DVI4_ORG) return;
  switch (type) {
    case VOICE_ADPCM_DVI4:
      state.predicted = get_le16(p);
      state.index = static_cast<int16_t>(clamp_index(p[2]));
      expand_codes(state, p + 4, pcm_out, (words - 2) * 4);
      *n_out = static_cast<int16_t>((words - 2) * 4);
      break;
    case VOICE_ADPCM_IMA: {
      // The frame is const and the nibble swap works in place, so the codes are copied first. The
      // array holds the codes of up to 258 words.
      std::array<uint8_t, 512> codes;
      int bytes = (words - 2) * 2;
      std::memcpy(codes.data(), p + 4, bytes);
      adpcm_frame_asf_rtp(codes.data(), bytes);
      // The predictor is itself the first output sample, which is why expansion starts at pcm_out
      // + 1 and the count is one more than the codes: 128 words give 252 * 2 + 1 = 505.
      pcm_out[0] = state.predicted = get_le16(p);
      state.index = static_cast<int16_t>(clamp_index(p[2]));
      expand_codes(state, codes.data(), pcm_out + 1, bytes * 2);
      *n_out = static_cast<int16_t>(bytes * 2 + 1);
      break;
    }
    case VOICE_ADPCM_DVI4_ORG:
      // Continues from the caller's state; passing a fresh one in mid-stream would start from the
      // wrong prediction and step.
      expand_codes(state, p, pcm_out, words * 4);
      *n_out = static_cast<int16_t>(words * 4);
      break;
    default:
      break;
  }
}

void adpcm_frame_rtp_asf(uint8_t* buf, int len) { swap_nibbles(buf, len); }
void adpcm_frame_asf_rtp(uint8_t* buf, int len) { swap_nibbles(buf, len); }

}  // namespace voice
