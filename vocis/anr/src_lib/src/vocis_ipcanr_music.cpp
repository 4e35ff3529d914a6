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

// 2^29 / den by restoring division (den in 2^14 .. 2^15 - 1), 32768 kept as 32767.
int32_t reciprocal_q29(int32_t den) {
  uint32_t rem = uint32_t{1} << 29, q = 0;
  for (int bit = 15; bit >= 0; --bit) {
    const uint32_t d = static_cast<uint32_t>(den) << bit;
    if (rem >= d) {
      rem -= d;
      q |= uint32_t{1} << bit;
    }
  }
  return q > 32767 ? 32767 : static_cast<int32_t>(q);
}

// xy^2 / (xx * yy) in Q15 from normalised mantissas.
int32_t correlation_q15(int32_t xy, int32_t xx, int32_t yy) {
  const int nx = norm(xx), ny = norm(yy), m = nx + ny - 33;
  const int32_t p = 2 * (shl_wrap32(xx, nx) >> 16) * (shl_wrap32(yy, ny) >> 16);
  const int32_t o = ipcanr_l_shl(xy, m >> 1), u = ipcanr_l_shl(xy, m - (m >> 1));
  const int np = norm(p);
  const int32_t quotient = reciprocal_q29(ipcanr_l_shl(p, np) >> 16);
  const int32_t num = sat32(2 * mul64(o, u));
  const int nu = norm(num);
  return ipcanr_l_shr(quotient * (ipcanr_l_shl(num, nu) >> 16), nu - np + 13);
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
    int32_t xy = 0, xx = 1, yy = 1;
    for (int i = a; i < b; ++i) {
      const int16_t line = low16(static_cast<int32_t>((int64_t{slope} * rise * (i - a)) >> 15));
      dev[i] = static_cast<int16_t>(low16(low16(l[i] - l[a]) - line) >> 3);
      xy = add_sat32(xy, dev[i] * prev_dev[i]);
      xx = add_sat32(xx, dev[i] * dev[i]);
      yy = add_sat32(yy, prev_dev[i] * prev_dev[i]);
    }
    const int16_t value = sat16(correlation_q15(xy, xx, yy));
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
