#include "vocis/fft/src_lib/inc/vocis_fft.h"

#include "tests/vocis/fft/fft_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

extern "C" const int32_t g_vocis_fft_twiddle_table[1026];

namespace {

using cpx = vocis_fft_sc32;
constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -0x7FFFFFFF - 1;

void* alloc32(size_t bytes) { return std::aligned_alloc(32, (bytes + 31) / 32 * 32); }

int64_t round_q31(long double v) { return std::llround(v * 2147483648.0L); }

// An 8-byte aligned block as large as an owner reserves (16 + 24 + 14N), the set-up inside it,
// and 32-byte aligned data arrays.
struct Fft {
  explicit Fft(int order) : order(order), n(1 << order) {
    block_bytes = 16 + 24 + 14 * static_cast<size_t>(n) + 64;
    block.reset(static_cast<unsigned char*>(alloc32(block_bytes + 32)));
    setup = reinterpret_cast<vocis_fft_spec_c_sc32*>(block.get() + 8);
    EXPECT_EQ(vocis_fft_init_c_sc32(setup, order), 0);
  }
  const cpx* twiddles() const {
    return reinterpret_cast<const cpx*>(reinterpret_cast<const unsigned char*>(setup) +
                                        setup->twiddle);
  }
  std::vector<cpx> forward(const std::vector<cpx>& in, int scale) { return run(in, scale, false); }
  std::vector<cpx> inverse(const std::vector<cpx>& in, int scale) { return run(in, scale, true); }
  std::vector<cpx> run(const std::vector<cpx>& in, int scale, bool inverse, bool in_place = false) {
    auto* src = static_cast<cpx*>(alloc32(8 * static_cast<size_t>(n)));
    auto* dst = in_place ? src : static_cast<cpx*>(alloc32(8 * static_cast<size_t>(n)));
    std::memcpy(src, in.data(), 8 * in.size());
    const int rc = inverse ? vocis_fft_inv_c_to_c_sc32_sfs(src, dst, setup, scale)
                           : vocis_fft_fwd_c_to_c_sc32_sfs(src, dst, setup, scale);
    EXPECT_EQ(rc, 0);
    if (!in_place) {
      EXPECT_EQ(std::memcmp(src, in.data(), 8 * in.size()), 0) << "src must be left unchanged";
    }
    std::vector<cpx> out(dst, dst + n);
    if (!in_place) std::free(dst);
    std::free(src);
    return out;
  }

  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  int order, n;
  size_t block_bytes;
  std::unique_ptr<unsigned char, Free> block;
  vocis_fft_spec_c_sc32* setup;
};

std::vector<cpx> random_input(int n, int32_t amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> d(-amplitude, amplitude);
  std::vector<cpx> v(n);
  for (cpx& c : v) c = {d(rng), d(rng)};
  return v;
}

using Spectrum = std::vector<std::complex<long double>>;
const long double kPi = 3.141592653589793238462643383279502884L;

Spectrum to_complex(const std::vector<cpx>& x) {
  Spectrum v;
  for (const cpx& c : x) v.emplace_back(c.re, c.im);
  return v;
}

// The DFT by its definition in long double, angles reduced mod N first.
Spectrum naive_dft(const std::vector<cpx>& x, bool inverse) {
  const int n = static_cast<int>(x.size());
  Spectrum w(n), out(n);
  for (int j = 0; j < n; ++j) w[j] = std::polar(1.0L, (inverse ? 2 : -2) * kPi * j / n);
  for (int k = 0; k < n; ++k) {
    std::complex<long double> sum = 0;
    for (int m = 0; m < n; ++m)
      sum += std::complex<long double>(x[m].re, x[m].im) * w[(static_cast<int64_t>(m) * k) % n];
    out[k] = sum;
  }
  return out;
}

// The same DFT by textbook recursive splitting (fast enough for every order under emulation);
// checked against naive_dft below.
void split_dft(Spectrum& v, bool inverse) {
  const size_t n = v.size();
  if (n == 1) return;
  Spectrum even(n / 2), odd(n / 2);
  for (size_t i = 0; i < n / 2; ++i) {
    even[i] = v[2 * i];
    odd[i] = v[2 * i + 1];
  }
  split_dft(even, inverse);
  split_dft(odd, inverse);
  for (size_t k = 0; k < n / 2; ++k) {
    const auto t = std::polar(1.0L, (inverse ? 2 : -2) * kPi * k / n) * odd[k];
    v[k] = even[k] + t;
    v[k + n / 2] = even[k] - t;
  }
}

// The exact result the transform approximates: the DFT, with 1/N for the inverse.
Spectrum reference_dft(const std::vector<cpx>& x, bool inverse) {
  Spectrum v = to_complex(x);
  split_dft(v, inverse);
  if (inverse) {
    for (auto& c : v) c /= static_cast<long double>(x.size());
  }
  return v;
}

TEST(FftReference, SplittingAgreesWithTheDefinition) {
  for (bool inverse : {false, true}) {
    const auto x = random_input(1024, 1 << 20, 3);
    Spectrum fast = to_complex(x);
    split_dft(fast, inverse);
    const Spectrum slow = naive_dft(x, inverse);
    for (size_t k = 0; k < x.size(); ++k) ASSERT_LT(std::abs(fast[k] - slow[k]), 1e-3L) << k;
  }
}

double max_error(const std::vector<cpx>& got, const std::vector<std::complex<long double>>& ref,
                 int scale) {
  const long double f = std::ldexp(1.0L, -scale);
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, static_cast<double>(std::fabs(got[i].re - ref[i].real() * f)));
    worst = std::max(worst, static_cast<double>(std::fabs(got[i].im - ref[i].imag() * f)));
  }
  return worst;
}

