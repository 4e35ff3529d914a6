// The vector forms of the echo canceller's real-word and spectrum-power loops against the portable
// loops, bit for bit, over random and extreme inputs, shift counts past the word and every count
// around the vector step; nothing past the count is touched.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"

#ifdef VOCIS_NEON

namespace {

namespace portable = vocis::aec::portable;
namespace neon = vocis::aec::neon;

constexpr int32_t kMax = 0x7FFFFFFF;
// Built by subtraction because 2147483648 does not fit a 32-bit int, so its negation cannot be
// written as an int literal.
constexpr int32_t kMin = -kMax - 1;
// Fills the words past the count. The comparisons take in whole vectors, so a store beyond n
// breaks equality even when the first n results agree.
constexpr int32_t kSentinel = 0x5A5A5A5A;
// Room for two vectors of four words or one of eight shorts, so a whole vector step that starts at
// n still lands inside the buffer and is seen.
constexpr int kSlack = 8;
// Counts below, at and just past four and eight, then longer ones with and without a remainder: 65
// and 129 leave one element to the portable tail, 63 leaves three, 260 leaves none in steps of
// four.
const int32_t kCounts[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 63, 64, 65, 129, 258, 260};
constexpr int kKinds = 5;

// One generator feeds all inputs of a test, so the data depend on the order of the calls: an added
// or moved draw changes the inputs of everything after it. Each test starts a new Inputs with the
// same seed.
struct Inputs {
  std::mt19937 rng{23};
  // Full range, small, extremes mixed in, all one extreme, powers of two and their neighbours.
  std::vector<int32_t> words(size_t n, int kind) {
    std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-5, 5), pick(0, 5), bit(0, 30);
    // kMin has no positive counterpart in 32 bits, so its negation or absolute value is where
    // wrapping and saturating forms part; kMin + 1 is the neighbour that can still be negated.
    const int32_t edges[] = {0, 1, -1, kMax, kMin, kMin + 1};
    std::vector<int32_t> v(n + kSlack, kSentinel);
    for (size_t i = 0; i < n; ++i) {
      const int32_t p = int32_t{1} << bit(rng);
      v[i] = kind == 0   ? full(rng)
             : kind == 1 ? small(rng)
             : kind == 2 ? edges[pick(rng)]
             : kind == 3 ? kMin
                         : p + small(rng) % 2 - (pick(rng) > 2 ? 2 * p : 0);
    }
    return v;
  }
  std::vector<int16_t> shorts(size_t n, int kind) {
    std::uniform_int_distribution<int> full(-32768, 32767), pick(0, 3);
    // The product -32768 * -32768 is 2^30, and doubling it no longer fits 32 bits, which makes
    // this pair the corner case of fixed-point multiplication.
    const int16_t edges[] = {0, 32767, -32768, 1};
    std::vector<int16_t> v(n + kSlack, 0x5A5A);
    for (size_t i = 0; i < n; ++i)
      v[i] = static_cast<int16_t>(kind == 2 || kind == 3 ? edges[pick(rng)] : full(rng));
    return v;
  }
  std::vector<int32_t> exponents(size_t n) {
    // Two such exponents can lie 100 apart, so shifts derived from their difference run past both
    // 31 and 63, where a plain C++ shift is undefined.
    std::uniform_int_distribution<int> e(-40, 60);
    std::vector<int32_t> v(n + kSlack, kSentinel);
    for (size_t i = 0; i < n; ++i) v[i] = e(rng);
    return v;
  }
};

using Words = std::vector<int32_t>;

// The library form: the vector part, then the portable loop from where it stopped.
template <class Vector, class Tail>
void split(Vector vector, Tail tail) {
  // The vector part runs first, as the argument, and the count it returns is the index at which
  // the tail goes on. A return of 0 leaves all the work to the portable loop, so equality alone
  // doesn't show how much the vector form did.
  tail(vector());
}

