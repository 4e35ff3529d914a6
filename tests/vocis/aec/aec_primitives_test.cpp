// The real FFT, the normalisation and the complex-spectrum family against double-precision
// models. Generated inputs are seeded.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "vocis/aec/src_lib/src/common/aec_mdf.h"
#include "vocis/aec/src_lib/src/common/aec_realfft.h"
#include "vocis/aec/src_lib/src/neon/aec_neon_basic_op.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kMax = 0x7FFFFFFF;
// The literal 0x80000000 is unsigned, so the smallest word is formed by subtracting 1 from the
// negated maximum.
constexpr int32_t kMin = -0x7FFFFFFF - 1;

// A unique_ptr to void has no usable default deleter, and memory from std::aligned_alloc has to go
// back through std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The complex FFT's set-up in an 8-byte aligned block of the size the library reserves.
struct FftSetup {
  explicit FftSetup(int n) : n(n) {
    // 128 selects order 7 and any other length selects order 8, so this fits transforms of 128 and
    // 256 points.
    const int order = n == 128 ? 7 : 8;
    // The size comes to 3624 = 453 * 8 bytes; std::aligned_alloc wants a multiple of the
    // alignment, so a changed size should stay divisible by 8.
    block.reset(std::aligned_alloc(8, 16 + 24 + 14 * 256));
    setup = static_cast<vocis_fft_spec_c_sc32*>(block.get());
    // A constructor cannot use the fatal ASSERT form, which returns from the function, so a failed
    // set-up is reported and the test runs on.
    EXPECT_EQ(vocis_fft_init_c_sc32(setup, order), 0);
  }
  int n;
  std::unique_ptr<void, FreeDeleter> block;
  // Points into block and owns nothing: it is valid as long as this object lives.
  vocis_fft_spec_c_sc32* setup;
};

// The direct sum, unscaled, for an even number of real samples. Bins above n/2 are conjugates of
// those below, so n/2 + 1 bins describe the whole spectrum.
std::vector<std::complex<double>> dft(const std::vector<int32_t>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k)
    for (int t = 0; t < n; ++t)
      out[k] += std::polar(static_cast<double>(x[t]), -2 * kPi * k * t / n);
  return out;
}

// Both limits are included and the range is symmetric: an amplitude of kMax yields -kMax to kMax,
// so kMin does not occur and tests that need it write it by hand.
std::vector<int32_t> random_words(int count, int32_t amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> d(-amplitude, amplitude);
  std::vector<int32_t> v(count);
  for (int32_t& w : v) w = d(rng);
  return v;
}

// The parameter is the transform length N; each TEST_P below runs once per length.
class RealFft : public ::testing::TestWithParam<int> {};

// Block samples enter at 16-bit << 8 (N = 128) or << 7 (N = 256): N * 2^23 or N * 2^22 keeps the
// unscaled sums inside 32 bits. The complex FFT rounds once per stage: at most about one unit
// per stage per component (measured 7.1 at N = 128, 8.2 at N = 256).
TEST_P(RealFft, MatchesDoubleDftOnSpeechScaleInput) {
  const int n = GetParam();
  FftSetup fft(n);
  // Either way N * amplitude is 1073709056, half of what a signed 32-bit word holds.
  const int32_t amplitude = n == 128 ? (32767 << 8) : (32767 << 7);
  double worst = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::vector<int32_t> x = random_words(n, amplitude, seed);
    // Seeds 5 to 8 give 35.3, 42.3, 49.3 and 56.3 cycles per block. The fraction keeps the tone
    // off a bin centre, so it spreads over the whole spectrum, and all four lie below N/2 = 64
    // cycles even for the short transform.
    if (seed > 4) {  // tones near full scale
      for (int t = 0; t < n; ++t)
        x[t] = static_cast<int32_t>(amplitude * std::sin(2 * kPi * (seed * 7 + 0.3) * t / n));
    }
    std::vector<int32_t> buf(x);
    // The transform works in place, reading N words and writing N + 2: bins 0 to N/2 as real and
    // imaginary pairs. x itself stays intact for the reference.
    buf.resize(n + 2);
    vocis_aec_realfft(buf.data(), n, fft.setup);
    const auto ref = dft(x);
    for (int k = 0; k <= n / 2; ++k) {
      worst = std::max(worst, std::abs(buf[2 * k] - ref[k].real()));
      worst = std::max(worst, std::abs(buf[2 * k + 1] - ref[k].imag()));
    }
  }
  EXPECT_LE(worst, n == 128 ? 8.0 : 9.0);
}

