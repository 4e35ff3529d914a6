// The record noise reduction's weighted sums (Q15 weights, doubled products), fills and copies.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// round((2 a wa + 2 b wb) / 2^16), the sum saturated to 64 bits and the result to 32.
int32_t record_record_fnr_smooth_two_int(int32_t a, int32_t b, int32_t wa, int32_t wb);
// (2 a wa + 2 b w + 2 c w) >> 16, saturated to 32 bits.
int32_t record_record_fnr_smooth_three_int(int32_t a, int32_t b, int32_t c, int32_t wa, int32_t w);
// sat32(sat32(2 a wa) + sat32(2 b wb)) >> 16 on 16-bit operands.
int16_t record_record_fnr_smooth_two_short(int16_t a, int16_t b, int16_t wa, int16_t wb);

void record_record_fnr_setint32(int32_t* v, int32_t n, int32_t value);
void record_record_fnr_setint16(int16_t* v, int32_t n, int16_t value);
void record_record_fnr_setint8(int8_t* v, int32_t n, int8_t value);
void record_record_fnr_copy_int(int32_t* dst, const int32_t* src, int32_t n);
void record_record_fnr_copy_short(int16_t* dst, const int16_t* src, int32_t n);

#ifdef __cplusplus
}
#endif
