/*
 * Sets up the block processor's state and runs one block through it. Initialisation clears the
 * state, writes the rate's constants and guard words, then stores the parameters and the tables
 * derived from them; an update redoes only the last part and so keeps the adapted state.
 * Processing checks the guards, runs the linear stage, then the suppressor, and finally ages the
 * histories for the next block. The stages communicate only through the shared state, so their
 * order matters.
 */
#include "vocis/aec/src_lib/src/common/aec_sub_api.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vocis/aec/src_lib/src/common/aec_mdf.h"
#include "vocis/aec/src_lib/src/common/aec_nlp.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"
#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"
#include "vocis/common/fixed_point.h"
#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace {

using namespace vocis::aec;

constexpr int32_t kNullState = -99;
constexpr int32_t kMisaligned = -100;
constexpr int32_t kNotSetUp = -101;
constexpr int32_t kFftFailed = -6;
constexpr int32_t kGuardBroken = -18;

// The constants that differ between the two rates.
struct RateConstants {
  int16_t block, fft_len, last_bin, input_shift, fft_order, rate_factor;
};
constexpr RateConstants kRates[2] = {{64, 128, 64, 8, 7, 1}, {128, 256, 128, 7, 8, 2}};

// Writes just the non-zero start values and relies on the caller having cleared the state first.
void write_constants(SubState& s, const RateConstants& r) {
  s.block = r.block;
  s.fft_len = r.fft_len;
  s.last_bin = r.last_bin;
  s.input_shift = r.input_shift;
  s.fft_order = r.fft_order;
  s.rate_factor = r.rate_factor;
  s.reserved_band[0] = 19;
  s.reserved_band[1] = 51;
  s.coherence_band[0] = 6;
  s.coherence_band[1] = 58;
  s.echo_state = 1;
  // Over-drive is in Q9, so 1024 is 2.0.
  s.over_drive = 1024;
  s.over_drive_smoothed = 1024;
  s.seed = 0x5555;
  s.min_tracker1 = 0x7FFF;
  s.min_tracker2 = 0x7FFF;
  s.min_level = 0x7FFF;
  s.target_suppression[0] = 226353;  // 6.9, 11.5 and 18.4 in Q15
  s.target_suppression[1] = 377256;
  s.target_suppression[2] = 603609;
  s.over_drive_floor[0] = 512;  // 1.0, 3.0 and 5.0 in Q9
  s.over_drive_floor[1] = 1536;
  s.over_drive_floor[2] = 2560;
  s.voice_protect_limit[0] = 1024;
  s.voice_protect_limit[1] = 1536;
  std::fill(std::begin(s.q_ee), std::end(s.q_ee), 5);
  std::fill(std::begin(s.q_dd), std::end(s.q_dd), 5);
  std::fill(std::begin(s.q_xx), std::end(s.q_xx), 5);
  s.marker = kSubMarker;
  s.params.marker = kParamMarker;
  // The guard words lie among and after the arrays, so a write running past an array can be
  // noticed at the next block.
  s.guard_far_power = kGuard;
  s.guard_params = kGuard;
  s.guard_end = kGuard;
}

void store_params(SubState& s, const vocis_aec_params& p) {
  SubParams& k = s.params;
  k.comfort_noise = p.cozy_noisy_mode != 0;
  k.first_partition = p.first_partition;
  k.near_all_pass_energy = p.near_all_pass_energy;
  k.post_process_switch = p.post_process_switch;
  k.rate_index = p.rate_index;
  k.voice_protect_freq_l = p.voice_protect_freq_l;
  k.voice_protect_freq_l1 = p.voice_protect_freq_l1;
  k.echo_band_low2 = p.echo_band_low2;
  k.echo_band_high2 = p.echo_band_high2;
  k.echo_band_low = p.echo_band_low;
  k.echo_band_high = p.echo_band_high;
  k.double_talk_threshold = p.double_talk_threshold;
  // The last limit is H itself, not an erl_band entry, as the caller supplies one edge fewer than
  // there are bands.
  const int16_t last_bin = kRates[p.rate_index != 0].last_bin;
  std::copy(std::begin(p.erl_band), std::end(p.erl_band), s.band_limit);
  s.band_limit[kBandLimits - 1] = last_bin;
  std::copy(std::begin(p.erl), std::end(p.erl), s.erl);
}

// Bins below erl_band[0] get band 0's value, and so on; the last band runs up to H inclusive.
void fill_erl_table(SubState& s, int last_bin) {
  int from = 0;
  for (int band = 0; band < kBandLimits; ++band) {
    const int to = band + 1 < kBandLimits ? s.band_limit[band] : last_bin + 1;
    const int32_t gain = vocis::fx::shl_sat32(4, s.erl[band]);
    for (int k = std::max(from, 0); k < std::min(to, last_bin + 1); ++k) s.erl_gain[k] = gain;
    from = std::max(from, to);
  }
}

// The spectra age by one block; the time buffers keep the current block as the previous one.
void shift_histories(SubState& s) {
  const int words = s.fft_len + 2;
  // Runs from the oldest row down: copying upwards from row 0 would spread the newest spectrum
  // over every row. Row 0 keeps its contents.
  for (int row = kPartitions; row > 0; --row) {
    copy_words(s.far_spectrum[row - 1], s.far_spectrum[row], words);
    copy_words(s.far_windowed[row - 1], s.far_windowed[row], words);
  }
  std::copy(s.far_time + s.block, s.far_time + 2 * s.block, s.far_time);
  std::copy(s.near_time + s.block, s.near_time + 2 * s.block, s.near_time);
}

bool guards_intact(const SubState& s) {
  return s.guard_far_power == kGuard && s.guard_params == kGuard && s.guard_end == kGuard;
}

}  // namespace

extern "C" {

// The state must be non-null and 8-byte aligned. The marker tested on an update is written only by
// an earlier call with update 0, so updating a cleared block answers kNotSetUp. The FFT set-up is
// likewise built only when update is 0.
int32_t vocis_aec_sub_init(void* state, const vocis_aec_params* params, int32_t update) {
  if (state == nullptr) return kNullState;
  if (vocis_aec_check8_align(state) == 0) return kMisaligned;
  auto& s = *static_cast<SubState*>(state);
  const RateConstants& rate = kRates[params->rate_index != 0];
  if (update == 0) {
    std::memset(&s, 0, sizeof s);
    write_constants(s, rate);
  } else if (s.params.marker != kParamMarker) {
    return kNotSetUp;
  }
  store_params(s, *params);
  fill_erl_table(s, rate.last_bin);
  if (update == 0 && vocis_fft_init_c_sc32(fft_of(s), rate.fft_order) != 0) return kFftFailed;
  return 0;
}

int32_t vocis_aec_sub_proc(void* state, const int16_t* near, const int16_t* far, int16_t* out) {
  auto& s = *static_cast<SubState*>(state);
  // A block that was only zeroed fails here too, because kGuard is not zero.
  if (!guards_intact(s)) return kGuardBroken;
  // Near the 32-bit limit the count resumes at 520 rather than 0, so it neither overflows nor
  // looks like a newly started state.
  s.block_count = s.block_count >= vocis::fx::kMax32 - 1 ? 520 : s.block_count + 1;
  vocis_aec_mdf(state, near, far);
  vocis_aec_nlp(state, out);
  // Must come last: both stages work on the current block in row 0 and the upper half of the time
  // buffers, which this turns into history.
  shift_histories(s);
  return 0;
}

}  // extern "C"
