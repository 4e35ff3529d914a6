// The music (tonal) detector: sustained tones keep the fine structure of the spectrum between
// the local minima of its log power from frame to frame; speech and noise do not.
#include <algorithm>

#include "vocis/anr/src_lib/src/anr_bin_kernels.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::anr {
namespace {

constexpr int kMaxTonalBins = 128;

int local_minima(const int16_t* l, int n, int* minima) {
  int count = 0;
  if (l[0] < l[1]) minima[count++] = 0;
  for (int k = 1; k < n - 1; ++k)
    if (l[k] < l[k - 1] && l[k] < l[k + 1]) minima[count++] = k;
  if (l[n - 1] < l[n - 2]) minima[count++] = n - 1;
  return count;
}

// floor(2^29 / den) for den in 2^14 .. 2^15 - 1, 32768 kept as 32767: what sixteen steps of
// restoring division give. The double quotient is that floor: where the true one is not whole it
// lies at least 1 / den below the next integer, far more than its rounding error (the core has
// no integer divider, and the library's takes as long as the steps).
int32_t reciprocal_q29(int32_t den) {
  const int32_t q = static_cast<int32_t>(536870912.0 / static_cast<double>(den));
  return q > 32767 ? 32767 : q;
}

// xy^2 / (xx * yy) in Q15 from normalised mantissas.
int32_t correlation_q15(int32_t xy, int32_t xx, int32_t yy) {
  const int nx = norm(xx), ny = norm(yy), m = nx + ny - 33;
  const int32_t p = 2 * (shl_wrap32(xx, nx) >> 16) * (shl_wrap32(yy, ny) >> 16);
  const int32_t o = shift_left_saturating(xy, m >> 1);
  const int32_t u = shift_left_saturating(xy, m - (m >> 1));
  const int np = norm(p);
  const int32_t quotient = reciprocal_q29(shift_left_saturating(p, np) >> 16);
  const int32_t num = sat32(2 * mul64(o, u));
  const int nu = norm(num);
  return shift_right_saturating(quotient * (shift_left_saturating(num, nu) >> 16), nu - np + 13);
}

struct smoothed_summary {
  int32_t sum;
  bool peak;
};

smoothed_summary smooth_stability(tonal_state& t, const int16_t* stab) {
  int32_t mx = 0, sum = 0;
  for (int k = 0; k < kTonalBins; ++k) {
    t.smoothed[k] = static_cast<int16_t>((stab[k] * 6552 + t.smoothed[k] * 58982) >> 16);
    mx = std::max<int32_t>(mx, t.smoothed[k]);
    sum += t.smoothed[k];
  }
  std::copy(t.history + 1, t.history + kTonalHistory, t.history);
  t.history[kTonalHistory - 1] = mx > 28836;
  return {sum, mx > 31130};
}

}  // namespace

void tonal_log_spectrum(const int32_t* power, int32_t* prev_power, int n, int16_t* log_power) {
  log_powers(power, prev_power, log_power, n);
}

// Deviation of each bin from the line joining consecutive minima, and per segment how well the
// deviations correlate with the previous frame's. Segments longer than 63 bins take the 1/63
// slope weight.
void tonal_segment_stability(const int16_t* l, const int16_t* prev_dev, int n, int16_t* dev,
                             int16_t* stab) {
  int minima[kMaxTonalBins];
  const int count = local_minima(l, n, minima);
  for (int j = 0; j + 1 < count; ++j) {
    const int a = minima[j], b = minima[j + 1];
    const int32_t slope = g_s_anr_min_dis_tab[std::min(b - a, 63)];
    const int16_t rise = low16(l[b] - l[a]);
    // The line's low 16 bits after the shift by 15 need only the low 31 bits of the product,
    // so it is stepped in wrapping 32-bit arithmetic.
    const uint32_t step = static_cast<uint32_t>(slope * rise);
    uint32_t along = 0;
    int64_t xy = 0, xx = 1, yy = 1;
    for (int i = a; i < b; ++i, along += step) {
      const int16_t line = low16(static_cast<int32_t>(along >> 15));
      dev[i] = static_cast<int16_t>(low16(low16(l[i] - l[a]) - line) >> 3);
      xy += dev[i] * prev_dev[i];
      xx += dev[i] * dev[i];
      yy += prev_dev[i] * prev_dev[i];
    }
    // Summed saturating, xx and yy (no negative terms) are their exact sums capped. When
    // neither needs the cap, no partial sum of xy can exceed the root of their product
    // (Cauchy-Schwarz), so xy never saturated either; otherwise it is summed again in order.
    if (xx > kMax32 || yy > kMax32) {
      int32_t sum = 0;
      for (int i = a; i < b; ++i) sum = add_sat32(sum, dev[i] * prev_dev[i]);
      xy = sum;
      xx = std::min<int64_t>(xx, kMax32);
      yy = std::min<int64_t>(yy, kMax32);
    }
    const int16_t value = sat16(correlation_q15(static_cast<int32_t>(xy), static_cast<int32_t>(xx),
                                                static_cast<int32_t>(yy)));
    for (int i = a; i < b; ++i) stab[i] = value;
  }
}

int32_t tonal_decide_run(int16_t& run, int16_t& hold, uint8_t& latch, const uint8_t* history,
                         bool candidate, const tonal_hold_rule& rule) {
  if (candidate) {
    if (run < 32767) ++run;
    if (run > 15 && !latch) hold = rule.short_hold;
    if (run > 60) {
      hold = rule.long_hold;
      latch = 1;
    }
    return 1;
  }
  run = 0;
  if (hold < 1) {
    latch = 0;
    return std::count(history, history + kTonalHistory, 1) >= rule.needed;
  }
  --hold;
  return 1;
}

int32_t tonal_decide(tonal_state& t, bool candidate) {
  return tonal_decide_run(t.run, t.hold, t.latch, t.history, candidate, {5, 20, 38});
}

int32_t vocis_ipc_anr_tonal_stab_det(tonal_state& t, const int32_t* power) {
  int16_t log_power[kTonalBins], dev[kTonalBins] = {}, stab[kTonalBins] = {};
  tonal_log_spectrum(power, t.prev_power, kTonalBins, log_power);
  tonal_segment_stability(log_power, t.prev_dev, kTonalBins, dev, stab);
  smoothed_summary summary{0, false};
  if (t.initialised) summary = smooth_stability(t, stab);
  t.theta += summary.sum > t.sum_ref ? -3277 : 3277;
  t.theta = std::clamp(t.theta, t.theta_min, t.theta_max);
  const int32_t result = tonal_decide(t, summary.sum > t.theta || summary.peak);
  std::copy(dev, dev + kTonalBins, t.prev_dev);
  t.initialised = 1;
  return result;
}

}  // namespace vocis::anr
