// Coded streams made at run time by the project's own encoders, one coded picture per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/media/picture.h"
#include "sim/media/video_encoder.h"

namespace qvtest {

struct CodedStream {
  std::vector<std::vector<uint8_t>> frames;  // one coded picture each
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

// Draws test picture i for each i below count, encodes it and stores the result as one entry. An
// encoder that can't be created gives an empty stream.
inline CodedStream encode_stream(sim::media::Codec codec, int width, int height, int count,
                                 int gop = 30) {
  sim::media::EncoderConfig cfg;
  cfg.codec = codec;
  cfg.width = width;
  cfg.height = height;
  cfg.gop = gop;
  cfg.rc = sim::media::RateControl::fixed_qp;
  auto enc = sim::media::make_video_encoder(cfg);
  CodedStream out;
  if (enc == nullptr) return out;
  sim::media::Picture pic(width, height);
  for (int i = 0; i < count; ++i) {
    sim::media::draw_test_picture(pic, static_cast<uint32_t>(i));
    sim::media::EncodedFrame frame;
    // A failed encode ends the loop but keeps the frames coded so far.
    if (!enc->encode(pic, false, frame)) break;
    std::vector<uint8_t> bytes;
    // One picture may be coded as several units, which are joined in order.
    for (const auto& u : frame.units) bytes.insert(bytes.end(), u.bytes.begin(), u.bytes.end());
    // Pictures that produced no bytes are skipped, so frames can hold fewer than count entries.
    if (!bytes.empty()) out.frames.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace qvtest
