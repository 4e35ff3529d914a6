// The multi-microphone check: every 10 ms frame it compares two to four microphones on 8 kHz
// copies (four 1 kHz band levels, a voicing measure, slowly tracked noise floors) and reports a
// signed result: a level-difference detector with a confirmation state machine gives -2 .. -9,
// a band detector gives bit masks 1, 2, 4, and 0 means no fault. The error processing then
// copies the good microphone's frame over the faulty one.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MC_GUARD 0x5A5A5A5A
#define RECORD_MC_STATE_BYTES 10684
// The caller's work area: the four 8 kHz frames and one filtered frame.
#define RECORD_MC_WORK_BYTES 800

typedef struct record_mc_params {
  int16_t hold_frames;        // 20 .. 500: frames a suspicion counter must reach
  int8_t level_diff_db;       // 15 .. 60
  int8_t loud_level_db;       // -45 .. -20: the louder microphone must be above this
  int8_t quiet_level_db;      // -70 .. -45: the quieter microphone must be below this
  uint8_t pair_level_thr[3];  // per pair: bands 2 / 3 level threshold 2 * nibble - 85 dB
  uint8_t pair_diff_thr[3];   // per pair: bands 2 / 3 difference threshold 2 * nibble dB
  uint8_t detector_mask;      // bits 0-2: level-difference detector for slots C, B, A;
                              // bits 4-6: band detector for slots C, B, A
  int8_t unused[2];
  uint8_t adapt_mask;     // bits 2, 1, 0: adapt the thresholds of pairs 0, 1, 2
  int8_t main_mic_level;  // <= 20, stored only
} record_mc_params;

// Slots A, B, C (and D, kept but never judged): two microphones give A = 0, B = C = 1; three
// A = 0, B = 2, C = 1; four also D = 3. Pairs: 0 = (A, B), 1 = (A, C), 2 = (C, B).
typedef struct record_mc_highpass {
  int32_t x1, x2, y1, y2;  // inputs and outputs, both times 2^15
} record_mc_highpass;

typedef struct record_mc_mic {
  int16_t pitch_history[160];  // the previous and the current filtered 8 kHz frame
  int16_t half_line[190];      // 16 -> 8 kHz: 30 history + 160 new
  int16_t third_history[60];   // 48 -> 16 kHz history
  int16_t bank[3][2];          // filter-bank allpass states: split, branch
} record_mc_mic;

typedef struct record_mc_state {
  uint32_t guard_head[2];
  record_mc_params params;
  record_mc_highpass highpass[5];
  record_mc_mic mic[4];
  uint32_t guard_middle[2];
  int32_t frame_count;
  int32_t rate_index;
  // Levels are dB in Q15 (32768 = 1 dB; 0 dB is an RMS of 32768).
  int32_t band_level[4][4];  // per slot A, B, C, D and band
  int32_t smooth_level[4][4];
  int32_t periodicity[4];   // per slot, Q15
  int32_t smooth_band0[3];  // slots A, B, C
  int32_t noise_floor[3][4];
  int32_t noise_ref[4];          // per band, from the floors
  int32_t base_level_thr[3][4];  // per pair and band
  int32_t base_diff_thr[3][4];
  int32_t level_thr[3][4];  // in use (adapted on voiced frames)
  int32_t diff_thr[3][4];
  // level-difference detector, per slot A, B, C
  int32_t suspicion[3];
  int32_t slot_ref[3];
  int32_t suspect_level[3];
  int32_t code, countdown, active, confirmations, release_count, last_code;
  // band detector
  int32_t band_count[3];
  int32_t band_result;
  int32_t smooth_periodicity;
  int32_t periodic;
  int32_t reserved[1683];
  uint32_t guard_tail[2];
} record_mc_state;

// Zeroes the state, stores the rate index (1 = 16 kHz, 2 = 48 kHz) and writes the start values
// and guards. -1 null state.
int32_t record_record_vocis_mc_init(record_mc_state* state, int32_t rate_index);
// -1 null state; -5 null parameters; -6 rate index not 1 or 2; -7 level_diff_db outside 15 .. 60;
// -8 loud_level_db outside -45 .. -20; -10 quiet_level_db outside -70 .. -45; -9 hold_frames
// outside 20 .. 500; -11 main_mic_level above 20 (tested in this order).
int32_t record_record_vocis_mc_set_params(record_mc_state* state, const record_mc_params* params);
// -1 null state; -5 null destination.
int32_t record_record_vocis_mc_get_params(const record_mc_state* state, record_mc_params* params);
// One frame of each microphone (160 samples at 16 kHz, 480 at 48 kHz). *result = 0, then with
// two to four microphones the decision. -14 a damaged guard word; -1 null state; -5 a null
// result, work area or used microphone frame. The mapping flag is accepted and not used (one
// slot mapping serves every caller); the work area holds at least RECORD_MC_WORK_BYTES.
int32_t record_record_vocis_mc_apply(record_mc_state* state, const int16_t* const mics[4],
                                     int32_t mapping, int32_t mic_count, int16_t* result,
                                     int32_t reserved, void* work);
// Copies the good microphone's frame over the faulty one: for results 1, 3, -2 and -5 frame 1
// over frame 0; for 4, 6, -4 and -7 frame 0 over frame 1; anything else, fewer than two
// microphones or a null frame changes nothing.
void record_record_vocis_voice_mic_err_porc(int32_t result, int32_t switch_flags, int16_t* frame0,
                                            int16_t* frame1, int16_t* frame2, int32_t mic_count,
                                            int32_t frame_len);

#ifdef __cplusplus
}
static_assert(sizeof(record_mc_params) == 16);
static_assert(sizeof(record_mc_state) == RECORD_MC_STATE_BYTES);
#endif
