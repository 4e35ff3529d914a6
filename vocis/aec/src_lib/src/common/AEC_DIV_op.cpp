/*
 * Passes C-callable divisions on to the shared vocis::fx routines.
 */
#include "vocis/aec/src_lib/src/common/AEC_DIV_op.h"

#include "vocis/common/byte_table_divide.h"

extern "C" uint64_t aec_div_u32(uint32_t d, uint32_t n) {
  const auto [quotient, remainder] = vocis::fx::divide_u32(d, n);
  // For d = 3 and n = 10 this is 0x0000000100000003.
  return uint64_t{remainder} << 32 | quotient;
}

extern "C" int16_t aec_div_q15(int16_t a, int16_t b) { return vocis::fx::divide_q15(a, b); }

extern "C" int32_t aec_div_q31(uint32_t a, uint32_t b) { return vocis::fx::divide_q31(a, b); }
