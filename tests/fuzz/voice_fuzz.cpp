// The voice codec library over outside bytes: a sequence of commands, each a byte naming it and
// its arguments, that resets encoder, decoder and transcoder states to any type (a type byte from
// 0xF0 on is followed by a raw 32-bit type), encodes, decodes and transcodes frames. Every state
// is a heap block of the size callers give its codec, every frame exactly as long as its header
// says, so the sanitizers see any access past them.
#include <algorithm>
#include <cstring>
#include <memory>

#include "audio/voice/voice_codec.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using qvfuzz::Input;
using qvfuzz::Reader;
using qvfuzz::require;
using qvfuzz::Writer;

constexpr uint32_t kTypes[] = {VOICE_G711A,
                               VOICE_G711U,
                               VOICE_ADPCM_DVI4,
                               VOICE_G726_16K,
                               VOICE_G726_24K,
                               VOICE_G726_32K,
                               VOICE_G726_40K,
                               VOICE_ADPCM_IMA,
                               VOICE_G726_ASF_16K,
                               VOICE_G726_ASF_24K,
                               VOICE_G726_ASF_32K,
                               VOICE_G726_ASF_40K,
                               VOICE_G711A_ORG,
                               VOICE_G711U_ORG,
                               VOICE_ADPCM_DVI4_ORG,
                               VOICE_G726_16K_ORG,
                               VOICE_TRANS_G711A,
                               VOICE_TRANS_G711U,
                               VOICE_TRANS_ADPCM,
                               VOICE_TRANS_G726_16K,
                               0,
                               8,
                               0x10000 + VOICE_G726_40K};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

enum Command : uint8_t { kDecReset, kDecode, kEncReset, kEncode, kTransReset, kTransFrame, kCount };

// The most samples a legal frame decodes to.
constexpr int kMaxDecodedSamples = 488;

uint32_t read_type(Reader& in) {
  const uint8_t b = in.byte();
  return b >= 0xF0 ? in.u32() : kTypes[b % kTypeCount];
}

size_t state_bytes(uint32_t type) {
  switch (type) {
    case VOICE_G711A:
    case VOICE_G711U:
    case VOICE_G711A_ORG:
    case VOICE_G711U_ORG:
      return VOICE_G711_STATE_BYTES;
    case VOICE_ADPCM_DVI4:
    case VOICE_ADPCM_IMA:
    case VOICE_ADPCM_DVI4_ORG:
      return VOICE_ADPCM_STATE_BYTES;
    default:
      return VOICE_G726_STATE_BYTES;
  }
}

struct State {
  std::unique_ptr<uint8_t[]> bytes;
  voice_codec_state* get() { return reinterpret_cast<voice_codec_state*>(bytes.get()); }
  void make(size_t n) { bytes = std::make_unique<uint8_t[]>(n); }
};

// A new state of the size callers give the codec of the type read, reset to it.
void reset(State& state, Reader& in, int32_t (*reset_to)(voice_codec_state*, uint32_t)) {
  const uint32_t type = read_type(in);
  state.make(state_bytes(type));
  reset_to(state.get(), type);
}

// A frame whose header comes from the input and whose payload is as long as the header says.
std::unique_ptr<uint16_t[]> read_frame(Reader& in, size_t min_bytes) {
  Input header = in.bytes(4);
  const size_t bytes = std::max(min_bytes, 4 + 2 * static_cast<size_t>(header[2]));
  auto frame = std::make_unique<uint16_t[]>(bytes / 2);
  std::memcpy(frame.get(), header.data(), 4);
  const Input payload = in.bytes(bytes - 4);
  std::copy(payload.begin(), payload.end(), reinterpret_cast<uint8_t*>(frame.get()) + 4);
  return frame;
}

void decode(State& dec, Reader& in) {
  auto frame = read_frame(in, 4);
  auto pcm = std::make_unique<int16_t[]>(kMaxDecodedSamples);
  int16_t n = -1;
  if (voice_decode_frame(dec.get(), frame.get(), pcm.get(), &n) == 0) {
    require(n >= 0 && n <= kMaxDecodedSamples, "decoded sample count outside the frame rules");
  }
}

