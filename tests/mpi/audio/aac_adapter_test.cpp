// AAC as a registry row: the encoder operations against the decoder wrapper, the decoder row in
// a stream-mode channel against the decoder wrapper and on to the speaker, and the install and
// removal rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/aac/aac_adapter.h"
#include "audio/aac/aac_test_support.h"
#include "mpi/audio/adec_support.h"
#include "mpi/audio/ao_support.h"
#include "qv_aac.h"

extern "C" {
// The decoder table, as far as a test needs to take one entry away.
struct aac_dec_lib_head {
  int32_t use_count;
  void* lib;
  void* get_version;
  // Tests write to this entry of the real table, so the members before it must keep the sizes and
  // order of that table's start.
  aacdec_context* (*init_decoder)(int32_t);
};
extern aac_dec_lib_head aac_dec_lib_table;
}

namespace {

using namespace qvtest;

constexpr qv_err_code kAencIllegal = static_cast<qv_err_code>(0xA0178007u);
constexpr qv_err_code kAencNull = static_cast<qv_err_code>(0xA017800Au);
// The encoder's answer when it took a frame but has no packet to give yet; the encode helpers
// accept it and go on.
constexpr int32_t kNoOutput = static_cast<int32_t>(0xFCFCFCFCu);
constexpr int kPoints = 1024;

// A legal base for the tests to change: 96000 bit/s lies within the 48000 to 320000 that stereo
// AAC-LC at 48 kHz allows. If it became illegal, the refusal tests would pass for the wrong
// reason.
qv_aenc_attr_aac demo_attr() {
  return {QV_AACLC,
          96000,
          48000,
          QV_AUDIO_BIT_WIDTH_16,
          QV_AUDIO_SOUND_MODE_STEREO,
          QV_AAC_TRANSPORT_TYPE_ADTS,
          0,
          0};
}

qv_aenc_encoder enc_row() {
  qv_aenc_encoder row{};
  // The fill functions answer with a positive value on success, not 0.
  EXPECT_GT(aac::fill_encoder_row(row), 0);
  return row;
}

qv_adec_decoder dec_row() {
  qv_adec_decoder row{};
  EXPECT_GT(aac::fill_decoder_row(row), 0);
  return row;
}

// Planar tone blocks of one frame: 1 kHz left, 500 Hz right.
struct Blocks {
  std::vector<int16_t> left, right;
  // The frame points into the two vectors, so a Blocks must outlive any use of its frame. A copy's
  // frame would still point at the samples of the original.
  qv_audio_frame frame{};
  // right takes its size from left, which works because left is declared first and so is built
  // first.
  Blocks(int k, int points = kPoints) : left(static_cast<size_t>(points)), right(left.size()) {
    for (int i = 0; i < points; ++i) {
      // Time runs on from block to block: block 1 starts at sample 1024. The blocks of consecutive
      // k therefore join into one unbroken sine, without clicks that would spread power to other
      // frequencies.
      double t = static_cast<double>(k * points + i) / 48000.0;
      left[static_cast<size_t>(i)] =
          static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * t)));
      right[static_cast<size_t>(i)] =
          static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 500 * t)));
    }
    frame.bit_width = QV_AUDIO_BIT_WIDTH_16;
    frame.snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
    frame.virt_addr[0] = left.data();
    frame.virt_addr[1] = right.data();
    // The length is in bytes of one channel's block, not of both: 1024 samples give 2048.
    frame.len = static_cast<uint32_t>(points * 2);
  }
};

