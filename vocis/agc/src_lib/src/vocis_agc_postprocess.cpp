/*
 * Last steps of a frame: the synthesis window with its overlap-add, then the limiter that produces
 * 16-bit output.
 */
#include "vocis/agc/src_lib/src/neon/agc_neon_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_dsp.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::agc {
void limiter_line(int32_t anchor, int16_t& slope, int16_t& offset) {
  slope = sat16(vocis_agc_l_divide_q(31130 - anchor, 39322 - anchor, 14));
  // This is slope * 1.2 - 0.95, the negated intercept. An anchor of 29491 gives a slope near 2731
  // and an offset near -12288.
  offset = sat16(((int32_t{slope} * 19661) >> 14) - 15565);
}

void vocis_agc_frame_overlap(State& st, int32_t* x, bool overlap_add) {
  vocis_agc_add_window_in32(x, window_table(st), st.window);
  // Without overlap-add, x keeps the whole windowed block and st.tail stays untouched.
  if (!overlap_add) return;
  vocis::agc::overlap_add(x, st.tail, st.frame);
}

void vocis_agc_post_proc(const State& st, const int32_t* x, int16_t* out) {
  limit(x, out, st.lim_slope, st.lim_offset, kLimiterKnee, st.frame);
}

}  // namespace vocis::agc
