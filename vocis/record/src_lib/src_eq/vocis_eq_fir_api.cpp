/*
 * Manages the equaliser's state in caller memory and feeds its channels to the filter. Init must
 * come first: it clears the block, fills the head with the sizes for the rate, places the guard
 * words and designs the flat filter. Setting parameters replaces the stored gains and designs the
 * taps again, leaving the sample histories alone. Applying a frame walks the channels, each with
 * its own history but sharing one set of taps.
 */
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_api.h"

#include <cstring>

namespace {

constexpr int32_t kMinDb = -50, kMaxDb = 20;

record_eq_fir_head& head(void* state) { return *static_cast<record_eq_fir_head*>(state); }

int32_t state_bytes(int32_t rate_index) {
  return rate_index == 1 ? RECORD_EQ_FIR_STATE_BYTES_16K : RECORD_EQ_FIR_STATE_BYTES_48K;
}

// Type 3 follows the output channel count, which must fit the three histories.
int32_t channel_count(int32_t type, int32_t out_channels) {
  switch (type) {
    case 2:
      return 2;
    case 3:
      return out_channels >= 1 && out_channels <= 3 ? out_channels : -1;
    default:
      return 1;
  }
}

void write_guards(void* state, int32_t bytes) {
  int32_t* words = static_cast<int32_t*>(state);
  const record_eq_fir_head& h = head(state);
  words[0] = RECORD_EQ_FIR_GUARD;
  // The offset depends on half_len, so the head must be filled before this runs. At 16 kHz the
  // middle guard is word (80 + 640) / 4 = 180 and the last one word 661.
  words[(sizeof(record_eq_fir_head) + 8 * h.half_len) / 4] = RECORD_EQ_FIR_GUARD;
  words[bytes / 4 - 1] = RECORD_EQ_FIR_GUARD;
}

}  // namespace

extern "C" {

// Init designs the flat filter from the cleared gains, so a frame before the first set_params is
// the input delayed, not silence.
int32_t record_record_vocis_eq_fir_init(void* state, int32_t type, int32_t out_channels,
                                        int32_t rate_index) {
  if (type < 1 || type > 4) return -3;
  if (rate_index != 1 && rate_index != 2) return -4;
  const int32_t channels = channel_count(type, out_channels);
  if (channels < 0) return -3;
  const int32_t bytes = state_bytes(rate_index);
  // Clearing follows the argument checks, so a rejected init leaves the memory as it was.
  std::memset(state, 0, static_cast<size_t>(bytes));
  record_eq_fir_head& h = head(state);
  h.fs = rate_index == 1 ? 16000 : 48000;
  h.frame_len = rate_index == 1 ? 160 : 480;
  h.half_len = rate_index == 1 ? 80 : 160;
  h.bands = rate_index == 1 ? 30 : 50;
  h.channels = static_cast<int16_t>(channels);
  write_guards(state, bytes);
  return record_record_vocis_eq_fir_init_coe(state);
}

int32_t record_record_vocis_eq_fir_set_params(void* state, const record_eq_params* params) {
  record_eq_fir_head& h = head(state);
  for (int32_t k = 0; k < h.bands; ++k) {
    // The limit applies to band plus global gain, over the bands this rate uses: 15 and 10 make 25
    // and are refused. Nothing is stored before all of them pass, so the old filter stays.
    const int32_t db = params->gain_db[k] + params->global_gain_db;
    if (db < kMinDb || db > kMaxDb) return -1;
  }
  std::memcpy(h.gain_db, params->gain_db, sizeof h.gain_db);
  h.global_gain_db = params->global_gain_db;
  return record_record_vocis_eq_fir_init_coe(state);
}

int32_t record_record_vocis_eq_fir_get_params(const void* state, record_eq_params* params) {
  const auto& h = *static_cast<const record_eq_fir_head*>(state);
  std::memcpy(params->gain_db, h.gain_db, sizeof h.gain_db);
  params->global_gain_db = h.global_gain_db;
  return 0;
}

int32_t record_record_vocis_eq_fir_apply(void* state, const int32_t* in1, const int32_t* in2,
                                         const int32_t* in3, int32_t* out1, int32_t* out2,
                                         int32_t* out3, int32_t enable) {
  const int32_t* in[3] = {in1, in2, in3};
  int32_t* out[3] = {out1, out2, out3};
  const int32_t channels = head(state).channels;
  for (int32_t c = 0; c < channels; ++c) {
    if (!in[c]) return -5;
    if (!out[c]) return -6;
    // Channels are checked and filtered in turn, so an error on the second comes after the first
    // one's output and history were written. The filter counts channels from 1 to find the
    // history.
    const int32_t r = record_record_vocis_eq_fir_process(state, in[c], out[c], enable, c + 1);
    if (r != 0) return r;
  }
  return 0;
}

}  // extern "C"
