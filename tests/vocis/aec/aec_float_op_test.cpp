// The suppressor's conversions between block floating point and float/double against the library
// forms they stand for (frexp, ldexp, round), over random bit patterns of every exponent and the
// edges: zero, both signs, denormals, infinities, NaN and the halves between integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "vocis/aec/src_lib/src/common/aec_float_op.h"
#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"
#include "vocis/common/fixed_point.h"

namespace {

namespace aec = vocis::aec;
namespace fx = vocis::fx;

// Splits a positive v into m and q with v = m * 2^-q. frexp gives a fraction in [0.5, 1), so q =
// 30 - e puts m between 2^29 and 2^30: 1.0 is 0.5 * 2^1, hence q = 29 and m = 536870912.
void store_reference(float v, int32_t& m, int16_t& q) {
  // The negated comparison also catches NaN, which compares false, and gives it the same 0, 0 as
  // zero and the negatives.
  if (!(v > 0.0f)) {
    m = 0, q = 0;
    return;
  }
  int e = 0;
  std::frexp(v, &e);
  // Finite floats stay well inside the clamp: q runs from -98 for FLT_MAX to 178 for the smallest
  // denormal.
  const int qq = std::clamp(30 - e, -32768, 32767);
  m = fx::float_to_int32(std::ldexp(v, qq));
  q = static_cast<int16_t>(qq);
}

int16_t round_reference(double v) {
  // NaN goes first: it fails both range tests below and would reach the integer cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  // The limits are the halves that rounding away from zero would carry out of 16 bits: 32767.5
  // would become 32768, while 32767.49 still gives 32767.
  if (v >= 32767.5) return fx::kMax16;
  if (v <= -32768.5) return fx::kMin16;
  return static_cast<int16_t>(std::round(v));
}

std::vector<float> float_cases() {
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX,
                          std::numeric_limits<float>::denorm_min(), FLT_MIN / 2, 0.5f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), 2147483648.0f, -2147483648.0f,
                          2147483520.0f, -2147483520.0f, -2147483904.0f, 1073741824.0f};
  std::mt19937 rng(7);
  // Random bit patterns spread over all exponents, which uniformly drawn values would not; the
  // fixed seed repeats the same cases on each run.
  for (int i = 0; i < 200000; ++i) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  // Walks from the smallest denormal, 2^-149, up to FLT_MAX, with a mantissa at the bottom, the
  // middle and the top of each power of two.
  for (int e = -149; e <= 127; ++e)
    for (float f : {1.0f, 1.5f, 1.9999999f}) v.push_back(std::ldexp(f, e));
  return v;
}

TEST(SuppressorFloatParts, StoredValueHasTheBitsOfFrexpAndLdexp) {
  for (float v : float_cases()) {
    int32_t m = -1, mr = -2;
    int16_t q = -1, qr = -2;
    aec::store_value(v, m, q);
    store_reference(v, mr, qr);
    ASSERT_EQ(m, mr) << v;
    ASSERT_EQ(q, qr) << v;
  }
}

TEST(SuppressorFloatParts, StoredArraysHaveTheBitsOfFrexpAndLdexp) {
  const std::vector<float> v = float_cases();
  // In groups of four, 0 and 3 stay below one group, 4 fills it, 129 leaves one over and the whole
  // list leaves three.
  for (size_t n : {size_t{0}, size_t{3}, size_t{4}, size_t{129}, v.size()}) {
    std::vector<int32_t> m(n + 4, 77);
    std::vector<int16_t> q(n + 4, 77);
    aec::store_values(v.data(), m.data(), q.data(), static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      int32_t mr = 0;
      int16_t qr = 0;
      store_reference(v[k], mr, qr);
      ASSERT_EQ(m[k], mr) << v[k];
      ASSERT_EQ(q[k], qr) << v[k];
    }
    for (size_t k = n; k < n + 4; ++k) ASSERT_TRUE(m[k] == 77 && q[k] == 77);
  }
}

TEST(SuppressorFloatParts, FloatToIntMatchesTheDoubleConversion) {
  for (float v : float_cases()) ASSERT_EQ(aec::to_int32(v), fx::float_to_int32(double{v})) << v;
}

TEST(SuppressorFloatParts, PowerOfTwoProductMatchesLdexp) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const auto m = static_cast<int32_t>(rng());
    const int k = static_cast<int>(rng() % 1200) - 600;
    // Bits are compared because == takes -0.0 for 0.0: m = -1 at k = 599 underflows to a negative
    // zero. Large negative k overflows to infinity instead.
    ASSERT_EQ(std::bit_cast<uint32_t>(aec::value_of(m, k)),
              std::bit_cast<uint32_t>(std::ldexp(static_cast<float>(m), -k)))
        << m << " " << k;
    ASSERT_EQ(std::bit_cast<uint64_t>(aec::value_of_double(m, 4 * k)),
              std::bit_cast<uint64_t>(std::ldexp(static_cast<double>(m), -4 * k)))
        << m << " " << k;
  }
}

