// The framing of one channel: the output is the previous input frame; the analysis block is the
// previous and the new 16 kHz frame (decimated at 48 kHz), zero-padded to the FFT length and
// windowed; the level measurement runs on the working-rate block.
#include <algorithm>
#include <bit>

#include "vocis/common/agc_tracking.h"
#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;

namespace vocis::record_agc {
namespace {

// The integer mean of `count` samples summing to `sum` (>= 0), in Q15: the sum is first brought
// to 31 bits and the division's Q raised by the bits dropped.
int32_t mean_q15(int64_t sum, int32_t count) {
  if (count <= 0 || sum <= 0) return 0;
  const int bits = 64 - std::countl_zero(static_cast<uint64_t>(sum));
  const int drop = std::max(0, bits - 31);
  return record_record_vocis_common_l_divide_q(static_cast<int32_t>(sum >> drop), count, 15 + drop);
}

using record::LevelSums;

void add_levels(LevelSums& sums, const int32_t* x, int32_t n) {
  record::portable::level_sums(x, sums, RECORD_VECTOR_PART(level_sums(x, n, sums)), n);
}

// The frame level of the block from its average and peak amplitudes.
void record_record_vocis_agc_envelop_trace(Channel& ch, const LevelSums& s) {
  agc_tracking::update_frame_level<RecordOps>(
      ch, std::max(mean_q15(s.sum_pos, s.count_pos), mean_q15(s.sum_neg, s.count_neg)),
      std::max(s.peak_pos, neg_sat32(s.peak_neg)));
}

// The 16 kHz analysis block from the previous and the new 16 kHz frame.
void record_record_vocis_agc_frame_pre_proc(Channel& ch, const int32_t* fresh, Work& w) {
  std::fill(std::begin(w.analysis), std::end(w.analysis), 0);
  std::copy(ch.analysis_history, ch.analysis_history + kAnalysisFrame, w.analysis);
  std::copy(fresh, fresh + kAnalysisFrame, w.analysis + kAnalysisFrame);
  std::copy(fresh, fresh + kAnalysisFrame, ch.analysis_history);
}

}  // namespace

bool bypass(const Channel& ch) { return ch.mode == 2 || ch.mode == 3; }

void record_record_vocis_agc_hpf(HpfMemory& mem, int32_t use_hpf, const int32_t* in, int32_t* out,
                                 int n) {
  if (use_hpf < 1 || use_hpf > 5) {
    std::copy(in, in + n, out);
    return;
  }
  const auto& a = record_record_g_vocis_agc_s_hpf_coef_a_16k[use_hpf - 1];
  const auto& b = record_record_g_vocis_agc_s_hpf_coef_b_16k[use_hpf - 1];
  for (int i = 0; i < n; ++i) {
    // The filter's input is the 16-bit range the chain carries.
    const int16_t x = sat16(in[i]);
    const int64_t feed = int64_t{b[0]} * x + int64_t{b[1]} * mem.x1 + int64_t{b[2]} * mem.x2;
    const int64_t acc = feed * 65536 + int64_t{a[2]} * mem.y2 + int64_t{a[1]} * mem.y1;
    const int32_t y = sat32((acc + (1 << 11)) >> 12);
    out[i] = sat16((int64_t{y} + (1 << 14)) >> 15);
    mem.x2 = mem.x1;
    mem.x1 = x;
    mem.y2 = mem.y1;
    mem.y1 = y;
  }
}

void record_record_vocis_agc_down_sample_48k_to16k(int32_t* history, const int32_t* in,
                                                   int32_t* out) {
  int32_t x[kDecimHistory + kMaxFrame];
  std::copy(history, history + kDecimHistory, x);
  std::copy(in, in + kMaxFrame, x + kDecimHistory);
  const int32_t* taps = record_record_g_vocis_agc_down_sample_48k_to16k_tab.data();
  vocis::record::portable::agc_decimate(
      taps, kDecimTaps, x, out,
      RECORD_VECTOR_PART(agc_decimate(taps, kDecimTaps, x, out, kAnalysisFrame)), kAnalysisFrame);
  std::copy(in + kMaxFrame - kDecimHistory, in + kMaxFrame, history);
}

void record_record_vocis_agc_pre_proc(Channel& ch, const int32_t* in, Work& w) {
  const int f = ch.frame;
  std::copy(ch.block_history, ch.block_history + f, w.out);
  if (!bypass(ch)) {
    LevelSums sums;
    add_levels(sums, ch.block_history, f);
    add_levels(sums, in, f);
    record_record_vocis_agc_envelop_trace(ch, sums);
  }
  std::copy(in, in + f, ch.block_history);
  if (ch.rate_type == RECORD_AGC_RATE_48K) {
    int32_t decimated[kAnalysisFrame];
    record_record_vocis_agc_down_sample_48k_to16k(ch.decim_history, in, decimated);
    record_record_vocis_agc_frame_pre_proc(ch, decimated, w);
  } else {
    record_record_vocis_agc_frame_pre_proc(ch, in, w);
  }
  record_record_vocis_agc_add_window_in32(w.analysis, record_record_g_s_win_coef_tab_16k.data(),
                                          kAnalysisWindow);
}

}  // namespace vocis::record_agc

void vocis::record::portable::level_sums(const int32_t* x, LevelSums& s, int32_t from,
                                         int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    const int32_t v = x[i];
    if (v >= 0) {
      ++s.count_pos;
      s.sum_pos += v;
      s.peak_pos = std::max(s.peak_pos, v);
    } else {
      ++s.count_neg;
      s.sum_neg -= v;
      s.peak_neg = std::min(s.peak_neg, v);
    }
  }
}

void vocis::record::portable::agc_decimate(const int32_t* taps, int32_t count, const int32_t* x,
                                           int32_t* out, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    int64_t acc = 0;
    for (int32_t t = 0; t < count; ++t) acc = add_wrap64(acc, mul64(taps[t], x[3 * i + t]));
    out[i] = sat16(acc >> 14);
  }
}
