/*
 * Runs the record chain one frame at a time behind a C interface, keeping all its state in a block
 * of memory the caller owns. Init checks the parameters, clears the block, sets up each stage at
 * the working rate and hands the block back as the handle; the other calls refuse a state without
 * its magic. Apply converts the input to the working rate, stores it in a ring of delay_frames + 1
 * slots, runs the chain once enough frames are held, and converts the result back. The output
 * therefore lags the input by delay_frames frames, with silence until then.
 */
#include <algorithm>
#include <cstring>

#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_record/vocis_record_state.h"

using namespace vocis::record;

// The extern "C" gives this constant external linkage; a plain const at namespace scope would be
// visible here alone.
extern "C" const vocis_record_version_info record_record_g_vocis_record_version = {
    VOCIS_RECORD_VERSION, 0};

namespace {

constexpr int32_t kFrameCountWrap = 1 << 30;

// A null handle stays null through the cast, so callers test the result.
State* state_of(void* handle) { return static_cast<State*>(handle); }

bool is_switch(int8_t v) { return v == 0 || v == 1; }

// The order of the tests decides the code returned: three microphones at 8 kHz answer the rate
// error, not the channel one.
int32_t check_init_params(const vocis_record_params& p) {
  if (p.rate_index < 0 || p.rate_index > 3) return VOCIS_RECORD_ERR_RATE;
  if ((p.rate_index == VOCIS_RECORD_RATE_8K || p.rate_index == VOCIS_RECORD_RATE_44K1) &&
      p.mic_num > 2)
    return VOCIS_RECORD_ERR_RATE;
  // The unsigned cast tests both ends at once: 1 to 3 become 0 to 2 and pass, while 0 becomes 2^32
  // - 1 and fails. The delay below is held to 0 .. 3 the same way.
  if (static_cast<uint32_t>(p.out_chn_num - 1) >= 3) return VOCIS_RECORD_ERR_OUT_CHANNELS;
  if (static_cast<uint32_t>(p.delay_frames) >= 4) return VOCIS_RECORD_ERR_DELAY;
  const bool mic_ok = p.mic_num >= 1 && p.mic_num <= 2;
  // Three outputs are accepted only with a mode outside 0 .. 3.
  if (p.mode >= 0 && p.mode <= 3 && (!mic_ok || p.out_chn_num > 2))
    return VOCIS_RECORD_ERR_CHANNELS;
  // The frame pipeline carries one or two microphones whatever the mode.
  if (!mic_ok) return VOCIS_RECORD_ERR_CHANNELS;
  return 0;
}

// Notes where each stage's part lies relative to the start of the state. It has to follow the
// clearing of the block, which would wipe the table.
void set_stage_offsets(State& st) {
  const auto at = [&](const void* part) { return vocis::state_offset(&st, part); };
  st.stage_offset[kHdr] = at(&st.hdr);
  st.stage_offset[kDrc] = at(&st.drc);
  st.stage_offset[kAgc] = at(st.agc);
  st.stage_offset[kRnr] = at(&st.rnr);
  st.stage_offset[kEq] = at(st.eq);
  st.stage_offset[kHlpf] = at(&st.hlpf);
  st.stage_offset[kMc] = at(&st.mc);
  st.stage_offset[kSrc] = at(&st.src);
}

// The rate here is the working rate, never 8 or 44.1 kHz. The first stage to fail ends the setup,
// and its code is combined with that stage's offset so the caller can tell the stages apart.
int32_t init_stages(State& st, int32_t rate, int32_t mics, int32_t outs, int32_t init_gain) {
  if (int32_t r = record_record_vocis_mc_init(&st.mc, rate))
    return stage_code(r, VOCIS_RECORD_OFFSET_MC);
  if (int32_t r = record_record_vocis_hdr_init(&st.hdr, rate, init_gain))
    return stage_code(r, VOCIS_RECORD_OFFSET_HDR);
  if (int32_t r = record_record_vocis_drc_init(&st.drc, rate, mics))
    return stage_code(r, VOCIS_RECORD_OFFSET_DRC);
  if (int32_t r = record_record_vocis_agc_init1(st.agc, rate, mics))
    return stage_code(r, VOCIS_RECORD_OFFSET_AGC);
  if (int32_t r = record_record_vocis_rnr_init(&st.rnr, rate, mics, outs))
    return stage_code(r, VOCIS_RECORD_OFFSET_RNR);
  if (int32_t r = record_record_vocis_eq_fir_init(st.eq, mics, outs, rate))
    return stage_code(r, VOCIS_RECORD_OFFSET_EQ);
  if (int32_t r = record_record_vocis_hlpf_init(&st.hlpf, mics, rate))
    return stage_code(r, VOCIS_RECORD_OFFSET_HLPF);
  if (int32_t r = record_record_vocis_src_init(&st.src, mics))
    return stage_code(r, VOCIS_RECORD_OFFSET_SRC);
  return 0;
}

// Hands each stage its section of st.params, so those must be final before the call. On a failure
// the stages before the failing one already have their new settings. The rate converter takes no
// parameters.
int32_t set_stage_params(State& st) {
  const vocis_record_params& p = st.params;
  if (int32_t r = record_record_vocis_mc_set_params(&st.mc, &p.mc))
    return stage_code(r, VOCIS_RECORD_OFFSET_MC);
  if (int32_t r = record_record_vocis_hdr_set_params(&st.hdr, &p.hdr))
    return stage_code(r, VOCIS_RECORD_OFFSET_HDR);
  if (int32_t r = record_record_vocis_drc_set_params(&st.drc, &p.drc))
    return stage_code(r, VOCIS_RECORD_OFFSET_DRC);
  if (int32_t r = record_record_vocis_agc_set_params(st.agc, &p.agc))
    return stage_code(r, VOCIS_RECORD_OFFSET_AGC);
  // The noise reducer is also told whether the high/low-pass switch is on, so it needs the value
  // left after the mode override in vocis_record_set_params.
  if (int32_t r = record_record_vocis_rnr_set_params(&st.rnr, &p.rnr, p.hlpf_switch))
    return stage_code(r, VOCIS_RECORD_OFFSET_RNR);
  if (int32_t r = record_record_vocis_eq_fir_set_params(st.eq, &p.eq))
    return stage_code(r, VOCIS_RECORD_OFFSET_EQ);
  if (int32_t r = record_record_vocis_hlpf_set_params(&st.hlpf, &p.hlpf))
    return stage_code(r, VOCIS_RECORD_OFFSET_HLPF);
  return 0;
}

// The interface frame: 80 at an 8 kHz interface, 441 at 44.1 kHz, else the working frame.
int32_t interface_frame(const State& st) {
  return st.src_mode == 1 ? 80 : st.src_mode == 2 ? 441 : st.frame_len;
}

// Fills a0, and a1 with two microphones, with one frame at the working rate: 80 samples become 160
// in mode 1, and 441 become 480 in mode 2.
int32_t convert_input(State& st, const vocis_record_input& in, int16_t* a0, int16_t* a1) {
  const bool two = st.params.mic_num == 2;
  // With one microphone mic1 is never checked, so null goes to the converter instead of whatever
  // the caller left there.
  const int16_t* m1 = two ? in.mic1 : nullptr;
  int16_t* o1 = two ? a1 : nullptr;
  int32_t r = 0;
  switch (st.src_mode) {
    case 0:
      record_record_record_copy_int16_to_int16(a0, in.mic0, st.frame_len);
      if (two) record_record_record_copy_int16_to_int16(a1, in.mic1, st.frame_len);
      return 0;
    case 1:
      r = record_record_vocis_src_8to16_apply(&st.src, in.mic0, m1, a0, o1);
      break;
    case 2:
      r = record_record_vocis_src_441to480_apply(&st.src, in.mic0, m1, a0, o1);
      break;
    default:
      return VOCIS_RECORD_ERR_RATE;
  }
  return stage_code(r, VOCIS_RECORD_OFFSET_SRC);
}

// The processed channels back at the interface rate. Channels the chain did not produce (the
// second with one microphone, the third) are silence.
int32_t write_output(State& st, const int16_t* b0, const int16_t* b1, vocis_record_output& out) {
  const int32_t n = interface_frame(st);
  const int outs = st.params.out_chn_num;
  const bool two = st.params.mic_num == 2;
  int16_t spare[kMaxFrame];  // channel 1 of the converter when there is no second output
  int16_t* o1 = outs >= 2 ? out.out[1] : spare;
  int32_t r = 0;
  if (st.src_mode == 1)
    r = record_record_vocis_src_16to8_apply(&st.src, b0, two ? b1 : nullptr, out.out[0],
                                            two ? o1 : nullptr);
  else if (st.src_mode == 2)
    r = record_record_vocis_src_480to441_apply(&st.src, b0, two ? b1 : nullptr, out.out[0],
                                               two ? o1 : nullptr);
  else
    record_record_record_copy_int16_to_int16(out.out[0], b0, n);
  if (r != 0) return stage_code(r, VOCIS_RECORD_OFFSET_SRC);
  // With two microphones the converter has already written the second output. Without conversion
  // b1 is copied even for one microphone, when it still holds the zeros apply gave it.
  if (outs >= 2) {
    if (st.src_mode == 0)
      record_record_record_copy_int16_to_int16(out.out[1], b1, n);
    else if (!two)
      std::fill(out.out[1], out.out[1] + n, int16_t{0});
  }
  if (outs == 3) std::fill(out.out[2], out.out[2] + n, int16_t{0});
  return 0;
}

void write_silence(const State& st, vocis_record_output& out) {
  const int32_t n = interface_frame(st);
  for (int c = 0; c < st.params.out_chn_num; ++c) std::fill(out.out[c], out.out[c] + n, int16_t{0});
}

// The guards at both ends and the magic are tested before params is read, since the channel counts
// there decide which pointers must be set. Nothing is written, so a refused call leaves state and
// output as they were.
int32_t check_apply(State* st, const vocis_record_input* in, const vocis_record_output* out) {
  if (st == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  if (st->head_guard != VOCIS_RECORD_GUARD || st->tail_guard != VOCIS_RECORD_GUARD)
    return VOCIS_RECORD_ERR_GUARD;
  if (st->magic != VOCIS_RECORD_MAGIC) return VOCIS_RECORD_ERR_MAGIC;
  const int outs = st->params.out_chn_num;
  if (out == nullptr || out->out[0] == nullptr || (outs >= 2 && out->out[1] == nullptr) ||
      (outs == 3 && out->out[2] == nullptr))
    return VOCIS_RECORD_ERR_OUTPUT;
  if (in == nullptr || in->mic0 == nullptr || (st->params.mic_num == 2 && in->mic1 == nullptr))
    return VOCIS_RECORD_ERR_INPUT;
  // The multi-microphone check writes its 8 kHz frames into the work area.
  if (st->params.mc_switch == 1 && in->work == nullptr) return VOCIS_RECORD_ERR_INPUT;
  if (st->src_mode < 0 || st->src_mode > 2) return VOCIS_RECORD_ERR_RATE;
  return 0;
}

// The louder microphone's frame goes to the microphone-gain stage; the ring remembers the peak.
const int16_t* store_frame(State& st, const int16_t* a0, const int16_t* a1) {
  const int32_t n = st.frame_len;
  const int w = st.write_index;
  record_record_record_copy_int16_to_int16(st.ring[0][w], a0, n);
  const int16_t peak0 = record_record_record_calc_max_abs_int16(a0, n);
  if (st.params.mic_num != 2) {
    st.slot_peak[w] = peak0;
    return a0;
  }
  record_record_record_copy_int16_to_int16(st.ring[1][w], a1, n);
  const int16_t peak1 = record_record_record_calc_max_abs_int16(a1, n);
  st.slot_peak[w] = std::max(peak0, peak1);
  return peak1 > peak0 ? a1 : a0;
}

// A faulty microphone's frame is replaced by the good one's.
int32_t check_microphones(State& st, void* work, int16_t* a0, int16_t* a1) {
  int16_t spare2[kMaxFrame] = {}, spare3[kMaxFrame] = {};
  const int16_t* const mics[4] = {a0, a1, spare2, spare3};
  int16_t result = 0;
  if (const int32_t r =
          record_record_vocis_mc_apply(&st.mc, mics, 1, st.params.mic_num, &result, 0, work))
    return stage_code(r, VOCIS_RECORD_OFFSET_MC);
  record_record_vocis_voice_mic_err_porc(result, 0, a0, a1, spare2, st.params.mic_num,
                                         st.frame_len);
  return 0;
}

// The ring holds just the frame about to leave and the delay_frames after it, so the maximum over
// its slots needs no regard for order. With a delay of 2 and peaks 100, 9000 and 300 it answers
// 9000, so the chain learns of the loud frame before that frame's turn.
int32_t look_ahead_peak(const State& st) {
  return *std::max_element(st.slot_peak, st.slot_peak + st.params.delay_frames + 1);
}

}  // namespace

extern "C" {

int32_t vocis_record_get_size(int32_t* size, int32_t /*ignored*/) {
  if (size == nullptr) return VOCIS_RECORD_ERR_SIZE_NULL;
  *size = VOCIS_RECORD_STATE_BYTES;
  return 0;
}

// The handle is written only on success, and it is the block's own address, so the block must
// outlive its use and be aligned for State.
int32_t vocis_record_init(void** handle, void* block, int32_t block_bytes,
                          const vocis_record_params* params) {
  if (handle == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  if (block == nullptr) return VOCIS_RECORD_ERR_BLOCK_NULL;
  if (params == nullptr) return VOCIS_RECORD_ERR_PARAMS_NULL;
  // Every check comes before the first write: a short block is never touched.
  if (block_bytes < VOCIS_RECORD_STATE_BYTES) return VOCIS_RECORD_ERR_BLOCK_SIZE;
  if (const int32_t r = check_init_params(*params)) return r;
  const vocis_record_params caller = *params;  // params may lie inside the block
  // Clears all the bytes given, not just the state's, so indices, counters and peaks start at 0.
  std::memset(block, 0, static_cast<size_t>(block_bytes));
  State& st = *static_cast<State*>(block);
  set_stage_offsets(st);
  // vocis_record_set_params keeps the first six bytes already in the state, so they must be put
  // there before it runs.
  std::memcpy(&st.params, &caller, 6);
  int32_t rate = caller.rate_index;
  if (rate == VOCIS_RECORD_RATE_8K) {
    rate = VOCIS_RECORD_RATE_16K;
    st.src_mode = 1;
  } else if (rate == VOCIS_RECORD_RATE_44K1) {
    rate = VOCIS_RECORD_RATE_48K;
    st.src_mode = 2;
  }
  if (const int32_t r =
          init_stages(st, rate, caller.mic_num, caller.out_chn_num, caller.hdr_init_gain_db))
    return r;
  // Must come before vocis_record_set_params, which refuses a state without it.
  st.magic = VOCIS_RECORD_MAGIC;
  if (const int32_t r = vocis_record_set_params(&st, &caller)) return r;
  // Both lengths are 10 ms at the working rate.
  st.frame_len = rate == VOCIS_RECORD_RATE_48K ? 480 : 160;
  st.frame_bytes = st.frame_len * 2;
  st.head_guard = VOCIS_RECORD_GUARD;
  st.tail_guard = VOCIS_RECORD_GUARD;
  *handle = &st;
  return 0;
}

// The switches are tested before anything is written, so a bad one leaves the old parameters in
// force.
int32_t vocis_record_set_params(void* handle, const vocis_record_params* params) {
  State* st = state_of(handle);
  if (st == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  if (params == nullptr) return VOCIS_RECORD_ERR_PARAMS_NULL;
  if (st->magic != VOCIS_RECORD_MAGIC) return VOCIS_RECORD_ERR_MAGIC;
  const int8_t switches[] = {params->hdr_switch, params->drc_switch,  params->agc_switch,
                             params->eq_switch,  params->hlpf_switch, params->rnr_switch,
                             params->mc_switch};
  if (!std::all_of(std::begin(switches), std::end(switches), is_switch))
    return VOCIS_RECORD_ERR_SWITCH;
  // The first six bytes are fixed at init: they are saved, the whole structure is overwritten, and
  // they are put back.
  int8_t fixed[6];
  std::memcpy(fixed, &st->params, sizeof fixed);
  st->params = *params;
  std::memcpy(&st->params, fixed, sizeof fixed);
  // Changed in the stored copy, so vocis_record_get_params reports 0 here whatever the caller
  // asked for.
  if (params->mode > 1) st->params.hlpf_switch = 0;
  return set_stage_params(*st);
}

int32_t vocis_record_get_params(void* handle, vocis_record_params* params) {
  State* st = state_of(handle);
  if (st == nullptr) return VOCIS_RECORD_ERR_HANDLE;
  if (params == nullptr) return VOCIS_RECORD_ERR_PARAMS_NULL;
  if (st->magic != VOCIS_RECORD_MAGIC) return VOCIS_RECORD_ERR_MAGIC;
  *params = st->params;
  return 0;
}

int32_t vocis_record_apply(void* handle, const vocis_record_input* in, vocis_record_output* out) {
  State* const sp = state_of(handle);
  if (const int32_t r = check_apply(sp, in, out)) return r;
  State& st = *sp;
  int16_t a0[kMaxFrame] = {}, a1[kMaxFrame] = {};
  if (const int32_t r = convert_input(st, *in, a0, a1)) return r;
  if (st.params.mc_switch == 1) {
    if (const int32_t r = check_microphones(st, in->work, a0, a1)) return r;
  }
  // Restarting at 1000 rather than 0 keeps the count above any delay (at most 3), so the silent
  // start does not come back.
  if (++st.frame_count > static_cast<uint32_t>(kFrameCountWrap)) st.frame_count = 1000;
  const int16_t* newest = store_frame(st, a0, a1);
  out->hdr_gain_step = 0;
  int32_t result = 0;
  // This stage sees the newest frame, ahead of the delayed one that the chain puts out in the same
  // call.
  if (st.params.hdr_switch == 1) {
    if (const int32_t r = record_record_vocis_hdr_apply(&st.hdr, newest, &out->hdr_gain_step))
      return stage_code(r, VOCIS_RECORD_OFFSET_HDR);
  }
  const auto delay = static_cast<uint32_t>(st.params.delay_frames);
  // With a delay of 2, calls 1 and 2 give silence and fill slots 0 and 1; call 3 fills slot 2 and
  // is the first to run the chain, with read_index still 0.
  if (st.frame_count > delay) {
    int16_t b0[kMaxFrame] = {}, b1[kMaxFrame] = {};
    // A code from the chain does not end the call: the output is still written, the indices step
    // on, and the code is returned last.
    result = st.params.mic_num == 2
                 ? record_record_vocis_record_pro_two_mic(st, b0, b1, look_ahead_peak(st))
                 : record_record_vocis_record_pro_one_mic(st, b0, look_ahead_peak(st));
    if (const int32_t r = write_output(st, b0, b1, *out)) return r;
    if (++st.read_index > st.params.delay_frames) st.read_index = 0;
  } else {
    write_silence(st, *out);
  }
  // Steps in the silent calls too, unlike read_index, which is how the two come to lie
  // delay_frames apart. With no delay both stay at 0.
  if (++st.write_index > st.params.delay_frames) st.write_index = 0;
  out->out_chn_num = st.params.out_chn_num;
  return result;
}

// The pointer is to a constant of this library, which the caller must not free.
int32_t vocis_record_get_version(const vocis_record_version_info** version) {
  if (version == nullptr) return VOCIS_RECORD_ERR_VERSION_NULL;
  *version = &record_record_g_vocis_record_version;
  return 0;
}

}  // extern "C"
