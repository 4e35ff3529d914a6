// The built-in codecs as the registries see them: row order, the sample-count rules, frame
// lengths, and the decoders' handling of short or foreign input.
#include "mpi/audio/voice_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "qv_sys.h"
#include "support/audio_test.h"

namespace {

using namespace mpi;

constexpr qv_err_code kAencIllegal = static_cast<qv_err_code>(0xA0178007u);
constexpr qv_err_code kAdecIllegal = static_cast<qv_err_code>(0xA0188007u);
constexpr qv_err_code kAdecNeedMore = static_cast<qv_err_code>(0xA0188041u);

// Used directly as an index into voice_encoders() and voice_decoders(), so the order here must
// match the order of both tables.
enum Row { kLpcm, kG711a, kG711u, kAdpcm, kG726 };

// The samples depend only on n, so two calls with the same length give the same block. The A-law
// test relies on this when it codes the tone a second time for comparison. The amplitude of 9000
// stays well inside int16_t.
std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> pcm(n);
  for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(9000 * std::sin(0.07 * i));
  return pcm;
}

// The frame borrows the vector's storage, so pcm must outlive it and must not be resized
// meanwhile. The length is in bytes: 160 samples give 320.
qv_audio_frame frame_of(std::vector<int16_t>& pcm) {
  qv_audio_frame f{};
  f.bit_width = QV_AUDIO_BIT_WIDTH_16;
  f.virt_addr[0] = pcm.data();
  f.len = static_cast<uint32_t>(pcm.size() * 2);
  return f;
}

// Ties one open encoder instance to a scope: the constructor opens it, and the destructor closes
// it even when an ASSERT leaves the test early.
struct Encoder {
  const qv_aenc_encoder& row;
  void* inst = nullptr;
  Encoder(Row r, const void* attr) : row(voice_encoders()[r]) {
    EXPECT_EQ(row.open_encoder(attr, &inst, 0), 0);
  }
  ~Encoder() { row.close_encoder(inst); }
  // Offers the codec a buffer of max_frame_len bytes, then cuts it to the length the codec
  // reports. After a refusal the output is empty, so a stale length can't pass for a frame.
  int32_t encode(size_t samples, std::vector<uint8_t>* out) {
    auto pcm = tone(samples);
    qv_audio_frame f = frame_of(pcm);
    out->assign(row.max_frame_len, 0);
    uint32_t len = 0;
    int32_t ret = row.encode_frm(inst, &f, out->data(), &len);
    out->resize(ret == 0 ? len : 0);
    return ret;
  }
};

TEST(VoiceAdapter, AlawFrameLengthFollowsTheHeader) {
  Encoder enc(kG711a, nullptr);  // A-law takes no attribute record
  std::vector<uint8_t> out;
  ASSERT_EQ(enc.encode(160, &out), 0);
  // 160 samples at one byte each plus a 4-byte header make 164.
  EXPECT_EQ(out.size(), 164u);
  // Bytes 2 and 3, low byte first, give the payload length in 16-bit words: 160 bytes / 2 = 80.
  EXPECT_EQ(out[2] | out[3] << 8, 80);
  // The payload is the library's own coding of the block.
  std::vector<uint8_t> state(VOICE_G711_STATE_BYTES);
  auto* st = reinterpret_cast<voice_codec_state*>(state.data());
  ASSERT_EQ(voice_enc_reset(st, VOICE_G711A), 0);
  std::vector<uint16_t> ref(VOICE_FRAME_MAX_WORDS);
  auto pcm = tone(160);
  ASSERT_EQ(voice_encode_frame(st, pcm.data(), ref.data(), 160), 0);
  // Compares the 4 header bytes as well as the payload, since out.size() is 164.
  EXPECT_EQ(std::memcmp(out.data(), ref.data(), out.size()), 0);
}

