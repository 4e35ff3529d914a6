/*
 * Checks the caller's arguments and state, then runs one frame of gain control over the linked
 * channels. Init clears the state and sets its guard words, and set_params stores validated
 * parameters; both come before the first frame, since the zero times left by init lie outside the
 * accepted range. A frame picks the loudest channel, derives one gain from a copy of it and
 * applies that gain to each channel in use. The state carries the envelope, the smoothed gain and
 * the last sample's gain from frame to frame.
 */
#include "vocis/record/src_lib/src_drc/vocis_drc_api.h"

#include <array>
#include <cstring>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_drc/vocis_drc_fun.h"

namespace {

constexpr int32_t kMaxFrame = 480;
constexpr uint32_t kFrameCountWrap = 0x0FFFFFFF;
constexpr int32_t kStartGainDb16 = 16;  // +1 dB

// The gain of the frame's last sample, carried into the next frame's cross-fade.
int32_t last_sample_gain(int32_t f, int32_t slope, int32_t n) {
  // The ramp gives sample i the gain f - (i + 1) * slope, so the last one has f - n * slope. Both
  // frame lengths are multiples of 4, so n / 4 loses nothing: f = 49152, slope = 102, n = 160
  // gives 32832.
  return vocis::fx::sat32(int64_t{f} - 4 * int64_t{slope} * (n / 4));
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

int32_t check_curve(const record_drc_params& p) {
  // Equal neighbours pass and only a rise is rejected. The loop reads point i + 1, so it stops at
  // 4 and the sixth point gets its range test afterwards.
  for (int i = 0; i < 5; ++i) {
    if (!in_range(p.new_level[i], -1440, 0) || !in_range(p.old_level[i], -1440, 0)) return -6;
    if (p.new_level[i + 1] > p.new_level[i] || p.old_level[i + 1] > p.old_level[i]) return -6;
  }
  if (!in_range(p.new_level[5], -1440, 0) || !in_range(p.old_level[5], -1440, 0)) return -6;
  return 0;
}

int32_t check_params(const record_drc_params& p) {
  if (!in_range(p.detect_gain, -40, 120)) return -4;
  for (int8_t t : {p.detect_fall_time, p.detect_rise_time, p.attack_time, p.release_time})
    if (!in_range(t, 10, 126)) return -5;
  return check_curve(p);
}

}  // namespace

extern "C" {

int32_t record_record_vocis_drc_init(record_drc_state* state, int32_t rate_index,
                                     int32_t channels) {
  if (state == nullptr) return -1;
  if (rate_index != 1 && rate_index != 2) return -2;
  if (!in_range(channels, 1, 4)) return -8;
  std::memset(state, 0, sizeof(*state));
  state->frame_len = rate_index == 2 ? 480 : 160;
  state->channels = static_cast<int16_t>(channels);
  state->head_guard = RECORD_DRC_GUARD;
  state->tail_guard = RECORD_DRC_GUARD;
  return 0;
}

int32_t record_record_vocis_drc_set_params(record_drc_state* state,
                                           const record_drc_params* params) {
  if (state == nullptr) return -1;
  if (params == nullptr) return -3;
  // Validation comes before the copy, so a rejected set leaves the old parameters and smoothed
  // gain in force.
  if (const int32_t code = check_params(*params); code != 0) return code;
  state->params = *params;
  state->gain_db16 = kStartGainDb16;
  return 0;
}

int32_t record_record_vocis_drc_get_params(const record_drc_state* state,
                                           record_drc_params* params) {
  if (state == nullptr) return -1;
  if (params == nullptr) return -3;
  *params = state->params;
  return 0;
}

int32_t record_record_vocis_drc_check_mem(const record_drc_state* state) {
  if (state == nullptr) return -1;
  if (state->head_guard != RECORD_DRC_GUARD || state->tail_guard != RECORD_DRC_GUARD) return -11;
  return 0;
}

int32_t record_record_vocis_drc_apply1(record_drc_state* state, int32_t /*look_ahead_peak*/,
                                       const int32_t* in0, const int32_t* in1, const int32_t* in2,
                                       const int32_t* in3, int16_t* out0, int16_t* out1,
                                       int16_t* out2, int16_t* out3, int32_t* gain_factor) {
  if (state == nullptr) return -1;
  if (const int32_t code = record_record_vocis_drc_check_mem(state); code != 0) return code;
  const std::array<const int32_t*, 4> in = {in0, in1, in2, in3};
  const std::array<int16_t*, 4> out = {out0, out1, out2, out3};
  const int channels = state->channels;
  for (int c = 0; c < channels; ++c) {
    if (in[size_t(c)] == nullptr) return -9;
    if (out[size_t(c)] == nullptr) return -10;
  }
  const int32_t n = state->frame_len;
  int loudest = 0;
  int32_t loudest_sum = record_record_vocis_calc_sum_abs_int32(in0, n);
  for (int c = 1; c < channels; ++c) {
    const int32_t sum = record_record_vocis_calc_sum_abs_int32(in[size_t(c)], n);
    // The strict comparison leaves a tie with the lower-numbered channel.
    if (sum > loudest_sum) loudest = c, loudest_sum = sum;
  }
  std::array<int32_t, kMaxFrame> work;
  // The detector scales its buffer in place, so it gets a copy and the input stays intact for the
  // gain pass. Afterwards work serves as scratch for each channel in turn.
  std::memcpy(work.data(), in[size_t(loudest)], sizeof(int32_t) * size_t(n));
  state->frame_count += 1;
  // Restarting at 10000 rather than 0 keeps the count above 1, so the smoothing and cross-fade
  // that skip the first frame stay on.
  if (state->frame_count > kFrameCountWrap) state->frame_count = 10000;
  int32_t slope = 0;
  const int32_t f = record_record_vocis_drc_gain_apply(state, work.data(), &slope);
  for (int c = 0; c < channels; ++c)
    record_record_vocis_drc_mult_gain(state, in[size_t(c)], f, slope, work.data(), out[size_t(c)]);
  // Stored after the channel loop because each channel's cross-fade still reads the previous
  // frame's value.
  state->last_gain = last_sample_gain(f, slope, n);
  if (gain_factor != nullptr) *gain_factor = f;
  return record_record_vocis_drc_check_mem(state);
}

int32_t record_record_vocis_drc_apply(record_drc_state* state, int32_t look_ahead_peak,
                                      const int32_t* in0, const int32_t* in1, const int32_t* in2,
                                      const int32_t* in3, int16_t* out0, int16_t* out1,
                                      int16_t* out2, int16_t* out3) {
  return record_record_vocis_drc_apply1(state, look_ahead_peak, in0, in1, in2, in3, out0, out1,
                                        out2, out3, nullptr);
}

int32_t record_record_vocis_drc_get_version(const char** version) {
  if (version == nullptr) return -7;
  *version = "rvds4.0";
  return 0;
}

}  // extern "C"
