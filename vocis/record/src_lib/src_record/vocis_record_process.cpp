// The per-frame chain of the record library: each stage switched on or off, 32-bit samples
// between stages, int16 at both ends.
#include <algorithm>

#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_record/vocis_record_state.h"

namespace vocis::record {
namespace {

void copy_frame(int32_t* dst, const int32_t* src, int32_t n) {
  record_record_record_copy_int32_to_int32(dst, src, n);
}

}  // namespace

// The two buffers alternate: HLPF fills x, RNR y, AGC x, EQ y, and DRC reads y. A stage that is
// off still has to copy its input across, or the next stage would read a stale buffer. Stages 1 to
// 4 never touch b0, so a failure in one of them returns with b0 unwritten.
int32_t record_record_vocis_record_pro_one_mic(State& st, int16_t* b0, int32_t look_ahead) {
  const vocis_record_params& p = st.params;
  const int32_t n = st.frame_len;
  int16_t* slot = st.ring[0][st.read_index];
  int32_t x[kMaxFrame] = {}, y[kMaxFrame] = {};
  // Only the value 1 turns a stage on; any other value takes the copy branch, and the same holds
  // for the switches below.
  if (p.hlpf_switch == 1) {
    if (const int32_t r = record_record_vocis_hlpf_apply(&st.hlpf, slot, nullptr, x, nullptr))
      return stage_code(r, VOCIS_RECORD_OFFSET_HLPF);
  } else {
    record_record_record_copy_int16_to_int32(x, slot, n);
  }
  if (p.rnr_switch == 1) {
    // RNR tests one input and one output pointer for each channel it runs; the single channel is
    // repeated so that none of the six is null.
    if (const int32_t r = record_record_vocis_rnr_apply(&st.rnr, x, x, x, y, y, y))
      return stage_code(r, VOCIS_RECORD_OFFSET_RNR);
  } else {
    copy_frame(y, x, n);
  }
  if (p.agc_switch == 1) {
    if (const int32_t r =
            record_record_vocis_agc_apply(st.agc, y, nullptr, 1, 32767, 0, x, nullptr))
      return stage_code(r, VOCIS_RECORD_OFFSET_AGC);
  } else {
    copy_frame(x, y, n);
  }
  if (p.eq_switch == 1) {
    if (const int32_t r =
            record_record_vocis_eq_fir_apply(st.eq, x, nullptr, nullptr, y, nullptr, nullptr, 1))
      return stage_code(r, VOCIS_RECORD_OFFSET_EQ);
  } else {
    copy_frame(y, x, n);
  }
  if (p.drc_switch == 1)
    return stage_code(record_record_vocis_drc_apply(&st.drc, look_ahead, y, nullptr, nullptr,
                                                    nullptr, b0, nullptr, nullptr, nullptr),
                      VOCIS_RECORD_OFFSET_DRC);
  // With DRC off the samples are narrowed straight to int16 and look_ahead goes unused.
  record_record_record_copy_int32_to_int16(b0, y, n);
  return 0;
}

// The same alternation as with one microphone, on the pairs x0/x1 and y0/y1. Both channels pass
// through a stage in one call, so an error code does not tell which channel failed.
int32_t record_record_vocis_record_pro_two_mic(State& st, int16_t* b0, int16_t* b1,
                                               int32_t look_ahead) {
  const vocis_record_params& p = st.params;
  const int32_t n = st.frame_len;
  int16_t* slot0 = st.ring[0][st.read_index];
  int16_t* slot1 = st.ring[1][st.read_index];
  int32_t x0[kMaxFrame] = {}, x1[kMaxFrame] = {}, y0[kMaxFrame] = {}, y1[kMaxFrame] = {};
  if (p.hlpf_switch == 1) {
    if (const int32_t r = record_record_vocis_hlpf_apply(&st.hlpf, slot0, slot1, x0, x1))
      return stage_code(r, VOCIS_RECORD_OFFSET_HLPF);
  } else {
    // The whole slot of 480 samples is copied whatever n is; slot and buffer both have that
    // length, and the later copies take only the first n.
    record_record_record_copy_int16_to_int32(x0, slot0, kMaxFrame);
    record_record_record_copy_int16_to_int32(x1, slot1, kMaxFrame);
  }
  if (p.rnr_switch == 1) {
    // The third pair repeats the second channel to keep the pointers non-null. RNR set up for two
    // microphones runs two channels and leaves that pair alone.
    if (const int32_t r = record_record_vocis_rnr_apply(&st.rnr, x0, x1, x1, y0, y1, y1))
      return stage_code(r, VOCIS_RECORD_OFFSET_RNR);
  } else {
    copy_frame(y0, x0, n);
    copy_frame(y1, x1, n);
  }
  if (p.agc_switch == 1) {
    if (const int32_t r = record_record_vocis_agc_apply(st.agc, y0, y1, 1, 32767, 0, x0, x1))
      return stage_code(r, VOCIS_RECORD_OFFSET_AGC);
  } else {
    copy_frame(x0, y0, n);
    copy_frame(x1, y1, n);
  }
  if (p.eq_switch == 1) {
    if (const int32_t r =
            record_record_vocis_eq_fir_apply(st.eq, x0, x1, nullptr, y0, y1, nullptr, 1))
      return stage_code(r, VOCIS_RECORD_OFFSET_EQ);
  } else {
    copy_frame(y0, x0, n);
    copy_frame(y1, x1, n);
  }
  if (p.drc_switch == 1)
    return stage_code(record_record_vocis_drc_apply(&st.drc, look_ahead, y0, y1, nullptr, nullptr,
                                                    b0, b1, nullptr, nullptr),
                      VOCIS_RECORD_OFFSET_DRC);
  record_record_record_copy_int32_to_int16(b0, y0, n);
  record_record_record_copy_int32_to_int16(b1, y1, n);
  return 0;
}

}  // namespace vocis::record
