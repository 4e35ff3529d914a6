// The gain applied to a frame: one linear gain for all channels, reached by a ramp from each
// channel's own previous gain.
#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"

using namespace vocis::fx;

namespace vocis::record_agc {
namespace {

// 10^(db / 20) in Q10 for db >= 0 (1/1024 dB): 819 / 512 / 32768 turns it into decades.
int32_t rise_q10(int32_t db_q10) {
  const int32_t e =
      record_record_vocis_common_l_exp10_i(static_cast<int32_t>((int64_t{db_q10} * 819) >> 9));
  return e == 0 ? 0 : (e >> 5) + ((e >> 4) & 1);
}

}  // namespace

int32_t record_record_vocis_agc_target_gain(const Channel& ch) {
  if (ch.mute) return 0;
  const int32_t db = add_sat32(ch.gain, ch.bg_atten);
  if (db >= 0) return rise_q10(db);
  const int32_t e =
      record_record_vocis_common_l_exp10_i(static_cast<int32_t>((int64_t{db} * -819) >> 9));
  return record_record_vocis_common_l_divide_q(32768, e, 10);
}

void record_record_vocis_agc_time_gain_control(Channel& ch, int32_t linked_gain, int32_t* x) {
  const int32_t from = ch.prev_lin_gain;
  const int f = ch.frame;
  const int32_t step = record_record_vocis_common_l_divide_q(sub_sat32(linked_gain, from), f, 5);
  int32_t acc = 0, gn = from;
  for (int n = 0; n < f; ++n) {
    acc = add_wrap32(acc, step);
    gn = add_wrap32(from, acc >> 5);
    x[n] = wrap32((int64_t{gn} * x[n] + 512) >> 10);
  }
  ch.prev_lin_gain = gn > -f && gn < f ? 0 : gn;
}

}  // namespace vocis::record_agc
