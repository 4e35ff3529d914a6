#include <cmath>

#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"

namespace vocis::record_agc {
namespace {

// w[n] = floor(16384 sin(pi (n + 1) / (W + 1))): the analysis window.
std::array<int16_t, kAnalysisWindow> sine_window() {
  std::array<int16_t, kAnalysisWindow> w{};
  const double pi = std::acos(-1.0);
  for (int n = 0; n < kAnalysisWindow; ++n)
    w[n] =
        static_cast<int16_t>(std::floor(16384.0 * std::sin(pi * (n + 1) / (kAnalysisWindow + 1))));
  return w;
}

}  // namespace

// A symmetric 61-tap low-pass in Q14 (pass band to about 6 kHz at 48 kHz), then three zeros.
const std::array<int32_t, 64> record_record_g_vocis_agc_down_sample_48k_to16k_tab = {
    39,   79,   86,   33,    -57,  -120, -96, 16,   135,  158,   44,   -131, -221, -126, 102,  282,
    237,  -39,  -338, -387,  -78,  387,  609, 300,  -424, -1019, -826, 448,  2443, 4268, 5006, 4268,
    2443, 448,  -826, -1019, -424, 300,  609, 387,  -78,  -387,  -338, -39,  237,  282,  102,  -126,
    -221, -131, 44,   158,   135,  16,   -96, -120, -57,  33,    86,   79,   39,   0,    0,    0};

const std::array<int16_t, kAnalysisWindow> record_record_g_s_win_coef_tab_16k = sine_window();

// Zones of bands: the first bin of the next zone, and the bands in each zone.
const std::array<int16_t, 5> record_record_g_vocis_agc_sub_band_freq_point = {48, 80, 128, 256,
                                                                              512};
const std::array<int16_t, 5> record_record_g_vocis_agc_sub_band_num_in_zone = {48, 16, 12, 32, 64};

// High-pass corners 80, 120, 150, 300 and 500 Hz at 16 kHz; the numerators carry a factor 1/2
// that the output shift restores.
const std::array<std::array<int16_t, 3>, 5> record_record_g_vocis_agc_s_hpf_coef_a_16k = {{
    {-4096, 8010, -3918},
    {-4096, 7919, -3832},
    {-4096, 7851, -3769},
    {-4096, 7511, -3467},
    {-4096, 7061, -3103},
}};
const std::array<std::array<int16_t, 3>, 5> record_record_g_vocis_agc_s_hpf_coef_b_16k = {{
    {2003, -4006, 2003},
    {1981, -3962, 1981},
    {1964, -3928, 1964},
    {1884, -3768, 1884},
    {1782, -3564, 1782},
}};

}  // namespace vocis::record_agc
