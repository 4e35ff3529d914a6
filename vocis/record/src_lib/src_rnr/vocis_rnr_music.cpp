// The 128-bin music detector of the 48 kHz noise reduction: the talk noise reducer's detector
// over 0 .. 6 kHz, with its own smoothing, threshold range, holds and a low-half test.
#include <algorithm>

#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_rnr/vocis_rnr_state.h"

using namespace vocis::fx;

namespace vocis::record::rnr {
namespace {

constexpr int32_t kThetaStart = 0x280000;  // 80.0 in Q15
// 75.0 and 85.0 in Q15, the limits of the moving threshold.
constexpr int32_t kThetaMin = 2457600, kThetaMax = 2785280;
// 44.0 in Q15, asked of the lower 64 bins alone.
constexpr int32_t kLowHalfMin = 0x160000;
constexpr anr::tonal_hold_rule kHolds = {10, 50, 37};

struct summary {
  int32_t sum = 0, sum_low = 0;
  bool peak = false;
};

// Each bin keeps 0.9 of its smoothed stability and takes 0.1 of the new one. The sums over 128 Q15
// values stay below 2^22, so plain int32 additions cannot overflow.
summary smooth_stability(music_state& m, const int16_t* stab) {
  summary s;
  int32_t mx = 0;
  for (int k = 0; k < kMusicBins; ++k) {
    m.smoothed[k] =
        static_cast<int16_t>(sat32(int64_t{m.smoothed[k]} * 29491 + stab[k] * 3276) >> 15);
    mx = std::max<int32_t>(mx, m.smoothed[k]);
    s.sum += m.smoothed[k];
    if (k < kMusicBins / 2) s.sum_low += m.smoothed[k];
  }
  s.peak = mx > 31130;
  // The oldest flag drops out and the newest goes last. The history flag needs a maximum above
  // 0.9, the peak flag one above 0.95.
  std::copy(m.history + 1, m.history + kMusicHistory, m.history);
  m.history[kMusicHistory - 1] = mx > 29491;
  return s;
}

}  // namespace

void record_record_fnr_init_music(music_state& m) { m.theta = kThetaStart; }

int32_t record_record_fnr_tonal_stab_det(music_state& m, const int32_t* mag) {
  int16_t log_mag[kMusicBins], dev[kMusicBins] = {}, stab[kMusicBins] = {};
  anr::tonal_log_spectrum(mag, m.prev_mag, kMusicBins, log_mag);
  anr::tonal_segment_stability(log_mag, m.prev_dev, kMusicBins, dev, stab);
  summary s;
  // The first frame has no earlier deviations to compare with, so its summary stays zero and the
  // smoothed values are not touched.
  if (m.initialised) s = smooth_stability(m, stab);
  // The threshold moves by 0.1 a frame, up while the sum is at most 80 and down above it. Lasting
  // stability thus takes it from 80 to 75 in 50 frames and makes detection easier.
  m.theta += s.sum <= kThetaStart ? 3277 : -3277;
  m.theta = std::clamp(m.theta, kThetaMin, kThetaMax);
  const bool candidate = (s.sum > m.theta && s.sum_low > kLowHalfMin) || s.peak;
  const int32_t result =
      anr::tonal_decide_run(m.run, m.hold, m.latch, m.history, candidate, kHolds);
  std::copy(dev, dev + kMusicBins, m.prev_dev);
  m.initialised = 1;
  return result;
}

}  // namespace vocis::record::rnr
