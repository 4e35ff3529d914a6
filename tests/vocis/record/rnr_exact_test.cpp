// The record noise reduction, every output sample and its noise estimate, band gains, levels,
// detector state and music stability every frame, against a plain rendering of its frame steps and of the record FFT at both rates, on
// one and two channels, with the module's settings and then a deep, low-threshold setting with
// the level check and the tiny-sample mapping on.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tests/vocis/record/rnr_reference.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_api.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_state.h"

namespace {

// A held chord of 24 harmonics (the music detector's case), then white noise whose level rises
// by 50 dB (every frame level, and so every rounding of the tiny-sample test, in turn).
std::vector<int16_t> chord_then_ramp(int rate, int n, uint32_t seed) {
  const size_t len = size_t(3 * rate) / size_t(n) * size_t(n);
  std::vector<int16_t> x(len);
  std::mt19937 gen(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const double pi = std::acos(-1.0);
  for (size_t i = 0; i < len; ++i) {
    const double t = double(i) / rate;
    double v = 0.0;
    if (t < 1.5) {
      for (int h = 1; h <= 24; ++h) v += 900.0 / h * std::sin(2 * pi * 220.0 * h * t + h);
    } else {
      v = 10.0 * std::pow(10.0, 2.5 * (t - 1.5) / 1.5) * white(gen);
    }
    x[i] = record_ref::sat16(std::llround(v));
  }
  return x;
}

TEST(RecordRnrExact, EveryOutputSampleMatchesThePlainRendering) {
  const record_rnr_params settings[4] = {{12, -45, 1, 50, -2250, 0},
                                         {20, -70, 0, 60, 0, 0},
                                         {7, -55, 0, 45, -1500, 0},
                                         {2, -20, 1, 65, -1000, 0}};
  for (const int rate_index : {1, 2}) {
    for (const int run : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "rate index " << rate_index << ", run " << run);
      const int rate = rate_index == 1 ? 16000 : 48000, n = rate_index == 1 ? 160 : 480;
      // Three runs: the varied input on one channel, on two, and the chord and ramp on one
      // with two other settings.
      const bool chord = run == 3;
      const std::vector<int16_t> a = chord ? chord_then_ramp(rate, n, 53)
                                           : record_ref::varied_input(rate, n, run == 1 ? 4.0 : 2.0, 51);
      const std::vector<int16_t> b = record_ref::varied_input(rate, n, double(a.size()) / rate, 52);
      const record_rnr_params* set = chord ? settings + 2 : settings;
      const int channels = chord ? 1 : run;
      auto st = std::make_unique<record_rnr_state>();
      ASSERT_EQ(record_record_vocis_rnr_init(st.get(), rate_index, channels, channels), 0);
      ASSERT_EQ(record_record_vocis_rnr_set_params(st.get(), &set[0], 0), 0);
      std::unique_ptr<record_ref::RefRnr> ref;
      const auto words = [](const record_rnr_params& p) {
        return std::vector<int32_t>{p.nr_depth, p.noise_threshold_db, p.level_check_off,
                                    p.noise_band_count, p.tiny_level};
      };
      ref = std::make_unique<record_ref::RefRnr>(rate_index, channels, words(set[0]).data());
      const size_t frames = a.size() / size_t(n);
      int bad = 0;
      for (size_t f = 0; f < frames && bad < 3; ++f) {
        if (f == frames / 2) {
          ASSERT_EQ(record_record_vocis_rnr_set_params(st.get(), &set[1], 0), 0);
          const std::vector<int32_t> w = words(set[1]);
          ref->depth = w[0], ref->threshold = w[1], ref->level_check_off = w[2];
          ref->band_limit = w[3], ref->tiny_level = w[4];
        }
        std::vector<int32_t> x0(a.begin() + long(f) * n, a.begin() + long(f + 1) * n);
        std::vector<int32_t> x1(b.begin() + long(f) * n, b.begin() + long(f + 1) * n);
        const size_t len = static_cast<size_t>(n);
        std::vector<int32_t> y0(len), y1(len), r0(len), r1(len);
        ASSERT_EQ(record_record_vocis_rnr_apply(st.get(), x0.data(), x1.data(), nullptr,
                                                y0.data(), y1.data(), nullptr),
                  0);
        ref->apply({x0.data(), x1.data()}, {r0.data(), r1.data()});
        const auto& blk = vocis::record::rnr::block(st.get());
        for (int c = 0; c < channels; ++c) {
          const auto& lib = blk.channel[c];
          const auto& mine = ref->ch[size_t(c)];
          const std::vector<int32_t>& y = c == 0 ? y0 : y1;
          const std::vector<int32_t>& r = c == 0 ? r0 : r1;
          for (int k = 0; k < n && bad < 3; ++k)
            if (y[size_t(k)] != r[size_t(k)])
              ADD_FAILURE() << "frame " << f << " channel " << c << " sample " << k << ": "
                            << y[size_t(k)] << " vs " << r[size_t(k)],
                  ++bad;
          for (int band = 0; band < 73 && bad < 3; ++band)
            if (lib.noise[band] != mine.Nz[band] || lib.gain[band] != mine.G[band])
              ADD_FAILURE() << "frame " << f << " channel " << c << " band " << band
                            << ": noise " << lib.noise[band] << " vs " << mine.Nz[band]
                            << ", gain " << lib.gain[band] << " vs " << mine.G[band],
                  ++bad;
          // The levels, the decisions, the detector's floors and envelopes and the music
          // detector's smoothed stability: constants there seldom reach the output at once.
          bool same = lib.noise_level == mine.Ln && lib.smooth_level == mine.Ls &&
                      lib.decisions == mine.R && lib.music.theta == mine.music.theta;
          for (int band = 0; band < 73; ++band)
            same = same && lib.floor[band] == mine.Mf[band] && lib.envelope[band] == mine.Ms[band];
          for (int k = 0; k < 128; ++k)
            same = same && lib.music.smoothed[k] == mine.music.smoothed[k];
          if (!same && bad < 3) ADD_FAILURE() << "frame " << f << " channel " << c << ": state", ++bad;
        }
      }
    }
  }
}

}  // namespace
