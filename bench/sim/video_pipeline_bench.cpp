// The simulated video pipeline at the main demonstration's load: the camera at 1920x1080 and
// 60 frames a second, bound to a processing group whose full-size channel feeds an H.265 encoder
// channel at 5120 kbit/s (passed on by reference) and whose second channel scales to 1280x720.
// Reported per run: frames in, frames encoded, frames dropped, and the CPU time per frame of
// each stage (drawing the test picture, scaling, encoding). The stages alone are measured too.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qv_bind.h"
#include "qv_sys.h"
#include "qv_vb.h"
#include "qv_venc.h"
#include "qv_vi.h"
#include "qv_vpss.h"
#include "sim/control.h"
#include "sim/media/scale.h"
#include "sim/media/test_picture.h"
#include "sim/nodes/venc.h"
#include "sim/nodes/vi.h"
#include "sim/nodes/vpss.h"
#include "support/venc_support.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

double per_frame_ms(uint64_t ns, uint64_t frames) {
  return frames == 0 ? 0.0 : static_cast<double>(ns) / 1e6 / static_cast<double>(frames);
}

void start_units() {
  qv_vb_cfg cfg{};
  cfg.max_pool_cnt = 1;
  cfg.comm_pool[0] = {12441600, 16, 0, ""};
  qv_mpi_vb_set_cfg(&cfg);
  qv_mpi_vb_init();
  qv_mpi_sys_init();
  qv_vi_dev_attr dev{};
  dev.intf_mode = 1;
  qv_mpi_vi_set_dev_attr(0, &dev);
  qv_mpi_vi_enable_dev(0);
  qv_vi_chn_attr vi{};
  vi.capture_rect = {0, 0, kWidth, kHeight};
  vi.dest_size = {kWidth, kHeight};
  vi.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  vi.src_frame_rate = vi.dst_frame_rate = -1;
  qv_mpi_vi_set_chn_attr(0, &vi);
  qv_mpi_vi_enable_chn(0);
  qv_vpss_grp_attr grp{};
  grp.max_width = kWidth;
  grp.max_height = kHeight;
  grp.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  grp.src_frame_rate = grp.dst_frame_rate = -1;
  qv_mpi_vpss_create_grp(0, &grp);
  qv_mpi_vpss_start_grp(0);
  for (qv_vpss_chn chn : {0, 1}) {
    qv_vpss_chn_attr a{};
    a.width = chn == 0 ? kWidth : 1280;
    a.height = chn == 0 ? kHeight : 720;
    a.pixel_format = QV_PIXEL_FORMAT_YUV_420;
    a.src_frame_rate = a.dst_frame_rate = -1;
    qv_mpi_vpss_set_chn_attr(0, chn, &a);
    qv_mpi_vpss_enable_chn(0, chn);
  }
  qv_venc_chn_attr enc = qvtest::venc_attr(QV_PT_H265, kWidth, kHeight, 0, 60, 5120);
  enc.rc_attr.mode.h264_cbr = {60, 1, 60, 60, 5120};
  qv_mpi_venc_create_chn(0, &enc);
  qv_venc_recv_pic_param recv{-1};
  qv_mpi_venc_start_chn(0, &recv);
  const qv_chn_addr vi_src{QV_MOD_ID_VI, 0, 0}, vpss_grp{QV_MOD_ID_VPSS, 0, 0},
      vpss_chn{QV_MOD_ID_VPSS, 0, 0}, venc{QV_MOD_ID_VENC, 0, 0};
  qv_mpi_sys_bind(&vi_src, &vpss_grp);
  qv_mpi_sys_bind(&vpss_chn, &venc);
}

// What the application's stream thread does: take each encoded frame and give it back.
void drain_streams(const std::atomic<bool>& running) {
  while (running.load()) {
    qv_venc_chn_status status{};
    if (qv_mpi_venc_query_status(0, &status) != 0 || status.cur_packs == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    qvtest::TakenFrame f(status.cur_packs);
    if (qv_mpi_venc_get_stream(0, &f.stream, 10) == 0) qv_mpi_venc_release_stream(0, &f.stream);
  }
}

// Real time: whatever the host cannot keep up with is dropped and counted.
void BM_PipelineRealTime1080p60(benchmark::State& state) {
  for (auto _ : state) {
    sim::control::reset();
    sim::control::use_real_clock();
    start_units();
    std::atomic<bool> running{true};
    std::thread drain([&] { drain_streams(running); });
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    running = false;
    drain.join();
    auto vi = sim::control::driver<sim::ViDriver>("/dev/vi").stats(0);
    auto& vpss = sim::control::driver<sim::VpssDriver>("/dev/vpss");
    auto by_ref = vpss.stats(0, 0), scaled = vpss.stats(0, 1);
    auto venc = sim::control::driver<sim::VencDriver>("/dev/venc").stats(0);
    qv_mpi_sys_exit();
    state.counters["frames_in"] = static_cast<double>(vi.captured);
    state.counters["frames_encoded"] = static_cast<double>(venc.frames);
    state.counters["dropped_no_block"] =
        static_cast<double>(vi.no_block + by_ref.no_block + scaled.no_block);
    state.counters["dropped_by_encoder"] = static_cast<double>(venc.input_dropped + venc.dropped);
    state.counters["picture_ms_per_frame"] = per_frame_ms(vi.draw_ns, vi.captured);
    state.counters["scale_ms_per_frame"] = per_frame_ms(scaled.scale_ns, scaled.frames_out);
    state.counters["encode_ms_per_frame"] = per_frame_ms(venc.encode_ns, venc.frames);
    // What a receiver of the channel gets, against the 5120 kbit/s it asked for.
    state.counters["kbit_per_s"] =
        static_cast<double>(venc.bytes) * 8 / 1000 / static_cast<double>(state.range(0));
  }
}
BENCHMARK(BM_PipelineRealTime1080p60)->Arg(5)->Unit(benchmark::kSecond)->Iterations(1);

struct Frame420 {
  Frame420(uint32_t w, uint32_t h)
      : width(w), height(h), y(size_t{w} * h), u(size_t{w / 2} * (h / 2)), v(u.size()) {}
  sim::media::Planes planes() {
    return {y.data(), u.data(), v.data(), width, height, width, width / 2};
  }
  uint32_t width, height;
  std::vector<uint8_t> y, u, v;
};

void BM_TestPicture1080p(benchmark::State& state) {
  Frame420 frame(kWidth, kHeight);
  sim::media::TestPicture picture;
  uint32_t index = 0;
  for (auto _ : state) {
    picture.draw(frame.planes(), index++);
    benchmark::DoNotOptimize(frame.y.data());
  }
}
BENCHMARK(BM_TestPicture1080p)->Unit(benchmark::kMicrosecond);

void BM_Scale(benchmark::State& state) {
  Frame420 src(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  Frame420 dst(static_cast<uint32_t>(state.range(2)), static_cast<uint32_t>(state.range(3)));
  sim::media::TestPicture().draw(src.planes(), 0);
  for (auto _ : state) {
    sim::media::scale_planes(src.planes(), dst.planes());
    benchmark::DoNotOptimize(dst.y.data());
  }
}
BENCHMARK(BM_Scale)
    ->Args({1920, 1080, 640, 360})
    ->Args({1920, 1080, 1280, 720})
    ->Args({3840, 2160, 1920, 1080})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
