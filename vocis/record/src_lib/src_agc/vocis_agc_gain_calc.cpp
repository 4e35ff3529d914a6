// The gain decision: the spectral adjustment A, the gain G, the background attenuation B and the
// mute flag, all in Q10 dB. The output level estimate already carries the previous frame's gain.
// The adjustment A never becomes a gain here (there is no frequency-domain gain), it only takes
// part in the gain conditions; at 48 kHz it is not computed.
#include <algorithm>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"

using namespace vocis::fx;

namespace vocis::record_agc {
namespace {

struct Levels {
  int32_t target, noise_floor, max_gain, min_gain, cap, step;
};

Levels levels_of(const Channel& st) {
  return {st.params.target_level * 1024,
          st.params.noise_floor * 1024,
          st.params.max_gain * 1024,
          st.params.min_gain * 1024,
          st.adjust_cap,
          st.gain_step};
}

void adjust_spectrum(Channel& st, const Levels& l) {
  if (st.rate_type == RECORD_AGC_RATE_48K) return;
  if (!st.voice) {
    st.overshoot = 0;
    return;
  }
  const int32_t mo = st.out_level;
  const bool jump = st.level_rise > 6144 && int64_t{st.frame_level} + st.gain > l.target - 6144;
  const int32_t want = l.target - mo - 512;
  const int32_t error = want - st.adjust;
  const int32_t up = st.params.gain_step_up, down = st.params.gain_step_down;
  int32_t a = st.adjust;
  if (error >= -256 && error <= 256) {
    st.overshoot = 0;
  } else if (error > up) {
    if (!jump && st.confidence > st.params.confidence_floor && st.correlation > 16384)
      a += mo < l.target - 2048 ? up : up >> 1;
    st.overshoot = 0;
  } else if (error < -down) {
    a -= jump ? 2 * down : down;
    st.overshoot = 1;
  } else if (jump) {
    a -= 2 * down;
    st.overshoot = 1;
  } else {
    a = want;
    st.overshoot = error < 0 ? 1 : 0;
  }
  a = std::min(a, l.cap);
  if (st.params.adjust_speed == 0) {
    a = 0;
  } else {
    a = std::max(a, -12288);
    a = std::min(a, l.max_gain);
    a = std::max(a, l.min_gain);
    a = std::max(a, -40960);
  }
  st.adjust = a;
}

// The gain wanted while the output is above the noise floor and below target.
int32_t raise_toward_target(const Channel& st, const Levels& l) {
  const int32_t g = st.gain, mo = st.out_level, a = st.adjust;
  if (!st.voice) return l.target - l.cap < st.background && a < l.cap ? g - l.step : g;
  if (mo >= l.target - l.cap + a || st.overshoot) return g - l.step;
  const bool clean = st.frame_snr > 12288 && st.correlation > 16384 &&
                     (st.params.quiet_atten == 0 || st.quiet_count < kQuietCountLimit);
  if (!clean) return g;
  int32_t r = g;
  if (st.confidence > st.params.confidence_floor) r += l.step;
  if (mo < l.target - l.cap + a - 3072) r += 5 * l.step;
  return r;
}

// The gain wanted otherwise: pull loud output back, hold or lower the rest.
int32_t pull_back(Channel& st, const Levels& l) {
  const int32_t g = st.gain, mo = st.out_level, a = st.adjust;
  int32_t r;
  if (int64_t{mo} + a > -1024) {
    r = sat32(int64_t{g} - mo - a - 1024);
  } else if (mo > l.target + 3072) {
    r = g - 5 * l.step;
  } else if (mo > l.target + 2048) {
    r = g - 3 * l.step;
  } else {
    r = mo > l.target ? g - (mo - l.target) : g;
    if (st.frame_snr < 6144 && mo > l.target && r > -l.cap) r -= l.step;
  }
  st.low_level_count = int64_t{mo} - r < l.noise_floor ? st.low_level_count + 1 : 0;
  if (st.low_level_count > st.params.quiet_frame_limit && r > 1075) {
    --st.low_level_count;
    r -= 51;
  }
  return r;
}

void update_gain(Channel& st, const Levels& l) {
  int32_t r;
  if (st.out_level > l.noise_floor && int64_t{st.out_level} + st.adjust < l.target - 512) {
    r = raise_toward_target(st, l);
    st.low_level_count = 0;
  } else {
    r = pull_back(st, l);
  }
  // A fixed gain still backs off an output estimate that it would carry above the target.
  if (st.params.adjust_speed == 0)
    r = int64_t{st.out_level} + st.params.fixed_gain > l.target
            ? sat32(int64_t{l.target} - st.out_level)
            : st.params.fixed_gain;
  r = std::min(r, l.max_gain);
  r = std::max(r, l.min_gain);
  if (r >= 32768) r = 32767;
  if (r < -40960) r = -40960;
  st.gain = r >= st.gain ? r : sat32(3 * int64_t{st.gain} + 5 * int64_t{r}) >> 3;
}

void update_background_atten(Channel& st) {
  const int32_t depth = -st.params.quiet_atten * 1024;
  if (st.params.quiet_atten == 0)
    st.bg_atten = 0;
  else if (st.quiet_count < kQuietCountLimit)
    st.bg_atten = static_cast<int32_t>((int64_t{st.bg_atten} * 819) >> 10);
  else if (!st.voice && st.bg_atten > depth)
    st.bg_atten += (3 * depth) >> 10;
}

}  // namespace

void record_record_vocis_agc_gain_calc(Channel& st) {
  const Levels l = levels_of(st);
  adjust_spectrum(st, l);
  update_gain(st, l);
  update_background_atten(st);
}

void record_record_vocis_agc_ctrl_mode_judge(Channel& st, int32_t force_mute) {
  const int32_t nf = st.params.noise_floor * 1024;
  st.mute =
      (st.params.output_mode == 1 && int64_t{st.smooth_level} - st.gain < nf) || force_mute == 1;
}

}  // namespace vocis::record_agc