TEST(AecNeonReal, WordShiftsAndHeadroomEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Words v = in.words(n, kind), t = in.words(n, (kind + 1) % kKinds);
      for (int32_t h0 : {31, 5, 0}) {
        // The vector part works on a copy, whose value then enters the portable loop at done; the
        // expected side starts from h0 and runs over all n words.
        int32_t h = h0;
        const int32_t done = neon::headroom(v.data(), n, h);
        EXPECT_EQ(portable::headroom(v.data(), h, done, n), portable::headroom(v.data(), h0, 0, n))
            << "n=" << n << " kind " << kind;
      }
      // Both directions, with the counts around 31 and 32 and well past them: the two forms have
      // to agree where the language gives a 32-bit shift no meaning.
      for (int32_t shift : {-40, -32, -31, -30, -9, -1, 0, 1, 7, 27, 30, 31, 32, 33, 40}) {
        Words got = v, want = v;
        split([&] { return neon::shift_wrap(got.data(), shift, n); },
              [&](int32_t from) { portable::shift_wrap(got.data(), shift, from, n); });
        portable::shift_wrap(want.data(), shift, 0, n);
        ASSERT_EQ(got, want) << "shift_wrap n=" << n << " kind " << kind << " shift " << shift;
        // The accumulator is of another kind than the addend, so extremes meet other values: with
        // kind 2 the edge values are added to words that are all kMin.
        got = t, want = t;
        split([&] { return neon::add_shifted_sat(got.data(), v.data(), shift, n); },
              [&](int32_t from) { portable::add_shifted_sat(got.data(), v.data(), shift, from, n); });
        portable::add_shifted_sat(want.data(), v.data(), shift, 0, n);
        ASSERT_EQ(got, want) << "add_shifted_sat n=" << n << " kind " << kind << " shift " << shift;
      }
    }
  }
}

TEST(AecNeonReal, TheConjugateMirrorEqualsThePortableLoop) {
  Inputs in;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Words pairs = in.words(2 * n, kind);
      Words got = pairs, want = pairs;
      // The portable loop starts at index 1, so the vector form is given n / 2 - 1 elements and
      // its count is moved up by one: for n = 8 that is three elements, indices 1 to 3. For n = 0
      // and 1 the count passed is -1, which the vector form has to take as nothing to do.
      split([&] { return 1 + neon::mirror_conj(got.data(), n, n / 2 - 1); },
            [&](int32_t from) { portable::mirror_conj(got.data(), n, from, n / 2); });
      portable::mirror_conj(want.data(), n, 1, n / 2);
      ASSERT_EQ(got, want) << "mirror_conj n=" << n << " kind " << kind;
    }
  }
}

TEST(AecNeonReal, CopiesAndClearsEqualThePortableLoops) {
  Inputs in;
  std::vector<int32_t> counts(std::begin(kCounts), std::end(kCounts));
  // Adds the counts around 16 and 32 words, where a loop that moves several vectors at a time
  // would change over to its remainder.
  counts.insert(counts.end(), {2, 15, 16, 17, 18, 31, 32, 33, 66, 130});
  for (int32_t n : counts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Words from = in.words(n, kind);
      // The destination starts with words of another kind than the source, so a word that was not
      // copied stands out. Both destinations start equal, slack included.
      Words got = in.words(n, (kind + 2) % kKinds), want = got;
      split([&] { return neon::copy_words(from.data(), got.data(), n); },
            [&](int32_t done) { portable::copy_words(from.data(), got.data(), done, n); });
      portable::copy_words(from.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "copy_words n=" << n << " kind " << kind;

      // Clearing runs in place on the source words; the sentinels after them must survive, or the
      // comparison fails.
      got = want = from;
      split([&] { return neon::zero_words(got.data(), n); },
            [&](int32_t done) { portable::zero_words(got.data(), done, n); });
      portable::zero_words(want.data(), 0, n);
      ASSERT_EQ(got, want) << "zero_words n=" << n << " kind " << kind;
    }
  }
}

