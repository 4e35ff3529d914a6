/*
 * Checks arguments and frames for the C voice interface and routes each call to the G.711, ADPCM
 * or G.726 code by the type kept in the first two bytes of the caller's state area. A reset stores
 * that type and prepares the codec state behind it, so it has to come before the first frame.
 * Encoding validates the sample count and builds header and payload; decoding validates the tag
 * and length before it touches any samples. The transcoder keeps an encoder and a decoder in one
 * area and chains the two frame calls through a PCM buffer.
 */
#include "audio/voice/voice_codec.h"

#include <cstring>
#include <utility>

#include "audio/voice/g711_adpcm.h"
#include "audio/voice/g726.h"
#include "audio/voice/voice_frame.h"
#include "platform/safe_mem.h"

namespace voice {
namespace {

constexpr char kVersion[] = "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:02:50]";
// The size voice_get_version passes to strcpy_s, so the caller's buffer must hold at least this
// many bytes.
constexpr int kVersionBytes = 64;
static_assert(sizeof(kVersion) <= kVersionBytes);

// Six frames of 80 samples, plus the one extra sample that an IMA block carries.
constexpr int kMaxEncodeSamples = 481;
constexpr int kFrameSamples = 80;
constexpr int kTransBufferSamples = 482;

enum class Family { g711, adpcm, g726, g726_org, unsupported };

Family family_of(int type) {
  switch (type) {
    case VOICE_G711A:
    case VOICE_G711U:
    case VOICE_G711A_ORG:
    case VOICE_G711U_ORG:
      return Family::g711;
    case VOICE_ADPCM_DVI4:
    case VOICE_ADPCM_IMA:
    case VOICE_ADPCM_DVI4_ORG:
      return Family::adpcm;
    case VOICE_G726_16K:
    case VOICE_G726_24K:
    case VOICE_G726_32K:
    case VOICE_G726_40K:
    case VOICE_G726_ASF_16K:
    case VOICE_G726_ASF_24K:
    case VOICE_G726_ASF_32K:
    case VOICE_G726_ASF_40K:
      return Family::g726;
    case VOICE_G726_16K_ORG:
      return Family::g726_org;
    default:
      return Family::unsupported;
  }
}

bool is_asf(int type) { return type >= VOICE_G726_ASF_16K && type <= VOICE_G726_ASF_40K; }

// Bits per code word of a G.726 type: 16 kbit/s carries 2, 40 kbit/s 5.
int g726_bits(int type) {
  if (type == VOICE_G726_16K_ORG) return 2;
  // Relies on the type values of each group being consecutive in order of rate: the type two after
  // the 16 kbit/s one gives 2 + 2 = 4 bits.
  return (is_asf(type) ? type - VOICE_G726_ASF_16K : type - VOICE_G726_16K) + 2;
}

uint8_t* bytes_of(voice_codec_state* state) { return reinterpret_cast<uint8_t*>(state); }

// Stored by a refused reset whose type does not fit the type word: its low 16 bits may name a
// codec whose state was never reset.
constexpr int kNoType = 0;

int stored_type(voice_codec_state* state) { return get_le16(bytes_of(state)); }
void store_type(voice_codec_state* state, uint32_t type) {
  put_le16(bytes_of(state), type > 0xFFFF ? kNoType : static_cast<int>(type));
}

// The codec's running state, copied out of the caller's area after the type word and back when
// the call is done: the area carries no alignment promise.
template <class State>
class CodecState {
 public:
  explicit CodecState(voice_codec_state* area) : area_(bytes_of(area) + 2) {
    std::memcpy(&state_, area_, sizeof(State));
  }
  // Used as a temporary, the object lives to the end of the full expression, so the write-back
  // happens after the codec call has returned.
  ~CodecState() { std::memcpy(area_, &state_, sizeof(State)); }
  // A copy would write its own older state over the area when destroyed.
  CodecState(const CodecState&) = delete;
  CodecState& operator=(const CodecState&) = delete;
  State& operator*() { return state_; }

