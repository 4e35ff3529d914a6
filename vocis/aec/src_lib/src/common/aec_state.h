// The echo canceller's state block: the frame layer's holds and schedule position, then the
// block processor's state. Plain integers only, so the layout and the size are the same on every
// build; the block processor's parts are reached by name from its start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vocis/aec/src_lib/inc/vocis_aec.h"
#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::aec {

inline constexpr int kMaxBlock = 128;          // B at 16 kHz
inline constexpr int kMaxFft = 2 * kMaxBlock;  // N
inline constexpr int kMaxBin = kMaxBlock;      // H: spectra have H + 1 bins
// A spectrum row: bins 0 .. H and the spare bin a 2-wide loop over H + 2 bins reaches.
inline constexpr int kSpectrumWords = 2 * (kMaxBin + 2);
// A per-bin array: H + 1 bins rounded up to the 4-wide step (H + 4).
inline constexpr int kBinWords = kMaxBin + 4;
inline constexpr int kHistoryRows = 12;  // rows 7 .. 11 stay zero: a first partition up to 6
inline constexpr int kPartitions = 6;
inline constexpr int kFarLevels = 24;
inline constexpr int kBandLimits = 7;
// The complex FFT's set-up with its twiddles and work buffer, at the largest order.
inline constexpr int kFftSetupBytes = 16 + 24 + 14 * kMaxFft;

inline constexpr int16_t kFrameMarker = 0x5A5A;
inline constexpr int32_t kSubMarker = 0x5A5A;
inline constexpr uint16_t kParamMarker = 0xA5A5;
inline constexpr uint32_t kGuard = 0x5A5A5A5A;

// The parameters as the block processor keeps them.
struct SubParams {
  uint16_t marker;        // kParamMarker
  int16_t comfort_noise;  // 0 or 1
  int16_t first_partition;
  int16_t near_all_pass_energy;
  int16_t post_process_switch;
  int16_t rate_index;
  int16_t voice_protect_freq_l;
  int16_t voice_protect_freq_l1;
  int16_t echo_band_low2;
  int16_t echo_band_high2;
  int16_t echo_band_low;
  int16_t echo_band_high;
  int16_t double_talk_threshold;
};

// A level detector: runs and levels in 2048 * log10 units.
struct VadState {
  int16_t inactive;
  int16_t floor;
  int16_t peak;
  int16_t active;
};

