// The gain control's vector loops against the portable ones, bit for bit, over random and extreme
// inputs, the shift counts past both ends, and every count around the vector steps; nothing past
// the count is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tests/vocis/common/vector_inputs.h"
#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_dsp.h"
#include "vocis/common/agc_tracking.h"

namespace {

namespace agc = vocis::agc;
namespace portable = vocis::agc::portable;

using namespace vector_inputs;

// The counts lie below, at and above 4, 8, 16, 64 and 256, so a loop working in groups meets an
// empty run, whole groups and leftovers; 17, for example, is two groups of eight and one element
// more.
const int32_t kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257};
// C++ leaves shifting a 32-bit value by a negative count, or by 32 or more, undefined, so both
// versions need a settled answer for counts such as -40 and 32. The counts next to 0 and 31 catch
// a limit that is off by one.
const int32_t kShifts[] = {-40, -32, -31, -30, -17, -1, 0, 1, 2, 9, 30, 31, 32, 40};

}  // namespace

// Loops that write start from equal copies of their buffers, and the comparison takes in the
// elements past n. The portable loops take a begin and an end index, hence the extra 0 before n.
// ASSERT leaves the test at the first mismatch, so the streamed values name the failing case.
TEST(AgcNeon, SpectrumLoopsEqualThePortableOnes) {
  Inputs in{5};
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int32_t> x = in.words(2 * n, kind);
      for (int32_t s : kShifts) {
        // The kSlack extra elements hold 7 in both vectors; a vector store running past n would
        // change them in got alone.
        std::vector<int16_t> got(n + kSlack, 7), want = got;
        ASSERT_EQ(agc::magnitudes(x.data(), got.data(), s, n),
                  portable::magnitudes(x.data(), want.data(), s, 0, n))
            << n << " " << kind << " " << s;
        ASSERT_EQ(got, want) << "magnitudes " << n << " " << kind << " " << s;

        std::vector<int32_t> a = x, b = x;
        agc::shift_sat(a.data(), s, n);
        portable::shift_sat(b.data(), s, 0, n);
        ASSERT_EQ(a, b) << "shift_sat " << n << " " << kind << " " << s;

        std::vector<vocis_fft_sc32> c(n + kSlack);
        // The imaginary part comes from three places further on, wrapped at n + kSlack, so a loop
        // that picks the wrong lane gives different numbers. Even for n = 0 this reads kSlack
        // words of x.
        for (int32_t i = 0; i < n + kSlack; ++i) c[i] = {x[i], x[(i + 3) % (n + kSlack)]};
        std::vector<int32_t> ra(n + kSlack, 3), rb = ra;
        agc::real_parts(c.data(), ra.data(), s, n);
        portable::real_parts(c.data(), rb.data(), s, 0, n);
        ASSERT_EQ(ra, rb) << "real_parts " << n << " " << kind << " " << s;

        const std::vector<int16_t> h = in.halves(n, kind);
        std::vector<vocis_fft_sc32> wa(n + kSlack, {9, 9}), wb = wa;
        agc::widen(h.data(), wa.data(), s, n);
        portable::widen(h.data(), wb.data(), s, 0, n);
        for (int32_t i = 0; i < n + kSlack; ++i)
          ASSERT_TRUE(wa[i].re == wb[i].re && wa[i].im == wb[i].im) << "widen " << n << " " << s;
      }
      // The search may begin from a peak already found: 5 can stand or be beaten, and at kMax no
      // int32_t is larger.
      for (int32_t start : {0, 5, kMax}) {
        ASSERT_EQ(agc::peak32(x.data(), start, n), portable::peak32(x.data(), start, 0, n))
            << "peak32 " << n << " " << kind;
      }
      const std::vector<int16_t> h = in.halves(n, kind);
      // The vector peak16 takes no starting peak, so the portable one is started from 0.
      ASSERT_EQ(agc::peak16(h.data(), n), portable::peak16(h.data(), 0, 0, n))
          << "peak16 " << n << " " << kind;
    }
  }
}

// The square root's last bits show only where its rounding to 16 bits is close: many bins.
TEST(AgcNeon, MagnitudesOfManyBinsEqualThePortableLoop) {
  Inputs in{5};
  // This is 524288 bins of two words each in a single call, against at most 257 bins per call in
  // the test above.
  constexpr int32_t kBins = 1 << 19;
  const std::vector<int32_t> x = in.words(2 * kBins, 0);
  // There is no slack here, so this test checks values and the returned number, not stray writes.
  std::vector<int16_t> got(kBins), want(kBins);
  ASSERT_EQ(agc::magnitudes(x.data(), got.data(), 15, kBins),
            portable::magnitudes(x.data(), want.data(), 15, 0, kBins));
  ASSERT_EQ(got, want);
}