// Encodes `frames` tone frames through the encoder row; every answer is 0 or "no output".
std::vector<uint8_t> encode_through_row(int frames) {
  qv_aenc_encoder row = enc_row();
  qv_aenc_attr_aac attr = demo_attr();
  void* enc = nullptr;
  EXPECT_EQ(row.open_encoder(&attr, &enc, 0), 0);
  std::vector<uint8_t> stream;
  for (int k = 0; k < frames; ++k) {
    Blocks b(k);
    uint8_t out[QV_AACENC_MAX_OUT_BYTES];
    uint32_t len = 0;
    int32_t r = row.encode_frm(enc, &b.frame, out, &len);
    EXPECT_TRUE(r == 0 || r == kNoOutput) << r;
    // Without output there is no packet to check, so the header checks below apply only to real
    // ones.
    if (r != 0) continue;
    EXPECT_GT(len, 0u);
    EXPECT_LE(len, static_cast<uint32_t>(QV_AACENC_MAX_OUT_BYTES));
    // An ADTS packet starts with twelve set bits. The rate index lies in bits 2 to 5 of the third
    // byte, where 3 stands for 48 kHz. The channel configuration is split: its high bit is the
    // lowest bit of the third byte, its other two are the top bits of the fourth.
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1] & 0xF0, 0xF0);
    EXPECT_EQ((out[2] >> 2) & 0xF, 3);                  // 48 kHz
    EXPECT_EQ(((out[2] & 1) << 2) | (out[3] >> 6), 2);  // two channels
    stream.insert(stream.end(), out, out + len);
  }
  EXPECT_EQ(row.close_encoder(enc), 0);
  return stream;
}

// Encodes `frames` tone frames of `points` samples per channel with a new encoder of attr; every
// answer must be 0 or "no output".
std::vector<uint8_t> encode_frames(const qv_aenc_attr_aac& attr, int frames, int points) {
  qv_aenc_encoder row = enc_row();
  void* enc = nullptr;
  EXPECT_EQ(row.open_encoder(&attr, &enc, 0), 0);
  std::vector<uint8_t> stream;
  for (int k = 0; k < frames; ++k) {
    Blocks b(k, points);
    uint8_t out[QV_AACENC_MAX_OUT_BYTES];
    uint32_t len = 0;
    const int32_t r = row.encode_frm(enc, &b.frame, out, &len);
    EXPECT_TRUE(r == 0 || r == kNoOutput) << r;
    if (r == 0) stream.insert(stream.end(), out, out + len);
  }
  EXPECT_EQ(row.close_encoder(enc), 0);
  return stream;
}

// Correlates the samples with a cosine and a sine of the frequency, so the phase of the tone does
// not matter. Dividing by the squared length makes results of different lengths comparable: a sine
// of amplitude 8000 gives about 8000 * 8000 / 4 = 16 million. The sample rate is fixed at 48 kHz.
double tone_power(const std::vector<int16_t>& x, double freq) {
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    re += x[i] * std::cos(2 * M_PI * freq * static_cast<double>(i) / 48000.0);
    im += x[i] * std::sin(2 * M_PI * freq * static_cast<double>(i) / 48000.0);
  }
  return (re * re + im * im) / static_cast<double>(x.size() * x.size());
}

