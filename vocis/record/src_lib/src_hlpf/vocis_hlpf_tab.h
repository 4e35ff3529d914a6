// The record high/low-pass filter's coefficient rows (Q12) and tiny-noise mapping.
#pragma once

#include <stdint.h>

#include <array>

// Rows of three: b tables (b0, b1, b2), a tables (-4096, a1, a2) with a1, a2 added as they are.
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_b_16k;
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_a_16k;
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_b_16k;
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_a_16k;
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_b_48k;
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_a_48k;
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_b_48k;
extern const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_a_48k;
// The replacement of each sample value -9 .. 9, indexed by x + 9.
extern const std::array<int16_t, 19> record_record_g_vocis_hlpf_tiny_noise_index;

namespace vocis::record::hlpf {

// A section's rows are named by one index: (rate index - 1) * 8 + type * 4 + cut-off row, so
// type 0 (low-pass) rows come first.
const int16_t* b_row(int32_t row);
const int16_t* a_row(int32_t row);
inline int32_t row_index(int32_t rate_index, int32_t type, int32_t cutoff) {
  return (rate_index - 1) * 8 + type * 4 + cutoff;
}

}  // namespace vocis::record::hlpf
