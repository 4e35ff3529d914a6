// The talk equaliser's state block and its internal operations. The block holds no pointers:
// the variable-length arrays after the fixed part are reached by offsets that depend on N only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vocis/common/state_offset.h"
#include "vocis/eq/src_lib/inc/vocis_eq_fir.h"
#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::eq {

inline constexpr uint32_t kGuard = 0x5A5A5A5Au;
inline constexpr int kMaxN = 512;
inline constexpr int kMaxBins = kMaxN / 2 + 1;
// The FFT set-up block, sized for the largest order so both rates share one fixed part.
inline constexpr int kFftBlockBytes = 16 + 24 + 14 * kMaxN;
// Bytes 0..50 of the parameter record are kept as they came.
inline constexpr int kStoredHead = 51;

struct EqState {
  uint32_t guard0;
  uint32_t magic;
  int8_t head[kStoredHead];
  uint8_t pad0;
  int16_t balance_period_ms;
  int16_t total_floor_db;
  int32_t fs, frame, half, delay, n, bins, toggle, bin_width;
  alignas(8) uint8_t fft[kFftBlockBytes];
  int16_t elapsed_ms;
  int64_t sum[2];
  int64_t sum_total;
  int32_t floor_power[2];
  int32_t floor_total;
  int32_t upper_db[2];
  int32_t lower_db[2];
  int16_t adjusted_db[2];
  int8_t gain[VOCIS_EQ_FIR_BANDS];
};

// C[k] starts right after the fixed part at both rates; the sizes then come out as reported.
inline constexpr uint32_t kCoeffOffset = 7510;
static_assert(offsetof(EqState, fft) == 96);
static_assert(sizeof(EqState) <= kCoeffOffset);

constexpr uint32_t state_size(int n) {
  const uint32_t bins = static_cast<uint32_t>(n / 2 + 1), half = static_cast<uint32_t>(n) * 5 / 32;
  return kCoeffOffset + 2 * bins + 4 + 4 * (3 * half + 2 * half) + 4;
}
static_assert(state_size(256) == VOCIS_EQ_FIR_STATE_SIZE_8K);
static_assert(state_size(512) == VOCIS_EQ_FIR_STATE_SIZE_16K);

inline vocis_fft_spec_c_sc32* fft_spec(EqState& s) {
  return reinterpret_cast<vocis_fft_spec_c_sc32*>(s.fft);
}
inline int16_t* coeffs(EqState& s) { return state_at<int16_t>(&s, kCoeffOffset); }
inline uint32_t* guard1(EqState& s) {
  return state_at<uint32_t>(&s, kCoeffOffset + 2 * static_cast<uint32_t>(s.bins));
}
// P, QA, QB (H values each) and T (L values), then the last guard word.
inline int32_t* overlap(EqState& s, int which) {
  return reinterpret_cast<int32_t*>(guard1(s) + 1) + which * s.half;
}
inline uint32_t* guard2(EqState& s) { return reinterpret_cast<uint32_t*>(overlap(s, 3) + s.frame); }

// The stored record's fields (bytes 0..50 and the two 16-bit words).
struct Stored {
  const int8_t* b;
  int8_t rate_index() const { return b[0]; }
  int8_t global_gain() const { return b[1]; }
  int8_t overlap_ms() const { return b[2]; }
  const int8_t* gain_db() const { return b + 3; }
  int8_t limit_low(int i) const { return b[33 + i]; }
  int8_t limit_high(int i) const { return b[35 + i]; }
  int8_t limit_threshold(int i) const { return b[37 + i]; }
  int8_t balance_low(int i) const { return b[39 + i]; }
  int8_t balance_high(int i) const { return b[41 + i]; }
  uint8_t balance_upper(int i) const { return static_cast<uint8_t>(b[43 + i]); }
  uint8_t balance_lower(int i) const { return static_cast<uint8_t>(b[45 + i]); }
  int8_t balance_floor(int i) const { return b[47 + i]; }
  int8_t balance_max_adjust(int i) const { return b[49 + i]; }
};
inline Stored stored(const EqState& s) { return {s.head}; }

}  // namespace vocis::eq

extern "C" {
// Designs C[k] from the working gains and the global gain.
int32_t vocis_eq_fir_init_coe(vocis::eq::EqState* state);
// Block-floating-point forward transform of N real values; bins 0..N/2 as complex pairs.
int32_t vocis_eq_fir_fftpro(const int32_t* in, int32_t* out, vocis_fft_spec_c_sc32* setup,
                            int32_t n);
void vocis_eq_fir_filter(int32_t* spectrum, vocis::eq::EqState* state);
void vocis_eq_fir_dynamic(int32_t* spectrum, int32_t a, vocis::eq::EqState* state);
void vocis_eq_fir_ifftpro(int32_t* spectrum, vocis_fft_spec_c_sc32* setup, int32_t n, int32_t b);
void vocis_eq_fir_win(const int32_t* block, int32_t* out, int32_t s, vocis::eq::EqState* state);
// Fills the derived fields, the FFT set-up, the balance bookkeeping and the filter.
int32_t vocis_eq_fir_setup(vocis::eq::EqState* state);
}