TEST(AecNeonReal, WindowsEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      // Samples and window come from neighbouring kinds. For kind 2 both are drawn from the edge
      // values, so -32768 meets -32768 and the product of 2^30 is tested at each s.
      const std::vector<int16_t> x16 = in.shorts(n, kind), w = in.shorts(n, (kind + 1) % kKinds);
      const Words x = in.words(n, kind), start = in.words(n, 0);
      for (int32_t s : {0, 1, 4, 15}) {
        Words got = start, want = start;
        split([&] { return neon::window16(x16.data(), w.data(), got.data(), s, n); },
              [&](int32_t from) { portable::window16(x16.data(), w.data(), got.data(), s, from, n); });
        portable::window16(x16.data(), w.data(), want.data(), s, 0, n);
        ASSERT_EQ(got, want) << "window16 n=" << n << " kind " << kind << " s " << s;
      }
      Words got = start, want = start;
      split([&] { return neon::window32(x.data(), w.data(), got.data(), n); },
            [&](int32_t from) { portable::window32(x.data(), w.data(), got.data(), from, n); });
      portable::window32(x.data(), w.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "window32 n=" << n << " kind " << kind;
      // The counts go past 63 on both sides, since a 64-bit shift has no meaning in C++ from 64
      // on; both forms must settle such counts in the same way.
      for (int32_t shift : {-70, -63, -40, -16, -1, 0, 1, 9, 17, 31, 40, 63, 64}) {
        got = want = start;
        split([&] { return neon::scale_window_shifted(x.data(), w.data(), got.data(), shift, n); },
              [&](int32_t from) {
                portable::scale_window_shifted(x.data(), w.data(), got.data(), shift, from, n);
              });
        portable::scale_window_shifted(x.data(), w.data(), want.data(), shift, 0, n);
        ASSERT_EQ(got, want) << "scale_window_shifted n=" << n << " kind " << kind << " shift "
                             << shift;
      }
      // Works in place, on inputs that hold zeros, negative words and kMin in some kinds, and
      // words already above one in others.
      got = want = x;
      split([&] { return neon::floor_at_one(got.data(), n); },
            [&](int32_t from) { portable::floor_at_one(got.data(), from, n); });
      portable::floor_at_one(want.data(), 0, n);
      ASSERT_EQ(got, want) << "floor_at_one n=" << n << " kind " << kind;
    }
  }
}

TEST(AecNeonReal, SpectrumPowersEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Words x = in.words(2 * n, kind), q_in = in.exponents(2 * n);
      for (int32_t input_shift : {0, 2, 4, 9, 12}) {
        Words got_m = in.words(n, 0), want_m = got_m;
        std::vector<int16_t> got_q = in.shorts(n, 0), want_q = got_q;
        // The storing pass comes first. The second passes null for both outputs and wants only the
        // sum, and the arrays compared after it must still be equal, with the results of the first
        // pass in them.
        for (bool store : {true, false}) {
          // A start other than zero shows that the vector part adds to the sum it is given. Its
          // total then enters the portable loop, which returns the final one, so both sides must
          // carry the same 17.
          int64_t got_sum = 17;
          const int32_t done =
              neon::block_power(x.data(), store ? got_m.data() : nullptr,
                                store ? got_q.data() : nullptr, input_shift, got_sum, n);
          got_sum = portable::block_power(x.data(), store ? got_m.data() : nullptr,
                                          store ? got_q.data() : nullptr, input_shift, got_sum,
                                          done, n);
          const int64_t want_sum =
              portable::block_power(x.data(), store ? want_m.data() : nullptr,
                                    store ? want_q.data() : nullptr, input_shift, 17, 0, n);
          ASSERT_EQ(got_sum, want_sum) << "block_power n=" << n << " kind " << kind;
          ASSERT_EQ(got_m, want_m) << "block_power n=" << n << " kind " << kind;
          ASSERT_EQ(got_q, want_q) << "block_power n=" << n << " kind " << kind;
        }
        Words start = in.words(n, kind == 0 ? 1 : 0);
        // Turns the random start into energies from 0 to 2^30 and leaves the sentinels alone.
        // Halving before the sign change matters: kMin becomes -(-2^30) = 2^30, while -kMin itself
        // would overflow.
        for (auto& v : start) v = v == kSentinel ? v : (v < 0 ? -(v / 2) : v / 2);
        Words got = start, want = start;
        split([&] { return neon::far_energy(x.data(), got.data(), input_shift, n); },
              [&](int32_t from) { portable::far_energy(x.data(), got.data(), input_shift, from, n); });
        portable::far_energy(x.data(), want.data(), input_shift, 0, n);
        ASSERT_EQ(got, want) << "far_energy n=" << n << " kind " << kind;
      }
      // Mantissas and exponents of the result start from the same random words on both sides, so
      // an element that only one form writes makes the pair unequal.
      Words got = in.words(n, 0), want = got, got_q = got, want_q = got;
      split([&] { return neon::energy_dq_f(x.data(), q_in.data(), got.data(), got_q.data(), n); },
            [&](int32_t from) {
              portable::energy_dq_f(x.data(), q_in.data(), got.data(), got_q.data(), from, n);
            });
      portable::energy_dq_f(x.data(), q_in.data(), want.data(), want_q.data(), 0, n);
      ASSERT_EQ(got, want) << "energy_dq_f n=" << n << " kind " << kind;
      ASSERT_EQ(got_q, want_q) << "energy_dq_f n=" << n << " kind " << kind;
    }
  }
}

