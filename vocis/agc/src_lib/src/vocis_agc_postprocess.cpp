#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_dsp.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::agc {
void limiter_line(int32_t anchor, int16_t& slope, int16_t& offset) {
  slope = sat16(vocis_agc_l_divide_q(31130 - anchor, 39322 - anchor, 14));
  offset = sat16(((int32_t{slope} * 19661) >> 14) - 15565);
}

void vocis_agc_frame_overlap(State& st, int32_t* x, bool overlap_add) {
  vocis_agc_add_window_in32(x, window_table(st), st.window);
  if (!overlap_add) return;
  const int f = st.frame;
  for (int n = 0; n < f; ++n) {
    x[n] = add_sat32(x[n], st.tail[n]);
    st.tail[n] = x[f + n];
  }
}

void vocis_agc_post_proc(const State& st, const int32_t* x, int16_t* out) {
  const int64_t c = 2 * int64_t{st.lim_offset};
  for (int n = 0; n < st.frame; ++n) {
    int64_t y = x[n];
    if (x[n] > kLimiterKnee)
      y = sat32(((int64_t{st.lim_slope} * x[n]) >> 14) - c);
    else if (x[n] < -kLimiterKnee)
      y = sat32(((int64_t{st.lim_slope} * x[n]) >> 14) + c);
    out[n] = sat16(y);
  }
}

}  // namespace vocis::agc
