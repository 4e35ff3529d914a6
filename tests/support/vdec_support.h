// Coded streams made at test time by the project's own encoders, decoder channels set up as the
// sample layer does it, and the pictures taken back out of a channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qv_vdec.h"
#include "sim/control.h"
#include "sim/media/picture.h"
#include "sim/media/video_encoder.h"
#include "sim/media/video_frame.h"
#include "support/coded_stream.h"

namespace qvtest {

// A stream kept under tests/mpi/data (see its README), empty when the file is missing.
inline std::vector<uint8_t> data_stream(const std::string& name) {
  std::ifstream f(std::string(QV_VDEC_TESTDATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline uint32_t payload_of(sim::media::Codec codec) {
  switch (codec) {
    case sim::media::Codec::h264:
      return QV_PT_H264;
    case sim::media::Codec::h265:
      return QV_PT_H265;
    case sim::media::Codec::jpeg:
      break;
  }
  return QV_PT_JPEG;
}

inline qv_vdec_chn_attr vdec_attr(uint32_t type, uint32_t mode, uint32_t w, uint32_t h,
                                  uint32_t stream_buf = 1u << 20, uint32_t buf_cnt = 6) {
  qv_vdec_chn_attr a{};
  a.type = type;
  a.mode = mode;
  a.width = w;
  a.height = h;
  a.stream_buf_size = stream_buf;
  a.frame_buf_size = w * h * 3 / 2;
  a.frame_buf_cnt = buf_cnt;
  a.codec.video = {2, 1, 0};
  return a;
}

inline qv_err_code send_piece(qv_vdec_chn chn, const uint8_t* data, size_t len, bool frame_end,
                              bool eos = false, uint64_t pts = 0, int32_t wait = -1) {
  qv_vdec_stream s{};
  s.end_of_frame = frame_end ? 1 : 0;
  s.end_of_stream = eos ? 1 : 0;
  s.display = 1;
  s.pts = pts;
  s.len = static_cast<uint32_t>(len);
  s.addr = len != 0 ? data : nullptr;
  return qv_mpi_vdec_send_stream(chn, &s, wait);
}

inline qv_err_code send_eos(qv_vdec_chn chn) { return send_piece(chn, nullptr, 0, false, true); }

// One picture taken out of a channel: its record and a copy of its luma.
struct TakenPicture {
  sim::media::VideoFrame frame;
  qv_vdec_supplement supplement;
  std::vector<uint8_t> luma;  // width x height
};

// Takes a picture (waiting at most wait_ms), copies it and gives the block back.
inline qv_err_code take_picture(qv_vdec_chn chn, TakenPicture* out, int32_t wait_ms = 10000) {
  qv_video_frame_info info{};
  qv_vdec_supplement sup{};
  qv_err_code ret = qv_mpi_vdec_get_frame(chn, &info, &sup, wait_ms);
  if (ret != 0) return ret;
  out->frame = sim::media::frame_of(&info);
  out->supplement = sup;
  const auto* y = sim::control::phys().at<uint8_t>(out->frame.phys_addr[0]);
  out->luma.resize(size_t{out->frame.width} * out->frame.height);
  for (uint32_t row = 0; row < out->frame.height; ++row) {
    std::memcpy(out->luma.data() + size_t{row} * out->frame.width,
                y + size_t{row} * out->frame.stride[0], out->frame.width);
  }
  return qv_mpi_vdec_release_frame(chn, &info);
}

// Polls the status every millisecond, as the sample layer does, until done(status) holds (or a
// minute has gone by).
template <class Done>
qv_vdec_chn_status wait_status(qv_vdec_chn chn, Done done) {
  qv_vdec_chn_status st{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (qv_mpi_vdec_query_status(chn, &st) == 0 && !done(st) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return st;
}

// Until the stream buffer has drained.
inline qv_vdec_chn_status wait_drained(qv_vdec_chn chn) {
  return wait_status(
      chn, [](const qv_vdec_chn_status& s) { return s.left_bytes == 0 && s.left_frames == 0; });
}

}  // namespace qvtest
