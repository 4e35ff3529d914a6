/*
 * Computes sines, arcs, exponentials, logarithms and roots by bringing the argument into a short
 * range, evaluating a fixed polynomial there and undoing the reduction. The reduction works on the
 * float's bits or subtracts a truncated multiple of a constant. Cosine, tangent, arccosine and
 * power are built from the sine, arcsine, exponential and logarithm, and reciprocal with inv_sqrt
 * supplies the square root. Nothing is stored between calls.
 */
#include "vocis/record/src_lib/src_fft/vocis_math_float.h"

#include <bit>

#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace {

constexpr float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }
constexpr int32_t bits_of(float v) { return std::bit_cast<int32_t>(v); }
constexpr float as_float(int32_t bits) { return std::bit_cast<float>(bits); }

constexpr float kPi = from_bits(0x40490FDB);
constexpr float kHalfPi = from_bits(0x3FC90FDB);
constexpr float kLn2 = from_bits(0x3F317218);
constexpr float kInvLn2 = from_bits(0x3FB8AA3B);
constexpr float kLog10Of2 = from_bits(0x3E9A209B);
// For t in 1 .. 2 the line kSeedA - t * kSeedB is within 1/17 of 1/t, relatively. Each Newton step
// in reciprocal squares that error: about 1/289, then 1.2e-5.
constexpr float kSeedA = from_bits(0x3FB4B4B5);
constexpr float kSeedB = from_bits(0x3EF0F0F1);
constexpr int32_t kInvSqrtSeed = 0x5F3759DF;

struct Odd {
  float c1, c3, c5, c7;
};
struct Full {
  float c[8];
};

constexpr Odd kSin = {from_bits(0x3F7FFFC7), from_bits(0xBE2AA5DB), from_bits(0x3C081766),
                      from_bits(0xB940922C)};
constexpr Odd kAsin = {from_bits(0x3F7FFD0A), from_bits(0x3E2D5DE0), from_bits(0x3D535A82),
                       from_bits(0x3DD7AE0F)};
constexpr Odd kAtan = {from_bits(0x3F7FF219), from_bits(0xBEA6D05C), from_bits(0x3E1F5003),
                       from_bits(0xBD358FC3)};
constexpr Full kExp = {{1.0f, from_bits(0x3F800001), from_bits(0x3F00000A), from_bits(0x3E2AAA6A),
                        from_bits(0x3D2AA390), from_bits(0x3C0897A6), from_bits(0x3AB91BCB),
                        from_bits(0x394D4A8B)}};
constexpr Full kLn = {{from_bits(0xC012EB5B), from_bits(0x40A5A113), from_bits(0xC0B5FB4C),
                       from_bits(0x4092B3E3), from_bits(0xC01E2024), from_bits(0x3F5810D8),
                       from_bits(0xBE29383A), from_bits(0x3C677861)}};
constexpr Full kLog10 = {{from_bits(0xBF7F399D), from_bits(0x400FDD1B), from_bits(0xC01E1137),
                          from_bits(0x3FFED942), from_bits(0xBF89589A), from_bits(0x3EBBAC20),
                          from_bits(0xBD92FB78), from_bits(0x3BC90D70)}};

// Estrin grouping, each product and sum rounded in this order.
float odd_poly(float u, const Odd& c) {
  const float u2 = u * u;
  const float a = (u * c.c7) * u2 + u * c.c5;
  const float b = (u * c.c3) * u2 + u * c.c1;
  return b + a * (u2 * u2);
}

float full_poly(float m, const Full& p) {
  const float m2 = m * m;
  const float p01 = p.c[0] + m * p.c[1];
  const float p23 = p.c[2] + m * p.c[3];
  const float p45 = p.c[4] + m * p.c[5];
  const float p67 = p.c[6] + m * p.c[7];
  return (p01 + p23 * m2) + (p45 + p67 * m2) * (m2 * m2);
}

int32_t to_int(float v) { return float_to_int32(v); }

// 1/v: a seed from v's exponent, refined by `steps` Newton steps.
float reciprocal(float v, int steps) {
  // Adding e to the bits of a positive v scales it into 1 .. 2, and adding the same e to the seed
  // scales back. For v = 8, t is 1, the seed is 0.9412 / 8 = 0.1176, and the steps give 0.1246 and
  // 0.1250.
  const int32_t e = sub_wrap32(0x3F800000, bits_of(v) & 0x7F800000);
  const float t = as_float(add_wrap32(bits_of(v), e));
  float r = as_float(add_wrap32(bits_of(kSeedA - t * kSeedB), e));
  for (int i = 0; i < steps; ++i) r = r * (2.0f - r * v);
  return r;
}

float inv_sqrt(float v) {
  // The shift halves the exponent and the subtraction negates it: v = 4 gives a seed near 0.483,
  // then 0.4992 and 0.5000.
  float y = as_float(sub_wrap32(kInvSqrtSeed, bits_of(v) >> 1));
  for (int i = 0; i < 2; ++i) y = y * ((3.0f - (y * v) * y) * 0.5f);
  return y;
}

float log_with(float x, const Full& p, float log_of_2) {
  // Splits a positive x into 2^e * m with m in 1 .. 2. For x = 10, e = 3 and m = 1.25, so the
  // natural log is 0.2231 + 3 * 0.6931 = 2.3026. Zero reads as e = -127, m = 1 and gives about
  // -88.03, not minus infinity.
  const int32_t e = (bits_of(x) >> 23) - 127;
  const float m = as_float(sub_wrap32(bits_of(x), shl_wrap32(e, 23)));
  return full_poly(m, p) + static_cast<float>(e) * log_of_2;
}

}  // namespace

