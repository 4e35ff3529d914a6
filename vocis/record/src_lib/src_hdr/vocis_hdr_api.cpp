/*
 * Owns the life cycle of the gain steering state: set-up, parameter changes and the once-per-frame
 * call that hands over to the decision code. The order is init, set_params, then apply for each
 * frame. Init zeroes the gain step, so until set_params succeeds each frame yields a step of 0.
 * The magic word written by init is what the other state calls test before they use the state.
 */
#include "vocis/record/src_lib/src_hdr/vocis_hdr_api.h"

#include <cstring>

namespace {

struct RateSet {
  int32_t frame_len;
  int32_t t_top, t_loud, t_quiet, t_bottom;
};

// One row per rate index. Thresholds fall from t_top to t_bottom, and the zone tests depend on
// that order.
constexpr RateSet kRates[] = {
    {80, 17017661, 10737418, 4274643, 2142397},
    {160, 17017661, 10737418, 4274643, 2142397},
    {480, 63812340, 50687940, 13452820, 10685960},
};

// Lies between t_quiet and t_loud at 8 and 16 kHz, but below t_bottom at 48 kHz.
constexpr int32_t kStartLevel = 6774853;

int32_t check_state(const record_hdr_state* state, const void* params) {
  if (state == nullptr) return -1;
  if (params == nullptr) return -4;
  if (state->magic != RECORD_HDR_MAGIC) return -2;
  return 0;
}

}  // namespace

extern "C" {

int32_t record_record_vocis_hdr_init(record_hdr_state* state, int32_t rate_index,
                                     int32_t init_gain_db) {
  if (state == nullptr) return -1;
  if (rate_index < 0 || rate_index > 2) return -5;
  std::memset(state, 0, sizeof(*state));
  const RateSet& rate = kRates[rate_index];
  state->frame_len = rate.frame_len;
  state->block_len = rate.frame_len / 10;
  state->level = kStartLevel;
  state->t_top = rate.t_top;
  state->t_loud = rate.t_loud;
  state->t_quiet = rate.t_quiet;
  state->t_bottom = rate.t_bottom;
  state->cur_gain_db = init_gain_db;
  state->magic = RECORD_HDR_MAGIC;
  return 0;
}

int32_t record_record_vocis_hdr_params_check(const record_hdr_params* params) {
  // The unsigned subtraction turns 0 and negative values into huge ones, so one comparison refuses
  // everything outside 1 .. 3.
  if (static_cast<uint32_t>(params->gain_step_db) - 1u >= 3u) return -6;
  if (params->attack_hold_ms < 0) return -7;
  if (params->release_hold_ms < 0) return -8;
  // An empty range would make every frame step back and forth.
  if (params->min_gain_db > params->max_gain_db) return -9;
  return 0;
}

int32_t record_record_vocis_hdr_set_params(record_hdr_state* state,
                                           const record_hdr_params* params) {
  // The null checks must come first because params_check reads params. Both checks precede the
  // first store, so a refused call leaves the old settings intact.
  if (const int32_t code = check_state(state, params); code != 0) return code;
  if (const int32_t code = record_record_vocis_hdr_params_check(params); code != 0) return code;
  state->min_gain_db = params->min_gain_db;
  state->max_gain_db = params->max_gain_db;
  state->gain_step_db = params->gain_step_db;
  state->attack_hold_ms = params->attack_hold_ms;
  state->release_hold_ms = params->release_hold_ms;
  state->hold_limit[0] = params->attack_hold_ms;
  // 1.5 times the hold, rounded down: 101 gives 151. The product is 64-bit because 3 *
  // attack_hold_ms passes int32 above 715827882.
  state->hold_limit[1] = static_cast<int32_t>((3 * int64_t{params->attack_hold_ms}) >> 1);
  state->hold_limit[2] = params->release_hold_ms;
  state->hold_limit[3] = static_cast<int32_t>((3 * int64_t{params->release_hold_ms}) >> 1);
  return 0;
}

int32_t record_record_vocis_hdr_get_params(const record_hdr_state* state,
                                           record_hdr_params* params) {
  if (const int32_t code = check_state(state, params); code != 0) return code;
  *params = record_hdr_params{state->min_gain_db,    state->max_gain_db,     state->gain_step_db,
                              state->attack_hold_ms, state->release_hold_ms, {0, 0, 0}};
  return 0;
}

int32_t record_record_vocis_hdr_apply(record_hdr_state* state, const int16_t* samples,
                                      int8_t* step) {
  if (state == nullptr) return -1;
  if (state->magic != RECORD_HDR_MAGIC) return -2;
  if (samples == nullptr) return -3;
  const int32_t decided = record_record_vocis_hdr_single_mic_apply(state, samples);
  // The step is counted as carried out, so a caller that drops one lets cur_gain_db drift from the
  // real gain.
  state->cur_gain_db += decided;
  if (step != nullptr) *step = static_cast<int8_t>(decided);
  return 0;
}

}  // extern "C"
