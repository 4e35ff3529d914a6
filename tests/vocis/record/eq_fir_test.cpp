#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/vocis/record/record_signals.h"
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_api.h"

namespace {

struct Setting {
  int32_t rate_index;
  // Runs of equal gains: each band up to and including `last_band` takes `db`.
  std::vector<std::pair<int, int>> runs;
  int8_t global = 0;
};

record_eq_params params_of(const Setting& s) {
  record_eq_params p{};
  int band = 0;
  for (auto [last, db] : s.runs)
    for (; band <= last; ++band) p.gain_db[band] = static_cast<int8_t>(db);
  for (; band < RECORD_EQ_FIR_BANDS; ++band) p.gain_db[band] = p.gain_db[band - 1];
  p.global_gain_db = s.global;
  return p;
}

struct Eq {
  alignas(8) std::vector<uint8_t> mem = std::vector<uint8_t>(RECORD_EQ_FIR_STATE_RESERVE + 64,
                                                             0xEE);
  record_eq_fir_head& head() { return *reinterpret_cast<record_eq_fir_head*>(mem.data()); }
  int32_t* taps() { return reinterpret_cast<int32_t*>(mem.data() + sizeof(record_eq_fir_head)); }
  int32_t frame() { return head().frame_len; }
  int32_t half() { return head().half_len; }
  Eq(int32_t rate_index, int32_t type = 1, int32_t out_channels = 1) {
    EXPECT_EQ(record_record_vocis_eq_fir_init(mem.data(), type, out_channels, rate_index), 0);
  }
  void set(const record_eq_params& p) {
    EXPECT_EQ(record_record_vocis_eq_fir_set_params(mem.data(), &p), 0);
  }
  std::vector<int32_t> run(const std::vector<int32_t>& x) {
    std::vector<int32_t> y(x.size());
    for (size_t at = 0; at + size_t(frame()) <= x.size(); at += size_t(frame()))
      EXPECT_EQ(record_record_vocis_eq_fir_apply(mem.data(), &x[at], nullptr, nullptr, &y[at],
                                                 nullptr, nullptr, 1),
                0);
    return y;
  }
};

double fs_of(int32_t rate_index) { return rate_index == 1 ? 16000.0 : 48000.0; }

// The design in double precision: the same breakpoints, 10^(dB/20), ideal low-pass pieces and a
// Kaiser window from the Bessel function; taps in Q19.
std::vector<double> double_design(const record_eq_params& p, int32_t rate_index) {
  const int half = rate_index == 1 ? 80 : 160, bands = rate_index == 1 ? 30 : 50;
  const double fs = fs_of(rate_index);
  std::vector<double> c, amp;
  for (int k = 0; k < bands; ++k)
    if (k == bands - 1 || p.gain_db[k] != p.gain_db[k + 1]) {
      c.push_back(record_record_g_vocis_eq_fir_band[k]);
      amp.push_back(std::pow(10.0, (p.global_gain_db + p.gain_db[k]) / 20.0));
    }
  auto lp = [&](double f, int n) {
    return n == 0 ? 2 * f / fs : std::sin(2 * M_PI * f * std::abs(n) / fs) / (M_PI * std::abs(n));
  };
  std::vector<double> h(2 * half - 1);
  for (int k = 0; k < half; ++k) {
    const int n = k + 1 - half;
    const size_t last = c.size() - 1;
    double u = amp[0] * lp(c[0], n);
    for (size_t m = 1; m < last; ++m) u += amp[m] * (lp(c[m], n) - lp(c[m - 1], n));
    u += amp[last] * ((n == 0 ? 1.0 : 0.0) - lp(c[last == 0 ? 0 : last - 1], n));
    const double r = double(n) / (half - 1);
    const double w =
        std::cyl_bessel_i(0.0, 8.0 * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, 8.0);
    h[size_t(k)] = h[size_t(2 * half - 2 - k)] = u * w * 524288.0;
  }
  return h;
}

double response_db(const std::vector<double>& h, double f, double fs) {
  double re = 0, im = 0;
  for (size_t k = 0; k < h.size(); ++k) {
    re += h[k] * std::cos(2 * M_PI * f * k / fs);
    im -= h[k] * std::sin(2 * M_PI * f * k / fs);
  }
  return 20 * std::log10(std::hypot(re, im) / 524288.0);
}

using record_test::rms;
using record_test::sine;

// All 0 dB: one tap of 1.0 at H - 1, the output the input delayed by exactly H - 1 samples.
// Init alone already stands on the flat filter.
TEST(RecordEqFir, FlatIsAPureDelay) {
  for (int32_t r : {1, 2}) {
    Eq eq(r);
    const int32_t h = eq.half();
    for (int32_t k = 0; k < 2 * h; ++k) ASSERT_EQ(eq.taps()[k], k == h - 1 ? 524288 : 0) << k;
    std::mt19937 rng(115);
    std::vector<int32_t> x(size_t(eq.frame()) * 6);
    for (auto& v : x) v = static_cast<int32_t>(rng());
    const auto y = eq.run(x);
    for (size_t n = 0; n < x.size(); ++n)
      ASSERT_EQ(y[n], n < size_t(h - 1) ? 0 : x[n - size_t(h - 1)]) << r << " " << n;
  }
}

const Setting kSettings[] = {
    {1, {{7, 6}, {13, -6}, {20, 3}, {29, -10}}},
    {1, {{9, 0}, {29, 12}}, -4},
    {2, {{10, 4}, {29, -8}, {39, 10}, {49, -3}}},
    {2, {{20, -20}, {49, 6}}, 2},
};

// The taps against the double-precision design: within 0.1 % of the largest tap plus 4 units
// (measured 0.05 %: the Q12 amplitudes and the Q14 window); the taps are symmetric and the last
// stored tap is 0.
TEST(RecordEqFir, TapsMatchADoublePrecisionDesign) {
  for (const Setting& s : kSettings) {
    Eq eq(s.rate_index);
    const auto p = params_of(s);
    eq.set(p);
    const auto want = double_design(p, s.rate_index);
    const double peak = *std::max_element(want.begin(), want.end());
    const int32_t taps = 2 * eq.half() - 1;
    for (int32_t k = 0; k < taps; ++k) {
      ASSERT_NEAR(eq.taps()[k], want[size_t(k)], 0.001 * peak + 4) << s.rate_index << " " << k;
      ASSERT_EQ(eq.taps()[k], eq.taps()[taps - 1 - k]);
    }
    EXPECT_EQ(eq.taps()[taps], 0);
  }
}

// Swept sines inside each run reproduce the run's gain within 1 dB (measured 0.01 dB), and the
// double-precision design's response within 0.05 dB (measured 0.011 dB).
TEST(RecordEqFir, SweptSinesReproduceTheBandGains) {
  struct Probe {
    int setting;
    double f, db;
  };
  const Probe probes[] = {{0, 300, 6},   {0, 1800, -6},  {0, 3900, 3},   {0, 6500, -10},
                          {1, 700, -4},  {1, 4000, 8},   {1, 7000, 8},   {2, 700, 4},
                          {2, 5000, -8}, {2, 12000, 10}, {2, 20000, -3}, {3, 3000, -18},
                          {3, 12000, 8}, {3, 22000, 8}};
  for (const Probe& pr : probes) {
    const Setting& s = kSettings[pr.setting];
    Eq eq(s.rate_index);
    const auto p = params_of(s);
    eq.set(p);
    const double fs = fs_of(s.rate_index);
    const size_t n = size_t(eq.frame()) * 40;
    const auto y = eq.run(sine<int32_t>(pr.f, fs, 1e6, n));
    const double got = 20 * std::log10(rms(y, n / 2) / (1e6 / std::sqrt(2.0)));
    EXPECT_NEAR(got, pr.db, 1.0) << pr.setting << " " << pr.f;
    EXPECT_NEAR(got, response_db(double_design(p, s.rate_index), pr.f, fs), 0.05)
        << pr.setting << " " << pr.f;
  }
}

// The filter against an independent model of its arithmetic over a continuous stream: 64-bit
// sums of Q19 taps, rounding half up and saturation, bit for bit, with inputs large enough to
// saturate at +20 dB.
TEST(RecordEqFir, FilterIsBitExactToItsArithmetic) {
  for (int32_t r : {1, 2}) {
    Eq eq(r);
    auto p = params_of({r, {{5, 20}, {15, -30}, {49, 10}}});
    eq.set(p);
    const int32_t taps = 2 * eq.half() - 1;
    const std::vector<int32_t> h(eq.taps(), eq.taps() + taps);
    std::mt19937 rng(515);
    std::vector<int32_t> x(size_t(eq.frame()) * 8);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = i < x.size() / 2 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng()) >> 8;
    const auto y = eq.run(x);
    int saturated = 0;
    for (size_t n = 0; n < x.size(); ++n) {
      int64_t sum = 0;
      for (int32_t k = 0; k < taps; ++k) {
        const long i = long(n) - (taps - 1) + k;
        if (i >= 0) sum += int64_t{h[size_t(k)]} * x[size_t(i)];
      }
      const int64_t v = (sum + (1 << 18)) >> 19;
      const int32_t want = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
      saturated += want == INT32_MAX || want == INT32_MIN;
      ASSERT_EQ(y[n], want) << r << " " << n;
    }
    EXPECT_GT(saturated, 10);
  }
}

