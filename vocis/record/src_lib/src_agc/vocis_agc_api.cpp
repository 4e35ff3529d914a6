/*
 * Runs the record gain control on the caller's state block, from set-up to one frame per call.
 * Init wipes the block, parameters included, so it comes first and set_params follows. Apply then
 * works in two passes: the first analyses each active channel and finds its target gain, the
 * second applies the smallest target to them all, which keeps the stereo balance. The channels
 * share nothing else, and the samples wait in a per-call work area between the passes.
 */
#include "vocis/record/src_lib/src_agc/vocis_agc_api.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"
#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"

using namespace vocis::fx;
using namespace vocis::record_agc;

namespace {

// The stamp is taken when this source is compiled, so rebuilding only other sources does not
// change it.
const vocis_version_info g_record_agc_version = {"rvds4.0", "VOCIS RECORD V1.0.0 AGC DEBUG",
                                                 __DATE__ " " __TIME__};

struct FieldCheck {
  int32_t value, low, high, code;
};

// Returns the code of the first field out of range, in table order, with both bounds allowed.
// gain_step_up and fixed_gain share one code, so the code alone does not tell which of them
// failed.
int32_t check_fields(const record_agc_params& p) {
  const FieldCheck checks[] = {
      {p.target_level, -40, -1, RECORD_AGC_ERR_TARGET},
      {p.noise_floor, -50, -20, RECORD_AGC_ERR_NOISE_FLOOR},
      {p.max_gain, 0, 30, RECORD_AGC_ERR_MAX_GAIN},
      {p.min_gain, -40, 0, RECORD_AGC_ERR_MIN_GAIN},
      {p.adjust_speed, 0, 10, RECORD_AGC_ERR_SPEED},
      {p.improve_snr, 0, 2, RECORD_AGC_ERR_IMPROVE_SNR},
      {p.quiet_atten, 0, 10, RECORD_AGC_ERR_QUIET_ATTEN},
      {p.speech_level_floor, -50, -15, RECORD_AGC_ERR_SPEECH_FLOOR},
      {p.use_hpf, 0, 5, RECORD_AGC_ERR_HPF},
      {p.output_mode, 0, 1, RECORD_AGC_ERR_OUTPUT_MODE},
      {p.gain_step_up, 0, 1024, RECORD_AGC_ERR_STEP_OR_FIXED},
      {p.gain_step_down, 0, 3072, RECORD_AGC_ERR_STEP_DOWN},
      {p.fixed_gain, -3072, 3072, RECORD_AGC_ERR_STEP_OR_FIXED},
  };
  for (const FieldCheck& c : checks)
    if (c.value < c.low || c.value > c.high) return c.code;
  return 0;
}

State& state_of(void* state) { return *static_cast<State*>(state); }

void record_record_vocis_agc_init_mono1(Channel& ch, uint8_t rate_type) {
  ch.rate_type = rate_type;
  ch.frame = static_cast<int16_t>(rate_type == RECORD_AGC_RATE_16K ? 160 : 480);
  ch.window = static_cast<int16_t>(2 * ch.frame);
  ch.bands = static_cast<int16_t>(rate_type == RECORD_AGC_RATE_16K ? 108 : 172);
  ch.bins = kBins;
  ch.speech_level = -30720;
  ch.background = -40960;
  ch.adjust = 0;
  ch.prev_lin_gain = 1024;
  std::fill(std::begin(ch.level_history), std::end(ch.level_history), kSilentLevel);
  ch.sub_count = 0;
  ch.sub_index = 0;
  ch.min_bias = 2048;
  for (auto& row : ch.sub_min) std::fill(std::begin(row), std::end(row), int16_t{2048});
  std::fill(std::begin(ch.noise), std::end(ch.noise), int16_t{20});
  std::fill(std::begin(ch.suppress), std::end(ch.suppress), int16_t{1024});
  const int16_t start_mag = sat16(record_record_vocis_common_l_divide_q(
      1 << 26, record_record_vocis_common_l_exp10_i(65520), 0));
  std::fill(std::begin(ch.band_mag), std::end(ch.band_mag), start_mag);
  record_record_vocis_fft_fft_alloc_r2c_int32(kFft, ch.fft);
  ch.magic = RECORD_AGC_MAGIC;
}

// One bin is 32000 / 1024 Hz wide, so 1000 Hz gives bin 32 and 8000 Hz reaches the limit of 256.
int16_t band_bin(int16_t hz) {
  return static_cast<int16_t>(std::min(256, record_record_vocis_common_l_divide_q(hz, 32000, 10)));
}

void record_record_vocis_agc_set_params_mono(Channel& ch, const record_agc_params& p) {
  // The old parameters are needed after the overwrite below: a band whose threshold is not
  // negative keeps its earlier bins, so raw frequencies do not stay in ch.params, where bins are
  // expected.
  const record_agc_params before = ch.params;
  ch.params = p;
  for (int b = 0; b < 3; ++b) {
    if (p.band_threshold[b] < 0) {
      ch.params.band_low_hz[b] = band_bin(p.band_low_hz[b]);
      ch.params.band_high_hz[b] = band_bin(p.band_high_hz[b]);
    } else {
      ch.params.band_low_hz[b] = before.band_low_hz[b];
      ch.params.band_high_hz[b] = before.band_high_hz[b];
    }
  }
  ch.gain_step = (41 * p.adjust_speed) >> 2;
  // The caps are in 1/1024 dB: 3072 is 3 dB and 6144 is 6 dB.
  ch.adjust_cap = p.improve_snr == 1 ? 3072 : p.improve_snr == 2 ? 6144 : 0;
  ch.quiet_tracking = p.quiet_atten > 0 ? 1 : 0;
  // The gain restarts from fixed_gain at each call, so changing parameters in mid-stream drops the
  // gain reached so far.
  ch.gain = p.fixed_gain;
  ch.gain_step_up = p.gain_step_up;
  ch.gain_step_down = p.gain_step_down;
  ch.fixed_gain = p.fixed_gain;
}

// Steps 1 .. 6 of one channel: framing, analysis, gain decision; the output frame (the previous
// input frame) waits in w.out for the linked gain.
int32_t record_record_vocis_agc_apply_mono(Channel& ch, const int32_t* in, int32_t mode,
                                           int32_t confidence, int32_t force_mute, Work& w) {
  if (ch.magic != RECORD_AGC_MAGIC) return RECORD_AGC_ERR_MAGIC;
  ch.mode = static_cast<uint8_t>(mode == 0 ? 1 : mode);
  record_record_vocis_agc_pre_proc(ch, in, w);
  // Framing has already run at this point, so a bypassed channel still yields its delayed frame in
  // w.out and keeps the same latency; only the analysis is skipped.
  if (!bypass(ch)) {
    const int32_t exponent =
        record_record_vocis_common_fft_ne10_real(fft_setup(ch), kFft, w.analysis, w.spectrum);
    ch.block_exp = static_cast<int16_t>(exponent - 16);
    record_record_vocis_agc_voice_para_calc(ch, w, confidence);
    // This step and the next take no spectrum: what they need from it has to be left in ch by the
    // voice analysis, so the order is fixed.
    record_record_vocis_agc_gain_calc(ch);
    record_record_vocis_agc_ctrl_mode_judge(ch, force_mute);
  }
  // Computed for a bypassed channel too, because the caller takes the minimum over each active
  // channel's target.
  ch.target_lin_gain = record_record_vocis_agc_target_gain(ch);
  return 0;
}

// The state is tested first because the mono flag is read from it. With one channel, in1 and out1
// are not looked at and may be null.
int32_t check_apply(void* state, const int32_t* in0, const int32_t* in1, int32_t mode,
                    const int32_t* out0, const int32_t* out1) {
  if (state == nullptr) return RECORD_AGC_ERR_STATE_NULL;
  // A negative mode is as unknown as one above 4.
  if (mode < 0 || mode > 4) return RECORD_AGC_ERR_MODE;
  const bool mono = state_of(state).mono != 0;
  if (in0 == nullptr || (!mono && in1 == nullptr)) return RECORD_AGC_ERR_IN_NULL;
  if (out0 == nullptr || (!mono && out1 == nullptr)) return RECORD_AGC_ERR_OUT_NULL;
  return 0;
}

}  // namespace