// Installs both rows on top of the decoder test setup and removes them before that setup is taken
// down. Removal must answer 0, so a test has to destroy its decoder channels and leave both rows
// installed when it ends.
class AacAdapter : public AdecTest {
 protected:
  void SetUp() override {
    AdecTest::SetUp();
    ASSERT_EQ(wz_mpi_aenc_aac_init(), 0);
    ASSERT_EQ(wz_mpi_adec_aac_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(wz_mpi_adec_aac_deinit(), 0);
    EXPECT_EQ(wz_mpi_aenc_aac_deinit(), 0);
    AdecTest::TearDown();
  }
};

TEST_F(AacAdapter, EncoderRowMakesAdtsThatDecodesToBothTones) {
  std::vector<uint8_t> stream = encode_through_row(40);
  aactest::WrapperDecoded d = aactest::decode_with_wrapper(stream, QV_AAC_TRANSPORT_TYPE_ADTS);
  ASSERT_EQ(d.pcm.size(), 2u);
  ASSERT_GT(d.pcm[0].size(), 20u * kPoints);
  // Only the last 16 frames are measured, which leaves out the start of the stream, where the
  // codec has not settled. The size check above makes sure the iterator stays inside the vector.
  std::vector<int16_t> l(d.pcm[0].end() - 16 * kPoints, d.pcm[0].end());
  std::vector<int16_t> r(d.pcm[1].end() - 16 * kPoints, d.pcm[1].end());
  // Each channel must hold its own tone at 100 times the power (20 dB) of the other one, so
  // swapped or mixed channels fail.
  EXPECT_GT(tone_power(l, 1000), 100 * tone_power(l, 500));
  EXPECT_GT(tone_power(r, 500), 100 * tone_power(r, 1000));
}

TEST_F(AacAdapter, EncoderRefusesFramesItCannotReadSafely) {
  qv_aenc_encoder row = enc_row();
  qv_aenc_attr_aac attr = demo_attr();
  void* enc = nullptr;
  ASSERT_EQ(row.open_encoder(&attr, &enc, 0), 0);
  uint8_t out[QV_AACENC_MAX_OUT_BYTES];
  uint32_t len = 0;
  struct Case {
    const char* what;
    void (*spoil)(qv_audio_frame&);
    qv_err_code expected;
  };
  // Each case spoils a fresh legal frame in one respect. The 8-bit case also sets the length to
  // 1024 bytes, which is still 1024 samples, so that the width and not the count is what gets
  // refused.
  const Case cases[] = {
      {"mono frame", [](qv_audio_frame& f) { f.snd_mode = QV_AUDIO_SOUND_MODE_MONO; },
       kAencIllegal},
      {"1023 samples", [](qv_audio_frame& f) { f.len = 1023 * 2; }, kAencIllegal},
      {"8-bit samples",
       [](qv_audio_frame& f) {
         f.bit_width = QV_AUDIO_BIT_WIDTH_8;
         f.len = 1024;
       },
       kAencIllegal},
      {"no left block", [](qv_audio_frame& f) { f.virt_addr[0] = nullptr; }, kAencNull},
      {"no right block", [](qv_audio_frame& f) { f.virt_addr[1] = nullptr; }, kAencNull},
  };
  for (const Case& c : cases) {
    Blocks b(0);
    c.spoil(b.frame);
    EXPECT_EQ(row.encode_frm(enc, &b.frame, out, &len), c.expected) << c.what;
  }
  // A missing frame answers plain -1, unlike a missing sample block, which answers kAencNull.
  EXPECT_EQ(row.encode_frm(enc, nullptr, out, &len), -1);
  EXPECT_EQ(row.close_encoder(enc), 0);

  // A mono encoder takes a stereo frame's left block.
  attr.sound_mode = QV_AUDIO_SOUND_MODE_MONO;
  attr.bit_rate = 64000;
  ASSERT_EQ(row.open_encoder(&attr, &enc, 0), 0);
  Blocks b(0);
  // The right block is taken away to show that a mono encoder does not need it; the stereo encoder
  // above refuses the same frame.
  b.frame.virt_addr[1] = nullptr;
  int32_t r = row.encode_frm(enc, &b.frame, out, &len);
  EXPECT_TRUE(r == 0 || r == kNoOutput) << r;
  EXPECT_EQ(row.close_encoder(enc), 0);
}

// A mono encoder given stereo frames encodes their left block: the decoded sound is the left
// tone alone.
TEST_F(AacAdapter, MonoEncoderEncodesTheLeftBlockOfAStereoFrame) {
  qv_aenc_attr_aac attr = demo_attr();
  attr.sound_mode = QV_AUDIO_SOUND_MODE_MONO;
  attr.bit_rate = 64000;
  std::vector<uint8_t> stream = encode_frames(attr, 40, kPoints);
  aactest::WrapperDecoded d = aactest::decode_with_wrapper(stream, QV_AAC_TRANSPORT_TYPE_ADTS);
  ASSERT_EQ(d.pcm.size(), 1u);
  ASSERT_GT(d.pcm[0].size(), 20u * kPoints);
  std::vector<int16_t> m(d.pcm[0].end() - 16 * kPoints, d.pcm[0].end());
  // The bound is tighter than in the stereo tests. Averaging both blocks into one channel would
  // leave the two tones equally strong and fail at once.
  EXPECT_GT(tone_power(m, 1000), 1000 * tone_power(m, 500));
}

// HE-AAC frames carry 2048 samples per channel: the encoder takes exactly that many, and the
// decoder reports two planar blocks of 4096 bytes, left first.
TEST_F(AacAdapter, HeAacFramesCarry2048SamplesPerChannel) {
  constexpr int kHePoints = 2048;
  qv_aenc_encoder erow = enc_row();
  qv_aenc_attr_aac attr = demo_attr();
  attr.type = QV_EAAC;
  attr.bit_rate = 64000;
  void* enc = nullptr;
  ASSERT_EQ(erow.open_encoder(&attr, &enc, 0), 0);
  uint8_t out[QV_AACENC_MAX_OUT_BYTES];
  uint32_t len = 0;
  // A block of AAC-LC size, half of what this format needs, must be refused and not read as if it
  // held 2048 samples.
  Blocks short_frame(0, kPoints);
  // The refusal also prints a message, whose exact spelling is checked below, with no space before
  // the number.
  testing::internal::CaptureStdout();
  EXPECT_EQ(erow.encode_frm(enc, &short_frame.frame, out, &len), kAencIllegal);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid pt_nums1024 for aac_type:1"),
            std::string::npos);
  EXPECT_EQ(erow.close_encoder(enc), 0);
  std::vector<uint8_t> stream = encode_frames(attr, 30, kHePoints);

