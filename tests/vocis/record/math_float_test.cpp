#include "vocis/record/src_lib/src_fft/vocis_math_float.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

TEST(RecordMathFloat, StatedValues) {
  const float half_pi = from_bits(0x3FC90FDB), pi = from_bits(0x40490FDB);
  struct Case {
    const char* call;
    float got;
    float want;
  } const cases[] = {
      {"cos(0)", record_record_vocis_cosf_c(0.0f), from_bits(0x3F7FFFF3)},
      {"cos(-0)", record_record_vocis_cosf_c(-0.0f), from_bits(0x3F7FFFF3)},
      {"sin(half pi)", record_record_vocis_sinf_c(half_pi), from_bits(0x3F7FFFF3)},
      {"sin(-half pi)", record_record_vocis_sinf_c(-half_pi), from_bits(0xBF7FFFF3)},
      {"floor(-0.5)", record_record_vocis_floorf_c(-0.5f), -1.0f},
      {"floor(2^31)", record_record_vocis_floorf_c(2147483648.0f), 2147483648.0f},
      {"floor(2.5)", record_record_vocis_floorf_c(2.5f), 2.0f},
      {"ceil(-0.5)", record_record_vocis_ceilf_c(-0.5f), 0.0f},
      {"ceil(2.5)", record_record_vocis_ceilf_c(2.5f), 3.0f},
      {"atan2(0, 0)", record_record_vocis_atan2f_c(0.0f, 0.0f), 0.0f},
      {"atan2(1, 0)", record_record_vocis_atan2f_c(1.0f, 0.0f), half_pi},
      {"atan2(-1, 0)", record_record_vocis_atan2f_c(-1.0f, 0.0f), -half_pi},
      {"atan2(0, -1)", record_record_vocis_atan2f_c(0.0f, -1.0f), pi},
      {"atan2(-0, -1)", record_record_vocis_atan2f_c(-0.0f, -1.0f), pi},
      {"atan2(0, 1)", record_record_vocis_atan2f_c(0.0f, 1.0f), 0.0f},
      {"exp(0)", record_record_vocis_expf_c(0.0f), 1.0f},
      {"fabs(-3)", record_record_vocis_fabsf_c(-3.0f), 3.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(c.got), bits(c.want)) << c.call;
  int32_t whole = 0;
  EXPECT_EQ(record_record_vocis_modf_c(-2.5f, &whole), -0.5f);
  EXPECT_EQ(whole, -2);
  EXPECT_EQ(record_record_vocis_modf_c(3e9f, &whole), 3e9f - 2147483648.0f);
  EXPECT_EQ(whole, INT32_MAX);
  EXPECT_EQ(bits(record_record_vocis_fabsf_c(-0.0f)), 0u);
}

// Dense sweeps over the phases the FFT set-ups use (and beyond): within 5e-6 of the true sine
// and cosine (measured 8.8e-7), and the sign of the sine only through its argument.
TEST(RecordMathFloat, SineCosineAgainstDouble) {
  const float pi = from_bits(0x40490FDB);
  double worst = 0;
  for (float x = -2.0f * pi; x <= 2.0f * pi; x = std::nextafter(x, 10.0f) + 1e-5f) {
    const float s = record_record_vocis_sinf_c(x);
    ASSERT_EQ(record_record_vocis_sinf_c(-x), -s) << x;
    worst = std::max(worst, std::fabs(s - std::sin(double{x})));
    worst = std::max(worst, std::fabs(record_record_vocis_cosf_c(x) - std::cos(double{x})));
  }
  EXPECT_LT(worst, 5e-6);
  RecordProperty("worst_sin_cos_error", std::to_string(worst));
}

// floor and ceil equal the exact ones wherever the integer conversion does not saturate.
TEST(RecordMathFloat, FloorCeilAgainstLibm) {
  std::mt19937 rng(102);
  for (int i = 0; i < 400000; ++i) {
    const float x = std::ldexp(static_cast<float>(static_cast<int32_t>(rng())), -(int)(rng() % 40));
    if (std::fabs(x) >= 2147483520.0f) continue;
    ASSERT_EQ(record_record_vocis_floorf_c(x), std::floor(x)) << x;
    ASSERT_EQ(record_record_vocis_ceilf_c(x), std::ceil(x)) << x;
  }
  for (float x = -3.0f; x <= 3.0f; x += 0.125f)
    ASSERT_EQ(record_record_vocis_floorf_c(x), std::floor(x));
}

// The routines no caller here uses, against libm over their working ranges, with the bounds
// measured (absolute for angles, relative for the rest).
TEST(RecordMathFloat, OtherRoutinesAgainstLibm) {
  std::mt19937 rng(1102);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), wide(-20.0f, 20.0f),
      positive(1e-3f, 1e4f), exponent(-30.0f, 30.0f);
  for (int i = 0; i < 100000; ++i) {
    const float u = unit(rng), w = wide(rng), p = positive(rng), e = exponent(rng);
    ASSERT_NEAR(record_record_vocis_asinf_c(u), std::asin(u), 2e-4) << u;
    ASSERT_NEAR(record_record_vocis_acosf_c(u), std::acos(u), 2e-4) << u;
    ASSERT_NEAR(record_record_vocis_atanf_c(w), std::atan(w), 2e-4) << w;
    const float y = wide(rng);
    ASSERT_NEAR(record_record_vocis_atan2f_c(y, w), std::atan2(y, w), 2e-4) << y << "," << w;
    ASSERT_NEAR(record_record_vocis_expf_c(e) / std::exp(e), 1.0, 1e-5) << e;
    ASSERT_NEAR(record_record_vocis_logf_c(p), std::log(p), 1e-4) << p;
    ASSERT_NEAR(record_record_vocis_log10f_c(p), std::log10(p), 5e-5) << p;
    ASSERT_NEAR(record_record_vocis_sqrtf_c(p) / std::sqrt(p), 1.0, 1.5e-5) << p;
    ASSERT_NEAR(record_record_vocis_invsqrtf_c(p) * std::sqrt(p), 1.0, 1.5e-5) << p;
    const float base = positive(rng) * 1e-3f + 0.5f, power = unit(rng) * 4.0f;
    ASSERT_NEAR(record_record_vocis_powf_c(base, power) / std::pow(base, power), 1.0, 2e-4)
        << base << "^" << power;
    ASSERT_NEAR(record_record_vocis_tanf_c(u), std::tan(u), 1e-5) << u;
    const float divisor = positive(rng) * 1e-2f + 0.25f;
    // The quotient is truncated from an approximate reciprocal: next to a multiple the result
    // may be a whole divisor off.
    const double miss = record_record_vocis_fmodf_c(p, divisor) - std::fmod(p, divisor);
    ASSERT_LT(std::min({std::fabs(miss), std::fabs(miss - divisor), std::fabs(miss + divisor)}),
              2e-3)
        << p << " mod " << divisor;
  }
}

