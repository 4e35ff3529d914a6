// The record chain's hot loops in two forms: portable C++ over items from..to-1, the reference
// and what finishes the tail, and (on the chip's 32-bit core) the vector unit's, over the leading
// whole steps of the n given, answering how many items it did. Both give the same integers.
#pragma once

#include <stdint.h>

namespace vocis::record::portable {
// out[n] = sat32((sum of taps[k] x[first + n + k], k < count, wrapping in 64 bits) + 2^18) >> 19)
// for outputs n = from .. to - 1, from and to even.
void eq_filter(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out, int32_t from,
               int32_t to);
}  // namespace vocis::record::portable

#ifdef VOCIS_NEON
namespace vocis::record::neon {
int32_t eq_filter(const int32_t* taps, int32_t count, const int32_t* first, int32_t* out,
                  int32_t n);
}  // namespace vocis::record::neon
#define RECORD_VECTOR_PART(call) vocis::record::neon::call
#else
#define RECORD_VECTOR_PART(call) 0
#endif
