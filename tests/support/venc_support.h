// Encoder channel attributes as the sample layer fills them, and a frame taken from a channel
// with its own packet array.
#pragma once

#include <cstring>
#include <vector>

#include "qv_venc.h"

namespace qvtest {

inline qv_venc_chn_attr venc_attr(uint32_t payload, uint32_t width, uint32_t height,
                                  uint32_t buf_size = 0, uint32_t fps = 30,
                                  uint32_t bit_rate = 512) {
  qv_venc_chn_attr a{};
  a.venc_attr.payload_type = payload;
  a.venc_attr.max_pic_width = a.venc_attr.pic_width = width;
  a.venc_attr.max_pic_height = a.venc_attr.pic_height = height;
  a.venc_attr.buf_size = buf_size != 0 ? buf_size : ((width * height * 3 / 4) + 63) & ~63u;
  a.venc_attr.by_frame = 1;
  switch (payload) {
    case QV_PT_H264:
    case QV_PT_H265:
      a.venc_attr.codec.h264.aux_word = 70;
      a.rc_attr.rc_mode = payload == QV_PT_H264 ? QV_VENC_RC_MODE_H264CBR : QV_VENC_RC_MODE_H265CBR;
      a.rc_attr.mode.h264_cbr = {fps, 1, fps, fps, bit_rate};
      a.gop_attr.gop_mode = QV_VENC_GOPMODE_NORMALP;
      a.gop_attr.mode.normal_p.ip_qp_delta = 2;
      break;
    case QV_PT_MJPEG:
      a.rc_attr.rc_mode = QV_VENC_RC_MODE_MJPEGCBR;
      a.rc_attr.mode.mjpeg_cbr = {1, fps, fps, bit_rate * 4};
      break;
    default:
      break;
  }
  return a;
}

struct TakenFrame {
  explicit TakenFrame(size_t capacity) : packs(capacity) {
    stream.pack = packs.data();
    stream.pack_count = static_cast<uint32_t>(capacity);
  }
  TakenFrame(const TakenFrame&) = delete;

  // The bytes the caller sends of pack i: from addr + offset to addr + len.
  std::vector<uint8_t> payload(size_t i) const {
    const qv_venc_pack& p = packs[i];
    if (p.addr == nullptr || p.len < p.offset) return {};
    return {p.addr + p.offset, p.addr + p.len};
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(packs.size() * sizeof(qv_venc_pack));
    std::memcpy(out.data(), packs.data(), out.size());
    return out;
  }

  std::vector<qv_venc_pack> packs;
  qv_venc_stream stream{};
};

}  // namespace qvtest
