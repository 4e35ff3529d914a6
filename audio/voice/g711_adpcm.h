// The sample coders behind the voice frame front end: G.711 A-law and mu-law, and IMA/DVI ADPCM
// with its three payload layouts. Frames are handled as bytes: the 4-byte header, then the payload.
#pragma once

#include <array>
#include <cstdint>

namespace voice {

// The G.711 expansion of every code to 16-bit linear PCM.
extern const std::array<int16_t, 256> g_a2l_table;
extern const std::array<int16_t, 256> g_u2l_table;

uint8_t alaw_encode(int16_t sample);
uint8_t ulaw_encode(int16_t sample);

// Types 1 and 65 are A-law, 2 and 66 mu-law; 65 and 66 swap the bytes of every payload word.
void g711_encode(const int16_t* pcm, uint8_t* frame_out, int type, int n);
// Writes (third byte) x 2 samples; nothing when the tag bits are not 01 or the length is 0.
void g711_decode(const uint8_t* frame, int16_t* pcm_out, int type);

struct AdpcmState {
  int16_t predicted;
  int16_t index;  // 0 to 88; larger stored values are taken as 88
};

void adpcm_state_reset(AdpcmState& state);
uint8_t adpcm_code_sample(AdpcmState& state, int16_t sample);
int16_t adpcm_expand_code(AdpcmState& state, uint8_t code);

// Types 3 (DVI4), 35 (IMA) and 67 (org DVI4); other types do nothing.
void adpcm_encode(AdpcmState& state, const int16_t* pcm, uint8_t* frame_out, int type, int n);
void adpcm_decode(AdpcmState& state, const uint8_t* frame, int16_t* pcm_out, int type,
                  int16_t* n_out);

// Swap the two nibbles of each of len bytes; one operation serves both directions.
void adpcm_frame_rtp_asf(uint8_t* buf, int len);
void adpcm_frame_asf_rtp(uint8_t* buf, int len);

}  // namespace voice
