// The record chain's vector kernels against the portable loops, bit for bit, over random and
// extreme inputs and counts around the vector step; nothing past the count is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "vocis/common/agc_tracking.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"
#include "vocis/record/src_lib/src_neon/rnr_vector.h"

#ifdef VOCIS_NEON

// It stands at global scope beside the type because comparing two vectors finds it by
// argument-dependent lookup, which would not look into the unnamed namespace below.
static bool operator==(const record_fft_cpx_int32& a, const record_fft_cpx_int32& b) {
  return a.r == b.r && a.i == b.i;
}

namespace {

namespace portable = vocis::record::portable;
namespace neon = vocis::record::neon;

// The ends of the 32-bit range. The lower one is written as -kMax - 1 because the literal
// 2147483648 does not fit an int and negating it would give a wider type.
constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -kMax - 1;
// Fills every word a kernel has no business writing. Both buffers of a comparison start with it,
// so a store past the count changes one of them and the equality fails. The 16-bit buffers use
// 0x5A5A in the same way.
constexpr int32_t kSentinel = 0x5A5A5A5A;
// Extra elements kept after the count: two vectors of four 32-bit lanes, or one of eight 16-bit
// lanes, so an overrun by a whole vector step still lands in checked memory.
constexpr int kSlack = 8;

// Random inputs from a fixed seed. Each test makes its own, so its data do not depend on which
// tests ran before; within a test every draw moves the generator on, so adding or reordering draws
// changes all later inputs.
struct Inputs {
  std::mt19937 rng{7};
  // kind 0 full range, 1 small, 2 extremes and +-1 mixed, 3 all the most negative, 4 audio-like.
  std::vector<int32_t> values(size_t n, int kind) {
    // The small range of -5 to 5 makes rounding and sign errors visible, and pick indexes the six
    // edges below.
    std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-5, 5), pick(0, 5),
        audio(-(1 << 20), 1 << 20);
    const int32_t edges[] = {0, 1, -1, kMax, kMin, kMin + 1};
    // The result is kSlack longer than n, so size() is not the count. A kernel that lets a word
    // past n into a result meets the sentinel there and differs from the portable loop.
    std::vector<int32_t> v(n + kSlack, kSentinel);
    for (size_t i = 0; i < n; ++i)
      v[i] = kind == 0   ? full(rng)
             : kind == 1 ? small(rng)
             : kind == 2 ? edges[pick(rng)]
             : kind == 3 ? kMin
                         : audio(rng);
    return v;
  }
};

// The vector kernel does whole steps only and returns how many outputs it made; the portable loop
// then carries on from that index in the same buffer. A second buffer gets the portable loop from
// 0 to n, and the two must agree, slack included. The later tests reuse this split, so they check
// the hand-over index as well as the values.
TEST(RecordNeon, EqualiserFilterEqualsThePortableLoop) {
  Inputs in;
  // Here the taps have no symmetry in general; the second group of loops below covers mirrored
  // ones.
  for (const int32_t count : {8, 160, 320})
    for (const int32_t n : {2, 4, 6, 8, 10, 160, 478, 480})
      for (int kind = 0; kind < 5; ++kind) {
        // Taps are drawn from another kind than the samples, so small values meet extremes: kind 1
        // gives samples of -5 to 5 and taps from the edge list, kind 3 gives samples all at kMin
        // and full-range taps.
        const std::vector<int32_t> taps = in.values(count, kind == 4 ? 0 : (kind + 1) % 4);
        // Each output takes count samples starting further along x, so the input must reach well
        // beyond n.
        const std::vector<int32_t> x = in.values(n + count + 4, kind);
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        const int32_t done = neon::eq_filter(taps.data(), count, x.data(), got.data(), n);
        // Four outputs to a step: n = 10 gives 8 and n = 478 gives 476, leaving two for the
        // portable loop, while n = 2 gives 0 and leaves it everything. Without this check a kernel
        // that returned 0 would pass unnoticed.
        EXPECT_EQ(done, n / 4 * 4);
        portable::eq_filter(taps.data(), count, x.data(), got.data(), done, n);
        portable::eq_filter(taps.data(), count, x.data(), want.data(), 0, n);
        ASSERT_EQ(got, want) << "count " << count << " n " << n << " kind " << kind;
      }
  // Mirrored taps with samples of both sizes around the limit where two of them still add
  // without wrapping, taps that mirror all but one, audio-sized taps and samples whose sums
  // round, and samples near the limit with one just past it.
  for (const int32_t count : {8, 12, 16, 160, 320})
    for (const int32_t n : {8, 14, 16, 24, 30, 32, 34, 48, 160, 480})
      for (int kind = 0; kind < 9; ++kind) {
        // Kinds 3 and 4 take small taps, kind 6 audio-sized ones, and the rest cycle through full
        // range, small and edge values.
        std::vector<int32_t> taps =
            in.values(count, kind == 3 || kind == 4 ? 1 : kind == 6 ? 4 : kind % 3);
        // The mirror leaves out the last tap. With count = 8, taps 0, 1 and 2 are copied to 6, 5
        // and 4, tap 3 is the centre and tap 7 has no partner.
        for (int32_t k = 0; k < count / 2 - 1; ++k) taps[count - 2 - k] = taps[k];
        // The tap without a partner is zero, so the symmetry about the centre holds over the whole
        // set.
        taps[count - 1] = 0;
        // One flipped bit makes taps[1] differ from taps[count - 3] while all other pairs still
        // match. A result that took the symmetry for granted after looking at only some pairs
        // would come out different.
        if (kind == 5) taps[1] ^= 1 << 28;
        std::vector<int32_t> x = in.values(n + count + 4, kind == 6 ? 4 : 1);
        // The largest value doubled is 2^31 - 2, which still fits 32 bits. Its negative form
        // below, -near - 1, goes down to -2^30, and doubled that is exactly -2^31, the last sum
        // that fits.
        std::uniform_int_distribution<int32_t> near((1 << 30) - 4, (1 << 30) - 1);
        // Kinds 0 and 7 get the positive form, 1 and 8 the negative one, and the others keep what
        // was drawn. The loop also covers the slack, so in those four kinds x has no sentinel
        // left.
        for (int32_t& v : x)
          v = kind == 0 || kind == 7 ? near(in.rng) : kind == 1 || kind == 8 ? -near(in.rng) - 1 : v;
        // Just too large either way: their pairs wrap.
        if (kind == 3) std::fill(x.begin(), x.end(), 1 << 30);
        // Twice -(2^30 + 1) is -2^31 - 2, two below the 32-bit range. In kind 3 above, 2^30 twice
        // is 2^31, one past its top.
        if (kind == 4) std::fill(x.begin(), x.end(), -(1 << 30) - 1);
        // The division binds tighter than the bitwise or, so this is half the reach made odd: n =
        // 8 and count = 8 give 9. It places a single outlier in the middle of samples that are all
        // within the limit.
        const size_t odd = (n + count) / 2 | 1;
        // Even with the smallest neighbour, 2^30 - 4, the sum is 2^31 + 3 and wraps, so one sample
        // is enough to rule out adding pairs in 32 bits wherever it is in reach.
        if (kind == 7) x[odd] = (1 << 30) + 7;
        // The negative counterpart: added to the neighbour nearest zero, -2^30 + 3, it gives -2^31
        // - 5.
        if (kind == 8) x[odd] = -(1 << 30) - 8;
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        // How many outputs are done is deliberately left open here, unlike in the first loops; the
        // portable loop finishes from whatever index comes back, and only the values count.
        const int32_t done = neon::eq_filter(taps.data(), count, x.data(), got.data(), n);
        portable::eq_filter(taps.data(), count, x.data(), got.data(), done, n);
        portable::eq_filter(taps.data(), count, x.data(), want.data(), 0, n);
        ASSERT_EQ(got, want) << "mirrored count " << count << " n " << n << " kind " << kind;
      }
  // 2^62 + 2^62 - 1 wraps to the top of the range, where the rounding addition wraps again.
  std::vector<int32_t> taps(8, 0), x(16, 0);
  // Each kMin by kMin product is 2^62. Two of them make 2^63, which wraps to -2^63, and the third
  // product, -1, wraps it once more to 2^63 - 1.
  taps[0] = taps[1] = kMin, taps[2] = 1;
  x[0] = x[1] = kMin, x[2] = -1;
  std::vector<int32_t> got(4 + kSlack, kSentinel), want = got;
  portable::eq_filter(taps.data(), 8, x.data(), got.data(),
                      neon::eq_filter(taps.data(), 8, x.data(), got.data(), 4), 4);
  portable::eq_filter(taps.data(), 8, x.data(), want.data(), 0, 4);
  // Pins the portable loop itself. If both loops missed the wrap in the same way, comparing them
  // with each other would not show it.
  EXPECT_EQ(want[0], kMin);
  EXPECT_EQ(got, want);
  // The same with mirrored taps and pairs at the limit, over sixteen outputs.
  taps = {kMin, kMin, 0, 1, 0, kMin, kMin, 0};
  // Sized as in the loops above, n + count + 4 with n = 16 and count = 8; all samples but the five
  // set next are zero.
  x.assign(16 + 8 + 4, 0);
  // Taps 0 and 6 and taps 1 and 5 are partners, so each pair of samples adds to exactly -2^31 and
  // still fits. Each of the four products is 2^61, together 2^63, and the centre tap adds -1: the
  // same total as before, reached through pairs.
  x[0] = x[1] = x[5] = x[6] = -(1 << 30), x[3] = -1;
  got.assign(16 + kSlack, kSentinel), want = got;
  portable::eq_filter(taps.data(), 8, x.data(), got.data(),
                      neon::eq_filter(taps.data(), 8, x.data(), got.data(), 16), 16);
  portable::eq_filter(taps.data(), 8, x.data(), want.data(), 0, 16);
  EXPECT_EQ(want[0], kMin);
  EXPECT_EQ(got, want);
}

