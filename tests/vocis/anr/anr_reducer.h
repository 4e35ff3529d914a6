// A noise reducer state in test-owned memory, run over whole signals.
#pragma once

#include <cstdint>
#include <vector>

#include "vocis/anr/src_lib/inc/vocis_ipc_anr.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"

namespace anr_test {

// Any rate other than 16000 selects index 0, so a mistyped rate runs as 8 kHz instead of failing.
inline vocis_anr_params default_params(int rate) {
  vocis_anr_params p = g_vocis_anr_params.params;
  p.rate_index = rate == 16000 ? 1 : 0;
  return p;
}

struct Reducer {
  // Member defaults run before this body, so the handle written by init is not reset to null. A
  // failed init shows only in init_result; frame, state and run use the handle without checking
  // it.
  explicit Reducer(const vocis_anr_params& p) : mem(VOCIS_ANR_MEM_SIZE + 8) {
    init_result = vocis_ipc_anr_init(&handle, mem.data(), VOCIS_ANR_MEM_SIZE, &p);
  }
  Reducer(int rate, int intensity, int music) : Reducer(params(rate, intensity, music)) {}
  static vocis_anr_params params(int rate, int intensity, int music) {
    vocis_anr_params p = default_params(rate);
    p.nr_intensity = static_cast<int16_t>(intensity);
    p.music_probe_switch = static_cast<uint8_t>(music);
    return p;
  }
  int frame() const { return state().frame_len; }
  vocis::anr::state& state() const { return *static_cast<vocis::anr::state*>(handle); }
  // Whole frames of the input; the output is as long as the frames processed.
  std::vector<int16_t> run(const std::vector<int16_t>& in) {
    const size_t f = static_cast<size_t>(frame());
    // A trailing partial frame is dropped: 250 samples at a frame length of 80 give 240.
    std::vector<int16_t> out(in.size() / f * f);
    for (size_t at = 0; at < out.size(); at += f)
      last = vocis_ipc_anr_apply(handle, &in[at], &out[at]);
    return out;
  }
  std::vector<unsigned char> mem;
  void* handle = nullptr;
  int32_t init_result = 0;
  // Result of the latest apply call only: run overwrites an earlier frame's failure.
  int32_t last = 0;
};

}  // namespace anr_test
