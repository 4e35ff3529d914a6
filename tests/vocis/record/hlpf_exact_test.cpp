// The record high/low-pass filter, every output sample and the inputs its tiny-noise mapping
// rewrites, against a plain rendering of its frame steps at both rates on two channels, through
// every row of both types and a change of the level threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/vocis/record/stage_reference.h"
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_api.h"

namespace {

TEST(RecordHlpfExact, EveryOutputSampleMatchesThePlainRendering) {
  struct Setting {
    int type, hpf, lpf, level;
  };
  // Eight parts: each high-pass and low-pass row, three of them with the tiny-noise mapping on
  // (a level threshold of 0 reaches the quiet frames; 2000 every frame but full scale).
  const Setting settings[8] = {{1, 0, 3, -6000}, {1, 1, 0, -6000}, {1, 2, 0, -6000}, {1, 3, 0, 0},
                               {0, 0, 0, -6000}, {0, 0, 1, -6000}, {0, 0, 2, 2000},  {0, 0, 3, 0}};
  for (const int rate_index : {1, 2}) {
    const int rate = rate_index == 1 ? 16000 : 48000, n = rate_index == 1 ? 160 : 480;
    const std::vector<int16_t> a = record_ref::varied_input(rate, n, 4.0, 41);
    const std::vector<int16_t> b = record_ref::varied_input(rate, n, 4.0, 42);
    record_hlpf_state st;
    ASSERT_EQ(record_record_vocis_hlpf_init(&st, 2, rate_index), 0);
    record_ref::RefHlpf ref;
    const size_t frames = a.size() / n;
    int bad = 0;
    for (size_t f = 0; f < frames && bad < 3; ++f) {
      if (f % (frames / 8) == 0 && f / (frames / 8) < 8) {
        const Setting& s = settings[f / (frames / 8)];
        record_hlpf_params p{};
        p.type = s.type, p.hpf_cutoff_index = static_cast<int16_t>(s.hpf);
        p.lpf_cutoff_index = static_cast<int16_t>(s.lpf), p.level = s.level;
        ASSERT_EQ(record_record_vocis_hlpf_set_params(&st, &p), 0);
        ref.set(rate_index, s.type, s.hpf, s.lpf, s.level);
      }
      std::vector<int16_t> x0(a.begin() + f * n, a.begin() + (f + 1) * n);
      // The second channel quieter, so its frames reach the mapping at other times.
      std::vector<int16_t> x1(n);
      for (int i = 0; i < n; ++i) x1[i] = static_cast<int16_t>(b[f * n + i] / 64);
      std::vector<int16_t> r0 = x0, r1 = x1;
      std::vector<int32_t> y0(n), y1(n), w0(n), w1(n);
      ASSERT_EQ(record_record_vocis_hlpf_apply(&st, x0.data(), x1.data(), y0.data(), y1.data()), 0);
      ref.frame(0, r0.data(), w0.data(), n);
      ref.frame(1, r1.data(), w1.data(), n);
      if (y0 != w0 || y1 != w1 || x0 != r0 || x1 != r1) {
        ++bad;
        ADD_FAILURE() << "rate " << rate << " frame " << f;
      }
    }
  }
}

// A slow 97 Hz sweep across the level threshold of 0 (a frame level of 90.3 dB of its doubled
// energy), about 0.0005 dB a frame, so that the frames next to the boundary decide whether the
// tiny-noise mapping runs.
TEST(RecordHlpfExact, TinyNoiseMappingAtTheLevelBoundary) {
  for (const int rate_index : {1, 2}) {
    const int n = rate_index == 1 ? 160 : 480, rate = rate_index == 1 ? 16000 : 48000;
    const double centre = std::sqrt(std::pow(10.0, 9.03) / n);
    record_hlpf_state st;
    ASSERT_EQ(record_record_vocis_hlpf_init(&st, 1, rate_index), 0);
    record_hlpf_params p{};
    p.type = 1, p.level = 0;
    ASSERT_EQ(record_record_vocis_hlpf_set_params(&st, &p), 0);
    record_ref::RefHlpf ref;
    ref.set(rate_index, 1, 0, 0, 0);
    int mapped = 0, bad = 0;
    const int frames = 300;
    for (int f = 0; f < frames && bad < 3; ++f) {
      const double amp = centre * std::pow(10.0, (-0.08 + 0.16 * f / frames) / 20);
      std::vector<int16_t> x(n);
      for (int i = 0; i < n; ++i)
        x[i] =
            static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * 97.3 * (f * n + i) / rate)));
      std::vector<int16_t> r = x;
      std::vector<int32_t> y(n), w(n);
      ASSERT_EQ(record_record_vocis_hlpf_apply(&st, x.data(), nullptr, y.data(), nullptr), 0);
      const std::vector<int16_t> before = r;
      ref.frame(0, r.data(), w.data(), n);
      mapped += r != before;
      if (y != w || x != r) ++bad, ADD_FAILURE() << "rate " << rate << " frame " << f;
    }
    // The sweep crosses the boundary: the quieter part is mapped, the louder part is not.
    EXPECT_GT(mapped, 10);
    EXPECT_LT(mapped, frames - 10);
  }
}

}  // namespace
