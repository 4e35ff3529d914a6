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
  int32_t count_pos = 0, count_neg = 0, sum_pos = 0, sum_neg = 0;
  int32_t peak_pos = 0, peak_neg = 0;
  for (int i = 0; i < n; ++i) {
    if (x[i] >= 0) {
      ++count_pos;
      sum_pos += x[i];
      peak_pos = std::max<int32_t>(peak_pos, x[i]);
    } else {
      ++count_neg;
      sum_neg += x[i];
      peak_neg = std::min<int32_t>(peak_neg, x[i]);
    }
  }
  const int32_t avg_pos = count_pos > 0 ? vocis_agc_l_divide_q(sum_pos, count_pos, 15) : 0;
  const int32_t avg_neg = count_neg > 0 ? vocis_agc_l_divide_q(-sum_neg, count_neg, 15) : 0;
  agc_tracking::update_frame_level<TalkOps>(
      st, std::max(avg_pos, avg_neg), std::max(peak_pos, std::min<int32_t>(-peak_neg, kMax16)));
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
  for (int n = 0; n < st.frame; ++n) {
    const int64_t feed =
        int64_t{b[0]} * in[n] + int64_t{b[1]} * st.hpf_x1 + int64_t{b[2]} * st.hpf_x2;
    const int64_t acc = feed * 65536 + int64_t{a[2]} * st.hpf_y2 + int64_t{a[1]} * st.hpf_y1;
    const int32_t y = sat32((acc + (1 << 11)) >> 12);
    out[n] = sat16((int64_t{y} + (1 << 14)) >> 15);
    st.hpf_x2 = st.hpf_x1;
    st.hpf_x1 = in[n];
    st.hpf_y2 = st.hpf_y1;
    st.hpf_y1 = y;
  }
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
