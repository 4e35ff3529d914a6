// The gain applied to a frame: one linear gain for all channels, reached by a ramp from each
// channel's own previous gain.
#include <algorithm>

#include "vocis/common/agc_tracking.h"
#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;

namespace vocis::record_agc {
namespace {

// 10^(db / 20) in Q10 for db >= 0 (1/1024 dB): 819 / 512 / 32768 turns it into decades.
int32_t rise_q10(int32_t db_q10) {
  // One dB is 1024 here and 1024 * 819 >> 9 is 1638, close to a twentieth of the 32768 that stands
  // for one decade. 20 dB (20480) gives 32760, so the linear result lands slightly below 10240.
  // The product is formed in 64 bits because db_q10 * 819 can pass 31 bits.
  const int32_t e =
      record_record_vocis_common_l_exp10_i(static_cast<int32_t>((int64_t{db_q10} * 819) >> 9));
  // Q15 to Q10, rounding half up by adding the highest dropped bit. Adding 16 before the shift
  // would overflow when the exponential has saturated at 2^31 - 1.
  return e == 0 ? 0 : (e >> 5) + ((e >> 4) & 1);
}

// A Q10 dB gain as a linear Q10 gain.
int32_t db_to_linear_q10(int32_t db_q10) {
  if (db_q10 >= 0) return rise_q10(db_q10);
  // The exponential needs a non-negative argument, so a cut is computed as the matching rise and
  // then inverted: -20 dB gives e near 10 in Q15, and 32768 / e in Q10 is about 102.
  const int32_t e =
      record_record_vocis_common_l_exp10_i(static_cast<int32_t>((int64_t{db_q10} * -819) >> 9));
  return record_record_vocis_common_l_divide_q(32768, e, 10);
}

// The first four zones of the band table, 48 + 16 + 12 + 32, which end just before bin 256.
constexpr int kSpectrumBands = 108;  // bins 0 .. 255

}  // namespace

void record_record_vocis_agc_freq_gain_control(Channel& ch, int32_t* spectrum) {
  if (ch.mute) return;
  const int32_t a = ch.adjust;
  const int32_t g =
      a >= 0 ? rise_q10(a) : sat16(record_record_vocis_common_l_divide_q(1024, rise_q10(-a), 10));
  agc_tracking::band_gains(ch, g, kSpectrumBands, spectrum);
  for (int b = 0; b < 3; ++b) {
    // Only a negative threshold enables a band. It is in whole dB, hence the factor 1024 below.
    if (ch.params.band_threshold[b] >= 0) continue;
    const int32_t atten = db_to_linear_q10(ch.params.band_threshold[b] * 1024);
    // The limits are bin numbers despite the field names, and both ends are included. Clamping to
    // 0 .. 256 keeps the index inside the 257 (re, im) pairs. A bin shared by two enabled bands is
    // attenuated twice.
    const int last = std::min<int>(ch.params.band_high_hz[b], kBins);
    for (int bin = std::max<int>(ch.params.band_low_hz[b], 0); bin <= last; ++bin) {
      spectrum[2 * bin] = agc_tracking::scale_bin(spectrum[2 * bin], atten);
      spectrum[2 * bin + 1] = agc_tracking::scale_bin(spectrum[2 * bin + 1], atten);
    }
  }
}

void record_record_vocis_agc_ifftpro_ne10(Channel& ch, int32_t* spectrum, int32_t* out) {
  const int32_t r = record_record_vocis_common_ifft_ne10_real(fft_setup(ch), kFft, spectrum, out);
  // The transform's own exponent adds to the one the channel already holds. The sum scales every
  // sample and then replaces block_exp, so a second call would start from the changed value.
  const int back = r + ch.block_exp;
  for (int i = 0; i < kFft; ++i) out[i] = shift_sat32(out[i], -back);
  ch.block_exp = static_cast<int16_t>(back);
}

int32_t record_record_vocis_agc_target_gain(const Channel& ch) {
  return ch.mute ? 0 : db_to_linear_q10(add_sat32(ch.gain, ch.bg_atten));
}

void record_record_vocis_agc_time_gain_control(Channel& ch, int32_t linked_gain, int32_t* x) {
  const int32_t from = ch.prev_lin_gain;
  const int f = ch.frame;
  // The step keeps 5 fractional bits: going from 1024 to 1344 over 160 samples needs 2 per sample,
  // a step of about 64.
  const int32_t step = record_record_vocis_common_l_divide_q(sub_sat32(linked_gain, from), f, 5);
  record::portable::agc_gain_ramp(x, from, step,
                                  RECORD_VECTOR_PART(agc_gain_ramp(x, from, step, f)), f);
  // Same formula as the ramp's last sample, so the next frame continues without a jump. A gain
  // smaller in magnitude than the frame length is stored as 0: with 160 samples, 159 becomes 0 and
  // 160 stays.
  const int32_t gn = f > 0 ? add_wrap32(from, mul_wrap32(step, f) >> 5) : from;
  ch.prev_lin_gain = gn > -f && gn < f ? 0 : gn;
}

}  // namespace vocis::record_agc

// The running sum of the steps is (i + 1) step, wrapping as the sum does.
void vocis::record::portable::agc_gain_ramp(int32_t* x, int32_t start, int32_t step, int32_t from,
                                            int32_t to) {
  // The gain comes from the index, not from a running total, so the scalar loop can take over at
  // any sample the vector part stopped at. Using i + 1 makes the last sample, not the one after
  // it, reach the end of the ramp.
  for (int32_t i = from; i < to; ++i) {
    const int32_t gain = add_wrap32(start, mul_wrap32(step, i + 1) >> 5);
    x[i] = wrap32((int64_t{gain} * x[i] + 512) >> 10);
  }
}
