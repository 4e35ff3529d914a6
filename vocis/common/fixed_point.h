// Fixed-point primitives of every algorithm library. Every operation here is defined for its whole
// input domain: overflow wraps through unsigned types or saturates by name, shift counts of any
// size are clamped where the arithmetic calls for it, and no signed overflow or negative shift can
// happen, so the libraries stay clean under UBSan and give the same bits on every build.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__ARM_FEATURE_QBIT) && defined(__ARM_FEATURE_SAT)
#include <arm_acle.h>
// The 32-bit core has single instructions for the saturating operations; the portable forms stay
// for constant evaluation and for every other target, and give the same bits.
#define VOCIS_FX_ARM 1
#endif

namespace vocis::fx {

inline constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
inline constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
inline constexpr int16_t kMax16 = std::numeric_limits<int16_t>::max();
inline constexpr int16_t kMin16 = std::numeric_limits<int16_t>::min();

// ---- saturation

// In range exactly when the high word is the low word's sign; out of range, the high word's sign
// picks the end. (Two compares of the whole 64-bit value cost twice as many instructions.)
constexpr int32_t sat32(int64_t v) {
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(v));
  const auto high = static_cast<int32_t>(v >> 32);
  return high == (low >> 31) ? low : (high >> 31) ^ kMax32;
}
constexpr int16_t sat16(int64_t v) {
#ifdef VOCIS_FX_ARM
  // Inlined beside a 32-bit argument the range test folds away, leaving one ssat.
  if (!std::is_constant_evaluated() && v == static_cast<int32_t>(v))
    return static_cast<int16_t>(__ssat(static_cast<int32_t>(v), 16));
#endif
  return v > kMax16 ? kMax16 : v < kMin16 ? kMin16 : static_cast<int16_t>(v);
}
constexpr int32_t add_sat32(int32_t a, int32_t b) {
#ifdef VOCIS_FX_ARM
  if (!std::is_constant_evaluated()) return __qadd(a, b);
#endif
  return sat32(int64_t{a} + b);
}
constexpr int32_t sub_sat32(int32_t a, int32_t b) {
#ifdef VOCIS_FX_ARM
  if (!std::is_constant_evaluated()) return __qsub(a, b);
#endif
  return sat32(int64_t{a} - b);
}
// A sum saturated to 32 bits first saturates to the same 16-bit value as the exact sum.
constexpr int16_t add_sat16(int32_t a, int32_t b) { return sat16(add_sat32(a, b)); }
constexpr int16_t sub_sat16(int32_t a, int32_t b) { return sat16(sub_sat32(a, b)); }
// |v| with |-2^31| = 2^31 - 1.
constexpr int32_t abs_sat32(int32_t v) { return v == kMin32 ? kMax32 : v < 0 ? -v : v; }
constexpr int16_t abs_sat16(int16_t v) {
  return v == kMin16 ? kMax16 : static_cast<int16_t>(v < 0 ? -v : v);
}
constexpr int32_t neg_sat32(int32_t v) { return v == kMin32 ? kMax32 : -v; }

// ---- two's-complement wrapping arithmetic (the low bits of the exact result)

constexpr int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
constexpr int32_t add_wrap32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t sub_wrap32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t neg_wrap32(int32_t a) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(a));
}
constexpr int32_t mul_wrap32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int64_t add_wrap64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t sub_wrap64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t mul_wrap64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// The full 64-bit product of two 32-bit values.
constexpr int64_t mul64(int32_t a, int32_t b) { return int64_t{a} * b; }
// The high word of the 64-bit product.
constexpr int32_t mul_hi32(int32_t a, int32_t b) { return static_cast<int32_t>(mul64(a, b) >> 32); }
constexpr uint32_t mul_hi32u(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>((uint64_t{a} * b) >> 32);
}

