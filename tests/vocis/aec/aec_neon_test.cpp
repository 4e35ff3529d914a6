// The vector forms of the complex-spectrum family against the portable loops, bit for bit, over
// random and extreme inputs and every count around the vector step; nothing past the rounded-up
// count is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vocis/aec/src_lib/src/neon/aec_neon_basic_op.h"

#ifdef VOCIS_NEON

namespace {

namespace portable = vocis::aec::portable;

constexpr int32_t kMax = 0x7FFFFFFF;
// Written as -kMax - 1 because the hex literal 0x80000000 has an unsigned type, so negating it
// would not give a signed minimum.
constexpr int32_t kMin = -kMax - 1;
constexpr int32_t kSentinel = 0x5A5A5A5A;
// Elements behind the count in each buffer. A stray write is noticed only if it lands within these
// eight, so a wider vector step would call for more slack.
constexpr int kSlack = 8;
const int32_t kCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 63, 64, 65, 66, 129, 257};

// One generator with a fixed seed serves a whole test, so a failure repeats exactly. Adding,
// removing or reordering a draw changes every later input of that test.
struct Inputs {
  std::mt19937 rng{11};
  // Full range, small, extremes mixed in, all one extreme.
  std::vector<int32_t> values(size_t n, int kind) {
    // pick indexes edges below, so its upper bound must stay one less than the number of entries
    // there.
    std::uniform_int_distribution<int32_t> full(kMin, kMax), small(-5, 5), pick(0, 5);
    const int32_t edges[] = {0, 1, -1, kMax, kMin, kMin + 1};
    std::vector<int32_t> v(n + kSlack, kSentinel);
    for (size_t i = 0; i < n; ++i) {
      // Kind 3 is the hardest case for sums of products: kMin * kMin is 2^62, and two of them add
      // up to 2^63, one more than a signed 64-bit value can hold.
      v[i] = kind == 0 ? full(rng) : kind == 1 ? small(rng) : kind == 2 ? edges[pick(rng)] : kMin;
    }
    return v;
  }
  std::vector<int16_t> exponents(size_t n, int kind) {
    // Kind 2 draws exponents from the whole 16-bit range, so shift counts derived from them can go
    // far past the word width; the other kinds stay between -20 and 70.
    std::uniform_int_distribution<int> usual(-20, 70), wild(-32768, 32767);
    std::vector<int16_t> v(n + kSlack, 0x5A5A);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(kind == 2 ? wild(rng) : usual(rng));
    return v;
  }
  std::vector<int16_t> alphas(size_t n) {
    std::uniform_int_distribution<int> a(0, 32767);
    std::vector<int16_t> v(n + kSlack, 0x5A5A);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(a(rng));
    return v;
  }
};

// With n = 5 and step 4 this gives (5 + 3) / 4 * 4 = 8; a count that is already a multiple stays
// as it is.
int32_t rounded_up(int32_t n, int32_t step) { return n <= 0 ? 0 : (n + step - 1) / step * step; }

// Runs `vector` (the library's entry, vector part and tail) and `reference` (the portable loop
// over the whole rounded-up count) on copies of the same state, which must then agree entirely,
// the slack past the count included.
template <class State, class Vector, class Reference>
void agree(const State& start, Vector vector, Reference reference, const char* what, int32_t n,
           int kind) {
  State got = start, want = start;
  vector(got);
  reference(want);
  // A fatal assertion in a helper leaves only the helper, so the caller's loops go on and report
  // further failing counts and kinds.
  ASSERT_TRUE(got == want) << what << " n=" << n << " kind " << kind;
}

TEST(AecNeon, ComplexProductsEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    const int32_t m = rounded_up(n, 2);
    for (int kind = 0; kind < 4; ++kind) {
      // Two words per bin: n = 3 gives m = 4 and 8 words before the slack. The shifted kind for b
      // mixes magnitudes, such as full range with small values, or edges with all kMin.
      const std::vector<int32_t> a = in.values(2 * m, kind), b = in.values(2 * m, (kind + 1) % 4);
      using Out = std::vector<int32_t>;
      // The output starts out random rather than zero, so a result that depends on its old content
      // is compared too, and a word left unwritten shows up.
      const Out out = in.values(2 * m, 0);
      agree(out, [&](Out& o) { vocis_aec_complex_mult(a.data(), b.data(), o.data(), n); },
            [&](Out& o) { portable::complex_mult(a.data(), b.data(), o.data(), 0, m); }, "mult", n,
            kind);
      agree(out, [&](Out& o) { vocis_aec_complex_mla(a.data(), b.data(), o.data(), n); },
            [&](Out& o) { portable::complex_mla(a.data(), b.data(), o.data(), 0, m); }, "mla", n,
            kind);
      agree(out, [&](Out& o) { vocis_aec_complex_conj_mult(a.data(), b.data(), o.data(), n); },
            [&](Out& o) { portable::complex_conj_mult(a.data(), b.data(), o.data(), 0, m); },
            "conj_mult", n, kind);
      using OutQ = std::pair<Out, std::vector<int16_t>>;
      const OutQ outq{out, in.exponents(2 * m, 0)};
      for (int32_t q_in : {-7, 0, 15, 31}) {
        agree(outq,
              [&](OutQ& o) {
                vocis_aec_complex_conj_mult_q(a.data(), b.data(), o.first.data(), o.second.data(),
                                              q_in, n);
              },
              [&](OutQ& o) {
                portable::complex_conj_mult_q(a.data(), b.data(), o.first.data(), o.second.data(),
                                              q_in, 0, m);
              },
              "conj_mult_q", n, kind);
      }
    }
  }
}

