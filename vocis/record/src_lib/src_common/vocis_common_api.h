// The record library's sample copies, conversions and fills. n counts samples (bytes for the
// int8 forms); nothing is done for n <= 0. No pointer is checked.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void record_record_record_copy_int16_to_int32(int32_t* dst, const int16_t* src, int32_t n);
// Narrows with saturation to the int16 range.
void record_record_record_copy_int32_to_int16(int16_t* dst, const int32_t* src, int32_t n);
void record_record_record_copy_int16_to_int16(int16_t* dst, const int16_t* src, int32_t n);
void record_record_record_copy_int32_to_int32(int32_t* dst, const int32_t* src, int32_t n);
void record_record_record_copy_int8_to_int8(int8_t* dst, const int8_t* src, int32_t n);
void record_record_vocis_common_vec_copy_int8(const int8_t* src, int32_t n, int8_t* dst);
void record_record_vocis_common_vec_copy_int16(const int16_t* src, int32_t n, int16_t* dst);
void record_record_vocis_common_vec_copy_int32(const int32_t* src, int32_t n, int32_t* dst);
void record_record_vocis_common_vec_set_int8(int8_t* dst, int32_t n, int8_t value);
void record_record_record_set_zero_int32(int32_t* dst, int32_t n);
// The largest |x[i]|, -32768 counted as 32767; 0 for n <= 0.
int16_t record_record_record_calc_max_abs_int16(const int16_t* x, int32_t n);

#ifdef __cplusplus
}
#endif