TEST(RecordEqFir, ChecksAndSizes) {
  std::vector<uint8_t> mem(RECORD_EQ_FIR_STATE_RESERVE, 0);
  EXPECT_EQ(record_record_vocis_eq_fir_init(mem.data(), 0, 1, 1), -3);
  EXPECT_EQ(record_record_vocis_eq_fir_init(mem.data(), 5, 1, 1), -3);
  EXPECT_EQ(record_record_vocis_eq_fir_init(mem.data(), 3, 4, 1), -3);
  EXPECT_EQ(record_record_vocis_eq_fir_init(mem.data(), 1, 1, 0), -4);
  EXPECT_EQ(record_record_vocis_eq_fir_init(mem.data(), 1, 1, 3), -4);
  // Init clears exactly its rate's state and leaves the rest of the reservation alone.
  for (int32_t r : {1, 2}) {
    std::fill(mem.begin(), mem.end(), 0xEE);
    ASSERT_EQ(record_record_vocis_eq_fir_init(mem.data(), 3, 3, r), 0);
    const size_t bytes = r == 1 ? 2648 : 7128;
    EXPECT_EQ(mem[bytes - 5], 0);
    EXPECT_EQ(mem[bytes], 0xEE);
    int32_t last = 0;
    std::memcpy(&last, &mem[bytes - 4], 4);
    EXPECT_EQ(last, RECORD_EQ_FIR_GUARD);
    EXPECT_EQ(record_record_vocis_eq_fir_check_mem(mem.data()), 0);
  }
  ASSERT_EQ(record_record_vocis_eq_fir_init(mem.data(), 2, 1, 1), 0);
  record_eq_params p{};
  p.gain_db[3] = -50;
  p.global_gain_db = -1;
  EXPECT_EQ(record_record_vocis_eq_fir_set_params(mem.data(), &p), -1);
  p.gain_db[3] = 20;
  p.global_gain_db = 0;
  EXPECT_EQ(record_record_vocis_eq_fir_set_params(mem.data(), &p), 0);
  // 16 kHz checks and uses 30 bands but stores all 50; 48 kHz checks band 40 too.
  p.gain_db[40] = -100;
  EXPECT_EQ(record_record_vocis_eq_fir_set_params(mem.data(), &p), 0);
  record_eq_params back{};
  EXPECT_EQ(record_record_vocis_eq_fir_get_params(mem.data(), &back), 0);
  EXPECT_EQ(back.gain_db[40], -100);
  EXPECT_EQ(back.gain_db[3], 20);
  Eq wide(2);
  EXPECT_EQ(record_record_vocis_eq_fir_set_params(wide.mem.data(), &p), -1);

  // Two channels with output 2 null: -6 after channel 1 was filtered.
  std::vector<int32_t> in(160, 1000), out1(160, -7), out2(160);
  EXPECT_EQ(record_record_vocis_eq_fir_apply(mem.data(), nullptr, in.data(), nullptr, out1.data(),
                                             out2.data(), nullptr, 1),
            -5);
  EXPECT_EQ(record_record_vocis_eq_fir_apply(mem.data(), in.data(), in.data(), nullptr, nullptr,
                                             out2.data(), nullptr, 1),
            -6);
  EXPECT_EQ(record_record_vocis_eq_fir_apply(mem.data(), in.data(), in.data(), nullptr, out1.data(),
                                             nullptr, nullptr, 1),
            -6);
  EXPECT_NE(out1[159], -7);
  EXPECT_EQ(record_record_vocis_eq_fir_apply(mem.data(), in.data(), nullptr, nullptr, out1.data(),
                                             out2.data(), nullptr, 1),
            -5);
  // A broken last guard word: -2.
  mem[2644] ^= 1;
  EXPECT_EQ(record_record_vocis_eq_fir_check_mem(mem.data()), -2);
  EXPECT_EQ(record_record_vocis_eq_fir_apply(mem.data(), in.data(), in.data(), nullptr, out1.data(),
                                             out2.data(), nullptr, 1),
            -2);
}

