#include <cmath>

#include "vocis/agc/src_lib/src/vocis_agc_state.h"

namespace vocis::agc {
namespace {

// w[n] = floor(16384 sin(pi (n + 1) / (W + 1))): the analysis and synthesis window.
template <size_t W>
std::array<int16_t, W> sine_window() {
  std::array<int16_t, W> w{};
  const double pi = std::acos(-1.0);
  for (size_t n = 0; n < W; ++n)
    w[n] = static_cast<int16_t>(std::floor(16384.0 * std::sin(pi * double(n + 1) / double(W + 1))));
  return w;
}

}  // namespace

// Rows of use_hpf 1 .. 5 (80, 120, 150, 300, 500 Hz), Q12; the numerators carry a factor 1/2.
const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_a_8k = {{
    {-4096, 7828, -3748},
    {-4096, 7647, -3585},
    {-4096, 7511, -3467},
    {-4096, 6837, -2935},
    {-4096, 5957, -2351},
}};
const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_b_8k = {{
    {1959, -3918, 1959},
    {1916, -3832, 1916},
    {1884, -3768, 1884},
    {1734, -3468, 1734},
    {1550, -3100, 1550},
}};
const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_a_16k = {{
    {-4096, 8010, -3918},
    {-4096, 7919, -3832},
    {-4096, 7851, -3769},
    {-4096, 7511, -3467},
    {-4096, 7061, -3103},
}};
const std::array<std::array<int16_t, 3>, 5> g_vocis_agc_s_hpf_coef_b_16k = {{
    {2003, -4006, 2003},
    {1981, -3962, 1981},
    {1964, -3928, 1964},
    {1884, -3768, 1884},
    {1782, -3564, 1782},
}};

const std::array<int16_t, 160> g_vocis_agc_s_win_coef_tab_8k = sine_window<160>();
const std::array<int16_t, 320> g_vocis_agc_s_win_coef_tab_16k = sine_window<320>();

// Zones of bands: the first bin of the next zone, and the bands in each zone.
const std::array<int16_t, 5> g_vocis_agc_sub_band_freq_point = {48, 80, 128, 256, 512};
const std::array<int16_t, 5> g_vocis_agc_sub_band_num_in_zone = {48, 16, 12, 32, 64};

}  // namespace vocis::agc

extern "C" const vocis_agc_params g_vocis_agc_params = {
    1, -2, -40, 25, -25, 10, 2, 0, -40, 3, 0, 0, 1024, 3072, 512, 1, 0, 0, 921, 32767};
