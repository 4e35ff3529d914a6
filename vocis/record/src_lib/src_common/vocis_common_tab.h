// Constant tables of the record library's shared arithmetic.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <array>

// A square-root estimate and the Newton factor 1/(2y) for it, both Q31.
struct record_sqrt_pair {
  int32_t estimate;
  int32_t newton;
};
static_assert(sizeof(record_sqrt_pair) == 2 * sizeof(int32_t));  // read as pairs of words

// Q30 reciprocals of the centres of the 128 equal steps of 0.5 .. 1.
extern const std::array<int32_t, 128> record_record_g_tab_inv_q30;
// Pair i: sqrt((i + 0.5) / 128) and 1 / (2 sqrt((i + 0.5) / 128)), capped at 2^31 - 1.
extern const std::array<record_sqrt_pair, 128> record_record_g_sqrt_table;
// log2(1 + i/32) in Q15 in the high half, the negated step to the next entry in the low half.
extern const std::array<int32_t, 32> record_record_g_log2_tab;
#endif