TEST(SuppressorFloatParts, ValuesOfMantissaArraysMatchLdexp) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> q_pick(-140, 140);
  for (int n : {0, 1, 3, 4, 5, 8, 9, 129, 132}) {
    for (int round = 0; round < 8; ++round) {
      std::vector<int32_t> m(n);
      std::vector<int16_t> q(n);
      for (int k = 0; k < n; ++k) {
        const int32_t edges[] = {0, 1, -1, fx::kMax32, fx::kMin32, static_cast<int32_t>(rng())};
        // The remainder keeps its sign, so the first six rounds draw -99 to 99. The last two reach
        // 140, where a mantissa of 1 gives the denormal 2^-140.
        m[k] = edges[rng() % 6];
        // Mostly the exponents the suppressor keeps, sometimes past the normal numbers.
        q[k] = static_cast<int16_t>(round < 6 ? q_pick(rng) % 100 : q_pick(rng));
      }
      std::vector<float> out(n + 4, 3.0f);
      aec::values_of(m.data(), q.data(), out.data(), n);
      std::vector<double> wide(n + 4, 3.0);
      std::vector<int16_t> q_wide(q);
      // Eight times the exponent brings the doubles to their own limits: 8 * 130 = 1040 makes
      // 2^-1040, a denormal double.
      for (int16_t& e : q_wide) e = static_cast<int16_t>(e * 8);
      aec::doubles_of(m.data(), q_wide.data(), wide.data(), n);
      for (int k = 0; k < n; ++k) {
        ASSERT_EQ(std::bit_cast<uint32_t>(out[k]),
                  std::bit_cast<uint32_t>(std::ldexp(static_cast<float>(m[k]), -q[k])))
            << m[k] << " " << q[k];
        ASSERT_EQ(std::bit_cast<uint64_t>(wide[k]),
                  std::bit_cast<uint64_t>(std::ldexp(static_cast<double>(m[k]), -q_wide[k])))
            << m[k] << " " << q_wide[k];
      }
      for (int k = n; k < n + 4; ++k) ASSERT_EQ(out[k], 3.0f);
      for (int k = n; k < n + 4; ++k) ASSERT_EQ(wide[k], 3.0);
    }
  }
}

TEST(SuppressorFloatParts, GainSmoothingAndCutMatchTheCappedConversions) {
  std::vector<float> v = float_cases();
  // Quarter and half steps across the whole ramp of the smoothing, a little past both ends, where
  // the distance from 32767 reaches its cap.
  for (int r = -3; r <= 65540; ++r)
    for (float d : {-0.25f, 0.0f, 0.5f}) v.push_back(static_cast<float>(r) + d);
  for (float t : v) {
    // 64 bits, because r - 32767 would overflow a 32-bit word for r near its minimum.
    const int64_t r = fx::float_to_int32(std::min(t, 2147483520.0f));
    const int64_t dist = std::min<int64_t>(32767, std::llabs(r - 32767));
    // The smoothing peaks at 24575 for a ratio of 32767 and falls by half the distance: r = 0
    // gives 24575 - 16383 = 8192, and so does r = 65534.
    ASSERT_EQ(aec::smoothing_of_ratio(t), 0x5FFF - (dist >> 1)) << t;
    if (t < 0.0f) continue;  // a cut is never negative
    const int64_t capped = fx::float_to_int32(std::min(t, 1e9f));
    // A cut of 0 leaves the full gain 32767, 32767 gives 0, and from 65535 on the result stays at
    // -32768.
    ASSERT_EQ(aec::gain_of_cut(t), fx::sat16(32767 - capped)) << t;
  }
}

TEST(SuppressorFloatParts, RoundingHalfAwayFromZeroSaturates) {
  // The value just below 0.5 must give 0, yet adding 0.5 to it in double arithmetic already rounds
  // up to 1.0.
  std::vector<double> v = {0.0, -0.0, 0.5, -0.5, std::nextafter(0.5, 0.0),
                           std::nextafter(-0.5, 0.0), 32766.5, 32767.49999, 32767.5,
                           -32767.5, -32768.49999, -32768.5, 1e300, -1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(), 4503599627370497.0};
  for (int k = -65540; k <= 65540; ++k) {
    const double h = k / 2.0;
    // Each half and whole number from -32770 to 32770 comes with its nearest double on either
    // side, so a tie decided the wrong way shows at once.
    v.insert(v.end(), {h, std::nextafter(h, -1e9), std::nextafter(h, 1e9)});
  }
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> wide(-40000.0, 40000.0);
  for (int i = 0; i < 100000; ++i) {
    v.push_back(wide(rng));
    v.push_back(std::bit_cast<double>(rng()));
  }
  for (double x : v) ASSERT_EQ(aec::round_sat16(x), round_reference(x)) << x;
}

}  // namespace
