// The echo canceller's divisions for a core without a divide instruction.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Quotient of n / d in the low word, remainder in the high word; d = 0 gives all ones.
uint64_t aec_div_u32(uint32_t d, uint32_t n);
// floor(32768 * b / a) for a in 1..32767, b in 0..32767; 0x7FFF when b >= a.
int16_t aec_div_q15(int16_t a, int16_t b);
// floor(2^31 * b / a); 0x7FFFFFFF when b >= a (also a = 0).
int32_t aec_div_q31(uint32_t a, uint32_t b);

#ifdef __cplusplus
}
#endif
