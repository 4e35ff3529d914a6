#include <algorithm>
#include <cstring>

#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_dsp.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/agc_tracking.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::agc {
namespace {

// The frame level of the block from its average and peak amplitudes.
void measure_level(State& st, const int16_t* x, int n) {
  Levels s;
  levels(x, s, n);
  const int32_t avg_pos = s.count_pos > 0 ? vocis_agc_l_divide_q(s.sum_pos, s.count_pos, 15) : 0;
  const int32_t avg_neg = s.count_neg > 0 ? vocis_agc_l_divide_q(-s.sum_neg, s.count_neg, 15) : 0;
  agc_tracking::update_frame_level<TalkOps>(
      st, std::max(avg_pos, avg_neg), std::max(s.peak_pos, std::min<int32_t>(-s.peak_neg, kMax16)));
}

}  // namespace

bool bypass(const State& st) {
  return st.mode == VOCIS_AGC_MODE_BYPASS || st.mode == VOCIS_AGC_MODE_BYPASS2;
}

void vocis_agc_hpf(State& st, const int16_t* in, int16_t* out) {
  const int row = st.params.use_hpf - 1;
  const bool wide_band = st.params.rate_index != 0;
  const auto& a = (wide_band ? g_vocis_agc_s_hpf_coef_a_16k : g_vocis_agc_s_hpf_coef_a_8k)[row];
  const auto& b = (wide_band ? g_vocis_agc_s_hpf_coef_b_16k : g_vocis_agc_s_hpf_coef_b_8k)[row];
  // Held in locals: the output may alias the state, so the compiler would otherwise reload and
  // store it at every sample. The inputs are kept scaled by 2^16 (exact for 16-bit samples), so
  // each term is one 32 x 32 -> 64-bit multiply-add into the rounded sum.
  const int32_t b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
  int32_t x1 = st.hpf_x1 * 65536, x2 = st.hpf_x2 * 65536, y1 = st.hpf_y1, y2 = st.hpf_y2;
  const int f = st.frame;
  for (int n = 0; n < f; ++n) {
    const int32_t x = in[n] * 65536;
    const int64_t acc =
        (1 << 11) + mul64(b0, x) + mul64(b1, x1) + mul64(b2, x2) + mul64(a2, y2) + mul64(a1, y1);
    const int32_t y = sat32(acc >> 12);
    // Saturating the rounding add first changes nothing: such sums are past 16 bits either way.
    out[n] = sat16(add_sat32(y, 1 << 14) >> 15);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  st.hpf_x1 = static_cast<int16_t>(x1 >> 16);
  st.hpf_x2 = static_cast<int16_t>(x2 >> 16);
  st.hpf_y1 = y1;
  st.hpf_y2 = y2;
}

void vocis_agc_pre_proc(State& st, const int16_t* in, Work& w) {
  const int f = st.frame;
  std::fill(std::begin(w.block), std::end(w.block), int16_t{0});
  std::copy(st.history, st.history + f, w.block);
  int16_t* fresh = w.block + f;
  if (st.params.use_hpf >= 1 && st.params.use_hpf <= 5 && !bypass(st))
    vocis_agc_hpf(st, in, fresh);
  else
    std::copy(in, in + f, fresh);
  std::copy(fresh, fresh + f, st.history);
  if (!bypass(st)) measure_level(st, w.block, st.window);
  vocis_agc_add_window(w.block, window_table(st), st.window);
}

void vocis_agc_fftpro(State& st, Work& w) {
  const int n = st.fft_len;
  const int s = norm(peak16(w.block, n)) + norm(n) - 30;
  widen(w.block, w.cpx, s, n);
  vocis_fft_fwd_c_to_c_sc32_sfs(w.cpx, w.cpx_out, fft_spec(st), 0);
  std::memcpy(w.spectrum, w.cpx_out, sizeof(vocis_fft_sc32) * (n / 2 + 1));
  st.block_exp = static_cast<int16_t>(s);
}

}  // namespace vocis::agc