extern "C" {

float record_record_vocis_fabsf_c(float x) { return as_float(bits_of(x) & 0x7FFFFFFF); }

float record_record_vocis_sinf_c(float x) {
  float a = record_record_vocis_fabsf_c(x);
  const int32_t m = to_int((a * 2.0f) / kPi);
  a = a - (static_cast<float>(m) * kPi) * 0.5f;
  const int32_t n = m & 1;
  // In an odd quadrant another pi/2 comes off, leaving a negative angle whose sign s puts right.
  // For x = 2, m = 1 and a goes 0.4292, -1.1416, then flips to 1.1416, whose sine is that of 2.
  a = static_cast<float>(static_cast<double>(a) - static_cast<double>(n) * kPi * 0.5);
  const int32_t s = (n ^ (m >> 1) ^ (x < 0.0f ? 1 : 0)) & 1;
  if (s != 0) a = as_float(bits_of(a) ^ kMin32);
  return odd_poly(a, kSin);
}

float record_record_vocis_cosf_c(float x) { return record_record_vocis_sinf_c(x + kHalfPi); }

float record_record_vocis_tanf_c(float x) {
  return record_record_vocis_sinf_c(x) / record_record_vocis_cosf_c(x);
}

float record_record_vocis_asinf_c(float x) {
  float a = record_record_vocis_fabsf_c(x);
  const float big = bits_of(a) > 0x3F000000 ? 1.0f : 0.0f;
  const float d = 0.5f - a * 0.5f;
  // Above 0.5 this uses asin(a) = pi/2 - 2 * asin(sqrt((1 - a) / 2)), with big switching the terms
  // instead of a branch. For 0.8 the root is 0.3162 and the result 1.5708 - 2 * 0.3218 = 0.9273.
  const float root = reciprocal(inv_sqrt(d), 2);
  a = a + (root - a) * big;
  const float p = odd_poly(a, kAsin);
  const float r = big * kHalfPi + (1.0f - big * 3.0f) * p;
  return x < 0.0f ? r - (r + r) : r;
}

float record_record_vocis_acosf_c(float x) { return kHalfPi - record_record_vocis_asinf_c(x); }

float record_record_vocis_atanf_c(float x) {
  float a = record_record_vocis_fabsf_c(x);
  const float big = bits_of(a) > 0x3F800000 ? 1.0f : 0.0f;
  const float r = reciprocal(a, 2);
  // Above 1 this leaves -1/a, as atan(a) = pi/2 + atan(-1/a); a = 2 gives 1.5708 - 0.4636 =
  // 1.1071.
  a = a - big * (r + a);
  const float angle = big * kHalfPi + odd_poly(a, kAtan);
  return x < 0.0f ? angle - angle * 2.0f : angle;
}

float record_record_vocis_atan2f_c(float y, float x) {
  const float y_negative = y < 0.0f ? 1.0f : 0.0f;
  // The axes are answered before y / x is formed; both arguments zero give 0.
  if (x == 0.0f) return (kHalfPi - y_negative * kPi) * (y != 0.0f ? 1.0f : 0.0f);
  const float x_negative = x < 0.0f ? 1.0f : 0.0f;
  if (y == 0.0f) return x_negative * kPi;
  const float r = record_record_vocis_atanf_c(y / x);
  // Only a negative x needs the half turn, toward y's sign: (y, x) = (1, -1) gives -0.7854 + pi =
  // 2.3562.
  return r - ((y_negative * 2.0f) - 1.0f) * x_negative * kPi;
}

float record_record_vocis_expf_c(float x) {
  const int32_t m = to_int(x * kInvLn2);
  const float r = x - static_cast<float>(m) * kLn2;
  // Multiplies by 2^m through the exponent bits, with no clamp, so the result must stay a normal
  // float. For x = 1, m = 1, r = 0.3069 and 1.3591 doubles to 2.7183.
  return as_float(add_wrap32(bits_of(full_poly(r, kExp)), shl_wrap32(m, 23)));
}

float record_record_vocis_logf_c(float x) { return log_with(x, kLn, kLn2); }

float record_record_vocis_log10f_c(float x) { return log_with(x, kLog10, kLog10Of2); }

float record_record_vocis_powf_c(float x, float y) {
  // x must be positive, since log_with reads the sign bit as part of the exponent.
  return record_record_vocis_expf_c(record_record_vocis_logf_c(x) * y);
}

float record_record_vocis_floorf_c(float x) {
  const float t = static_cast<float>(to_int(x));
  // Truncation goes toward zero, so only negative fractions need the correction: -1.5 becomes -1,
  // then -2.
  return t > x ? t - 1.0f : t;
}

float record_record_vocis_ceilf_c(float x) {
  const float t = static_cast<float>(to_int(x));
  return x > t ? t + 1.0f : t;
}

float record_record_vocis_fmodf_c(float a, float b) {
  const int32_t q = to_int(reciprocal(b, 4) * a);
  return a - static_cast<float>(q) * b;
}

float record_record_vocis_modf_c(float x, int32_t* integer_part) {
  *integer_part = to_int(x);
  return x - static_cast<float>(*integer_part);
}

// Zero gives about 3.4e-20 rather than 0, because inv_sqrt(0) is a large finite number.
float record_record_vocis_sqrtf_c(float x) { return reciprocal(inv_sqrt(x), 2); }

float record_record_vocis_invsqrtf_c(float x) { return inv_sqrt(x); }

}  // extern "C"
