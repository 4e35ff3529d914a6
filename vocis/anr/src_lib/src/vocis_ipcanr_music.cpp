// The music (tonal) detector: sustained tones keep the fine structure of the spectrum between
// the local minima of its log power from frame to frame; speech and noise do not.
#include <algorithm>

#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::anr {
namespace {

void log_spectrum(tonal_state& t, const int32_t* power, int16_t* log_power) {
  for (int k = 0; k < kTonalBins; ++k) {
    int16_t e = 0, f = 0;
    vocis_ipc_anr_log2(add_sat32(power[k], t.prev_power[k]), &e, &f);
    log_power[k] = low16(e * 1024 + (f >> 5));
    t.prev_power[k] = power[k];
  }
}

int local_minima(const int16_t* l, int* minima) {
  int count = 0;
  if (l[0] < l[1]) minima[count++] = 0;
  for (int k = 1; k < kTonalBins - 1; ++k)
    if (l[k] < l[k - 1] && l[k] < l[k + 1]) minima[count++] = k;
  if (l[kTonalBins - 1] < l[kTonalBins - 2]) minima[count++] = kTonalBins - 1;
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

// Deviation of each bin from the line joining consecutive minima, and per segment how well the
// deviations correlate with the previous frame's.
void segment_stability(tonal_state& t, const int16_t* l, int16_t* dev, int16_t* stab) {
  int minima[kTonalBins];
  const int count = local_minima(l, minima);
  for (int j = 0; j + 1 < count; ++j) {
    const int a = minima[j], b = minima[j + 1];
    const int32_t slope = g_s_anr_min_dis_tab[b - a];
    const int16_t rise = low16(l[b] - l[a]);
    int32_t xy = 0, xx = 1, yy = 1;
    for (int i = a; i < b; ++i) {
      const int16_t line = low16(static_cast<int32_t>((int64_t{slope} * rise * (i - a)) >> 15));
      dev[i] = static_cast<int16_t>(low16(low16(l[i] - l[a]) - line) >> 3);
      xy = add_sat32(xy, dev[i] * t.prev_dev[i]);
      xx = add_sat32(xx, dev[i] * dev[i]);
      yy = add_sat32(yy, t.prev_dev[i] * t.prev_dev[i]);
    }
    const int16_t value = sat16(correlation_q15(xy, xx, yy));
    for (int i = a; i < b; ++i) stab[i] = value;
  }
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

int32_t tonal_decide(tonal_state& t, bool candidate) {
  if (candidate) {
    if (t.run < 32767) ++t.run;
    if (t.run > 15 && !t.latch) t.hold = 5;
    if (t.run > 60) {
      t.hold = 20;
      t.latch = 1;
    }
    return 1;
  }
  t.run = 0;
  if (t.hold < 1) {
    t.latch = 0;
    return std::count(t.history, t.history + kTonalHistory, 1) > 37;
  }
  --t.hold;
  return 1;
}

int32_t vocis_ipc_anr_tonal_stab_det(tonal_state& t, const int32_t* power) {
  int16_t log_power[kTonalBins], dev[kTonalBins] = {}, stab[kTonalBins] = {};
  log_spectrum(t, power, log_power);
  segment_stability(t, log_power, dev, stab);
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