TEST(AecNeonReal, GradientStepsEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      // The spectrum holds two words for each bin, while mi and qi hold one: the vector form has
      // to apply each factor to both words of its pair.
      const Words x = in.words(2 * n, kind), mi = in.words(n, (kind + 1) % kKinds);
      const Words qi = in.exponents(n), q = in.exponents(2 * n);
      Words gm = in.words(2 * n, 0), gq = gm, want_m = gm, want_q = gm;
      split([&] { return neon::gradient_parts(x.data(), mi.data(), qi.data(), gm.data(), gq.data(), n); },
            [&](int32_t from) {
              portable::gradient_parts(x.data(), mi.data(), qi.data(), gm.data(), gq.data(), from, n);
            });
      portable::gradient_parts(x.data(), mi.data(), qi.data(), want_m.data(), want_q.data(), 0, n);
      ASSERT_EQ(gm, want_m) << "gradient_parts n=" << n << " kind " << kind;
      ASSERT_EQ(gq, want_q) << "gradient_parts n=" << n << " kind " << kind;

      Words got = x, want = x;
      split([&] { return neon::scale_parts_f(got.data(), mi.data(), n); },
            [&](int32_t from) { portable::scale_parts_f(got.data(), mi.data(), from, n); });
      portable::scale_parts_f(want.data(), mi.data(), 0, n);
      ASSERT_EQ(got, want) << "scale_parts_f n=" << n << " kind " << kind;

      // The drawn exponents lie between -40 and 60. A start of 100 is above them all, so the data
      // can decide the result; -5 lies within them, so the start itself may remain the least.
      for (int32_t q_min : {100, -5}) {
        int32_t least = q_min;
        const int32_t done = neon::nonzero_min_exponent(x.data(), q.data(), 2 * n, least);
        EXPECT_EQ(portable::nonzero_min_exponent(x.data(), q.data(), least, done, 2 * n),
                  portable::nonzero_min_exponent(x.data(), q.data(), q_min, 0, 2 * n))
            << "nonzero_min_exponent n=" << n << " kind " << kind;
      }
      for (int32_t q0 : {-40, 0, 20, 70}) {
        got = want = mi;
        split([&] { return neon::align_exponents(x.data(), q.data(), q0, got.data(), 2 * n); },
              [&](int32_t from) {
                portable::align_exponents(x.data(), q.data(), q0, got.data(), from, 2 * n);
              });
        portable::align_exponents(x.data(), q.data(), q0, want.data(), 0, 2 * n);
        ASSERT_EQ(got, want) << "align_exponents n=" << n << " kind " << kind << " q0 " << q0;
      }
    }
  }
}