// A unit impulse at sample 0 has the spectrum 1 + 0i in each bin, and a constant c has n * c in
// bin 0 and nothing elsewhere. These are whole numbers, so no tolerance is allowed.
TEST_P(RealFft, ImpulseAndConstantAreExact) {
  const int n = GetParam();
  FftSetup fft(n);
  std::vector<int32_t> impulse(n + 2, 0);
  impulse[0] = 1;
  vocis_aec_realfft(impulse.data(), n, fft.setup);
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_EQ(impulse[2 * k], 1) << k;
    EXPECT_EQ(impulse[2 * k + 1], 0) << k;
  }
  const int32_t c = -12345;
  // The two words past the samples also hold c on entry. They have to come back as 0, the last
  // bin, which shows that they are output space and not read as samples.
  std::vector<int32_t> constant(n + 2, c);
  vocis_aec_realfft(constant.data(), n, fft.setup);
  // For 128 points this is 128 * -12345 = -1580160.
  EXPECT_EQ(constant[0], n * c);
  EXPECT_EQ(constant[1], 0);
  for (int k = 2; k < n + 2; ++k) EXPECT_EQ(constant[k], 0) << k;
}

// Back to the input within the two transforms' rounding (measured 2 units).
TEST_P(RealFft, InverseUndoesForward) {
  const int n = GetParam();
  FftSetup fft(n);
  const int32_t amplitude = n == 128 ? (32767 << 8) : (32767 << 7);
  for (unsigned seed = 10; seed < 14; ++seed) {
    const std::vector<int32_t> x = random_words(n, amplitude, seed);
    std::vector<int32_t> buf(x);
    buf.resize(n + 2);
    vocis_aec_realfft(buf.data(), n, fft.setup);
    // The forward transform is unscaled and the inverse divides by N, so the pair needs no
    // correction factor.
    EXPECT_EQ(vocis_aec_realifft(buf.data(), n, fft.setup), 0);
    for (int t = 0; t < n; ++t) EXPECT_NEAR(buf[t], x[t], 2) << t;
  }
}

