// The record gain control's routines that its frame does not call: the high-pass filter against
// a double-precision biquad of its coefficients, the frequency gain against the gains it should
// apply in double precision, and the inverse transform against a double-precision spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "vocis/record/src_lib/src_agc/vocis_agc_api.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"

namespace {

using vocis::record_agc::Channel;
using vocis::record_agc::HpfMemory;
using vocis::record_agc::State;

struct Instance {
  explicit Instance(int rate_type = RECORD_AGC_RATE_16K) : mem(RECORD_AGC_STATE_BYTES / 4) {
    EXPECT_EQ(record_record_vocis_agc_init1(mem.data(), rate_type, 1), 0);
  }
  Channel& ch() { return static_cast<State*>(static_cast<void*>(mem.data()))->channels[0].ch; }
  std::vector<int32_t> mem;
};

std::vector<int32_t> noise(size_t n, int32_t limit, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> d(-limit, limit);
  std::vector<int32_t> x(n);
  for (auto& v : x) v = d(gen);
  return x;
}

// 16 kHz rows of the talk gain control's table: b0, b1, b2 (Q12, carrying a factor 1/2), a1, a2
// (Q12).
struct Row {
  double b0, b1, b2, a1, a2;
};
constexpr Row kRows[5] = {{2003, -4006, 2003, 8010, -3918},
                          {1981, -3962, 1981, 7919, -3832},
                          {1964, -3928, 1964, 7851, -3769},
                          {1884, -3768, 1884, 7511, -3467},
                          {1782, -3564, 1782, 7061, -3103}};

TEST(RecordAgcUnusedRoutines, HighPassMatchesTheDoubleBiquadAndCarriesItsMemory) {
  // Half noise, half a loud low tone, so both the rounding and the saturation of the input range
  // are reached; run in frames of 160 to show the memory carries over.
  std::vector<int32_t> in = noise(8000, 20000, 7);
  for (size_t i = 4000; i < in.size(); ++i)
    in[i] = static_cast<int32_t>(40000.0 * std::sin(2 * std::numbers::pi * 200.0 * i / 16000.0));
  for (int use_hpf = 1; use_hpf <= 5; ++use_hpf) {
    SCOPED_TRACE(use_hpf);
    const Row& r = kRows[use_hpf - 1];
    HpfMemory mem{};
    std::vector<int32_t> out(in.size());
    for (size_t k = 0; k < in.size(); k += 160)
      record_record_vocis_agc_hpf(mem, use_hpf, &in[k], &out[k], 160);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    int exact = 0, worst = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const double x = std::clamp(in[i], -32768, 32767);
      const double y =
          (r.b0 * x + r.b1 * x1 + r.b2 * x2) / 2048.0 + (r.a1 * y1 + r.a2 * y2) / 4096.0;
      x2 = x1, x1 = x, y2 = y1, y1 = y;
      const double want = std::clamp(std::floor(y + 0.5), -32768.0, 32767.0);
      const int d = static_cast<int>(std::abs(out[i] - want));
      worst = std::max(worst, d);
      exact += d == 0;
    }
    EXPECT_LE(worst, 1);
    // The output rounds half up: a truncation would miss about half the samples.
    EXPECT_GT(exact, static_cast<int>(in.size() * 99 / 100));
  }
  // Outside 1 .. 5 the input is copied.
  HpfMemory mem{};
  std::vector<int32_t> out(160);
  record_record_vocis_agc_hpf(mem, 0, in.data(), out.data(), 160);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

// 10^(db / 20) as the Q10 linear gain, double precision.
double linear(double db) { return 1024.0 * std::pow(10.0, db / 20.0); }

int band_of_bin(int bin) {
  if (bin < 48) return bin;
  if (bin < 80) return 48 + (bin - 48) / 2;
  return 64 + (bin - 80) / 4;
}

TEST(RecordAgcUnusedRoutines, FrequencyGainGivesEachBandItsGainAndAttenuatesTheEnabledBands) {
  for (const int adjust : {0, 3072, -4096}) {
    for (const int suppress_switch : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "A " << adjust << " switch " << suppress_switch);
      Instance inst;
      record_agc_params p{};
      p.suppress_depth = 512;
      p.noise_suppress_switch = static_cast<int16_t>(suppress_switch);
      p.band_low_hz[0] = 1000, p.band_high_hz[0] = 2000, p.band_threshold[0] = -6;
      p.band_low_hz[1] = 5000, p.band_high_hz[1] = 9000, p.band_threshold[1] = -12;
      p.band_low_hz[2] = 3000, p.band_high_hz[2] = 4000, p.band_threshold[2] = 0;  // off
      ASSERT_EQ(record_record_vocis_agc_set_params(inst.mem.data(), &p), 0);
      Channel& ch = inst.ch();
      ch.adjust = adjust;
      std::mt19937 gen(11);
      for (int k = 0; k < 108; ++k) ch.nsr[k] = static_cast<int16_t>(gen() % 1025);
      std::vector<double> suppress(108, 1024.0);
      std::vector<int32_t> spectrum = noise(2 * 512, 1 << 28, 3);
      // Two frames, so that the suppression factor's smoothing shows.
      for (int frame = 0; frame < 2; ++frame) {
        const std::vector<int32_t> before = spectrum;
        record_record_vocis_agc_freq_gain_control(ch, spectrum.data());
        const double g = linear(adjust / 1024.0);
        for (int k = 0; k < 108; ++k) {
          const double r = ch.nsr[k];
          suppress[k] = (1024.0 - r * 512 / 1024.0) * 0.3 + suppress[k] * 0.7;
          EXPECT_NEAR(ch.suppress[k], suppress[k], 2.0 + frame) << "band " << k;
        }
        for (int bin = 0; bin <= 256; ++bin) {
          double gain = 1.0;
          if (bin < 256) {
            const int k = band_of_bin(bin);
            const double r = ch.nsr[k];
            gain = (r + (1024.0 - r) * g / 1024.0) / 1024.0 *
                   (suppress_switch == 1 ? suppress[k] / 1024.0 : 1.0);
          }
          // 1000 .. 2000 Hz is bins 32 .. 64, 5000 .. 9000 Hz bins 160 .. 256 (31.25 Hz a bin).
          if (bin >= 32 && bin <= 64) gain *= linear(-6) / 1024.0;
          if (bin >= 160) gain *= linear(-12) / 1024.0;
          for (int c = 0; c < 2; ++c) {
            const double want = before[2 * bin + c] * gain;
            EXPECT_NEAR(spectrum[2 * bin + c], want, std::abs(want) * 0.008 + 2.0)
                << "bin " << bin << " part " << c;
          }
        }
      }
    }
  }
}

