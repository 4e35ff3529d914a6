/*
 * Implements the public C entry points of the echo canceller and recuts 10 ms frames into the
 * fixed blocks that the sub layer processes. vocis_aec_init validates the parameters, clears the
 * frame state and starts the sub state; its marker, set at the end, lets vocis_aec_apply accept
 * the handle. apply_frame joins samples held from the last frame to the new one, runs one block,
 * or two in phase 3, and delivers the result one frame late. Setting and reading parameters work
 * on the sub state, guarded by that state's own marker.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "vocis/aec/src_lib/inc/vocis_aec.h"
#include "vocis/aec/src_lib/src/common/aec_schedule.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"
#include "vocis/aec/src_lib/src/common/aec_sub_api.h"

namespace {

using namespace vocis::aec;

// Codes of the frame layer.
enum : int32_t {
  // Codes are grouped by entry point: init from -1, apply from -10, the check from -20. kBadRate
  // also comes from apply and set_params, and apply, set_params and get_params share
  // kNotInitialised.
  kInitNullHandle = -1,
  kInitNullMemory = -2,
  kInitMisaligned = -3,
  kInitTooSmall = -4,
  kInitNullParams = -5,
  kApplyNullHandle = -10,
  kApplyMisaligned = -11,
  kApplyNullNear = -12,
  kApplyOddNear = -13,
  kApplyNullFar = -14,
  kApplyOddFar = -15,
  kApplyNullOut = -16,
  kApplyOddOut = -17,
  kCheckNull = -20,
  kBadFirstPartition = -21,
  kBadAllPassEnergy = -22,
  kBadPostProcess = -23,
  kBadErlBand = -24,
  kBadRate = -25,
  kBadDoubleTalk = -26,
  kBadEchoBandLow = -27,
  kBadEchoBandHigh = -28,
  kBadEchoBandLow2 = -29,
  // The check's codes go on from -29 as -210, since -30 belongs to set_params.
  kBadEchoBandHigh2 = -210,
  kBadVoiceProtectOrder = -211,
  kBadVoiceProtectHigh = -212,
  kBadErl = -213,
  kSetNullHandle = -30,
  kSetNullParams = -31,
  kGetNullHandle = -40,
  kGetNullParams = -41,
  kNotInitialised = -51,
  kVersionNull = -50,
  kSizeNullOut = -60,
  kSizeNullParams = -61,
};

// The largest erl a band may have: the far power is scaled by at most 2^13.
constexpr int16_t kMaxErl = 26;

// The highest bin index, so a spectrum has one entry more. A nonzero index counts as 16 kHz, which
// gives the check a bound even when the rate itself is bad.
constexpr int last_bin(uint8_t rate_index) { return rate_index == 0 ? 64 : 128; }
constexpr int frame_length(uint8_t rate_index) { return rate_index == 0 ? 80 : 160; }

bool odd(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 1) != 0; }

int32_t peak_of(const int16_t* v, int n) {
  int32_t peak = 0;
  // Widened before abs, so that -32768 counts as 32768.
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(int32_t{v[i]}));
  return peak;
}

// An echo canceller takes away; it never makes a frame louder than the microphone frame it
// carries. After a clipped far end the filter knows an echo the microphone never held, and what
// it subtracts once the far end stops would be louder than the microphone: such a frame is
// scaled down to the microphone's peak.
void bound_by(int16_t* out, int n, int32_t near_peak) {
  const int32_t peak = peak_of(out, n);
  if (peak <= near_peak) return;
  // peak is above near_peak here and so not 0, and the product stays within 2^30. With near_peak
  // 10000 and peak 20000 a sample of 15001 becomes 7500.
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(out[i] * near_peak / peak);
}

// One test of the check: a failing test overrides the code of every earlier one.
void test(int32_t& code, bool fails, int32_t fail_code) {
  if (fails) code = fail_code;
}

}  // namespace

extern "C" {

// One row per phase: held, taken, kept, from_hold, from_block, to_hold. In each row held + taken
// and from_block + to_hold make a block of 64, while taken + kept and from_hold + from_block make
// a frame of 80. Four frames are 320 samples, or five blocks, hence the second block of phase 3.
const int16_t g_vocis_aec_gas_aec_pro8_k[4][6] = {{0, 64, 16, 80, 0, 64},
                                                  {16, 48, 32, 64, 16, 48},
                                                  {32, 32, 48, 48, 32, 32},
                                                  {48, 16, 64, 32, 48, 16}};
// Twice the 8 kHz numbers: blocks of 128 samples out of frames of 160.
const int16_t g_vocis_aec_gas_aec_pro16_k[4][6] = {{0, 128, 32, 160, 0, 128},
                                                   {32, 96, 64, 128, 32, 96},
                                                   {64, 64, 96, 96, 64, 64},
                                                   {96, 32, 128, 64, 96, 32}};

// These are 16 kHz defaults; 25000 is about 0.76 in Q15. Changing only rate_index to 0 fails the
// check with -210, because echo_band_high2 = 72 lies above bin 64.
const vocis_aec_params g_vocis_aec_params = {1,     0,  1,
                                             0,     1,  0,
                                             25000, 7,  38,
                                             47,    72, {4, 6, 36, 49, 49, 49},
                                             3,     6,  {7, 10, 16, 10, 18, 18, 18},
                                             0};

// Each string must fit its array with the terminating zero, or the initialiser does not compile;
// date and time take 21 of their 24 bytes.
const vocis_aec_version_info g_vocis_aec_gast_aec_version_tab = {
    "VOCIS AEC V1.0.0 ARM AEC", __DATE__ " " __TIME__, "GCC " __VERSION__};

// The size is the same at both rates; params is tested for null but not read.
int32_t vocis_aec_get_size(uint32_t* size, const vocis_aec_params* params) {
  if (size == nullptr) return kSizeNullOut;
  if (params == nullptr) return kSizeNullParams;
  *size = VOCIS_AEC_STATE_SIZE;
  return 0;
}

// Every band limit is bounded by the last bin H: the per-bin arrays have H + 1 entries.
int32_t vocis_aec_check(const vocis_aec_params* params) {
  if (params == nullptr) return kCheckNull;
  const vocis_aec_params& p = *params;
  const int h = last_bin(p.rate_index);
  int32_t code = 0;
  test(code, p.first_partition > 6, kBadFirstPartition);
  test(code, p.near_all_pass_energy > 2, kBadAllPassEnergy);
  test(code, p.post_process_switch >= 2, kBadPostProcess);
  test(code, p.rate_index >= 2, kBadRate);
  test(code, p.double_talk_threshold < 0, kBadDoubleTalk);
  test(code, p.echo_band_low > p.echo_band_high || p.echo_band_low < 0, kBadEchoBandLow);
  test(code, p.echo_band_high > h, kBadEchoBandHigh);
  test(code, p.echo_band_low2 > p.echo_band_high2 || p.echo_band_low2 < 0, kBadEchoBandLow2);
  test(code, p.echo_band_high2 > h, kBadEchoBandHigh2);
  // Only the last limit is compared with H. The loop below proves the limits non-decreasing and
  // the first five not negative, which bounds all six.
  test(code, p.erl_band[VOCIS_AEC_ERL_BAND_NUM - 1] > h, kBadErlBand);
  for (int i = 0; i + 1 < VOCIS_AEC_ERL_BAND_NUM; ++i)
    test(code, p.erl_band[i] < 0 || p.erl_band[i] > p.erl_band[i + 1], kBadErlBand);
  test(code, p.voice_protect_freq_l > p.voice_protect_freq_l1 || p.voice_protect_freq_l < 0,
       kBadVoiceProtectOrder);
  test(code, p.voice_protect_freq_l > h || p.voice_protect_freq_l1 > h, kBadVoiceProtectHigh);
  test(code,
       std::any_of(std::begin(p.erl), std::end(p.erl),
                   [](int16_t e) { return e < 0 || e > kMaxErl; }),
       kBadErl);
  return code;
}

int32_t vocis_aec_init(void** handle, void* mem, uint32_t size, const vocis_aec_params* params) {
  if (handle == nullptr) return kInitNullHandle;
  if (mem == nullptr) return kInitNullMemory;
  if (vocis_aec_check8_align(mem) == 0) return kInitMisaligned;
  if (size < VOCIS_AEC_STATE_SIZE) return kInitTooSmall;
  if (params == nullptr) return kInitNullParams;
  // Checked before the memory is touched, so refused parameters leave the block as it was.
  if (const int32_t code = vocis_aec_check(params); code != 0) return code;
  std::memset(mem, 0, kSubOffset);
  FrameState& f = *frame_state(mem);
  f.rate_index = params->rate_index;
  f.sub_offset = kSubOffset;
  // The last argument 0 asks for a fresh start; set_params passes 1 to keep the adaptive state.
  if (const int32_t code = vocis_aec_sub_init(sub_state(mem), params, 0); code != 0) return code;
  *handle = mem;
  // Set only after the sub state has started: apply refuses a block whose init failed there.
  f.marker = kFrameMarker;
  return 0;
}

int32_t vocis_aec_apply(void* handle, const int16_t* near, const int16_t* far, int16_t* out) {
  return apply_frame(handle, near, far, out, vocis_aec_sub_proc);
}

int32_t vocis_aec_set_params(void* handle, const vocis_aec_params* params) {
  if (handle == nullptr) return kSetNullHandle;
  if (params == nullptr) return kSetNullParams;
  // Tested before the parameters, so a block that was not initialised answers kNotInitialised
  // whatever they hold.
  if (sub_state(handle)->marker != kSubMarker) return kNotInitialised;
  if (const int32_t code = vocis_aec_check(params); code != 0) return code;
  // Block length and FFT size stay those of init: another rate is refused.
  if (params->rate_index != frame_state(handle)->rate_index) return kBadRate;
  return vocis_aec_sub_init(sub_state(handle), params, 1);
}

int32_t vocis_aec_get_params(void* handle, vocis_aec_params* params) {
  if (handle == nullptr) return kGetNullHandle;
  if (params == nullptr) return kGetNullParams;
  // Rebuilt field by field from the working copy; the two reserved fields of the caller's
  // structure are not written.
  const SubState& s = *sub_state(handle);
  if (s.marker != kSubMarker) return kNotInitialised;
  const SubParams& k = s.params;
  params->cozy_noisy_mode = static_cast<uint8_t>(k.comfort_noise);
  params->first_partition = static_cast<uint8_t>(k.first_partition);
  params->near_all_pass_energy = static_cast<uint8_t>(k.near_all_pass_energy);
  params->post_process_switch = static_cast<uint8_t>(k.post_process_switch);
  params->rate_index = static_cast<uint8_t>(k.rate_index);
  params->double_talk_threshold = k.double_talk_threshold;
  params->echo_band_low = k.echo_band_low;
  params->echo_band_high = k.echo_band_high;
  params->echo_band_low2 = k.echo_band_low2;
  params->echo_band_high2 = k.echo_band_high2;
  std::copy(s.band_limit, s.band_limit + VOCIS_AEC_ERL_BAND_NUM, params->erl_band);
  params->voice_protect_freq_l = k.voice_protect_freq_l;
  params->voice_protect_freq_l1 = k.voice_protect_freq_l1;
  std::copy(std::begin(s.erl), std::end(s.erl), params->erl);
  return 0;
}

int32_t vocis_aec_get_version(const vocis_aec_version_info** version) {
  if (version == nullptr) return kVersionNull;
  *version = &g_vocis_aec_gast_aec_version_tab;
  return 0;
}

int32_t vocis_aec_check8_align(const void* address) {
  return (reinterpret_cast<uintptr_t>(address) & 7) == 0 ? 1 : 0;
}

}  // extern "C"

namespace vocis::aec {

int32_t apply_frame(void* handle, const int16_t* near, const int16_t* far, int16_t* out,
                    BlockProcessor process_block) {
  int16_t block_out[kMaxBlock] = {};
  if (handle == nullptr) return kApplyNullHandle;
  if (vocis_aec_check8_align(handle) == 0) return kApplyMisaligned;
  if (near == nullptr) return kApplyNullNear;
  if (odd(near)) return kApplyOddNear;
  if (far == nullptr) return kApplyNullFar;
  if (odd(far)) return kApplyOddFar;
  if (out == nullptr) return kApplyNullOut;
  if (odd(out)) return kApplyOddOut;
  FrameState& f = *frame_state(handle);
  if (f.marker != kFrameMarker) return kNotInitialised;
  if (f.rate_index > 1) return kBadRate;

  // Also the normal wrap: phase 3 ends by counting to 4, and the next frame starts again at 0.
  if (f.phase < 0 || f.phase > 3) f.phase = 0;
  const int16_t* row =
      (f.rate_index == 0 ? g_vocis_aec_gas_aec_pro8_k : g_vocis_aec_gas_aec_pro16_k)[f.phase];
  // Phase 1 at 8 kHz, for example: 16 held and 48 new samples make the block, and 32 are kept. The
  // output is 64 held samples and the first 16 of the block, which is exactly the frame before;
  // the other 48 wait in out_hold.
  const int held = row[0], taken = row[1], kept = row[2];
  const int from_hold = row[3], from_block = row[4], to_hold = row[5];
  const int block = held + taken;
  void* sub = sub_state(handle);
  const int frame = frame_length(f.rate_index);
  // Taken first: out may be the near buffer.
  const int32_t near_peak = peak_of(near, frame);

  int16_t near_block[kMaxBlock], far_block[kMaxBlock];
  std::copy(f.near_hold, f.near_hold + held, near_block);
  std::copy(near, near + taken, near_block + held);
  std::copy(f.far_hold, f.far_hold + held, far_block);
  std::copy(far, far + taken, far_block + held);
  // The old hold has been copied into the block by now and may be overwritten. What phase 3 keeps
  // is not used again, since its second block takes the same samples and phase 0 holds none.
  std::copy(near + taken, near + taken + kept, f.near_hold);
  std::copy(far + taken, far + taken + kept, f.far_hold);
  if (const int32_t code = process_block(sub, near_block, far_block, block_out); code != 0)
    return code;

  // Phase 3 runs a second block from the frame itself. Its input is taken before out is
  // written, so that out may be the near or the far buffer.
  const bool second = f.phase == 3;
  const int second_from = frame - block;
  if (second) {
    std::copy(near + second_from, near + second_from + block, near_block);
    std::copy(far + second_from, far + second_from + block, far_block);
  }
  // The held output must leave before the rest of the block replaces it in out_hold.
  std::copy(f.out_hold, f.out_hold + from_hold, out);
  std::copy(block_out, block_out + from_block, out + from_hold);
  std::copy(block_out + from_block, block_out + from_block + to_hold, f.out_hold);
  // out carries the previous frame, so it is held to that frame's peak; only then may the new peak
  // take its place for the next call.
  bound_by(out, frame, f.near_peak);
  f.near_peak = near_peak;
  if (second) {
    if (const int32_t code = process_block(sub, near_block, far_block, block_out); code != 0)
      return code;
    // Goes behind the samples that the first block left: at 8 kHz 16 + 64 = 80, the full frame
    // that phase 0 delivers from the hold alone.
    std::copy(block_out, block_out + block, f.out_hold + second_from);
  }
  ++f.phase;
  return 0;
}

}  // namespace vocis::aec
