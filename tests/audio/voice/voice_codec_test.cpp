/*
 * Exercises the voice frame encoder, decoder and in-place transcoder through their C-style calls,
 * checking return codes, header words, payload lengths and sample counts. A codec's state lives in
 * a raw byte area that a reset call must arm with a type before frames pass through it. The tests
 * usually encode a synthetic speech signal with a fresh state, then decode or transcode the frame
 * and compare it with the expected count, packing or signal-to-noise ratio. Tables of malformed
 * headers cover the refusals, and filler words or exactly sized heap buffers expose writes and
 * reads out of bounds.
 */
#include "audio/voice/voice_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "voice_signals.h"

namespace {

// A state area of the transcoder's size, enough for every codec.
struct Area {
  // Aligned to 4 because the bytes are reinterpreted as a codec state. Zero-filled, so an area
  // that was never reset holds type 0, which the codecs refuse.
  alignas(4) uint8_t bytes[VOICE_TRANS_STATE_BYTES] = {};
  voice_codec_state* state() { return reinterpret_cast<voice_codec_state*>(bytes); }
  // Reads the type word from the first two state bytes, low byte first: 1000 is stored as E8 03
  // and comes back as 0x03E8.
  int16_t type() const { return static_cast<int16_t>(bytes[0] | bytes[1] << 8); }
};

using Frame = std::vector<uint16_t>;

// Starts from a fresh state on each call, so equal arguments give equal frames and no predictor
// history carries over. The whole buffer is returned, unused tail included, so comparing two
// results also compares what lies after the payload.
Frame encode(int type, const int16_t* pcm, int n, int32_t* ret = nullptr) {
  Area area;
  EXPECT_EQ(voice_enc_reset(area.state(), type), 0);
  Frame frame(VOICE_FRAME_MAX_WORDS + 1, 0xEEEE);  // one guard word
  int32_t r = voice_encode_frame(area.state(), pcm, frame.data(), static_cast<int16_t>(n));
  if (ret) *ret = r;
  return frame;
}

constexpr int kAllTypes[] = {
    VOICE_G711A,        VOICE_G711U,        VOICE_G711A_ORG,      VOICE_G711U_ORG,
    VOICE_ADPCM_DVI4,   VOICE_ADPCM_IMA,    VOICE_ADPCM_DVI4_ORG, VOICE_G726_16K,
    VOICE_G726_24K,     VOICE_G726_32K,     VOICE_G726_40K,       VOICE_G726_ASF_16K,
    VOICE_G726_ASF_24K, VOICE_G726_ASF_32K, VOICE_G726_ASF_40K,   VOICE_G726_16K_ORG};

// Payload words for n samples, by the frame table.
int payload_words(int type, int n) {
  // For 160 samples this gives 80 words for G.711, 42 for DVI4 (40 of codes plus a 2-word block
  // header), 30 for 24 kbit/s and 50 for 40 kbit/s. IMA keeps its first sample in the header, so
  // 161 samples also take 42 words.
  switch (type) {
    case VOICE_G711A:
    case VOICE_G711U:
    case VOICE_G711A_ORG:
    case VOICE_G711U_ORG:
      return n / 2;
    case VOICE_ADPCM_DVI4:
      return n / 4 + 2;
    case VOICE_ADPCM_IMA:
      return (n - 1) / 4 + 2;
    case VOICE_ADPCM_DVI4_ORG:
      return n / 4;
    case VOICE_G726_16K:
    case VOICE_G726_ASF_16K:
    case VOICE_G726_16K_ORG:
      return n / 8;
    case VOICE_G726_24K:
    case VOICE_G726_ASF_24K:
      return n * 3 / 16;
    case VOICE_G726_32K:
    case VOICE_G726_ASF_32K:
      return n / 4;
    default:
      return n * 5 / 16;
  }
}

// Every type at every allowed sample count: header, length, and the count decoded back; every
// other count refused.
TEST(VoiceFrame, EveryTypeFramesEveryAllowedCountAndRefusesTheRest) {
  // 481 is the largest count allowed, reached by IMA alone. Counts from 482 to 490 are passed with
  // this same buffer, so the encoder has to refuse them before it reads any samples.
  std::vector<int16_t> pcm = voicetest::speech_like(481);
  for (int type : kAllTypes) {
    bool ima = type == VOICE_ADPCM_IMA;
    for (int n = -2; n <= 490; ++n) {
      // IMA takes 1, 81, 161 up to 481; the other types take 80, 160 up to 480. The lower bound is
      // needed because 0 % 80 is also 0.
      bool allowed = n >= 1 && n <= 481 && (ima ? n - 1 : n) % 80 == 0;
      int32_t ret = 0;
      Frame frame = encode(type, pcm.data(), n, &ret);
      if (!allowed) {
        ASSERT_EQ(ret, VOICE_ERR_ENC_SAMPLES) << type << " n " << n;
        // A refused count must leave the output alone, so the filler is still in the header word.
        ASSERT_EQ(frame[0], 0xEEEE);
        continue;
      }
      ASSERT_EQ(ret, 0) << type << " n " << n;
      int words = payload_words(type, n);
      ASSERT_EQ(frame[0], VOICE_FRAME_TAG);
      ASSERT_EQ(frame[1], words) << type << " n " << n;
      // The payload starts at index 2, so this is the first word after it. It must still hold the
      // filler.
      ASSERT_EQ(frame[words + 2], 0xEEEE) << "wrote past the frame: " << type << " n " << n;
      Area dec;
      ASSERT_EQ(voice_dec_reset(dec.state(), type), 0);
      // 488 is the most samples a frame yields in these tests: 122 words of org DVI4 at 4 samples
      // a word.
      int16_t out[488];
      int16_t got = -1;
      ASSERT_EQ(voice_decode_frame(dec.state(), frame.data(), out, &got), 0) << type << " n " << n;
      EXPECT_EQ(got, n) << type;
      if (ima) {
        // IMA stores the first sample raw in the block header, so it survives exactly, while the
        // rest are only approximated.
        EXPECT_EQ(out[0], pcm[0]);
      }
    }
  }
}

// One header for the decoder, with the return code and sample count it must give. Lengths are in
// 16-bit words, so 41 words of G.711 would be 82 samples, not a multiple of 80, and are refused.
// 122 words of DVI4 give (122 - 2) * 4 = 480, and 22 words of IMA give (22 - 2) * 4 + 1 = 81.
struct DecodeCase {
  const char* what;
  int type;
  uint8_t second_byte;  // the tag's high byte
  uint8_t words;        // the third byte
  int32_t ret;
  int16_t samples;
};

// Org DVI4 is looser than the others: its 122 words pass as 488 samples, which is no multiple of
// 80. Tag bytes 0x01 and 0x05 pass while 0x00 and 0x02 fail, so the tag is not compared for
// equality.
const DecodeCase kDecodeCases[] = {
    {"tag byte 0x05 passes", VOICE_G711A, 0x05, 40, 0, 80},
    {"tag byte 0x02 fails", VOICE_G711A, 0x02, 40, VOICE_ERR_DEC_TAG, 0},
    {"tag byte 0x00 fails", VOICE_G711A, 0x00, 40, VOICE_ERR_DEC_TAG, 0},
    {"zero length", VOICE_G711U, 0x01, 0, VOICE_ERR_DEC_LEN, 0},
    {"G.711 240 words", VOICE_G711U_ORG, 0x01, 240, 0, 480},
    {"G.711 41 words", VOICE_G711A, 0x01, 41, VOICE_ERR_DEC_LEN, 0},
    {"G.711 250 words", VOICE_G711A, 0x01, 250, VOICE_ERR_DEC_LEN, 0},
    {"DVI4 2 words", VOICE_ADPCM_DVI4, 0x01, 2, 0, 0},
    {"DVI4 1 word", VOICE_ADPCM_DVI4, 0x01, 1, VOICE_ERR_DEC_LEN, 0},
    {"DVI4 122 words", VOICE_ADPCM_DVI4, 0x01, 122, 0, 480},
    {"IMA 2 words", VOICE_ADPCM_IMA, 0x01, 2, 0, 1},
    {"IMA 22 words", VOICE_ADPCM_IMA, 0x01, 22, 0, 81},
    {"IMA 123 words", VOICE_ADPCM_IMA, 0x01, 123, VOICE_ERR_DEC_LEN, 0},
    {"org DVI4 122 words", VOICE_ADPCM_DVI4_ORG, 0x01, 122, 0, 488},
    {"G.726-16 60 words", VOICE_G726_16K, 0x01, 60, 0, 480},
    {"G.726-16 61 words", VOICE_G726_16K, 0x01, 61, VOICE_ERR_DEC_LEN, 0},
    {"G.726-24 15 words", VOICE_G726_24K, 0x01, 15, 0, 80},
    {"G.726-24 16 words", VOICE_G726_24K, 0x01, 16, VOICE_ERR_DEC_LEN, 0},
    {"G.726-32 120 words", VOICE_G726_ASF_32K, 0x01, 120, 0, 480},
    {"G.726-40 25 words", VOICE_G726_ASF_40K, 0x01, 25, 0, 80},
    {"G.726-40 26 words", VOICE_G726_40K, 0x01, 26, VOICE_ERR_DEC_LEN, 0},
    {"G.726-40 175 words", VOICE_G726_40K, 0x01, 175, VOICE_ERR_DEC_LEN, 0},
    {"org G.726 10 words", VOICE_G726_16K_ORG, 0x01, 10, 0, 80},
    {"org G.726 15 words", VOICE_G726_16K_ORG, 0x01, 15, VOICE_ERR_DEC_LEN, 0},
    {"unsupported type", 8, 0x01, 40, VOICE_ERR_DEC_TYPE, 0},
    {"a transcoder type", VOICE_TRANS_G711A, 0x01, 40, VOICE_ERR_DEC_TYPE, 0},
};

TEST(VoiceFrame, DecoderHeaderAndLengthRules) {
  for (const DecodeCase& c : kDecodeCases) {
    Area dec;
    // The result is ignored because the last two rows use types the reset refuses; the decode call
    // must then report the type error itself.
    voice_dec_reset(dec.state(), c.type);
    // Long enough for the header plus 255 words, the largest length one byte can give.
    std::vector<uint16_t> frame(260, 0x1234);
    auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
    bytes[0] = 0x00;
    bytes[1] = c.second_byte;
    bytes[2] = c.words;
    bytes[3] = 0x7F;  // the length word's high byte is not read
    int16_t out[488];
    // Starts at a value no row expects, so a refused decode has to write the 0 itself.
    int16_t got = 99;
    EXPECT_EQ(voice_decode_frame(dec.state(), frame.data(), out, &got), c.ret) << c.what;
    EXPECT_EQ(got, c.samples) << c.what;
  }
}

TEST(VoiceFrame, NullArgumentsAndUnsupportedTypes) {
  Area area;
  int16_t pcm[80] = {};
  uint16_t frame[VOICE_FRAME_MAX_WORDS] = {VOICE_FRAME_TAG, 40};
  int16_t n = 0;
  EXPECT_EQ(voice_enc_reset(nullptr, VOICE_G711A), VOICE_ERR_NULL_STATE);
  EXPECT_EQ(voice_dec_reset(nullptr, VOICE_G711A), VOICE_ERR_NULL_STATE);
  EXPECT_EQ(voice_encode_frame(nullptr, nullptr, nullptr, 0), VOICE_ERR_NULL_STATE);
  // The area still has type 0 and the count is 0, yet the null input is what gets reported:
  // pointers are checked before type and count, in the order state, input, output.
  EXPECT_EQ(voice_encode_frame(area.state(), nullptr, nullptr, 0), VOICE_ERR_NULL_INPUT);
  EXPECT_EQ(voice_encode_frame(area.state(), pcm, nullptr, 0), VOICE_ERR_NULL_OUTPUT);
  EXPECT_EQ(voice_decode_frame(nullptr, nullptr, nullptr, nullptr), VOICE_ERR_NULL_STATE);
  EXPECT_EQ(voice_decode_frame(area.state(), nullptr, pcm, &n), VOICE_ERR_NULL_INPUT);
  EXPECT_EQ(voice_decode_frame(area.state(), frame, nullptr, &n), VOICE_ERR_NULL_OUTPUT);
  EXPECT_EQ(voice_decode_frame(area.state(), frame, pcm, nullptr), VOICE_ERR_NULL_OUTPUT);

  // The type word is stored even when it is refused.
  for (uint32_t type : {0u, 8u, 34u, 64u, 69u, 97u, 1000u}) {
    EXPECT_EQ(voice_enc_reset(area.state(), type), VOICE_ERR_ENC_TYPE) << type;
    EXPECT_EQ(area.type(), static_cast<int16_t>(type));
    // The frame call goes by the stored type word, so it refuses as well, even if the caller
    // ignored the failed reset.
    EXPECT_EQ(voice_encode_frame(area.state(), pcm, frame, 80), VOICE_ERR_ENC_TYPE);
    EXPECT_EQ(voice_dec_reset(area.state(), type), VOICE_ERR_DEC_TYPE) << type;
    EXPECT_EQ(area.type(), static_cast<int16_t>(type));
  }
  // A valid reset after refused ones makes the same area usable again.
  EXPECT_EQ(voice_enc_reset(area.state(), VOICE_G726_ASF_24K), 0);
  EXPECT_EQ(area.type(), VOICE_G726_ASF_24K);

  // The version text is 62 characters, so with its terminator it takes 63 of these 64 bytes.
  char version[64];
  EXPECT_EQ(voice_get_version(nullptr), -1);
  EXPECT_EQ(voice_get_version(version), 0);
  EXPECT_STREQ(version, "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:02:50]");
}

// A reset that is refused arms nothing: a type too wide for the type word is not stored as its
// low 16 bits, so a state reset for one rate never decodes frames of another into the caller's
// buffer. The buffer is sized for the frame rule's samples exactly.
TEST(VoiceFrame, RefusedResetLeavesNoCodecArmed) {
  std::vector<int16_t> pcm = voicetest::speech_like(480);
  // 480 samples at 5 bits fill 150 words. Read at 2 bits a sample, the same words would be 1200
  // samples, far more than the output buffer below holds.
  Frame frame40 = encode(VOICE_G726_40K, pcm.data(), 480);
  // Cut to 16 bits, each of these values would look like a small type number, so a check made
  // after truncation could let it through.
  for (uint32_t wide : {0x10000u + VOICE_G726_40K, 0x10000u + VOICE_G711A, 0xFFFF0000u + 1}) {
    Area area;
    // Arms the state first, so the refused reset has a working codec to disarm.
    ASSERT_EQ(voice_dec_reset(area.state(), VOICE_G726_16K), 0);
    EXPECT_EQ(voice_dec_reset(area.state(), wide), VOICE_ERR_DEC_TYPE) << std::hex << wide;
    auto out = std::make_unique<int16_t[]>(480);
    int16_t n = -1;
    EXPECT_EQ(voice_decode_frame(area.state(), frame40.data(), out.get(), &n), VOICE_ERR_DEC_TYPE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(voice_enc_reset(area.state(), wide), VOICE_ERR_ENC_TYPE);
    uint16_t frame[VOICE_FRAME_MAX_WORDS];
    EXPECT_EQ(voice_encode_frame(area.state(), pcm.data(), frame, 80), VOICE_ERR_ENC_TYPE);
  }
  Area t;
  ASSERT_EQ(voice_trans_code_reset(t.state(), VOICE_TRANS_G711A), 0);
  EXPECT_EQ(voice_trans_code_reset(t.state(), 0x10000u + VOICE_TRANS_G711A), VOICE_ERR_TRANS_TYPE);
  Frame g711 = encode(VOICE_G711A, pcm.data(), 80);
  EXPECT_EQ(voice_trans_code_frame(t.state(), g711.data()), VOICE_ERR_TRANS_TYPE);
}

// Whatever the running state says about the code-word size, a frame decodes to the samples its
// type's rule gives, and no more.
TEST(VoiceFrame, G726OutputFollowsTheTypeNotTheState) {
  std::vector<int16_t> pcm = voicetest::speech_like(480);
  Frame frame40 = encode(VOICE_G726_40K, pcm.data(), 480);
  Area area;
  ASSERT_EQ(voice_dec_reset(area.state(), VOICE_G726_16K), 0);
  // The length rule now follows 40 kbit/s, giving 150 * 16 / 5 = 480 samples, while the running
  // state was prepared for 2-bit codes.
  area.bytes[0] = VOICE_G726_40K;  // the type word changed behind the codec's back
  auto out = std::make_unique<int16_t[]>(480);
  int16_t n = -1;
  ASSERT_EQ(voice_decode_frame(area.state(), frame40.data(), out.get(), &n), 0);
  EXPECT_EQ(n, 480);
}

TEST(VoiceFrame, G711PackingsAndTheAsfDecodeInPlace) {
  int16_t zeros[80] = {};
  for (int type : {VOICE_G711A, VOICE_G711A_ORG}) {
    Frame frame = encode(type, zeros, 80);
    EXPECT_EQ(frame[0], 0x0100);
    EXPECT_EQ(frame[1], 40);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    // 0xD5 is the A-law code for silence. With identical bytes the order within a word cannot
    // show, so one check serves both packings.
    for (int i = 0; i < 80; ++i) ASSERT_EQ(bytes[4 + i], 0xD5) << type;
  }
  std::vector<int16_t> pcm = voicetest::speech_like(160);
  for (auto [plain, org] :
       {std::pair{VOICE_G711A, VOICE_G711A_ORG}, {VOICE_G711U, VOICE_G711U_ORG}}) {
    Frame a = encode(plain, pcm.data(), 160);
    Frame b = encode(org, pcm.data(), 160);
    // The org packing holds the same codes with the two bytes of each word exchanged. The cast
    // drops the bits that b[i] << 8 pushes above 16: 0x1234 becomes 0x123412, then 0x3412.
    for (int i = 2; i < 82; ++i) ASSERT_EQ(a[i], static_cast<uint16_t>(b[i] << 8 | b[i] >> 8));
  }

  Frame asf = encode(VOICE_G726_ASF_32K, pcm.data(), 160);
  Frame rtp = encode(VOICE_G726_32K, pcm.data(), 160);
  EXPECT_NE(asf, rtp);
  Area dec;
  ASSERT_EQ(voice_dec_reset(dec.state(), VOICE_G726_ASF_32K), 0);
  int16_t out[488];
  int16_t n = 0;
  ASSERT_EQ(voice_decode_frame(dec.state(), asf.data(), out, &n), 0);
  EXPECT_EQ(n, 160);
  // Decoding an ASF frame rewrites it into the RTP packing within the caller's buffer. The frame
  // is therefore changed afterwards, and a second ASF decode of it would start from the wrong
  // packing.
  EXPECT_EQ(asf, rtp);
}

// A heap buffer of exactly the given bytes, so the sanitizer sees any access past it.
std::unique_ptr<uint16_t[]> exact_frame(const uint8_t* bytes, size_t size) {
  // The size must be even, since it is halved into words but copied in bytes.
  auto frame = std::make_unique<uint16_t[]>(size / 2);
  std::memcpy(frame.get(), bytes, size);
  return frame;
}

TEST(VoiceTranscoder, G711SwapsAndSwapsBack) {
  std::vector<int16_t> pcm = voicetest::speech_like(240);
  for (auto [trans, plain, org] : {std::tuple{VOICE_TRANS_G711A, VOICE_G711A, VOICE_G711A_ORG},
                                   {VOICE_TRANS_G711U, VOICE_G711U, VOICE_G711U_ORG}}) {
    Area t;
    ASSERT_EQ(voice_trans_code_reset(t.state(), trans), 0);
    Frame frame = encode(plain, pcm.data(), 240);
    Frame original = frame;
    ASSERT_EQ(voice_trans_code_frame(t.state(), frame.data()), 0);
    // Swapping is its own inverse, so a second pass through the same transcoder restores the plain
    // frame.
    EXPECT_EQ(frame, encode(org, pcm.data(), 240));
    ASSERT_EQ(voice_trans_code_frame(t.state(), frame.data()), 0);
    EXPECT_EQ(frame, original);
  }
}

TEST(VoiceTranscoder, OrgAdpcmAndG726BecomeTheirStandardPackings) {
  std::vector<int16_t> pcm = voicetest::speech_like(1600);
  for (auto [trans, from, to] :
       {std::tuple{VOICE_TRANS_ADPCM, VOICE_ADPCM_DVI4_ORG, VOICE_ADPCM_DVI4},
        {VOICE_TRANS_G726_16K, VOICE_G726_16K_ORG, VOICE_G726_16K}}) {
    // The three states live across all ten frames because these codecs adapt from frame to frame;
    // resetting them inside the loop would break the continuous stream.
    Area t, enc, dec;
    ASSERT_EQ(voice_trans_code_reset(t.state(), trans), 0);
    ASSERT_EQ(voice_enc_reset(enc.state(), from), 0);
    ASSERT_EQ(voice_dec_reset(dec.state(), to), 0);
    std::vector<int16_t> out;
    for (int at = 0; at < 1600; at += 160) {
      std::vector<uint8_t> bytes(VOICE_FRAME_MAX_BYTES);
      auto* words = reinterpret_cast<uint16_t*>(bytes.data());
      ASSERT_EQ(voice_encode_frame(enc.state(), pcm.data() + at, words, 160), 0);
      // Sized for the result, not the input: 40 words of org DVI4 grow to 42 when the block header
      // is added, so in-place transcoding needs 44 words with the frame header. G.726 stays at 20
      // payload words.
      int out_words = payload_words(to, 160) + 2;
      auto frame = exact_frame(bytes.data(), out_words * 2);
      ASSERT_EQ(voice_trans_code_frame(t.state(), frame.get()), 0);
      ASSERT_EQ(frame[1], out_words - 2);
      int16_t samples[488];
      int16_t n = 0;
      ASSERT_EQ(voice_decode_frame(dec.state(), frame.get(), samples, &n), 0);
      ASSERT_EQ(n, 160);
      out.insert(out.end(), samples, samples + n);
    }
    // The bound is lower for G.726 because it has 2 bits a sample here against 4 for ADPCM.
    EXPECT_GT(voicetest::snr_db(pcm, out), trans == VOICE_TRANS_ADPCM ? 15.0 : 8.0) << trans;
  }
}

struct TransFailure {
  const char* what;
  uint32_t trans;
  uint8_t second_byte;
  uint8_t words;
  int32_t ret;
};

// Failures are reported, the frame stays as it was, and only the frame given is read.
const TransFailure kTransFailures[] = {
    {"G.711 bad tag", VOICE_TRANS_G711A, 0x02, 40, VOICE_ERR_DEC_TAG},
    {"G.711 zero length", VOICE_TRANS_G711U, 0x01, 0, VOICE_ERR_DEC_LEN},
    {"G.711 length past the frame", VOICE_TRANS_G711A, 0x01, 255, VOICE_ERR_DEC_LEN},
    {"G.711 odd length", VOICE_TRANS_G711U, 0x01, 41, VOICE_ERR_DEC_LEN},
    {"ADPCM bad tag", VOICE_TRANS_ADPCM, 0x00, 40, VOICE_ERR_DEC_TAG},
    {"ADPCM past the work buffer", VOICE_TRANS_ADPCM, 0x01, 121, VOICE_ERR_DEC_LEN},
    {"ADPCM 122 words", VOICE_TRANS_ADPCM, 0x01, 122, VOICE_ERR_DEC_LEN},
    {"ADPCM 100 samples", VOICE_TRANS_ADPCM, 0x01, 25, VOICE_ERR_ENC_SAMPLES},
    {"ADPCM 1 word", VOICE_TRANS_ADPCM, 0x01, 1, VOICE_ERR_DEC_LEN},
    {"G.726 length not allowed", VOICE_TRANS_G726_16K, 0x01, 11, VOICE_ERR_DEC_LEN},
};

// The transcoder is stricter than the decoder on its own: it refuses 122 words of org DVI4, which
// the decoder accepts.
TEST(VoiceTranscoder, ReportsFailuresAndLeavesTheFrame) {
  for (const TransFailure& c : kTransFailures) {
    Area t;
    ASSERT_EQ(voice_trans_code_reset(t.state(), c.trans), 0) << c.what;
    // Tag and length errors must be found from the header, so those frames get just 8 bytes and a
    // read by the claimed length would run off the heap block. The 25-word case passes the length
    // check and fails later on its 100 samples, so it needs its full 54 bytes.
    size_t size = c.ret == VOICE_ERR_DEC_LEN || c.ret == VOICE_ERR_DEC_TAG ? 8 : 4 + 2 * c.words;
    std::vector<uint8_t> bytes(size, 0x5A);
    bytes[0] = 0x00;
    bytes[1] = c.second_byte;
    bytes[2] = c.words;
    bytes[3] = 0x00;
    auto frame = exact_frame(bytes.data(), size);
    EXPECT_EQ(voice_trans_code_frame(t.state(), frame.get()), c.ret) << c.what;
    EXPECT_EQ(std::memcmp(frame.get(), bytes.data(), size), 0) << c.what;
  }
  Area t;
  uint16_t frame[VOICE_FRAME_MAX_WORDS] = {VOICE_FRAME_TAG, 40};
  EXPECT_EQ(voice_trans_code_reset(nullptr, VOICE_TRANS_G711A), VOICE_ERR_TRANS_NULL_STATE);
  EXPECT_EQ(voice_trans_code_reset(t.state(), 96), VOICE_ERR_TRANS_TYPE);
  EXPECT_EQ(voice_trans_code_reset(t.state(), 101), VOICE_ERR_TRANS_TYPE);
  EXPECT_EQ(voice_trans_code_frame(nullptr, frame), VOICE_ERR_TRANS_NULL_STATE);
  EXPECT_EQ(voice_trans_code_frame(t.state(), frame), VOICE_ERR_TRANS_TYPE);
  // Armed again so that the null frame is the only thing wrong with the next call.
  ASSERT_EQ(voice_trans_code_reset(t.state(), VOICE_TRANS_G711A), 0);
  EXPECT_EQ(voice_trans_code_frame(t.state(), nullptr), VOICE_ERR_NULL_INPUT);
}

}  // namespace
