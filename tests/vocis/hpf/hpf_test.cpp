/*
 * Checks the high-pass module's frequency response, exact integer output, saturation and accepted
 * settings. Hpf wraps one module instance, so successive run calls continue the same filter state,
 * while a new object starts from rest. Steady tones are compared with the double-precision design
 * from hpftest, and random samples with model, a separate integer rendering of the section. Split,
 * joined and in-place runs then tie the module's output to that of the section function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "qv_vqe_hpf.h"
#include "vocis/hpf/hpf_reference.h"
#include "vocis_hpf.h"

namespace {

constexpr int32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 48000};
constexpr int32_t kCutoffs[] = {80, 120, 150};

// One module instance run as a chain would run it.
class Hpf {
 public:
  // The module configuration points at the member copy cfg_, not at the caller's argument, because
  // init writes the cut-off it chose back through that pointer and cfg() must be able to show it.
  Hpf(int32_t rate, qv_hpf_cfg cfg) : cfg_(cfg) {
    vqe_module_config module{0, 0, 0, &cfg_, -1};
    result_ = vqe_hpf_init(&instance_, rate, &module);
  }
  ~Hpf() { vqe_hpf_deinit(instance_); }
  int32_t result() const { return result_; }
  const qv_hpf_cfg& cfg() const { return cfg_; }
  std::vector<int16_t> run(std::vector<int16_t> x) {
    std::vector<int16_t> y(x.size());
    int16_t ref = 0;
    // The frame length counts bytes, hence two per sample: 160 samples give a len of 320. The
    // output frame starts with a zero length and a null ref, so the checks below prove that the
    // process call fills in both.
    vqe_module_frame in{x.data(), &ref, nullptr, nullptr, static_cast<int32_t>(x.size() * 2),
                        nullptr};
    vqe_module_frame out{y.data(), nullptr, nullptr, nullptr, 0, nullptr};
    EXPECT_EQ(vqe_hpf_process(instance_, &in, &out), 0);
    EXPECT_EQ(out.len, in.len);
    EXPECT_EQ(out.ref, &ref);
    return y;
  }

 private:
  qv_hpf_cfg cfg_;
  void* instance_ = nullptr;
  int32_t result_;
};

qv_hpf_cfg user(int32_t freq) { return {1, freq}; }

std::vector<int16_t> tone(double f, double fs, size_t n, double amp) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(
        std::lround(amp * std::sin(2 * std::numbers::pi * f * double(i) / fs)));
  }
  return x;
}

using hpftest::amplitude;
using hpftest::butterworth_gain_db;

// Each row, run in fixed point on steady tones, has the gain of the double-precision design at
// the cut-off and deep in the stop band.
TEST(HpfModule, EveryRowIsASecondOrderButterworth) {
  for (int32_t rate : kRates) {
    for (int32_t fc : kCutoffs) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, cut-off " << fc);
      for (double f : {double(fc), 20.0, fc / 2.0, rate / 8.0}) {
        // A new instance for each tone keeps the tail of the previous tone out of the measurement.
        Hpf hpf(rate, user(fc));
        ASSERT_EQ(hpf.result(), 0);
        const size_t n = static_cast<size_t>(rate) * 3;
        const double amp = 20000;
        std::vector<int16_t> y = hpf.run(tone(f, rate, n, amp));
        // The fit uses the last 1.5 of 3 seconds, when the start-up transient has died away. The
        // deepest case, 20 Hz with a cut-off of 150, is about -35 dB, which still leaves an
        // amplitude near 355, large enough for rounding to 16 bits to stay within the 0.1 dB
        // tolerance.
        const double got_db = 20 * std::log10(amplitude(y, f, rate, n / 2) / amp);
        EXPECT_NEAR(got_db, butterworth_gain_db(fc, rate, f), 0.1) << f << " Hz";
      }
    }
  }
}

// The arithmetic written out independently: 64-bit accumulation, rounding shift by 24 into a
// saturated 32-bit state, doubling with saturation, then rounding to 16 bits with saturation.
std::vector<int16_t> model(const int32_t* a, const int32_t* b, const std::vector<int16_t>& x) {
  int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::vector<int16_t> out;
  auto clamp32 = [](int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); };
  for (int16_t s : x) {
    // The state y holds the output times 32768, as the numerator is halved: an output of 1000 is
    // kept as 32768000. The samples are scaled by 65536 to match the feedback terms before the sum
    // is shifted.
    const int64_t acc = (b[0] * int64_t{s} + b[1] * x1 + b[2] * x2) * 65536 + a[1] * y1 + a[2] * y2;
    const auto y = static_cast<int32_t>(clamp32((acc + 8388608) >> 24));
    // The second clamp covers the rounding constant. Without it a doubled state of 2147483647 plus
    // 32768 would shift down to 32768 and wrap to -32768 in the cast; with it the result is 32767.
    out.push_back(static_cast<int16_t>(clamp32(clamp32(2 * int64_t{y}) + 32768) >> 16));
    x2 = x1, x1 = s, y2 = y1, y1 = y;
  }
  return out;
}

TEST(HpfModule, OutputIsBitExactAndCallSizeFree) {
  std::mt19937 rng(25);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> x(4000);
  for (auto& s : x) s = static_cast<int16_t>(sample(rng));
  const vocis_hpf_row* rows[][2] = {{g_vocis_hpf_coef_a_8k, g_vocis_hpf_coef_b_8k},
                                    {g_vocis_hpf_coef_a_16k, g_vocis_hpf_coef_b_16k},
                                    {g_vocis_hpf_coef_a_48k, g_vocis_hpf_coef_b_48k}};
  for (auto& row : rows) {
    for (int c = 0; c < VOCIS_HPF_CUTOFFS; ++c) {
      const std::vector<int16_t> want = model(row[0][c], row[1][c], x);
      std::vector<int16_t> got(x.size());
      int16_t xh[2] = {};
      int32_t yh[2] = {};
      // The call sizes run 1, 81, 161, 241, 321, 84 and so on, with the last one cut to what
      // remains. The histories xh and yh carry over between calls, so any dependence on block
      // boundaries would show.
      for (size_t pos = 0, step = 1; pos < x.size(); pos += step, step = step % 317 + 80) {
        const auto n = static_cast<int32_t>(std::min(step, x.size() - pos));
        vocis_hpf_vqe_commen(x.data() + pos, got.data() + pos, row[0][c], row[1][c], xh, yh, n);
      }
      EXPECT_EQ(got, want) << c;
    }
  }
  // Two module calls of 80 are one call of 160, and in place equals out of place.
  Hpf one(16000, user(150)), two(16000, user(150));
  std::vector<int16_t> head(x.begin(), x.begin() + 80), tail(x.begin() + 80, x.begin() + 160);
  std::vector<int16_t> joined = two.run(head), rest = two.run(tail);
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(one.run({x.begin(), x.begin() + 160}), joined);
  std::vector<int16_t> inplace(x.begin(), x.begin() + 160);
  int16_t xh[2] = {};
  int32_t yh[2] = {};
  vocis_hpf_vqe_commen(inplace.data(), inplace.data(), g_vocis_hpf_coef_a_16k[2],
                       g_vocis_hpf_coef_b_16k[2], xh, yh, 160);
  EXPECT_EQ(inplace, joined);
}

TEST(HpfModule, ConstantDecaysToZeroAndFullScaleSaturates) {
  Hpf dc(16000, user(80));
  std::vector<int16_t> y = dc.run(std::vector<int16_t>(16000, 1000));
  // The last 1000 outputs must be exactly zero, so feedback rounding may not leave a small
  // constant or a limit cycle behind.
  EXPECT_TRUE(std::all_of(y.end() - 1000, y.end(), [](int16_t v) { return v == 0; }));

  Hpf nyquist(8000, user(120));
  std::vector<int16_t> alt(800);
  // Alternating signs make a tone at half the sampling rate, 4 kHz here, where a high-pass has a
  // gain of about one.
  for (size_t i = 0; i < alt.size(); ++i) alt[i] = i % 2 ? -1000 : 1000;
  y = nyquist.run(alt);
  EXPECT_NEAR(std::abs(y.back()), 1000, 60);

  Hpf square(48000, user(150));
  std::vector<int16_t> sq(9600);
  // A half period of 240 samples at 48 kHz makes a 100 Hz square wave. Each edge jumps by 65535,
  // which pushes the filter output beyond the 16-bit range.
  for (size_t i = 0; i < sq.size(); ++i) sq[i] = (i / 240) % 2 ? -32768 : 32767;
  y = square.run(sq);
  int16_t hi = *std::max_element(y.begin(), y.end()), lo = *std::min_element(y.begin(), y.end());
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32768);
  // Right after each edge the output sits at the rail with the edge's sign, never wrapped.
  for (size_t edge = 240; edge < sq.size(); edge += 240) {
    EXPECT_EQ(y[edge] > 0, sq[edge] > 0) << edge;
  }
}

TEST(HpfModule, PresetAndRefusedSettings) {
  // With the first field 0 the given 55 is ignored and replaced by the preset's 120, so the output
  // must equal that of an explicit 120.
  Hpf preset(16000, {0, 55});
  ASSERT_EQ(preset.result(), 0);
  EXPECT_EQ(preset.cfg().hpf_freq, 120);
  Hpf as_120(16000, user(120));
  std::vector<int16_t> x = tone(300, 16000, 480, 9000);
  EXPECT_EQ(preset.run(x), as_120.run(x));

  // A cut-off outside 80, 120 and 150 is refused, and so is a rate without a row, even when the
  // preset is asked for.
  EXPECT_EQ(Hpf(16000, user(100)).result(), -1);
  EXPECT_EQ(Hpf(32000, user(80)).result(), -1);
  EXPECT_EQ(Hpf(44100, {0, 0}).result(), -1);
  void* inst = nullptr;
  EXPECT_EQ(vqe_hpf_init(&inst, 16000, nullptr), -1);
  vqe_module_config no_cfg{0, 0, 0, nullptr, -1};
  EXPECT_EQ(vqe_hpf_init(&inst, 16000, &no_cfg), -1);
  EXPECT_EQ(vqe_hpf_deinit(nullptr), 0);
  EXPECT_STREQ(qv_vqe_hpf_get_handle()->name, "hpf");
}

}  // namespace