TEST(RecordAgcUnusedRoutines, FrequencyGainDoesNothingWhileMuted) {
  Instance inst;
  Channel& ch = inst.ch();
  ch.mute = 1;
  ch.adjust = 6144;
  const std::vector<int32_t> before = noise(2 * 512, 1 << 20, 5);
  std::vector<int32_t> spectrum = before;
  record_record_vocis_agc_freq_gain_control(ch, spectrum.data());
  EXPECT_EQ(spectrum, before);
  EXPECT_EQ(ch.suppress[0], 1024);
}

TEST(RecordAgcUnusedRoutines, InverseTransformReturnsTheBlockOfADoubleSpectrum) {
  // A spectrum X(k) = DFT(x)(k) * 2^s with the block exponent s, as the analysis leaves it.
  const int n = 512;
  for (const int s : {-6, 0, 3}) {
    SCOPED_TRACE(s);
    Instance inst;
    Channel& ch = inst.ch();
    const std::vector<int32_t> x = noise(n, 20000, 17 + s);
    std::vector<int32_t> spectrum(2 * n, 0);
    for (int k = 0; k <= n / 2; ++k) {
      std::complex<double> acc = 0;
      for (int t = 0; t < n; ++t)
        acc += double(x[t]) * std::polar(1.0, -2 * std::numbers::pi * k * t / n);
      acc *= std::ldexp(1.0, s);
      spectrum[2 * k] = static_cast<int32_t>(std::lround(acc.real()));
      spectrum[2 * k + 1] = static_cast<int32_t>(std::lround(acc.imag()));
    }
    // The transform's own exponent: the headroom bits of the largest word of bins 0 .. n/2.
    int64_t peak = 0;
    for (int i = 0; i < n + 2; ++i) peak = std::max<int64_t>(peak, std::abs(int64_t{spectrum[i]}));
    const int headroom = std::countl_zero(static_cast<uint32_t>(peak)) - 1;
    ch.block_exp = static_cast<int16_t>(s);
    std::vector<int32_t> out(n);
    record_record_vocis_agc_ifftpro_ne10(ch, spectrum.data(), out.data());
    int worst = 0;
    for (int t = 0; t < n; ++t) worst = std::max(worst, std::abs(out[t] - x[t]));
    // Rounding the spectrum to integers at a negative s adds noise of about 2^-s / 80 rms.
    EXPECT_LE(worst, 2 + std::ldexp(1.0, -s) / 16);
    // The block exponent becomes the whole shift taken off the transform's output.
    EXPECT_EQ(ch.block_exp, s + headroom);
  }
}

}  // namespace
