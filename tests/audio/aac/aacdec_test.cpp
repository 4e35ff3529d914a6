/*
 * Runs the AAC decoder wrapper through its public calls. Input is either hand-built headers with
 * filler, which fix the exact cursor moves of the header search, or streams the encoder wrapper
 * has just made from tones. Decoding takes two calls in order: the search sets the cursor on a
 * frame and stores its length, or -1, in sync_len; the frame call then decodes there and advances
 * the cursor. Pointer and byte count change together, so the tests keep checking one against the
 * other. SBR registration lies outside any one decoder context and is state the tests share.
 */
#include "audio/aac/qv_aacdec.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/audio/aac/aac_test_support.h"

namespace {

using aactest::decode_with_wrapper;
using aactest::enc_config;
using aactest::encode_with_wrapper;
using aactest::frame_bytes;
using aactest::Stream;
using aactest::tones;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A repeated registration returns -16, so the check for 0 in SetUp holds just when no SBR decoder
// module is registered as a test begins. Tests have to start from that state, for example by
// running each in its own process.
class AacDecoder : public ::testing::Test {
 protected:
  // The adapter registers the decoder's SBR module at install; so do these tests.
  void SetUp() override { ASSERT_EQ(qv_aacdec_register_mod(qv_aac_sbrdec_get_handle()), 0); }
};

// Left channel a tone, right channel silent: planar output puts all the energy in the first
// block of every frame.
std::vector<int16_t> left_only(int rate, int samples_per_channel) {
  auto pcm = tones(rate, 2, samples_per_channel, {700.0});
  // Samples are interleaved, left at even and right at odd indexes, so clearing 1, 3, 5 and so on
  // silences the right channel.
  for (size_t i = 1; i < pcm.size(); i += 2) pcm[i] = 0;
  return pcm;
}

double energy(const std::vector<int16_t>& v) {
  // Summed in double because two full-scale squares of 2^30 each would already overflow an int.
  double e = 0;
  for (int16_t s : v) e += static_cast<double>(s) * s;
  return e;
}

TEST_F(AacDecoder, CreationAndReservedCalls) {
  // The expected text has 62 characters; with its terminator it takes 63 of these 64 bytes.
  char version[64];
  EXPECT_EQ(qv_aacdec_get_version(version), 0);
  EXPECT_STREQ(version, "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:02:53]");
  EXPECT_EQ(qv_aacdec_get_version(nullptr), -2);
  const int32_t expected_transport[] = {TT_MP4_ADTS, TT_MP4_LOAS, TT_MP4_LATM_MCP1};
  for (int32_t t = 0; t < 3; ++t) {
    aacdec_context* ctx = qv_aacdec_init_decoder(t);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->transport, expected_transport[t]);
    EXPECT_EQ(ctx->sync_len, 0);
    EXPECT_EQ(ctx->eos_flag, 0);
    qv_aacdec_free_decoder(ctx);
  }
  CaptureStderr();
  EXPECT_EQ(qv_aacdec_init_decoder(3), nullptr);
  EXPECT_EQ(qv_aacdec_set_raw_mode(), -1);
  const std::string err = GetCapturedStderr();
  // The check stops at "[Line]:" because the number after it changes whenever the wrapper's source
  // is edited.
  EXPECT_THAT(err, HasSubstr("[Func]:aacdec_get_transport_type [Line]:"));
  EXPECT_THAT(err, HasSubstr("[Info]:Enter enTranType err(3)!\n"));
  EXPECT_THAT(err, HasSubstr("[Info]:Reserved API, unused now.\n"));
  qv_aacdec_free_decoder(nullptr);
}

