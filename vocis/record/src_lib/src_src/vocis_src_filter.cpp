/*
 * Converts one channel's frame with symmetric FIR filters over int32 delay lines: directly by two
 * between 8 and 16 kHz, and through a doubled intermediate rate between 44.1 and 48 kHz. Each
 * converter copies the new frame in behind the history, filters, then moves the newest samples to
 * the front for the next call. Frames of one channel must therefore arrive in order on the same
 * lines.
 */
#include "vocis/record/src_lib/src_src/vocis_src_filter.h"

#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_src/vocis_src_tab.h"

using namespace vocis::fx;

namespace {

// One less than the 93-sample window, 46 on each side of the centre, so the first output already
// reaches the first new sample, line[92].
constexpr int kDoubleHistory = 92;
// One more than the 31-sample window needs: output 0 is formed from history alone, and the frame's
// last sample is first read in the next call.
constexpr int kHalfHistory = 31;
constexpr int kUpHistory = 80;
constexpr int kFracHistory = 19;
constexpr int kFracTaps = 20;

// Factor-2 up-sampling with the two-phase table: output 2i lands on input i + 40, output 2i + 1
// half a sample later. Results keep 16 bits more than the input. Both phases are symmetric, so
// mirrored inputs share one product.
void up_by_two(const int32_t* x, int32_t* z, int n_in) {
  const int32_t* table = record_record_g_vocis_asrc_doublesample_fir_q31_2phase;
  for (int i = 0; i < n_in; ++i) {
    const int32_t* line = x + i;
    int64_t even = mul64(line[40], table[40]), odd = 0;
    for (int k = 0; k < 40; ++k) even += mul64(line[k] + line[80 - k], table[k]);
    // The odd phase has no centre tap: its 40 pairs lie around the midpoint between line[40] and
    // line[41], and its coefficients start at table[81], behind the 81 entries of the even phase.
    for (int k = 1; k <= 40; ++k) odd += mul64(line[k] + line[81 - k], table[80 + k]);
    z[2 * i] = sat32((even + (int64_t{1} << 13)) >> 14);
    z[2 * i + 1] = sat32((odd + (int64_t{1} << 13)) >> 14);
  }
}

// Output i sits at z position (up_step / down) * i: the start s and phase of its 20 taps come
// from the exact rational position, so the phase bookkeeping has no drift.
void fractional(const int32_t* z, const int32_t* table, int32_t step, int32_t phases, int n_out,
                int16_t* out) {
  for (int i = 0; i < n_out; ++i) {
    // With 147/80, output 1 sits at 1 + 67/80, so s = 1 and phase = 67. Output 479 gives s = 880
    // and reads up to z[899] of 901 words. A frame spans exactly 882 positions, so the next one
    // starts at phase 0 again.
    const int32_t s = step * i / phases;
    const int32_t phase = step * i % phases;
    const int32_t* taps = table + kFracTaps * phase;
    int64_t acc = 0;
    for (int k = 0; k < kFracTaps; ++k) acc += mul64(z[s + k], taps[k]);
    // The shift removes the 16 extra bits of the first stage and the 31 fraction bits of the taps.
    out[i] = sat16((acc + (int64_t{1} << 46)) >> 47);
  }
}

void two_stage(int32_t* x, int32_t* z, const int16_t* in, int16_t* out, int n_in,
               void (*up)(const int32_t*, int32_t*), void (*frac)(const int32_t*, int16_t*)) {
  record_record_vocis_src_memcopy_int16_to_int32(x + kUpHistory, in, n_in);
  up(x, z + kFracHistory);
  record_record_vocis_src_memcopy_int32(x, x + n_in, kUpHistory);
  frac(z, out);
  // Must follow frac, which still needs the old 19 words at the front of z. The shift of x can
  // come earlier because frac reads only z.
  record_record_vocis_src_memcopy_int32(z, z + 2 * n_in, kFracHistory);
}

}  // namespace

extern "C" {

void record_record_vocis_isrc_8to16(int32_t* line, const int16_t* in, int16_t* out) {
  const int32_t* table = record_record_g_vocis_isrc_doublesample_fir_q31;
  record_record_vocis_src_memcopy_int16_to_int32(line + kDoubleHistory, in, 80);
  for (int n = 0; n < 80; ++n) {
    const int p = 46 + n;
    int64_t even = mul64(line[p], kIsrcDoubleCentreTap);
    int64_t odd = 0;
    for (int j = 1; j <= 46; ++j) {
      // The two phases are interleaved in one table: even outputs take its odd indices, odd
      // outputs its even ones.
      even += mul64(line[p - j] + line[p + j], table[2 * j - 1]);
      odd += mul64(line[p + 1 - j] + line[p + j], table[2 * j - 2]);
    }
    // Shifting by 30, not 31 as in the halving filter, doubles the sum, since each output uses
    // only half of the interleaved taps.
    out[2 * n] = sat16((even + (int64_t{1} << 29)) >> 30);
    out[2 * n + 1] = sat16((odd + (int64_t{1} << 29)) >> 30);
  }
  record_record_vocis_src_memcopy_int32(line, line + 80, kDoubleHistory);
}

void record_record_vocis_isrc_16to8(int32_t* line, const int16_t* in, int16_t* out) {
  const int32_t* table = record_record_g_vocis_isrc_halfsample_fir_q31;
  record_record_vocis_src_memcopy_int16_to_int32(line + kHalfHistory, in, 160);
  for (int n = 0; n < 80; ++n) {
    const int q = 15 + 2 * n;
    int64_t acc = mul64(line[q], kIsrcHalfCentreTap);
    for (int j = 1; j <= 15; ++j) acc += mul64(line[q - j] + line[q + j], table[j - 1]);
    out[n] = sat16((acc + (int64_t{1} << 30)) >> 31);
  }
  record_record_vocis_src_memcopy_int32(line, line + 160, kHalfHistory);
}

// Fixes the frame length so that the function fits the two-argument pointer of two_stage.
void record_record_vocis_asrc_up_441to882(const int32_t* x, int32_t* z) { up_by_two(x, z, 441); }

void record_record_vocis_asrc_down_480to960(const int32_t* x, int32_t* z) { up_by_two(x, z, 480); }

void record_record_vocis_asrc_up_882to480(const int32_t* z, int16_t* out) {
  fractional(z, record_record_g_vocis_asrc_polyfir_882to480_q31, 147, 80, 480, out);
}

void record_record_vocis_asrc_down_960to441(const int32_t* z, int16_t* out) {
  // 960/441 reduces to 320/147, hence 147 phases.
  fractional(z, record_record_g_vocis_asrc_polyfir_960to441_q31, 320, 147, 441, out);
}

void record_record_vocis_asrc_441to480_2_stage_proc(int32_t* x, int32_t* z, const int16_t* in,
                                                    int16_t* out) {
  two_stage(x, z, in, out, 441, record_record_vocis_asrc_up_441to882,
            record_record_vocis_asrc_up_882to480);
}

void record_record_vocis_asrc_480to441_2_stage_proc(int32_t* x, int32_t* z, const int16_t* in,
                                                    int16_t* out) {
  two_stage(x, z, in, out, 480, record_record_vocis_asrc_down_480to960,
            record_record_vocis_asrc_down_960to441);
}

}  // extern "C"
