#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "tests/vocis/record/record_signals.h"
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_api.h"
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_tab.h"

namespace {

using vocis::record::hlpf::a_row;
using vocis::record::hlpf::b_row;
using vocis::record::hlpf::row_index;

struct Filter {
  record_hlpf_state s{};
  explicit Filter(int32_t rate_index, int32_t type = 1, int16_t cutoff = 0, int32_t level = -6000,
                  int32_t channels = 1) {
    EXPECT_EQ(record_record_vocis_hlpf_init(&s, channels, rate_index), 0);
    record_hlpf_params p{type, cutoff, cutoff, level, {}};
    EXPECT_EQ(record_record_vocis_hlpf_set_params(&s, &p), 0);
  }
  int32_t frame() const { return s.frame_len; }
  // Whole frames of x through channel 0.
  std::vector<int32_t> run(std::vector<int16_t> x) {
    std::vector<int32_t> y(x.size());
    for (size_t at = 0; at + size_t(frame()) <= x.size(); at += size_t(frame()))
      EXPECT_EQ(record_record_vocis_hlpf_apply(&s, &x[at], nullptr, &y[at], nullptr), 0);
    return y;
  }
};

double fs_of(int32_t rate_index) { return rate_index == 1 ? 16000.0 : 48000.0; }

// |H(f)| of a row in double precision, from its Q12 coefficients.
double row_gain(int32_t row, double f, double fs) {
  const int16_t* b = b_row(row);
  const int16_t* a = a_row(row);
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / fs), z2 = z1 * z1;
  const auto num = (double(b[0]) + double(b[1]) * z1 + double(b[2]) * z2) / 4096.0;
  const auto den = 1.0 - (double(a[1]) * z1 + double(a[2]) * z2) / 4096.0;
  return std::abs(num / den);
}

// The -3 dB point of a row by bisection on its double-precision response.
double corner(int32_t row, bool high_pass, double fs) {
  double lo = 10, hi = fs / 2 - 10;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    const bool above = row_gain(row, mid, fs) > std::sqrt(0.5);
    ((above == high_pass) ? hi : lo) = mid;
  }
  return (lo + hi) / 2;
}

using record_test::rms;
using record_test::sine;

// The stated corners; the high-pass rows' own response lies a few per cent below them.
TEST(RecordHlpf, RowCornersAreTheStatedOnes) {
  const double hp[2][4] = {{82, 102, 122, 152}, {96, 108, 126, 156}};
  const double lp[2][4] = {{7000, 7200, 7500, 7800}, {15500, 16000, 16500, 17000}};
  for (int32_t r = 1; r <= 2; ++r)
    for (int16_t c = 0; c < 4; ++c) {
      EXPECT_NEAR(corner(row_index(r, 1, c), true, fs_of(r)), hp[r - 1][c], 0.1 * hp[r - 1][c]);
      EXPECT_NEAR(corner(row_index(r, 0, c), false, fs_of(r)), lp[r - 1][c], 0.02 * lp[r - 1][c]);
    }
}

// The fixed-point section against the double-precision response of its own row: swept sines at
// both rates, every row, within 0.05 dB (measured 0.001 dB).
TEST(RecordHlpf, ResponseMatchesTheDoublePrecisionRow) {
  for (int32_t r = 1; r <= 2; ++r)
    for (int32_t type = 0; type <= 1; ++type)
      for (int16_t c = 0; c < 4; ++c)
        for (double f : {50.0, 100.0, 150.0, 300.0, 1000.0, 5000.0, 7000.0, 7500.0, 15000.0,
                         17000.0, 20000.0}) {
          if (f >= fs_of(r) / 2 - 200) continue;
          Filter flt(r, type, c);
          const size_t n = size_t(flt.frame()) * 100;
          const auto y = flt.run(sine<int16_t>(f, fs_of(r), 10000, n));
          const double want = row_gain(row_index(r, type, c), f, fs_of(r));
          if (want < 0.01) continue;  // too little left to measure in 16-bit steps
          const double got = rms(y, n / 2) / (10000 / std::sqrt(2.0));
          EXPECT_NEAR(20 * std::log10(got / want), 0, 0.05)
              << "rate " << r << " type " << type << " row " << c << " f " << f;
        }
}

