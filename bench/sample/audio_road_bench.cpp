// Demonstration 0's audio road (capture, AAC encoding, the UDP send, decoding and playback) as
// the program runs it: the road on the simulated chip's real clock for a few seconds, with the
// CPU time over the wall time as the share of one core it costs. Nothing else runs. Reported
// apart: the whole process, the system's own threads (library and application, with the
// driver work their calls do), and the simulated chip's threads, which stand for hardware
// (the microphone, the speaker). Each thread's share and wake-ups are printed too, and what one
// wake-up costs this machine.
// Arguments: seconds, the high-resolution-timer flag.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

struct ThreadTime {
  std::string name;
  uint64_t cpu_ns = 0;
  uint64_t wakeups = 0;  // times the thread slept and woke again
};

uint64_t voluntary_switches(const std::filesystem::path& status) {
  std::ifstream in(status);
  for (std::string key; in >> key;) {
    if (key == "voluntary_ctxt_switches:") {
      uint64_t n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

// Every thread of the process by id: its name and the CPU time it has run.
std::map<int, ThreadTime> thread_times() {
  std::map<int, ThreadTime> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ThreadTime t;
    std::ifstream(task.path() / "comm") >> t.name;
    std::ifstream(task.path() / "schedstat") >> t.cpu_ns;
    t.wakeups = voluntary_switches(task.path() / "status");
    out[std::stoi(task.path().filename())] = t;
  }
  return out;
}

bool simulated_chip(const std::string& name) { return name.rfind("sim_", 0) == 0; }

// What one sleep and wake-up costs this machine: a virtual machine's can be ten times a bare
// one's, and the units' idle threads wake hundreds of times a second.
double wakeup_cost_us() {
  constexpr int kRounds = 500;
  const double cpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kRounds; ++i) usleep(1000);
  return (seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6 / kRounds;
}

void report_threads(benchmark::State& state, const std::map<int, ThreadTime>& before,
                    const std::map<int, ThreadTime>& after, double wall, double wakeup_us) {
  double system = 0, chip = 0, system_wakeups = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const ThreadTime start = it == before.end() ? ThreadTime{} : it->second;
    const double pct = 100.0 * static_cast<double>(t.cpu_ns - start.cpu_ns) * 1e-9 / wall;
    const double wakeups = static_cast<double>(t.wakeups - start.wakeups) / wall;
    (simulated_chip(t.name) ? chip : system) += pct;
    if (!simulated_chip(t.name)) system_wakeups += wakeups;
    std::printf("  %-16s %6.2f %% of a core, %6.0f wakeups/s\n", t.name.c_str(), pct, wakeups);
  }
  state.counters["system_threads_pct"] = system;
  state.counters["simulated_chip_pct"] = chip;
  state.counters["system_wakeups_per_s"] = system_wakeups;
  state.counters["wakeup_cost_us"] = wakeup_us;
  // The system threads' share less what their wake-ups alone cost on this machine.
  state.counters["system_threads_less_wakeups_pct"] = system - system_wakeups * wakeup_us * 1e-4;
}

void BM_AudioRoadShareOfOneCore(benchmark::State& state) {
  const double run_s = static_cast<double>(state.range(0));
  const double wakeup_us = wakeup_cost_us();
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
    const auto threads0 = thread_times();
    const double road0 = seconds(CLOCK_MONOTONIC);
    while (seconds(CLOCK_MONOTONIC) - wall0 < run_s) usleep(100000);
    const auto threads1 = thread_times();
    report_threads(state, threads0, threads1, seconds(CLOCK_MONOTONIC) - road0, wakeup_us);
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