void encode(State& enc, Reader& in) {
  const auto n = static_cast<int16_t>(in.u16() % 512);
  const size_t samples = n > 0 ? static_cast<size_t>(n) : 1;
  const Input raw = in.bytes(samples * 2);
  auto pcm = std::make_unique<int16_t[]>(samples);
  std::memcpy(pcm.get(), raw.data(), samples * 2);
  auto frame = std::make_unique<uint16_t[]>(VOICE_FRAME_MAX_WORDS);
  if (voice_encode_frame(enc.get(), pcm.get(), frame.get(), n) == 0) {
    require((frame[1] & 0xFF) + 2 <= VOICE_FRAME_MAX_WORDS, "encoded frame too long");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  State dec, enc, trans;
  dec.make(VOICE_G726_STATE_BYTES);
  enc.make(VOICE_G726_STATE_BYTES);
  trans.make(VOICE_TRANS_STATE_BYTES);
  while (!in.empty()) {
    switch (in.byte() % kCount) {
      case kDecReset:
        reset(dec, in, voice_dec_reset);
        break;
      case kDecode:
        decode(dec, in);
        break;
      case kEncReset:
        reset(enc, in, voice_enc_reset);
        break;
      case kEncode:
        encode(enc, in);
        break;
      case kTransReset:
        voice_trans_code_reset(trans.get(), read_type(in));
        break;
      default: {
        auto frame = read_frame(in, VOICE_FRAME_MAX_BYTES);
        voice_trans_code_frame(trans.get(), frame.get());
        break;
      }
    }
  }
  return 0;
}

namespace qvfuzz {

// For every type: reset both sides, encode a frame, decode it; for every transcoder, a frame of
// its source type converted.
std::vector<Input> seeds() {
  int16_t pcm[481];
  for (int i = 0; i < 481; ++i) pcm[i] = static_cast<int16_t>((i * 797) % 20000 - 10000);
  std::vector<Input> out;
  auto frame_of = [&](uint32_t type, int16_t n) {
    auto state = std::make_unique<uint8_t[]>(VOICE_TRANS_STATE_BYTES);
    auto* s = reinterpret_cast<voice_codec_state*>(state.get());
    uint16_t frame[VOICE_FRAME_MAX_WORDS] = {};
    voice_enc_reset(s, type);
    voice_encode_frame(s, pcm, frame, n);
    return Input(reinterpret_cast<uint8_t*>(frame),
                 reinterpret_cast<uint8_t*>(frame) + ((frame[1] & 0xFF) + 2) * 2);
  };
  for (size_t t = 0; t < 16; ++t) {
    const int16_t n = kTypes[t] == VOICE_ADPCM_IMA ? 161 : 160;
    const Input frame = frame_of(kTypes[t], n);
    Writer w;
    w.byte(kEncReset).byte(static_cast<uint8_t>(t)).byte(kEncode).u16(static_cast<uint16_t>(n));
    w.bytes(pcm, static_cast<size_t>(n) * 2);
    w.byte(kDecReset).byte(static_cast<uint8_t>(t)).byte(kDecode).bytes(frame.data(), frame.size());
    out.push_back(w.input());
  }
  // A refused reset after a valid one, then a frame of the type the refused one's low bits name.
  const Input wide_frame = frame_of(VOICE_G726_40K, 480);
  Writer refused;
  refused.byte(kDecReset).byte(3).byte(kDecReset).byte(static_cast<uint8_t>(kTypeCount - 1));
  refused.byte(kDecode).bytes(wide_frame.data(), wide_frame.size());
  out.push_back(refused.input());
  const uint32_t sources[] = {VOICE_G711A, VOICE_G711U, VOICE_ADPCM_DVI4_ORG, VOICE_G726_16K_ORG};
  for (size_t k = 0; k < 4; ++k) {
    const Input frame = frame_of(sources[k], 160);
    Writer w;
    w.byte(kTransReset).byte(static_cast<uint8_t>(16 + k)).byte(kTransFrame);
    w.bytes(frame.data(), frame.size());
    out.push_back(w.input());
  }
  return out;
}

}  // namespace qvfuzz
