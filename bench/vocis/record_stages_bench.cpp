// The record stages per 10 ms frame: the sample-rate converter in each direction (one and two
// channels) beside libsoxr's quick and high-quality converters on the same frames, the HDR gain
// steering, the dynamic-range control over one, two and four linked channels, and the
// multi-microphone check on two microphones. percent_of_10ms is the time per frame as a share
// of the frame's own 10 ms (printed with a stray unit letter: "0.44s" reads 0.44 %, "5.6m" 0.0056
// %).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "vocis/record/src_lib/src_drc/vocis_drc_api.h"
#include "vocis/record/src_lib/src_hdr/vocis_hdr_api.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_api.h"
#include "vocis/record/src_lib/src_src/vocis_src_api.h"

namespace {

// Builds a repeatable test signal: seeded Gaussian noise with deviation 300 under twelve harmonics
// of 180 Hz, each of amplitude 700. The harmonics add up to 8400 at the very most, so the clamp is
// only a guard that keeps the cast in range. The highest, 2160 Hz, stays below half of even the 8
// kHz rate. Callers pass the rate because a 10 ms frame is as short as 80 samples.
std::vector<int16_t> speech_like(size_t n, double rate, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 300.0);
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    double v = g(rng);
    for (int h = 1; h <= 12; ++h) v += 700 * std::sin(2 * std::numbers::pi * 180 * h * i / rate);
    x[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  return x;
}

void report(benchmark::State& state) {
  // The rate flag divides by elapsed time and the invert flag takes the reciprocal, leaving
  // seconds per frame times 10000. A frame that takes 44 us gives 44e-6 * 10000 = 0.44, in
  // percent.
  state.counters["percent_of_10ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01 / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

using Apply = int32_t (*)(record_src_state*, const int16_t*, const int16_t*, int16_t*, int16_t*);

// Lengths are samples per 10 ms frame, so a length times 100 is the sample rate: 441 stands for
// 44100 Hz.
struct Direction {
  Apply apply;
  int in_len, out_len;
};

// The first benchmark argument indexes this table for both converters, so equal first arguments in
// BM_RecordSrc and BM_Soxr mean the same conversion. Inserting or reordering rows changes what the
// printed names stand for.
const Direction kDirections[] = {
    {record_record_vocis_src_8to16_apply, 80, 160},
    {record_record_vocis_src_16to8_apply, 160, 80},
    {record_record_vocis_src_441to480_apply, 441, 480},
    {record_record_vocis_src_480to441_apply, 480, 441},
};

// Feeds one frame again and again through a converter whose state carries over between passes, so
// set-up stays outside the timing. Both channels read the same input, and the second output buffer
// exists even in the one-channel runs because the call takes it regardless.
void BM_RecordSrc(benchmark::State& state) {
  const Direction& d = kDirections[state.range(0)];
  const int channels = static_cast<int>(state.range(1));
  auto src = std::make_unique<record_src_state>();
  record_record_vocis_src_init(src.get(), channels);
  const auto in = speech_like(size_t(d.in_len), d.in_len * 100.0, 1);
  std::vector<int16_t> out0(size_t(d.out_len)), out1(size_t(d.out_len));
  for (auto _ : state) {
    d.apply(src.get(), in.data(), in.data(), out0.data(), out1.data());
    benchmark::DoNotOptimize(out0.data());
  }
  report(state);
}

// Runs one channel only, so its rows compare with the one-channel rows of BM_RecordSrc; the second
// argument here picks the quality, 0 for quick and 1 for high.
void BM_Soxr(benchmark::State& state) {
  const Direction& d = kDirections[state.range(0)];
  const unsigned long quality = state.range(1) ? SOXR_HQ : SOXR_QQ;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(d.in_len * 100.0, d.out_len * 100.0, 1, &err, &io, &q, nullptr);
  const auto in = speech_like(size_t(d.in_len), d.in_len * 100.0, 1);
  // A streaming converter holds samples back and may hand them over unevenly, so the buffer has
  // 512 samples to spare beyond one frame: 672 for 8 to 16 kHz.
  std::vector<int16_t> out(size_t(d.out_len) + 512);
  for (auto _ : state) {
    size_t done_in = 0, done_out = 0;
    soxr_process(s, in.data(), in.size(), &done_in, out.data(), out.size(), &done_out);
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(s);
  report(state);
}

void BM_RecordHdr(benchmark::State& state) {
  const int rate_index = static_cast<int>(state.range(0));
  record_hdr_state hdr;
  record_record_vocis_hdr_init(&hdr, rate_index, 14);
  const record_hdr_params p = {6, 20, 2, 26, 600, {0, 0, 0}};
  record_record_vocis_hdr_set_params(&hdr, &p);
  // The frame length is read from the state, which is uninitialised until the init call above, so
  // the input cannot be built any earlier.
  const auto in = speech_like(size_t(hdr.frame_len), hdr.frame_len * 100.0, 2);
  for (auto _ : state) {
    int8_t step = 0;
    record_record_vocis_hdr_apply(&hdr, in.data(), &step);
    benchmark::DoNotOptimize(step);
  }
  report(state);
}

// All channel counts share one call shape: four input pointers to the same samples and four output
// slices. Only the count given to init tells the runs apart.
void BM_RecordDrc(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  record_drc_state drc;
  record_record_vocis_drc_init(&drc, 2, channels);
  record_drc_params p{};
  p.detect_fall_time = p.detect_rise_time = 20;
  p.attack_time = 24;
  p.release_time = 100;
  const int16_t old_level[6] = {0, -1, -472, -792, -960, -1280};
  const int16_t new_level[6] = {-1, -1, -174, -528, -736, -1200};
  std::copy(old_level, old_level + 6, p.old_level);
  std::copy(new_level, new_level + 6, p.new_level);
  record_record_vocis_drc_set_params(&drc, &p);
  const auto samples = speech_like(480, 48000, 3);
  // The stage takes 32-bit input but writes 16-bit output; the samples are widened without
  // scaling, so they keep their 16-bit range.
  std::vector<int32_t> in(samples.begin(), samples.end());
  std::vector<int16_t> out(480 * 4);
  const int32_t* i = in.data();
  for (auto _ : state) {
    record_record_vocis_drc_apply(&drc, 0, i, i, i, i, out.data(), out.data() + 480,
                                  out.data() + 960, out.data() + 1440);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}

void BM_RecordMc(benchmark::State& state) {
  const int rate_index = static_cast<int>(state.range(0));
  // Rate index 2 gets 480 samples, a 48 kHz frame; the other registered index, 1, gets 160, a 16
  // kHz frame.
  const size_t n = rate_index == 2 ? 480 : 160;
  auto mc = std::make_unique<record_mc_state>();
  record_record_vocis_mc_init(mc.get(), rate_index);
  const record_mc_params p = {50,   18,       -40,  -58, {0x88, 0x88, 0x88}, {0xAA, 0x66, 0x66},
                              0x77, {64, 32}, 0x07, 0};
  record_record_vocis_mc_set_params(mc.get(), &p);
  // Different seeds change only the noise: both microphones carry the same harmonics in the same
  // phase.
  const auto a = speech_like(n, n * 100.0, 4), b = speech_like(n, n * 100.0, 5);
  const int16_t* mics[4] = {a.data(), b.data(), nullptr, nullptr};
  std::vector<int16_t> work(RECORD_MC_WORK_BYTES / 2);
  for (auto _ : state) {
    int16_t result = 0;
    record_record_vocis_mc_apply(mc.get(), mics, 1, 2, &result, 0, work.data());
    benchmark::DoNotOptimize(result);
  }
  report(state);
}

BENCHMARK(BM_RecordSrc)->ArgsProduct({{0, 1, 2, 3}, {1, 2}});
BENCHMARK(BM_Soxr)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});
BENCHMARK(BM_RecordHdr)->Arg(1)->Arg(2);
BENCHMARK(BM_RecordDrc)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_RecordMc)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