// ---- shifts. Right shifts of signed values are arithmetic (floor); counts at or beyond the width
// give the sign (right) or zero (left), and a negative count to a one-way shift counts as 0, so
// no shift is ever undefined.

constexpr int32_t shr32(int32_t v, int n) { return v >> (n > 31 ? 31 : n < 0 ? 0 : n); }
constexpr int64_t shr64(int64_t v, int n) { return v >> (n > 63 ? 63 : n < 0 ? 0 : n); }
// Left shifts keep the low bits (wrap), for values of either sign.
constexpr int32_t shl_wrap32(int32_t v, int n) {
  return n > 31 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v) << (n < 0 ? 0 : n));
}
constexpr int64_t shl_wrap64(int64_t v, int n) {
  return n > 63 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(v) << (n < 0 ? 0 : n));
}
// A signed count: n >= 0 shifts left (wrapping), n < 0 shifts right arithmetically.
constexpr int32_t shift_wrap32(int32_t v, int n) {
  return n >= 0 ? shl_wrap32(v, n) : shr32(v, n < -31 ? 31 : -n);
}
constexpr int64_t shift_wrap64(int64_t v, int n) {
  return n >= 0 ? shl_wrap64(v, n) : shr64(v, n < -63 ? 63 : -n);
}
// Saturating left shift (n >= 0).
constexpr int32_t shl_sat32(int32_t v, int n) {
  if (v == 0 || n <= 0) return v;
  if (n >= 31) return v > 0 ? kMax32 : kMin32;
  // No overflow exactly when shifting back gives v again.
  const int32_t shifted = shl_wrap32(v, n);
  return (shifted >> n) == v ? shifted : v > 0 ? kMax32 : kMin32;
}
// A signed count with saturation: n >= 0 is a saturating left shift, n < 0 an arithmetic right.
constexpr int32_t shift_sat32(int32_t v, int n) {
  return n >= 0 ? shl_sat32(v, n) : shr32(v, n < -31 ? 31 : -n);
}
// 64-bit arithmetic right shift saturated to 32 bits.
constexpr int32_t shr64_sat32(int64_t v, int n) { return sat32(shr64(v, n)); }
// Rounding right shift (x + 2^(n-1)) >> n without overflow; n of 32 or more gives 0.
constexpr int32_t shr_round32(int32_t v, int n) {
  if (n <= 0) return v;
  if (n >= 32) return 0;
  return static_cast<int32_t>((int64_t{v} + (int64_t{1} << (n - 1))) >> n);
}

// ---- sign-bit counts

// Redundant sign bits: the leading zeros of v ^ (v << 1), modulo 32. norm(0) = 0, norm(-1) = 31;
// a positive v shifted left by norm(v) lies in 2^30 .. 2^31 - 1.
constexpr int norm(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return std::countl_zero(u ^ (u << 1)) & 31;
}
// Bits below the sign bit equal to it: 31 for both 0 and -1, norm(v) otherwise.
constexpr int cls(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return std::countl_zero(u ^ static_cast<uint32_t>(v >> 31)) - 1;
}
// The 64-bit count: 63 for 0 and -1.
constexpr int cls64(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  return std::countl_zero(u ^ static_cast<uint64_t>(v >> 63)) - 1;
}
constexpr int clz32(uint32_t v) { return std::countl_zero(v); }

// ---- float to integer: truncation toward zero, saturation at the range ends, NaN gives 0 (the
// target's convert instruction does this; a plain cast is undefined outside the range).

constexpr int32_t float_to_int32(double v) {
  if (v != v) return 0;
  if (v >= 2147483648.0) return kMax32;
  if (v <= -2147483649.0) return kMin32;
  return static_cast<int32_t>(v);
}
constexpr int16_t float_to_int16(double v) {
  if (v != v) return 0;
  if (v >= 32768.0) return kMax16;
  if (v <= -32769.0) return kMin16;
  return static_cast<int16_t>(v);
}

}  // namespace vocis::fx
