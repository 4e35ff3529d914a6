/*
 * Holds the filter coefficients as flat tables of four rows of three, and finds a row from a
 * single index. The index picks a table by rate and type, then a cut-off within it; b_row and
 * a_row must be given the same index to describe one filter.
 */
#include "vocis/record/src_lib/src_hlpf/vocis_hlpf_tab.h"

// Each high-pass row sums to zero (4006 - 8012 + 4006), which removes a constant offset.
const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_b_16k = {
    4006, -8012, 4006, 3984, -7968, 3984, 3962, -7924, 3962, 3929, -7858, 3929};
const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_a_16k = {
    -4096, 8010, -3918, -4096, 7965, -3875, -4096, 7919, -3832, -4096, 7851, -3769};
// Low-pass rows pass a constant at about unity: 4 * 3101 = 12404 against 4096 + 5957 + 2351 =
// 12404.
const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_b_16k = {
    3101, 6202, 3101, 3279, 6558, 3279, 3565, 7130, 3565, 3875, 7750, 3875};
const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_a_16k = {
    -4096, -5957, -2351, -4096, -6394, -2627, -4096, -7061, -3103, -4096, -7738, -3665};
const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_b_48k = {
    4066, -8132, 4066, 4058, -8116, 4058, 4051, -8102, 4051, 4040, -8080, 4040};
const std::array<int16_t, 12> record_record_g_vocis_hlpf_hpf_coef_a_48k = {
    -4096, 8131, -4036, -4096, 8116, -4021, -4096, 8101, -4006, -4096, 8078, -3984};
const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_b_48k = {
    1808, 3616, 1808, 1905, 3810, 1905, 2006, 4013, 2006, 2111, 4222, 2111};
const std::array<int16_t, 12> record_record_g_vocis_hlpf_lpf_coef_a_48k = {
    -4096, -2217, -917, -4096, -2540, -985, -4096, -2866, -1063, -4096, -3195, -1152};
// Odd-symmetric and never decreasing, it enlarges small values: 1 becomes 2, 4 becomes 8, 9
// becomes 10, and 0 stays.
const std::array<int16_t, 19> record_record_g_vocis_hlpf_tiny_noise_index = {
    -10, -10, -9, -9, -8, -8, -6, -4, -2, 0, 2, 4, 6, 8, 8, 9, 9, 10, 10};

namespace vocis::record::hlpf {
namespace {

// Per rate: low-pass then high-pass.
const std::array<int16_t, 12>* const kB[4] = {
    &record_record_g_vocis_hlpf_lpf_coef_b_16k, &record_record_g_vocis_hlpf_hpf_coef_b_16k,
    &record_record_g_vocis_hlpf_lpf_coef_b_48k, &record_record_g_vocis_hlpf_hpf_coef_b_48k};
// Must keep the order of kB, or a section would mix two filters.
const std::array<int16_t, 12>* const kA[4] = {
    &record_record_g_vocis_hlpf_lpf_coef_a_16k, &record_record_g_vocis_hlpf_hpf_coef_a_16k,
    &record_record_g_vocis_hlpf_lpf_coef_a_48k, &record_record_g_vocis_hlpf_hpf_coef_a_48k};

}  // namespace

// Row must be 0 .. 15. Row 15 takes table 3 (48 kHz high-pass) at offset 9: 4040, -8080, 4040.
const int16_t* b_row(int32_t row) { return kB[row / 4]->data() + 3 * (row % 4); }
const int16_t* a_row(int32_t row) { return kA[row / 4]->data() + 3 * (row % 4); }

}  // namespace vocis::record::hlpf
