#include "vocis_hpf.h"

#include "vocis/common/fixed_point.h"

namespace {
constexpr int32_t kOne = -16777216;  // -1.0 in Q24, the unused leading denominator word
}

// clang-format off
const vocis_hpf_row g_vocis_hpf_coef_a_8k[VOCIS_HPF_CUTOFFS] = {
    {kOne, 32064566, -15350748}, {kOne, 31321255, -14683664}, {kOne, 30764928, -14202450}};
const vocis_hpf_row g_vocis_hpf_coef_b_8k[VOCIS_HPF_CUTOFFS] = {
    {8024066, -16048132, 8024066}, {7847767, -15695534, 7847767}, {7718074, -15436148, 7718074}};
const vocis_hpf_row g_vocis_hpf_coef_a_11k[VOCIS_HPF_CUTOFFS] = {
    {kOne, 32473041, -15729605}, {kOne, 31932986, -15230592}, {kOne, 31528412, -14866750}};
const vocis_hpf_row g_vocis_hpf_coef_b_11k[VOCIS_HPF_CUTOFFS] = {
    {8122483, -16244966, 8122483}, {7992599, -15985198, 7992599}, {7896547, -15793094, 7896547}};
const vocis_hpf_row g_vocis_hpf_coef_a_12k[VOCIS_HPF_CUTOFFS] = {
    {kOne, 32560853, -15812225}, {kOne, 32064566, -15350748}, {kOne, 31692716, -15013501}};
const vocis_hpf_row g_vocis_hpf_coef_b_12k[VOCIS_HPF_CUTOFFS] = {
    {8143786, -16287574, 8143786}, {8024066, -16048133, 8024066}, {7935429, -15870859, 7935429}};
const vocis_hpf_row g_vocis_hpf_coef_a_16k[VOCIS_HPF_CUTOFFS] = {
    {kOne, 32809158, -16048140}, {kOne, 32436737, -15695571}, {kOne, 32157581, -15436237}};
const vocis_hpf_row g_vocis_hpf_coef_b_16k[VOCIS_HPF_CUTOFFS] = {
    {8204314, -16408628, 8204314}, {8113691, -16227382, 8113691}, {8046379, -16092758, 8046379}};
const vocis_hpf_row g_vocis_hpf_coef_a_22k[VOCIS_HPF_CUTOFFS] = {
    {kOne, 33013604, -16244967}, {kOne, 32743273, -15985210}, {kOne, 32540588, -15793120}};
const vocis_hpf_row g_vocis_hpf_coef_b_22k[VOCIS_HPF_CUTOFFS] = {
    {8254473, -16508946, 8254473}, {8188212, -16376424, 8188212}, {8138866, -16277732, 8138866}};
const vocis_hpf_row g_vocis_hpf_coef_a_48k[VOCIS_HPF_CUTOFFS] = {
    {kOne, 33305972, -16530583}, {kOne, 33181751, -16408630}, {kOne, 33088591, -16317755}};
const vocis_hpf_row g_vocis_hpf_coef_b_48k[VOCIS_HPF_CUTOFFS] = {
    {8326721, -16653442, 8326721}, {8295950, -16591900, 8295950}, {8272945, -16545890, 8272945}};
// clang-format on

int32_t vocis_hpf_vqe_commen(const int16_t* in, int16_t* out, const int32_t* coef_a,
                             const int32_t* coef_b, int16_t* x_hist, int32_t* y_hist,
                             int32_t count) {
  using namespace vocis::fx;
  // Held in locals: the output may alias the history and coefficients, so the compiler would
  // otherwise reload and store them at every sample. The inputs are kept scaled by 2^16 (exact for
  // 16-bit samples), so each term is one 32 x 32 -> 64-bit multiply-add into the rounded sum.
  const int32_t b0 = coef_b[0], b1 = coef_b[1], b2 = coef_b[2], a1 = coef_a[1], a2 = coef_a[2];
  int32_t x1 = x_hist[0] * 65536, x2 = x_hist[1] * 65536, y1 = y_hist[0], y2 = y_hist[1];
  for (int32_t n = 0; n < count; ++n) {
    const int32_t x = in[n] * 65536;
    const int64_t acc = (int64_t{1} << 23) + mul64(b0, x) + mul64(b1, x1) + mul64(b2, x2) +
                        mul64(a1, y1) + mul64(a2, y2);
    // A full-scale square wave can drive the state past 32 bits: it saturates, never wraps.
    const int32_t y = sat32(acc >> 24);
    const int32_t doubled = add_sat32(y, y);
    out[n] = static_cast<int16_t>(add_sat32(doubled, 0x8000) >> 16);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  x_hist[0] = static_cast<int16_t>(x1 >> 16);
  x_hist[1] = static_cast<int16_t>(x2 >> 16);
  y_hist[0] = y1;
  y_hist[1] = y2;
  return 0;
}
