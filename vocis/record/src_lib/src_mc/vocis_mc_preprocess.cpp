/*
 * Brings microphone frames down to 8 kHz and removes their lowest frequencies before the band
 * analysis. Both resamplers join saved history to the new frame, filter across the seam and keep
 * the newest samples for the next call, so frames must arrive in order and without gaps. The
 * high-pass filter carries its last two inputs and outputs for the same reason.
 */
#include <cstring>

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_process.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_tab.h"
#include "vocis/record/src_lib/src_src/vocis_src_tab.h"

using namespace vocis::fx;

namespace {

constexpr int kThirdHistory = 60;
constexpr int kHalfHistory = 30;

}  // namespace

extern "C" {

int64_t record_record_mpy_16_x32_64(int16_t a, int32_t b) { return int64_t{a} * b; }

void record_record_vocis_mc_down_sample_48k_to16k(int16_t* history, const int16_t* in,
                                                  int16_t* out) {
  const int16_t* h = record_record_g_vocis_mc_down_sample_48k_to16k_tab;
  int16_t line[kThirdHistory + 480];
  std::memcpy(line, history, sizeof(int16_t) * kThirdHistory);
  std::memcpy(line + kThirdHistory, in, sizeof(int16_t) * 480);
  for (int k = 0; k < 160; ++k) {
    int32_t acc = 0;
    // The last read is at 3 * 159 + 60 = 537, inside the 540 samples. The absolute taps sum to
    // 32062, so acc stays below 2^30 in size; the gain slightly above 1 is why the result is
    // saturated.
    for (int j = 0; j <= 60; ++j) acc += int32_t{h[j]} * line[3 * k + j];
    out[k] = sat16(acc >> 14);
  }
  std::memcpy(history, line + 480, sizeof(int16_t) * kThirdHistory);
}

void record_record_vocis_isrc_half_sample(const int16_t* line, int16_t* out) {
  const int32_t* taps = record_record_g_vocis_isrc_halfsample_fir_q31;
  for (int n = 0; n < 80; ++n) {
    const int c = 15 + 2 * n;
    int64_t acc = record_record_mpy_16_x32_64(line[c], kIsrcHalfCentreTap);
    // Equal taps on both sides of the centre share one multiplication. The furthest read is 173 +
    // 15 = 188 of 190.
    for (int j = 1; j <= 15; ++j) acc += int64_t{line[c - j] + line[c + j]} * taps[j - 1];
    out[n] = sat16((acc + (int64_t{1} << 30)) >> 31);
  }
}

void record_record_vocis_isrc_mc_16_to8(int16_t* line, const int16_t* in, int16_t* out) {
  std::memcpy(line + kHalfHistory, in, sizeof(int16_t) * 160);
  record_record_vocis_isrc_half_sample(line, out);
  std::memmove(line, line + 160, sizeof(int16_t) * kHalfHistory);
}

void record_record_vocis_mc_high_pass_filter(record_mc_highpass* hp, const int16_t* in,
                                             int16_t* out) {
  const int32_t* a = record_record_g_vocis_anr_hp_filter_coef_a_8k;
  const int32_t* b = record_record_g_vocis_anr_hp_filter_coef_b_8k;
  for (int n = 0; n < 80; ++n) {
    // Q15 input times Q20 coefficients, doubled, gives Q36: a shift by 21 returns to Q15 for the
    // feedback and a shift by 36 to whole samples. Feeding back the Q15 value keeps the output's
    // rounding out of the loop.
    const int32_t x = int32_t{in[n]} * 32768;
    // Each doubled product stays below 2^54, so five of them cannot leave 64 bits.
    const int64_t sum = 2 * (mul64(b[0], x) + mul64(b[1], hp->x1) + mul64(b[2], hp->x2) +
                             mul64(a[1], hp->y1) + mul64(a[2], hp->y2));
    hp->x2 = hp->x1;
    hp->x1 = x;
    hp->y2 = hp->y1;
    hp->y1 = sat32(sum >> 21);
    out[n] = sat16((sum + (int64_t{1} << 35)) >> 36);
  }
}

}  // extern "C"
