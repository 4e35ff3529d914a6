// Fuzz target of the decoder: the input is a stream from outside, cut into pieces of varying
// length and fed to a channel through the library, which must take it, decode what it can and
// drain to empty without a fault. Built into the test suite's driver here, and as a libFuzzer
// target where a fuzzing build links it with -fsanitize=fuzzer.
#include "tests/mpi/vdec_fuzz.h"

#include <chrono>
#include <thread>

#include "qv_vb.h"
#include "qv_vdec.h"
#include "tests/support/coded_stream.h"

namespace {

constexpr qv_vdec_chn kChn = 0;
constexpr uint32_t kStreamBuf = 16384;

void ensure_pools() {
  qv_vb_cfg cfg{};
  cfg.max_pool_cnt = 1;
  cfg.comm_pool[0] = {256 * 1024, 8, 0, ""};
  qv_mpi_vb_set_cfg(&cfg);  // refused, harmlessly, once the pools exist
  qv_mpi_vb_init();
}

void drain_pictures() {
  qv_video_frame_info frame{};
  qv_vdec_supplement sup{};
  while (qv_mpi_vdec_get_frame(kChn, &frame, &sup, 0) == 0) qv_mpi_vdec_release_frame(kChn, &frame);
  qv_vdec_user_data data{};
  while (qv_mpi_vdec_get_user_data(kChn, &data, 0) == 0) {
    if (data.valid == 1) qv_mpi_vdec_release_user_data(kChn, &data);
  }
}

// Until the stream buffer is empty, taking pictures so that the decoder never stalls.
void drain(std::chrono::steady_clock::time_point deadline) {
  qv_vdec_chn_status st{};
  do {
    drain_pictures();
    if (qv_mpi_vdec_query_status(kChn, &st) != 0) return;
    if (st.left_bytes == 0 && st.left_frames == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  drain_pictures();
}

uint32_t payload_of(uint8_t selector) {
  static const uint32_t kTypes[] = {QV_PT_H264, QV_PT_H265, QV_PT_JPEG, QV_PT_MJPEG};
  return kTypes[selector & 3];
}

}  // namespace

std::vector<std::vector<uint8_t>> vdec_fuzz_seeds() {
  std::vector<std::vector<uint8_t>> out;
  using sim::media::Codec;
  const Codec codecs[] = {Codec::h264, Codec::h265, Codec::jpeg};
  for (int c = 0; c < 3; ++c) {
    const auto stream = qvtest::encode_stream(codecs[c], 48, 32, 3, 2).bytes();
    for (uint8_t mode = 0; mode < 2; ++mode) {
      std::vector<uint8_t> in = {static_cast<uint8_t>(c | mode << 2 | 8), 0};
      in.insert(in.end(), stream.begin(), stream.end());
      out.push_back(std::move(in));
    }
  }
  return out;
}

int vdec_fuzz_one(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ensure_pools();
  const uint8_t selector = data[0];
  uint32_t rng = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;
  qv_vdec_chn_attr attr{};
  attr.type = payload_of(selector);
  attr.mode = (selector >> 2) & 1;
  attr.width = 64;
  attr.height = 48;
  attr.stream_buf_size = kStreamBuf;
  attr.frame_buf_size = 64 * 48 * 3 / 2;
  attr.frame_buf_cnt = 2;
  if (qv_mpi_vdec_create_chn(kChn, &attr) != 0) return 0;
  qv_vdec_user_data_attr uda{(selector >> 3) & 1u, 64};
  qv_mpi_vdec_set_user_data_attr(kChn, &uda);
  qv_mpi_vdec_start_recv_stream(kChn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (size_t at = 0; at < size && std::chrono::steady_clock::now() < deadline;) {
    rng = rng * 1103515245u + 12345u;
    const size_t len = std::min<size_t>(1 + (rng >> 16) % 3000, size - at);
    qv_vdec_stream s{};
    s.end_of_frame = 1;
    s.len = static_cast<uint32_t>(len);
    s.addr = data + at;
    s.pts = at;
    if (qv_mpi_vdec_send_stream(kChn, &s, 10) == 0) {
      at += len;
    } else {
      drain_pictures();
    }
  }
  qv_vdec_stream eos{};
  eos.end_of_stream = 1;
  qv_mpi_vdec_send_stream(kChn, &eos, 1000);
  drain(deadline);
  qv_mpi_vdec_stop_recv_stream(kChn);
  qv_mpi_vdec_destroy_chn(kChn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vdec_fuzz_one(data, size);
}
