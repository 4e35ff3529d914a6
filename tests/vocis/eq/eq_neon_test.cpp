// The equaliser's vector loops against the portable ones, bit for bit, over random and extreme
// inputs, the shift counts past both ends, and every count around the vector steps; nothing past
// the count is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/vocis/common/vector_inputs.h"
#include "vocis/eq/src_lib/src/neon/eq_neon_basic_op.h"

namespace {

namespace eq = vocis::eq;
namespace portable = vocis::eq::portable;

using namespace vector_inputs;

// Values on both sides of 4, 8, 16, 64 and 256 make leftover elements run as well as whole blocks;
// 257 is also the bin count N/2 + 1 of a 512-point transform.
const int32_t kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 256, 257, 258};
// Both signs, with values on each side of 31 and 32, where a plain 32-bit shift stops being
// defined in C++.
const int32_t kShifts[] = {-40, -33, -32, -31, -30, -17, -1, 0, 1, 2, 9, 30, 31, 32, 33, 40};

// Reads the words as interleaved re, im pairs; 2n words give n values.
std::vector<vocis_fft_sc32> complexes(const std::vector<int32_t>& x) {
  std::vector<vocis_fft_sc32> c(x.size() / 2);
  for (size_t i = 0; i < c.size(); ++i) c[i] = {x[2 * i], x[2 * i + 1]};
  return c;
}

// A failed ASSERT leaves just this helper, so the calling test goes on to its next case. The
// message gives the count, the input kind, the shift and the index needed to repeat the failure.
void expect_same(const std::vector<vocis_fft_sc32>& a, const std::vector<vocis_fft_sc32>& b,
                 const char* what, int32_t n, int kind, int32_t s) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_TRUE(a[i].re == b[i].re && a[i].im == b[i].im)
        << what << " " << n << " " << kind << " " << s << " at " << i;
}

}  // namespace

TEST(EqNeon, TransformScalingEqualsThePortableLoops) {
  Inputs in{7};
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int32_t> x = in.words(2 * n, kind);
      // The portable loops take a range where the vector ones take a count; 0 to n covers the same
      // elements.
      ASSERT_EQ(eq::peak32(x.data(), n), portable::peak32(x.data(), 0, 0, n)) << n << " " << kind;
      for (int32_t s : kShifts) {
        // Both outputs start with the same filler and are kSlack longer than n. The whole buffers
        // are compared, so a write past n shows up as a lost 9.
        std::vector<vocis_fft_sc32> wa(n + kSlack, {9, 9}), wb = wa;
        eq::widen(x.data(), wa.data(), s, n);
        portable::widen(x.data(), wb.data(), s, 0, n);
        expect_same(wa, wb, "widen", n, kind, s);

        std::vector<vocis_fft_sc32> pa(n + kSlack, {9, 9}), pb = pa;
        eq::shift_pairs(x.data(), pa.data(), s, n);
        portable::shift_pairs(x.data(), pb.data(), s, 0, n);
        expect_same(pa, pb, "shift_pairs", n, kind, s);

        const std::vector<vocis_fft_sc32> c = complexes(x);
        std::vector<int32_t> ra(n + kSlack, 3), rb = ra;
        eq::real_parts(c.data(), ra.data(), s, n);
        portable::real_parts(c.data(), rb.data(), s, 0, n);
        ASSERT_EQ(ra, rb) << "real_parts " << n << " " << kind << " " << s;
      }
    }
  }
}

TEST(EqNeon, MirrorEqualsThePortableLoop) {
  Inputs in{7};
  for (int32_t n : {0, 2, 4, 6, 8, 10, 16, 34, 256, 512}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      std::vector<vocis_fft_sc32> a = complexes(in.words(2 * (n + kSlack), kind)), b = a;
      eq::mirror_conj(a.data(), n);
      // The range leaves out bins 0 and n / 2, which are their own mirror images. For n = 8 it
      // covers bins 1 to 3, whose partners are 7 to 5; for n = 0 or 2 it is empty.
      portable::mirror_conj(b.data(), n, 1, n / 2);
      expect_same(a, b, "mirror_conj", n, kind, 0);
    }
  }
}

TEST(EqNeon, BinGainsAndEnergyEqualThePortableLoops) {
  Inputs in{7};
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int32_t> x = in.words(2 * n, kind);
      // One gain serves a re, im pair, so n gains go with 2n words. Taking the next input kind for
      // the gains pairs extreme words with differently shaped gains.
      const std::vector<int16_t> g = in.halves(n, (kind + 1) % kKinds);
      // The scaling works in place, so each version gets its own copy.
      std::vector<int32_t> a = x, b = x;
      eq::scale_bins(a.data(), g.data(), n);
      portable::scale_bins(b.data(), g.data(), 0, n);
      ASSERT_EQ(a, b) << "scale_bins " << n << " " << kind;
      // This count is in words, not bins, so n may be odd and end in the middle of a pair.
      for (int32_t words : {n, 2 * n})
        ASSERT_EQ(eq::sum_squares(x.data(), words), portable::sum_squares(x.data(), 0, 0, words))
            << "sum_squares " << words << " " << kind;
    }
  }
}

TEST(EqNeon, OverlapSumsAndTheOutputNarrowingEqualThePortableLoops) {
  Inputs in{7};
  for (int32_t n : kCounts) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::vector<int32_t> a = in.words(n, kind), b = in.words(n, (kind + 1) % kKinds),
                                 c = in.words(n, (kind + 2) % kKinds);
      // The frame steps use shifts 0 (bare overlap-add) and 5 (filtered path).
      for (int32_t s : {0, 1, 5, 31}) {
        std::vector<int32_t> got(n + kSlack, 4), want = got;
        eq::add_shift(a.data(), b.data(), got.data(), s, n);
        portable::add_shift(a.data(), b.data(), want.data(), s, 0, n);
        ASSERT_EQ(got, want) << "add_shift " << n << " " << kind << " " << s;
        // The buffers are reused: the first n results are overwritten, while the filler behind
        // them still guards the end.
        eq::add3_shift(a.data(), b.data(), c.data(), got.data(), s, n);
        portable::add3_shift(a.data(), b.data(), c.data(), want.data(), s, 0, n);
        ASSERT_EQ(got, want) << "add3_shift " << n << " " << kind << " " << s;
      }
      std::vector<int16_t> ha(n + kSlack, 6), hb = ha;
      std::vector<int32_t> near16 = a;
      // Moves the even entries near the int16 limits, where saturation starts: the added term is
      // -32767, 0 or 32767 by i % 3. At i = 2 a word of 65536 becomes 2 + 32767 = 32769, just over
      // the limit. Odd entries keep their full 32-bit size.
      for (int32_t i = 0; i < n; i += 2) near16[i] = (near16[i] >> 15) + 32767 * (i % 3 - 1);
      eq::narrow_sat16(near16.data(), ha.data(), n);
      portable::narrow_sat16(near16.data(), hb.data(), 0, n);
      ASSERT_EQ(ha, hb) << "narrow_sat16 " << n << " " << kind;
    }
  }
}