// The block processor's state, 58,184 bytes. The linear stage, the suppressor and the output
// synthesis keep their members here in the order of their use; the reserve keeps the size and
// the place of the last guard word as members are added.
struct SubStateBody {
  int32_t far_spectrum[kHistoryRows][kSpectrumWords];  // row 0: the current block
  int32_t far_windowed[kHistoryRows][kSpectrumWords];
  int32_t filter[kHistoryRows][kSpectrumWords];  // W, Q27
  // Smoothed cross spectra far x conj(near) and error x conj(near), an exponent per component.
  int32_t s_xd[kSpectrumWords];
  int32_t s_ed[kSpectrumWords];
  int16_t q_xd[kSpectrumWords];
  int16_t q_ed[kSpectrumWords];
  int32_t overlap[kMaxFft];  // the windowed time signal of the previous block
  int32_t sxx[kBinWords];    // far power spectrum of the linear stage
  uint32_t guard_far_power;
  int32_t delay_index;
  alignas(8) uint8_t fft_setup[kFftSetupBytes];
  int16_t band_limit[kBandLimits];  // erl_band[0..5], then H
  int16_t erl[VOCIS_AEC_ERL_NUM];
  int16_t far_time[2 * kMaxBlock];  // previous and current far block
  int16_t far_level[kFarLevels];    // newest first
  int16_t near_time[2 * kMaxBlock];
  // Suppressor and comfort noise: exponents, the echo-return-loss table, smoothed spectra.
  int16_t q_ee[kBinWords];
  int16_t q_dd[kBinWords];
  int16_t q_xx[kBinWords];
  int32_t erl_gain[kBinWords];  // 4 << erl of the bin's band
  int32_t s_ee[kBinWords];
  int32_t s_dd[kBinWords];
  int32_t s_xx[kBinWords];
  int32_t erl_far[kBinWords];  // S_X, S_Y, S_E of the echo-return-loss bound
  int32_t erl_echo[kBinWords];
  int32_t erl_error[kBinWords];
  int16_t q_erl_far[kBinWords];
  int16_t q_erl_echo[kBinWords];
  int16_t q_erl_error[kBinWords];
  int32_t near_power[kBinWords];  // |D|^2 of the block
  int16_t q_near_power[kBinWords];
  int32_t noise_smoothed[kBinWords];  // S_N
  int16_t q_noise_smoothed[kBinWords];
  int32_t noise_floor[kBinWords];  // m
  int16_t q_noise_floor[kBinWords];
  int16_t speech_count[kBinWords];
  int16_t erl_bound_gain[kBinWords];  // G_m
  int16_t over_drive_bin[kBinWords];  // O
  int16_t low_bin_gain[12];
  int32_t prev_echo[kMaxBlock];  // y of the previous block
  int32_t echo[kMaxBlock];       // y
  uint32_t guard_params;
  int32_t noise_block_count;
  int32_t marker;  // kSubMarker
  int32_t block_count;
  int32_t delay_count;
  // Suppressor state words.
  int32_t echo_state;
  int32_t near_state;
  int32_t min_found;
  int32_t control_mode;
  int32_t diverge_state;
  int32_t min_count;
  int32_t min_pending;
  int32_t target_suppression[3];  // Q15
  int16_t all_pass;
  int16_t far_silence;
  int16_t far_silence_count;
  int16_t strong_diverge_count;
  int16_t far_silence_run;
  int16_t over_drive;              // Ov, Q9
  int16_t over_drive_smoothed;     // Ovs, Q9
  int16_t min_level;               // Hmin, Q15
  int16_t min_tracker1;            // M1
  int16_t min_tracker2;            // M2
  int16_t echo_band_coherence;     // A1
  int16_t over_drive_floor[3];     // Q9
  int16_t voice_protect_limit[2];  // Q9
  int16_t reserved_band[2];
  int16_t coherence_band[2];  // [6, 58)
  int16_t seed;
  int16_t block;        // B
  int16_t fft_len;      // N
  int16_t last_bin;     // H
  int16_t input_shift;  // s
  int16_t fft_order;
  int16_t rate_factor;
  SubParams params;
  VadState vad_near;
  VadState vad_far;
  int16_t near_vad_flag;
  int16_t far_vad_flag;
  int32_t error[kMaxBlock];  // e
  int32_t prev_error[kMaxBlock];
  int32_t far_active_count;
};

inline constexpr size_t kSubStateSize = 58184;

struct alignas(8) SubState : SubStateBody {
  uint8_t reserve[kSubStateSize - sizeof(SubStateBody) - sizeof(uint32_t)];
  uint32_t guard_end;
};
// The guard is the last word: the body's size is a multiple of 8, the reserve 4 modulo 8.
static_assert(sizeof(SubState) == kSubStateSize);

// The frame layer, at the start of the block.
struct FrameState {
  int16_t near_hold[480];
  int16_t far_hold[480];
  int16_t out_hold[960];
  int32_t sub_offset;  // kSubOffset
  uint8_t rate_index;
  int16_t phase;   // 0..3 in the four-frame schedule
  int16_t marker;  // kFrameMarker once init has succeeded
  int32_t near_peak;  // of the last near frame: the bound of the next output frame
};

inline constexpr uint32_t kSubOffset = 3880;
static_assert(sizeof(FrameState) <= kSubOffset);
static_assert(kSubOffset + kSubStateSize == VOCIS_AEC_STATE_SIZE);

// The block processor's state behind the untyped handle its functions take, and its FFT set-up.
inline SubState& sub(void* state) { return *static_cast<SubState*>(state); }
inline vocis_fft_spec_c_sc32* fft_of(SubState& s) {
  return reinterpret_cast<vocis_fft_spec_c_sc32*>(s.fft_setup);
}

inline FrameState* frame_state(void* handle) { return static_cast<FrameState*>(handle); }
inline SubState* sub_state(void* handle) {
  return reinterpret_cast<SubState*>(static_cast<uint8_t*>(handle) + kSubOffset);
}

}  // namespace vocis::aec
