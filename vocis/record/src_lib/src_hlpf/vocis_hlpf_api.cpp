/*
 * Validates calls to the filter stage and keeps its state, then runs one filter per channel on
 * each frame. Init must come first, as it sets the rate, the channel count and the guard words
 * that apply tests. Set_params may follow at any time between frames; it swaps the coefficient
 * rows and keeps the sample history. The state names its rows by index, which the filter resolves
 * through the coefficient tables.
 */
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_api.h"

#include <cstring>

#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_process.h"
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_tab.h"

namespace {

constexpr int32_t kLevelOff = -6000;

bool rate_ok(int32_t rate_index) { return rate_index == 1 || rate_index == 2; }
bool channels_ok(int32_t channels) { return channels >= 1 && channels <= 4; }
bool cutoff_ok(int16_t index) { return index >= 0 && index <= 3; }

// Both channels get the same row, and only the cut-off of the active type matters. Rate index 2,
// high-pass and cut-off 3 give 8 + 4 + 3 = 15.
void point_filters(record_hlpf_state& s) {
  const int32_t cutoff = s.type == 1 ? s.hpf_cutoff_index : s.lpf_cutoff_index;
  const int32_t row = vocis::record::hlpf::row_index(s.rate_index, s.type, cutoff);
  for (record_hlpf_channel& c : s.filter) c.a_row = c.b_row = row;
}

}  // namespace

extern "C" {

// The filters start as the first high-pass row with the tiny-noise mapping off, so a frame
// before the first set_params is filtered by a real row.
int32_t record_record_vocis_hlpf_init(record_hlpf_state* state, int32_t channels,
                                      int32_t rate_index) {
  if (!state) return -1;
  if (!rate_ok(rate_index)) return -13;
  if (!channels_ok(channels)) return -14;
  std::memset(state, 0, sizeof *state);
  state->rate_index = rate_index;
  state->channels = channels;
  state->frame_len = rate_index == 2 ? 480 : 160;
  state->type = 1;
  state->level = kLevelOff;
  point_filters(*state);
  // Must follow the memset, which would wipe the guards; apply refuses a state without them.
  state->head_guard = state->tail_guard = RECORD_HLPF_GUARD;
  return 0;
}

// The cut-off indexes choose table rows: one outside 0 .. 3 is refused like a bad type.
int32_t record_record_vocis_hlpf_set_params(record_hlpf_state* state,
                                            const record_hlpf_params* params) {
  if (!state) return -1;
  if (!params) return -7;
  // The rate goes into the row index, so a zeroed state that never saw init is refused here.
  if (!rate_ok(state->rate_index)) return -13;
  if (!channels_ok(state->channels)) return -14;
  if (params->type != 0 && params->type != 1) return -15;
  // Both indexes must be in range, even the one the chosen type does not use. No field has been
  // written yet, so a refusal changes nothing.
  if (!cutoff_ok(params->hpf_cutoff_index) || !cutoff_ok(params->lpf_cutoff_index)) return -15;
  state->type = params->type;
  state->hpf_cutoff_index = params->hpf_cutoff_index;
  state->lpf_cutoff_index = params->lpf_cutoff_index;
  state->level = params->level;
  state->frame_len = state->rate_index == 2 ? 480 : 160;
  point_filters(*state);
  return 0;
}

int32_t record_record_vocis_hlpf_get_params(const record_hlpf_state* state,
                                            record_hlpf_params* params) {
  if (!state) return -1;
  if (!params) return -7;
  // The reserved words of params are left as they were.
  params->type = state->type;
  params->hpf_cutoff_index = state->hpf_cutoff_index;
  params->lpf_cutoff_index = state->lpf_cutoff_index;
  params->level = state->level;
  return 0;
}

int32_t record_record_vocis_hlpf_apply(record_hlpf_state* state, int16_t* in0, int16_t* in1,
                                       int32_t* out0, int32_t* out1) {
  if (!state) return -1;
  if (!in0) return -16;
  if (!out0) return -17;
  // Three or four channels run as two.
  const bool two = state->channels != 1;
  if (two && !in1) return -16;
  if (two && !out1) return -17;
  // The guards are the first and last words of the state, so a write running into it from either
  // side is reported as -5.
  if (state->head_guard != RECORD_HLPF_GUARD || state->tail_guard != RECORD_HLPF_GUARD) return -5;
  const int32_t n = state->frame_len;
  record_record_vocis_hlpf_high_low_pass_filter(&state->filter[0], in0, out0, n, state->level);
  if (two)
    record_record_vocis_hlpf_high_low_pass_filter(&state->filter[1], in1, out1, n, state->level);
  return 0;
}

}  // extern "C"