// Like the equaliser test, but each output moves several samples along the input and the vector
// step makes two outputs instead of four.
TEST(RecordNeon, GainControlDecimationEqualsThePortableLoop) {
  Inputs in;
  for (const int32_t count : {2, 4, 6, 62, 64})
    for (const int32_t n : {1, 2, 3, 4, 5, 159, 160})
      for (int kind = 0; kind < 5; ++kind) {
        const std::vector<int32_t> taps = in.values(count, kind == 4 ? 1 : (kind + 1) % 4);
        // Three input samples are provided for every output, plus the length of the taps for the
        // last output's reach.
        const std::vector<int32_t> x = in.values(3 * n + count, kind);
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        const int32_t done = neon::agc_decimate(taps.data(), count, x.data(), got.data(), n);
        // n = 159 gives 158 and leaves one output; n = 1 gives 0, so the portable loop does it
        // alone.
        EXPECT_EQ(done, n / 2 * 2);
        portable::agc_decimate(taps.data(), count, x.data(), got.data(), done, n);
        portable::agc_decimate(taps.data(), count, x.data(), want.data(), 0, n);
        ASSERT_EQ(got, want) << "count " << count << " n " << n << " kind " << kind;
      }
}

// Both kernels walk words with a stride: 1 reads each word, 2 reads every second one, such as one
// part of complex pairs. The sizes include 0, where nothing may be read or changed.
TEST(RecordNeon, BlockPeakAndScalingEqualThePortableLoops) {
  Inputs in;
  for (const int32_t stride : {1, 2})
    for (const int32_t n : {0, 1, 3, 4, 5, 8, 13, 514, 1024})
      for (int kind = 0; kind < 5; ++kind) {
        const std::vector<int32_t> words = in.values(stride * n, kind);
        // The peak is carried in and out through the pointer. Starting at 7, inputs of at most 5
        // in size must leave it alone, and starting at the top of the range nothing can raise it.
        for (const int32_t start : {0, 7, 0x7FFFFFFF}) {
          int32_t got = start, want = start;
          portable::block_peak(words.data(), stride, &got,
                               neon::block_peak(words.data(), n, stride, &got), n);
          // In the call above, the vector kernel stands as an argument and so has finished
          // updating got before the portable loop's body starts. This call scans everything from
          // the same start value.
          portable::block_peak(words.data(), stride, &want, 0, n);
          ASSERT_EQ(got, want) << "peak stride " << stride << " n " << n << " kind " << kind;
        }
        // Counts of 32 either way equal the word's width, where a plain C++ shift has no defined
        // result, so both loops need their own answer there and it has to be the same.
        for (const int32_t c : {-32, -31, -30, -17, -1, 0, 1, 2, 15, 30, 31, 32}) {
          std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
          // The output is packed whatever the stride: n words are written even when the input
          // spans 2 * n.
          const int32_t done = neon::scale_words(words.data(), stride, got.data(), n, c);
          portable::scale_words(words.data(), stride, got.data(), c, done, n);
          portable::scale_words(words.data(), stride, want.data(), c, 0, n);
          ASSERT_EQ(got, want) << "scale stride " << stride << " n " << n << " c " << c;
          // In place, as the transforms use it.
          std::vector<int32_t> self = words, reference = words;
          // With stride 2, output i lands on word i while its source is word 2 * i, so a vector
          // step must load its inputs before storing over them. The whole buffer is compared,
          // which also shows that the words after the n outputs are left as they were.
          portable::scale_words(self.data(), stride, self.data(), c,
                                neon::scale_words(self.data(), stride, self.data(), n, c), n);
          portable::scale_words(reference.data(), stride, reference.data(), c, 0, n);
          ASSERT_EQ(self, reference) << "in place stride " << stride << " n " << n << " c " << c;
        }
      }
}

