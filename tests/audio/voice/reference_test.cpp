// Our ADPCM and G.726 coders against libavcodec's, on a fixed test signal. Host only: the armhf
// build has no libavcodec.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/voice/g711_adpcm.h"
#include "audio/voice/voice_codec.h"
#include "voice_signals.h"

namespace {

using voicetest::snr_db;
using voicetest::speech_like;

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

class Codec {
 public:
  Codec(AVCodecID id, bool encoder, int bits = 0, int block_align = 0) {
    const AVCodec* codec = encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = 8000;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx_->bits_per_coded_sample = bits;
    ctx_->bit_rate = bits * 8000;
    ctx_->block_align = block_align;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
  }
  ~Codec() { avcodec_free_context(&ctx_); }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  bool ok() const { return ok_; }

  // Encodes whole encoder frames of pcm; what is left over is not sent.
  Bytes encode(const Samples& pcm) {
    Bytes out;
    int frame_size = ctx_->frame_size;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    for (size_t at = 0; at + frame_size <= pcm.size(); at += frame_size) {
      frame->nb_samples = frame_size;
      frame->format = AV_SAMPLE_FMT_S16;
      av_channel_layout_copy(&frame->ch_layout, &ctx_->ch_layout);
      av_frame_get_buffer(frame, 0);
      std::memcpy(frame->data[0], pcm.data() + at, frame_size * 2);
      avcodec_send_frame(ctx_, frame);
      while (avcodec_receive_packet(ctx_, packet) == 0) {
        out.insert(out.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
      av_frame_unref(frame);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    return out;
  }

  Samples decode(const uint8_t* data, size_t size) {
    Samples out;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    av_new_packet(packet, static_cast<int>(size));
    std::memcpy(packet->data, data, size);
    avcodec_send_packet(ctx_, packet);
    while (avcodec_receive_frame(ctx_, frame) == 0) {
      auto* s = reinterpret_cast<const int16_t*>(frame->data[0]);
      out.insert(out.end(), s, s + frame->nb_samples);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  bool ok_ = false;
};

struct Stream {
  Bytes payload;  // the payloads of every frame, concatenated
  Samples decoded;
};

// Runs pcm through our encoder and decoder, frame by frame.
Stream run_voice(int type, const Samples& pcm, int n) {
  alignas(4) uint8_t enc[VOICE_G726_STATE_BYTES];
  alignas(4) uint8_t dec[VOICE_G726_STATE_BYTES];
  auto* es = reinterpret_cast<voice_codec_state*>(enc);
  auto* ds = reinterpret_cast<voice_codec_state*>(dec);
  EXPECT_EQ(voice_enc_reset(es, type), 0);
  EXPECT_EQ(voice_dec_reset(ds, type), 0);
  Stream s;
  for (size_t at = 0; at + n <= pcm.size(); at += n) {
    uint16_t frame[VOICE_FRAME_MAX_WORDS];
    EXPECT_EQ(voice_encode_frame(es, pcm.data() + at, frame, static_cast<int16_t>(n)), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    s.payload.insert(s.payload.end(), bytes + 4, bytes + 4 + frame[1] * 2);
    int16_t out[488];
    int16_t got = 0;
    EXPECT_EQ(voice_decode_frame(ds, frame, out, &got), 0);
    s.decoded.insert(s.decoded.end(), out, out + got);
  }
  return s;
}

const Samples kSignal = speech_like(30720);

// libavcodec's SSI coder is the plain IMA coder of one continuous stream with the earlier sample
// of a byte in its high nibble: the org DVI4 stream, and the codes of the DVI4 frames.
TEST(AdpcmReference, DviStreamsMatchTheSsiCoderBitForBit) {
  Codec enc(AV_CODEC_ID_ADPCM_IMA_SSI, true);
  ASSERT_TRUE(enc.ok());
  Bytes reference = enc.encode(kSignal);
  ASSERT_EQ(reference.size(), kSignal.size() / 2);
  Codec dec(AV_CODEC_ID_ADPCM_IMA_SSI, false);
  ASSERT_TRUE(dec.ok());
  Samples reference_pcm = dec.decode(reference.data(), reference.size());

  Stream org = run_voice(VOICE_ADPCM_DVI4_ORG, kSignal, 480);
  EXPECT_EQ(org.payload, reference);
  EXPECT_EQ(org.decoded, reference_pcm);

  Stream dvi = run_voice(VOICE_ADPCM_DVI4, kSignal, 160);
  Bytes codes;
  for (size_t at = 0; at < dvi.payload.size(); at += 84) {
    codes.insert(codes.end(), dvi.payload.begin() + at + 4, dvi.payload.begin() + at + 84);
  }
  EXPECT_EQ(codes, reference);
  EXPECT_EQ(dvi.decoded, reference_pcm);
}

// An IMA frame's payload is one WAV IMA block (first sample raw, index, codes low nibble first).
// libavcodec expands WAV codes with a multiplication instead of the shifts and adds of the IMA
// coder, which moves samples by a few steps: so each block's first sample must match exactly and
// the rest closely.
TEST(AdpcmReference, ImaFramesAreWavBlocks) {
  for (int n : {81, 161, 481}) {
    Samples pcm(kSignal.begin(), kSignal.begin() + n * 40);
    Stream ima = run_voice(VOICE_ADPCM_IMA, pcm, n);
    int block = ((n - 1) / 4 + 2) * 2;
    Codec dec(AV_CODEC_ID_ADPCM_IMA_WAV, false, 4, block);
    ASSERT_TRUE(dec.ok());
    Samples reference;
    for (size_t at = 0; at < ima.payload.size(); at += block) {
      Samples one = dec.decode(ima.payload.data() + at, block);
      ASSERT_EQ(one.size(), static_cast<size_t>(n));
      EXPECT_EQ(one[0], pcm[reference.size()]);
      reference.insert(reference.end(), one.begin(), one.end());
    }
    ASSERT_EQ(reference.size(), ima.decoded.size());
    EXPECT_GT(snr_db(reference, ima.decoded), 30.0) << n;
    EXPECT_GT(snr_db(pcm, ima.decoded), 20.0) << n;
  }
}

struct G726Rate {
  int rtp_type;
  int asf_type;
  int bits;
};
// libavcodec's 40 kbit/s coder does not follow the recommendation's code words (it decodes the
// conformance codes at about 7 dB against them), so 40 kbit/s rests on the conformance test.
constexpr G726Rate kRates[] = {
    {VOICE_G726_16K, VOICE_G726_ASF_16K, 2},
    {VOICE_G726_24K, VOICE_G726_ASF_24K, 3},
    {VOICE_G726_32K, VOICE_G726_ASF_32K, 4},
};

// Below overload, where the two implementations' saturation rules do not come into play.
const Samples kModerate = speech_like(30720, 4000.0);

// libavcodec's G.726 reads the RTP packing as "g726le" and the ASF packing as "g726". It scales
// uniform PCM by division where we shift and saturates differently, so the check is
// interoperation: each side decodes the other's stream about as well as its own.
TEST(G726Reference, InteroperatesWithLibavcodecInBothPackings) {
  for (const G726Rate& r : kRates) {
    for (bool asf : {false, true}) {
      AVCodecID id = asf ? AV_CODEC_ID_ADPCM_G726 : AV_CODEC_ID_ADPCM_G726LE;
      Stream ours = run_voice(asf ? r.asf_type : r.rtp_type, kModerate, 160);
      Codec dec(id, false, r.bits);
      ASSERT_TRUE(dec.ok());
      Samples theirs = dec.decode(ours.payload.data(), ours.payload.size());
      EXPECT_GT(snr_db(kModerate, theirs), snr_db(kModerate, ours.decoded) - 2.0)
          << r.bits << (asf ? " asf" : " rtp");

      Codec enc(id, true, r.bits);
      ASSERT_TRUE(enc.ok());
      Bytes stream = enc.encode(kModerate);
      alignas(4) uint8_t state[VOICE_G726_STATE_BYTES];
      auto* ds = reinterpret_cast<voice_codec_state*>(state);
      ASSERT_EQ(voice_dec_reset(ds, asf ? r.asf_type : r.rtp_type), 0);
      Samples decoded;
      int words = 160 * r.bits / 16;
      for (size_t at = 0; at + words * 2 <= stream.size(); at += words * 2) {
        uint16_t frame[VOICE_FRAME_MAX_WORDS] = {0x0100, static_cast<uint16_t>(words)};
        std::memcpy(frame + 2, stream.data() + at, words * 2);
        int16_t out[488];
        int16_t got = 0;
        ASSERT_EQ(voice_decode_frame(ds, frame, out, &got), 0);
        decoded.insert(decoded.end(), out, out + got);
      }
      Codec self(id, false, r.bits);
      Samples reference = self.decode(stream.data(), stream.size());
      EXPECT_GT(snr_db(kModerate, decoded), snr_db(kModerate, reference) - 2.0)
          << r.bits << (asf ? " asf" : " rtp");
    }
  }
}

}  // namespace