// The bits of a fixed sweep through every routine, folded into one FNV-1a word: the host and the
// armhf runs must agree with this constant (and so with each other).
TEST(RecordMathFloat, FixedSweepChecksum) {
  uint32_t h = 2166136261u;
  auto fold = [&](float v) {
    for (int b = 0; b < 4; ++b) h = (h ^ ((bits(v) >> (8 * b)) & 0xFF)) * 16777619u;
  };
  for (int i = -4096; i <= 4096; ++i) {
    const float x = static_cast<float>(i) * 0.0015339808f;  // 2 pi / 4096 over [-2 pi, 2 pi]
    fold(record_record_vocis_sinf_c(x));
    fold(record_record_vocis_cosf_c(x));
    fold(record_record_vocis_floorf_c(x * 1000.5f));
    fold(record_record_vocis_ceilf_c(x * 77.25f));
    fold(record_record_vocis_tanf_c(x * 0.2f));
    fold(record_record_vocis_asinf_c(x * 0.15f));
    fold(record_record_vocis_acosf_c(x * 0.15f));
    fold(record_record_vocis_atanf_c(x * 3.0f));
    fold(record_record_vocis_atan2f_c(x, 1.0f - x));
    fold(record_record_vocis_expf_c(x * 4.0f));
    const float p = static_cast<float>(i + 4097) * 0.37f;
    fold(record_record_vocis_logf_c(p));
    fold(record_record_vocis_log10f_c(p));
    fold(record_record_vocis_powf_c(p, x));
    fold(record_record_vocis_sqrtf_c(p));
    fold(record_record_vocis_invsqrtf_c(p));
    fold(record_record_vocis_fmodf_c(p, 1.7f));
    int32_t whole = 0;
    fold(record_record_vocis_modf_c(x * 3.3f, &whole));
    fold(static_cast<float>(whole));
  }
  EXPECT_EQ(h, 0x584dc1acu) << std::hex << h;
}

}  // namespace
