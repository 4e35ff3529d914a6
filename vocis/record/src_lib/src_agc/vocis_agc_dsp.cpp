/*
 * Provides the sums, extrema, smoothing and windowing used by the gain control's analysis. Where a
 * vector version exists, it handles the front of the array and reports how far it got, and the
 * portable loop finishes from that index. The two must therefore agree bit for bit, or results
 * would depend on the platform.
 */
#include <algorithm>

#include "vocis/common/agc_tracking.h"
#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;

extern "C" {

int32_t record_record_vocis_agc_get_sum_int16(const int16_t* v, int32_t n) {
  int32_t sum = 0;
  // This has to run before the call below, which continues from both the index and the partial
  // sum. Addition wraps, so the order in which elements are added does not change the total.
  const int32_t done = RECORD_VECTOR_PART(sum16(v, n, sum));
  return vocis::record::portable::sum16(v, sum, done, n);
}

int32_t record_record_vocis_agc_get_sum_int8(const int8_t* v, int32_t n) {
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += v[i];
  return sum;
}

// An empty vector has no extremum or mean: 0 rather than a read outside it.
int16_t record_record_vocis_agc_get_min_int16(const int16_t* v, int32_t n) {
  return n <= 0 ? 0 : *std::min_element(v, v + n);
}

int16_t record_record_vocis_agc_get_max_int16(const int16_t* v, int32_t n) {
  return n <= 0 ? 0 : *std::max_element(v, v + n);
}

int16_t record_record_vocis_agc_get_mean_int16(const int16_t* v, int32_t n) {
  // The test also keeps a zero length from reaching the division.
  return n <= 0 ? 0
                : sat16(record_record_vocis_common_l_divide_q(
                      record_record_vocis_agc_get_sum_int16(v, n), n, 0));
}

int32_t record_record_vocis_agc_get_max_int32(const int32_t* v, int32_t n) {
  return n <= 0 ? 0 : *std::max_element(v, v + n);
}

void record_record_vocis_agc_slide_smooth(const int16_t* src, int16_t* dst, int32_t n,
                                          const int16_t taps[3]) {
#ifdef VOCIS_NEON
  vocis::agc_tracking::slide_smooth_after(src, dst, n, taps, vocis::record::neon::agc_slide_smooth);
#else
  vocis::agc_tracking::slide_smooth(src, dst, n, taps);
#endif
}

void record_record_vocis_agc_add_window_in32(int32_t* x, const int16_t* w, int32_t n) {
  vocis::record::portable::agc_window(x, w, RECORD_VECTOR_PART(agc_window(x, w, n)), n);
}

}  // extern "C"

int32_t vocis::record::portable::sum16(const int16_t* x, int32_t sum, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) sum = add_wrap32(sum, x[i]);
  return sum;
}

void vocis::record::portable::agc_window(int32_t* x, const int16_t* w, int32_t from, int32_t to) {
  // The window is Q14, so 16384 leaves a sample unchanged. The product needs 64 bits, and half a
  // unit is added before the shift: 3 * 8192 gives 2, and -3 * 8192 gives -1.
  for (int32_t i = from; i < to; ++i) x[i] = wrap32((int64_t{x[i]} * w[i] + (1 << 13)) >> 14);
}