// Identical channels give identical outputs; enable 0 hands out the previous frame's input;
// in-place use gives what separate buffers give.
TEST(RecordEqFir, ChannelsEnableAndInPlace) {
  Eq eq(2, 3, 3);
  eq.set(params_of({2, {{10, 4}, {29, -8}, {49, 2}}}));
  Eq ref(2, 1);
  ref.set(params_of({2, {{10, 4}, {29, -8}, {49, 2}}}));
  std::mt19937 rng(3);
  for (int f = 0; f < 4; ++f) {
    std::vector<int32_t> x(480);
    for (auto& v : x) v = static_cast<int32_t>(rng()) >> 4;
    auto a = x, b = x, c = x;
    std::vector<int32_t> oa(480), ob(480);
    ASSERT_EQ(record_record_vocis_eq_fir_apply(eq.mem.data(), a.data(), b.data(), c.data(),
                                               oa.data(), ob.data(), c.data(), 1),
              0);
    EXPECT_EQ(oa, ob);
    EXPECT_EQ(oa, c);
    EXPECT_EQ(oa, ref.run(x));
  }
  std::vector<int32_t> prev(480, 5), cur(480, 9), out(480);
  Eq off(2);
  ASSERT_EQ(record_record_vocis_eq_fir_apply(off.mem.data(), prev.data(), nullptr, nullptr,
                                             out.data(), nullptr, nullptr, 0),
            0);
  EXPECT_EQ(out, std::vector<int32_t>(480, 0));
  ASSERT_EQ(record_record_vocis_eq_fir_apply(off.mem.data(), cur.data(), nullptr, nullptr,
                                             out.data(), nullptr, nullptr, 0),
            0);
  EXPECT_EQ(out, prev);
}

// The windows: the 16 kHz one is the talk equaliser's, the 48 kHz one starts as stated, both
// end in 1.0 and follow the Bessel-function formula within rounding.
TEST(RecordEqFir, KaiserWindows) {
  const auto& w16 = record_record_g_vocis_eq_fir_swin_16k();
  const auto& w48 = record_record_g_vocis_eq_fir_swin_48k();
  EXPECT_EQ((std::vector<int>{w16[0], w16[1], w16[2], w16[3]}),
            (std::vector<int>{38, 55, 76, 100}));
  EXPECT_EQ((std::vector<int>{w48[0], w48[1], w48[2], w48[3], w48[4], w48[5]}),
            (std::vector<int>{38, 46, 55, 65, 75, 87}));
  EXPECT_EQ(w16[79], 16384);
  EXPECT_EQ(w48[159], 16384);
  for (size_t k = 0; k < 160; ++k) {
    const double r = (double(k) - 159) / 159;
    EXPECT_NEAR(
        w48[k],
        16384 * std::cyl_bessel_i(0.0, 8 * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, 8.0),
        0.5);
  }
}

}  // namespace
