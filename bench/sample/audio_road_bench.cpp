// Demonstration 0's audio road (capture, AAC encoding, the UDP send, decoding and playback) as
// the program runs it: the road on the simulated chip's real clock for a few seconds, with the
// process's CPU time over the wall time as the share of one core it costs. Nothing else runs.
// Arguments: seconds, the high-resolution-timer flag.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>

#include "qv_sys.h"
#include "sample/common/sample_comm_audio.h"
#include "sample/common/sample_comm_net.h"
#include "sim/control.h"
#include "sim/nodes/sys.h"

namespace {

double seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_AudioRoadShareOfOneCore(benchmark::State& state) {
  const double run_s = static_cast<double>(state.range(0));
  // A receiver nobody reads: the datagrams are sent as in the demonstration.
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  socket_descriptor_audio = socket(AF_INET, SOCK_DGRAM, 0);
  address_audio = addr;
  for (auto _ : state) {
    sim::control::reset();
    // The kernel's high-resolution-timer flag sets how long the units' idle threads sleep
    // between looks: 1 ms without it, 10 ms with it.
    sim::control::driver<sim::SysDriver>("/dev/sys")
        .set_hr_timer(static_cast<uint32_t>(state.range(1)));
    sample_audio_register_vqe_module();
    qv_mpi_sys_init();
    const double wall0 = seconds(CLOCK_MONOTONIC), cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    audio_init();
    while (seconds(CLOCK_MONOTONIC) - wall0 < run_s) usleep(100000);
    sample_audio_ai_aenc_stop();
    const double wall = seconds(CLOCK_MONOTONIC) - wall0;
    const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    audio_uninit();
    qv_mpi_sys_exit();
    sim::control::shutdown();
    state.SetIterationTime(wall);
    state.counters["core_share_pct"] = 100.0 * cpu / wall;
  }
  close(socket_descriptor_audio);
  close(rx);
}

BENCHMARK(BM_AudioRoadShareOfOneCore)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
