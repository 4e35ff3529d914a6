// The video sender's path per frame (status, get-stream, cutting into 1020-byte datagrams,
// sendto, release) against a plain sendto loop of the same datagrams, on loopback, in one run.
// Prints the sender's datagram rate and CPU time per frame as ratios to the plain loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sample/common/sample_comm_net.h"
#include "sample/common/sample_comm_venc_stream.h"
#include "sim/control.h"
#include "sim/nodes/venc.h"
#include "support/udp_loopback.h"
#include "support/venc_support.h"

namespace {

// A 1080p H.265 P frame of about 60 KB: parameter sets, SEI and one big slice.
const std::vector<size_t> kPackSizes = {24, 42, 8, 60000};
constexpr int kBatch = 8;

std::vector<std::vector<uint8_t>> frame_packs() {
  std::vector<std::vector<uint8_t>> packs;
  for (size_t n : kPackSizes) packs.emplace_back(n, static_cast<uint8_t>(n));
  return packs;
}

size_t datagrams_per_frame() {
  size_t n = 0;
  for (size_t s : kPackSizes) n += (s + SAMPLE_VENC_DATAGRAM_LEN - 1) / SAMPLE_VENC_DATAGRAM_LEN;
  return n;
}

// Keeps the receive queue drained, as the demonstration's receiver does.
class Drain {
 public:
  Drain()
      : thread_([this] {
          while (!stop_) rx_.take(20);
        }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
  }

 private:
  qvtest::LoopbackReceiver rx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SenderPath(benchmark::State& state) {
  sim::control::reset();
  Drain drain;
  auto& drv = sim::control::driver<sim::VencDriver>("/dev/venc");
  const qv_venc_chn_attr attr = qvtest::venc_attr(QV_PT_H265, 1920, 1080, 1 << 20);
  qv_mpi_venc_create_chn(0, &attr);
  qv_venc_recv_pic_param recv{-1};
  qv_mpi_venc_start_chn(0, &recv);
  qv_venc_stream_buf_info buf{};
  qv_mpi_venc_get_stream_buf_info(0, &buf);
  const auto packs = frame_packs();
  int queued = 0;
  std::vector<qv_venc_pack> pack_array(16);
  for (auto _ : state) {
    if (queued == 0) {
      state.PauseTiming();
      for (; queued < kBatch; ++queued) drv.feed_packs(0, packs);
      state.ResumeTiming();
    }
    qv_venc_chn_status status{};
    qv_mpi_venc_query_status(0, &status);
    qv_venc_stream stream{};
    stream.pack = pack_array.data();
    stream.pack_count = status.cur_packs;
    qv_mpi_venc_get_stream(0, &stream, 1);
    sample_comm_venc_send_stream(&stream, buf.buf_size);
    qv_mpi_venc_release_stream(0, &stream);
    --queued;
  }
  state.counters["datagrams_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * datagrams_per_frame()), benchmark::Counter::kIsRate);
  qv_mpi_venc_stop_chn(0);
  qv_mpi_venc_destroy_chn(0);
  sim::control::shutdown();
}

void BM_PlainSendto(benchmark::State& state) {
  Drain drain;
  const auto packs = frame_packs();
  for (auto _ : state) {
    for (const auto& p : packs) {
      for (size_t at = 0; at < p.size(); at += SAMPLE_VENC_DATAGRAM_LEN) {
        const size_t n = std::min<size_t>(SAMPLE_VENC_DATAGRAM_LEN, p.size() - at);
        sendto(socket_descriptor, p.data() + at, n, 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
      }
    }
  }
  state.counters["datagrams_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * datagrams_per_frame()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SenderPath)->UseRealTime();
BENCHMARK(BM_PlainSendto)->UseRealTime();

// Keeps what the ratio lines need from each run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the aggregates follow the runs: the mean stands for them all, and the
      // spread figures (standard deviation, coefficient of variation) are no rates.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      Figures& f = figures_[r.run_name.function_name];
      f.rate = r.counters.at("datagrams_per_s");
      f.cpu_per_frame = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto s = figures_.find("BM_SenderPath");
    const auto p = figures_.find("BM_PlainSendto");
    if (s == figures_.end() || p == figures_.end()) return;
    std::printf("sender / plain loop: datagrams per second %.3f, CPU per frame %.3f\n",
                s->second.rate / p->second.rate, s->second.cpu_per_frame / p->second.cpu_per_frame);
  }

 private:
  struct Figures {
    double rate = 0;
    double cpu_per_frame = 0;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
