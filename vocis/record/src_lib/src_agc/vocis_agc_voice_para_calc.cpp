// The record gain control's voice parameters: the shared estimation on one channel instance,
// through the record library's operators. With 172 bands (48 kHz) the last 64 are the bin
// magnitudes of bins 108 .. 171 as they stand.
#include "vocis/common/agc_tracking.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

namespace vocis::record_agc {

// These members are how the shared estimation reaches the record library's arithmetic. They hold
// no state, so a change of rounding in one of them shows up in each shared routine that is
// instantiated with RecordOps.
int32_t RecordOps::divide(int32_t a, int32_t b, int32_t q) {
  return record_record_vocis_common_l_divide_q(a, b, q);
}
// The four-lane form has to give the same quotients as divide, since results may not depend on
// which of the two handled a band.
void RecordOps::divide4(const int32_t* num, const int32_t* den, int32_t q, int32_t* out) {
  record_record_div_32x4_q(num, den, q, out);
}
// Both sides are Q31, so this is not an integer root: 2^29 (0.25) gives about 2^30 (0.5).
int32_t RecordOps::sqrt(int32_t x) { return record_record_vocis_common_l_sqrt32x32(x); }
int64_t RecordOps::magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift, int32_t bins) {
  int64_t power = 0;
  // The vector part handles the first bins, adds their share to power and returns how many it did.
  // It needs its own statement: inside the return expression, power could be read before the
  // vector part had updated it.
  const int32_t done = RECORD_VECTOR_PART(agc_magnitudes(spectrum, m, shift, bins, power));
  return power + record::portable::agc_magnitudes(spectrum, m, shift, done, bins);
}
void RecordOps::smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag, const int16_t* b2,
                             int16_t y, int32_t bands) {
  // The vector part returns the first band it left, and the scalar loop finishes from there. prev
  // and mag are updated in place, so each band must go to exactly one of the two loops; a band
  // done twice would be smoothed twice.
  record::portable::agc_smooth_bands(
      noise, prev, mag, b2, y, RECORD_VECTOR_PART(agc_smooth_bands(noise, prev, mag, b2, y, bands)),
      bands);
}
void RecordOps::estimate_noise(int16_t min_bias, const int16_t* band_min, const int16_t* b,
                               const int16_t* b2, const bool* flagged, int16_t* noise,
                               int16_t* nsr, int32_t bands) {
  // Same split as above. The inputs are read-only here, and the results go to noise and nsr.
  record::portable::agc_estimate_noise(
      min_bias, band_min, b, b2, flagged, noise, nsr,
      RECORD_VECTOR_PART(agc_estimate_noise(min_bias, band_min, b, b2, flagged, noise, nsr, bands)),
      bands);
}
// The result is in Q11, so a factor of ten is 2048, and x <= 0 gives -20480, which stands for -10.
int16_t RecordOps::log10(int32_t x, int32_t q) { return record_record_vocis_common_log10(x, q); }
int32_t RecordOps::sum16(const int16_t* v, int32_t n) {
  return record_record_vocis_agc_get_sum_int16(v, n);
}
int16_t RecordOps::mean16(const int16_t* v, int32_t n) {
  return record_record_vocis_agc_get_mean_int16(v, n);
}
int32_t RecordOps::max32(const int32_t* v, int32_t n) {
  return record_record_vocis_agc_get_max_int32(v, n);
}
void RecordOps::smooth(const int16_t* src, int16_t* dst, int32_t n, const int16_t taps[3]) {
  record_record_vocis_agc_slide_smooth(src, dst, n, taps);
}

// Reads the spectrum alone. The framing stage fills w.analysis and w.out but not w.spectrum, so
// the forward transform has to run between that stage and this one.
void record_record_vocis_agc_voice_para_calc(Channel& ch, const Work& w, int32_t confidence_in) {
  agc_tracking::voice_para_calc<RecordOps>(ch, w.spectrum, confidence_in);
}

}  // namespace vocis::record_agc

// The scalar loops are the shared range templates instantiated with RecordOps, so the tail after a
// vector part uses the same operators as a full scalar run. They take a half-open range from ..
// to, and the return value covers just that range, which is why the caller adds the vector part's
// power.
int64_t vocis::record::portable::agc_magnitudes(const int32_t* spectrum, int16_t* m, int32_t shift,
                                                int32_t from, int32_t to) {
  return vocis::agc_tracking::bin_magnitudes_range<vocis::record_agc::RecordOps>(spectrum, m, shift,
                                                                                 from, to);
}

void vocis::record::portable::agc_smooth_bands(const int16_t* noise, int16_t* prev, int16_t* mag,
                                               const int16_t* b2, int16_t y, int32_t from,
                                               int32_t to) {
  vocis::agc_tracking::smooth_bands_range<vocis::record_agc::RecordOps>(noise, prev, mag, b2, y,
                                                                        from, to);
}

void vocis::record::portable::agc_estimate_noise(int16_t min_bias, const int16_t* band_min,
                                                 const int16_t* b, const int16_t* b2,
                                                 const bool* flagged, int16_t* noise, int16_t* nsr,
                                                 int32_t from, int32_t to) {
  // noise and nsr are written for bands from .. to - 1, the part the vector code left over.
  vocis::agc_tracking::estimate_noise_range<vocis::record_agc::RecordOps>(
      min_bias, band_min, b, b2, flagged, noise, nsr, from, to);
}