 private:
  uint8_t* area_;
  State state_;
};

// The first G.726 core's state, its code-word size taken from the type: the frame rules are the
// type's, and the output must stay within them whatever the state area holds.
class G726TypedState : public CodecState<G726State> {
 public:
  G726TypedState(voice_codec_state* area, int type) : CodecState<G726State>(area) {
    (**this).bits = static_cast<int16_t>(g726_bits(type));
  }
};

// The 2 is the type word ahead of the state; together they must fit the size published to callers.
static_assert(2 + sizeof(AdpcmState) <= VOICE_ADPCM_STATE_BYTES);
static_assert(2 + sizeof(G726State) <= VOICE_G726_STATE_BYTES);
static_assert(2 + sizeof(G726OrgState) <= VOICE_G726_STATE_BYTES);

// Shared by encoder and decoder, which differ only in the error code they pass for an unsupported
// type. G.711 needs nothing beyond the stored type.
int32_t reset(voice_codec_state* state, uint32_t type, int32_t unsupported) {
  if (state == nullptr) return VOICE_ERR_NULL_STATE;
  store_type(state, type);
  int t = static_cast<int>(type);
  switch (type > 0xFFFF ? Family::unsupported : family_of(t)) {
    case Family::g711:
      break;
    case Family::adpcm:
      adpcm_state_reset(*CodecState<AdpcmState>(state));
      break;
    case Family::g726:
      g726_reset(*CodecState<G726State>(state), g726_bits(t));
      break;
    case Family::g726_org:
      g726_state_reset(*CodecState<G726OrgState>(state));
      break;
    case Family::unsupported:
      return unsupported;
  }
  return 0;
}

bool samples_allowed(int type, int n) {
  // The unsigned cast turns zero and negative counts into large values, so one comparison refuses
  // both ends: n = 0 becomes 65535.
  if (static_cast<uint16_t>(n - 1) >= kMaxEncodeSamples) return false;
  // IMA counts are one above a multiple of 80, such as 81 or 481; other types take 80 to 480.
  return (type == VOICE_ADPCM_IMA ? n - 1 : n) % kFrameSamples == 0;
}

// Builds the whole frame of n samples; false for a type without an encoder.
bool encode(voice_codec_state* state, int type, const int16_t* pcm, uint8_t* frame, int n) {
  switch (family_of(type)) {
    case Family::g711:
      g711_encode(pcm, frame, type, n);
      return true;
    case Family::adpcm:
      adpcm_encode(*CodecState<AdpcmState>(state), pcm, frame, type, n);
      return true;
    case Family::g726: {
      int bits = g726_bits(type);
      // n is a multiple of 80 here, so the division is exact: 80 samples at 3 bits fill 15 words.
      put_header(frame, n * bits / 16);
      g726_encode(*G726TypedState(state, type), pcm, payload(frame), n);
      // The encoder writes the RTP bit order, so ASF types are repacked once the payload is
      // complete.
      if (is_asf(type)) g726_rtp_to_asf_format(payload(frame), bits, n * bits / 8);
      return true;
    }
    case Family::g726_org:
      g726_encode_org(*CodecState<G726OrgState>(state), pcm, frame, n);
      return true;
    case Family::unsupported:
      break;
  }
  return false;
}

// Both markers are negative so that they cannot be mistaken for a sample count; check_frame turns
// them into the public error codes.
constexpr int kBadLength = -1;
constexpr int kBadType = -2;

bool whole_frames(int samples) { return samples % kFrameSamples == 0 && samples <= 481; }

// The samples that a payload of the given length decodes to, or kBadLength / kBadType.
int decoded_samples(int type, int words) {
  int samples = 0;
  switch (family_of(type)) {
    case Family::g711:
      samples = words * 2;
      return whole_frames(samples) ? samples : kBadLength;
    case Family::adpcm:
      // A word holds four samples, and the two non-org types give up two words to data other than
      // samples. 22 words therefore mean 80 samples for DVI4, 81 for IMA and 88 for the org type,
      // while 2 words of DVI4 are accepted as 0 samples.
      if (words < 2 || words > 122) return kBadLength;
      if (type == VOICE_ADPCM_DVI4) return (words - 2) * 4;
      if (type == VOICE_ADPCM_IMA) return (words - 2) * 4 + 1;
      return words * 4;
    case Family::g726:
    case Family::g726_org:
      // 15 words at 3 bits give 80 samples; 16 words give 85, which is no whole frame and is
      // refused.
      samples = words * 16 / g726_bits(type);
      return whole_frames(samples) ? samples : kBadLength;
    case Family::unsupported:
      break;
  }
  return kBadType;
}

// Checks the header and the length; the sample count, or a negative error code.
int32_t check_frame(int type, const uint8_t* frame) {
  // The tag is checked before the length is read, so a buffer that is not a frame is reported as a
  // tag error.
  if (!tag_ok(frame)) return VOICE_ERR_DEC_TAG;
  int words = payload_words(frame);
  if (words == 0) return VOICE_ERR_DEC_LEN;
  int samples = decoded_samples(type, words);
  if (samples == kBadType) return VOICE_ERR_DEC_TYPE;
  if (samples == kBadLength) return VOICE_ERR_DEC_LEN;
  return samples;
}

void decode(voice_codec_state* state, int type, uint8_t* frame, int16_t* pcm, int16_t* n_out,
            int samples) {
  int words = payload_words(frame);
  switch (family_of(type)) {
    case Family::g711:
      g711_decode(frame, pcm, type);
      *n_out = static_cast<int16_t>(samples);
      break;
    case Family::adpcm:
      // The ADPCM decoder reports the count through n_out itself; the other families use the count
      // check_frame worked out.
      adpcm_decode(*CodecState<AdpcmState>(state), frame, pcm, type, n_out);
      break;
    case Family::g726:
      // The repacking is done in the caller's buffer, which is left in RTP bit order after the
      // call.
      if (is_asf(type)) g726_asf_to_rtp_format(payload(frame), g726_bits(type), words * 2);
      g726_decode(*G726TypedState(state, type), payload(frame), pcm, words * 2);
      *n_out = static_cast<int16_t>(samples);
      break;
    case Family::g726_org:
      g726_decode_org(*CodecState<G726OrgState>(state), frame, pcm);
      *n_out = static_cast<int16_t>(samples);
      break;
    case Family::unsupported:
      break;
  }
}

// The transcoder's area starts with the encoder's state; the decoder's, with its own type word,
// lies at a fixed offset behind it.
voice_codec_state* decoder_of_transcoder(voice_codec_state* state) {
  return reinterpret_cast<voice_codec_state*>(bytes_of(state) + VOICE_TRANS_DEC_OFFSET);
}

}  // namespace
}  // namespace voice