TEST(RecordHlpf, DcAndUnityGain) {
  Filter hp(1, 1, 0);
  auto y = hp.run(std::vector<int16_t>(160 * 200, 1000));
  EXPECT_EQ(y.back(), 0);
  Filter lp(1, 0, 0);
  y = lp.run(std::vector<int16_t>(160 * 200, 1000));
  EXPECT_EQ(y.back(), 1000);
  Filter pass(1, 1, 0);
  y = pass.run(sine<int16_t>(1000, 16000, 10000, 160 * 100));
  EXPECT_NEAR(rms(y, 8000) / (10000 / std::sqrt(2.0)), 1.0, 0.01);
}

// With level 0 a quiet frame has its small values replaced in the caller's buffer; with -6000
// the input is never touched.
TEST(RecordHlpf, TinyNoiseMapping) {
  std::vector<int16_t> quiet(160);
  const int16_t pattern[] = {3, -3, 1, 9, 0, -9, 10, -32768};
  for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = pattern[i % 8];
  // -32768 makes the frame loud; a quiet frame without it:
  std::vector<int16_t> small(160);
  for (size_t i = 0; i < small.size(); ++i) small[i] = pattern[i % 7];
  std::vector<int32_t> out(160);
  Filter on(1, 1, 0, 0);
  auto x = small;
  ASSERT_EQ(record_record_vocis_hlpf_apply(&on.s, x.data(), nullptr, out.data(), nullptr), 0);
  const int16_t mapped[] = {6, -6, 2, 10, 0, -10, 10};
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], mapped[i % 7]) << i;
  x = quiet;  // the -32768 samples bring the level to about 0 dB: no mapping
  ASSERT_EQ(record_record_vocis_hlpf_apply(&on.s, x.data(), nullptr, out.data(), nullptr), 0);
  EXPECT_EQ(x, quiet);
  Filter off(1, 1, 0, -6000);
  x = small;
  ASSERT_EQ(record_record_vocis_hlpf_apply(&off.s, x.data(), nullptr, out.data(), nullptr), 0);
  EXPECT_EQ(x, small);
}

// The section in double precision with the fixed point's coefficients; `rows` gives the row
// of each frame, and the histories run on across a change.
std::vector<double> section_model(const std::vector<int16_t>& x, const std::vector<int32_t>& rows,
                                  size_t frame) {
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const int16_t* b = b_row(rows[i / frame]);
    const int16_t* a = a_row(rows[i / frame]);
    const double v = (b[0] * x[i] + b[1] * x1 + b[2] * x2 + a[1] * y1 + a[2] * y2) / 4096.0;
    x2 = x1, x1 = x[i], y2 = y1, y1 = v;
    y[i] = v;
  }
  return y;
}

// Sample by sample against the double model: within 2 units on seeded noise at both rates and
// types (measured 0.52), also across a row change, which keeps the histories (no restart click).
TEST(RecordHlpf, SampleExactToADoubleModelWithinRounding) {
  std::mt19937 rng(176);
  std::uniform_int_distribution<int> d(-20000, 20000);
  for (int32_t r = 1; r <= 2; ++r)
    for (int32_t type = 0; type <= 1; ++type) {
      Filter flt(r, type, 2);
      const size_t frame = size_t(flt.frame());
      std::vector<int16_t> x(frame * 20);
      for (auto& v : x) v = static_cast<int16_t>(d(rng));
      std::vector<int32_t> rows(20, row_index(r, type, 2));
      for (size_t f = 10; f < 20; ++f) rows[f] = row_index(r, type, 0);
      std::vector<int32_t> y(x.size());
      auto in = x;
      for (size_t f = 0; f < 20; ++f) {
        if (f == 10) {
          record_hlpf_params p{type, 0, 0, -6000, {}};
          ASSERT_EQ(record_record_vocis_hlpf_set_params(&flt.s, &p), 0);
        }
        ASSERT_EQ(
            record_record_vocis_hlpf_apply(&flt.s, &in[f * frame], nullptr, &y[f * frame], nullptr),
            0);
      }
      const auto model = section_model(x, rows, frame);
      double worst = 0;
      for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(model[i] - y[i]));
      EXPECT_LE(worst, 2) << r << " " << type;
    }
}