TEST(AecNeonReal, BlockLoopsEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int16_t> x16 = in.shorts(n, kind);
      const Words x = in.words(n, kind), start = in.words(n, (kind + 2) % kKinds);
      // 16 is the largest left shift at which each short still fits a 32-bit word, as -32768 *
      // 2^16 = -2^31; the counts beyond it reach the saturation and the word length.
      for (int32_t shift : {0, 1, 3, 15, 16, 30, 31, 32, 40}) {
        Words got = start, want = start;
        split([&] { return neon::widen_sat(x16.data(), got.data(), shift, n); },
              [&](int32_t from) { portable::widen_sat(x16.data(), got.data(), shift, from, n); });
        portable::widen_sat(x16.data(), want.data(), shift, 0, n);
        ASSERT_EQ(got, want) << "widen_sat n=" << n << " kind " << kind << " shift " << shift;
      }
      for (int32_t y_shift : {-40, -31, -3, 0, 4, 12, 31, 33}) {
        for (int32_t d_shift : {0, 4, 17, 31, 35}) {
          using Block = std::vector<Words>;
          // Four buffers, the second of them holding x of the current kind and the rest random.
          // All four are compared as one block, so a changed input is caught as well as a wrong
          // output.
          const Block first{in.words(n, 0), x, in.words(n, 0), in.words(n, 0)};
          Block got = first, want = first;
          split([&] {
                  return neon::echo_error(got[0].data(), got[1].data(), x16.data(), got[2].data(),
                                          got[3].data(), y_shift, d_shift, n);
                },
                [&](int32_t from) {
                  portable::echo_error(got[0].data(), got[1].data(), x16.data(), got[2].data(),
                                       got[3].data(), y_shift, d_shift, from, n);
                });
          portable::echo_error(want[0].data(), want[1].data(), x16.data(), want[2].data(),
                               want[3].data(), y_shift, d_shift, 0, n);
          ASSERT_EQ(got, want) << "echo_error n=" << n << " kind " << kind << " shifts "
                               << y_shift << " " << d_shift;
        }
      }
      // The output is 16 bits wide and starts random, while both inputs are words up to the full
      // 32-bit range, so the narrowing meets values far outside a short.
      std::vector<int16_t> got = in.shorts(n, 0), want = got;
      split([&] { return neon::overlap_add(x.data(), start.data(), got.data(), n); },
            [&](int32_t from) { portable::overlap_add(x.data(), start.data(), got.data(), from, n); });
      portable::overlap_add(x.data(), start.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "overlap_add n=" << n << " kind " << kind;
    }
  }
}

TEST(AecNeonReal, SuppressorGainsEqualThePortableLoops) {
  Inputs in;
  // Weights are kept at zero or above, unlike the gains, which cover the whole signed range.
  std::uniform_int_distribution<int> weight(0, 32767);
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      using Gains = std::vector<int16_t>;
      const Gains start = in.shorts(n, kind), other = in.shorts(n, (kind + 1) % kKinds);
      Gains w = in.shorts(n, (kind + 2) % kKinds);
      // Only the first n are replaced, so the slack keeps its sentinel. Kind 2 alternates the two
      // extreme weights: element 0 gets 0, element 1 gets 32767, and one vector holds both.
      for (int32_t k = 0; k < n; ++k) w[k] = static_cast<int16_t>(kind == 2 ? 32767 * (k % 2) : weight(in.rng));
      for (int16_t level : {int16_t{-32768}, int16_t{0}, int16_t{9000}, int16_t{32767}}) {
        Gains got = start, want = start;
        split([&] { return neon::weigh_gains(got.data(), level, w.data(), n); },
              [&](int32_t from) { portable::weigh_gains(got.data(), level, w.data(), from, n); });
        portable::weigh_gains(want.data(), level, w.data(), 0, n);
        ASSERT_EQ(got, want) << "weigh_gains n=" << n << " kind " << kind << " level " << level;
      }
      Gains got = in.shorts(n, 0), want = got;
      split([&] { return neon::over_drive_gains(start.data(), other.data(), got.data(), n); },
            [&](int32_t from) {
              portable::over_drive_gains(start.data(), other.data(), got.data(), from, n);
            });
      portable::over_drive_gains(start.data(), other.data(), want.data(), 0, n);
      ASSERT_EQ(got, want) << "over_drive_gains n=" << n << " kind " << kind;
      got = want = start;
      split([&] { return neon::min_gains(got.data(), other.data(), n); },
            [&](int32_t from) { portable::min_gains(got.data(), other.data(), from, n); });
      portable::min_gains(want.data(), other.data(), 0, n);
      ASSERT_EQ(got, want) << "min_gains n=" << n << " kind " << kind;
      // Each gain serves the two words of one pair, hence 2 * n words for n gains; the update is
      // in place.
      Words pairs = in.words(2 * n, kind), expect = pairs;
      split([&] { return neon::apply_gain_f(pairs.data(), start.data(), n); },
            [&](int32_t from) { portable::apply_gain_f(pairs.data(), start.data(), from, n); });
      portable::apply_gain_f(expect.data(), start.data(), 0, n);
      ASSERT_EQ(pairs, expect) << "apply_gain_f n=" << n << " kind " << kind;
    }
  }
}

