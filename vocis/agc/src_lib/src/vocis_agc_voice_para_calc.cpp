// The talk gain control's voice parameters: the shared estimation on the talk state, through the
// talk operators.
#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_dsp.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/agc_tracking.h"

namespace vocis::agc {

// The shared estimation is a template that reaches its arithmetic through these static members, so
// they fix the rounding and saturation the talk control gets.
int32_t TalkOps::divide(int32_t a, int32_t b, int32_t q) { return vocis_agc_l_divide_q(a, b, q); }
void TalkOps::divide4(const int32_t* num, const int32_t* den, int32_t q, int32_t* out) {
  vocis_agc_div_32x4_q(num, den, q, out);
}
// The result is sqrt(x * 2^31), so a plain integer x comes back scaled by 2^15.5.
int32_t TalkOps::sqrt(int32_t x) { return vocis_agc_l_sqrt32x32(x); }
// The call is qualified with the namespace because the bare name would find this member first and
// recurse; smooth_bands and estimate_noise need the same.
int64_t TalkOps::magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins) {
  return vocis::agc::magnitudes(spectrum, m, shift, bins);
}
void TalkOps::smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                           int16_t y, int32_t bands) {
  vocis::agc::smooth_bands(noise, prev, mag, b2, y, bands);
}
void TalkOps::estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                             const int16_t* b2, const bool* flagged, int16_t* noise, int16_t* nsr,
                             int32_t bands) {
  vocis::agc::estimate_noise(min_bias, band_min, b, b2, flagged, noise, nsr, bands);
}
// A non-positive x gives -20480, which is -10 in Q11.
int16_t TalkOps::log10(int32_t x, int32_t q) { return vocis_agc_log10(x, q); }
int32_t TalkOps::sum16(const int16_t* v, int32_t n) { return vocis_agc_get_sum_int16(v, n); }
// An empty vector gives 0 here and in sum16 and max32.
int16_t TalkOps::mean16(const int16_t* v, int32_t n) { return vocis_agc_get_mean_int16(v, n); }
int32_t TalkOps::max32(const int32_t* v, int32_t n) { return vocis_agc_get_max_int32(v, n); }
void TalkOps::smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3]) {
  vocis_agc_slide_smooth(src, dst, n, taps);
}

// The spectrum is only read and the results go into st, so the later band gain stage scales the
// bins as the forward transform left them.
void vocis_agc_voice_para_calc(State& st, const Work& w, int32_t confidence_in) {
  agc_tracking::voice_para_calc<TalkOps>(st, w.spectrum, confidence_in);
}

}  // namespace vocis::agc