TEST(RecordHlpf, Refusals) {
  record_hlpf_state s{};
  EXPECT_EQ(record_record_vocis_hlpf_init(nullptr, 1, 1), -1);
  EXPECT_EQ(record_record_vocis_hlpf_init(&s, 1, 0), -13);
  EXPECT_EQ(record_record_vocis_hlpf_init(&s, 1, 3), -13);
  EXPECT_EQ(record_record_vocis_hlpf_init(&s, 0, 1), -14);
  EXPECT_EQ(record_record_vocis_hlpf_init(&s, 5, 1), -14);
  ASSERT_EQ(record_record_vocis_hlpf_init(&s, 2, 2), 0);
  EXPECT_EQ(s.frame_len, 480);
  record_hlpf_params p{1, 0, 0, -6000, {}};
  EXPECT_EQ(record_record_vocis_hlpf_set_params(nullptr, &p), -1);
  EXPECT_EQ(record_record_vocis_hlpf_set_params(&s, nullptr), -7);
  for (auto bad : {record_hlpf_params{2, 0, 0, 0, {}}, record_hlpf_params{-1, 0, 0, 0, {}},
                   record_hlpf_params{1, 4, 0, 0, {}}, record_hlpf_params{0, 0, -1, 0, {}}})
    EXPECT_EQ(record_record_vocis_hlpf_set_params(&s, &bad), -15);
  p = {0, 3, 2, -100, {7, 7, 7}};
  ASSERT_EQ(record_record_vocis_hlpf_set_params(&s, &p), 0);
  record_hlpf_params got{9, 9, 9, 9, {5, 5, 5}};
  EXPECT_EQ(record_record_vocis_hlpf_get_params(&s, nullptr), -7);
  EXPECT_EQ(record_record_vocis_hlpf_get_params(nullptr, &got), -1);
  ASSERT_EQ(record_record_vocis_hlpf_get_params(&s, &got), 0);
  EXPECT_EQ(got.type, 0);
  EXPECT_EQ(got.hpf_cutoff_index, 3);
  EXPECT_EQ(got.lpf_cutoff_index, 2);
  EXPECT_EQ(got.level, -100);
  EXPECT_EQ(got.reserved[0], 5);  // not written
  std::vector<int16_t> in(480);
  std::vector<int32_t> out(480);
  EXPECT_EQ(record_record_vocis_hlpf_apply(nullptr, in.data(), in.data(), out.data(), out.data()),
            -1);
  EXPECT_EQ(record_record_vocis_hlpf_apply(&s, nullptr, in.data(), out.data(), out.data()), -16);
  EXPECT_EQ(record_record_vocis_hlpf_apply(&s, in.data(), in.data(), nullptr, out.data()), -17);
  EXPECT_EQ(record_record_vocis_hlpf_apply(&s, in.data(), nullptr, out.data(), out.data()), -16);
  EXPECT_EQ(record_record_vocis_hlpf_apply(&s, in.data(), in.data(), out.data(), nullptr), -17);
  s.tail_guard = 0;
  EXPECT_EQ(record_record_vocis_hlpf_apply(&s, in.data(), in.data(), out.data(), out.data()), -5);
}

// Before any set_params the filters already stand on the first high-pass row (no null rows).
TEST(RecordHlpf, InitAloneFiltersWithTheFirstHighPassRow) {
  record_hlpf_state s{};
  ASSERT_EQ(record_record_vocis_hlpf_init(&s, 1, 1), 0);
  std::vector<int16_t> x(160 * 200, 1000);
  std::vector<int32_t> y(x.size());
  for (size_t at = 0; at < x.size(); at += 160)
    ASSERT_EQ(record_record_vocis_hlpf_apply(&s, &x[at], nullptr, &y[at], nullptr), 0);
  EXPECT_EQ(y.back(), 0);
  EXPECT_EQ(x[0], 1000);
}

}  // namespace