TEST(AgcNeon, WindowsEqualThePortableLoops) {
  Inputs in{5};
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      // The shifted kind pairs one pattern of samples with another pattern of window values.
      const std::vector<int16_t> w = in.halves(n, (kind + 3) % kKinds);
      std::vector<int16_t> a = in.halves(n, kind), b = a;
      agc::window16(a.data(), w.data(), n);
      portable::window16(b.data(), w.data(), 0, n);
      ASSERT_EQ(a, b) << "window16 " << n << " " << kind;
      std::vector<int32_t> c = in.words(n, kind), d = c;
      agc::window32(c.data(), w.data(), n);
      portable::window32(d.data(), w.data(), 0, n);
      ASSERT_EQ(c, d) << "window32 " << n << " " << kind;
    }
  }
}

TEST(AgcNeon, MirrorEqualsThePortableLoop) {
  Inputs in{5};
  // Bin i is paired with bin n - i around n / 2, so the lengths are even.
  for (int32_t n : {0, 2, 4, 6, 8, 10, 16, 34, 256, 512}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int32_t> x = in.words(2 * (n + kSlack), kind);
      std::vector<vocis_fft_sc32> a(n + kSlack), b;
      for (int32_t i = 0; i < n + kSlack; ++i) a[i] = {x[2 * i], x[2 * i + 1]};
      b = a;
      agc::mirror_conj(a.data(), n);
      // Bins 0 and n / 2 are their own mirror images and stay out of the range. With n = 8 the
      // range covers bins 1, 2 and 3, whose partners are 7, 6 and 5; with n = 0 or 2 it is empty.
      portable::mirror_conj(b.data(), n, 1, n / 2);
      for (int32_t i = 0; i < n + kSlack; ++i)
        ASSERT_TRUE(a[i].re == b[i].re && a[i].im == b[i].im) << n << " " << kind << " " << i;
    }
  }
}

TEST(AgcNeon, BandGainsAndDivisionsEqualThePortableLoops) {
  Inputs in{5};
  // In the reference, bands are one bin wide up to 48, two up to 64 and four after that, so these
  // counts stop on both sides of each change. 108 bands span 48 + 32 + 176 = 256 bins, which are
  // the 512 words of x.
  for (int32_t bands : {0, 1, 2, 3, 46, 47, 48, 49, 50, 63, 64, 65, 66, 107, 108}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int32_t> x = in.words(512, kind);
      std::vector<int32_t> gains = in.words(bands, (kind + 1) % kKinds);
      for (int32_t k = 0; k < bands; k += 3) gains[k] >>= 12;  // the usual Q10 sizes too
      std::vector<int32_t> a = x, b = x;
      agc::scale_bands(a.data(), gains.data(), bands);
      portable::scale_bands(b.data(), gains.data(), 0, bands);
      ASSERT_EQ(a, b) << "scale_bands " << bands << " " << kind;
    }
  }
  for (int32_t bands : {0, 1, 3, 4, 5, 8, 105, 108}) {
    // Rounds the count up to a multiple of four, 5 to 8 and 105 to 108, so steps of four have
    // elements to read. prev and mag are compared in full, so the places past bands must agree
    // too.
    const int32_t m = (bands + 3) / 4 * 4;
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int16_t> noise = in.halves(m, kind), b2 = in.halves(m, (kind + 2) % kKinds);
      for (int16_t y :
           {int16_t{0}, int16_t{1}, int16_t{-1}, int16_t{29491}, int16_t{32767}, int16_t{-32768}}) {
        std::vector<int16_t> prev = in.halves(m, (kind + 1) % kKinds), mag = in.halves(m, 0);
        std::vector<int16_t> prev2 = prev, mag2 = mag;
        agc::smooth_bands(noise.data(), prev.data(), mag.data(), b2.data(), y, bands);
        portable::smooth_bands(noise.data(), prev2.data(), mag2.data(), b2.data(), y, 0, bands);
        ASSERT_EQ(prev, prev2) << "smooth_bands " << bands << " " << kind << " " << y;
        ASSERT_EQ(mag, mag2) << "smooth_bands " << bands << " " << kind << " " << y;
      }
    }
  }
  // Shifting a full-range value right by 0 to 31 spreads the operands over all magnitudes: a shift
  // of 0 may leave 32 bits in use, one of 31 leaves 0 or -1.
  std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-40, 40), shift(0, 31);
  for (int round = 0; round < 4000; ++round) {
    const int kind = round % kKinds;
    // The kind for b moves on once a has gone through the kinds, so different patterns meet as the
    // rounds go by.
    std::vector<int32_t> a = in.words(4, kind), b = in.words(4, (round / kKinds) % kKinds);
    for (int i = 0; i < 4; ++i) {
      if (round % 3 == 0) a[i] = full(in.rng) >> shift(in.rng);
      if (round % 2 == 0) b[i] = full(in.rng) >> shift(in.rng);
      // Division by zero is kept out of the comparison: a zero divisor becomes 1, 2, 3 or 4
      // according to its lane.
      if (b[i] == 0) b[i] = 1 + i;
    }
    // Every seventh round draws q from -40 to 40, where the last shift can saturate the quotient
    // or drain it; the other rounds use 0 to 4.
    const int32_t q = round % 7 == 0 ? small(in.rng) : round % 5;
    for (int32_t qq : {q, 10, 15, 26}) {
      int32_t got[4 + kSlack], want[4 + kSlack];
      std::fill(got, got + 4 + kSlack, 0x5A5A5A5A);
      std::fill(want, want + 4 + kSlack, 0x5A5A5A5A);
      agc::divide4(a.data(), b.data(), qq, got);
      portable::divide4(a.data(), b.data(), qq, want, 0, 4);
      // The modulo keeps the printed operands in range when the mismatch is in the guard elements
      // after the fourth.
      for (int i = 0; i < 4 + kSlack; ++i)
        ASSERT_EQ(got[i], want[i]) << a[i % 4] << " / " << b[i % 4] << " q " << qq;
    }
  }
}

