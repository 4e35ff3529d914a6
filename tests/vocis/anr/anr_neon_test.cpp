// The noise reducer's per-bin routines, as built (vector kernels with the portable tail where
// the build has the vector unit), against the portable loops run over the whole count, bit for
// bit, over random and extreme inputs, every count around the vector step and every shift count
// up to and past the word; nothing past the count is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vocis/anr/src_lib/src/anr_bin_kernels.h"

// Found by argument lookup on the C struct, so at global scope.
static bool operator==(const vocis_fft_sc32& a, const vocis_fft_sc32& b) {
  return a.re == b.re && a.im == b.im;
}

namespace {

namespace anr = vocis::anr;
namespace portable = vocis::anr::portable;

using Block = std::vector<vocis_fft_sc32>;
using Words16 = std::vector<int16_t>;

constexpr int32_t kMax = 0x7FFFFFFF;
constexpr int32_t kMin = -kMax - 1;
// Fills the space past the count. Whole buffers are compared, so a stray write of up to kSlack
// elements shows as a difference.
constexpr int32_t kSentinel = 0x5A5A5A5A;
constexpr int kSlack = 6;
constexpr int kKinds = 5;
// Zero must leave the buffers alone, and 257 leaves a single element over after steps of 2, 4, 8
// or 16.
const int kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 63, 64, 65, 160, 257};
const int kShifts[] = {-200, -33, -32, -31, -30, -17, -16, -15, -9, -1, 0,
                       1,    8,   15,  16,  17,  23,  30,  31,  32, 33, 200};

// Each test builds its own Inputs with the same seed, so its data does not depend on which tests
// ran before. Within a test the draws form one sequence: adding or moving a draw changes all the
// inputs after it.
struct Inputs {
  std::mt19937 rng{23};
  // Full range, small, extremes mixed in, all kMin, the 16-bit range.
  int32_t word(int kind) {
    std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-5, 5), pick(0, 5),
        half(-40000, 40000);
    const int32_t edges[] = {0, 1, -1, kMax, kMin, kMin + 1};
    switch (kind) {
      case 0:
        return full(rng);
      case 1:
        return small(rng);
      // The magnitude of kMin does not fit int32_t, so a block full of it puts that case in each
      // position at once.
      case 2:
        return edges[pick(rng)];
      case 3:
        return kMin;
      default:
        // The range of 40000 either way crosses both ends of int16_t, so values just inside and
        // just outside 16 bits occur.
        return half(rng);
    }
  }
  Block block(int n, int kind) {
    Block b(n + kSlack, {kSentinel, kSentinel});
    // A braced list is evaluated left to right, so the real part is drawn before the imaginary one
    // and the sequence is fixed.
    for (int k = 0; k < n; ++k) b[k] = {word(kind), word(kind)};
    return b;
  }
  // Kinds 0 and 4 both cover the full 16-bit range, kind 1 gives -5 to 5 by remainder, kind 2
  // picks from the extremes and kind 3 is -32768 throughout.
  int16_t half_word(int kind) {
    std::uniform_int_distribution<int> full(-32768, 32767), pick(0, 5);
    const int16_t edges[] = {0, 1, -1, 32767, -32768, -32767};
    return kind == 0 || kind == 4 ? static_cast<int16_t>(full(rng))
           : kind == 1            ? static_cast<int16_t>(full(rng) % 6)
           : kind == 2            ? edges[pick(rng)]
                                  : int16_t{-32768};
  }
  Words16 halves(int n, int kind) {
    Words16 v(n + kSlack, 0x5A5A);
    for (int k = 0; k < n; ++k) v[k] = half_word(kind);
    return v;
  }
};

TEST(AnrBinKernels, MaximaAndShiftsEqualThePortableLoops) {
  Inputs in;
  for (int n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Block c = in.block(n, kind);
      for (bool with_imag : {false, true})
        ASSERT_EQ(anr::block_max_abs(c.data(), n, with_imag),
                  portable::max_abs(c.data(), 0, n, with_imag, 0))
            << "n=" << n << " kind " << kind << " imag " << with_imag;
      for (int g : kShifts) {
        // The shift works in place, so each count starts again from two fresh copies of the same
        // block.
        Block got = c, want = c;
        anr::shift_block(got.data(), n, g);
        portable::shift_block(want.data(), 0, n, g);
        ASSERT_EQ(got, want) << "n=" << n << " kind " << kind << " g=" << g;
      }
    }
  }
}