// This kernel has two results, the output and the tail kept for the next frame, and both are
// written partly by the vector loop and partly by the portable one.
TEST(RecordNeon, NoiseReducerOverlapAddEqualsThePortableLoop) {
  Inputs in;
  std::uniform_int_distribution<int> window(-32768, 32767);
  for (const int32_t f : {1, 4, 5, 7, 160, 480})
    for (int kind = 0; kind < 5; ++kind) {
      // Four words for each output sample go with two window coefficients, so there are two words
      // to a coefficient.
      const std::vector<int32_t> time = in.values(4 * f, kind);
      std::vector<int16_t> w(2 * f + kSlack);
      for (int16_t& v : w) v = static_cast<int16_t>(window(in.rng));
      // The two extreme coefficients are put at the start of each half of the window, where the
      // edge-valued samples of kind 2 can meet them.
      if (kind == 2) w[0] = -32768, w[f] = 32767;
      const std::vector<int32_t> tail = in.values(f, (kind + 3) % 5);
      // The exponents run past the width of a 32-bit word on both sides, and -80 past that of a
      // 64-bit one, so shifts that leave nothing or overflow are covered along with ordinary ones.
      for (const int32_t e : {-80, -48, -47, -20, -16, -15, -14, 0, 10, 20, 47, 48})
        {
          // The tail is read and overwritten by the call, so each exponent and each side needs a
          // fresh copy.
          std::vector<int32_t> got_tail = tail, want_tail = tail;
          std::vector<int32_t> got(f + kSlack, kSentinel), want = got;
          const int32_t done =
              neon::rnr_overlap_add(time.data(), w.data(), e, got_tail.data(), got.data(), f);
          portable::rnr_overlap_add(time.data(), w.data(), e, got_tail.data(), got.data(), f, done,
                                    f);
          portable::rnr_overlap_add(time.data(), w.data(), e, want_tail.data(), want.data(), f, 0,
                                    f);
          ASSERT_EQ(got, want) << "f " << f << " e " << e << " kind " << kind;
          // A wrong tail would not show in this frame's output, only in the next one's, so it is
          // compared on its own.
          ASSERT_EQ(got_tail, want_tail) << "f " << f << " e " << e << " kind " << kind;
        }
    }
}

// The spectrum is n complex bins in 2 * n words. Weighting covers bins 0 to half, which is why
// there are half + 1 gains; mirroring then fills the upper bins from the lower ones.
TEST(RecordNeon, NoiseReducerWeightingAndMirrorEqualThePortableLoops) {
  Inputs in;
  for (const int32_t n : {2, 8, 10, 12, 16, 18, 512, 1024})
    for (int kind = 0; kind < 5; ++kind) {
      const int32_t half = n / 2;
      const std::vector<int32_t> spectrum = in.values(2 * n, kind);
      const std::vector<int32_t> gains = in.values(half + 1, kind == 3   ? 3
                                                             : kind == 4 ? 1
                                                                         : kind + 2);
      std::vector<int32_t> got = spectrum, want = spectrum;
      // Weighting works in place, so the vector loop and the portable tail must each touch a bin
      // once: overlapping ranges would apply its gain twice.
      portable::rnr_weigh(got.data(), gains.data(),
                          neon::rnr_weigh(got.data(), gains.data(), half + 1), half + 1);
      portable::rnr_weigh(want.data(), gains.data(), 0, half + 1);
      ASSERT_EQ(got, want) << "weigh n " << n << " kind " << kind;
      // Fresh copies, so that the mirror is judged on the raw spectrum and not on the weighted
      // one.
      got = spectrum, want = spectrum;
      // The kernel returns how many bins it did beginning at bin 1, hence the added 1. Bins 0 and
      // half are their own mirror images and are left out; with n = 2 there is nothing between
      // them and neither loop runs.
      portable::rnr_mirror(got.data(), n, 1 + neon::rnr_mirror(got.data(), n, half - 1), half);
      portable::rnr_mirror(want.data(), n, 1, half);
      ASSERT_EQ(got, want) << "mirror n " << n << " kind " << kind;
    }
}

