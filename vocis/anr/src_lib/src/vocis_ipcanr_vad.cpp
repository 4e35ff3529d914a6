// The per-band speech probability (minimum statistics) and the frame noise detector (distance
// of the band levels from a learned noise profile, with a hangover).
#include <algorithm>

#include "vocis/anr/src_lib/src/anr_basic_op.h"
#include "vocis/anr/src_lib/src/anr_bin_kernels.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_vec_op.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::anr {
namespace {

void track_minimum(band_vad_state& v, int32_t bands, int32_t frame) {
  if (frame <= 2) {
    for (int i = 0; i < bands; ++i) {
      v.minimum[i] = v.sub_minimum[i] = v.smoothed[i];
      for (auto& slot : v.stored) slot[i] = v.smoothed[i];
    }
  } else {
    for (int i = 0; i < bands; ++i) {
      v.minimum[i] = std::min(v.minimum[i], v.smoothed[i]);
      v.sub_minimum[i] = std::min(v.sub_minimum[i], v.smoothed[i]);
    }
  }
  if (++v.sub_frames < 15) return;
  v.sub_frames = 0;
  std::copy(v.sub_minimum, v.sub_minimum + bands, v.stored[v.slot]);
  v.slot = static_cast<int16_t>((v.slot + 1) % kMinSlots);
  for (int i = 0; i < bands; ++i) {
    int32_t m = v.stored[0][i];
    for (const auto& slot : v.stored) m = std::min(m, slot[i]);
    v.minimum[i] = m;
    v.sub_minimum[i] = v.smoothed[i];
  }
}

int16_t speech_probability(int32_t mag, int32_t smoothed, int32_t minimum) {
  const int32_t d1 = sub_sat32(smoothed, minimum), d2 = sub_sat32(mag, minimum);
  if (d2 >= q15_mul(minimum, 16385) || d1 >= q15_mul(minimum, 9183)) return 32767;
  if (d2 <= 0) return 0;
  const int32_t den = std::max(q15_mul(minimum, 18366), 2);
  return sat16(anr_div_q31(static_cast<uint32_t>(den), static_cast<uint32_t>(d2)) >> 15);
}

// 2.5 log10(m / 512) in Q15.
int32_t level_q15(int32_t m) {
  int16_t e = 0, f = 0;
  vocis_ipc_anr_log2(m, &e, &f);
  return q15_mul(sat32(int64_t{e} * 32768 + f - 0x48000), 24660);
}

void track_music_energy(frame_vad_state& v, int32_t energy, int32_t tonal) {
  if (tonal) {
    v.music_energy = approach(v.music_energy, energy, v.music_energy < energy ? 3277 : 328);
    if (v.music_frames < 32767) ++v.music_frames;
    if (v.music_hold > 0) --v.music_hold;
    return;
  }
  if (v.music_frames > 15) v.music_hold = 400;
  v.music_frames = 0;
}

int32_t distance_threshold(int32_t sum_noise, int32_t frame) {
  const int32_t u = q15_mul(sum_noise, 1489);
  if (frame > 500 && u < 81920) return 81920;
  if (frame > 500 && u < 163840) return u / 2 + 81920;
  return 163840;
}

void learn_profiles(frame_vad_state& v, const int32_t* level, int32_t energy, int32_t diff,
                    int32_t frame) {
  const bool noise_like = diff < 245760 && frame > 10;
  int32_t* profile = noise_like ? v.noise_profile : v.speech_profile;
  approach_each(profile, level, 6554, profile, kDetectorBands);
  int32_t& e = noise_like ? v.noise_energy : v.speech_energy;
  e = approach(e, energy, 3277);
}

void stall_guard(frame_vad_state& v, int32_t power, int32_t distance) {
  v.stall = v.run == v.prev_run ? static_cast<int16_t>(std::min(v.stall + 1, 32767)) : 0;
  if (power > 100 && distance > 245760 && v.stall < 32767) ++v.stall;
  v.prev_run = v.run;
  if (v.stall > 6) v.run = 0;
}

// Late in the run, quiet scenes near the learned noise level count as noise, and so do quiet
// frames held after music.
int32_t level_tests(frame_vad_state& v, int32_t energy, int32_t result,
                    const vocis_anr_params& params) {
  const int32_t ls = level_q15(v.speech_energy), ln = level_q15(v.noise_energy);
  if (ls - ln < 40960) {
    if (ln > 184320) v.band0_fast = 1;
    if (ln < params.vad_noise_level_db * 8192 && sub_sat32(level_q15(energy), ln) > 81920)
      result = 0;
  }
  if (params.music_probe_switch == 1) {
    const int32_t lm = level_q15(v.music_energy);
    if (ls < 280000 && lm < 280000 && lm - ln < 40960 && v.music_hold > 0) {
      --v.music_hold;
      result = 0;
    }
  }
  return result;
}

}  // namespace

void vocis_ipc_anr_vad3_subband(band_vad_state& v, const int32_t* mag, int32_t bands, int32_t frame,
                                int16_t noise_floor_bias) {
  int32_t s[kMaxBands];
  vocis_ipc_anr_smooth_mag_spec(mag, bands, s);
  if (frame == 1)
    std::copy(s, s + bands, v.smoothed);
  else
    approach_each(s, v.smoothed, 28671, v.smoothed, bands);
  track_minimum(v, bands, frame);
  for (int i = 0; i < bands; ++i) {
    const int32_t bias = i < 16   ? noise_floor_bias >> 4
                         : i < 20 ? noise_floor_bias >> 2
                                  : noise_floor_bias;
    v.minimum[i] = add_sat32(v.minimum[i], bias);
    v.p[i] = speech_probability(mag[i], v.smoothed[i], v.minimum[i]);
  }
}

int32_t vocis_ipc_anr_vad1_frame(frame_vad_state& v, const int32_t* mag, int32_t tonal,
                                 int32_t frame, const vocis_anr_params& params) {
  int32_t level[kDetectorBands], energy = 0;
  for (int i = 0; i < kDetectorBands; ++i) {
    level[i] = level_q15(mag[i]);
    energy = add_sat32(energy, mag[i]);
  }
  if (params.music_probe_switch == 1) track_music_energy(v, energy, tonal);
  if (frame <= 10) {
    std::copy(level, level + kDetectorBands, v.noise_profile);
    std::copy(level, level + kDetectorBands, v.speech_profile);
    v.prev_run = v.run;
  }
  int32_t sum_noise = 0, diff = 0, power = 0;
  for (int i = 0; i < kDetectorBands; ++i) {
    sum_noise = add_sat32(sum_noise, v.noise_profile[i]);
    diff = add_sat32(diff, sub_sat32(level[i], v.noise_profile[i]));
    const int32_t m = sat16(mag[i] >> 9);
    power = add_sat32(power, sat32(2 * int64_t{m} * m));
  }
  power >>= 1;
  const int32_t distance = abs_sat32(diff);
  const int32_t threshold = distance_threshold(sum_noise, frame);
  learn_profiles(v, level, energy, diff, frame);

  int32_t result = 0;
  if (power < 100) {
    result = 1;
  } else if (power > 100 && distance < threshold) {
    if (v.run < 32767) ++v.run;
    result = v.run >= 50;
  }
  stall_guard(v, power, distance);
  v.band0_fast = 0;
  if (frame > 500) result = level_tests(v, energy, result, params);
  return result;
}

}  // namespace vocis::anr
