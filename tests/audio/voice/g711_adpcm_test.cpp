/*
 * Compares the G.711 coders and expansion tables with reference files over their whole input
 * range, then runs the ADPCM variants through the frame interface. Frames are arrays of 16-bit
 * words: a marker, the number of payload words, then the payload. Coder state lives in
 * caller-owned memory and moves on with each frame, so a reset comes first and the order of frames
 * matters unless the format stores the state in the frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/voice/g711_adpcm.h"
#include "audio/voice/voice_codec.h"
#include "voice_signals.h"

namespace {

using voice::AdpcmState;
using voicetest::read_file;

// Every 16-bit sample and every code against the SoX-made tables (data/README.md).
TEST(G711, EveryInputAndEveryCodeMatchTheReferenceTables) {
  std::vector<uint8_t> alaw = read_file("g711_alaw_of_every_sample.bin");
  std::vector<uint8_t> ulaw = read_file("g711_ulaw_of_every_sample.bin");
  ASSERT_EQ(alaw.size(), 65536u);
  ASSERT_EQ(ulaw.size(), 65536u);
  int alaw_bad = 0, ulaw_bad = 0;
  for (int s = -32768; s <= 32767; ++s) {
    // The tables start at sample -32768, hence the offset. Adding up the mismatches gives one
    // failure with a total instead of up to 65536 messages.
    alaw_bad += voice::alaw_encode(static_cast<int16_t>(s)) != alaw[s + 32768];
    ulaw_bad += voice::ulaw_encode(static_cast<int16_t>(s)) != ulaw[s + 32768];
  }
  EXPECT_EQ(alaw_bad, 0);
  EXPECT_EQ(ulaw_bad, 0);

  std::vector<int> alaw_pcm = voicetest::read_words("g711_alaw_every_code.s16");
  std::vector<int> ulaw_pcm = voicetest::read_words("g711_ulaw_every_code.s16");
  ASSERT_EQ(alaw_pcm.size(), 256u);
  ASSERT_EQ(ulaw_pcm.size(), 256u);
  for (int code = 0; code < 256; ++code) {
    // The cast restores the sign of a 16-bit word, for example 0xFFF8 to -8, whether or not the
    // reader has already extended it.
    EXPECT_EQ(voice::g_a2l_table[code], static_cast<int16_t>(alaw_pcm[code])) << code;
    EXPECT_EQ(voice::g_u2l_table[code], static_cast<int16_t>(ulaw_pcm[code])) << code;
  }
}

struct AdpcmArea {
  alignas(4) uint8_t bytes[VOICE_ADPCM_STATE_BYTES] = {};
  voice_codec_state* state() { return reinterpret_cast<voice_codec_state*>(bytes); }
  // Plants a predictor at byte 2 and a step index at byte 4 of the state, so it depends on that
  // layout. Call it after a reset, which would otherwise replace the values.
  void set(int16_t predicted, int16_t index) {
    std::memcpy(bytes + 2, &predicted, 2);
    std::memcpy(bytes + 4, &index, 2);
  }
};

// Continues from whatever state it is given and does not reset it. Since n starts at 0, a frame
// that fails without setting it adds no samples.
std::vector<int16_t> decode_all(voice_codec_state* state,
                                std::vector<std::vector<uint16_t>>& frames) {
  std::vector<int16_t> out;
  for (auto& frame : frames) {
    int16_t pcm[488];
    int16_t n = 0;
    EXPECT_EQ(voice_decode_frame(state, frame.data(), pcm, &n), 0);
    out.insert(out.end(), pcm, pcm + n);
  }
  return out;
}

// One encoder runs through all the frames, so each starts from the state the previous one left. A
// tail shorter than n is dropped.
std::vector<std::vector<uint16_t>> encode_all(int type, const std::vector<int16_t>& pcm, int n) {
  AdpcmArea enc;
  EXPECT_EQ(voice_enc_reset(enc.state(), type), 0);
  std::vector<std::vector<uint16_t>> frames;
  for (size_t at = 0; at + n <= pcm.size(); at += n) {
    std::vector<uint16_t> frame(VOICE_FRAME_MAX_WORDS);
    EXPECT_EQ(
        voice_encode_frame(enc.state(), pcm.data() + at, frame.data(), static_cast<int16_t>(n)), 0);
    frames.push_back(frame);
  }
  return frames;
}

// DVI4 frames carry the coder state, so they decode alike from any decoder state and in any
// order; org DVI4 frames decode right only in sequence.
TEST(Adpcm, DviFramesCarryTheirStateAndOrgFramesNeedTheSequence) {
  std::vector<int16_t> pcm = voicetest::speech_like(1600);
  auto dvi = encode_all(VOICE_ADPCM_DVI4, pcm, 160);
  AdpcmArea in_order;
  ASSERT_EQ(voice_dec_reset(in_order.state(), VOICE_ADPCM_DVI4), 0);
  std::vector<int16_t> reference = decode_all(in_order.state(), dvi);
  EXPECT_GT(voicetest::snr_db(pcm, reference), 20.0);

  std::vector<std::vector<uint16_t>> last = {dvi.back()};
  AdpcmArea stray;
  ASSERT_EQ(voice_dec_reset(stray.state(), VOICE_ADPCM_DVI4), 0);
  stray.set(-12345, 70);
  std::vector<int16_t> alone = decode_all(stray.state(), last);
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), reference.end() - 160));

  auto org = encode_all(VOICE_ADPCM_DVI4_ORG, pcm, 160);
  AdpcmArea org_dec;
  ASSERT_EQ(voice_dec_reset(org_dec.state(), VOICE_ADPCM_DVI4_ORG), 0);
  EXPECT_EQ(decode_all(org_dec.state(), org), reference);
  std::vector<std::vector<uint16_t>> org_last = {org.back()};
  // The decoder has just finished the whole stream, so it is put back to the start state, which is
  // wrong for the tenth frame.
  ASSERT_EQ(voice_dec_reset(org_dec.state(), VOICE_ADPCM_DVI4_ORG), 0);
  std::vector<int16_t> org_alone = decode_all(org_dec.state(), org_last);
  EXPECT_FALSE(std::equal(org_alone.begin(), org_alone.end(), reference.end() - 160));
}

// An IMA frame: sample 0 raw, then the index, then codes with the earlier sample in the low nibble.
TEST(Adpcm, ImaFrameLayout) {
  std::vector<int16_t> pcm = voicetest::speech_like(81 * 3);
  auto frames = encode_all(VOICE_ADPCM_IMA, pcm, 81);
  const uint16_t* f = frames[0].data();
  EXPECT_EQ(f[0], 0x0100);
  // Two words for the sample and index plus 80 codes of 4 bits, which fill 20 words.
  EXPECT_EQ(f[1], 22);
  EXPECT_EQ(static_cast<int16_t>(f[2]), pcm[0]);
  EXPECT_EQ(f[3], 0);
  AdpcmState s{pcm[0], 0};
  const auto* codes = reinterpret_cast<const uint8_t*>(f + 4);
  // Mirrors the encoder from the same start state. The samples must be coded in order because each
  // code depends on the state after the one before; i = 1 and 2 fill byte 0, i = 79 and 80 fill
  // byte 39.
  for (int i = 1; i < 81; i += 2) {
    uint8_t first = voice::adpcm_code_sample(s, pcm[i]);
    uint8_t second = voice::adpcm_code_sample(s, pcm[i + 1]);
    ASSERT_EQ(codes[(i - 1) / 2], first | second << 4) << i;
  }
  AdpcmArea dec;
  ASSERT_EQ(voice_dec_reset(dec.state(), VOICE_ADPCM_IMA), 0);
  std::vector<int16_t> out = decode_all(dec.state(), frames);
  ASSERT_EQ(out.size(), pcm.size());
  // The first sample of a frame is stored raw and must come back exactly; the others are lossy.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k * 81], pcm[k * 81]);
}

// The stored index is clamped: 100 decodes like 88, in the state and in a DVI4 payload.
TEST(Adpcm, IndexAbove88IsTakenAs88) {
  std::vector<uint16_t> frame = {0x0100, 22};
  frame.resize(24);
  // Small codes, so that the step size shows instead of saturation.
  for (size_t i = 2; i < frame.size(); ++i)
    frame[i] = static_cast<uint16_t>(i % 3 == 0 ? 0x1090 : 0x0901);
  auto decode_with = [&](int16_t index) {
    AdpcmArea dec;
    EXPECT_EQ(voice_dec_reset(dec.state(), VOICE_ADPCM_DVI4_ORG), 0);
    dec.set(1000, index);
    std::vector<int16_t> out(488);
    int16_t n = 0;
    EXPECT_EQ(voice_decode_frame(dec.state(), frame.data(), out.data(), &n), 0);
    out.resize(n);
    return out;
  };
  EXPECT_EQ(decode_with(100), decode_with(88));
  // Shows that the index does affect this payload, without which the equality above would prove
  // nothing.
  EXPECT_NE(decode_with(87), decode_with(88));

  std::vector<uint16_t> dvi = frame;
  // The same words now begin with a stored state, so words 2 and 3 become predictor and index
  // instead of codes.
  dvi[2] = 1000;
  auto decode_dvi = [&](uint16_t index_word) {
    dvi[3] = index_word;
    AdpcmArea dec;
    EXPECT_EQ(voice_dec_reset(dec.state(), VOICE_ADPCM_DVI4), 0);
    std::vector<int16_t> out(488);
    int16_t n = 0;
    EXPECT_EQ(voice_decode_frame(dec.state(), dvi.data(), out.data(), &n), 0);
    out.resize(n);
    return out;
  };
  EXPECT_EQ(decode_dvi(100), decode_dvi(88));
  EXPECT_EQ(decode_dvi(0x0158), decode_dvi(88));  // only the low byte counts
}

}  // namespace