// Covers three kernels that share the input x: the gain ramp, the detector and the final narrowing
// to 16 bits.
TEST(RecordNeon, RangeControlRampAndOutputEqualThePortableLoops) {
  Inputs in;
  std::uniform_int_distribution<int32_t> full(kMin, kMax), slope(-(1 << 20), 1 << 20);
  for (const int32_t n : {1, 4, 7, 8, 9, 160, 480})
    for (int kind = 0; kind < 5; ++kind) {
      const std::vector<int32_t> x = in.values(n, kind);
      // Gains across the whole range, a ramp that crosses a limit, and extreme slopes.
      for (const auto& [f, r] :
           {std::pair{32768, 0}, std::pair{full(in.rng), slope(in.rng)}, std::pair{kMax, -kMax},
            std::pair{kMin, kMax}, std::pair{kMin, 0}, std::pair{100, 1 << 24}}) {
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        portable::drc_ramp(x.data(), f, r, got.data(),
                           neon::drc_ramp(x.data(), f, r, got.data(), n), n);
        portable::drc_ramp(x.data(), f, r, want.data(), 0, n);
        ASSERT_EQ(got, want) << "ramp n " << n << " f " << f << " r " << r << " kind " << kind;
      }
      for (const int32_t d : {0, 1, -1, 32768, 1036176, kMax, kMin}) {
        // The detector gets the samples in a writable buffer and puts the magnitudes in another.
        // Both are compared, so an error in either shows.
        std::vector<int32_t> got = x, want = x, got_mag(n + kSlack, kSentinel), want_mag = got_mag;
        portable::drc_detect(got.data(), d, got_mag.data(),
                             neon::drc_detect(got.data(), d, got_mag.data(), n), n);
        portable::drc_detect(want.data(), d, want_mag.data(), 0, n);
        ASSERT_EQ(got, want) << "detect n " << n << " d " << d << " kind " << kind;
        ASSERT_EQ(got_mag, want_mag) << "detect n " << n << " d " << d << " kind " << kind;
      }
      // 16-bit output takes the 16-bit form of the sentinel.
      std::vector<int16_t> got(n + kSlack, 0x5A5A), want = got;
      portable::saturate16(x.data(), got.data(), neon::saturate16(x.data(), got.data(), n), n);
      portable::saturate16(x.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "saturate n " << n << " kind " << kind;
    }
}

// The sizes straddle the four-lane step, with 257 and 171 leaving one and three bins to the
// portable loop.
TEST(RecordNeon, GainControlBinsBandsAndDivisionsEqualThePortableLoops) {
  Inputs in;
  std::uniform_int_distribution<int> half(-32768, 32767), gain(0, 32767);
  for (const int32_t n : {0, 1, 3, 4, 5, 8, 9, 171, 172, 256, 257})
    for (int kind = 0; kind < 5; ++kind) {
      // Near the 16-bit rounding edges too, where the square root's last bit shows.
      std::vector<int32_t> spectrum = in.values(2 * n, kind);
      if (kind == 1)
        for (int32_t& v : spectrum) v = v * 65536 + 32767;
      for (const int32_t shift : {-40, -31, -1, 0, 1, 4, 9, 31, 40}) {
        std::vector<int16_t> got(n + kSlack, 0x5A5A), want = got;
        int64_t power = 0;
        // The two interfaces differ: the vector kernel adds to power through a reference, while
        // the portable loop returns the sum of its own range. The tail's share is therefore added
        // below, and the total is compared with one full portable run.
        const int32_t done = neon::agc_magnitudes(spectrum.data(), got.data(), shift, n, power);
        EXPECT_EQ(done, n / 4 * 4);
        power += portable::agc_magnitudes(spectrum.data(), got.data(), shift, done, n);
        ASSERT_EQ(power, portable::agc_magnitudes(spectrum.data(), want.data(), shift, 0, n));
        ASSERT_EQ(got, want) << "magnitudes n " << n << " shift " << shift << " kind " << kind;
      }
      // For kinds 0 and 4 the denominators come from the edge list and from -5 to 5, so zeros turn
      // up among them and both loops must give the same result for a division by zero.
      const std::vector<int32_t> num = in.values(n, kind), den = in.values(n, (kind + 2) % 5);
      for (const int32_t q : {0, 10, 15, 26, 31}) {
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        portable::divide_each(num.data(), den.data(), q, got.data(),
                              neon::divide_each(num.data(), den.data(), q, got.data(), n), n);
        portable::divide_each(num.data(), den.data(), q, want.data(), 0, n);
        ASSERT_EQ(got, want) << "divide n " << n << " q " << q << " kind " << kind;
      }
    }
  // The square root's last bits show only where its rounding to 16 bits is close: many bins.
  constexpr int32_t kBins = 1 << 17;
  // Two words for each of 131072 bins, full range.
  const std::vector<int32_t> spectrum = in.values(2 * kBins, 0);
  // No slack and no sentinel: the count is a multiple of four, so the vector loop covers it all
  // and only the values are in question.
  std::vector<int16_t> got(kBins), want(kBins);
  int64_t power = 0;
  // Demands that the vector loop did every bin, since no portable tail follows to fill a gap.
  ASSERT_EQ(neon::agc_magnitudes(spectrum.data(), got.data(), 15, kBins, power), kBins);
  ASSERT_EQ(power, portable::agc_magnitudes(spectrum.data(), want.data(), 15, 0, kBins));
  ASSERT_EQ(got, want) << "magnitudes of many bins";
  // Every band count is a multiple of four, and 0 checks that nothing is written when there are no
  // bands.
  for (const int32_t bands : {0, 4, 8, 172})
    for (int kind = 0; kind < 4; ++kind) {
      // Draws one 16-bit array: the full range for 0, tiny values of 0 to 7 for 1, and all 32767
      // otherwise. The elements after the bands keep the sentinel.
      auto halves = [&](int k) {
        std::vector<int16_t> v(bands + kSlack, 0x5A5A);
        for (int32_t i = 0; i < bands; ++i)
          v[i] = static_cast<int16_t>(k == 0 ? half(in.rng) : k == 1 ? gain(in.rng) % 8 : 32767);
        return v;
      };
      // The arrays take different forms in each round, so large and tiny operands meet in turn.
      // Round 3 repeats round 0 for these, but with every magnitude at 32767.
      const std::vector<int16_t> noise = halves(kind % 3), b2 = halves((kind + 1) % 3);
      const std::vector<int16_t> prev = halves((kind + 2) % 3), mag = halves(kind == 3 ? 2 : 0);
      for (const int16_t y : {int16_t{0}, int16_t{1}, int16_t{29491}, int16_t{32767}}) {
        // The previous values and the magnitudes are both updated in place, so each y starts again
        // from copies.
        std::vector<int16_t> got_prev = prev, got_mag = mag, want_prev = prev, want_mag = mag;
        portable::agc_smooth_bands(
            noise.data(), got_prev.data(), got_mag.data(), b2.data(), y,
            neon::agc_smooth_bands(noise.data(), got_prev.data(), got_mag.data(), b2.data(), y,
                                   bands),
            bands);
        portable::agc_smooth_bands(noise.data(), want_prev.data(), want_mag.data(), b2.data(), y,
                                   0, bands);
        ASSERT_EQ(got_mag, want_mag) << "smooth bands " << bands << " y " << y << " kind " << kind;
        ASSERT_EQ(got_prev, want_prev) << "smooth bands " << bands << " kind " << kind;
      }
    }
}

// Several reductions that end in a number or a position instead of an array. There is no sentinel
// to betray an error, so most of the cases lie in the start values and the limits.
TEST(RecordNeon, SumsPeaksCountsAndOverloadScansEqualThePortableLoops) {
  Inputs in;
  std::uniform_int_distribution<int> pick(0, 15);
  // The last values inside the 16-bit range and the first ones outside it, on both sides.
  const int32_t edges[] = {-32769, -32768, 32767, 32768};
  for (const int32_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 96, 480})
    for (int kind = 0; kind < 6; ++kind) {
      // kind 5: around the 16-bit edges, where the overload scan and the clip counts decide.
      std::vector<int32_t> x = in.values(n, kind % 5);
      // About a quarter of the samples are edges and the rest zero, so overloads are sparse and a
      // scan has quiet stretches to skip.
      if (kind == 5)
        for (int32_t i = 0; i < n; ++i) x[i] = pick(in.rng) < 4 ? edges[pick(in.rng) % 4] : 0;
      // The 16-bit copy is clamped except in kind 4, where the cast keeps the low 16 bits and so
      // spreads the larger audio-like samples over the whole range.
      std::vector<int16_t> h(n + kSlack);
      for (int32_t i = 0; i < n + kSlack; ++i)
        h[i] = static_cast<int16_t>(kind == 4 ? x[i] : std::clamp(x[i], -32768, 32767));
      // Starts at and just under the top make the sum meet the limit at once or after a few
      // samples; the vector loop must treat it as the portable one does.
      for (const int32_t start : {0, 5, kMax - 3, kMax}) {
        int32_t sum = start;
        // This needs its own statement. The portable loop takes sum by value, and C++ does not fix
        // the order in which arguments are evaluated, so a nested call could pass on the old sum.
        const int32_t done = neon::sum_abs(x.data(), n, sum);
        ASSERT_EQ(portable::sum_abs(x.data(), sum, done, n), portable::sum_abs(x.data(), start, 0, n))
            << "sum n " << n << " kind " << kind << " start " << start;
      }
      // Kind 3 makes every sample -32768, whose magnitude does not fit 16 bits, so both loops must
      // settle on the same peak for it.
      for (const int16_t start : {int16_t{0}, int16_t{9}, int16_t{32767}}) {
        int16_t peak = start;
        const int32_t done = neon::peak_abs16(h.data(), n, peak);
        ASSERT_EQ(portable::peak_abs16(h.data(), peak, done, n),
                  portable::peak_abs16(h.data(), start, 0, n))
            << "peak n " << n << " kind " << kind;
      }
      // From kMax or kMin the first sample of the matching sign already leaves the 32-bit range.
      for (const int32_t start : {0, -7, kMax, kMin}) {
        int32_t sum = start;
        const int32_t done = neon::sum16(h.data(), n, sum);
        ASSERT_EQ(portable::sum16(h.data(), sum, done, n), portable::sum16(h.data(), start, 0, n))
            << "sum16 n " << n << " kind " << kind << " start " << start;
      }
      // A start other than zero shows that the kernel adds to the sum and does not replace it. The
      // sum is 64 bits wide because 480 samples of -32768 square to 480 * 2^30.
      int64_t squares = 11;
      const int32_t done = neon::square_sum16(h.data(), n, squares);
      ASSERT_EQ(portable::square_sum16(h.data(), squares, done, n),
                portable::square_sum16(h.data(), 11, 0, n))
          << "squares n " << n << " kind " << kind;
      // The limits sit on exact squares: 1 is above 0 but not above 1, and only -32768 squares to
      // 2^30, which equals the last pair's first limit and is one above its second.
      for (const auto& [high, low] : {std::pair{957006175, 852903447}, std::pair{0, 1},
                                      std::pair{1 << 30, (1 << 30) - 1}}) {
        // Distinct starting counts show that both counters are added to and are not swapped.
        int32_t got_high = 2, got_low = 3, want_high = 2, want_low = 3;
        portable::count_squares_above(
            h.data(), high, low, &got_high, &got_low,
            neon::count_squares_above(h.data(), n, high, low, got_high, got_low), n);
        portable::count_squares_above(h.data(), high, low, &want_high, &want_low, 0, n);
        ASSERT_EQ(got_high, want_high) << "clip n " << n << " kind " << kind << " " << high;
        ASSERT_EQ(got_low, want_low) << "clip n " << n << " kind " << kind << " " << low;
      }
      // Start positions beyond the end occur as well: n = 0 gives an end of -2 or 0, an empty
      // range in which nothing may be found.
      for (const int32_t from : {0, 1, 2, 8})
        for (const int32_t to : {n - 2, n}) {
          // The kernel returns a place to resume, not necessarily the overload itself; the
          // portable scan finds the exact position from there. It may stop early, but passing over
          // an overload would change the answer.
          const int32_t skipped = neon::next_overload(x.data(), from, to);
          ASSERT_EQ(portable::next_overload(x.data(), skipped, to),
                    portable::next_overload(x.data(), from, to))
              << "scan n " << n << " kind " << kind << " from " << from << " to " << to;
        }
    }
}

