// The input high-pass: a Q12 direct-form biquad per rate whose output memory keeps 16 more bits
// than the samples.
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::anr {

void high_pass(state& s, const int16_t* in, int16_t* out) {
  const bool wide = s.params.rate_index == 1;
  const auto& a = wide ? g_vocis_ipcanr_hp_filter_coef_a_16k : g_vocis_ipcanr_hp_filter_coef_a_8k;
  const auto& b = wide ? g_vocis_ipcanr_hp_filter_coef_b_16k : g_vocis_ipcanr_hp_filter_coef_b_8k;
  for (int n = 0; n < s.frame_len; ++n) {
    const int16_t x = in[n];
    const int64_t feed = int64_t{b[0]} * x + int64_t{b[1]} * s.hp_x[0] + int64_t{b[2]} * s.hp_x[1];
    const int64_t acc = mul64(a[1], s.hp_y[0]) + mul64(a[2], s.hp_y[1]) + feed * 65536 + 2048;
    const int32_t y = wrap32(acc >> 12);
    s.hp_x[1] = s.hp_x[0];
    s.hp_x[0] = x;
    s.hp_y[1] = s.hp_y[0];
    s.hp_y[0] = y;
    out[n] = sat16(add_sat32(sat32(2 * int64_t{y}), 0x8000) >> 16);
  }
}

}  // namespace vocis::anr