// The inverse of a spectrum given directly: N real samples of the Hermitian spectrum / N.
TEST_P(RealFft, InverseMatchesDoubleModel) {
  const int n = GetParam();
  FftSetup fft(n);
  std::vector<int32_t> spectrum = random_words(n + 2, 1 << 28, 99);
  // Bins 0 and N/2 of a real signal have no imaginary part. The random words there are cleared
  // because the model below takes just the real part of both bins.
  spectrum[1] = 0;
  spectrum[n + 1] = 0;
  std::vector<int32_t> buf(spectrum);
  vocis_aec_realifft(buf.data(), n, fft.setup);
  for (int t = 0; t < n; ++t) {
    // The last bin alternates in sign from sample to sample: cos(pi t) is 1 for even t and -1 for
    // odd t.
    double v = spectrum[0] + spectrum[n] * std::cos(kPi * t);
    // Each inner bin stands for itself and its conjugate at N - k; their imaginary parts cancel,
    // which leaves twice the real part.
    for (int k = 1; k < n / 2; ++k)
      v += 2 * std::real(std::complex<double>(spectrum[2 * k], spectrum[2 * k + 1]) *
                         std::polar(1.0, 2 * kPi * k * t / n));
    EXPECT_NEAR(buf[t], v / n, 2.0) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFft, ::testing::Values(128, 256));

TEST(VetorNorm, ShiftsByTheCommonHeadroomLessTheSpareBits) {
  std::vector<int32_t> zeros(8, 0);
  // An all-zero vector reports 31, the largest count, and stays zero after the shift of 28.
  EXPECT_EQ(vocis_aec_vetor_norm(zeros.data(), 3, 8), 31);
  for (int32_t v : zeros) EXPECT_EQ(v, 0);

  // The fewest redundant sign bits: -70000 has 14, 1000 has 21.
  std::vector<int32_t> v = {1000, -70000, 5, 0, -1, 123456789};
  // The return value is the headroom found, 14, and not the shift applied, which is 14 - 4 = 10.
  // The length 5 keeps the sixth word out of both the search and the shift.
  EXPECT_EQ(vocis_aec_vetor_norm(v.data(), 4, 5), 14);
  EXPECT_EQ(v[0], 1000 << 10);
  EXPECT_EQ(v[1], -70000 * 1024);
  EXPECT_EQ(v[4], -1024);
  EXPECT_EQ(v[5], 123456789) << "a word beyond n is left alone";

  // More spare bits than headroom shift right.
  std::vector<int32_t> w = {kMin, 1 << 20};
  // kMin has no redundant sign bit, so the shift is 0 - 3: three places to the right.
  EXPECT_EQ(vocis_aec_vetor_norm(w.data(), 3, 2), 0);
  EXPECT_EQ(w[0], kMin >> 3);
  EXPECT_EQ(w[1], 1 << 17);
}

// ---- the complex family

struct Pairs {
  // Interleaved real and imaginary parts, 2n words for n complex values.
  std::vector<int32_t> a, b;
};
Pairs random_pairs(int n, int32_t amplitude, unsigned seed) {
  // The second factor takes a seed 100 higher, so the two are not the same sequence.
  return {random_words(2 * n, amplitude, seed), random_words(2 * n, amplitude, seed + 100)};
}
std::complex<double> cpx(const std::vector<int32_t>& v, int k) {
  return {static_cast<double>(v[2 * k]), static_cast<double>(v[2 * k + 1])};
}
// The real value of mantissa m with exponent q, m * 2^-q. A double holds any 32-bit mantissa
// exactly, so the conversion adds no error of its own.
double value(int32_t m, int q) { return std::ldexp(static_cast<double>(m), -q); }

// Products rounded to whole units are within half a unit of the exact value.
TEST(ComplexFamily, ProductsRoundToTheExactValue) {
  const int n = 64;
  for (int32_t amplitude : {kMax, 1 << 24}) {
    const Pairs p = random_pairs(n, amplitude, 5);
    // The accumulator starts at zero, so the multiply-accumulate result is the bare product.
    std::vector<int32_t> mult(2 * n), conj(2 * n), mla(2 * n, 0);
    vocis_aec_complex_mult(p.a.data(), p.b.data(), mult.data(), n);
    vocis_aec_complex_conj_mult(p.a.data(), p.b.data(), conj.data(), n);
    vocis_aec_complex_mla(p.a.data(), p.b.data(), mla.data(), n);
    for (int k = 0; k < n; ++k) {
      const std::complex<double> ab = cpx(p.a, k) * cpx(p.b, k);
      const std::complex<double> ac = cpx(p.a, k) * std::conj(cpx(p.b, k));
      // The plain product keeps the upper 32 bits, and two products of at most 2^62 stay within
      // 2^31 after that. The 1e-6 covers the rounding of the double model at full scale.
      EXPECT_NEAR(mult[2 * k], std::ldexp(ab.real(), -32), 0.5 + 1e-6);
      EXPECT_NEAR(mult[2 * k + 1], std::ldexp(ab.imag(), -32), 0.5 + 1e-6);
      // The accumulating and the conjugate form scale by 2^-31, one bit more, so a full-scale sum
      // can reach 2^32 and the model has to clamp as the code does.
      EXPECT_NEAR(mla[2 * k], std::clamp(std::ldexp(ab.real(), -31), -2147483648.0, 2147483647.0),
                  0.5 + 1e-6);
      EXPECT_NEAR(conj[2 * k], std::clamp(std::ldexp(ac.real(), -31), -2147483648.0, 2147483647.0),
                  0.5 + 1e-6);
      EXPECT_NEAR(conj[2 * k + 1],
                  std::clamp(std::ldexp(ac.imag(), -31), -2147483648.0, 2147483647.0), 0.5 + 1e-6);
    }
  }
}

TEST(ComplexFamily, MultiplyAccumulateSaturates) {
  const std::vector<int32_t> a = {kMax, 0, kMin, 0}, b = {kMax, 0, kMax, 0};
  // kMax * kMax scaled by 2^-31 is 2147483646, which pushes the first accumulator past its limit;
  // the third goes past the lower one. The imaginary products are 0, so 5 and -5 have to survive.
  std::vector<int32_t> acc = {kMax - 10, 5, kMin + 10, -5};
  vocis_aec_complex_mla(a.data(), b.data(), acc.data(), 2);
  EXPECT_EQ(acc, (std::vector<int32_t>{kMax, 5, kMin, -5}));
  // (-1 - i)^2 = 2i: the imaginary 64-bit sum 2^63 saturates before the shift.
  const std::vector<int32_t> m = {kMin, kMin, 0, 0};
  std::vector<int32_t> out(4);
  vocis_aec_complex_mult(m.data(), m.data(), out.data(), 2);
  EXPECT_EQ(out[0], 0);
  // A wrapped sum would have come out as kMin.
  EXPECT_EQ(out[1], kMax);
}

// Normalised before rounding: the value is within half a unit of the output exponent, and the
// mantissas use the headroom: relative error below 2^-28 away from cancellation (measured
// 2^-29.4 at full scale, exact for small factors).
TEST(ComplexFamily, ConjugateProductInBlockFloatingPoint) {
  const int n = 64;
  for (int32_t amplitude : {kMax, 1 << 12, 3}) {
    const Pairs p = random_pairs(n, amplitude, 7);
    std::vector<int32_t> out(2 * n);
    // Each real and each imaginary part carries its own exponent, hence 2n of them.
    std::vector<int16_t> q(2 * n);
    const int q_in = 9;
    vocis_aec_complex_conj_mult_q(p.a.data(), p.b.data(), out.data(), q.data(), q_in, n);
    double worst_relative = 0;
    for (int k = 0; k < n; ++k) {
      // Both factors carry exponent 9, so their product carries 18.
      const std::complex<double> exact =
          cpx(p.a, k) * std::conj(cpx(p.b, k)) * std::ldexp(1.0, -2 * q_in);
      EXPECT_NEAR(out[2 * k], std::ldexp(exact.real(), q[2 * k]), 0.5 + 1e-6);
      EXPECT_NEAR(out[2 * k + 1], std::ldexp(exact.imag(), q[2 * k + 1]), 0.5 + 1e-6);
      const double scale =
          std::abs(cpx(p.a, k)) * std::abs(cpx(p.b, k)) * std::ldexp(1.0, -2 * q_in);
      // Where the two partial products nearly cancel, few significant bits remain and a relative
      // error means little. The strict comparison also skips bins with a zero factor, which would
      // divide by zero.
      if (std::abs(exact.real()) > scale / 8)
        worst_relative =
            std::max(worst_relative, std::abs(value(out[2 * k], q[2 * k]) / exact.real() - 1));
    }
    EXPECT_LT(worst_relative, std::ldexp(1.0, -28)) << amplitude;
  }
}

// Integer squares: within two units of the output exponent. Single-precision squares: relative
// 2^-22 and two units.
TEST(ComplexFamily, EnergiesWithExponentsPerComponent) {
  const int n = 64;
  const std::vector<int32_t> x = random_words(2 * n, kMax, 11);
  std::vector<int32_t> q_in(2 * n);
  std::mt19937 rng(3);
  for (int32_t& q : q_in) q = 10 + static_cast<int32_t>(rng() % 12);
  std::vector<int32_t> exact_out(n), float_out(n), exact_q(n), float_q(n);
  vocis_aec_complex_energy_dq_t(x.data(), q_in.data(), exact_out.data(), exact_q.data(), n);
  vocis_aec_complex_energy_dq_f(x.data(), q_in.data(), float_out.data(), float_q.data(), n);
  for (int k = 0; k < n; ++k) {
    const double re = value(x[2 * k], q_in[2 * k]), im = value(x[2 * k + 1], q_in[2 * k + 1]);
    const double e = re * re + im * im;
    // Input exponents 12 and 15 give 2 * 12 - 32 = -8: the smaller exponent sets the common scale,
    // and 32 bits of the square are dropped.
    EXPECT_EQ(exact_q[k], 2 * std::min(q_in[2 * k], q_in[2 * k + 1]) - 32);
    EXPECT_EQ(float_q[k], exact_q[k]);
    const double units = std::ldexp(e, exact_q[k]);
    if (units < 2147483647.0) {
      EXPECT_NEAR(exact_out[k], units, 2.0) << k;
      EXPECT_NEAR(float_out[k], units, units * std::ldexp(1.0, -22) + 2.0) << k;
    } else {
      EXPECT_EQ(exact_out[k], kMax);
    }
  }
}

// Normalised parts squared in single precision: relative 2^-22 (measured 2^-22.8), mantissa in
// [2^30, 2^31).
TEST(ComplexFamily, RenormalisedEnergy) {
  const int n = 64;
  for (int32_t amplitude : {kMax, 70000, 1}) {
    const std::vector<int32_t> x = random_words(2 * n, amplitude, 13);
    std::vector<int32_t> out(n);
    std::vector<int16_t> q(n);
    vocis_aec_complex_energy_f(x.data(), out.data(), 5, q.data(), n);
    for (int k = 0; k < n; ++k) {
      const double e = std::norm(cpx(x, k)) * std::ldexp(1.0, -10);
      // With amplitude 1 some bins are 0 + 0i. They have no leading bit to normalise and no
      // relative error, so just the mantissa is checked.
      if (e == 0) {
        EXPECT_EQ(out[k], 0);
        continue;
      }
      // For instance 1 + 0i with exponent 5 has the energy 2^-10, held as 2^30 with exponent 40.
      EXPECT_GE(out[k], 1 << 30);
      EXPECT_NEAR(value(out[k], q[k]) / e, 1.0, std::ldexp(1.0, -22)) << amplitude << " " << k;
    }
  }
}

// The weights add up to 32767 of 32768, so even a constant input loses one part in 32768 per step.
double smoothed_model(double stored, double input, int alpha) {
  return (alpha * stored + (32767 - alpha) * input) / 32768;
}

TEST(ComplexFamily, SmoothingMovesATenthOfTheWayWithAlpha29490) {
  // 1000 * 2^-4 stored, 2000 * 2^-4 new.
  std::vector<int32_t> acc(4, 1000), input(4, 2000);
  std::vector<int16_t> q_acc(4, 4), q_new(4, 4);
  // In units of 2^-4 the model gives (29490 * 1000 + 3277 * 2000) / 32768 = 1099.98, a tenth above
  // 1000.
  vocis_aec_smooth_f(input.data(), acc.data(), q_new.data(), q_acc.data(), 29490, 4);
  const double moved = (value(acc[0], q_acc[0]) - 62.5) / 62.5;
  EXPECT_NEAR(moved, 0.1, 1e-4);
  EXPECT_GE(acc[0], 1 << 30) << "renormalised";
}

// Per-value alpha, exponents far apart: the model value within two units of the coarser input
// (the smaller exponent): the rounding of both products and the alignment's truncation.
TEST(ComplexFamily, SmoothingAgainstDoubleModel) {
  const int n = 64;
  const std::vector<int32_t> stored = random_words(n, kMax, 17), input = random_words(n, kMax, 18);
  std::vector<int16_t> q_stored(n), q_input(n), alpha(n);
  std::mt19937 rng(19);
  for (int k = 0; k < n; ++k) {
    // Exponents from 0 to 39 can differ by more than 31, so the alignment also meets shifts wider
    // than a word.
    q_stored[k] = static_cast<int16_t>(rng() % 40);
    q_input[k] = static_cast<int16_t>(rng() % 40);
    alpha[k] = static_cast<int16_t>(8192 + rng() % 16384);
  }
  // The smoother updates value and exponent in place, so the starting values are kept for the
  // model.
  std::vector<int32_t> acc(stored);
  std::vector<int16_t> q_acc(q_stored);
  vocis_aec_smooth_dg_f(input.data(), acc.data(), q_input.data(), q_acc.data(), alpha.data(), n);
  for (int k = 0; k < n; ++k) {
    const double model =
        smoothed_model(value(stored[k], q_stored[k]), value(input[k], q_input[k]), alpha[k]);
    const double unit = std::ldexp(1.0, -std::min(q_stored[k], q_input[k]));
    EXPECT_NEAR(value(acc[k], q_acc[k]), model, 2 * unit) << k;
  }
}

// Each combined function has to match its two separate steps bit for bit, mantissas and exponents
// alike, from the same starting state.
TEST(ComplexFamily, CombinedMembersEqualTheirParts) {
  const int n = 8;
  const Pairs p = random_pairs(n, 1 << 26, 23);
  const std::vector<int32_t> start = random_words(2 * n, 1 << 30, 24);
  std::vector<int16_t> q_start(2 * n, 12);

  std::vector<int32_t> energy(n), acc1(start.begin(), start.begin() + n), acc2(acc1);
  std::vector<int16_t> q_energy(n), q1(q_start.begin(), q_start.begin() + n), q2(q1);
  vocis_aec_complex_energy_f(p.a.data(), energy.data(), 3, q_energy.data(), n);
  vocis_aec_smooth_f(energy.data(), acc1.data(), q_energy.data(), q1.data(), 29490, n);
  vocis_aec_complex_energy_smooth_f(p.a.data(), acc2.data(), 3, q2.data(), 29490, n);
  EXPECT_EQ(acc1, acc2);
  EXPECT_EQ(q1, q2);

  std::vector<int32_t> product(2 * n), acc3(start), acc4(start);
  std::vector<int16_t> q_product(2 * n), q3(q_start), q4(q_start);
  vocis_aec_complex_conj_mult_q(p.a.data(), p.b.data(), product.data(), q_product.data(), 3, n);
  // A complex product has two components per bin, each smoothed by itself, so the count is 2n here
  // where the energies needed n.
  vocis_aec_smooth_f(product.data(), acc3.data(), q_product.data(), q3.data(), 29490, 2 * n);
  vocis_aec_complex_conj_mult_smooth_q(p.a.data(), p.b.data(), acc4.data(), 3, q4.data(), 29490, n);
  EXPECT_EQ(acc3, acc4);
  EXPECT_EQ(q3, q4);
}

// A count is rounded up to the step: 3 complex values cover 4 (2-wide) and 5 energies cover 8
// (4-wide); nothing beyond.
TEST(ComplexFamily, CountsRoundUpToTheStep) {
  const std::vector<int32_t> a = random_words(20, 1000, 29);
  // The 7s mark untouched words. A value times its own conjugate has no imaginary part, so a
  // written word 7 reads 0. Buffers need room for the rounded count, inputs as well as outputs.
  std::vector<int32_t> out(20, 7);
  vocis_aec_complex_conj_mult(a.data(), a.data(), out.data(), 3);
  EXPECT_NE(out[7], 7);
  EXPECT_EQ(out[8], 7);
  std::vector<int32_t> energy(10, 7);
  std::vector<int16_t> q(10, 7);
  vocis_aec_complex_energy_f(a.data(), energy.data(), 0, q.data(), 5);
  EXPECT_NE(energy[7], 7);
  EXPECT_EQ(energy[8], 7);
  EXPECT_EQ(q[8], 7);
}

}  // namespace
