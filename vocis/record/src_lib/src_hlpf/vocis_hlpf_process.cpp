#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_process.h"

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_tab.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_basicop.h"

using namespace vocis::fx;

namespace {

// 90.3 dB in Q15: levels are relative to a full-scale square wave.
constexpr int32_t kFullScaleQ15 = 2958950;

// The doubled 16 x 16 product, saturated (only -32768 * -32768 overflows). The product itself
// always fits, so the doubling is one saturating addition.
int32_t mult_doubled(int16_t a, int16_t b) {
  const int32_t p = int32_t{a} * b;
  return add_sat32(p, p);
}

// Sum of 2x^2 in four saturating lanes, added in 64 bits and saturated.
int32_t frame_energy(const int16_t* x, int32_t n) {
  int32_t lane[4] = {};
  for (int32_t i = 0; i < n; ++i) lane[i & 3] = add_sat32(lane[i & 3], mult_doubled(x[i], x[i]));
  return sat32(int64_t{lane[0]} + lane[1] + lane[2] + lane[3]);
}

// The frame level in 1/32 dB, rounded half up.
int32_t frame_level(const int16_t* x, int32_t n) {
  const int32_t p = record_record_fnr_10xlog10(frame_energy(x, n));
  return (p - kFullScaleQ15 + 512) >> 10;
}

void map_tiny_values(int16_t* x, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (x[i] >= -9 && x[i] <= 9) x[i] = record_record_g_vocis_hlpf_tiny_noise_index[x[i] + 9];
}

}  // namespace

void record_record_vocis_hlpf_high_low_pass_filter(record_hlpf_channel* channel, int16_t* in,
                                                   int32_t* out, int32_t n, int32_t level) {
  if (level > frame_level(in, n)) map_tiny_values(in, n);
  record_hlpf_channel& c = *channel;
  const int16_t* b = vocis::record::hlpf::b_row(c.b_row);
  const int16_t* a = vocis::record::hlpf::a_row(c.a_row);
  // Coefficients and state in locals: out may alias neither, but the compiler cannot know it and
  // would reload them all after every store.
  const int16_t b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
  int16_t x1 = c.x1, x2 = c.x2;
  int32_t y1 = c.y1, y2 = c.y2;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t feedback = mul64(a1, y1) + mul64(a2, y2);  // |.| < 2^47
    int32_t s = wrap32((feedback + (1 << 13)) >> 14);
    s = add_sat32(s, mult_doubled(b2, x2));
    s = add_sat32(s, mult_doubled(b1, x1));
    s = add_sat32(s, mult_doubled(b0, in[i]));
    const int32_t y = shl_sat32(s, 2);
    out[i] = (y >> 15) + ((y >> 14) & 1);
    x2 = x1;
    x1 = in[i];
    y2 = y1;
    y1 = y;
  }
  c.x1 = x1;
  c.x2 = x2;
  c.y1 = y1;
  c.y2 = y2;
}