TEST(FftTwiddleTable, EveryEntryIsTheRoundedNegatedForwardTwiddle) {
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int j = 0; j <= 512; ++j) {
    const long double a = 2 * pi * j / 4096;
    EXPECT_EQ(g_vocis_fft_twiddle_table[2 * j], round_q31(-std::cos(a))) << j;
    EXPECT_EQ(g_vocis_fft_twiddle_table[2 * j + 1], round_q31(std::sin(a))) << j;
  }
  EXPECT_EQ(g_vocis_fft_twiddle_table[0], kMin);
  EXPECT_EQ(g_vocis_fft_twiddle_table[1024], -1518500250);
  EXPECT_EQ(g_vocis_fft_twiddle_table[1025], 1518500250);
}

class FftOrder : public ::testing::TestWithParam<int> {};

TEST_P(FftOrder, SetUpLaysOutHeaderTwiddlesAndBufferInsideTheBlock) {
  const int order = GetParam();
  Fft f(order);
  EXPECT_EQ(f.setup->n, f.n);
  if (order == 0) return;
  EXPECT_EQ(f.setup->reserved, 0);
  const auto base = reinterpret_cast<uintptr_t>(f.setup);
  const int twiddles = 3 * f.n / 4;
  EXPECT_EQ((base + f.setup->twiddle) % 32, 0u);
  EXPECT_GE(f.setup->twiddle, 16u);
  EXPECT_LT(f.setup->twiddle, 16u + 32u);
  EXPECT_EQ((base + f.setup->buf) % 32, 0u);
  EXPECT_GE(f.setup->buf, f.setup->twiddle + 8u * twiddles);
  EXPECT_LT(f.setup->buf, f.setup->twiddle + 8u * twiddles + 32u);
  if (order >= 4) {
    EXPECT_LE(f.setup->buf + 8u * f.n, 16u + 24u + 14u * f.n);
  }
  // Element k is -W_N^k rounded, with +1.0 stored as 0x7FFFFFFF.
  const long double pi = 3.141592653589793238462643383279502884L;
  const cpx* tw = f.twiddles();
  for (int k = 0; k < twiddles; ++k) {
    const long double a = 2 * pi * k / f.n;
    EXPECT_EQ(tw[k].re, std::min<int64_t>(kMax, round_q31(-std::cos(a)))) << k;
    EXPECT_EQ(tw[k].im, std::min<int64_t>(kMax, round_q31(std::sin(a)))) << k;
  }
}

TEST_P(FftOrder, ImpulseGivesItsValueInEveryBinAndAConstantSpectrumInvertsToAnImpulse) {
  Fft f(GetParam());
  for (int32_t v : {1, -7, 123456789, kMax, kMin}) {
    std::vector<cpx> impulse(f.n, cpx{0, 0});
    impulse[0] = {v, -(v / 3)};
    for (const cpx& bin : f.forward(impulse, 0)) {
      ASSERT_EQ(bin.re, v);
      ASSERT_EQ(bin.im, -(v / 3));
    }
    // -2^31 times the stored -1.0 twiddle wraps (documented), so the inverse takes the others.
    if (v == kMin) continue;
    const std::vector<cpx> flat(f.n, cpx{v, v / 5});
    const auto back = f.inverse(flat, 0);
    EXPECT_EQ(back[0].re, v);
    EXPECT_EQ(back[0].im, v / 5);
    for (int i = 1; i < f.n; ++i) {
      ASSERT_EQ(back[i].re, 0) << i;
      ASSERT_EQ(back[i].im, 0) << i;
    }
  }
}