TEST(AgcNeon, NoiseEstimateEqualsThePortableLoop) {
  Inputs in{5};
  // The band counts are multiples of four here, unlike in the other tests.
  for (int32_t bands : {0, 4, 8, 12, 64, 108}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int16_t> band_min = in.halves(bands, kind),
                                 b = in.halves(bands, (kind + 1) % kKinds),
                                 b2 = in.halves(bands, (kind + 2) % kKinds);
      // std::vector<bool> packs its elements into bits and has no bool pointer to give, so the
      // flags sit in a plain array.
      const std::unique_ptr<bool[]> flagged(new bool[bands + kSlack]);
      // Kind 3 flags every band; the other kinds flag about half of them at random, so flagged and
      // unflagged bands mix within a group.
      for (int32_t i = 0; i < bands + kSlack; ++i) flagged[i] = kind == 3 || in.rng() % 2 == 1;
      for (int16_t bias :
           {int16_t{0}, int16_t{1}, int16_t{2048}, int16_t{-32768}, int16_t{32767}}) {
        std::vector<int16_t> noise(bands + kSlack, 0x5A5A), nsr = noise;
        std::vector<int16_t> noise2 = noise, nsr2 = noise;
        agc::estimate_noise(bias, band_min.data(), b.data(), b2.data(), flagged.get(), noise.data(),
                            nsr.data(), bands);
        portable::estimate_noise(bias, band_min.data(), b.data(), b2.data(), flagged.get(),
                                 noise2.data(), nsr2.data(), 0, bands);
        ASSERT_EQ(noise, noise2) << bands << " " << kind << " " << bias;
        ASSERT_EQ(nsr, nsr2) << bands << " " << kind << " " << bias;
      }
    }
  }
}

TEST(AgcNeon, SmoothingEqualsThePortableOneInAndOutOfPlace) {
  Inputs in{5};
  // The first and last elements lack a neighbour on one side, so lengths up to 2 have no interior
  // and 3 has a single interior element.
  for (int32_t n : {0, 1, 2, 3, 5, 6, 7, 9, 10, 11, 64, 65, 66, 108}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int16_t> src = in.halves(n, kind);
      // A tap and a sample of -32768 double to 2^31, one more than int32_t holds, and two taps of
      // 32767 on large samples overflow in the sum instead.
      for (const auto& taps :
           {std::vector<int16_t>{9830, 13107, 9830}, std::vector<int16_t>{-32768, -32768, -32768},
            std::vector<int16_t>{32767, -1, 32767}}) {
        std::vector<int16_t> got(n + kSlack, 7), want = got;
        vocis_agc_slide_smooth(src.data(), got.data(), n, taps.data());
        vocis::agc_tracking::slide_smooth(src.data(), want.data(), n, taps.data());
        ASSERT_EQ(got, want) << n << " " << kind << " " << taps[0];
        // With one buffer for input and output, the left neighbour is already overwritten when an
        // element is worked out. A loop that rereads it gives another answer than one that kept
        // the old value.
        got = want = src;
        vocis_agc_slide_smooth(got.data(), got.data(), n, taps.data());
        vocis::agc_tracking::slide_smooth(want.data(), want.data(), n, taps.data());
        ASSERT_EQ(got, want) << "in place " << n << " " << kind << " " << taps[0];
      }
    }
  }
}