// Pairs a refused count with an accepted one for four codec settings. The two ADPCM types want
// opposite counts: IMA takes 81 and refuses 80, DVI4 the reverse. 400 is 5 x 80 and is still
// refused by mu-law and G.726, so being a multiple of 80 is not enough. The mu-law cases pass the
// G.726 record because that opener refuses null.
TEST(VoiceAdapter, SampleCountRules) {
  qv_aenc_attr_adpcm ima{QV_ADPCM_TYPE_IMA}, dvi4{QV_ADPCM_TYPE_DVI4};
  qv_aenc_attr_g726 g726{QV_G726_32K};
  struct Case {
    Row row;
    const void* attr;
    size_t samples;
    int32_t expected;
  } cases[] = {
      {kAdpcm, &ima, 80, kAencIllegal},   {kAdpcm, &ima, 81, 0},
      {kAdpcm, &dvi4, 81, kAencIllegal},  {kAdpcm, &dvi4, 80, 0},
      {kG711u, &g726, 400, kAencIllegal}, {kG711u, &g726, 480, 0},
      {kG726, &g726, 400, kAencIllegal},  {kG726, &g726, 320, 0},
  };
  for (const Case& c : cases) {
    // A new instance per case keeps codec state from one case out of the next.
    Encoder enc(c.row, c.attr);
    std::vector<uint8_t> out;
    EXPECT_EQ(enc.encode(c.samples, &out), c.expected) << c.row << " " << c.samples;
    if (c.expected == 0) {
      EXPECT_LE(out.size(), enc.row.max_frame_len);
    }
  }
}

TEST(VoiceAdapter, OpenersRefuseBadRecords) {
  // Starts as a non-null value so that the check after the first refusal proves the opener cleared
  // it.
  void* inst = reinterpret_cast<void*>(1);
  qv_aenc_attr_g726 bps8{8};
  qv_aenc_attr_adpcm type3{3};
  EXPECT_EQ(voice_encoders()[kG726].open_encoder(&bps8, &inst, 0), kAencIllegal);
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(voice_decoders()[kG726].open_decoder(&bps8, &inst), kAdecIllegal);
  EXPECT_EQ(voice_encoders()[kAdpcm].open_encoder(&type3, &inst, 0), kAencIllegal);
  EXPECT_EQ(voice_decoders()[kAdpcm].open_decoder(&type3, &inst), kAdecIllegal);
  // A null pointer gives plain -1, unlike a bad value inside a record, which gives the module's
  // illegal-parameter code.
  EXPECT_EQ(voice_encoders()[kG711u].open_encoder(nullptr, &inst, 0), -1);
  EXPECT_EQ(voice_decoders()[kG711u].open_decoder(nullptr, &inst), -1);
  // A-law accepts a null attribute, so what is refused here is the null place for the instance.
  EXPECT_EQ(voice_decoders()[kG711a].open_decoder(nullptr, nullptr), -1);
}

TEST(VoiceAdapter, EncodersRefuseFramesTheyCannotSize) {
  Encoder enc(kG711a, nullptr);
  auto pcm = tone(160);
  qv_audio_frame f = frame_of(pcm);
  f.bit_width = -1;  // would divide by zero
  std::vector<uint8_t> out(960);
  uint32_t len = 0;
  EXPECT_EQ(enc.row.encode_frm(enc.inst, &f, out.data(), &len), kAencIllegal);
  EXPECT_EQ(enc.row.encode_frm(enc.inst, nullptr, out.data(), &len), -1);

  const qv_aenc_encoder& lpcm = voice_encoders()[kLpcm];
  // 4097 samples are 8194 bytes, one sample over the 8192 bytes that the second call shows to be
  // accepted. That call only lowers len and keeps the same buffer. LPCM works with a null instance
  // in both.
  std::vector<int16_t> big(4097);
  qv_audio_frame fb = frame_of(big);
  std::vector<uint8_t> lout(8192);
  EXPECT_EQ(lpcm.encode_frm(nullptr, &fb, lout.data(), &len), kAencIllegal);
  fb.len = 8192;
  EXPECT_EQ(lpcm.encode_frm(nullptr, &fb, lout.data(), &len), 0);
  EXPECT_EQ(len, 8192u);
}

// The decoding counterpart of Encoder, with the same open and close lifetime.
struct Decoder {
  const qv_adec_decoder& row;
  void* inst = nullptr;
  Decoder(Row r, const void* attr) : row(voice_decoders()[r]) {
    EXPECT_EQ(row.open_decoder(attr, &inst), 0);
  }
  ~Decoder() { row.close_decoder(inst); }
};