using namespace voice;

extern "C" {

int32_t voice_get_version(char* buf) {
  if (buf == nullptr) return -1;
  strcpy_s(buf, kVersionBytes, kVersion);
  return 0;
}

int32_t voice_enc_reset(voice_codec_state* state, uint32_t type) {
  return reset(state, type, VOICE_ERR_ENC_TYPE);
}

int32_t voice_dec_reset(voice_codec_state* state, uint32_t type) {
  return reset(state, type, VOICE_ERR_DEC_TYPE);
}

int32_t voice_encode_frame(voice_codec_state* state, const int16_t* pcm, uint16_t* frame_out,
                           int16_t n) {
  if (state == nullptr) return VOICE_ERR_NULL_STATE;
  if (pcm == nullptr) return VOICE_ERR_NULL_INPUT;
  if (frame_out == nullptr) return VOICE_ERR_NULL_OUTPUT;
  int type = stored_type(state);
  if (!samples_allowed(type, n)) return VOICE_ERR_ENC_SAMPLES;
  // The frame is built locally, so frame_out stays untouched when the type has no encoder.
  uint8_t frame[VOICE_FRAME_MAX_BYTES];
  if (!encode(state, type, pcm, frame, n)) return VOICE_ERR_ENC_TYPE;
  // Copies only what the header declares, plus its own two words: 80 samples at 16 kbit/s are 10
  // words, so 24 bytes.
  std::memcpy(frame_out, frame, (payload_words(frame) + 2) * 2);
  return 0;
}

int32_t voice_decode_frame(voice_codec_state* state, uint16_t* frame, int16_t* pcm_out,
                           int16_t* n_out) {
  if (state == nullptr) return VOICE_ERR_NULL_STATE;
  if (frame == nullptr) return VOICE_ERR_NULL_INPUT;
  if (pcm_out == nullptr || n_out == nullptr) return VOICE_ERR_NULL_OUTPUT;
  *n_out = 0;
  int type = stored_type(state);
  auto* bytes = reinterpret_cast<uint8_t*>(frame);
  // A refused frame returns before the codec state or pcm_out is touched, with the count left at
  // 0.
  int32_t samples = check_frame(type, bytes);
  if (samples < 0) return samples;
  decode(state, type, bytes, pcm_out, n_out, samples);
  return 0;
}

int32_t voice_trans_code_reset(voice_codec_state* state, uint32_t type) {
  if (state == nullptr) return VOICE_ERR_TRANS_NULL_STATE;
  if (type < VOICE_TRANS_G711A || type > VOICE_TRANS_G726_16K) {
    // Replaces the type of any earlier reset, so the previous setup does not stay in force after a
    // refusal.
    store_type(state, kNoType);
    return VOICE_ERR_TRANS_TYPE;
  }
  // Numbers the transcodings from 1. The encoder takes k as its type and the decoder 64 + k, so
  // the first one pairs types 1 and 65.
  uint32_t k = type - VOICE_TRANS_G711A + 1;
  voice_dec_reset(decoder_of_transcoder(state), 64 + k);
  voice_enc_reset(state, k);
  return 0;
}

// G.711 frames swap the bytes of every payload word (plain and org packing, either way); ADPCM
// and G.726 frames are decoded from the org packing and encoded again over the same buffer.
int32_t voice_trans_code_frame(voice_codec_state* state, uint16_t* frame) {
  if (state == nullptr) return VOICE_ERR_TRANS_NULL_STATE;
  if (frame == nullptr) return VOICE_ERR_NULL_INPUT;
  int k = stored_type(state);
  if (k < VOICE_G711A || k > VOICE_G726_16K) return VOICE_ERR_TRANS_TYPE;
  auto* bytes = reinterpret_cast<uint8_t*>(frame);
  if (k == VOICE_G711A || k == VOICE_G711U) {
    int32_t samples = check_frame(k, bytes);
    if (samples < 0) return samples;
    uint8_t* p = payload(bytes);
    // Only byte order differs between the two G.711 packings, so the samples are not decoded and
    // the header stays as it is.
    for (int i = 0; i < payload_words(bytes); ++i) std::swap(p[2 * i], p[2 * i + 1]);
    return 0;
  }
  voice_codec_state* decoder = decoder_of_transcoder(state);
  int32_t samples = check_frame(stored_type(decoder), bytes);
  if (samples < 0) return samples;
  // voice_decode_frame does not know the size of pcm, so the bound is checked here. An org ADPCM
  // payload of 122 words passes check_frame with 488 samples, more than the buffer holds.
  if (samples > kTransBufferSamples) return VOICE_ERR_DEC_LEN;
  int16_t pcm[kTransBufferSamples];
  int16_t n = 0;
  int32_t ret = voice_decode_frame(decoder, frame, pcm, &n);
  if (ret != 0) return ret;
  // The new frame can be longer than the one it replaces: by the arithmetic of decoded_samples, 80
  // samples take 20 words in org ADPCM but 22 in DVI4. The caller's buffer must have room for
  // that.
  return voice_encode_frame(state, pcm, frame, n);
}

}  // extern "C"
