// Our resampling engines against libsoxr and libsamplerate on the same conversions, 16-bit mono
// in calls of 2048 input samples: throughput (Google Benchmark) and, printed first, quality: the
// SINAD of a 1 kHz sine at half scale (the error left after a least-squares sine fit) and the
// rejection over the whole stop band (the worst image of tones up to the input Nyquist frequency
// for up-sampling, the worst alias of tones above the output Nyquist frequency for
// down-sampling, measured with a Blackman-Harris windowed FFT).
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/resample/linear_src.h"
#include "audio/resample/new_resampler.h"
#include "audio/resample/resampler2x.h"
#include "tests/audio/resample/signal_check.h"

namespace {

constexpr int kChunk = 2048;

class Converter {
 public:
  virtual ~Converter() = default;
  // Converts n samples; returns the outputs written (room for n x ratio + 512).
  virtual int process(const int16_t* in, int n, int16_t* out) = 0;
};

class OursPolyphase : public Converter {
 public:
  OursPolyphase(int in, int out)
      : h_(RES_new_resampler_create(in, out, 1, 16, 0)), in_(in), out_(out) {}
  ~OursPolyphase() override { RES_new_resampler_free(h_); }
  int process(const int16_t* in, int n, int16_t* out) override {
    res_process_request req{n, in_, out_, 1};
    return RES_new_resampler_process_frame(h_, in, out, &req);
  }

 private:
  res_handle* h_;
  int in_, out_;
};

class OursLinear : public Converter {
 public:
  OursLinear(int in, int out) { RES_linear_src_create(&c_, in, out, 16, 1); }
  ~OursLinear() override { RES_linear_src_destroy(c_); }
  int process(const int16_t* in, int n, int16_t* out) override {
    return RES_linear_src_process_frame(c_, in, out, n);
  }

 private:
  res_linear_src* c_ = nullptr;
};

class OursFixed : public Converter {
 public:
  OursFixed(int in, int out, int mode) : h_(RES_resampler2x_create(in, out, mode, 1)) {}
  ~OursFixed() override { RES_resampler2x_free(h_); }
  int process(const int16_t* in, int n, int16_t* out) override {
    return RES_resampler2x_process(h_, in, n, out);
  }

 private:
  res_handle* h_;
};

class Soxr : public Converter {
 public:
  Soxr(int in, int out, unsigned long quality) : ratio_(double(out) / in) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    soxr_error_t err = nullptr;
    s_ = soxr_create(in, out, 1, &err, &io, &q, nullptr);
  }
  ~Soxr() override { soxr_delete(s_); }
  int process(const int16_t* in, int n, int16_t* out) override {
    size_t done_in = 0, done_out = 0;
    soxr_process(s_, in, size_t(n), &done_in, out, size_t(n * ratio_) + 512, &done_out);
    return int(done_out);
  }

 private:
  soxr_t s_;
  double ratio_;
};

class Lsr : public Converter {
 public:
  Lsr(int in, int out, int type) : ratio_(double(out) / in) {
    int err = 0;
    s_ = src_new(type, 1, &err);
    fin_.resize(kChunk);
    fout_.resize(size_t(kChunk * ratio_) + 512);
  }
  ~Lsr() override { src_delete(s_); }
  int process(const int16_t* in, int n, int16_t* out) override {
    src_short_to_float_array(in, fin_.data(), n);
    SRC_DATA d{};
    d.data_in = fin_.data();
    d.input_frames = n;
    d.data_out = fout_.data();
    d.output_frames = long(fout_.size());
    d.src_ratio = ratio_;
    src_process(s_, &d);
    src_float_to_short_array(fout_.data(), out, int(d.output_frames_gen));
    return int(d.output_frames_gen);
  }

 private:
  SRC_STATE* s_;
  double ratio_;
  std::vector<float> fin_, fout_;
};

struct Conversion {
  int in, out;
};

struct Contender {
  std::string name;
  std::function<bool(Conversion)> serves;
  std::function<std::unique_ptr<Converter>(Conversion)> make;
};

int fixed_mode(Conversion c) {
  if (c.in == 8000 && c.out == 48000) return RES_2X_UP6;
  if (c.in == 48000 && c.out == 8000) return RES_2X_DOWN6;
  return -1;
}

const std::vector<Contender>& contenders() {
  static const std::vector<Contender> list = {
      {"ours fixed", [](Conversion c) { return fixed_mode(c) >= 0; },
       [](Conversion c) { return std::make_unique<OursFixed>(c.in, c.out, fixed_mode(c)); }},
      {"ours polyphase",
       [](Conversion c) { return c.in < c.out && res_get_filter_desc(c.in, c.out) != nullptr; },
       [](Conversion c) { return std::make_unique<OursPolyphase>(c.in, c.out); }},
      {"ours linear", [](Conversion) { return true; },
       [](Conversion c) { return std::make_unique<OursLinear>(c.in, c.out); }},
      {"soxr LQ", [](Conversion) { return true; },
       [](Conversion c) { return std::make_unique<Soxr>(c.in, c.out, SOXR_LQ); }},
      {"soxr HQ", [](Conversion) { return true; },
       [](Conversion c) { return std::make_unique<Soxr>(c.in, c.out, SOXR_HQ); }},
      {"lsr sinc fastest", [](Conversion) { return true; },
       [](Conversion c) { return std::make_unique<Lsr>(c.in, c.out, SRC_SINC_FASTEST); }},
      {"lsr linear", [](Conversion) { return true; },
       [](Conversion c) { return std::make_unique<Lsr>(c.in, c.out, SRC_LINEAR); }},
  };
  return list;
}