TEST(VoiceAdapter, DecoderWaitsForAWholeFrame) {
  Decoder dec(kG711a, nullptr);
  Encoder enc(kG711a, nullptr);
  std::vector<uint8_t> frame;
  ASSERT_EQ(enc.encode(160, &frame), 0);
  std::vector<int16_t> pcm(8192);
  // 3 bytes don't even hold the 4-byte header, and 163 are one short of the whole frame. In both
  // cases cursor and count must stay put, so the caller can append data and retry from the same
  // place.
  for (int32_t have : {3, 163}) {
    uint8_t* cursor = frame.data();
    int32_t left = have;
    uint32_t len = 0, chns = 0;
    EXPECT_EQ(dec.row.decode_frm(dec.inst, &cursor, &left, pcm.data(), &len, &chns), kAdecNeedMore);
    EXPECT_EQ(cursor, frame.data());
    EXPECT_EQ(left, have);
  }
  uint8_t* cursor = frame.data();
  // The count runs ten bytes past the frame, to show that one call takes exactly one frame: 174 -
  // 164 leaves 10.
  int32_t left = static_cast<int32_t>(frame.size()) + 10;
  uint32_t len = 0, chns = 0;
  ASSERT_EQ(dec.row.decode_frm(dec.inst, &cursor, &left, pcm.data(), &len, &chns), 0);
  EXPECT_EQ(cursor, frame.data() + 164);
  EXPECT_EQ(left, 10);
  // The decoded length is in bytes: 160 samples x 2.
  EXPECT_EQ(len, 320u);
  EXPECT_EQ(chns, 1u);
}

TEST(VoiceAdapter, DecoderSkipsAForeignFrameAndLeavesTheInputAlone) {
  qv_adec_attr_g726 asf{QV_MEDIA_G726_32K};
  Decoder dec(kG726, &asf);
  Encoder enc(kG726, &asf);
  std::vector<uint8_t> frame;
  ASSERT_EQ(enc.encode(160, &frame), 0);
  // Kept for comparing after the decode, which gets a writable pointer to the frame.
  const std::vector<uint8_t> sent = frame;
  std::vector<int16_t> pcm(8192);
  uint8_t* cursor = frame.data();
  int32_t left = static_cast<int32_t>(frame.size());
  uint32_t len = 0, chns = 0;
  ASSERT_EQ(dec.row.decode_frm(dec.inst, &cursor, &left, pcm.data(), &len, &chns), 0);
  EXPECT_EQ(len, 320u);
  EXPECT_EQ(frame, sent);  // the second packing is converted on a copy

  frame[1] = 0x02;  // not a voice frame tag: consumed, not decoded
  cursor = frame.data();
  left = static_cast<int32_t>(frame.size());
  EXPECT_EQ(dec.row.decode_frm(dec.inst, &cursor, &left, pcm.data(), &len, &chns),
            static_cast<int32_t>(VOICE_ERR_DEC_TAG));
  // The whole frame is used up despite the error, so a caller's loop moves on instead of meeting
  // the same frame again. len was 320 after the first call, so the zero below shows that the
  // failing call writes it.
  EXPECT_EQ(left, 0);
  EXPECT_EQ(len, 0u);
}

TEST(VoiceAdapter, LpcmDecodesEverythingInOneCall) {
  const qv_adec_decoder& lpcm = voice_decoders()[kLpcm];
  std::vector<uint8_t> in(1000);
  // The bytes differ from their neighbours, so a shifted or swapped copy would fail the
  // comparison.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  std::vector<int16_t> out(8192);
  uint8_t* cursor = in.data();
  int32_t left = 1000;
  uint32_t len = 0, chns = 0;
  ASSERT_EQ(lpcm.decode_frm(nullptr, &cursor, &left, out.data(), &len, &chns), 0);
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(chns, 1u);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 1000), 0);
  // LPCM has no reset function, so a caller must test the pointer before calling it.
  EXPECT_EQ(lpcm.reset_decoder, nullptr);
}