TEST(AgcNeon, LevelsSumsAndRampEqualThePortableLoops) {
  Inputs in{5};
  // Turns the struct into a vector so that one assertion compares and prints its six fields.
  const auto fields = [](const agc::Levels& s) {
    return std::vector<int32_t>{s.count_pos, s.count_neg, s.sum_pos,
                                s.sum_neg,   s.peak_pos,  s.peak_neg};
  };
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int16_t> h = in.halves(n, kind);
      ASSERT_EQ(agc::sum16(h.data(), n), portable::sum16(h.data(), 0, 0, n)) << n << " " << kind;
      // Levels already begun, as a caller adding blocks finds them.
      const agc::Levels start{3, 4, 5, -6, 7, -8};
      agc::Levels got = start, want = start;
      agc::levels(h.data(), got, n);
      portable::levels(h.data(), want, 0, n);
      ASSERT_EQ(fields(got), fields(want)) << "levels " << n << " " << kind;

      const std::vector<int32_t> x = in.words(n, kind);
      // Steps whose running sum wraps, a constant gain, and gains at both ends of the range.
      for (const auto& [from, step] :
           {std::pair{1024, 3}, std::pair{kMax, kMax}, std::pair{kMin, -1}, std::pair{0, kMin},
            std::pair{-7, 1 << 26}, std::pair{5000, 0}}) {
        // With a step of 1 << 26, a 32-bit sum passes its top on the 32nd sample, so the longer
        // counts show whether both loops wrap alike.
        std::vector<int32_t> a = x, b = x;
        agc::gain_ramp(a.data(), from, step, n);
        portable::gain_ramp(b.data(), from, step, 0, n);
        ASSERT_EQ(a, b) << "ramp " << n << " " << kind << " " << from << " " << step;
      }
    }
  }
}

TEST(AgcNeon, LimiterAndOverlapEqualThePortableLoops) {
  Inputs in{5};
  constexpr int32_t kKnee = 29491;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      std::vector<int32_t> x = in.words(2 * n, kind);
      // At the knee and along the line while it stays within 16 bits, on both sides.
      for (int32_t i = 0; i < n; i += 3) {
        // Every twelfth element lies within 2 of the knee: i = 12 gives past = 0 and x exactly
        // 29491, i = 24 gives 29493. The other elements touched go up to 199999 beyond it, with
        // odd i on the negative side.
        const int32_t past = i % 4 == 0 ? i % 5 - 2 : static_cast<int32_t>(in.rng() % 200000);
        x[i] = i % 2 ? -kKnee - past : kKnee + past;
      }
      for (const auto& [slope, offset] : {std::pair<int16_t, int16_t>{7000, -9000},
                                          {32767, 32767},
                                          {-32768, -32768},
                                          {0, 0},
                                          {16384, 1}}) {
        std::vector<int16_t> got(n + kSlack, 7), want = got;
        agc::limit(x.data(), got.data(), slope, offset, kKnee, n);
        portable::limit(x.data(), want.data(), slope, offset, kKnee, 0, n);
        ASSERT_EQ(got, want) << "limit " << n << " " << kind << " " << slope << " " << offset;
      }
      const std::vector<int32_t> tail = in.words(n, (kind + 1) % kKinds);
      // overlap_add takes 2 * n samples and changes both of its buffers, so block and tail are
      // each copied beforehand and each compared afterwards.
      std::vector<int32_t> a = x, b = x, ta = tail, tb = tail;
      agc::overlap_add(a.data(), ta.data(), n);
      portable::overlap_add(b.data(), tb.data(), n, 0, n);
      ASSERT_EQ(a, b) << "overlap " << n << " " << kind;
      ASSERT_EQ(ta, tb) << "overlap tail " << n << " " << kind;
    }
  }
}