// Builds a 7-byte ADTS header whose 13-bit frame length, header included, is spread over bytes 3
// to 5: the top 2 bits, the middle 8 and the low 3. For 300 these are 0, 37 and 4, so bytes 4 and
// 5 become 0x25 and 0x9F, and 37 * 8 + 4 gives 300 again.
std::vector<uint8_t> adts_header(int length) {
  return {0xFF,
          0xF1,
          0x50,
          static_cast<uint8_t>(0x80 | ((length >> 11) & 3)),
          static_cast<uint8_t>((length >> 3) & 0xFF),
          static_cast<uint8_t>((length & 7) << 5 | 0x1F),
          0xFC};
}

// The 13-bit length here counts what follows the 3 header bytes, unlike the ADTS one. For 400
// (0x190) the header is 56 E1 90 and the search reports 403.
std::vector<uint8_t> loas_header(int mux_length) {
  return {0x56, static_cast<uint8_t>(0xE0 | ((mux_length >> 8) & 0x1F)),
          static_cast<uint8_t>(mux_length & 0xFF)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// 0x11 can start neither an ADTS sync (0xFF) nor a LOAS sync (0x56), so filler never adds a header
// of its own.
std::vector<uint8_t> filler(size_t n) { return std::vector<uint8_t>(n, 0x11); }

// Six bytes already hold the whole ADTS length field but not the whole 7-byte header, which lets a
// case show that the search waits for byte seven.
std::vector<uint8_t> first_six(std::vector<uint8_t> v) {
  v.resize(6);
  return v;
}

TEST_F(AacDecoder, HeaderSearch) {
  struct Case {
    const char* name;
    int32_t transport;
    std::vector<uint8_t> bytes;
    int32_t result;
    int32_t moved;  // bytes the position advanced
  };
  // Accepted lengths run from 7 to 1536, header included. A header of length 6 is passed over: its
  // 7 bytes and 3 of filler make the advance of 10. With 1537 there are 1543 bytes present, so the
  // limit rejects it, not a shortage. LOAS 1534 fails the same way, as 1534 + 3 is 1537. Under the
  // ADTS rule the loas_in_adts bytes have 0x20 at index 4, and 0x20 * 8 gives 256. The two
  // not_all_buffered cases are one byte short: 299 of 300, and 402 of 403.
  const Case cases[] = {
      {"adts_at_start", 0, cat({adts_header(300), filler(300)}), 300, 0},
      {"adts_after_garbage", 0, cat({filler(5), adts_header(300), filler(300)}), 300, 5},
      {"length_6_skipped", 0, cat({adts_header(6), filler(3), adts_header(200), filler(200)}), 200,
       10},
      {"length_1537_skipped", 0, cat({adts_header(1537), adts_header(1536), filler(1536)}), 1536,
       7},
      {"length_7_kept", 0, cat({adts_header(7), filler(9)}), 7, 0},
      {"six_bytes", 0, filler(6), -1, 0},
      {"no_header", 0, filler(10), -1, 9},
      {"header_in_last_six", 0, cat({filler(5), first_six(adts_header(300))}), -1, 5},
      {"rejected_leaving_six", 0, cat({adts_header(6)}), -1, 0},
      // An LOAS sync in an ADTS stream is measured by the ADTS rule.
      {"loas_in_adts", 0, cat({loas_header(400), {0x00, 0x20, 0x00, 0x00}, filler(260)}), 256, 0},
      {"loas", 1, cat({filler(2), loas_header(400), filler(400)}), 403, 2},
      {"loas_too_long", 1, cat({loas_header(1534), loas_header(100), filler(100)}), 103, 3},
      // A frame not all buffered yet waits on its header for the rest.
      {"adts_not_all_buffered", 0, cat({adts_header(300), filler(292)}), -1, 0},
      {"loas_not_all_buffered", 1, cat({filler(3), loas_header(400), filler(399)}), -1, 3},
      {"latm_takes_all", 2, filler(25), 25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aacdec_context* ctx = qv_aacdec_init_decoder(c.transport);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> bytes = c.bytes;
    uint8_t* p = bytes.data();
    int32_t n = static_cast<int32_t>(bytes.size());
    EXPECT_EQ(qv_aacdec_find_sync_header(ctx, &p, &n), c.result);
    EXPECT_EQ(p - bytes.data(), c.moved);
    // The count must fall by exactly what the pointer gained, even when the search fails after
    // skipping garbage.
    EXPECT_EQ(n, static_cast<int32_t>(bytes.size()) - c.moved);
    EXPECT_EQ(ctx->sync_len, c.result);
    qv_aacdec_free_decoder(ctx);
  }
  aacdec_context* ctx = qv_aacdec_init_decoder(0);
  uint8_t* p = nullptr;
  int32_t n = 10;
  EXPECT_EQ(qv_aacdec_find_sync_header(nullptr, &p, &n), -2);
  EXPECT_EQ(qv_aacdec_find_sync_header(ctx, nullptr, &n), -2);
  EXPECT_EQ(qv_aacdec_find_sync_header(ctx, &p, nullptr), -2);
  // Here the pointer variable exists but holds null. That counts as nothing found (-1, also stored
  // in sync_len), while a missing argument gives -2.
  EXPECT_EQ(qv_aacdec_find_sync_header(ctx, &p, &n), -1);
  EXPECT_EQ(ctx->sync_len, -1);
  qv_aacdec_free_decoder(ctx);
}

// Every transport decodes into planar stereo: one block per channel, left first.
TEST_F(AacDecoder, DecodesEveryTransportIntoPlanarStereo) {
  // The samples column counts both channels: 2 * 1024 for LC, 2 * 512 for LD and ELD, 2 * 2048 for
  // HE. The HE row is why the SBR encoder module is registered before the loop.
  const struct {
    const char* name;
    qv_aacenc_config config;
    int32_t samples;
  } cases[] = {
      {"adts_lc", enc_config(QV_AACLC, 48000, 2, 96000, QV_AAC_TRANSPORT_TYPE_ADTS), 2048},
      {"loas_lc", enc_config(QV_AACLC, 48000, 2, 96000, QV_AAC_TRANSPORT_TYPE_LOAS), 2048},
      {"latm_lc", enc_config(QV_AACLC, 48000, 2, 96000, QV_AAC_TRANSPORT_TYPE_LATM), 2048},
      {"loas_ld", enc_config(QV_AACLD, 48000, 2, 128000, QV_AAC_TRANSPORT_TYPE_LOAS), 1024},
      {"latm_eld", enc_config(QV_AACELD, 48000, 2, 256000, QV_AAC_TRANSPORT_TYPE_LATM), 1024},
      {"adts_he", enc_config(QV_EAAC, 48000, 2, 64000, QV_AAC_TRANSPORT_TYPE_ADTS), 4096},
  };
  ASSERT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pcm = left_only(48000, 2048 * 12);
    const Stream s = encode_with_wrapper(c.config, pcm);
    ASSERT_FALSE(s.frames.empty());
    const auto d = decode_with_wrapper(s.bytes, c.config.trans_type);
    EXPECT_EQ(d.results.size(), s.frames.size());
    EXPECT_THAT(d.results, ::testing::Each(0));
    EXPECT_EQ(d.last.chn_num, 2);
    EXPECT_EQ(d.last.samples, c.samples);
    EXPECT_EQ(d.last.sample_rate, 48000);
    EXPECT_EQ(d.last.bits_per_sample, 16);
    ASSERT_EQ(d.pcm.size(), 2u);
    EXPECT_EQ(d.pcm[0].size(), pcm.size() / 2);
    // The added 1.0 covers a right block of exact zeros: the left one must then still exceed an
    // energy of 1000, so two silent blocks fail.
    EXPECT_GT(energy(d.pcm[0]), 1000.0 * (energy(d.pcm[1]) + 1.0)) << "left block first";
  }
}

TEST_F(AacDecoder, LatmPresentsWhatWasNotConsumedAgain) {
  const auto pcm = tones(48000, 2, 1024 * 3, {440.0, 660.0});
  const Stream s = encode_with_wrapper(enc_config(QV_AACLC, 48000, 2, 96000, 2), pcm);
  ASSERT_EQ(s.frames.size(), 3u);
  aacdec_context* ctx = qv_aacdec_init_decoder(QV_AAC_TRANSPORT_TYPE_LATM);
  std::vector<uint8_t> bytes = s.bytes;
  uint8_t* p = bytes.data();
  int32_t n = static_cast<int32_t>(bytes.size());
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  size_t consumed = 0;
  for (size_t i = 0; i < 3; ++i) {
    // LATM carries no frame length to search by, so the result is all that remains. For frames of
    // a, b and c bytes the three searches give a + b + c, then b + c, then c, while each decode
    // consumes one frame.
    ASSERT_EQ(qv_aacdec_find_sync_header(ctx, &p, &n),
              static_cast<int32_t>(bytes.size() - consumed));
    ASSERT_EQ(qv_aacdec_frame(ctx, &p, &n, out.data()), 0);
    consumed += s.frames[i];
    EXPECT_EQ(p - bytes.data(), static_cast<long>(consumed)) << "moved by frame " << i << " only";
    EXPECT_EQ(n, static_cast<int32_t>(bytes.size() - consumed));
  }
  qv_aacdec_free_decoder(ctx);
}

// A frame the library could not decode is reported as such, never as a decoded frame (its output
// buffer holds nothing of it); the stream then recovers.
TEST_F(AacDecoder, UndecodableFrameIsReportedNotStale) {
  const auto pcm = tones(48000, 2, 1024 * 8, {440.0, 660.0});
  const Stream s = encode_with_wrapper(enc_config(QV_AACLC, 48000, 2, 96000), pcm);
  ASSERT_EQ(s.frames.size(), 8u);
  aacdec_context* ctx = qv_aacdec_init_decoder(QV_AAC_TRANSPORT_TYPE_ADTS);
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  // Hands over one buffer per call, with nothing carried over from the previous one. A search that
  // finds no whole frame gives -100, apart from the 0 of a decoded frame.
  auto feed = [&](std::vector<uint8_t> bytes) {
    uint8_t* p = bytes.data();
    int32_t n = static_cast<int32_t>(bytes.size());
    if (qv_aacdec_find_sync_header(ctx, &p, &n) <= 0) return -100;
    return qv_aacdec_frame(ctx, &p, &n, out.data());
  };
  EXPECT_EQ(feed(frame_bytes(s, 0)), 0);
  EXPECT_EQ(feed(frame_bytes(s, 1)), 0);
  // Frame 2 cut short: only its first half arrives before the stream goes on.
  std::vector<uint8_t> cut = frame_bytes(s, 2);
  // The header still states the full length, so half the bytes fall short of it and the search
  // does not accept the frame.
  cut.resize(cut.size() / 2);
  const int32_t r = feed(cut);
  EXPECT_NE(r, 0);
  EXPECT_FALSE(IS_OUTPUT_VALID(static_cast<AAC_DECODER_ERROR>(r))) << std::hex << r;
  int good_after = 0;
  for (size_t i = 3; i < 8; ++i) good_after += feed(frame_bytes(s, i)) == 0;
  // Five frames follow the cut one; up to two may be lost while the decoder recovers.
  EXPECT_GE(good_after, 3);
  qv_aacdec_free_decoder(ctx);
}

TEST_F(AacDecoder, FrameRefusesWithoutSearchOrInput) {
  aacdec_context* ctx = qv_aacdec_init_decoder(QV_AAC_TRANSPORT_TYPE_ADTS);
  std::vector<uint8_t> bytes = filler(10);
  uint8_t* p = bytes.data();
  int32_t n = 10;
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  EXPECT_EQ(qv_aacdec_frame(nullptr, &p, &n, out.data()), -2);
  EXPECT_EQ(qv_aacdec_frame(ctx, &p, &n, nullptr), -2);
  int32_t zero = 0;
  EXPECT_EQ(qv_aacdec_frame(ctx, &p, &zero, out.data()), -1);
  EXPECT_EQ(qv_aacdec_find_sync_header(ctx, &p, &n), -1);
  // Taken after the search, which moves the cursor through the filler even though it fails. The
  // refused decode must then leave it where the search put it.
  uint8_t* at = p;
  EXPECT_EQ(qv_aacdec_frame(ctx, &p, &n, out.data()), -1) << "no header was found";
  EXPECT_EQ(p, at);
  qv_aacdec_free_decoder(ctx);
}

TEST_F(AacDecoder, FrameInformationEosAndFlush) {
  const auto pcm = tones(44100, 1, 1024 * 4, {440.0});
  const Stream s = encode_with_wrapper(enc_config(QV_AACLC, 44100, 1, 64000), pcm);
  aacdec_context* ctx = qv_aacdec_init_decoder(QV_AAC_TRANSPORT_TYPE_ADTS);
  qv_aacdec_frame_info info;
  EXPECT_EQ(qv_aacdec_get_last_frame_info(nullptr, &info), -2);
  EXPECT_EQ(qv_aacdec_get_last_frame_info(ctx, nullptr), -2);
  std::vector<uint8_t> bytes = s.bytes;
  uint8_t* p = bytes.data();
  int32_t n = static_cast<int32_t>(bytes.size());
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  ASSERT_GT(qv_aacdec_find_sync_header(ctx, &p, &n), 0);
  ASSERT_EQ(qv_aacdec_frame(ctx, &p, &n, out.data()), 0);
  // A non-zero fill makes any field the call leaves unwritten show up, the two reserved zeros
  // included.
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(qv_aacdec_get_last_frame_info(ctx, &info), 0);
  EXPECT_EQ(info.chn_num, 1);
  EXPECT_EQ(info.samples, 1024);
  EXPECT_EQ(info.sample_rate, 44100);
  EXPECT_EQ(info.aac_sample_rate, 44100);
  EXPECT_EQ(info.bits_per_sample, 16);
  EXPECT_EQ(info.profile, 1) << "AAC LC";
  EXPECT_EQ(info.reserved[0], 0);
  EXPECT_EQ(info.reserved[1], 0);

  EXPECT_EQ(qv_aacdec_set_eos_flag(nullptr, 1), -2);
  EXPECT_EQ(qv_aacdec_set_eos_flag(ctx, 1), 0);
  ASSERT_GT(qv_aacdec_find_sync_header(ctx, &p, &n), 0);
  // With the flag set this call still succeeds and clears it. The next search and decode go on in
  // the same context, so the flush must leave the decoder usable without a new init.
  EXPECT_EQ(qv_aacdec_frame(ctx, &p, &n, out.data()), 0);
  EXPECT_EQ(ctx->eos_flag, 0) << "the flush re-armed the decoder";
  ASSERT_GT(qv_aacdec_find_sync_header(ctx, &p, &n), 0);
  EXPECT_EQ(qv_aacdec_frame(ctx, &p, &n, out.data()), 0) << "a new stream decodes";

  EXPECT_EQ(qv_aacdec_flush_codec(ctx), 0);
  EXPECT_EQ(qv_aacdec_flush_codec(nullptr), -2);
  qv_aacdec_free_decoder(ctx);
}

// A LATM stream cut anywhere inside a frame: the cursor never leaves the caller's buffer and the
// bytes left always count from the cursor to the buffer's end.
TEST_F(AacDecoder, LatmCutAnywhereKeepsTheCursorInTheBuffer) {
  const auto pcm = tones(48000, 2, 1024 * 3, {440.0, 660.0});
  const Stream s = encode_with_wrapper(enc_config(QV_AACLC, 48000, 2, 96000, 2), pcm);
  ASSERT_EQ(s.frames.size(), 3u);
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  for (size_t cut = 1; cut < s.frames[0] + s.frames[1]; ++cut) {
    SCOPED_TRACE(cut);
    aacdec_context* ctx = qv_aacdec_init_decoder(QV_AAC_TRANSPORT_TYPE_LATM);
    std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.begin() + static_cast<long>(cut));
    uint8_t* p = bytes.data();
    int32_t n = static_cast<int32_t>(bytes.size());
    // The decode result is ignored because a cut frame may fail. What counts is where the cursor
    // ends up, and the four rounds bound the loop should a call consume nothing.
    for (int round = 0; round < 4 && qv_aacdec_find_sync_header(ctx, &p, &n) > 0; ++round) {
      qv_aacdec_frame(ctx, &p, &n, out.data());
      ASSERT_GE(p, bytes.data());
      ASSERT_LE(p, bytes.data() + bytes.size());
      ASSERT_EQ(n, bytes.data() + bytes.size() - p);
    }
    qv_aacdec_free_decoder(ctx);
  }
}

// Pieces of every size, as a sender hands them to a stream-mode channel: every frame of every
// transport decodes, whether the buffered bytes end inside a header, inside a frame or at its end.
TEST_F(AacDecoder, StreamModeDecodesEveryFrameAtEveryPieceSize) {
  ASSERT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 0);
  const auto pcm = tones(48000, 2, 1024 * 10, {440.0, 660.0});
  for (int32_t transport : {0, 1, 2}) {
    const Stream s = encode_with_wrapper(enc_config(QV_AACLC, 48000, 2, 96000, transport), pcm);
    ASSERT_EQ(s.frames.size(), 10u);
    const size_t largest = *std::max_element(s.frames.begin(), s.frames.end());
    std::vector<size_t> pieces;
    // Going past twice the largest frame covers pieces that end inside a header, inside a frame
    // and beyond one or two whole frames. 4096 and the full stream add large single deliveries.
    for (size_t k = 1; k <= 2 * largest + 1; ++k) pieces.push_back(k);
    pieces.insert(pieces.end(), {4096, s.bytes.size()});
    for (size_t piece : pieces) {
      SCOPED_TRACE(::testing::Message() << "transport " << transport << " piece " << piece);
      const auto r = aactest::decode_in_stream_mode(s.bytes, transport, piece);
      ASSERT_TRUE(r.cursor_in_buffer);
      ASSERT_EQ(r.frames_decoded, 10);
    }
  }
}