const Conversion kConversions[] = {
    {48000, 16000}, {16000, 48000}, {44100, 48000}, {48000, 8000}, {8000, 48000}};

// --- quality ------------------------------------------------------------------------------------

std::vector<int16_t> sine(double f, double fs, size_t n, double amp) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = int16_t(std::lround(amp * std::sin(2 * std::numbers::pi * f * double(i) / fs)));
  }
  return x;
}

std::vector<int16_t> convert_all(Converter& c, const std::vector<int16_t>& x, double ratio) {
  std::vector<int16_t> y, buf(size_t(kChunk * ratio) + 512);
  for (size_t pos = 0; pos + kChunk <= x.size(); pos += kChunk) {
    int got = c.process(x.data() + pos, kChunk, buf.data());
    y.insert(y.end(), buf.begin(), buf.begin() + std::max(got, 0));
  }
  return y;
}

constexpr size_t kN = 16384;

// SINAD of a 1 kHz sine: fit a sin + b cos + c at 1 kHz over whole periods (every output rate
// here is a multiple of 1 kHz), compare the fit with the rest.
double sinad_1k(Converter& c, Conversion cv) {
  const double ratio = double(cv.out) / cv.in, amp = 16384;
  auto y = convert_all(c, sine(1000, cv.in, size_t(cv.in) * 2, amp), ratio);
  const size_t period = size_t(cv.out / 1000);
  const size_t start = y.size() / 2, n = std::min(kN, y.size() - start) / period * period;
  double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0;
  const double w = 2 * std::numbers::pi * 1000 / cv.out;
  double mean = 0;
  for (size_t i = 0; i < n; ++i) mean += y[start + i];
  mean /= double(n);
  for (size_t i = 0; i < n; ++i) {
    const double s = std::sin(w * double(i)), co = std::cos(w * double(i));
    const double v = y[start + i] - mean;
    ss += s * s, cc += co * co, sc += s * co, sy += s * v, cy += co * v;
  }
  const double det = ss * cc - sc * sc;
  const double a = (sy * cc - cy * sc) / det, b = (cy * ss - sy * sc) / det;
  double sig = 0, err = 0;
  for (size_t i = 0; i < n; ++i) {
    const double fit = a * std::sin(w * double(i)) + b * std::cos(w * double(i));
    const double e = y[start + i] - mean - fit;
    sig += fit * fit;
    err += e * e;
  }
  return 10 * std::log10(sig / std::max(err, 1e-9));
}

// Rejection over the whole stop band, in dB below the tone's amplitude: for up-sampling, tones
// up to the input Nyquist frequency and the strongest component that is not the tone (images,
// folded back or not); for down-sampling, tones from the output Nyquist frequency up to the
// input's and the strongest output component, all of it aliased. The tones close in on the band
// edge from both sides (the tests' probes).
double rejection(const Contender& who, Conversion cv) {
  const double ratio = double(cv.out) / cv.in, amp = 16384;
  const bool up = cv.out > cv.in;
  const double low = std::min(cv.in, cv.out);
  double worst = 1e9;
  for (double frac : restest::stop_band_probes(up, std::max(cv.in, cv.out) / (2 * low))) {
    const double f = frac * low;
    auto c = who.make(cv);
    auto y = convert_all(*c, sine(f, cv.in, size_t(kN / ratio) + size_t(cv.in), amp), ratio);
    if (y.size() < kN + 4096) return 0;
    const auto t = restest::measure(y, y.size() - kN, kN, up ? f / cv.out : -1, amp, 1, 0, 5);
    worst = std::min(worst, t.spur_db);
  }
  return worst;
}

// --- throughput ---------------------------------------------------------------------------------

void run_throughput(benchmark::State& state, const Contender* who, Conversion cv) {
  auto c = who->make(cv);
  auto x = sine(997, cv.in, kChunk, 16000);
  std::vector<int16_t> out(size_t(kChunk * double(cv.out) / cv.in) + 512);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->process(x.data(), kChunk, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kChunk);
}

std::string label(const Contender& who, Conversion cv) {
  return std::to_string(cv.in) + "->" + std::to_string(cv.out) + "/" + who.name;
}

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;  // input samples per second
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Quality {
    double sinad, reject;
  };
  std::map<std::string, Quality> quality;
  for (Conversion cv : kConversions) {
    for (const Contender& who : contenders()) {
      if (!who.serves(cv)) continue;
      auto c = who.make(cv);
      quality[label(who, cv)] = {sinad_1k(*c, cv), rejection(who, cv)};
      benchmark::RegisterBenchmark(label(who, cv).c_str(), run_throughput, &who, cv);
    }
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\n%-34s %12s %10s %10s %12s %12s\n", "conversion/converter", "Msamples/s",
              "vs soxrLQ", "vs lsrFast", "SINAD 1k dB", "reject dB");
  for (Conversion cv : kConversions) {
    const double soxr = collector.rate[label(contenders()[3], cv)];
    const double lsr = collector.rate[label(contenders()[5], cv)];
    for (const Contender& who : contenders()) {
      if (!who.serves(cv)) continue;
      const std::string name = label(who, cv);
      const double r = collector.rate[name];
      std::printf("%-34s %12.1f %10.2f %10.2f %12.1f %12.1f\n", name.c_str(), r / 1e6, r / soxr,
                  r / lsr, quality[name].sinad, quality[name].reject);
    }
  }
  benchmark::Shutdown();
  return 0;
}