  qv_adec_decoder drow = dec_row();
  qv_adec_attr_aac dattr{QV_AAC_TRANSPORT_TYPE_ADTS};
  void* dec = nullptr;
  ASSERT_EQ(drow.open_decoder(&dattr, &dec), 0);
  // decode_frm is given no buffer size, so the buffer must have the full QV_AACDEC_OUT_SAMPLES
  // from the start.
  std::vector<int16_t> pcm(QV_AACDEC_OUT_SAMPLES), l, r;
  uint8_t* p = stream.data();
  auto left = static_cast<int32_t>(stream.size());
  int frames = 0;
  for (;;) {
    uint32_t bytes = 0, chns = 0;
    // The call moves p and left past what it has used, so the next pass goes on from there. Asking
    // for more input is the normal end of the stream; any other nonzero answer stops the test.
    const int32_t ret = drow.decode_frm(dec, &p, &left, pcm.data(), &bytes, &chns);
    if (ret == kAdecNeedMore) break;
    ASSERT_EQ(ret, 0) << frames;
    // The byte count is for one channel: 2048 samples of two bytes are 4096, though two such
    // blocks were written.
    ASSERT_EQ(bytes, 2u * kHePoints);
    ASSERT_EQ(chns, 2u);
    // The right block follows directly after the left one, so it starts at sample kHePoints.
    l.insert(l.end(), pcm.begin(), pcm.begin() + kHePoints);
    r.insert(r.end(), pcm.begin() + kHePoints, pcm.begin() + 2 * kHePoints);
    ++frames;
  }
  EXPECT_EQ(drow.close_decoder(dec), 0);
  // Fewer frames than the 30 encoded may come out, because the encoder can hold back its first
  // ones. More than 20 leaves enough for the eight measured below.
  ASSERT_GT(frames, 20);
  std::vector<int16_t> lt(l.end() - 8 * kHePoints, l.end()), rt(r.end() - 8 * kHePoints, r.end());
  EXPECT_GT(tone_power(lt, 1000), 100 * tone_power(lt, 500));
  EXPECT_GT(tone_power(rt, 500), 100 * tone_power(rt, 1000));
}