class VoiceRegistry : public qvtest::AudioTest {};

TEST_F(VoiceRegistry, BuiltInRowsComeFirstInTheirOrder) {
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  // A copy of a built-in row under another payload type, since a type that is already registered
  // is refused.
  qv_adec_decoder aac = voice_decoders()[kG711a];
  aac.type = QV_PT_AAC;
  int32_t handle = -1;
  ASSERT_EQ(qv_mpi_adec_register_decoder(&handle, &aac), 0);
  // The five built-in decoders hold handles 0 to 4 once the system is initialised, so the next
  // free one is 5. The encoder rows below are added by their own init call.
  EXPECT_EQ(handle, 5);

  ASSERT_EQ(qv_mpi_aenc_voice_init(), 0);
  qv_aenc_encoder aac_enc = voice_encoders()[kG711a];
  aac_enc.type = QV_PT_AAC;
  ASSERT_EQ(qv_mpi_aenc_register_encoder(&handle, &aac_enc), 0);
  EXPECT_EQ(handle, 5);
  // A second set of the built-in rows is refused at its first row.
  EXPECT_EQ(qv_mpi_aenc_voice_init(), static_cast<qv_err_code>(0xA017800Du));
  EXPECT_EQ(qv_mpi_adec_voice_init(), static_cast<qv_err_code>(0xA018800Du));

  // Row i serves the i-th built-in payload: once it is gone, that payload is the one refused.
  const int32_t payloads[] = {QV_PT_LPCM, QV_PT_G711A, QV_PT_G711U, QV_PT_ADPCMA, QV_PT_G726};
  // Each pass frees one row and offers the five payloads in turn. The four still registered are
  // refused; the freed one is accepted and gets the same handle back, so the next pass starts from
  // a full set again.
  for (int32_t row = 0; row < kVoiceRows; ++row) {
    ASSERT_EQ(qv_mpi_adec_unregister_decoder(row), 0);
    qv_adec_decoder again = voice_decoders()[static_cast<size_t>(row)];
    for (int32_t p : payloads) {
      again.type = p;
      int32_t h = -1;
      qv_err_code ret = qv_mpi_adec_register_decoder(&h, &again);
      EXPECT_EQ(ret == 0, p == payloads[row]) << "row " << row << " payload " << p;
      if (ret == 0) {
        EXPECT_EQ(h, row);
      }
    }
  }
  EXPECT_EQ(qv_mpi_sys_exit(), 0);
}

TEST_F(VoiceRegistry, EncoderRegistryLimits) {
  ASSERT_EQ(qv_mpi_aenc_voice_init(), 0);
  qv_aenc_encoder row = voice_encoders()[kLpcm];
  int32_t handle = -1;
  EXPECT_EQ(qv_mpi_aenc_register_encoder(&handle, &row), static_cast<qv_err_code>(0xA017800Du));
  // 5 built-in rows and these 15 fill handles 0 to 19. The types 200 to 214 are distinct, so none
  // is refused as a duplicate.
  for (int32_t i = 0; i < 15; ++i) {
    row.type = 200 + i;
    ASSERT_EQ(qv_mpi_aenc_register_encoder(&handle, &row), 0);
  }
  row.type = 300;
  EXPECT_EQ(qv_mpi_aenc_register_encoder(&handle, &row), static_cast<qv_err_code>(0xA0178017u));
  row.encode_frm = nullptr;
  // The table is still full, yet the code differs from the one above: the missing callback is
  // found before the lack of room.
  EXPECT_EQ(qv_mpi_aenc_register_encoder(&handle, &row), static_cast<qv_err_code>(0xA017800Au));
  // 20 lies outside the table, while 19 is its last handle. Freeing 19 twice gives the
  // not-permitted code, not the illegal one.
  EXPECT_EQ(qv_mpi_aenc_unregister_encoder(20), kAencIllegal);
  EXPECT_EQ(qv_mpi_aenc_unregister_encoder(19), 0);
  EXPECT_EQ(qv_mpi_aenc_unregister_encoder(19), static_cast<qv_err_code>(0xA017800Du));
}

}  // namespace
