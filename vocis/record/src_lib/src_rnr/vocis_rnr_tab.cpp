/*
 * Supplies the constant data behind the noise reduction: band edges, per-band thresholds and
 * weights, gain steps and windows. Tables that follow a simple rule are computed from it by the
 * helpers, and the rest are written out. The namespace-scope tables are set once, while each
 * window is built on the first call of its accessor and shared by reference afterwards.
 */
#include <cmath>

#include "vocis/record/src_lib/src_rnr/vocis_rnr_state.h"

namespace vocis::record::rnr {
namespace {

// The k + 1 makes the window start above zero (322 for W = 320), peak at 32767 in entry W / 2 - 1
// and end on 0. Entries half a window apart are the sine and cosine of one angle, so their squares
// add up to a constant, apart from rounding.
template <size_t W>
std::array<int16_t, W> sine_window() {
  std::array<int16_t, W> w{};
  for (size_t k = 0; k < W; ++k)
    w[k] = static_cast<int16_t>(std::lround(32767.0 * std::sin(M_PI * double(k + 1) / W)));
  return w;
}

std::array<int16_t, kBands> num_down() {
  std::array<int16_t, kBands> t{};
  for (int b = 0; b < kBands; ++b) {
    const int width =
        record_record_g_us_fnr_bark_id_48k[b + 1] - record_record_g_us_fnr_bark_id_48k[b];
    // Width 1 would give 32768, one more than int16_t holds. The last band, bins 474 to 511, gives
    // 32768 / 38 = 862.
    t[b] = static_cast<int16_t>(width == 1 ? 32767 : 32768 / width);
  }
  return t;
}

// floor(32767 * 10^(-k/10)): the base that gives both quoted ends, 26027 and 32.
std::array<int16_t, 30> noise_ctr() {
  std::array<int16_t, 30> t{};
  for (int k = 1; k <= 30; ++k)
    t[k - 1] = static_cast<int16_t>(std::floor(32767.0 * std::pow(10.0, -k / 10.0)));
  return t;
}

// First plus the length of tail must not exceed 73, as the tail loop has no bound of its own.
template <int32_t Low, int32_t First>
std::array<int32_t, kBands> band_table(std::initializer_list<int32_t> tail, int32_t fill) {
  std::array<int32_t, kBands> t{};
  int b = 0;
  for (; b < First; ++b) t[b] = Low;
  for (int32_t v : tail) t[b++] = v;
  for (; b < kBands; ++b) t[b] = fill;
  return t;
}

}  // namespace

// Band b ends just before entry b + 1. The edges must rise strictly, because num_down() divides by
// their differences.
const std::array<uint16_t, kBands + 1> record_record_g_us_fnr_bark_id_48k = {
    0,   1,   2,   3,   4,   5,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
    32,  34,  36,  38,  40,  42,  44,  46,  48,  50,  52,  54,  56,  58,  61,  64,  67,  70,  73,
    76,  79,  83,  87,  91,  95,  99,  104, 109, 114, 120, 126, 132, 140, 148, 156, 165, 175, 185,
    196, 208, 220, 234, 248, 264, 280, 298, 316, 336, 356, 378, 400, 424, 448, 474, 512};
const std::array<int16_t, kBands> record_record_g_us_fnr_num_down_48k = num_down();

const std::array<int16_t, 320>& record_record_g_s_fnr_win_coef_16k() {
  static const std::array<int16_t, 320> w = sine_window<320>();
  return w;
}
const std::array<int16_t, 960>& record_record_g_s_fnr_win_coef_48k() {
  static const std::array<int16_t, 960> w = sine_window<960>();
  return w;
}

const std::array<int16_t, 20> record_record_g_s_fnr_min_gain = {
    26214, 23265, 20643, 18350, 16384, 14745, 13107, 11468, 10485, 9175,
    8192,  7209,  6553,  5898,  4587,  4260,  3604,  3277,  3277,  3277};
const std::array<int16_t, 30> record_record_g_s_fnr_noise_ctr_tab = noise_ctr();
const std::array<int32_t, 19> record_record_g_i_tiny_noise_index = {
    -5, -5, -4, -4, -3, -3, -2, -2, -1, 0, 1, 2, 2, 3, 3, 4, 4, 5, 5};

// The floor tracker caps its run counters at 31, so a threshold above 30 could never be exceeded.
const std::array<int32_t, kBands> record_record_g_i_min_update_coe =
    band_table<30, 60>({28, 26, 24, 22, 20, 18, 16, 15, 15, 14, 12, 10, 8}, 8);
const std::array<int32_t, kBands> record_record_g_i_min_alpha_fast = band_table<786, 60>(
    {819, 852, 885, 918, 950, 983, 1016, 1049, 1081, 1114, 1147, 1147, 1180}, 1180);
const std::array<int32_t, kBands> record_record_g_i_ratio_in_sp_16k =
    band_table<300, 51>({320, 340, 360, 382, 402, 422, 442, 462, 482, 492, 502}, 512);
const std::array<int32_t, kBands> record_record_g_i_ratio_in_sp_48k =
    band_table<300, 59>({320, 340, 360, 382, 402, 422, 442, 462, 482, 492, 502}, 512);

}  // namespace vocis::record::rnr

extern "C" const record_rnr_params record_record_g_vocis_rnr_params = {7, -55, 1, 50, 0, 0};