TEST(AnrBinKernels, BandPowersEqualThePortableLoop) {
  Inputs in;
  // A start of 3 puts the band off a multiple of the vector step.
  for (int lo : {0, 3, 20}) {
    for (int n : kCounts) {
      for (int kind = 0; kind < kKinds; ++kind) {
        const Block c = in.block(lo + n, kind);
        for (int d : kShifts) {
          for (int coef : {0, 1, 3, 5, 31}) {
            // Both outputs begin as sentinels over lo + n + kSlack words, so writes before the
            // band count as well as writes after it. With lo = 3 and n = 5 that is 14 words, of
            // which the band covers 3 to 7.
            std::vector<int32_t> got(lo + n + kSlack, kSentinel), want = got;
            const int32_t sum = anr::band_power(c.data(), got.data(), lo, lo + n, d, coef);
            ASSERT_EQ(sum, portable::band_power(c.data(), want.data(), lo, lo + n, d, coef, 0))
                << "lo=" << lo << " n=" << n << " kind " << kind << " d=" << d << " coef " << coef;
            ASSERT_EQ(got, want) << "lo=" << lo << " n=" << n << " kind " << kind << " d=" << d;
          }
        }
      }
    }
  }
}

TEST(AnrBinKernels, GainsAndWindowsEqualThePortableLoops) {
  Inputs in;
  for (int n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Block c = in.block(n, kind);
      // The gains use the next kind along, so extremes also meet operands of another sort: a block
      // of kMin is scaled by full-range gains, and a block of mixed edges by -32768 throughout.
      const Words16 g = in.halves(n, (kind + 1) % kKinds), x = in.halves(n, kind);
      Block got = c, want = c;
      anr::scale_bins(got.data(), g.data(), n);
      portable::scale_bins(want.data(), g.data(), 0, n);
      ASSERT_EQ(got, want) << "scale n=" << n << " kind " << kind;
      // The previous kernel changed both buffers, so they are reset before the next one.
      got = want = c;
      anr::scale_bins_reversed(got.data(), g.data(), n);
      portable::scale_bins_reversed(want.data(), g.data(), n, 0, n);
      ASSERT_EQ(got, want) << "reversed n=" << n << " kind " << kind;
      got = want = c;
      anr::window_frame(x.data(), g.data(), got.data(), n);
      portable::window_frame(x.data(), g.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "window n=" << n << " kind " << kind;
    }
  }
}

TEST(AnrBinKernels, OverlapAddEqualsThePortableLoop) {
  Inputs in;
  for (int f : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      // For f output samples the block and the window hold 2 * f entries, the tail and the output
      // f each.
      const Block c = in.block(2 * f, kind);
      const Words16 win = in.halves(2 * f, (kind + 2) % kKinds);
      const Words16 tail = in.halves(f, (kind + 1) % kKinds), out = in.halves(f, 0);
      for (int shift : kShifts) {
        // The tail is read as well as rewritten, so both sides need their own copy of the same
        // starting tail.
        Words16 got_tail = tail, want_tail = tail, got_out = out, want_out = out;
        anr::overlap_add(c.data(), win.data(), shift, got_tail.data(), got_out.data(), f);
        portable::overlap_add(c.data(), win.data(), shift, want_tail.data(), want_out.data(), f, 0,
                              f);
        ASSERT_EQ(got_out, want_out) << "f=" << f << " kind " << kind << " shift " << shift;
        ASSERT_EQ(got_tail, want_tail) << "f=" << f << " kind " << kind << " shift " << shift;
      }
    }
  }
}

TEST(AnrBinKernels, HighPassPartsEqualThePortableLoops) {
  Inputs in;
  // Three taps of at most 21845 keep a sum of three products with 16-bit samples inside int32_t: 3
  // * 21845 * 32768 = 2147450880, against a limit of 2147483647.
  std::uniform_int_distribution<int> tap(-21845, 21845);
  for (int n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      // Three taps per output need two samples more than there are outputs, so n = 4 uses six.
      const Words16 x = in.halves(n + 2, kind);
      const int16_t b[3] = {static_cast<int16_t>(tap(in.rng)), static_cast<int16_t>(tap(in.rng)),
                            kind == 2 ? int16_t{-21845} : static_cast<int16_t>(tap(in.rng))};
      std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
      anr::high_pass_taps(x.data(), b, got.data(), n);
      portable::high_pass_taps(x.data(), b, want.data(), 0, n);
      ASSERT_EQ(got, want) << "taps n=" << n << " kind " << kind;
      // This buffer is only an input and has no slack. At n = 0 its data pointer may be null, so
      // neither form may read through it.
      std::vector<int32_t> y(n);
      for (auto& v : y) v = in.word(kind);
      Words16 got_out = in.halves(n, 0), want_out = got_out;
      anr::high_pass_output(y.data(), got_out.data(), n);
      portable::high_pass_output(y.data(), want_out.data(), 0, n);
      ASSERT_EQ(got_out, want_out) << "output n=" << n << " kind " << kind;
    }
  }
}