extern "C" {

int32_t record_record_vocis_agc_size(void) { return RECORD_AGC_STATE_BYTES; }

int32_t record_record_vocis_agc_check(const record_agc_params* params) {
  return params == nullptr ? RECORD_AGC_ERR_PARAMS_NULL : check_fields(*params);
}

int32_t record_record_vocis_agc_init1(void* state, int32_t rate_type, int32_t channels) {
  if (state == nullptr) return RECORD_AGC_ERR_STATE_NULL;
  // The memset clears the whole block; the placement new then starts the lifetime of the State
  // object that state_of later casts to.
  std::memset(state, 0, RECORD_AGC_STATE_BYTES);
  State& st = *new (state) State{};
  // A rate type other than 16K is taken as 48K, and below, a channel count other than 1 as two
  // channels.
  st.rate_type = static_cast<uint8_t>(rate_type == RECORD_AGC_RATE_16K ? RECORD_AGC_RATE_16K
                                                                       : RECORD_AGC_RATE_48K);
  st.mono = channels == 1 ? 1 : 0;
  st.frame_len = static_cast<int16_t>(st.rate_type == RECORD_AGC_RATE_16K ? 160 : 480);
  // Both slots are set up even for mono, so set_params can treat them alike.
  for (ChannelSlot& slot : st.channels) record_record_vocis_agc_init_mono1(slot.ch, st.rate_type);
  st.magic = RECORD_AGC_MAGIC;
  return 0;
}

int32_t record_record_vocis_agc_set_params(void* state, const record_agc_params* params) {
  if (state == nullptr) return RECORD_AGC_ERR_STATE_NULL;
  if (params == nullptr) return RECORD_AGC_ERR_PARAMS_NULL;
  for (ChannelSlot& slot : state_of(state).channels)
    record_record_vocis_agc_set_params_mono(slot.ch, *params);
  return 0;
}

// Channel 0 can answer for both, as set_params gives them the same values. Enabled bands come back
// as bins while set_params expects hertz, so restore the frequencies before passing the result
// back: 1000 Hz returns as 32.
int32_t record_record_vocis_agc_get_params(void* state, record_agc_params* params) {
  if (state == nullptr) return RECORD_AGC_ERR_STATE_NULL;
  if (params == nullptr) return RECORD_AGC_ERR_PARAMS_NULL;
  *params = state_of(state).channels[0].ch.params;
  return 0;
}

int32_t record_record_vocis_agc_apply(void* state, const int32_t* in0, const int32_t* in1,
                                      int32_t mode, int32_t confidence, int32_t force_mute,
                                      int32_t* out0, int32_t* out1) {
  if (const int32_t ret = check_apply(state, in0, in1, mode, out0, out1); ret != 0) return ret;
  State& st = state_of(state);
  const int count = st.mono ? 1 : 2;
  const int32_t* in[2] = {in0, in1};
  int32_t* out[2] = {out0, out1};
  Work w[2];
  // Starts at the maximum so that the first target replaces it; targets of 1500 and 900 link to
  // 900.
  int32_t linked = kMax32;
  for (int c = 0; c < count; ++c) {
    Channel& ch = st.channels[c].ch;
    if (const int32_t ret =
            record_record_vocis_agc_apply_mono(ch, in[c], mode, confidence, force_mute, w[c]);
        ret != 0)
      return ret;
    linked = std::min(linked, ch.target_lin_gain);
  }
  // A separate pass, since the linked gain is known only after both channels are analysed. The
  // inputs are no longer read here, so an output may share either input's buffer, and an error in
  // the first pass leaves both outputs unwritten.
  for (int c = 0; c < count; ++c) {
    Channel& ch = st.channels[c].ch;
    if (!bypass(ch)) record_record_vocis_agc_time_gain_control(ch, linked, w[c].out);
    record_record_record_copy_int32_to_int32(out[c], w[c].out, ch.frame);
  }
  return 0;
}

const vocis_version_info* record_record_vocis_agc_version(void) { return &g_record_agc_version; }

}  // extern "C"
