// The audio decoder per frame: a pack-mode send, get and release of a 20 ms G.711 frame; the
// time from a stream-mode send to the decoded frame (the decode thread polls an empty buffer
// every 10 ms); and the CPU that a channel's idle threads cost per second.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/voice/voice_codec.h"
#include "qv_adec.h"
#include "qv_sys.h"
#include "sim/control.h"

namespace {

std::vector<uint8_t> g711_frame() {
  alignas(8) uint8_t state[VOICE_G711_STATE_BYTES] = {};
  auto* st = reinterpret_cast<voice_codec_state*>(state);
  voice_enc_reset(st, VOICE_G711A);
  std::vector<int16_t> pcm(160);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(0.1 * i));
  std::vector<uint16_t> out(VOICE_FRAME_MAX_WORDS);
  voice_encode_frame(st, pcm.data(), out.data(), 160);
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  return {b, b + (b[2] + 2) * 2};
}

struct System {
  System() {
    sim::control::reset();
    qv_mpi_sys_init();
  }
  ~System() {
    qv_mpi_sys_exit();
    sim::control::shutdown();
  }
};

qv_err_code send(int32_t chn, std::vector<uint8_t>& frame) {
  qv_audio_stream s{};
  s.stream = frame.data();
  s.len = static_cast<uint32_t>(frame.size());
  return qv_mpi_adec_send_stream(chn, &s, 1);
}

void BM_PackModeFrame(benchmark::State& state) {
  System sys;
  qv_adec_attr_g711 attr{};
  qv_adec_chn_attr chn_attr{QV_PT_G711A, 8, QV_ADEC_MODE_PACK, &attr};
  qv_mpi_adec_create_chn(0, &chn_attr);
  auto frame = g711_frame();
  for (auto _ : state) {
    send(0, frame);
    qv_audio_frame_info info{};
    qv_mpi_adec_get_frame(0, &info, 1);
    qv_mpi_adec_release_frame(0, &info);
  }
  qv_mpi_adec_destroy_chn(0);
}
BENCHMARK(BM_PackModeFrame)->Unit(benchmark::kMicrosecond);

void BM_StreamModeLatency(benchmark::State& state) {
  System sys;
  qv_adec_attr_g711 attr{};
  qv_adec_chn_attr chn_attr{QV_PT_G711A, 8, QV_ADEC_MODE_STREAM, &attr};
  qv_mpi_adec_create_chn(0, &chn_attr);
  auto frame = g711_frame();
  for (auto _ : state) {
    send(0, frame);
    qv_audio_frame_info info{};
    qv_mpi_adec_get_frame(0, &info, 1);
    qv_mpi_adec_release_frame(0, &info);
  }
  qv_mpi_adec_destroy_chn(0);
}
BENCHMARK(BM_StreamModeLatency)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100);

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One idle stream-mode channel: its send thread polls every 1 ms (10 ms with the
// high-resolution-timer flag), its decode thread every 10 ms.
void BM_IdleChannelCpu(benchmark::State& state) {
  System sys;
  qv_adec_attr_g711 attr{};
  qv_adec_chn_attr chn_attr{QV_PT_G711A, 8, QV_ADEC_MODE_STREAM, &attr};
  qv_mpi_adec_create_chn(0, &chn_attr);
  double cpu = 0;
  for (auto _ : state) {
    double before = cpu_seconds();
    usleep(1000000);
    cpu += cpu_seconds() - before;
  }
  qv_mpi_adec_destroy_chn(0);
  state.counters["cpu_share"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleChannelCpu)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