// Three input arrays, a flag for each band and a bias produce two outputs, noise and nsr, and both
// must match.
TEST(RecordNeon, GainControlNoiseEstimateEqualsThePortableLoop) {
  Inputs in;
  std::uniform_int_distribution<int> full(-32768, 32767), small(-3, 3), coin(0, 1);
  for (const int32_t bands : {0, 4, 8, 12, 172})
    for (int kind = 0; kind < 4; ++kind) {
      // Full range, -3 to 3, all -32768, or a random mix of 32766 and 32767, with the sentinel
      // after the bands.
      auto halves = [&](int k) {
        std::vector<int16_t> v(bands + kSlack, 0x5A5A);
        for (int32_t i = 0; i < bands; ++i)
          v[i] = static_cast<int16_t>(k == 0   ? full(in.rng)
                                      : k == 1 ? small(in.rng)
                                      : k == 2 ? -32768
                                               : 32767 - coin(in.rng));
        return v;
      };
      // The forms are shifted against each other. In round 2, for example, band_min is all -32768
      // while b is at the top of the range and b2 is random.
      const std::vector<int16_t> band_min = halves(kind), b = halves((kind + 1) % 4),
                                 b2 = halves((kind + 2) % 4);
      // A plain array, because std::vector<bool> packs its elements into bits and cannot hand out
      // a pointer to bool.
      const std::unique_ptr<bool[]> flagged(new bool[bands + kSlack]);
      // Round 3 flags every band; the others mix flagged and unflagged ones, so lanes of one
      // vector must take different branches.
      for (int32_t i = 0; i < bands + kSlack; ++i) flagged[i] = kind == 3 || coin(in.rng) == 1;
      for (const int16_t bias : {int16_t{0}, int16_t{1}, int16_t{2048}, int16_t{-32768},
                                 int16_t{32767}}) {
        std::vector<int16_t> got_noise(bands + kSlack, 0x5A5A), got_nsr = got_noise;
        std::vector<int16_t> want_noise = got_noise, want_nsr = got_noise;
        // The vector loop's count is used for both outputs, so it must have finished the same
        // bands in each.
        const int32_t done =
            neon::agc_estimate_noise(bias, band_min.data(), b.data(), b2.data(), flagged.get(),
                                     got_noise.data(), got_nsr.data(), bands);
        portable::agc_estimate_noise(bias, band_min.data(), b.data(), b2.data(), flagged.get(),
                                     got_noise.data(), got_nsr.data(), done, bands);
        portable::agc_estimate_noise(bias, band_min.data(), b.data(), b2.data(), flagged.get(),
                                     want_noise.data(), want_nsr.data(), 0, bands);
        ASSERT_EQ(got_noise, want_noise) << "bands " << bands << " kind " << kind << " " << bias;
        ASSERT_EQ(got_nsr, want_nsr) << "bands " << bands << " kind " << kind << " " << bias;
      }
    }
}