TEST(AecNeonReal, CoherenceAndPowerSumsEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int16_t> q16 = in.shorts(n, kind), cde = in.shorts(n, (kind + 1) % kKinds);
      // 32767 is the highest a short can hold, so nothing in the data lies above that start;
      // -40000 is below the range of a short, so no element can go under it.
      for (int32_t q_min : {32767, 12, -40000}) {
        int32_t least = q_min;
        const int32_t done = neon::least_exponent(q16.data(), n, least);
        EXPECT_EQ(portable::least_exponent(q16.data(), least, done, n),
                  portable::least_exponent(q16.data(), q_min, 0, n))
            << "least_exponent n=" << n << " kind " << kind;
      }
      const Words m = in.words(n, kind);
      std::vector<int16_t> q(n + kSlack);
      std::uniform_int_distribution<int> above(0, 45);
      for (int32_t q0 : {-30, 0, 25}) {
        // Keeps each exponent at or above q0, so the distance q - q0 runs from 0 to 45 and is not
        // negative, yet still passes the 31 places of a word.
        for (int32_t k = 0; k < n; ++k) q[k] = static_cast<int16_t>(q0 + above(in.rng));
        int64_t sum = -5;
        const int32_t done = neon::aligned_sum(m.data(), q.data(), q0, sum, n);
        EXPECT_EQ(portable::aligned_sum(m.data(), q.data(), q0, sum, done, n),
                  portable::aligned_sum(m.data(), q.data(), q0, -5, 0, n))
            << "aligned_sum n=" << n << " kind " << kind;
      }
      std::vector<int16_t> cxd = in.shorts(n, kind), gain = in.shorts(n, 0);
      // The loop has two results, cxd updated in place and gain, so the expected side needs its
      // own copy of both; cde is only read and can be shared.
      std::vector<int16_t> want_cxd = cxd, want_gain = gain;
      split([&] { return neon::coherence_gains(cde.data(), cxd.data(), gain.data(), n); },
            [&](int32_t from) {
              portable::coherence_gains(cde.data(), cxd.data(), gain.data(), from, n);
            });
      portable::coherence_gains(cde.data(), want_cxd.data(), want_gain.data(), 0, n);
      ASSERT_EQ(cxd, want_cxd) << "coherence_gains n=" << n << " kind " << kind;
      ASSERT_EQ(gain, want_gain) << "coherence_gains n=" << n << " kind " << kind;
    }
  }
}

