/*
 * Offers the gain control as C functions working on a state that lives in memory supplied by the
 * caller. Init checks the parameter record, places the State on an 8-byte boundary and marks it
 * with a magic number; the handle is that State's address, and the later calls that take it test
 * the magic before using the state. Apply sends one block through preparation, the transform and
 * gain stages unless bypassed, overlap-add and output. Failures come back as a code, and 0 means
 * success.
 */
#include <cstring>
#include <new>

#include "vocis/agc/src_lib/src/vocis_agc_basic_op.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"
#include "vocis/common/fixed_point.h"
#include "vocis/common/state_offset.h"

using namespace vocis::fx;
using vocis::agc::State;

namespace {

// The last string takes the compile date and time, so it differs between builds of the same
// source.
const vocis_version_info g_vocis_agc_version = {"DS-5_RVDS4.0", "VOCIS IPC V1.0.0 AGC",
                                                __DATE__ " " __TIME__};

// One field's range and the code that refuses it; fields are checked in record order.
struct FieldCheck {
  int32_t value, low, high, code;
};

int32_t check_fields(const vocis_agc_params& p) {
  // Every field reads as signed, except the two adjustment steps and the smoothing weight,
  // which compare unsigned so that a negative value is out of range.
  const FieldCheck checks[] = {
      {static_cast<int8_t>(p.rate_index), 0, 1, VOCIS_AGC_ERR_RATE},
      {p.target_level, -40, -1, VOCIS_AGC_ERR_TARGET},
      {p.noise_floor, -65, -20, VOCIS_AGC_ERR_NOISE_FLOOR},
      {p.max_gain, 0, 30, VOCIS_AGC_ERR_MAX_GAIN},
      {p.min_gain, -40, 0, VOCIS_AGC_ERR_MIN_GAIN},
      {p.adjust_speed, 0, 10, VOCIS_AGC_ERR_SPEED},
      {p.improve_snr, 0, 2, VOCIS_AGC_ERR_IMPROVE_SNR},
      {p.quiet_atten, 0, 10, VOCIS_AGC_ERR_QUIET_ATTEN},
      {p.speech_level_floor, -50, -15, VOCIS_AGC_ERR_SPEECH_FLOOR},
      {p.use_hpf, 0, 5, VOCIS_AGC_ERR_HPF},
      {p.output_mode, 0, 1, VOCIS_AGC_ERR_OUTPUT_MODE},
      {static_cast<uint16_t>(p.gain_step_up), 0, 1024, VOCIS_AGC_ERR_STEP_UP},
      {static_cast<uint16_t>(p.gain_step_down), 0, 3072, VOCIS_AGC_ERR_STEP_DOWN},
      {p.fixed_gain, -3072, 3072, VOCIS_AGC_ERR_FIXED_GAIN},
      {p.noise_suppress_switch, 0, 1, VOCIS_AGC_ERR_SUPPRESS_SWITCH},
      {p.confidence_floor, 0, kMax16, VOCIS_AGC_ERR_CONFIDENCE_FLOOR},
      {static_cast<uint16_t>(p.level_smooth), 0, 1024, VOCIS_AGC_ERR_LEVEL_SMOOTH},
  };
  // Both bounds are inclusive, and the first field out of range decides the code even when several
  // are wrong. A gain_step_up of -1 is compared as 65535 and fails the upper bound of 1024; a
  // rate_index of 255 reads as -1 and fails the lower one.
  for (const FieldCheck& c : checks)
    if (c.value < c.low || c.value > c.high) return c.code;
  return 0;
}

struct RateSizes {
  int16_t fft_len, bins, frame, window, order;
};

RateSizes rate_sizes(uint8_t rate_index) {
  // The transform length is 2 to the order, bins are half of it and the window spans two frames.
  // Any non-zero index selects the second set, so check_fields must have limited it to 0 or 1
  // beforehand.
  return rate_index == 0 ? RateSizes{256, 128, 80, 160, 8} : RateSizes{512, 256, 160, 320, 9};
}

// The bands of every zone whose first bin lies below N/2.
int16_t band_count(int16_t bins) {
  int16_t bands = 0, first = 0;
  for (size_t z = 0; z < vocis::agc::g_vocis_agc_sub_band_freq_point.size(); ++z) {
    // first is the bin where zone z begins, taken from the previous zone's table entry. A zone
    // that starts below bins counts with all its bands; one starting exactly at bins is left out.
    if (first >= bins) break;
    bands = static_cast<int16_t>(bands + vocis::agc::g_vocis_agc_sub_band_num_in_zone[z]);
    first = vocis::agc::g_vocis_agc_sub_band_freq_point[z];
  }
  return bands;
}

// Copies the parameters and sets everything that follows from them: the part of init that
// set_params repeats without clearing the signal state.
int32_t configure(State& st, const vocis_agc_params& p) {
  st.params = p;
  st.gain_step_up = p.gain_step_up;
  st.gain_step_down = p.gain_step_down;
  st.fixed_gain = p.fixed_gain;
  const RateSizes r = rate_sizes(p.rate_index);
  if (vocis_fft_init_c_sc32(vocis::agc::fft_spec(st), r.order) != 0) return VOCIS_AGC_ERR_FFT;
  st.speech_level = -30720;
  st.background = -40960;
  // Rounded down: a speed of 1 gives 41 >> 2 = 10, a speed of 10 gives 410 >> 2 = 102, and 0 gives
  // no step.
  st.gain_step = (41 * p.adjust_speed) >> 2;
  st.adjust_cap = static_cast<int16_t>(p.improve_snr == 1 ? 3072 : p.improve_snr == 2 ? 6144 : 0);
  st.quiet_tracking = p.quiet_atten > 0 ? 1 : 0;
  st.quiet_count_limit = vocis::agc::kQuietCountLimit;
  st.fft_len = r.fft_len;
  st.block_exp = 0;
  st.bins = r.bins;
  st.frame = r.frame;
  st.overlap = r.frame;
  st.window = r.window;
  st.bands = band_count(r.bins);
  st.adjust = 0;
  st.gain = p.fixed_gain;
  st.prev_lin_gain = 1024;
  // set_params comes through here too, so a parameter change restarts the level history, the
  // minima, and the noise and suppression values; members not assigned in this function keep their
  // contents.
  for (auto& l : st.level_history) l = vocis::agc::kSilentLevel;
  st.sub_count = 0;
  st.sub_index = 0;
  st.min_bias = 2048;
  for (auto& row : st.sub_min)
    for (auto& q : row) q = 2048;
  const int16_t start_mag = sat16(vocis_agc_l_divide_q(1 << 26, vocis_agc_l_exp10_i(65520), 0));
  // Covers all kMaxBands entries rather than the st.bands in use, so none keeps a value from an
  // earlier rate.
  for (int k = 0; k < vocis::agc::kMaxBands; ++k) {
    st.noise[k] = 20;
    st.suppress[k] = 1024;
    st.band_mag[k] = start_mag;
  }
  // The limiter line is anchored at the knee whatever the target, so the curve stays continuous
  // and monotonic there; an anchor at target + 0.2 of full scale would lie below the knee for
  // targets of -4 dB and less and make the curve jump down.
  vocis::agc::limiter_line(vocis::agc::kLimiterKnee, st.lim_slope, st.lim_offset);
  return 0;
}

State* state_of(void* handle) { return static_cast<State*>(handle); }

bool misaligned(const void* p, uintptr_t alignment) {
  // The mask works only for powers of two. An address ending in hex 4 leaves 4 under the mask 7,
  // so it fails for 8, while the mask 1 gives 0 and it passes for 2.
  return (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) != 0;
}

int32_t check_apply(void* handle, const int16_t* in16, int32_t mode, int32_t out_wide,
                    const int16_t* out16, const int32_t* out32) {
  // The order matters: the handle must be known to be non-null and aligned before its magic is
  // read at the end.
  if (handle == nullptr) return VOCIS_AGC_ERR_HANDLE_NULL;
  if (misaligned(handle, 8)) return VOCIS_AGC_ERR_ALIGN;
  if (in16 == nullptr) return VOCIS_AGC_ERR_IN_NULL;
  const void* out = out_wide == 0   ? static_cast<const void*>(out16)
                    : out_wide == 1 ? static_cast<const void*>(out32)
                                    : nullptr;
  // Tested before out for null, so that an unknown width gets its own code and not the one for a
  // missing buffer.
  if (out_wide != 0 && out_wide != 1) return VOCIS_AGC_ERR_WIDTH;
  if (out == nullptr) return VOCIS_AGC_ERR_OUT_NULL;
  // An even address is enough for the 32-bit output as well, because apply fills it with memcpy.
  if (misaligned(in16, 2) || misaligned(out, 2)) return VOCIS_AGC_ERR_ODD;
  // A negative mode is as unknown as one above 4.
  if (mode < VOCIS_AGC_MODE_DEFAULT || mode > VOCIS_AGC_MODE_NO_VOICE) return VOCIS_AGC_ERR_MODE;
  if (state_of(handle)->magic != VOCIS_AGC_MAGIC) return VOCIS_AGC_ERR_MAGIC;
  return 0;
}

}  // namespace

