// The audio encoder: one frame sent, taken and given back, with the LPCM row and with the AAC
// row of demonstration 0 (AAC-LC, 48 kHz stereo, 96 kbit/s, ADTS; a 1024-sample frame lasts
// 21.33 ms); and the capture-to-stream path on the simulated chip, one second of the microphone
// through the kernel bind and the channel's capture thread into AAC frames.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <vector>

#include "qv_aac.h"
#include "qv_aenc.h"
#include "qv_ai.h"
#include "qv_bind.h"
#include "qv_sys.h"
#include "sim/control.h"

namespace {

constexpr uint32_t kPoints = 1024;
constexpr double kFrameSeconds = 1024.0 / 48000.0;

qv_aenc_attr_aac demo_aac() {
  return {QV_AACLC,
          96000,
          48000,
          QV_AUDIO_BIT_WIDTH_16,
          QV_AUDIO_SOUND_MODE_STEREO,
          QV_AAC_TRANSPORT_TYPE_ADTS,
          0,
          0};
}

struct System {
  System() {
    sim::control::reset();
    sim::control::use_manual_clock();
    qv_mpi_sys_init();
    wz_mpi_aenc_aac_init();
  }
  ~System() {
    qv_mpi_aenc_destroy_chn(0);
    wz_mpi_aenc_aac_deinit();
    qv_mpi_sys_exit();
    sim::control::shutdown();
  }
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<int16_t> tone(size_t n, double step) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(9000 * std::sin(step * i));
  return v;
}

void send_get_release(benchmark::State& state, int32_t type, void* codec, int32_t snd_mode) {
  System sys;
  qv_aenc_chn_attr attr{type, kPoints, 8, codec};
  if (qv_mpi_aenc_create_chn(0, &attr) != 0) {
    state.SkipWithError("channel not created");
    return;
  }
  auto l = tone(kPoints, 0.05), r = tone(kPoints, 0.11);
  qv_audio_frame f{};
  f.bit_width = QV_AUDIO_BIT_WIDTH_16;
  f.snd_mode = snd_mode;
  f.virt_addr[0] = l.data();
  f.virt_addr[1] = r.data();
  f.len = kPoints * 2;
  for (auto _ : state) {
    qv_mpi_aenc_send_frame(0, &f, nullptr);
    qv_audio_stream s{};
    if (qv_mpi_aenc_get_stream(0, &s, 0) == 0) qv_mpi_aenc_release_stream(0, &s);
  }
  state.counters["frame_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SendFrameLpcmMono(benchmark::State& state) {
  qv_aenc_attr_lpcm lpcm{};
  send_get_release(state, QV_PT_LPCM, &lpcm, QV_AUDIO_SOUND_MODE_MONO);
}
BENCHMARK(BM_SendFrameLpcmMono);

void BM_SendFrameAacStereo(benchmark::State& state) {
  qv_aenc_attr_aac aac = demo_aac();
  send_get_release(state, QV_PT_AAC, &aac, QV_AUDIO_SOUND_MODE_STEREO);
}
BENCHMARK(BM_SendFrameAacStereo)->Unit(benchmark::kMicrosecond);

// One second of capture (47 frames) into AAC through the bind and the capture thread; cpu_share
// counts every thread of the process, the time per iteration is wall time (the capture thread
// looks for frames every 1 ms).
void BM_CaptureToStreamSecond(benchmark::State& state) {
  System sys;
  qv_aenc_attr_aac aac = demo_aac();
  qv_aenc_chn_attr attr{QV_PT_AAC, kPoints, 30, &aac};
  qv_mpi_aenc_create_chn(0, &attr);
  const qv_chn_addr ai{QV_MOD_ID_AI, 0, 0}, aenc{QV_MOD_ID_AENC, 0, 0};
  qv_mpi_sys_bind(&ai, &aenc);
  qv_aio_attr in{48000, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_STEREO, 0, 10, kPoints, 2, 0,
                 0};
  qv_mpi_ai_set_pub_attr(0, &in);
  qv_mpi_ai_enable(0);
  qv_mpi_ai_enable_chn(0, 0);
  const uint64_t frame_us = kPoints * 1000000ull / 48000;
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    for (int k = 0; k < 47; ++k) {
      sim::control::advance_us(frame_us);
      qv_audio_stream s{};
      if (qv_mpi_aenc_get_stream(0, &s, 1000) == 0) qv_mpi_aenc_release_stream(0, &s);
    }
    cpu += cpu_seconds() - before;
  }
  qv_mpi_sys_unbind(&ai, &aenc);
  qv_mpi_aenc_destroy_chn(0);
  qv_mpi_ai_disable_chn(0, 0);
  qv_mpi_ai_disable(0);
  state.counters["cpu_share"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CaptureToStreamSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
