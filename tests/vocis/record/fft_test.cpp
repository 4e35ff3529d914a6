/*
 * Checks a 32-bit fixed-point FFT at three levels: the factor plan and table layout that set-up
 * produces, the complex and real transforms, and the wrappers that shift a block to a chosen
 * headroom and return an exponent. Set-up builds its config inside memory the caller supplies, so
 * each fixture keeps that memory beside the config and hands the config to every later transform.
 * Accuracy is judged against a direct double-precision DFT with a tolerance that grows with length
 * and peak, while plans, offsets and some rounding results must match exactly. Random inputs use
 * fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "vocis/common/state_offset.h"
#include "vocis/record/src_lib/src_fft/vocis_fft.h"

namespace {

using cpx = record_fft_cpx_int32;
using dcpx = std::complex<double>;

// The tables are addressed by byte offset from the start of the config, so these sizes are part of
// the layout. The 20-byte header is followed by its factors at 24, the next multiple of 8, which
// is also where they follow the 24-byte one.
static_assert(sizeof(record_fft_cfg_int32) == 20);
static_assert(sizeof(record_fft_r2c_cfg_int32) == 24);

// An 8-aligned block of the given size in bytes.
struct Block {
  // Rounds up to whole 64-bit words: 283 + 16 * 256 = 4379 bytes become 548 words, or 4384 bytes.
  // The 0x55 fill makes a field that set-up leaves alone recognisable, which the real set-up test
  // uses for its reserved word.
  explicit Block(size_t bytes) : words((bytes + 7) / 8, 0x5555555555555555ull) {}
  void* data() { return words.data(); }
  std::vector<uint64_t> words;
};

template <class T>
const T* part(const void* cfg, uint32_t offset) {
  return vocis::state_at<T>(cfg, offset);
}

// Direct O(n^2) sum without scaling in either direction, so a forward and an inverse pass together
// multiply by n. Callers divide by n themselves when they compare with a scaled transform.
std::vector<dcpx> dft(const std::vector<dcpx>& x, bool inverse) {
  const size_t n = x.size();
  std::vector<dcpx> table(n);
  for (size_t t = 0; t < n; ++t)
    table[t] = std::polar(1.0, (inverse ? 2.0 : -2.0) * M_PI * double(t) / double(n));
  std::vector<dcpx> y(n);
  for (size_t k = 0; k < n; ++k) {
    dcpx acc = 0;
    // Reducing k * t modulo n picks the equivalent angle from one turn of the table: for n = 8, k
    // = 3, t = 5 the product 15 uses entry 7.
    for (size_t t = 0; t < n; ++t) acc += x[t] * table[(k * t) % n];
    y[k] = acc;
  }
  return y;
}

// The error bound of a transform against the exact one, in LSB of its result: the twiddles'
// approximation (their sine and cosine are within 1e-6) relative to the largest exact value, plus
// the truncating products of log2(n) stages growing with sqrt(n); a scaled transform keeps only
// its halvings' rounding.
double fft_bound(double peak, int n, bool scaled) {
  // For n = 1024 and a peak of 1e9 there are 10 stages: unscaled the bound is 2000 + 2 * 32 * 10 =
  // 2640 LSB, scaled it is about 1.95 + 2 + 5 = 9 LSB.
  const double stages = std::log2(n);
  return scaled ? 2e-6 * peak / n + 2.0 + 0.5 * stages : 2e-6 * peak + 2.0 * std::sqrt(n) * stages;
}

// Takes the largest single real or imaginary component, not the largest magnitude, because the
// tests compare component by component.
double peak_of(const std::vector<dcpx>& v) {
  double peak = 0;
  for (const dcpx& z : v) peak = std::max({peak, std::abs(z.real()), std::abs(z.imag())});
  return peak;
}

std::vector<cpx> random_block(int n, int32_t limit, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> d(-limit, limit);
  std::vector<cpx> x(n);
  // The braces fix the evaluation order, so the real part is drawn before the imaginary one and a
  // seed gives the same block on each run.
  for (cpx& v : x) v = {d(rng), d(rng)};
  return x;
}

// Holds a complex config together with the memory it lives in. The config points into block, so a
// copied fixture would still refer to the memory of the one it was copied from; the tests build
// each one in place.
struct ComplexFft {
  explicit ComplexFft(int n) : n(n), block(283 + 16 * size_t(n)) {
    cfg = record_record_vocis_fft_fft_alloc_c2c_int32_neon(n, block.data());
  }
  std::vector<cpx> run(const std::vector<cpx>& in, bool inverse, bool scaled) {
    // The 7s are a marker: a transform that declines a length leaves them in place, which SetUps
    // relies on for 15 and 60 points.
    std::vector<cpx> out(n, cpx{7, 7});
    record_record_vocis_fft_fft_c2c_1d_int32_neon(out.data(), in.data(), cfg, inverse, scaled);
    return out;
  }
  int n;
  Block block;
  // Null when set-up refuses the length, so it has to be checked before its fields are read for a
  // doubtful n.
  record_fft_cfg_int32* cfg;
};

const int32_t* factors_of(const record_fft_cfg_int32* cfg) {
  return part<int32_t>(cfg, cfg->factors);
}

// Each pair is a radix and the length left after it, so 512 runs 4·128, 4·32, 4·8, 4·2, 2·1. The
// first stride is the product of all radices but the last, here 4^4 = 256. In these cases the
// closing flag is 1 exactly when a radix other than 2 or 4 appears.
TEST(RecordFftFactor, Plans) {
  struct Case {
    int32_t n, flags;
    std::vector<int32_t> want;  // S, first stride, pairs, plan flag
  } const cases[] = {
      {16, 0, {2, 4, 4, 4, 4, 1, 0}},
      {256, 0, {4, 64, 4, 64, 4, 16, 4, 4, 4, 1, 0}},
      {512, 0, {5, 256, 4, 128, 4, 32, 4, 8, 4, 2, 2, 1, 0}},
      {15, 0, {2, 5, 5, 3, 3, 1, 1}},
      {60, 0, {3, 20, 4, 15, 5, 3, 3, 1, 1}},
      {24, 1, {2, 3, 3, 8, 8, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> f(RECORD_FFT_FACTOR_WORDS, -7);
    ASSERT_EQ(record_fft_factor(c.n, f.data(), c.flags), 0) << c.n;
    // Compares only the words the plan defines; the tail of the array is left unchecked.
    EXPECT_EQ(std::vector<int32_t>(f.begin(), f.begin() + c.want.size()), c.want) << c.n;
  }
  int32_t f[RECORD_FFT_FACTOR_WORDS] = {};
  EXPECT_EQ(record_fft_factor(0, f, 0), -1);
  EXPECT_EQ(record_fft_factor(16, nullptr, 0), -1);
}

TEST(RecordFftComplex, SetUps) {
  // Large enough for 512 points, so the refusal of 14 (2 * 7) cannot come from a lack of space.
  Block block(283 + 16 * 512);
  EXPECT_EQ(record_record_vocis_fft_fft_alloc_c2c_int32_neon(14, block.data()), nullptr);
  EXPECT_EQ(record_record_vocis_fft_fft_alloc_c2c_int32_neon(256, nullptr), nullptr);

  ComplexFft f15(15);
  ASSERT_NE(f15.cfg, nullptr);
  EXPECT_EQ(f15.cfg->nfft, 15);
  EXPECT_EQ(std::vector<int32_t>(factors_of(f15.cfg), factors_of(f15.cfg) + 7),
            (std::vector<int32_t>{2, 5, 5, 3, 3, 1, 1}));
  EXPECT_EQ(f15.cfg->last_twiddles, 0u);
  ComplexFft f60(60);
  // A 60-point config stores 60 / 4 = 15 and the 15-point plan. Word 6 is therefore that plan's
  // flag, 1, whereas the direct plan for 60 holds a radix 3 there. The extra table starts after 15
  // twiddles of 8 bytes.
  EXPECT_EQ(f60.cfg->nfft, 15);
  EXPECT_EQ(factors_of(f60.cfg)[6], 1);
  EXPECT_EQ(f60.cfg->last_twiddles, f60.cfg->twiddles + 15 * 8);
  const auto in = random_block(60, 1000, 1);
  for (ComplexFft* f : {&f15, &f60})
    for (int inverse : {0, 1}) EXPECT_EQ(f->run(in, inverse, 0)[0].r, 7) << "left unchanged";

  ComplexFft f256(256);
  // The header is padded to 24 bytes, the plan takes 256, and 256 twiddles of 8 bytes take 2048,
  // which puts the work area at 2328.
  EXPECT_EQ(f256.cfg->factors, 24u);
  EXPECT_EQ(f256.cfg->twiddles, 24u + 256);
  EXPECT_EQ(f256.cfg->buffer, f256.cfg->twiddles + 2048);
  EXPECT_EQ(f256.cfg->last_twiddles, 0u);
  EXPECT_EQ(factors_of(f256.cfg)[0], 4);
  ComplexFft f512(512);
  EXPECT_EQ(factors_of(f512.cfg)[0], 5);
  EXPECT_EQ(factors_of(f512.cfg)[10], 2);

  // 252 (n - 4) and 510 (n - 2) twiddles: block q of the stage combining m-point transforms is
  // W^(q j n / 4m), the approximate unit (0x7FFFF980) first; after them the work area follows.
  for (ComplexFft* f : {&f256, &f512}) {
    const cpx* tw = part<cpx>(f->cfg, f->cfg->twiddles);
    EXPECT_EQ(tw[0].r, 0x7FFFF980);
    EXPECT_EQ(tw[0].i, 0);
    int used = 0;
    // The first stage needs no twiddles, so the tables start at m = 4 after a radix-4 stage (256)
    // or m = 2 after a radix-2 one (512). The totals are 3 * (4 + 16 + 64) = 252 and 3 * (2 + 8 +
    // 32 + 128) = 510.
    for (int m = f->n == 256 ? 4 : 2; m < f->n; m *= 4) {
      for (int q = 1; q < 4; ++q)
        for (int j = 0; j < m; ++j) {
          const dcpx w = std::polar(2147483648.0, -2.0 * M_PI * q * j / (4.0 * m));
          // used is where the current stage starts. With n = 256, m = 16, q = 2 and j = 3 the
          // entry is 12 + 16 + 3 = 31, for the angle -2 pi * 6 / 64.
          const cpx got = tw[used + (q - 1) * m + j];
          ASSERT_NEAR(got.r, w.real(), 9000.0) << f->n << " m" << m;
          ASSERT_NEAR(got.i, w.imag(), 9000.0) << f->n << " m" << m;
        }
      used += 3 * m;
    }
    EXPECT_EQ(used, f->n == 256 ? 252 : 510);
  }
}

// An impulse at sample 0 must reach each bin unchanged, which makes exact comparison possible in
// both directions. A constant block instead exposes the twiddle and rounding error that the
// impulse does not show.
TEST(RecordFftComplex, ImpulseAndConstant) {
  for (int n : {16, 32, 64, 512, 1024}) {
    ComplexFft f(n);
    std::vector<cpx> impulse(n, cpx{0, 0});
    impulse[0] = {12345, -777};
    for (int inverse : {0, 1}) {
      for (const cpx& bin : f.run(impulse, inverse, 0)) {
        ASSERT_EQ(bin.r, 12345) << n;
        ASSERT_EQ(bin.i, -777) << n;
      }
      // Scaling rounds towards minus infinity, which matters for negative values: with n = 16,
      // 12345 / 16 gives 771 and -777 / 16 gives -49, not -48.
      const int32_t r = static_cast<int32_t>(std::floor(12345.0 / n));
      const int32_t i = static_cast<int32_t>(std::floor(-777.0 / n));
      for (const cpx& bin : f.run(impulse, inverse, 1)) {
        ASSERT_EQ(bin.r, r) << n;
        ASSERT_EQ(bin.i, i) << n;
      }
    }
  }
  ComplexFft f16(16);
  // The exact sum is 2^24 = 16777216. The result is 9 lower because the stored unit twiddle is
  // slightly below 1, and the 64-point sum below is 87 lower. Exact equality pins this arithmetic,
  // so a change of unit or rounding shows up here.
  EXPECT_EQ(f16.run(std::vector<cpx>(16, cpx{1 << 20, 0}), 0, 0)[0].r, 16777207);
  ComplexFft f64(64);
  const auto bins = f64.run(std::vector<cpx>(64, cpx{1 << 20, 0}), 0, 0);
  EXPECT_EQ(bins[0].r, 67108777);
  for (int k = 1; k < 64; ++k) {
    EXPECT_LE(std::abs(bins[k].r), 13) << k;
    EXPECT_LE(std::abs(bins[k].i), 13) << k;
  }
}

// Every power of two from 16 to 4096 against a double-precision DFT on inputs with log2(n) bits
// of headroom, forward and inverse, unscaled and scaled, within fft_bound (measured: 490 LSB at
// n = 16 and 983 at 4096 unscaled, 31 and 6 scaled).
TEST(RecordFftComplex, AgainstDoubleDft) {
  for (int n = 16; n <= 4096; n *= 2) {
    ComplexFft f(n);
    // Keeps a sum of n samples of one component inside 32 bits: at n = 4096 the limit is 524287.
    const int32_t limit = INT32_MAX / n;
    const auto in = random_block(n, limit, static_cast<uint32_t>(n));
    // Kept to prove that the transform leaves its input intact, which also matters because the
    // same block feeds all four combinations of direction and scaling.
    const std::vector<cpx> copy = in;
    std::vector<dcpx> x(n);
    for (int t = 0; t < n; ++t) x[t] = {double(in[t].r), double(in[t].i)};
    for (int inverse : {0, 1}) {
      const auto exact = dft(x, inverse);
      for (int scaled : {0, 1}) {
        const auto out = f.run(in, inverse, scaled);
        const double divide = scaled ? n : 1;
        const double bound = fft_bound(peak_of(exact), n, scaled);
        double worst = 0;
        for (int k = 0; k < n; ++k) {
          worst = std::max(worst, std::abs(out[k].r - exact[k].real() / divide));
          worst = std::max(worst, std::abs(out[k].i - exact[k].imag() / divide));
        }
        EXPECT_LE(worst, bound) << n << (inverse ? " inverse" : " forward")
                                << (scaled ? " scaled" : "");
      }
    }
    for (int t = 0; t < n; ++t) ASSERT_TRUE(in[t].r == copy[t].r && in[t].i == copy[t].i);
  }
}

// Forward then inverse returns n x (unscaled, input below 2^31 / n^2) or x (scaled forward, input
// below 2^31 / n).
TEST(RecordFftComplex, RoundTrip) {
  for (int n : {16, 32, 256, 512, 2048}) {
    ComplexFft f(n);
    // Two unscaled passes can each grow the values by n, so the input needs twice the headroom: n
    // = 2048 leaves a limit of 511.
    const double big = INT32_MAX / (double(n) * n);
    const auto in = random_block(n, static_cast<int32_t>(big), 9);
    const auto back = f.run(f.run(in, 0, 0), 1, 0);
    const auto wide = random_block(n, INT32_MAX / n, 10);
    const auto scaled_back = f.run(f.run(wide, 0, 1), 1, 0);
    // The halvings floor, up to half an LSB per stage in each bin, summed over n bins back; and
    // the twiddles' approximation.
    const double halvings = 0.5 * n * std::log2(n) + 8e-6 * (INT32_MAX / n);
    for (int t = 0; t < n; ++t) {
      ASSERT_NEAR(back[t].r, double(n) * in[t].r, 4.0 * n + 8e-6 * n * big) << n;
      ASSERT_NEAR(back[t].i, double(n) * in[t].i, 4.0 * n + 8e-6 * n * big) << n;
      ASSERT_NEAR(scaled_back[t].r, wide[t].r, halvings) << n;
      ASSERT_NEAR(scaled_back[t].i, wide[t].i, halvings) << n;
    }
  }
}

// ---- the real transform

struct RealFft {
  // Real counterpart of ComplexFft, with the same tie between cfg and block; the size comes from
  // the library's macro, whose sufficiency for 512 points SetUp checks.
  explicit RealFft(int n) : n(n), block(RECORD_FFT_R2C_BYTES(size_t(n))) {
    cfg = record_record_vocis_fft_fft_alloc_r2c_int32(n, block.data());
  }
  int n;
  Block block;
  record_fft_r2c_cfg_int32* cfg;
};

TEST(RecordFftReal, SetUp) {
  RealFft f(512);
  ASSERT_NE(f.cfg, nullptr);
  EXPECT_EQ(f.cfg->reserved, 0x55555555) << "not written";
  // A real transform of 512 samples runs on a 256-point complex one, so the plan and twiddles are
  // those of 256. The offsets add up as 24 + 256 = 280, + 256 * 8 = 2328, + 128 * 8 = 3352.
  EXPECT_EQ(f.cfg->ncfft, 256);
  EXPECT_EQ(f.cfg->factors, 24u);
  EXPECT_EQ(f.cfg->twiddles, 280u);
  EXPECT_EQ(f.cfg->super_twiddles, 2328u);
  EXPECT_EQ(f.cfg->buffer, 3352u);
  const int32_t* factors = part<int32_t>(f.cfg, f.cfg->factors);
  EXPECT_EQ(std::vector<int32_t>(factors, factors + 11),
            (std::vector<int32_t>{4, 64, 4, 64, 4, 16, 4, 4, 4, 1, 0}));
  const cpx* tw = part<cpx>(f.cfg, f.cfg->twiddles);
  EXPECT_EQ(tw[0].r, 0x7FFFF980);
  EXPECT_EQ(tw[0].i, 0);
  // The approximate unit is symmetric: -1 is stored as -(2^31 - 1664), not as INT32_MIN. The last
  // super twiddle, at angle -pi, shows the same value in its real part.
  EXPECT_EQ(vocis::record_fft::twiddle_of(-1.5707964f).i, static_cast<int32_t>(0x80000680));
  const cpx* super = part<cpx>(f.cfg, f.cfg->super_twiddles);
  EXPECT_EQ(super[127].r, -2147481984);
  EXPECT_EQ(super[127].i, 0);
  EXPECT_LE(f.cfg->buffer + 8 * 512, RECORD_FFT_R2C_BYTES(512u));

  // Sized for the longest length tried, so each refusal below is about the length itself: 16 is
  // too short, and 48, 96 and 500 are not powers of two.
  Block block(RECORD_FFT_R2C_BYTES(4096));
  EXPECT_EQ(record_record_vocis_fft_fft_alloc_r2c_int32(512, nullptr), nullptr);
  for (int n : {0, 16, 48, 96, 500, -512})
    EXPECT_EQ(record_record_vocis_fft_fft_alloc_r2c_int32(n, block.data()), nullptr) << n;
  for (int n : {32, 64, 1024, 4096})
    EXPECT_NE(record_record_vocis_fft_fft_alloc_r2c_int32(n, block.data()), nullptr) << n;
}

std::vector<int32_t> random_samples(int n, int32_t limit, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> d(-limit, limit);
  std::vector<int32_t> x(n);
  for (int32_t& v : x) v = d(rng);
  return x;
}

// Every supported length from 32 to 4096 against the double DFT, forward and inverse, unscaled
// and scaled, within fft_bound (measured at most 1760 LSB unscaled and 17 scaled).
TEST(RecordFftReal, AgainstDoubleDft) {
  for (int n = 32; n <= 4096; n *= 2) {
    RealFft f(n);
    ASSERT_NE(f.cfg, nullptr);
    const auto in = random_samples(n, INT32_MAX / n, static_cast<uint32_t>(n) + 3);
    std::vector<dcpx> x(n);
    for (int t = 0; t < n; ++t) x[t] = double(in[t]);
    const auto exact = dft(x, false);
    for (int scaled : {0, 1}) {
      // Real input makes bin n - k the conjugate of bin k, so n / 2 + 1 bins carry the whole
      // spectrum; the first and last of them must be purely real.
      std::vector<cpx> bins(n / 2 + 1);
      record_record_vocis_fft_fft_r2c_1d_int32_neon(bins.data(), in.data(), f.cfg, scaled);
      const double divide = scaled ? n : 1;
      const double bound = fft_bound(peak_of(exact), n, scaled);
      double worst = 0;
      for (int k = 0; k <= n / 2; ++k) {
        worst = std::max(worst, std::abs(bins[k].r - exact[k].real() / divide));
        worst = std::max(worst, std::abs(bins[k].i - exact[k].imag() / divide));
      }
      EXPECT_LE(worst, bound) << n << " forward" << (scaled ? " scaled" : "");
      EXPECT_EQ(bins[0].i, 0);
      EXPECT_EQ(bins[n / 2].i, 0);
    }
    // A Hermitian spectrum built from the exact forward one, scaled to headroom.
    std::vector<cpx> spectrum(n / 2 + 1);
    std::vector<dcpx> full(n);
    // The inverse of the exact spectrum would be n * x, up to about 2^31. A quarter of that stays
    // near 2^29 and leaves the inverse room for its intermediate sums.
    const double g = 1.0 / 4.0;
    for (int k = 0; k <= n / 2; ++k) {
      spectrum[k] = {int32_t(std::lround(exact[k].real() * g)),
                     k == 0 || k == n / 2 ? 0 : int32_t(std::lround(exact[k].imag() * g))};
      // The reference is built from the rounded integers that the transform receives, so rounding
      // the spectrum does not count as transform error. Bins 0 and n / 2 have no mirror partner.
      full[k] = {double(spectrum[k].r), double(spectrum[k].i)};
      if (k > 0 && k < n / 2) full[n - k] = std::conj(full[k]);
    }
    const auto time = dft(full, true);
    // Both passes read the same spectrum, so the second comparison holds only if the inverse
    // leaves its input unchanged.
    for (int scaled : {0, 1}) {
      std::vector<int32_t> out(n);
      record_record_vocis_fft_fft_c2r_1d_int32_neon(out.data(), spectrum.data(), f.cfg, scaled);
      const double divide = scaled ? n : 1;
      const double bound = fft_bound(peak_of(time), n, scaled);
      double worst = 0;
      for (int t = 0; t < n; ++t)
        worst = std::max(worst, std::abs(out[t] - time[t].real() / divide));
      EXPECT_LE(worst, bound) << n << " inverse" << (scaled ? " scaled" : "");
    }
  }
}

// ---- block floating point

TEST(RecordFftWrappers, ZeroBlockExponents) {
  RealFft f(512);
  std::vector<int32_t> in(1024, 0), out(1024, 9);
  // In the scaling used by the tests below, output is the DFT times 2^(e - 16) for real input and
  // 2^(e - 15) for complex input. Thus 38 and 37 both stand for a shift up by 22 bits, the value
  // used for a block with no peak.
  EXPECT_EQ(record_record_vocis_common_fft_ne10_real(f.cfg, 512, in.data(), out.data()), 38);
  // 514 words are the 257 bins of a 512-sample real transform, two words each.
  for (int k = 0; k < 514; ++k) ASSERT_EQ(out[k], 0);
  EXPECT_EQ(record_record_vocis_common_fft_ne10(f.cfg, 512, in.data(), out.data()), 37);
  EXPECT_EQ(record_record_vocis_common_ifft_ne10(f.cfg, 512, in.data(), out.data()), 31);
  EXPECT_EQ(record_record_vocis_common_ifft_ne10_real(f.cfg, 512, in.data(), out.data()), 31);
}

TEST(RecordFftWrappers, Normalisation) {
  RealFft f(512);
  std::vector<int32_t> in(1024, 0), out(1024);
  in[0] = INT32_MIN;
  in[1] = INT32_MAX;
  EXPECT_EQ(record_record_vocis_common_fft_ne10_real(f.cfg, 512, in.data(), out.data()), 7);
  // The wrapper normalises the caller's block in place. Exponent 7 means a shift by 7 - 16 = -9:
  // -2^31 becomes -2^22 exactly, and 2^31 - 1 rounds up to 2^22.
  EXPECT_EQ(in[0], -4194304);
  EXPECT_EQ(in[1], 4194304);

  std::vector<int32_t> rounding(512, 0);
  const std::vector<int32_t> before = {(1 << 22) + 3, -((1 << 22) + 3), 5, -5, 7, -7};
  // Exponent 15 is a shift right by one with halves rounded towards plus infinity: 5 gives 3 and
  // -5 gives -2, 7 gives 4 and -7 gives -3.
  const std::vector<int32_t> after = {2097154, -2097153, 3, -2, 4, -3};
  std::copy(before.begin(), before.end(), rounding.begin());
  EXPECT_EQ(record_record_vocis_common_fft_ne10_real(f.cfg, 512, rounding.data(), out.data()), 15);
  EXPECT_EQ(std::vector<int32_t>(rounding.begin(), rounding.begin() + 6), after);

  RealFft f1024(1024);
  for (int32_t peak : {1, 1000, 1 << 20, 1 << 21, INT32_MAX}) {
    auto block = random_samples(1024, peak, 4);
    // Plants the peak so that the block is certain to contain it, whatever the random samples
    // reach.
    block[17] = peak;
    std::vector<int32_t> spectrum(1026);
    record_record_vocis_common_fft_ne10_real(f1024.cfg, 1024, block.data(), spectrum.data());
    int32_t largest = 0;
    for (int32_t v : block) largest = std::max(largest, std::abs(v));
    // At 1024 samples the normalised peak stops at 2^21, one bit lower than at 512, since 1024 *
    // 2^21 is already 2^31.
    EXPECT_GE(largest, 1 << 20) << peak;
    EXPECT_LE(largest, 1 << 21) << peak;
  }

  // The top of the headroom: a full-scale constant block normalises to 2^22 in every sample, and
  // the approximate unit twiddle keeps its DC bin (512 * 2^22 exactly) below 2^31, so the
  // wrapping split does not flip its sign.
  std::vector<int32_t> full(512, INT32_MAX);
  const int32_t e = record_record_vocis_common_fft_ne10_real(f.cfg, 512, full.data(), out.data());
  EXPECT_EQ(e, 7);
  EXPECT_EQ(full[0], 1 << 22);
  // This is 3744 below 2^31.
  EXPECT_EQ(out[0], 2147479904);
  EXPECT_EQ(out[1], 0);
}

// The complex wrapper takes interleaved pairs but transforms only the real words: the reference
// uses original[2 * t], while the imaginary words hold random values that must not affect the
// result.
TEST(RecordFftWrappers, ComplexLayout) {
  const int n = 512;
  RealFft f(n);
  auto block = random_samples(2 * n, 30000, 11);
  const std::vector<int32_t> original = block;
  std::vector<int32_t> out(2 * n);
  const int32_t e = record_record_vocis_common_fft_ne10(f.cfg, n, block.data(), out.data());
  // Only the upper n words must survive; the test allows the lower n to be overwritten, so the
  // reference is taken from the saved copy.
  for (int w = n; w < 2 * n; ++w) ASSERT_EQ(block[w], original[w]) << "word " << w;
  std::vector<dcpx> x(n);
  for (int t = 0; t < n; ++t) x[t] = double(original[2 * t]);
  const auto exact = dft(x, false);
  // The value of one output LSB in input units. The bound is worked out in output LSB and then
  // converted back, hence the division and multiplication by unit.
  const double unit = std::ldexp(1.0, 15 - e);
  const double bound = fft_bound(peak_of(exact) / unit, n, false) * unit;
  for (int k = 0; k < n; ++k) {
    ASSERT_NEAR(out[2 * k] * unit, exact[k].real(), bound) << k;
    ASSERT_NEAR(out[2 * k + 1] * unit, exact[k].imag(), bound) << k;
  }
  for (int k = 1; k < n / 2; ++k) {
    ASSERT_EQ(out[2 * (n - k)], out[2 * k]);
    ASSERT_EQ(out[2 * (n - k) + 1], -out[2 * k + 1]);
  }
  // Back: the real parts return as x 2^(e + r - 15), the imaginary words are 0.
  std::vector<int32_t> time(2 * n);
  const int32_t r = record_record_vocis_common_ifft_ne10(f.cfg, n, out.data(), time.data());
  const double gain = std::ldexp(1.0, 15 - e - r);
  for (int t = 0; t < n; ++t) {
    // Allows 4 LSB of the returned block plus a relative part of 2e-5 * 30000 = 0.6.
    ASSERT_NEAR(time[2 * t] * gain, original[2 * t], 4.0 * gain + 2e-5 * 30000) << t;
    ASSERT_EQ(time[2 * t + 1], 0);
  }
}

// fft_ne10_real against the double DFT on random blocks at both owner lengths: the output is the
// DFT times 2^(e - 16) within fft_bound; back, ifft_ne10_real gives x times 2^(e + r - 16).
TEST(RecordFftWrappers, RealAgainstDoubleDftAndBack) {
  for (int n : {512, 1024}) {
    RealFft f(n);
    for (int32_t peak : {20000, 32767, 1 << 24}) {
      auto block = random_samples(n, peak, static_cast<uint32_t>(peak));
      const std::vector<int32_t> original = block;
      // Needs all 2n words although the forward call fills only n / 2 + 1 bins, because the
      // inverse completes the upper half in this same array.
      std::vector<int32_t> spectrum(2 * n);
      const int32_t e =
          record_record_vocis_common_fft_ne10_real(f.cfg, n, block.data(), spectrum.data());
      if (n == 512 && peak == 32767) {
        // 23 - 16 = 7 bits up: 32767 * 128 = 4194176, just under 2^22.
        EXPECT_EQ(e, 23);
      }
      std::vector<dcpx> x(n);
      for (int t = 0; t < n; ++t) x[t] = double(original[t]);
      const auto exact = dft(x, false);
      const double unit = std::ldexp(1.0, 16 - e);
      const double bound = fft_bound(peak_of(exact) / unit, n, false) * unit;
      for (int k = 0; k <= n / 2; ++k) {
        ASSERT_NEAR(spectrum[2 * k] * unit, exact[k].real(), bound) << n << " bin " << k;
        ASSERT_NEAR(spectrum[2 * k + 1] * unit, exact[k].imag(), bound) << n << " bin " << k;
      }
      std::vector<int32_t> time(n);
      const int32_t r =
          record_record_vocis_common_ifft_ne10_real(f.cfg, n, spectrum.data(), time.data());
      // Has to follow the inverse call, which writes the mirrored bins. The forward bins are
      // compared before it, while they still hold the forward result.
      for (int k = 1; k < n / 2; ++k) {
        ASSERT_EQ(spectrum[2 * (n - k)], spectrum[2 * k]);
        ASSERT_EQ(spectrum[2 * (n - k) + 1], -spectrum[2 * k + 1]);
      }
      const double gain = std::ldexp(1.0, 16 - e - r);
      for (int t = 0; t < n; ++t)
        ASSERT_NEAR(time[t] * gain, original[t], 2e-5 * peak + 4.0 * gain) << n << " t" << t;
    }
  }
}

}  // namespace