TEST(RecordNeon, GainControlLevelSumsEqualThePortableLoop) {
  Inputs in;
  for (const int32_t n : {0, 1, 3, 4, 5, 8, 9, 480})
    for (int kind = 0; kind < 5; ++kind) {
      // The sample signs decide which of the positive and negative sums a value goes to; the kinds
      // include all negative, mixed, and many zeros among small values.
      const std::vector<int32_t> x = in.values(n, kind);
      // Sums already begun, as the second half of a block finds them.
      const vocis::record::LevelSums start{3, 4, 5, 6, 7, -8};
      // Six different starting values, so that a field which is reset or exchanged with another
      // shows up even when n is 0.
      vocis::record::LevelSums got = start, want = start;
      portable::level_sums(x.data(), got, neon::level_sums(x.data(), n, got), n);
      portable::level_sums(x.data(), want, 0, n);
      // Lists the fields as 64-bit numbers, which lets the test compare the structures and print
      // them on failure.
      const auto fields = [](const vocis::record::LevelSums& s) {
        return std::vector<int64_t>{s.count_pos, s.count_neg, s.sum_pos,
                                    s.sum_neg,   s.peak_pos,  s.peak_neg};
      };
      ASSERT_EQ(fields(got), fields(want)) << "n " << n << " kind " << kind;
    }
}

// Both kernels change the samples in place, so got and want begin as copies of x.
TEST(RecordNeon, GainControlRampAndWindowEqualThePortableLoops) {
  Inputs in;
  std::uniform_int_distribution<int32_t> full(kMin, kMax);
  std::uniform_int_distribution<int> half(-32768, 32767);
  for (const int32_t n : {0, 1, 3, 4, 5, 8, 9, 160, 320, 480})
    for (int kind = 0; kind < 5; ++kind) {
      const std::vector<int32_t> x = in.values(n, kind);
      // Steps whose running sum wraps, and gains at both ends of the range.
      for (const auto& [start, step] :
           {std::pair{1024, 3}, std::pair{full(in.rng), full(in.rng)}, std::pair{kMax, kMax},
            std::pair{kMin, -1}, std::pair{0, kMin}, std::pair{-7, 1 << 26}}) {
        // With a start and a step of kMax the second gain is already -2 in 32 bits. From -7 in
        // steps of 2^26, the gain after 32 steps is 2^31 - 7, the last that fits, so only the
        // longer blocks reach the wrap.
        std::vector<int32_t> got = x, want = x;
        portable::agc_gain_ramp(got.data(), start, step,
                                neon::agc_gain_ramp(got.data(), start, step, n), n);
        portable::agc_gain_ramp(want.data(), start, step, 0, n);
        ASSERT_EQ(got, want) << "ramp n " << n << " start " << start << " step " << step;
      }
      std::vector<int16_t> w(n + kSlack);
      // Kind 2 makes every coefficient -32768 and has kMin among its samples, so the largest
      // possible product, 2^46, comes up.
      for (int16_t& v : w) v = static_cast<int16_t>(kind == 2 ? -32768 : half(in.rng));
      std::vector<int32_t> got = x, want = x;
      portable::agc_window(got.data(), w.data(), neon::agc_window(got.data(), w.data(), n), n);
      portable::agc_window(want.data(), w.data(), 0, n);
      ASSERT_EQ(got, want) << "window n " << n << " kind " << kind;
    }
}

// The library's smoothing is called as a whole and returns no count, so it is compared directly
// with the common version, with no tail to finish.
TEST(RecordNeon, GainControlSmoothingEqualsThePortableOneInAndOutOfPlace) {
  Inputs in;
  std::uniform_int_distribution<int> full(-32768, 32767), pick(0, 3);
  // Three products of -32768 by -32768 add to 3 * 2^30, more than a signed 32-bit sum can hold;
  // the second set of taps brings that about.
  const int16_t edges[] = {-32768, -32767, 32767, 0};
  for (const int32_t n : {0, 1, 2, 3, 5, 6, 7, 9, 10, 11, 171, 172})
    for (int kind = 0; kind < 3; ++kind)
      for (const auto& taps : {std::vector<int16_t>{9830, 13107, 9830},
                               std::vector<int16_t>{-32768, -32768, -32768},
                               std::vector<int16_t>{32767, -1, 32767}}) {
        // The filter looks at neighbours, so reading past n would bring in the sentinel.
        std::vector<int16_t> src(n + kSlack, 0x5A5A);
        for (int32_t i = 0; i < n; ++i)
          src[i] = static_cast<int16_t>(kind == 0 ? full(in.rng) : kind == 1 ? edges[pick(in.rng)]
                                                                             : 32767 - i % 2);
        std::vector<int16_t> want(n + kSlack, 0x5A5A), got = want;
        vocis::agc_tracking::slide_smooth(src.data(), want.data(), n, taps.data());
        record_record_vocis_agc_slide_smooth(src.data(), got.data(), n, taps.data());
        ASSERT_EQ(got, want) << "n " << n << " kind " << kind << " tap " << taps[0];
        // In place, writing one output destroys the left neighbour of the next sample, so old
        // values have to be kept until they have been used.
        got = src;
        record_record_vocis_agc_slide_smooth(got.data(), got.data(), n, taps.data());
        // The common version runs in place as well, so the two are compared under equal conditions
        // and not against the separate-buffer result.
        want = src;
        vocis::agc_tracking::slide_smooth(want.data(), want.data(), n, taps.data());
        ASSERT_EQ(got, want) << "in place n " << n << " kind " << kind << " tap " << taps[0];
      }
}

using cpx = record_fft_cpx_int32;

// Builds n complex values from 2 * n words of the given kind, followed by kSlack sentinel pairs,
// so here too size() is more than the count.
std::vector<cpx> complex_values(Inputs& in, size_t n, int kind) {
  const std::vector<int32_t> words = in.values(2 * n, kind);
  std::vector<cpx> v(n + kSlack, cpx{kSentinel, kSentinel});
  for (size_t i = 0; i < n; ++i) v[i] = {words[2 * i], words[2 * i + 1]};
  return v;
}

