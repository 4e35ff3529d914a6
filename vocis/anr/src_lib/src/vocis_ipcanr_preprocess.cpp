// The input high-pass: a Q12 direct-form biquad per rate whose output memory keeps 16 more bits
// than the samples.
#include <algorithm>

#include "vocis/anr/src_lib/src/anr_bin_kernels.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::anr {

void high_pass(state& s, const int16_t* in, int16_t* out) {
  const bool wide = s.params.rate_index == 1;
  const auto& a = wide ? g_vocis_ipcanr_hp_filter_coef_a_16k : g_vocis_ipcanr_hp_filter_coef_a_8k;
  const auto& b = wide ? g_vocis_ipcanr_hp_filter_coef_b_16k : g_vocis_ipcanr_hp_filter_coef_b_8k;
  const int f = s.frame_len;
  int16_t x[kMaxFrame + 2];
  // The state keeps the newest sample first but x runs oldest first, so the pair swaps here and
  // again when saved; in[n] then sits at x[n + 2].
  x[0] = s.hp_x[1];
  x[1] = s.hp_x[0];
  std::copy(in, in + f, x + 2);
  int32_t y[kMaxFrame];
  high_pass_taps(x, b.data(), y, f);
  int32_t y1 = s.hp_y[0], y2 = s.hp_y[1];
  for (int n = 0; n < f; ++n) {
    // y[n] still holds the numerator sum here, raised by 16 bits to the scale of y1 and y2; 2048
    // rounds the shift by 12. The a terms are added because the tables store them negated.
    const int64_t acc = mul64(a[1], y1) + mul64(a[2], y2) + int64_t{y[n]} * 65536 + 2048;
    y2 = y1;
    y1 = y[n] = wrap32(acc >> 12);
  }
  s.hp_x[1] = x[f];
  s.hp_x[0] = x[f + 1];
  s.hp_y[1] = y2;
  s.hp_y[0] = y1;
  high_pass_output(y, out, f);
}

}  // namespace vocis::anr
