/*
 * Validates the caller's arguments, then takes each 10 ms frame through conversion to 8 kHz,
 * feature extraction and the fault decision, all on one state that carries filter histories,
 * levels and counters from call to call. Init must come first, then set_params, then apply: init
 * leaves the detector mask at zero, so both detectors stay off until parameters arrive. The error
 * processing keeps no state and acts on the result that apply wrote.
 */
#include "vocis/record/src_lib/src_mc/vocis_mc_api.h"

#include <cstring>

#include "vocis/record/src_lib/src_mc/vocis_mc_process.h"

namespace {

constexpr int32_t kDb = 32768;

void fill(int32_t* values, int n, int32_t v) {
  for (int i = 0; i < n; ++i) values[i] = v;
}

// The guard words sit before, between and after the data, so a write that runs over a block's end
// shows up here. A zeroed state that init has not filled fails as well.
bool guards_intact(const record_mc_state* s) {
  for (int i = 0; i < 2; ++i) {
    if (s->guard_head[i] != RECORD_MC_GUARD || s->guard_middle[i] != RECORD_MC_GUARD ||
        s->guard_tail[i] != RECORD_MC_GUARD)
      return false;
  }
  return true;
}

void write_guards(record_mc_state* s) {
  for (int i = 0; i < 2; ++i)
    s->guard_head[i] = s->guard_middle[i] = s->guard_tail[i] = RECORD_MC_GUARD;
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

int32_t check_params(const record_mc_state* s, const record_mc_params& p) {
  if (s->rate_index != 1 && s->rate_index != 2) return -6;
  if (!in_range(p.level_diff_db, 15, 60)) return -7;
  if (!in_range(p.loud_level_db, -45, -20)) return -8;
  if (!in_range(p.quiet_level_db, -70, -45)) return -10;
  if (!in_range(p.hold_frames, 20, 500)) return -9;
  if (p.main_mic_level > 20) return -11;
  return 0;
}

// Bands 2 and 3 of each pair from the low and high nibbles.
void derive_thresholds(record_mc_state* s) {
  for (int pair = 0; pair < 3; ++pair) {
    const uint8_t level = s->params.pair_level_thr[pair], diff = s->params.pair_diff_thr[pair];
    // Nibbles 0 .. 15 span -85 .. -55 dB: a level byte of 0x5A gives 2 * 10 - 85 = -65 dB for band
    // 2 and 2 * 5 - 85 = -75 dB for band 3.
    s->base_level_thr[pair][2] = (2 * (level & 0x0F) - 85) * kDb;
    s->base_level_thr[pair][3] = (2 * (level >> 4) - 85) * kDb;
    s->base_diff_thr[pair][2] = 2 * (diff & 0x0F) * kDb;
    s->base_diff_thr[pair][3] = 2 * (diff >> 4) * kDb;
    for (int band = 2; band < 4; ++band) {
      // The thresholds in use restart from the base values, so new parameters discard any earlier
      // adaptation.
      s->level_thr[pair][band] = s->base_level_thr[pair][band];
      s->diff_thr[pair][band] = s->base_diff_thr[pair][band];
    }
  }
}

// The 8 kHz copy of each microphone into the work area's frames.
void eight_khz_copies(record_mc_state* s, const int16_t* const mics[4], int32_t count,
                      int16_t* work) {
  // The resampler histories belong to index i, so the order of the microphones must stay the same
  // from call to call.
  for (int i = 0; i < count; ++i) {
    const int16_t* at16 = mics[i];
    int16_t third[160];
    if (s->rate_index == 2) {
      record_record_vocis_mc_down_sample_48k_to16k(s->mic[i].third_history, mics[i], third);
      at16 = third;
    }
    record_record_vocis_isrc_mc_16_to8(s->mic[i].half_line, at16, work + 80 * i);
  }
}

}  // namespace

extern "C" {

int32_t record_record_vocis_mc_init(record_mc_state* s, int32_t rate_index) {
  if (s == nullptr) return -1;
  std::memset(s, 0, sizeof(*s));
  s->rate_index = rate_index;
  fill(s->smooth_band0, 3, -60 * kDb);
  fill(&s->noise_floor[0][0], 12, -70 * kDb);
  fill(s->noise_ref, 4, -70 * kDb);
  fill(&s->base_level_thr[0][0], 12, -75 * kDb);
  fill(&s->level_thr[0][0], 12, -75 * kDb);
  fill(s->base_diff_thr[0], 4, 20 * kDb);
  fill(&s->base_diff_thr[1][0], 8, 12 * kDb);
  std::memcpy(s->diff_thr, s->base_diff_thr, sizeof(s->diff_thr));
  fill(s->slot_ref, 3, -100 * kDb);
  fill(s->suspect_level, 3, -100 * kDb);
  write_guards(s);
  return 0;
}

int32_t record_record_vocis_mc_set_params(record_mc_state* s, const record_mc_params* params) {
  if (s == nullptr) return -1;
  if (params == nullptr) return -5;
  // A rejected set leaves the previous parameters and thresholds in force.
  if (const int32_t code = check_params(s, *params); code != 0) return code;
  s->params = *params;
  derive_thresholds(s);
  return 0;
}

int32_t record_record_vocis_mc_get_params(const record_mc_state* s, record_mc_params* params) {
  if (s == nullptr) return -1;
  if (params == nullptr) return -5;
  *params = s->params;
  return 0;
}

int32_t record_record_vocis_mc_apply(record_mc_state* s, const int16_t* const mics[4],
                                     int32_t /*mapping*/, int32_t mic_count, int16_t* result,
                                     int32_t /*reserved*/, void* work) {
  if (s == nullptr) return -1;
  if (result == nullptr) return -5;
  *result = 0;
  if (!guards_intact(s)) return -14;
  if (mic_count < 2 || mic_count > 4) return 0;
  if (mics == nullptr || work == nullptr) return -5;
  for (int i = 0; i < mic_count; ++i)
    if (mics[i] == nullptr) return -5;
  int16_t* frames8 = static_cast<int16_t*>(work);
  eight_khz_copies(s, mics, mic_count, frames8);
  // Counted before the feature step, which seeds its periodicity average when the count is 1.
  s->frame_count += 1;
  const int16_t* const copies[4] = {frames8, frames8 + 80, frames8 + 160, frames8 + 240};
  record_record_vocis_mc_feature(s, copies, mic_count, frames8 + 320);
  // Once a second confirmation has happened, a code of -2 .. -7 is held: the decision step that
  // could clear last_code is skipped, so the code stays until init. -9 (all three slots) lies
  // outside the range and goes on being decided frame by frame.
  const bool latched = s->last_code <= -2 && s->last_code >= -7 && s->confirmations >= 2;
  *result = static_cast<int16_t>(latched ? s->last_code : record_record_vocis_mc_process(s));
  return 0;
}

void record_record_vocis_voice_mic_err_porc(int32_t result, int32_t /*switch_flags*/,
                                            int16_t* frame0, int16_t* frame1, int16_t* /*frame2*/,
                                            int32_t mic_count, int32_t frame_len) {
  if (mic_count < 2 || frame0 == nullptr || frame1 == nullptr || frame_len <= 0) return;
  const size_t bytes = sizeof(int16_t) * static_cast<size_t>(frame_len);
  // Microphone 0 is slot A and microphone 1 is slot C, so these cases are A or C, alone or
  // together with B. Results that accuse both A and C, such as 5, -6 or -9, leave no good source
  // and change nothing.
  switch (result) {
    case 1:
    case 3:
    case -2:
    case -5:
      std::memcpy(frame0, frame1, bytes);
      break;
    case 4:
    case 6:
    case -4:
    case -7:
      std::memcpy(frame1, frame0, bytes);
      break;
    default:
      break;
  }
}

}  // extern "C"