// Both switches are template parameters because the kernels take them so. A failed assertion
// leaves only this function, and the calling test goes on with the next variant.
template <bool Inverse, bool Scaled>
void check_fft_stages(Inputs& in) {
  const char* variant =
      Inverse ? (Scaled ? "inverse scaled" : "inverse") : (Scaled ? "scaled" : "forward");
  for (int kind = 0; kind < 5; ++kind) {
    // m of 1 and 2 is less than one vector step and leaves all the work to the portable loop; 5
    // leaves one butterfly.
    for (const int32_t m : {1, 2, 4, 5, 8, 12, 32, 128})
      for (const int32_t stride : {m, 3 * m + 1}) {
        // The four inputs of a butterfly lie stride apart, so the last group starts at 3 * stride
        // and holds m values. A stride of m packs the groups together; 3 * m + 1 puts unrelated
        // values between them.
        const std::vector<cpx> src = complex_values(in, 3 * stride + m, kind);
        // Three twiddle factors for each of the m butterflies, as the first input of a radix-4
        // butterfly needs none.
        const std::vector<cpx> tw = complex_values(in, 3 * m, kind == 4 ? 0 : (kind + 2) % 4);
        std::vector<cpx> got(4 * m + kSlack, cpx{kSentinel, kSentinel}), want = got;
        const int32_t done =
            neon::fft_radix4_stage<Inverse, Scaled>(got.data(), src.data(), tw.data(), stride, m);
        // The count is in butterflies, not in values: m = 5 gives 4, which stands for 16 outputs.
        EXPECT_EQ(done, m / 4 * 4);
        portable::fft_radix4_stage<Inverse, Scaled>(got.data(), src.data(), tw.data(), stride, m,
                                                    done);
        portable::fft_radix4_stage<Inverse, Scaled>(want.data(), src.data(), tw.data(), stride, m,
                                                    0);
        ASSERT_TRUE(got == want) << variant << " radix-4 stage m " << m << " kind " << kind;
      }
    for (const int32_t n : {8, 16, 24, 32, 40, 48, 64, 128, 512, 1024}) {
      const std::vector<cpx> x = complex_values(in, n, kind);
      std::vector<cpx> got(n + kSlack, cpx{kSentinel, kSentinel}), want = got;
      int32_t done = neon::fft_radix4_first<Inverse, Scaled>(got.data(), x.data(), n);
      // n values make n / 4 butterflies, done four at a time: n = 40 has ten, of which eight are
      // done here, and n = 8 has two, both left to the portable loop.
      EXPECT_EQ(done, n / 16 * 4);
      portable::fft_radix4_first<Inverse, Scaled>(got.data(), x.data(), n, done);
      portable::fft_radix4_first<Inverse, Scaled>(want.data(), x.data(), n, 0);
      ASSERT_TRUE(got == want) << variant << " radix-4 first n " << n << " kind " << kind;
      // Refilled, since otherwise correct words left by the radix-4 pass could hide ones that the
      // radix-8 pass fails to write.
      std::fill(got.begin(), got.end(), cpx{kSentinel, kSentinel});
      want = got;
      done = neon::fft_radix8_first<Inverse, Scaled>(got.data(), x.data(), n);
      // Now n / 8 butterflies, again four at a time: n = 40 has five, of which four are done here.
      EXPECT_EQ(done, n / 32 * 4);
      portable::fft_radix8_first<Inverse, Scaled>(got.data(), x.data(), n, done);
      portable::fft_radix8_first<Inverse, Scaled>(want.data(), x.data(), n, 0);
      ASSERT_TRUE(got == want) << variant << " radix-8 first n " << n << " kind " << kind;
    }
  }
}

// Splitting and merging convert between a half-length complex transform and a real one, combining
// bins from both ends towards the middle, so vector loads from the two ends come close together at
// small n.
TEST(RecordNeon, RealTransformSplitAndMergeEqualThePortableLoops) {
  Inputs in;
  for (const int32_t n : {2, 4, 8, 10, 12, 16, 32, 512})
    for (int kind = 0; kind < 5; ++kind)
      for (const bool scaled : {false, true}) {
        const std::vector<cpx> z = complex_values(in, n + 1, kind);
        // Half as many factors as n, since one factor serves a pair of bins.
        const std::vector<cpx> s = complex_values(in, n / 2, kind == 4 ? 0 : (kind + 2) % 4);
        std::vector<cpx> got(n + 1 + kSlack, cpx{kSentinel, kSentinel}), want = got;
        // The loops begin at index 1, so the kernel's count of finished pairs is raised by 1 to
        // give the index where the portable loop resumes.
        portable::fft_split(got.data(), z.data(), s.data(), n, scaled,
                            1 + neon::fft_split(got.data(), z.data(), s.data(), n, scaled));
        portable::fft_split(want.data(), z.data(), s.data(), n, scaled, 1);
        ASSERT_TRUE(got == want) << "split n " << n << " kind " << kind << " scaled " << scaled;
        // Cleared between the two steps for the same reason as between the radix passes.
        std::fill(got.begin(), got.end(), cpx{kSentinel, kSentinel});
        want = got;
        portable::fft_merge(got.data(), z.data(), s.data(), n, scaled,
                            1 + neon::fft_merge(got.data(), z.data(), s.data(), n, scaled));
        portable::fft_merge(want.data(), z.data(), s.data(), n, scaled, 1);
        ASSERT_TRUE(got == want) << "merge n " << n << " kind " << kind << " scaled " << scaled;
      }
}

// The four variants share one generator, so each sees different data; changing their order changes
// what each one gets.
TEST(RecordNeon, FftStagesEqualThePortableStages) {
  Inputs in;
  check_fft_stages<false, false>(in);
  check_fft_stages<false, true>(in);
  check_fft_stages<true, false>(in);
  check_fft_stages<true, true>(in);
}

// Counts on both sides of the four-lane and eight-lane steps, then larger ones that are whole
// multiples of both.
constexpr int32_t kNoiseReducerCounts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 160, 480, 512};

// The kinds of Inputs, and a sixth: the 16-bit edges and just past them.
std::vector<int32_t> noise_reducer_values(Inputs& in, size_t n, int kind) {
  // Kinds 0 to 4 pass straight through, so only kind 5 uses the list below.
  if (kind < 5) return in.values(n, kind);
  const int32_t edges16[] = {32767, 32768, -32768, -32769, 0, -1};
  std::vector<int32_t> v(n + kSlack, kSentinel);
  for (size_t i = 0; i < n; ++i) v[i] = edges16[in.rng() % 6];
  return v;
}