// Scales covering every plan: unscaled, partly scaled (radix-2 heads with radix-2 or radix-4
// tails), fully scaled and beyond, where the rest is a rounding shift.
std::vector<int> scales_for(int order) {
  std::vector<int> s = {0, 1, 2, 3, order / 2, order - 1, order, order + 1, order + 3};
  std::erase_if(s, [](int v) { return v < 0; });
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

// Error bound in LSB of the result against the exact DFT scaled by 2^-scale_factor.
// - Fully scaled (the inverse, or a forward scale of at least the order): each rounded twiddle
//   product and each flooring halving adds under one unit: 1 + order/3 (measured: 2.7 at order 12).
// - Otherwise the unscaled stages carry rounding noise growing like sqrt(N) (measured 33 at order
//   12, scale 0), and the S flooring halvings that come first leave a downward bias that the
//   unscaled stages after them add up, mostly into bin 0: about 0.3 * min(S, 3) * 2^(order - S)
//   (measured 523 at order 12, scale 1, where the exact result reaches 2^32).
double bound(int order, int scale, bool inverse) {
  const int effective = inverse ? scale + order : scale;
  if (effective >= order) return 1.0 + order / 3.0;
  const double halving_bias = 0.3 * std::min(effective, 3) * std::ldexp(1.0, order - effective);
  return 4.0 + std::sqrt(std::ldexp(1.0, order)) + halving_bias;
}

TEST_P(FftOrder, MatchesTheExactDftWithinItsFixedPointErrorBound) {
  const int order = GetParam();
  Fft f(order);
  for (bool inverse : {false, true}) {
    for (int scale : scales_for(order)) {
      // The largest amplitude whose result and intermediate values stay in range.
      const int effective = inverse ? scale + order : scale;
      const int grow = order - std::min(effective, order);
      const int32_t amplitude = static_cast<int32_t>((int64_t{1} << (30 - grow)) - 1);
      std::vector<std::vector<cpx>> inputs = {random_input(f.n, amplitude, 1000u * order + scale),
                                              random_input(f.n, std::min(amplitude, 100000), 7u)};
      // Real data at full scale, as the callers transform it, where no stage can grow it.
      if (grow == 0) {
        auto real = random_input(f.n, kMax, 11u * order);
        for (cpx& c : real) c.im = 0;
        inputs.push_back(real);
      }
      for (const auto& in : inputs) {
        const double err = max_error(f.run(in, scale, inverse), reference_dft(in, inverse), scale);
        EXPECT_LE(err, bound(order, scale, inverse))
            << (inverse ? "inverse" : "forward") << " order " << order << " scale " << scale;
      }
    }
  }
}

TEST_P(FftOrder, InPlaceEqualsOutOfPlace) {
  const int order = GetParam();
  Fft f(order);
  const auto in = random_input(f.n, (1 << (30 - order)) - 1, 77);
  for (bool inverse : {false, true}) {
    for (int scale : scales_for(order)) {
      const auto out = f.run(in, scale, inverse);
      const auto in_place = f.run(in, scale, inverse, true);
      ASSERT_EQ(std::memcmp(out.data(), in_place.data(), 8 * out.size()), 0)
          << inverse << " " << scale;
    }
  }
}

TEST_P(FftOrder, ScaleBeyondTheOrderHalvesTheFullyScaledResultWithRounding) {
  const int order = GetParam();
  Fft f(order);
  const auto in = random_input(f.n, kMax, 5);
  for (bool inverse : {false, true}) {
    const int full = inverse ? 0 : order;
    const auto scaled = f.run(in, full, inverse);
    const auto half = f.run(in, full + 1, inverse);
    const auto eighth = f.run(in, full + 3, inverse);
    for (int i = 0; i < f.n; ++i) {
      ASSERT_EQ(half[i].re, static_cast<int32_t>((int64_t{scaled[i].re} + 1) >> 1)) << i;
      ASSERT_EQ(half[i].im, static_cast<int32_t>((int64_t{scaled[i].im} + 1) >> 1)) << i;
      ASSERT_EQ(eighth[i].re, static_cast<int32_t>((int64_t{scaled[i].re} + 4) >> 3)) << i;
    }
  }
}

// Every word of every scale against the plain rendering of the stage plan and its roundings:
// full-scale input (the unscaled butterflies wrap) and input with headroom.
TEST_P(FftOrder, EveryWordEqualsThePlainRenderingOfTheStages) {
  const int order = GetParam();
  Fft f(order);
  for (int32_t amplitude : {kMax, (1 << (30 - order)) - 1, 1000}) {
    const auto in = random_input(f.n, amplitude, 300 + order);
    std::vector<fft_ref::cpx> ref_in(in.size());
    for (size_t i = 0; i < in.size(); ++i) ref_in[i] = {in[i].re, in[i].im};
    for (bool inverse : {false, true}) {
      for (int scale : scales_for(order)) {
        const auto got = f.run(in, scale, inverse);
        const auto want = fft_ref::transform(ref_in, order, scale, inverse);
        for (int i = 0; i < f.n; ++i) {
          ASSERT_EQ(got[i].re, want[i].re) << inverse << " scale " << scale << " at " << i;
          ASSERT_EQ(got[i].im, want[i].im) << inverse << " scale " << scale << " at " << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, FftOrder, ::testing::Range(0, 13));

TEST(Fft, OrderZeroCopiesAndShiftsWithRounding) {
  Fft f(0);
  struct Case {
    cpx in;
    int scale;
    cpx out;
  };
  const Case cases[] = {
      {{7, -7}, 0, {7, -7}},       {{7, -7}, 1, {4, -3}},      {{6, -6}, 2, {2, -1}},
      {{kMax, kMin}, 31, {1, -1}}, {{kMax, kMin}, 32, {0, 0}}, {{kMax, kMin}, 40, {0, 0}},
  };
  for (const Case& c : cases) {
    for (bool inverse : {false, true}) {
      const auto out = f.run({c.in}, c.scale, inverse);
      EXPECT_EQ(out[0].re, c.out.re) << c.scale;
      EXPECT_EQ(out[0].im, c.out.im) << c.scale;
    }
  }
}

TEST(Fft, FullScaleInputWrapsUnscaledAndStaysInRangeFullyScaled) {
  for (int order : {3, 4, 5}) {
    Fft f(order);
    const std::vector<cpx> full(f.n, cpx{kMax, -kMax});
    // N * (2^31 - 1) wraps to -N in 32 bits.
    const auto wrapped = f.forward(full, 0);
    EXPECT_EQ(wrapped[0].re, -f.n);
    EXPECT_EQ(wrapped[0].im, f.n);
    const auto in_range = f.forward(full, order);
    EXPECT_EQ(in_range[0].re, kMax);
    EXPECT_EQ(in_range[0].im, -kMax);
    for (int i = 1; i < f.n; ++i) {
      EXPECT_EQ(in_range[i].re, 0) << i;
      EXPECT_EQ(in_range[i].im, 0) << i;
    }
  }
}

// A pure tone lands in its own bin at full amplitude, forward and back, at the sizes the talk
// algorithms use.
TEST(Fft, ToneRoundTripsThroughForwardAndInverse) {
  for (int order : {7, 8, 9}) {
    Fft f(order);
    std::vector<cpx> tone(f.n);
    const int bin = 5;
    const double a = 1 << (30 - order);
    for (int m = 0; m < f.n; ++m) {
      const double ph = 2 * M_PI * bin * m / f.n;
      tone[m] = {static_cast<int32_t>(std::lround(a * std::cos(ph))),
                 static_cast<int32_t>(std::lround(a * std::sin(ph)))};
    }
    const auto spectrum = f.forward(tone, 0);
    EXPECT_NEAR(spectrum[bin].re, a * f.n, 2.0 * f.n);
    EXPECT_NEAR(spectrum[bin].im, 0, 2.0 * f.n);
    const auto back = f.inverse(spectrum, 0);
    for (int m = 0; m < f.n; ++m) {
      ASSERT_NEAR(back[m].re, tone[m].re, 2 + order) << m;
      ASSERT_NEAR(back[m].im, tone[m].im, 2 + order) << m;
    }
  }
}

}  // namespace