extern "C" {

int32_t vocis_agc_get_size(int32_t* size, int32_t* reserved) {
  if (size == nullptr) return VOCIS_AGC_ERR_SIZE_NULL;
  // reserved has to be non-null although nothing is stored through it.
  if (reserved == nullptr) return VOCIS_AGC_ERR_SECOND_NULL;
  *size = VOCIS_AGC_MEM_SIZE;
  return 0;
}

int32_t vocis_agc_check(const vocis_agc_params* params) {
  return params == nullptr ? VOCIS_AGC_ERR_PARAMS_NULL : check_fields(*params);
}

int32_t vocis_agc_init(void** handle, void* mem, int32_t mem_size, const vocis_agc_params* params) {
  if (handle == nullptr) return VOCIS_AGC_ERR_HANDLE_NULL;
  if (mem == nullptr) return VOCIS_AGC_ERR_MEM_NULL;
  if (params == nullptr) return VOCIS_AGC_ERR_PARAMS_NULL;
  // The checks all come before the memory is touched, so a refused call leaves both mem and
  // *handle as they were.
  if (const int32_t ret = check_fields(*params); ret != 0) return ret;
  if (mem_size < VOCIS_AGC_MEM_SIZE) return VOCIS_AGC_ERR_MEM_SIZE;
  // The state starts at an 8-byte boundary, which check_apply later demands, so the handle may
  // differ from mem.
  void* at = vocis::state_at<void>(mem, vocis::state_align(mem, 0, 8));
  // Must come before the placement new, or it would wipe what the construction sets.
  std::memset(at, 0, VOCIS_AGC_STATE_SIZE);
  State& st = *new (at) State{};
  if (const int32_t ret = configure(st, *params); ret != 0) return ret;
  // The magic and *handle are set only after configure has succeeded, so a failed init hands out
  // no handle.
  st.magic = VOCIS_AGC_MAGIC;
  *handle = &st;
  return 0;
}

int32_t vocis_agc_apply(void* handle, const int16_t* in16, const int32_t* /*in32*/,
                        int32_t /*reserved*/, int32_t /*in_wide*/, int32_t mode, int32_t confidence,
                        int32_t force_mute, int32_t out_wide, int16_t* out16, int32_t* out32) {
  if (const int32_t ret = check_apply(handle, in16, mode, out_wide, out16, out32); ret != 0)
    return ret;
  using namespace vocis::agc;
  State& st = *state_of(handle);
  // The default mode is stored as the normal one, so the stages below don't have to know about it.
  st.mode = static_cast<uint8_t>(mode == VOCIS_AGC_MODE_DEFAULT ? VOCIS_AGC_MODE_NORMAL : mode);
  // Scratch for this call, held on the stack; what the next block needs has to be kept in st.
  Work w;
  vocis_agc_pre_proc(st, in16, w);
  if (!bypass(st)) {
    // The order is fixed by what each stage needs: the spectrum comes first, the levels are
    // measured from it, the gain follows from st alone, the mode and mute control then acts on st,
    // and only after that is the spectrum scaled and transformed back.
    vocis_agc_fftpro(st, w);
    vocis_agc_voice_para_calc(st, w, confidence);
    vocis_agc_gain_calc(st);
    vocis_agc_ctrl_mode_judge(st, force_mute);
    vocis_agc_freq_gain_control(st, w);
    vocis_agc_ifftpro(st, w);
  } else {
    // In bypass the samples are widened into the same buffer the inverse transform would fill, so
    // overlap-add and output serve both paths.
    for (int n = 0; n < st.window; ++n) w.spectrum[n] = w.block[n];
  }
  vocis_agc_frame_overlap(st, w.spectrum, out_wide == 0);
  if (!bypass(st)) vocis_agc_time_gain_control(st, w.spectrum);
  // The wide output is a whole window, not a frame, so out32 needs room for 160 words (640 bytes)
  // at rate index 0 and 320 words (1280 bytes) at 1.
  if (out_wide == 0)
    vocis_agc_post_proc(st, w.spectrum, out16);
  else
    std::memcpy(out32, w.spectrum, sizeof(int32_t) * static_cast<size_t>(st.window));
  return 0;
}

int32_t vocis_agc_set_params(void* handle, const vocis_agc_params* params) {
  if (handle == nullptr) return VOCIS_AGC_ERR_HANDLE_NULL;
  if (misaligned(handle, 8)) return VOCIS_AGC_ERR_ALIGN;
  if (params == nullptr) return VOCIS_AGC_ERR_PARAMS_NULL;
  State& st = *state_of(handle);
  if (st.magic != VOCIS_AGC_MAGIC) return VOCIS_AGC_ERR_MAGIC;
  // A refused record returns before configure, leaving the running state unchanged.
  if (const int32_t ret = check_fields(*params); ret != 0) return ret;
  return configure(st, *params);
}

int32_t vocis_agc_get_params(void* handle, vocis_agc_params* params) {
  if (handle == nullptr) return VOCIS_AGC_ERR_HANDLE_NULL;
  const State& st = *state_of(handle);
  if (st.magic != VOCIS_AGC_MAGIC) return VOCIS_AGC_ERR_MAGIC;
  if (params == nullptr) return VOCIS_AGC_ERR_PARAMS_NULL;
  // The record is copied whole below, so the caller's own byte is saved first and put back
  // afterwards.
  const uint8_t reserved = params->reserved;  // never written
  *params = st.params;
  params->reserved = reserved;
  return 0;
}

// Hands out a pointer to a constant that lasts as long as the program, so the caller must not free
// it.
int32_t vocis_agc_get_version(const vocis_version_info** version) {
  if (version == nullptr) return VOCIS_AGC_ERR_VERSION_NULL;
  *version = &g_vocis_agc_version;
  return 0;
}

}  // extern "C"
