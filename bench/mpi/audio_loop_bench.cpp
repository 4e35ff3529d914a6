// The whole audio loop per second of 48 kHz stereo audio, as a share of one core: the microphone
// through the input's frame thread and the kernel bind into a G.711 encoder channel (its capture
// thread), each encoded frame handed to a stream-mode decoder channel (its decode and send
// threads) and through the in-process bind to the speaker, on the manual clock and in real time.
// cpu_share counts the CPU of every thread of the process (the idle polls of the channel threads
// included); the time per iteration is the wall time of one second of audio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qv_adec.h"
#include "qv_aenc.h"
#include "qv_ai.h"
#include "qv_ao.h"
#include "qv_bind.h"
#include "qv_sys.h"
#include "sim/control.h"
#include "sim/nodes/ao.h"
#include "sim/nodes/sys.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr uint32_t kPoints = 480;  // 10 ms, the largest G.711 frame
constexpr int kPeriodsPerSecond = 100;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Loop {
  Loop(bool real_time, bool hr_timer) : real_time(real_time) {
    sim::control::reset();
    if (real_time) {
      sim::control::use_real_clock();
    } else {
      sim::control::use_manual_clock();
    }
    sim::control::driver<sim::SysDriver>("/dev/sys").set_hr_timer(hr_timer ? 1 : 0);
    qv_mpi_sys_init();
    qv_aio_attr out{
        kRate, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_STEREO, 0, 4, kPoints, 2, 0, 0};
    qv_mpi_ao_set_pub_attr(0, &out);
    qv_mpi_ao_enable(0);
    qv_mpi_ao_enable_chn(0, 0);
    qv_adec_chn_attr dec{QV_PT_G711A, 20, QV_ADEC_MODE_STREAM, &adec_g711};
    qv_mpi_adec_create_chn(0, &dec);
    qv_mpi_sys_bind(&adec, &ao);
    qv_aenc_chn_attr enc{QV_PT_G711A, kPoints, 30, &aenc_g711};
    qv_mpi_aenc_create_chn(0, &enc);
    qv_mpi_sys_bind(&ai, &aenc);
    qv_aio_attr in = out;
    in.frame_num = 10;
    qv_mpi_ai_set_pub_attr(0, &in);
    qv_mpi_ai_enable(0);
    qv_mpi_ai_enable_chn(0, 0);
  }
  ~Loop() {
    qv_mpi_sys_unbind(&ai, &aenc);
    qv_mpi_aenc_destroy_chn(0);
    qv_mpi_ai_disable_chn(0, 0);
    qv_mpi_ai_disable(0);
    qv_mpi_sys_unbind(&adec, &ao);
    qv_mpi_adec_destroy_chn(0);
    qv_mpi_sys_exit();
    sim::control::shutdown();
  }
  // One period: capture, encode, hand over, decode, queue at the speaker, play.
  // In real time the microphone and the speaker keep their own pace; this thread only relays.
  bool period() {
    if (!real_time) sim::control::advance_us(1000000 / kPeriodsPerSecond);
    qv_audio_stream s{};
    if (qv_mpi_aenc_get_stream(0, &s, 1000) != 0) return false;
    qv_mpi_adec_send_stream(0, &s, 1);
    qv_mpi_aenc_release_stream(0, &s);
    ++sent;
    if (real_time) return true;
    auto& drv = sim::control::driver<sim::AoDriver>("/dev/ao");
    for (int i = 0; i < 1000 && drv.stats(0).accepted < sent; ++i) usleep(100);
    return drv.stats(0).accepted >= sent;
  }

  const qv_chn_addr ai{QV_MOD_ID_AI, 0, 0}, aenc{QV_MOD_ID_AENC, 0, 0};
  const qv_chn_addr adec{QV_MOD_ID_ADEC, 0, 0}, ao{QV_MOD_ID_AO, 0, 0};
  qv_aenc_attr_g711 aenc_g711{};
  qv_adec_attr_g711 adec_g711{};
  bool real_time;
  uint64_t sent = 0;
};

void BM_WholeLoopSecondStereo(benchmark::State& state) {
  Loop loop(state.range(0) != 0, state.range(1) != 0);
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    for (int k = 0; k < kPeriodsPerSecond; ++k) {
      if (!loop.period()) {
        state.SkipWithError("a frame did not reach the speaker");
        return;
      }
    }
    cpu += cpu_seconds() - before;
    sim::control::audio_sink(0).clear();
  }
  state.counters["cpu_share"] = cpu / static_cast<double>(state.iterations());
}
// Arguments: real time (0: the manual clock, as fast as the threads go; 1: one second per
// iteration), and the high-resolution-timer flag (the idle channel threads poll every 10 ms
// instead of every 1 ms).
BENCHMARK(BM_WholeLoopSecondStereo)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