TEST(AecNeon, EnergiesAndSmoothingEqualThePortableLoops) {
  Inputs in;
  for (int32_t n : kCounts) {
    // Two roundings are needed because the cross-spectrum smoothing is compared in steps of 2 and
    // the rest in steps of 4: n = 5 gives m2 = 6 but m4 = 8. Since m2 never exceeds m4, buffers
    // sized by m4 serve both.
    const int32_t m4 = rounded_up(n, 4), m2 = rounded_up(n, 2);
    for (int kind = 0; kind < 4; ++kind) {
      const std::vector<int32_t> x = in.values(2 * m4, kind), fresh = in.values(m4, kind);
      // alpha[0] and alpha[1] are read below even when n is 0; the slack makes that valid, since
      // the vector then still holds eight sentinel values.
      const std::vector<int16_t> q_fresh = in.exponents(m4, kind), alpha = in.alphas(m4);
      using Acc = std::pair<std::vector<int32_t>, std::vector<int16_t>>;
      const Acc acc{in.values(2 * m4, (kind + 2) % 4), in.exponents(2 * m4, kind)};
      for (int32_t q_in : {-3, 0, 20}) {
        agree(acc,
              [&](Acc& s) { vocis_aec_complex_energy_f(x.data(), s.first.data(), q_in, s.second.data(), n); },
              [&](Acc& s) {
                portable::complex_energy_f(x.data(), s.first.data(), q_in, s.second.data(), 0, m4);
              },
              "energy_f", n, kind);
        agree(acc,
              [&](Acc& s) {
                vocis_aec_complex_energy_smooth_f(x.data(), s.first.data(), q_in, s.second.data(),
                                                  alpha[0], n);
              },
              [&](Acc& s) {
                portable::complex_energy_smooth_f(x.data(), s.first.data(), q_in, s.second.data(),
                                                  alpha[0], 0, m4);
              },
              "energy_smooth_f", n, kind);
        // Drawn inside the loop, so each q_in meets a new b, while x and the starting state stay
        // the same.
        const std::vector<int32_t> b = in.values(2 * m2, (kind + 1) % 4);
        agree(acc,
              [&](Acc& s) {
                vocis_aec_complex_conj_mult_smooth_q(x.data(), b.data(), s.first.data(), q_in,
                                                     s.second.data(), alpha[1], n);
              },
              [&](Acc& s) {
                portable::complex_conj_mult_smooth_q(x.data(), b.data(), s.first.data(), q_in,
                                                     s.second.data(), alpha[1], 0, m2);
              },
              "conj_mult_smooth_q", n, kind);
      }
      agree(acc,
            [&](Acc& s) {
              vocis_aec_smooth_dg_f(fresh.data(), s.first.data(), q_fresh.data(), s.second.data(),
                                    alpha.data(), n);
            },
            [&](Acc& s) {
              portable::smooth_dg_f(fresh.data(), s.first.data(), q_fresh.data(), s.second.data(),
                                    alpha.data(), 0, m4);
            },
            "smooth_dg_f", n, kind);
      // Both ends of the non-negative range, and 29490 / 32768, which is about 0.9.
      for (int16_t a : {int16_t{0}, int16_t{29490}, int16_t{32767}}) {
        agree(acc,
              [&](Acc& s) {
                vocis_aec_smooth_f(fresh.data(), s.first.data(), q_fresh.data(), s.second.data(), a, n);
              },
              [&](Acc& s) {
                portable::smooth_f(fresh.data(), s.first.data(), q_fresh.data(), s.second.data(), a,
                                   0, m4);
              },
              "smooth_f", n, kind);
      }
    }
  }
}

}  // namespace

#endif  // VOCIS_NEON
