/*
 * Widens and moves runs of samples for the filters' delay lines; a count of zero or less does
 * nothing.
 */
#include <cstring>

#include "vocis/record/src_lib/src_src/vocis_src_filter.h"

extern "C" {

void record_record_vocis_src_memcopy_int16_to_int32(int32_t* dst, const int16_t* src, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = src[i];
}

void record_record_vocis_src_memcopy_int32(int32_t* dst, const int32_t* src, int32_t n) {
  // memmove is required: the 8 kHz history moves 92 words down by only 80, so source and
  // destination share 12 words.
  if (n > 0) std::memmove(dst, src, sizeof(int32_t) * static_cast<size_t>(n));
}

void record_record_vocis_src_memcopy_int16(int16_t* dst, const int16_t* src, int32_t n) {
  if (n > 0) std::memmove(dst, src, sizeof(int16_t) * static_cast<size_t>(n));
}

}  // extern "C"