// The bit-rate ranges of every format, rate and channel count, as the formats define them: both
// ends are accepted, one bit per second past either end is refused.
TEST_F(AacAdapter, BitRateRangesAreInclusiveAtBothEnds) {
  struct Row {
    int32_t type;
    std::vector<int32_t> rates;
    int32_t mono_min, mono_max, stereo_min, stereo_max;  // mono 0: stereo only
  };
  const Row rows[] = {
      {QV_AACLC, {8000}, 16000, 48000, 16000, 96000},
      {QV_AACLC, {16000}, 24000, 96000, 24000, 192000},
      {QV_AACLC, {22050}, 32000, 132000, 32000, 265000},
      {QV_AACLC, {24000}, 32000, 144000, 32000, 288000},
      {QV_AACLC, {32000}, 32000, 192000, 32000, 320000},
      {QV_AACLC, {44100}, 48000, 265000, 48000, 320000},
      {QV_AACLC, {48000}, 48000, 288000, 48000, 320000},
      {QV_EAAC, {16000}, 24000, 48000, 24000, 96000},
      {QV_EAAC, {22050, 24000, 32000, 44100, 48000}, 32000, 64000, 32000, 128000},
      {QV_EAACPLUS, {16000}, 0, 0, 16000, 48000},
      {QV_EAACPLUS, {22050, 24000, 32000, 44100, 48000}, 0, 0, 16000, 64000},
      {QV_AACLD, {8000}, 16000, 96000, 16000, 192000},
      {QV_AACLD, {16000}, 24000, 192000, 32000, 320000},
      {QV_AACLD, {22050}, 32000, 256000, 48000, 320000},
      {QV_AACLD, {24000}, 32000, 256000, 48000, 320000},
      {QV_AACLD, {32000}, 48000, 320000, 64000, 320000},
      {QV_AACLD, {44100}, 64000, 320000, 44000, 320000},
      {QV_AACLD, {48000}, 64000, 320000, 64000, 320000},
      {QV_AACELD, {8000}, 32000, 96000, 64000, 192000},
      {QV_AACELD, {16000}, 16000, 256000, 32000, 320000},
      {QV_AACELD, {22050}, 24000, 256000, 32000, 320000},
      {QV_AACELD, {24000}, 24000, 256000, 32000, 320000},
      {QV_AACELD, {32000}, 32000, 320000, 64000, 320000},
      {QV_AACELD, {44100, 48000}, 96000, 320000, 192000, 320000},
  };
  // Refused configurations may print a message; capturing the output keeps these many expected
  // refusals out of the test log.
  testing::internal::CaptureStdout();
  for (const Row& row : rows) {
    for (int32_t rate : row.rates) {
      for (int16_t chns : {1, 2}) {
        const int32_t lo = chns == 1 ? row.mono_min : row.stereo_min;
        const int32_t hi = chns == 1 ? row.mono_max : row.stereo_max;
        // Formats without a mono mode have no range to test; their zeros would otherwise be
        // checked as bit rates.
        if (hi == 0) continue;
        // Each range gives four checks. For AAC-LC at 8000 Hz in mono, 16000 and 48000 must pass
        // while 15999 and 48001 must be refused.
        auto check = [&](int32_t bit_rate) {
          // LOAS is used for the whole table because the low-delay formats refuse ADTS, which
          // would hide the bit-rate result.
          qv_aacenc_config c =
              aactest::enc_config(row.type, rate, chns, bit_rate, QV_AAC_TRANSPORT_TYPE_LOAS);
          c.quality = 1;
          return aenc_aac_check_config(&c);
        };
        const std::string at = "type " + std::to_string(row.type) + ", " + std::to_string(rate) +
                               " Hz, " + std::to_string(chns) + " channels";
        EXPECT_EQ(check(lo), 0) << at;
        EXPECT_EQ(check(hi), 0) << at;
        EXPECT_EQ(check(lo - 1), kAencIllegal) << at;
        EXPECT_EQ(check(hi + 1), kAencIllegal) << at;
      }
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(AacAdapter, OpenRefusesAttributesTheFormatsForbid) {
  qv_aenc_encoder row = enc_row();
  struct Case {
    const char* what;
    qv_aenc_attr_aac attr;
  };
  auto with = [](auto change) {
    qv_aenc_attr_aac a = demo_attr();
    change(a);
    return a;
  };
  // Each case should fail for the named reason alone, so the bit rate is moved where the new
  // format needs it. AACELD gets 256000 because its stereo range at 48 kHz starts at 192000, and
  // EAACPLUS gets 32000, which its stereo range would allow. AACLD can keep 96000.
  const Case cases[] = {
      {"24-bit", with([](auto& a) { a.bit_width = QV_AUDIO_BIT_WIDTH_24; })},
      {"sound mode 2", with([](auto& a) { a.sound_mode = 2; })},
      {"EAACPLUS mono", with([](auto& a) {
         a.type = QV_EAACPLUS;
         a.sound_mode = 0;
         a.bit_rate = 32000;
       })},
      {"AACLD ADTS", with([](auto& a) { a.type = QV_AACLD; })},
      {"AACELD ADTS", with([](auto& a) {
         a.type = QV_AACELD;
         a.bit_rate = 256000;
       })},
      {"above 320000", with([](auto& a) { a.bit_rate = 320001; })},
      {"rate 11025", with([](auto& a) { a.sample_rate = 11025; })},
      {"band width 999", with([](auto& a) { a.band_width = 999; })},
  };
  for (const Case& c : cases) {
    void* enc = nullptr;
    EXPECT_EQ(row.open_encoder(&c.attr, &enc, 0), kAencIllegal) << c.what;
  }
  qv_aacenc_config ld = aactest::enc_config(QV_AACLD, 44100, 2, 44000, QV_AAC_TRANSPORT_TYPE_LOAS);
  ld.quality = 1;
  EXPECT_EQ(aenc_aac_check_config(&ld), 0);
  // The same 44000 bit/s is legal for two channels at 44.1 kHz but not for one, whose range starts
  // at 64000. Both channel counts change together, so they still agree.
  ld.nChannelsIn = ld.nChannelsOut = 1;
  EXPECT_EQ(aenc_aac_check_config(&ld), kAencIllegal);
  EXPECT_EQ(aenc_aac_check_config(nullptr), kAencNull);
}

TEST_F(AacAdapter, DecoderWithoutHeaderAsksForMoreInput) {
  qv_adec_decoder row = dec_row();
  qv_adec_attr_aac attr{QV_AAC_TRANSPORT_TYPE_ADTS};
  void* dec = nullptr;
  ASSERT_EQ(row.open_decoder(&attr, &dec), 0);
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  uint32_t len = 0, chns = 0;
  // Of seven bytes without a sync pattern the row drops six and keeps the last; of six it takes
  // none. The caller therefore has to go on from the moved pointer and count, even when no frame
  // came out.
  for (int32_t bytes : {7, 6}) {
    std::vector<uint8_t> junk(static_cast<size_t>(bytes), 0x11);
    uint8_t* p = junk.data();
    int32_t left = bytes;
    EXPECT_EQ(row.decode_frm(dec, &p, &left, out.data(), &len, &chns), kAdecNeedMore);
    EXPECT_EQ(left, bytes == 7 ? 1 : bytes);
    EXPECT_EQ(p, bytes == 7 ? junk.data() + 6 : junk.data());
    // The channel count is set to 1 even without a decoded frame; it was 0 before the first call.
    EXPECT_EQ(chns, 1u);
  }
  EXPECT_EQ(row.close_decoder(dec), 0);
}

// A reset that could not make a new decoder answers "no decoder", not "more input", so the
// channel does not wait for ever; a later good reset brings decoding back.
TEST_F(AacAdapter, FailedResetReportsNoDecoder) {
  std::vector<uint8_t> stream = encode_through_row(6);
  qv_adec_decoder row = dec_row();
  qv_adec_attr_aac attr{QV_AAC_TRANSPORT_TYPE_ADTS};
  void* dec = nullptr;
  ASSERT_EQ(row.open_decoder(&attr, &dec), 0);
  // The table is shared by the whole process, so the entry is put back right after the one reset
  // that must fail. The check between uses EXPECT, which does not leave the test early.
  auto init = aac_dec_lib_table.init_decoder;
  aac_dec_lib_table.init_decoder = nullptr;
  EXPECT_EQ(row.reset_decoder(dec), kAdecCodecHandle);
  aac_dec_lib_table.init_decoder = init;
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  uint32_t len = 0, chns = 0;
  uint8_t* p = stream.data();
  auto left = static_cast<int32_t>(stream.size());
  // Without a decoder the call fails with the handle error. The same pointer and count are then
  // used again after the good reset, and the first frame must decode from them.
  EXPECT_EQ(row.decode_frm(dec, &p, &left, out.data(), &len, &chns), kAdecCodecHandle);
  EXPECT_EQ(row.reset_decoder(dec), 0);
  EXPECT_EQ(row.decode_frm(dec, &p, &left, out.data(), &len, &chns), 0);
  EXPECT_EQ(len, 2u * kPoints);
  EXPECT_EQ(chns, 2u);
  qv_aac_frame_info info{};
  EXPECT_EQ(row.get_frame_info(dec, &info), 0);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.chn_num, 2);
  EXPECT_EQ(row.close_decoder(dec), 0);
}

TEST_F(AacAdapter, StreamModeChannelGivesTheWrapperFrames) {
  std::vector<uint8_t> stream = encode_through_row(30);
  aactest::WrapperDecoded want = aactest::decode_with_wrapper(stream, QV_AAC_TRANSPORT_TYPE_ADTS);
  ASSERT_EQ(want.pcm.size(), 2u);
  // The wrapper's samples per channel divided by 1024 give the number of frames the channel has to
  // deliver.
  const size_t frames = want.pcm[0].size() / kPoints;
  qv_adec_attr_aac attr{QV_AAC_TRANSPORT_TYPE_ADTS};
  ASSERT_EQ(create(0, 37, QV_ADEC_MODE_STREAM, 50, &attr), 0);
  // Cut anywhere: the channel must find the frames across sends.
  for (size_t at = 0; at < stream.size(); at += 700) {
    size_t n = std::min<size_t>(700, stream.size() - at);
    ASSERT_EQ(send(0, stream.data() + at, n, at), 0);
  }
  std::vector<Frame> got = collect(0, frames);
  ASSERT_EQ(got.size(), frames);
  for (size_t k = 0; k < frames; ++k) {
    ASSERT_EQ(got[k].snd_mode, 1);
    // The channel's frames hold bytes, so the expected samples are viewed as bytes too: frame k
    // covers samples k * 1024 up to (k + 1) * 1024 of its channel.
    std::vector<uint8_t> l(
        reinterpret_cast<const uint8_t*>(want.pcm[0].data() + k * kPoints),
        reinterpret_cast<const uint8_t*>(want.pcm[0].data() + (k + 1) * kPoints));
    std::vector<uint8_t> r(
        reinterpret_cast<const uint8_t*>(want.pcm[1].data() + k * kPoints),
        reinterpret_cast<const uint8_t*>(want.pcm[1].data() + (k + 1) * kPoints));
    EXPECT_EQ(got[k].left, l) << k;
    EXPECT_EQ(got[k].right, r) << k;
  }
  // The encoder row can go while the decoder channel lives, but the decoder row is refused until
  // that channel is destroyed. The refused removal must also leave the decoder table filled.
  EXPECT_EQ(wz_mpi_aenc_aac_deinit(), 0);
  EXPECT_EQ(wz_mpi_adec_aac_deinit(), kAdecNotPerm) << "removed while a channel uses it";
  EXPECT_NE(aac_dec_lib_table.init_decoder, nullptr);
  EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
  // Puts the encoder row back, because TearDown expects its removal to succeed.
  EXPECT_EQ(wz_mpi_aenc_aac_init(), 0);
}

TEST_F(AacAdapter, SecondInstallIsRefused) {
  EXPECT_NE(wz_mpi_aenc_aac_init(), 0);
  EXPECT_NE(wz_mpi_adec_aac_init(), 0);
  // A refused install must not clear the table of the first one. TearDown then still removes each
  // row with a single call.
  EXPECT_NE(aac_dec_lib_table.init_decoder, nullptr);
}

class AacToSpeaker : public AacAdapter {
 protected:
  static sim::AoDriver& ao() { return sim::control::driver<sim::AoDriver>("/dev/ao"); }
};

TEST_F(AacToSpeaker, SpeakerCarriesBothTones) {
  qv_aio_attr ao_attr = demo_ao_attr();
  ASSERT_EQ(qv_mpi_ao_set_pub_attr(0, &ao_attr), 0);
  ASSERT_EQ(qv_mpi_ao_enable(0), 0);
  ASSERT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
  qv_adec_attr_aac attr{QV_AAC_TRANSPORT_TYPE_ADTS};
  ASSERT_EQ(create(0, 37, QV_ADEC_MODE_STREAM, 50, &attr), 0);
  qv_chn_addr src{QV_MOD_ID_ADEC, 0, 0}, dst{QV_MOD_ID_AO, 0, 0};
  // The decoder is bound to the speaker before any data is sent, so that decoded frames have
  // somewhere to go from the first one on.
  ASSERT_EQ(qv_mpi_sys_bind(&src, &dst), 0);
  std::vector<uint8_t> stream = encode_through_row(24);
  ASSERT_EQ(send(0, stream.data(), stream.size(), 0), 0);
  // Everything is played out, so that no frame is left waiting for the speaker.
  const size_t want =
      aactest::decode_with_wrapper(stream, QV_AAC_TRANSPORT_TYPE_ADTS).pcm.at(0).size();
  // Limits the wait in real time, so a stalled path ends in a failed check below and not in an
  // endless loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink().samples() < want && std::chrono::steady_clock::now() < deadline) {
    if (ao().queued(0, 0) > 0) {
      // One frame lasts 21.33 ms; the integer division gives 21, and the added one makes the step
      // 22 ms, just over a frame. Time is advanced only while the speaker has something queued;
      // otherwise the test sleeps briefly to let decoding catch up.
      advance_ms(kPoints * 1000 / 48000 + 1);
    } else {
      usleep(1000);
    }
  }
  ASSERT_GE(sink().samples(), want);
  std::vector<int16_t> l = sink().channel(0), r = sink().channel(1);
  // The erase below counts back eight frames from the end, so at least that many samples must be
  // there.
  ASSERT_GE(l.size(), 8u * kPoints);
  l.erase(l.begin(), l.end() - 8 * kPoints);
  r.erase(r.begin(), r.end() - 8 * kPoints);
  EXPECT_GT(tone_power(l, 1000), 100 * tone_power(l, 500));
  EXPECT_GT(tone_power(r, 500), 100 * tone_power(r, 1000));
  // The binding is undone before the decoder channel it starts from is destroyed, and the channel
  // must be gone before TearDown removes the decoder row.
  EXPECT_EQ(qv_mpi_sys_unbind(&src, &dst), 0);
  EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
}

}  // namespace