// Runs search and decode over a heap copy of exactly the given bytes until no header is left;
// returns the frames decoded, or -1 when a call left the cursor outside the bytes.
int decode_exact(const std::vector<uint8_t>& input, int32_t transport) {
  aacdec_context* ctx = qv_aacdec_init_decoder(transport);
  // Allocated at exactly the input's size, so a memory checker can notice an access even one byte
  // past the end, which spare capacity in a larger buffer could hide.
  auto bytes = std::make_unique<uint8_t[]>(input.size());
  std::copy(input.begin(), input.end(), bytes.get());
  uint8_t* const end = bytes.get() + input.size();
  uint8_t* p = bytes.get();
  int32_t n = static_cast<int32_t>(input.size());
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  int decoded = 0;
  // The 64 rounds end the loop even if a decode keeps failing without moving the cursor.
  for (int round = 0; round < 64 && qv_aacdec_find_sync_header(ctx, &p, &n) > 0; ++round) {
    decoded += qv_aacdec_frame(ctx, &p, &n, out.data()) == 0;
    if (p < bytes.get() || p > end || n != end - p) {
      decoded = -1;
      break;
    }
  }
  qv_aacdec_free_decoder(ctx);
  return decoded;
}

// Malformed and truncated input in every transport: nothing is read or written outside the
// caller's bytes, the cursor stays inside them, and a frame cut short is never taken for whole.
TEST_F(AacDecoder, MalformedAndTruncatedInputIsHandledSafely) {
  ASSERT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 0);
  const auto pcm = tones(48000, 2, 2048 * 2, {440.0, 660.0});
  struct Format {
    const char* name;
    int32_t type;
    int32_t bit_rate;
  };
  const Format formats[] = {
      {"lc", QV_AACLC, 96000}, {"he", QV_EAAC, 64000}, {"eld", QV_AACELD, 256000}};
  for (int32_t transport : {0, 1, 2}) {
    SCOPED_TRACE(::testing::Message() << "transport " << transport);
    // Both header_garbage rows are complete by their own length, 7 + 57 and 3 + 61 bytes, so in
    // the matching transport the search accepts them and the garbage reaches the decoder. In
    // all_ones the ADTS length field reads 8191, beyond the 1536 limit. Each row also runs in the
    // transports it was not built for.
    const struct {
      const char* name;
      std::vector<uint8_t> bytes;
    } fixed[] = {
        {"latm_two_bytes", {0x56, 0x00, 0x00}},
        {"one_byte", {0xFF}},
        {"adts_sync_only", {0xFF, 0xF1}},
        {"adts_header_garbage", cat({adts_header(64), std::vector<uint8_t>(57, 0xA5)})},
        {"loas_header_garbage", cat({loas_header(61), std::vector<uint8_t>(61, 0x5A)})},
        {"all_ones", std::vector<uint8_t>(700, 0xFF)},
        {"all_zero", std::vector<uint8_t>(700, 0x00)},
    };
    for (const auto& c : fixed) {
      SCOPED_TRACE(c.name);
      EXPECT_GE(decode_exact(c.bytes, transport), 0);
    }
    for (const Format& f : formats) {
      if (f.type == QV_AACELD && transport == 0) continue;  // ELD has no ADTS form
      SCOPED_TRACE(f.name);
      const Stream s =
          encode_with_wrapper(enc_config(f.type, 48000, 2, f.bit_rate, transport), pcm);
      ASSERT_GE(s.frames.size(), 2u);
      const std::vector<uint8_t> one = frame_bytes(s, 0);
      // The small cuts lie around the 3-byte LOAS and 7-byte ADTS headers; the last one lacks a
      // single byte.
      for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{6}, size_t{7}, size_t{8},
                         one.size() / 2, one.size() - 1}) {
        SCOPED_TRACE(::testing::Message() << "cut " << cut);
        const std::vector<uint8_t> head(one.begin(), one.begin() + static_cast<long>(cut));
        // LATM has no length of its own to tell a cut frame by; it must not decode past its end.
        if (transport == 2) {
          EXPECT_GE(decode_exact(head, transport), 0);
        } else {
          EXPECT_EQ(decode_exact(head, transport), 0);
        }
      }
      // A step of 7 shares no factor with 8, so the flips reach all eight bit positions: bit 0 of
      // byte 0, then bit 7 of byte 0, then bit 6 of byte 1. A damaged frame may still decode, so
      // the check is just that the result is not -1.
      for (size_t flip = 0; flip < one.size() * 8; flip += 7) {
        std::vector<uint8_t> bad = one;
        bad[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
        ASSERT_GE(decode_exact(bad, transport), 0) << "bit " << flip;
      }
    }
  }
}

// A plain TEST, since the fixture's SetUp would already have made the registration whose first
// result is checked here.
TEST(AacDecoderModule, RegistersTheSbrModuleOnce) {
  EXPECT_EQ(qv_aacdec_register_mod(nullptr), -2);
  EXPECT_EQ(qv_aacdec_register_mod(qv_aac_sbrdec_get_handle()), 0);
  CaptureStderr();
  EXPECT_EQ(qv_aacdec_register_mod(qv_aac_sbrdec_get_handle()), -16);
  EXPECT_EQ(GetCapturedStderr(), "module: SBRDEC has registered or into dlopen!\n");
}

}  // namespace
