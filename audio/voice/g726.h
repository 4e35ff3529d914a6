// ITU-T G.726 ADPCM for the voice frame front end, in two independent cores:
// - the first runs the recommendation's algorithm for 2, 3, 4 and 5 bits per code word on uniform
//   PCM reduced to 14 bits (its A-law and mu-law paths stay in for conformance checks only);
// - the second serves 16 kbit/s alone, works on the 16-bit scale and packs eight codes per word.
#pragma once

#include <cstdint>

namespace voice {

enum class G726Format : int16_t { uniform = 0, alaw = 1, ulaw = 2 };

struct G726State {
  int32_t yl;  // slow scale factor
  int16_t yu;  // fast scale factor
  int16_t dms, dml, ap;
  int16_t a[2];   // pole coefficients A1, A2
  int16_t b[6];   // zero coefficients B1..B6
  int16_t dq[6];  // last quantised differences, in the recommendation's 11-bit float format
  int16_t sr[2];  // last reconstructed signals, same format
  int16_t pk[2];  // signs of the last two partial reconstructions
  int16_t td;     // tone detected
  G726Format format;
  int16_t bits;
};

void g726_reset(G726State& state, int bits);
// Switches the core's sample format from uniform PCM to A-law or mu-law codes.
void g726_select_format(G726State& state, G726Format format);

int encode_one(G726State& state, int sample);
int decode_one(G726State& state, int code);

// n samples (an odd n loses its last) into an RTP-packed payload of n x bits / 8 bytes.
void g726_encode(G726State& state, const int16_t* pcm, uint8_t* payload_out, int n);
// bytes x 8 / bits code words of an RTP-packed payload into pcm_out.
void g726_decode(G726State& state, const uint8_t* payload, int16_t* pcm_out, int bytes);

// Repack a payload in place between the LSB-first (RTP) and MSB-first (ASF) bit streams; -1 when
// bits is not 1 to 8 or the payload does not hold a whole number of code words.
int g726_rtp_to_asf_format(uint8_t* buf, int bits, int bytes);
int g726_asf_to_rtp_format(uint8_t* buf, int bits, int bytes);

struct G726OrgState {
  int32_t yl;
  int16_t yu, dms, dml, ap;
  int16_t a[2];
  int16_t b[6];
  int16_t dq[6];  // float format with a 5-bit exponent: the 16-bit scale needs it
  int16_t sr[2];
  int16_t pk[2];
  int16_t td;
};

void g726_state_reset(G726OrgState& state);
// Header and n / 8 words of org-packed codes.
void g726_encode_org(G726OrgState& state, const int16_t* pcm, uint8_t* frame_out, int n);
// Payload length L (the third byte) x 8 samples.
void g726_decode_org(G726OrgState& state, const uint8_t* frame, int16_t* pcm_out);

}  // namespace voice
