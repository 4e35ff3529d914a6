/*
 * Statistics, smoothing and windowing over plain arrays, mostly as thin entries to shared kernels.
 * The two window functions serve the two ends of a frame: 16-bit samples before the forward
 * transform, 32-bit samples after the inverse one, with the same table both times.
 */
#include "vocis/agc/src_lib/src/vocis_agc_dsp.h"

#include <algorithm>

#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/common/agc_tracking.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

extern "C" {

int32_t vocis_agc_get_sum_int16(const int16_t* v, int32_t n) { return vocis::agc::sum16(v, n); }

// An empty vector has no extremum or mean; 0 rather than a read outside it.
int16_t vocis_agc_get_min_int16(const int16_t* v, int32_t n) {
  return n <= 0 ? 0 : *std::min_element(v, v + n);
}

int16_t vocis_agc_get_mean_int16(const int16_t* v, int32_t n) {
  // Dividing at q = 0 gives an integer mean whose rounding is that of vocis_agc_l_divide_q.
  return n <= 0 ? 0 : sat16(vocis_agc_l_divide_q(vocis_agc_get_sum_int16(v, n), n, 0));
}

int32_t vocis_agc_get_max_int32(const int32_t* v, int32_t n) {
  return n <= 0 ? 0 : *std::max_element(v, v + n);
}

void vocis_agc_slide_smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3]) {
#ifdef VOCIS_NEON
  // The NEON build hands its kernel to the shared routine as an argument.
  vocis::agc_tracking::slide_smooth_after(src, dst, n, taps, vocis::agc::neon::slide_smooth);
#else
  vocis::agc_tracking::slide_smooth(src, dst, n, taps);
#endif
}

void vocis_agc_add_window(int16_t* x, const int16_t* w, int32_t n) {
  vocis::agc::window16(x, w, n);
}

void vocis_agc_add_window_in32(int32_t* x, const int16_t* w, int32_t n) {
  vocis::agc::window32(x, w, n);
}

}  // extern "C"
