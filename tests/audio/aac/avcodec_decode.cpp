/*
 * Runs AAC packets through libavcodec and collects the sound as one float block per channel. Each
 * input entry is copied into a packet and sent, then a drain takes every frame the decoder has
 * ready. A null packet at the end brings out what the decoder still holds.
 */
#include "tests/audio/aac/avcodec_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace aactest {
namespace {

// Appends to the blocks, so calls must follow decoding order. 16-bit samples are divided by 32768,
// so -16384 becomes -0.5; planar formats read one plane per channel, interleaved ones step through
// the first plane.
void take_frame(const AVFrame* frame, AvDecoded& out) {
  out.sample_rate = frame->sample_rate;
  out.channels = frame->ch_layout.nb_channels;
  out.pcm.resize(static_cast<size_t>(out.channels));
  for (int c = 0; c < out.channels; ++c) {
    for (int i = 0; i < frame->nb_samples; ++i) {
      float v = 0;
      if (frame->format == AV_SAMPLE_FMT_FLTP) {
        v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
      } else if (frame->format == AV_SAMPLE_FMT_S16P) {
        v = reinterpret_cast<const int16_t*>(frame->extended_data[c])[i] / 32768.0f;
      } else if (frame->format == AV_SAMPLE_FMT_S16) {
        v = reinterpret_cast<const int16_t*>(frame->data[0])[i * out.channels + c] / 32768.0f;
      } else if (frame->format == AV_SAMPLE_FMT_FLT) {
        v = reinterpret_cast<const float*>(frame->data[0])[i * out.channels + c];
      }
      out.pcm[static_cast<size_t>(c)].push_back(v);
    }
  }
}

}  // namespace

AvDecoded av_decode(const std::vector<std::vector<uint8_t>>& frames, bool loas) {
  AvDecoded out;
  const AVCodec* codec = avcodec_find_decoder(loas ? AV_CODEC_ID_AAC_LATM : AV_CODEC_ID_AAC);
  if (codec == nullptr) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) take_frame(frame, out);
  };
  for (const auto& f : frames) {
    if (!ok) break;
    if (av_new_packet(pkt, static_cast<int>(f.size())) != 0) break;
    std::copy(f.begin(), f.end(), pkt->data);
    ok = avcodec_send_packet(ctx, pkt) == 0;
    // The packet struct is reused, so its buffer is released before the next one is allocated.
    av_packet_unref(pkt);
    drain();
  }
  if (ok) {
    avcodec_send_packet(ctx, nullptr);
    drain();
  }
  out.ok = ok;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace aactest