// The window multiplies the previous and the current frame and sums an energy along the way. Both
// the 4 * f output words and the energy have to match.
TEST(RecordNeon, NoiseReducerAnalysisWindowEqualsThePortableLoop) {
  Inputs in;
  std::uniform_int_distribution<int> coefficient(-32768, 32767);
  for (const int32_t f : kNoiseReducerCounts)
    for (int kind = 0; kind < 6; ++kind) {
      // The frames come from different kinds, for instance full range beside edges for kind 0, so
      // using one frame in place of the other would show.
      const std::vector<int32_t> prev = noise_reducer_values(in, f, kind),
                                 cur = noise_reducer_values(in, f, (kind + 2) % 6);
      std::vector<int16_t> w(2 * f);
      for (int16_t& c : w) c = static_cast<int16_t>(coefficient(in.rng));
      // Fixes the two extreme coefficients at the start of each half, so they occur at every
      // length, even f = 1.
      w[0] = -32768, w[f] = 32767;
      std::vector<int32_t> got(4 * f + kSlack, kSentinel), want = got;
      int32_t energy = 0;
      const int32_t done =
          neon::rnr_window(prev.data(), cur.data(), w.data(), f, got.data(), &energy);
      EXPECT_EQ(done, f / 4 * 4);
      // The portable loop takes the energy so far and returns the new total, so the tail continues
      // the vector loop's sum and does not start again from 0.
      energy =
          portable::rnr_window(prev.data(), cur.data(), w.data(), f, got.data(), energy, done, f);
      const int32_t expected =
          portable::rnr_window(prev.data(), cur.data(), w.data(), f, want.data(), 0, 0, f);
      ASSERT_EQ(got, want) << "f " << f << " kind " << kind;
      ASSERT_EQ(energy, expected) << "f " << f << " kind " << kind;
    }
}

TEST(RecordNeon, NoiseReducerBinPowersEqualThePortableLoop) {
  Inputs in;
  for (const int32_t n : kNoiseReducerCounts)
    for (int kind = 0; kind < 6; ++kind) {
      // In kind 3 both parts of every bin are the most negative value: their squares are 2^62
      // each, and before any scaling the sum is 2^63, one past the signed 64-bit range.
      const std::vector<int32_t> spectrum = noise_reducer_values(in, 2 * n, kind);
      // The exponents crowd around 0 and around 31 and 32 on both sides, where a shift changes
      // direction or reaches the word's width.
      for (const int32_t e : {-40, -32, -31, -30, -12, -1, 0, 1, 5, 17, 30, 31, 32, 40}) {
        std::vector<int64_t> got(n + kSlack, kSentinel), want = got;
        const int32_t done = neon::rnr_power(spectrum.data(), e, got.data(), n);
        EXPECT_EQ(done, n / 4 * 4);
        portable::rnr_power(spectrum.data(), e, got.data(), done, n);
        portable::rnr_power(spectrum.data(), e, want.data(), 0, n);
        ASSERT_EQ(got, want) << "n " << n << " e " << e << " kind " << kind;
      }
    }
}

// Full-scale samples take the saturating sum to its cap within a few samples; quiet ones stay
// far below it.
TEST(RecordNeon, NoiseReducerSixteenBitEnergyEqualsThePortableLoop) {
  Inputs in;
  for (const int32_t n : kNoiseReducerCounts)
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> x = noise_reducer_values(in, n, kind);
      std::vector<int16_t> got(n + kSlack, 0x5A5A), want = got;
      int32_t energy = 0;
      const int32_t done = neon::rnr_energy16(x.data(), got.data(), n, &energy);
      // Sixteen-bit output goes eight lanes at a time: n = 7 gives 0, n = 15 gives 8 and n = 17
      // gives 16.
      EXPECT_EQ(done, n / 8 * 8);
      // Squares are not negative, so a sum that has met its cap stays there, and cutting the run
      // at done cannot change the total as long as the running energy is handed on.
      energy = portable::rnr_energy16(x.data(), got.data(), energy, done, n);
      const int32_t expected = portable::rnr_energy16(x.data(), want.data(), 0, 0, n);
      ASSERT_EQ(got, want) << "n " << n << " kind " << kind;
      ASSERT_EQ(energy, expected) << "n " << n << " kind " << kind;
    }
}

// The transforms' conjugate mirror (the most negative imaginary part among the kinds) and the
// in-place spread of the inverse's output to word pairs.
TEST(RecordNeon, NoiseReducerTransformStepsEqualThePortableLoops) {
  Inputs in;
  for (const int32_t n : {8, 10, 12, 16, 18, 32, 512, 1024})
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<int32_t> words = noise_reducer_values(in, 2 * n, kind);
      std::vector<int32_t> got = words, want = words;
      // The same words seen as real and imaginary pairs: the mirror works on bins, while the
      // comparison stays on plain words.
      auto* got_bins = reinterpret_cast<record_fft_cpx_int32*>(got.data());
      auto* want_bins = reinterpret_cast<record_fft_cpx_int32*>(want.data());
      const int32_t done = neon::fft_mirror(got_bins, n, n / 2 - 1);
      // Bins 1 to n / 2 - 1 are mirrored, so n = 8 has three and the vector loop none, while n =
      // 10 has four and it does them all.
      EXPECT_EQ(done, (n / 2 - 1) / 4 * 4);
      portable::fft_mirror(got_bins, n, 1 + done, n / 2);
      portable::fft_mirror(want_bins, n, 1, n / 2);
      ASSERT_EQ(got, want) << "mirror n " << n << " kind " << kind;
      got = words, want = words;
      // Spreading turns n words into n pairs in the same buffer, so it has to work from the top
      // down: going upwards, the pair for word 1 would overwrite words 2 and 3 before they were
      // read.
      const int32_t spread = neon::fft_spread(got.data(), n);
      EXPECT_EQ(spread, n / 4 * 4);
      // The vector loop has done the top, so the bottom n - spread words remain: with n = 10 it
      // takes words 2 to 9 and leaves 0 and 1.
      portable::fft_spread(got.data(), 0, n - spread);
      portable::fft_spread(want.data(), 0, n);
      ASSERT_EQ(got, want) << "spread n " << n << " kind " << kind;
    }
}

}  // namespace

#endif
