#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_process.h"

using namespace vocis::fx;

namespace {

constexpr int32_t kEvenAllpass = 21955;
constexpr int32_t kOddAllpass = 6390;
constexpr int32_t kBandBoost = 197283;  // 6.02 dB

int16_t times(int32_t alpha, int32_t v) { return static_cast<int16_t>((2 * alpha * v) >> 16); }

// First-order allpass (alpha + z^-1) / (1 + alpha z^-1) on one sample; u is its state.
int16_t allpass(int16_t x, int32_t alpha, int16_t& u) {
  const int16_t u_prev = u;
  u = sat16(int32_t{x} - times(alpha, u_prev));
  return sat16(int32_t{u_prev} + times(alpha, u));
}

// Two bands at half the rate: the polyphase pair's sum is the low half, the difference the
// high half (whose spectrum comes out mirrored).
void split(const int16_t* x, int32_t n, int16_t state[2], int16_t* low, int16_t* high) {
  for (int32_t m = 0; m < n / 2; ++m) {
    const int32_t a = allpass(x[2 * m], kEvenAllpass, state[0]);
    const int32_t b = allpass(x[2 * m + 1], kOddAllpass, state[1]);
    low[m] = sat16((a + b) >> 1);
    high[m] = sat16((a - b) >> 1);
  }
}

}  // namespace

extern "C" void record_record_vocis_mc_filter_bank(int16_t bank[3][2], const int16_t* in,
                                                   int32_t levels[4]) {
  int16_t low[40], high[40];
  int16_t band[4][20];
  split(in, 80, bank[0], low, high);
  split(low, 40, bank[1], band[0], band[1]);
  // The high half is mirrored, so its own split gives 3-4 kHz first.
  split(high, 40, bank[2], band[3], band[2]);
  for (int b = 0; b < 4; ++b)
    levels[b] = add_sat32(record_record_vocis_anr_calc_rms(band[b], 20), kBandBoost);
}
