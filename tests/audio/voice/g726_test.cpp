/*
 * Checks the G.726 coder at two levels. The core functions are run sample by sample against
 * conformance files, with A-law, mu-law and uniform PCM on the outer side; the frame interface is
 * then checked for the bit order of its payload, for repacking between the two orders and for
 * round-trip quality. The coder adapts with each sample, so a state is reset once per stream and
 * must then see the samples in order, also across frame borders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/voice/g711_adpcm.h"
#include "audio/voice/g726.h"
#include "audio/voice/voice_codec.h"
#include "voice_signals.h"

namespace {

using voice::G726Format;
using voice::G726State;
using voicetest::read_words;

// The rate is the code width times 8000 samples per second: 2 bits turn "rn%dfa.i" into
// "rn16fa.i". A pattern without %d, such as "nrm.a", comes back unchanged because the extra
// argument is ignored.
std::string rated(const char* pattern, int bits) {
  char name[32];
  std::snprintf(name, sizeof name, pattern, bits * 8);
  return name;
}

// The format is the law on the PCM side, which is the input of an encoder row and the output of a
// decoder row. It need not be the law the code words were made from: some rows decode A-law
// material to mu-law and the reverse.
struct Sequence {
  const char* input;  // %d: the rate in kbit/s
  const char* expected;
  G726Format format;
  bool encoder;
};

constexpr Sequence kSequences[] = {
    {"nrm.a", "rn%dfa.i", G726Format::alaw, true},
    {"ovr.a", "rv%dfa.i", G726Format::alaw, true},
    {"nrm.m", "rn%dfm.i", G726Format::ulaw, true},
    {"ovr.m", "rv%dfm.i", G726Format::ulaw, true},
    {"rn%dfa.i", "rn%dfa.o", G726Format::alaw, false},
    {"rv%dfa.i", "rv%dfa.o", G726Format::alaw, false},
    {"rn%dfa.i", "rn%dfx.o", G726Format::ulaw, false},
    {"rv%dfa.i", "rv%dfx.o", G726Format::ulaw, false},
    {"rn%dfm.i", "rn%dfm.o", G726Format::ulaw, false},
    {"rv%dfm.i", "rv%dfm.o", G726Format::ulaw, false},
    {"rn%dfm.i", "rn%dfc.o", G726Format::alaw, false},
    {"rv%dfm.i", "rv%dfc.o", G726Format::alaw, false},
    {"i%d", "ri%dfa.o", G726Format::alaw, false},
    {"i%d", "ri%dfm.o", G726Format::ulaw, false},
};

// The recommendation's conformance sequences, bit for bit, through the A-law and mu-law paths.
TEST(G726, FirstCorePassesEveryConformanceSequence) {
  for (int bits = 2; bits <= 5; ++bits) {
    for (const Sequence& seq : kSequences) {
      std::string input = rated(seq.input, bits);
      std::string expected_name = rated(seq.expected, bits);
      std::vector<int> in = read_words("g726/" + input);
      std::vector<int> expected = read_words("g726/" + expected_name);
      ASSERT_FALSE(in.empty()) << input;
      ASSERT_EQ(in.size(), expected.size()) << expected_name;
      G726State s;
      // Each sequence needs a fresh state, since adaptation left over from another one would
      // change the codes. The law is selected after the reset, which leaves the state on uniform
      // PCM.
      voice::g726_reset(s, bits);
      voice::g726_select_format(s, seq.format);
      size_t wrong = 0, first = 0;
      for (size_t k = 0; k < in.size(); ++k) {
        int got = seq.encoder ? voice::encode_one(s, in[k]) : voice::decode_one(s, in[k]);
        // The right side of && runs on a mismatch only, so wrong counts mismatches and first keeps
        // the position of the earliest one.
        if (got != (expected[k] & 0xFF) && wrong++ == 0) first = k;
      }
      EXPECT_EQ(wrong, 0u) << input << " -> " << expected_name << ", first at " << first;
    }
  }
}

// Uniform PCM enters the same machinery by a shift of 2: the 16-bit expansion of the conformance
// input codes must give the conformance codes.
TEST(G726, UniformInputCodesLikeTheLawPaths) {
  for (int bits = 2; bits <= 5; ++bits) {
    for (const Sequence& seq : kSequences) {
      if (!seq.encoder) continue;
      std::vector<int> in = read_words(std::string("g726/") + seq.input);
      std::vector<int> expected = read_words("g726/" + rated(seq.expected, bits));
      const auto& expand = seq.format == G726Format::alaw ? voice::g_a2l_table : voice::g_u2l_table;
      // No format is selected here: after a reset the core takes uniform 16-bit PCM, which is the
      // path under test.
      G726State s;
      voice::g726_reset(s, bits);
      size_t wrong = 0;
      for (size_t k = 0; k < in.size(); ++k) {
        wrong += voice::encode_one(s, expand[in[k] & 0xFF]) != (expected[k] & 0xFF);
      }
      EXPECT_EQ(wrong, 0u) << seq.input << " at " << bits << " bits";
    }
  }
}

// Uniform output is the reconstructed signal limited to 14 bits and shifted by 2. The law paths
// compress the same signal and may then move it one PCM step (synchronous coding adjustment), so
// the uniform output, compressed, lies within one step of the conformance output.
TEST(G726, UniformOutputIsTheReconstructionOfTheLawPaths) {
  for (G726Format format : {G726Format::alaw, G726Format::ulaw}) {
    const auto& expand = format == G726Format::alaw ? voice::g_a2l_table : voice::g_u2l_table;
    // Sorted distinct output levels turn a value into its rank, so a difference of ranks is a
    // distance in PCM steps. Duplicates must go: mu-law has two codes for zero, which would
    // otherwise count as a step of their own.
    std::vector<int> levels(expand.begin(), expand.end());
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    auto rank = [&](int value) {
      return std::lower_bound(levels.begin(), levels.end(), value) - levels.begin();
    };
    const char* law = format == G726Format::alaw ? "fa" : "fm";
    for (int bits = 2; bits <= 5; ++bits) {
      std::vector<int> codes =
          read_words("g726/" + rated((std::string("rn%d") + law + ".i").c_str(), bits));
      std::vector<int> expected =
          read_words("g726/" + rated((std::string("rn%d") + law + ".o").c_str(), bits));
      G726State s;
      voice::g726_reset(s, bits);
      size_t far = 0, exact = 0;
      for (size_t k = 0; k < codes.size(); ++k) {
        int y = voice::decode_one(s, codes[k]);
        // A 14-bit value shifted by 2 is a multiple of 4 between -32768 and 32764, so the cast to
        // 16 bits below loses nothing.
        ASSERT_EQ(y % 4, 0);
        ASSERT_LE(std::abs(y), 32768);
        auto sample = static_cast<int16_t>(y);
        int ours = expand[format == G726Format::alaw ? voice::alaw_encode(sample)
                                                     : voice::ulaw_encode(sample)];
        int theirs = expand[expected[k] & 0xFF];
        far += std::abs(rank(ours) - rank(theirs)) > 1;
        exact += ours == theirs;
      }
      EXPECT_EQ(far, 0u) << law << bits;
      // More than nine in ten must match exactly; a constant error of one step would pass the
      // check on far alone.
      EXPECT_GT(exact, codes.size() * 9 / 10) << law << bits;
    }
  }
}

// The bit streams of RFC 3551 (first code word in the low bits of the first byte) and of the
// MSB-first AAL2 order, written out bit by bit.
std::vector<uint8_t> reference_pack(const std::vector<int>& codes, int bits, bool msb_first) {
  std::vector<uint8_t> out((codes.size() * bits + 7) / 8);
  for (size_t k = 0; k < codes.size(); ++k) {
    for (int j = 0; j < bits; ++j) {
      // Position of the bit in the whole stream. With 3 bits, code 2 covers positions 6 to 8 and
      // so crosses a byte border: in the low-bits-first order its two low bits land in bits 6 and
      // 7 of byte 0 and its top bit in bit 0 of byte 1.
      size_t pos = k * bits + j;
      int bit = msb_first ? (codes[k] >> (bits - 1 - j)) & 1 : (codes[k] >> j) & 1;
      out[pos / 8] |= static_cast<uint8_t>(bit << (msb_first ? 7 - pos % 8 : pos % 8));
    }
  }
  return out;
}

struct Packing {
  int type;
  int bits;
  bool msb_first;
};

constexpr Packing kPackings[] = {
    {VOICE_G726_16K, 2, false},    {VOICE_G726_24K, 3, false},    {VOICE_G726_32K, 4, false},
    {VOICE_G726_40K, 5, false},    {VOICE_G726_ASF_16K, 2, true}, {VOICE_G726_ASF_24K, 3, true},
    {VOICE_G726_ASF_32K, 4, true}, {VOICE_G726_ASF_40K, 5, true},
};

TEST(G726, FramesCarryTheCodeWordsInRtpAndAsfOrderByteForByte) {
  std::vector<int16_t> pcm = voicetest::speech_like(480);
  for (const Packing& p : kPackings) {
    alignas(4) uint8_t area[VOICE_G726_STATE_BYTES];
    auto* state = reinterpret_cast<voice_codec_state*>(area);
    ASSERT_EQ(voice_enc_reset(state, p.type), 0);
    // A bare core runs beside the frame encoder and supplies the expected codes. Both are reset
    // once, before the loop, so the comparison also shows that the frame encoder keeps its state
    // from one frame to the next.
    G726State s;
    voice::g726_reset(s, p.bits);
    size_t at = 0;
    // The sizes use up the 480 samples and are multiples of 16, so the payload is a whole number
    // of words at any width: 80 samples of 3 bits fill 15 words.
    for (int n : {160, 80, 240}) {
      uint16_t frame[VOICE_FRAME_MAX_WORDS];
      const int16_t* chunk = pcm.data() + at;
      at += n;
      ASSERT_EQ(voice_encode_frame(state, chunk, frame, static_cast<int16_t>(n)), 0);
      ASSERT_EQ(frame[1], n * p.bits / 16);
      std::vector<int> codes;
      for (int i = 0; i < n; ++i) codes.push_back(voice::encode_one(s, chunk[i]));
      const auto* payload = reinterpret_cast<const uint8_t*>(frame + 2);
      EXPECT_EQ(std::vector<uint8_t>(payload, payload + n * p.bits / 8),
                reference_pack(codes, p.bits, p.msb_first))
          << p.type << " n " << n;
    }
  }
}

// A loud first sample gives the 16 kbit/s code 1: where each packing puts it.
TEST(G726, FirstCodeWordPosition) {
  struct Case {
    int type;
    int byte;  // payload byte
    // Shift of the 2-bit code within that byte. Byte 1 with shift 6 is the top of the first 16-bit
    // word on a little-endian machine, so the third type fills words, not bytes, from the high
    // end.
    int shift;
  } cases[] = {{VOICE_G726_16K, 0, 0}, {VOICE_G726_ASF_16K, 0, 6}, {VOICE_G726_16K_ORG, 1, 6}};
  for (const Case& c : cases) {
    alignas(4) uint8_t area[VOICE_G726_STATE_BYTES];
    auto* state = reinterpret_cast<voice_codec_state*>(area);
    ASSERT_EQ(voice_enc_reset(state, c.type), 0);
    int16_t pcm[80] = {20000};
    uint16_t frame[VOICE_FRAME_MAX_WORDS];
    ASSERT_EQ(voice_encode_frame(state, pcm, frame, 80), 0);
    EXPECT_EQ(frame[1], 10);
    const auto* payload = reinterpret_cast<const uint8_t*>(frame + 2);
    EXPECT_EQ((payload[c.byte] >> c.shift) & 3, 1) << c.type;
  }
}

TEST(G726, RepackingRoundTripsAndRefusesPartialCodeWords) {
  for (int bits = 2; bits <= 5; ++bits) {
    // 60 bytes are 480 bits, which 2, 3, 4 and 5 all divide, so no width leaves a partial code
    // word.
    std::vector<uint8_t> buf(60);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> original = buf;
    ASSERT_EQ(voice::g726_rtp_to_asf_format(buf.data(), bits, 60), 0);
    // Without this, two functions that do nothing would pass the round trip.
    EXPECT_NE(buf, original) << bits;
    ASSERT_EQ(voice::g726_asf_to_rtp_format(buf.data(), bits, 60), 0);
    EXPECT_EQ(buf, original) << bits;
  }
  // 31 bytes are 248 bits, or 82 codes of 3 bits and 2 bits over, so they are refused; 30 bytes
  // hold exactly 80 codes.
  uint8_t buf[31] = {};
  EXPECT_EQ(voice::g726_rtp_to_asf_format(buf, 3, 31), -1);
  EXPECT_EQ(voice::g726_asf_to_rtp_format(buf, 3, 31), -1);
  EXPECT_EQ(voice::g726_rtp_to_asf_format(buf, 0, 30), -1);
  EXPECT_EQ(voice::g726_rtp_to_asf_format(buf, 3, 30), 0);
}

struct RoundTrip {
  int type;
  double min_snr_db;
};

// What the rates reach on a loud speech-like signal, with a margin.
constexpr RoundTrip kRoundTrips[] = {
    {VOICE_G726_16K, 13},     {VOICE_G726_24K, 19},     {VOICE_G726_32K, 27},
    {VOICE_G726_40K, 25},     {VOICE_G726_ASF_16K, 13}, {VOICE_G726_ASF_24K, 19},
    {VOICE_G726_ASF_32K, 27}, {VOICE_G726_ASF_40K, 25}, {VOICE_G726_16K_ORG, 11},
};

// Encoder and decoder have separate states that stay in step because the decoder gets each frame
// in the order it was made. Samples after the last whole frame are dropped, so the result can be
// shorter than the input.
std::vector<int16_t> round_trip(int type, const std::vector<int16_t>& pcm, int n) {
  alignas(4) uint8_t enc[VOICE_G726_STATE_BYTES], dec[VOICE_G726_STATE_BYTES];
  auto* es = reinterpret_cast<voice_codec_state*>(enc);
  auto* ds = reinterpret_cast<voice_codec_state*>(dec);
  EXPECT_EQ(voice_enc_reset(es, type), 0);
  EXPECT_EQ(voice_dec_reset(ds, type), 0);
  std::vector<int16_t> out;
  for (size_t at = 0; at + n <= pcm.size(); at += n) {
    uint16_t frame[VOICE_FRAME_MAX_WORDS];
    EXPECT_EQ(voice_encode_frame(es, pcm.data() + at, frame, static_cast<int16_t>(n)), 0);
    int16_t samples[488];
    int16_t got = 0;
    EXPECT_EQ(voice_decode_frame(ds, frame, samples, &got), 0);
    EXPECT_EQ(got, n);
    out.insert(out.end(), samples, samples + got);
  }
  return out;
}

TEST(G726, RoundTripsReachASensibleSnrAndSilenceStaysSilent) {
  std::vector<int16_t> speech = voicetest::speech_like(16000, 12000.0);
  std::vector<int16_t> silence(960);
  for (const RoundTrip& r : kRoundTrips) {
    EXPECT_GT(voicetest::snr_db(speech, round_trip(r.type, speech, 160)), r.min_snr_db) << r.type;
    // The 960 zeros make two frames, so the second starts from an adapted state. The output need
    // not be exactly zero; up to 16 is tolerated.
    std::vector<int16_t> quiet = round_trip(r.type, silence, 480);
    int loudest = 0;
    for (int16_t v : quiet) loudest = std::max(loudest, std::abs(int{v}));
    EXPECT_LE(loudest, 16) << r.type;
  }
}

// Full-scale input of either sign saturates instead of wrapping to the other sign.
TEST(G726, SecondCoreSaturatesInBothDirections) {
  for (int16_t level : {int16_t{-32768}, int16_t{32767}}) {
    std::vector<int16_t> pcm(960, level);
    std::vector<int16_t> out = round_trip(VOICE_G726_16K_ORG, pcm, 480);
    for (size_t i = 0; i < out.size(); ++i) {
      // Zero is allowed for either sign, since the decoder may need some samples to adapt to the
      // sudden level.
      ASSERT_TRUE(level < 0 ? out[i] <= 0 : out[i] >= 0) << level << " at " << i << ": " << out[i];
    }
    // The sign check alone would accept an output of zeros, so the last sample must also have come
    // close to full scale.
    EXPECT_GT(std::abs(int{out.back()}), 30000) << level;
  }
}

}  // namespace
