/* The narrow-band voice codec library: G.711 A-law and mu-law, DVI4 and IMA ADPCM, and G.726 at
 * 16, 24, 32 and 40 kbit/s in their bit packings. One call encodes one frame of 16-bit mono PCM
 * into one voice frame (a voice_frame_header and its payload) or decodes one back. Nothing is
 * allocated: the caller owns a state area per encoder or decoder and resets it before use. */
#ifndef AUDIO_VOICE_VOICE_CODEC_H
#define AUDIO_VOICE_VOICE_CODEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t voice_codec_type;

enum {
  VOICE_G711A = 1,
  VOICE_G711U = 2,
  VOICE_ADPCM_DVI4 = 3,
  VOICE_G726_16K = 4,
  VOICE_G726_24K = 5,
  VOICE_G726_32K = 6,
  VOICE_G726_40K = 7,
  VOICE_ADPCM_IMA = 35,
  VOICE_G726_ASF_16K = 36,
  VOICE_G726_ASF_24K = 37,
  VOICE_G726_ASF_32K = 38,
  VOICE_G726_ASF_40K = 39,
  VOICE_G711A_ORG = 65,
  VOICE_G711U_ORG = 66,
  VOICE_ADPCM_DVI4_ORG = 67,
  VOICE_G726_16K_ORG = 68,
  VOICE_TRANS_G711A = 97,
  VOICE_TRANS_G711U = 98,
  VOICE_TRANS_ADPCM = 99,
  VOICE_TRANS_G726_16K = 100,
};

/* In front of every payload, as two little-endian 16-bit words. */
typedef struct {
  uint16_t tag; /* VOICE_FRAME_TAG */
  uint16_t len; /* payload length in 16-bit words */
} voice_frame_header;

#define VOICE_FRAME_TAG 0x0100
/* The largest voice frame, header included: 480 G.711 samples. */
#define VOICE_FRAME_MAX_WORDS 242
#define VOICE_FRAME_MAX_BYTES (VOICE_FRAME_MAX_WORDS * 2)

/* A caller-owned state area. Its first 16-bit word is the type of the last reset; the codec's
 * running state follows. Only the first word is declared: allocate the size of the codec. */
typedef struct voice_codec_state {
  int16_t type;
} voice_codec_state;

#define VOICE_G711_STATE_BYTES 8
#define VOICE_ADPCM_STATE_BYTES 16
#define VOICE_G726_STATE_BYTES 128
/* A transcoder keeps an encoder state at its start and a decoder state this far into it. */
#define VOICE_TRANS_DEC_OFFSET 2048
#define VOICE_TRANS_STATE_BYTES (VOICE_TRANS_DEC_OFFSET + VOICE_G726_STATE_BYTES)

#define VOICE_ERR_ENC_TYPE ((int32_t)0xA1220001u)    /* encoder: type not supported */
#define VOICE_ERR_ENC_SAMPLES ((int32_t)0xA1220002u) /* encoder: sample count not allowed */
#define VOICE_ERR_DEC_TYPE ((int32_t)0xA1220011u)    /* decoder: type not supported */
#define VOICE_ERR_DEC_LEN ((int32_t)0xA1220012u)     /* decoder: payload length not allowed */
#define VOICE_ERR_DEC_TAG ((int32_t)0xA1220013u)     /* frame header tag not recognised */
#define VOICE_ERR_NULL_STATE ((int32_t)0xA1220101u)
#define VOICE_ERR_NULL_INPUT ((int32_t)0xA1220102u)
#define VOICE_ERR_NULL_OUTPUT ((int32_t)0xA1220103u)
#define VOICE_ERR_TRANS_NULL_STATE ((int32_t)0xA1221001u)
#define VOICE_ERR_TRANS_TYPE ((int32_t)0xA1221002u)

/* Copies the library's version text into buf (64 bytes); -1 for a null buf. */
int32_t voice_get_version(char* buf);

int32_t voice_enc_reset(voice_codec_state* state, uint32_t type);
int32_t voice_dec_reset(voice_codec_state* state, uint32_t type);

/* n samples (80, 160, ... 480; for IMA ADPCM 1, 81, ... 481) into frame_out, which must hold
 * VOICE_FRAME_MAX_BYTES. The frame takes (len + 2) x 2 bytes. */
int32_t voice_encode_frame(voice_codec_state* state, const int16_t* pcm, uint16_t* frame_out,
                           int16_t n);

/* One frame into pcm_out (up to 488 samples); *n_out receives the sample count. An ASF G.726
 * frame is converted to RTP packing in the caller's buffer before it is decoded. */
int32_t voice_decode_frame(voice_codec_state* state, uint16_t* frame, int16_t* pcm_out,
                           int16_t* n_out);

/* Transcoders 97 to 100 over a state of VOICE_TRANS_STATE_BYTES. A frame is converted in place;
 * the buffer must hold VOICE_FRAME_MAX_BYTES, because the ADPCM transcoder adds the coder state
 * (4 bytes) to the frame. */
int32_t voice_trans_code_reset(voice_codec_state* state, uint32_t type);
int32_t voice_trans_code_frame(voice_codec_state* state, uint16_t* frame);

#ifdef __cplusplus
}
#endif

#endif