// The values of mantissas at exponents mostly in the range the vector form takes, at its edges,
// and with one exponent past them, which leaves the whole count to the portable loop.
template <class Value, class Bits, class Vector, class Portable>
void check_values_of(Inputs& in, const char* name, std::vector<int16_t> inner,
                     std::vector<int16_t> outer, Vector vector, Portable portable_loop) {
  std::uniform_int_distribution<int> mid(-40, 60);
  std::uniform_int_distribution<size_t> pick_inner(0, inner.size() - 1);
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Words m = in.words(n, kind);
      for (bool outside : {false, true}) {
        std::vector<int16_t> q(n + kSlack, 0x5A5A);
        for (int32_t k = 0; k < n; ++k)
          q[k] = kind == 2 ? inner[pick_inner(in.rng)] : static_cast<int16_t>(mid(in.rng));
        // One exponent out of range in the middle. From n = 4 on, index n / 2 lies within the part
        // the vector form would handle: for n = 9 it is index 4 of the first 8. The count also
        // picks which outer value is used, and between them the counts reach all four.
        if (outside && n > 0) q[n / 2] = outer[n % outer.size()];
        std::vector<Value> got(n + kSlack, Value{7}), want = got;
        const int32_t done = vector(m.data(), q.data(), got.data(), n);
        // The vector form has to take the full multiple of four, 128 of 129, or nothing at all
        // once an exponent lies outside, even if the groups before it were fine.
        EXPECT_EQ(done, outside && n > 0 ? 0 : n / 4 * 4) << name << " n=" << n;
        portable_loop(m.data(), q.data(), got.data(), done, n);
        portable_loop(m.data(), q.data(), want.data(), 0, n);
        // Compares bits, so that 0.0 and -0.0 count as different, and goes on through the slack,
        // which must still hold 7.
        for (int32_t k = 0; k < n + kSlack; ++k)
          ASSERT_EQ(std::bit_cast<Bits>(got[k]), std::bit_cast<Bits>(want[k]))
              << name << " n=" << n << " kind " << kind << " at " << k << " m " << m[k] << " q "
              << q[k];
      }
    }
  }
}

TEST(AecNeonReal, ValuesOfMantissasEqualThePortableLoopAndLeaveOutsideExponentsToIt) {
  Inputs in;
  // These are the exponents for which 2^-q is a normal float: -127 gives 2^127 and 126 gives
  // 2^-126. One step further on either side the factor overflows or becomes denormal.
  check_values_of<float, uint32_t>(in, "values_of", {-127, -126, 0, 1, 125, 126},
                                   {-32768, -128, 127, 32767}, neon::values_of,
                                   portable::values_of);
  // The lower edge is set by the product: -2^31 at -992 gives -2^1023, still finite, while at -993
  // it would reach -2^1024 and overflow. At the upper edge 2^-1022 is the smallest normal double.
  check_values_of<double, uint64_t>(in, "doubles_of", {-992, -991, 0, 1, 1021, 1022},
                                    {-32768, -993, 1023, 32767}, neon::doubles_of,
                                    portable::doubles_of);
}

TEST(AecNeonReal, StoredValuesEqualThePortableLoopAndLeaveDenormalsAndInfinityToIt) {
  std::mt19937 rng(29);
  const uint32_t edges[] = {0u,          0x80000000u, 1u,          0x7FFFFFu,    0x800000u,
                            0x7F7FFFFFu, 0x7F800000u, 0x7F800001u, 0xFF800000u, 0xFFC00000u,
                            0x80000001u, 0x3F800000u, 0xBF800000u};
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<float> v(n + kSlack);
      for (int32_t k = 0; k < n; ++k) {
        // For kind 1 the sum runs from 0x800000 to 0x7F7FFFFF, that is from FLT_MIN to FLT_MAX,
        // and the sign bit is taken over from r; no zero, denormal, infinity or NaN can come out.
        const uint32_t r = static_cast<uint32_t>(rng());
        // Random words (denormals among them), then only normal and non-positive values, then
        // the edges.
        const uint32_t b = kind == 0   ? r
                           : kind == 1 ? (r & 0x80000000u) | (0x800000u + r % 0x7F000000u)
                                       : edges[r % std::size(edges)];
        v[k] = std::bit_cast<float>(b);
      }
      Words m(n + kSlack, kSentinel), want_m = m;
      std::vector<int16_t> q(n + kSlack, 0x5A5A), want_q = q;
      const int32_t done = neon::store_values(v.data(), m.data(), q.data(), n);
      // Only these inputs promise a full vector run. With the other kinds the vector form may stop
      // early, and the portable loop below has to finish from whatever count it returned.
      if (kind == 1) {
        EXPECT_EQ(done, n / 4 * 4) << "n=" << n;
      }
      portable::store_values(v.data(), m.data(), q.data(), done, n);
      portable::store_values(v.data(), want_m.data(), want_q.data(), 0, n);
      ASSERT_EQ(m, want_m) << "store_values n=" << n << " kind " << kind;
      ASSERT_EQ(q, want_q) << "store_values n=" << n << " kind " << kind;
    }
  }
}

}  // namespace

#endif  // VOCIS_NEON