TEST(AnrBinKernels, BandSmoothingEqualsThePortableLoops) {
  Inputs in;
  for (int n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      std::vector<int32_t> v(n + kSlack, kSentinel), target = v;
      for (int i = 0; i < n; ++i) {
        v[i] = in.word(kind);
        target[i] = in.word((kind + 1) % kKinds);
      }
      for (int32_t w : {0, 1, 6554, 22937, 32767, 32768, kMax, kMin}) {
        std::vector<int32_t> got = target, want = target;
        // The target and the output are the same buffer, so a kernel has to read each element
        // before overwriting it.
        anr::approach_each(v.data(), got.data(), w, got.data(), n);
        portable::approach_each(v.data(), want.data(), w, want.data(), 0, n);
        ASSERT_EQ(got, want) << "approach n=" << n << " kind " << kind << " w=" << w;
        got = want = target;
        anr::pull_to_neighbours(v.data(), w, got.data(), n);
        // The first and last elements lack a neighbour on one side, so the portable range is 1 to
        // n - 1. It is empty for n up to 2, and at n = 3 only element 1 is visited.
        portable::pull_to_neighbours(v.data(), w, want.data(), 1, n - 1);
        ASSERT_EQ(got, want) << "neighbours n=" << n << " kind " << kind << " w=" << w;
      }
    }
  }
}

// Counts past both ends of each form: the left shift's cap at 256 and the right shift's low byte.
TEST(AnrBinKernels, PerWordShiftsEqualThePortableLoop) {
  Inputs in;
  // 257 and 1 share the low byte 1, and 287 and 31 share the low byte 31, so the list tells a form
  // that uses the whole count from one that uses only its low byte.
  const int32_t counts[] = {kMin, -100000, -300, -256, -255, -40, -32, -31, -30, -1,    0,
                            1,    30,      31,   32,   255,  256, 257, 287, 300, 100000};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(counts)) - 1);
  for (int n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      std::vector<int32_t> x(n), count(n);
      for (int i = 0; i < n; ++i) {
        x[i] = in.word(kind);
        // Counts are drawn per element, so shifts in both directions and of very different sizes
        // fall within one vector.
        count[i] = counts[pick(in.rng)];
      }
      std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
      anr::shift_each(x.data(), count.data(), got.data(), n);
      portable::shift_each(x.data(), count.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "shift_each n=" << n << " kind " << kind;
    }
  }
}

TEST(AnrBinKernels, LogPowersEqualThePortableLoop) {
  Inputs in;
  std::uniform_int_distribution<int> bits(0, 31);
  for (int n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      // Besides the kinds, powers of every size, as the table's whole range shows only there.
      std::vector<int32_t> power(n + kSlack, kSentinel), prev = power;
      for (int i = 0; i < n; ++i) {
        // The shift comes before the cast, so the value can be negative only when the shift count
        // is 0.
        power[i] = kind == 0 ? static_cast<int32_t>(in.rng() >> bits(in.rng)) : in.word(kind);
        // Every third previous value is zero. Positions 0, 3, 6 and 9 fall in different places
        // within groups of four, so zero and nonzero neighbours mix.
        prev[i] = i % 3 == 0 ? 0 : in.word((kind + i) % kKinds);
      }
      // The previous powers are updated as well as read, so each side gets a copy and both copies
      // are compared afterwards.
      std::vector<int32_t> got_prev = prev, want_prev = prev;
      std::vector<int16_t> got(n + kSlack, 0x5A5A), want = got;
      anr::log_powers(power.data(), got_prev.data(), got.data(), n);
      portable::log_powers(power.data(), want_prev.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "log_powers n=" << n << " kind " << kind;
      ASSERT_EQ(got_prev, want_prev) << "log_powers n=" << n << " kind " << kind;
    }
  }
}

// Operands of every size and sign (zero and the extremes among them), and scales inside and
// past the range the vector form takes.
TEST(AnrBinKernels, DivisionsEqualThePortableLoop) {
  Inputs in;
  std::uniform_int_distribution<int> bits(0, 31);
  // Past 2^15 the scalar form's 16-bit count wraps.
  const int32_t scales[] = {kMin, -70000, -16385, -16384, -100, -40,   -31,   -1,    0,
                            6,    8,      15,     31,     40,   16384, 16385, 40000, kMax};
  for (int n : kCounts)
    for (int kind = 0; kind < kKinds; ++kind)
      for (const int32_t q : scales) {
        std::vector<int32_t> a(n), b(n);
        for (int i = 0; i < n; ++i) {
          const bool sized = kind == 0 || (kind == 4 && i % 2 == 0);
          // Here the cast comes before the shift, so the sign survives: 0x80000000 shifted by 4
          // gives -134217728, where shifting first would give 134217728.
          a[i] = sized ? static_cast<int32_t>(in.rng()) >> bits(in.rng) : in.word(kind);
          b[i] =
              sized ? static_cast<int32_t>(in.rng()) >> bits(in.rng) : in.word((kind + i) % kKinds);
        }
        std::vector<int32_t> got(n + kSlack, kSentinel), want = got;
        anr::divide_each(a.data(), b.data(), q, got.data(), n);
        portable::divide_each(a.data(), b.data(), q, want.data(), 0, n);
        ASSERT_EQ(got, want) << "divide_each n=" << n << " kind " << kind << " q " << q;
      }
}

}  // namespace
