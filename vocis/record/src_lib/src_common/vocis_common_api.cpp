/*
 * Moves blocks of samples between buffers, changing width where the types differ, and finds a
 * block's peak. Same-width copies all end in one memmove helper, while narrowing and the peak
 * search run a vector part first and let a scalar loop finish from the index it returns. Nothing
 * is kept between calls.
 */
#include "vocis/record/src_lib/src_common/vocis_common_api.h"

#include <algorithm>
#include <cstring>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;

namespace {

template <class T>
void copy_samples(T* dst, const T* src, int32_t n) {
  // memmove lets source and destination overlap. The guard also matters for negative counts, which
  // would turn into a huge size_t.
  if (n > 0) std::memmove(dst, src, sizeof(T) * static_cast<size_t>(n));
}

}  // namespace

extern "C" {

void record_record_record_copy_int16_to_int32(int32_t* dst, const int16_t* src, int32_t n) {
  // Unlike the same-width copies, this cannot widen in place: writing dst[0] would cover the first
  // two source samples before the second is read.
  for (int32_t i = 0; i < n; ++i) dst[i] = src[i];
}

void record_record_record_copy_int32_to_int16(int16_t* dst, const int32_t* src, int32_t n) {
  vocis::record::portable::saturate16(src, dst, RECORD_VECTOR_PART(saturate16(src, dst, n)), n);
}

void record_record_record_copy_int16_to_int16(int16_t* dst, const int16_t* src, int32_t n) {
  copy_samples(dst, src, n);
}

void record_record_record_copy_int32_to_int32(int32_t* dst, const int32_t* src, int32_t n) {
  copy_samples(dst, src, n);
}

void record_record_record_copy_int8_to_int8(int8_t* dst, const int8_t* src, int32_t n) {
  copy_samples(dst, src, n);
}

// The vec_copy forms take source, count, destination, while the copy forms above take destination,
// source, count.
void record_record_vocis_common_vec_copy_int8(const int8_t* src, int32_t n, int8_t* dst) {
  copy_samples(dst, src, n);
}

void record_record_vocis_common_vec_copy_int16(const int16_t* src, int32_t n, int16_t* dst) {
  copy_samples(dst, src, n);
}

void record_record_vocis_common_vec_copy_int32(const int32_t* src, int32_t n, int32_t* dst) {
  copy_samples(dst, src, n);
}

void record_record_vocis_common_vec_set_int8(int8_t* dst, int32_t n, int8_t value) {
  if (n > 0) std::memset(dst, value, static_cast<size_t>(n));
}

void record_record_record_set_zero_int32(int32_t* dst, int32_t n) {
  if (n > 0) std::memset(dst, 0, sizeof(int32_t) * static_cast<size_t>(n));
}

int16_t record_record_record_calc_max_abs_int16(const int16_t* x, int32_t n) {
  int16_t peak = 0;
  // The vector part leaves its maximum in peak, and the scalar loop starts from that value instead
  // of 0.
  const int32_t done = RECORD_VECTOR_PART(peak_abs16(x, n, peak));
  return vocis::record::portable::peak_abs16(x, peak, done, n);
}

}  // extern "C"

int16_t vocis::record::portable::peak_abs16(const int16_t* x, int16_t peak, int32_t from,
                                            int32_t to) {
  for (int32_t i = from; i < to; ++i) peak = std::max(peak, abs_sat16(x[i]));
  return peak;
}
