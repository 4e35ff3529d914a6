/*
 * Blends values with integer weights where 32768 stands for one, and offers fills and copies that
 * do nothing when the count is zero or negative.
 */
#include "vocis/record/src_lib/src_rnr/vocis_rnr_vecpro.h"

#include <algorithm>

#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

extern "C" {

int32_t record_record_fnr_smooth_two_int(int32_t a, int32_t b, int32_t wa, int32_t wb) {
  const int64_t sum = 2 * mul64(a, wa) + 2 * mul64(b, wb);  // |sum| < 2^49: never saturates
  return sat32((sum + 0x8000) >> 16);
}

// Unlike the two-input form this adds no rounding term: 100 and 201, each weighted 16384, give 150
// here and 151 there.
int32_t record_record_fnr_smooth_three_int(int32_t a, int32_t b, int32_t c, int32_t wa, int32_t w) {
  return sat32((2 * mul64(a, wa) + 2 * mul64(b, w) + 2 * mul64(c, w)) >> 16);
}

// The inner saturation matters only for -32768 times -32768. Truncation makes 1000 at weight 32767
// come out as 999.
int16_t record_record_fnr_smooth_two_short(int16_t a, int16_t b, int16_t wa, int16_t wb) {
  const int32_t sum = add_sat32(sat32(2 * mul64(a, wa)), sat32(2 * mul64(b, wb)));
  return static_cast<int16_t>(sum >> 16);
}

void record_record_fnr_setint32(int32_t* v, int32_t n, int32_t value) {
  if (n > 0) std::fill(v, v + n, value);
}
void record_record_fnr_setint16(int16_t* v, int32_t n, int16_t value) {
  if (n > 0) std::fill(v, v + n, value);
}
void record_record_fnr_setint8(int8_t* v, int32_t n, int8_t value) {
  if (n > 0) std::fill(v, v + n, value);
}
void record_record_fnr_copy_int(int32_t* dst, const int32_t* src, int32_t n) {
  if (n > 0) std::copy(src, src + n, dst);
}
void record_record_fnr_copy_short(int16_t* dst, const int16_t* src, int32_t n) {
  if (n > 0) std::copy(src, src + n, dst);
}

}  // extern "C"
