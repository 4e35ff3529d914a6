// The gains applied to a frame: per band in the spectrum, then over time with a ramp from the
// previous frame's gain.
#include <algorithm>
#include <cstring>

#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"

#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/agc_tracking.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::agc {
namespace {

// 10^(db / 20) in Q10 for db >= 0 (1/1024 dB): 819 / 512 / 32768 turns it into decades.
int32_t rise_q10(int32_t db_q10) {
  const int32_t e = vocis_agc_l_exp10_i(static_cast<int32_t>((int64_t{db_q10} * 819) >> 9));
  return e == 0 ? 0 : (e >> 5) + ((e >> 4) & 1);
}

// A Q10 dB gain as a linear Q10 gain.
int32_t db_to_linear_q10(int32_t db_q10) {
  if (db_q10 >= 0) return rise_q10(db_q10);
  const int32_t e = vocis_agc_l_exp10_i(static_cast<int32_t>((int64_t{db_q10} * -819) >> 9));
  return vocis_agc_l_divide_q(32768, e, 10);
}

}  // namespace

void vocis_agc_freq_gain_control(State& st, Work& w) {
  if (st.mute) return;
  const int32_t a = st.adjust;
  const int32_t g = a >= 0 ? rise_q10(a) : sat16(vocis_agc_l_divide_q(1024, rise_q10(-a), 10));
  int32_t gains[kMaxBands];
  agc_tracking::band_gain_values(st, g, st.bands, gains);
  scale_bands(w.spectrum, gains, st.bands);
}

void vocis_agc_ifftpro(State& st, Work& w) {
  const int n = st.fft_len;
  const int32_t peak = peak32(w.spectrum + 1, std::max(w.spectrum[0], w.spectrum[n - 1]), n - 2);
  const int v = norm(peak) + norm(n) - 30;
  shift_sat(w.spectrum, v, n + 2);
  std::memcpy(w.cpx, w.spectrum, sizeof(vocis_fft_sc32) * (n / 2 + 1));
  mirror_conj(w.cpx, n);
  vocis_fft_inv_c_to_c_sc32_sfs(w.cpx, w.cpx_out, fft_spec(st), 0);
  const int back = v + st.block_exp;
  real_parts(w.cpx_out, w.spectrum, -back, n);
  st.block_exp = static_cast<int16_t>(back);
}

void vocis_agc_time_gain_control(State& st, int32_t* x) {
  const int32_t target = st.mute ? 0 : db_to_linear_q10(add_sat32(st.gain, st.bg_atten));
  const int32_t from = st.prev_lin_gain;
  const int f = st.frame;
  const int32_t step = vocis_agc_l_divide_q(sub_sat32(target, from), f, 5);
  gain_ramp(x, from, step, f);
  const int32_t gn = f > 0 ? add_wrap32(from, mul_wrap32(step, f) >> 5) : from;
  gain_ramp(x + f, gn, 0, st.window - f);
  st.prev_lin_gain = gn > -f && gn < f ? 0 : gn;
}

}  // namespace vocis::agc
