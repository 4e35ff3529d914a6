// Decoding what the simulated encoder handed out, with libavcodec: the independent reader of
// the streams the tests check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "sim/media/picture.h"

namespace qvtest {

// The two vectors run in parallel: key[i] tells whether pictures[i] was decoded as a key frame.
// Only the luma plane of each picture is filled from the decoder.
struct Decoded {
  std::vector<sim::media::Picture> pictures;
  std::vector<bool> key;
};

inline void take_pictures(AVCodecContext* ctx, AVFrame* frame, Decoded& out) {
  // One packet may yield no picture or several, so this drains until the decoder wants more input
  // or has ended.
  while (avcodec_receive_frame(ctx, frame) == 0) {
    sim::media::Picture pic(frame->width, frame->height);
    // Rows are copied singly because linesize can be wider than the picture, while the destination
    // rows are packed at exactly width bytes.
    for (int row = 0; row < frame->height; ++row) {
      std::memcpy(pic.y.data() + static_cast<size_t>(row) * frame->width,
                  frame->data[0] + static_cast<ptrdiff_t>(row) * frame->linesize[0],
                  static_cast<size_t>(frame->width));
    }
    out.pictures.push_back(std::move(pic));
    out.key.push_back(frame->key_frame != 0);
  }
}

// Decodes an elementary stream (H.264, H.265: one byte string; MJPEG: one unit per picture).
inline Decoded decode(AVCodecID id, const std::vector<std::vector<uint8_t>>& units) {
  Decoded out;
  const AVCodec* codec = avcodec_find_decoder(id);
  EXPECT_NE(codec, nullptr);
  if (codec == nullptr) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVCodecParserContext* parser = id == AV_CODEC_ID_MJPEG ? nullptr : av_parser_init(id);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const auto& unit : units) {
    std::vector<uint8_t> buf(unit);
    // libavcodec may read past the end of its input, so zeroed padding follows the data; the sizes
    // passed on leave it out.
    buf.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (parser == nullptr) {
      pkt->data = buf.data();
      pkt->size = static_cast<int>(unit.size());
      EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
      take_pictures(ctx, frame, out);
      continue;
    }
    const uint8_t* data = buf.data();
    int left = static_cast<int>(unit.size());
    while (left > 0) {
      // The parser can consume bytes without completing a packet, since a picture's end may only
      // show when the next one starts. It keeps partial data between units.
      int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, left, AV_NOPTS_VALUE,
                                  AV_NOPTS_VALUE, 0);
      data += used;
      left -= used;
      if (pkt->size > 0) {
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        take_pictures(ctx, frame, out);
      }
    }
  }
  if (parser != nullptr) {
    // Empty input makes the parser give up the last picture it was still holding.
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (pkt->size > 0) avcodec_send_packet(ctx, pkt);
    av_parser_close(parser);
  }
  // A null packet switches the decoder to draining, which releases pictures delayed for
  // reordering.
  avcodec_send_packet(ctx, nullptr);
  take_pictures(ctx, frame, out);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace qvtest
