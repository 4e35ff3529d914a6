/*
 * Defines the constant tables that the noise reducer indexes by bin, band, segment length and
 * rate. The sine windows and reciprocal weights are computed by constexpr helpers, while the band
 * layout and filter coefficients are listed outright. The log2 widths follow from the band edges,
 * so those two tables must change together.
 */
#include <array>
#include <cstdint>

#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"

namespace vocis::anr {
namespace {

constexpr double kPi = 3.14159265358979323846;

// sin(x) for x in 0..pi, by symmetry into 0..pi/2 and a Taylor series that is exact to double
// precision there; evaluated by the compiler, so the tables are the same on every build.
constexpr double sine(double x) {
  if (x > kPi / 2) x = kPi - x;
  double term = x, sum = x;
  for (int k = 1; k < 14; ++k) {
    term *= -x * x / ((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

template <int W>
constexpr std::array<int16_t, W> sine_window() {
  std::array<int16_t, W> w{};
  for (int k = 0; k < W; ++k) {
    const double v = 32767.0 * sine(kPi * (k + 1) / W);
    // The cast truncates, so 0.5 is added to round. The peak 32767 falls at k = W / 2 - 1 and the
    // last entry is 0.
    w[k] = static_cast<int16_t>(v < 0 ? 0 : static_cast<int32_t>(v + 0.5));
  }
  return w;
}

constexpr std::array<int16_t, 64> min_distance_table() {
  std::array<int16_t, 64> t{};
  // 32768 / 1 would not fit in 16 bits.
  t[1] = 32767;
  // Half the divisor rounds to nearest: n = 3 gives 32769 / 3 = 10923.
  for (int n = 2; n < 64; ++n) t[n] = static_cast<int16_t>((32768 + n / 2) / n);
  return t;
}

}  // namespace

// Band i covers bins [i] to [i + 1] - 1, so bins 0..2 belong to no band; the first 24 bands end at
// bin 128.
const std::array<int16_t, 31> g_us_bark_id_16k = {3,  4,   5,   6,   7,   8,   10,  12,  14, 16, 18,
                                                  20, 24,  28,  32,  36,  40,  48,  56,  64, 72, 80,
                                                  96, 112, 128, 144, 160, 176, 192, 224, 256};
const std::array<int16_t, 30> g_us_bark_coef_16k = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5};
const std::array<int16_t, 64> g_s_anr_min_dis_tab = min_distance_table();

const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_a_8k = {-4096, 7919, -3831};
const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_b_8k = {1980, -3962, 1980};
const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_a_16k = {-4096, 8055, -3962};
const std::array<int16_t, 3> g_vocis_ipcanr_hp_filter_coef_b_16k = {2014, -4028, 2014};

const std::array<int16_t, 160> g_vocis_ipcanr_fft_win_coef_8k = sine_window<160>();
const std::array<int16_t, 320> g_vocis_ipcanr_fft_win_coef_16k = sine_window<320>();

}  // namespace vocis::anr
