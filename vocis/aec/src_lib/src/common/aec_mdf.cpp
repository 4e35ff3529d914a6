/*
 * Runs the linear echo canceller on one block: a partitioned filter in the frequency domain,
 * adapted after every block. vocis_aec_mdf transforms the far end, updates levels and voice flags,
 * then filters, adapts and estimates the delay, in that order. One work buffer carries the error
 * from the filter to the adaptation, which normalises it by the far-end energy, limits it and
 * applies it to each partition in use. Values are block floating point, so every normalising shift
 * has to be added to an exponent.
 */
#include "vocis/aec/src_lib/src/common/aec_mdf.h"

#include <algorithm>
#include <cmath>

#include "vocis/aec/src_lib/src/common/aec_basic_op.h"
#include "vocis/aec/src_lib/src/common/aec_float_op.h"
#include "vocis/aec/src_lib/src/common/aec_realfft.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"
#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"
#include "vocis/common/fixed_point.h"

namespace {

using namespace vocis::aec;
namespace fx = vocis::fx;
namespace portable = vocis::aec::portable;


// The N samples of a two-block time buffer widened and scaled by 2^s.
void widen(const int16_t* time, int32_t* out, int n, int shift) {
  // The vector part answers how many elements it did, and the portable loop goes on from there.
  // The same pattern recurs throughout.
  portable::widen_sat(time, out, shift, VECTOR_PART(widen_sat(time, out, shift, n)), n);
}

// The Q15 rate at which the VAD floor rises: one half during the first 50 noise blocks, then 16.
// Voice lasting more than 128 blocks speeds it up in steps of 63, 127, 255 and 511, so that a
// lasting louder background is learnt as floor.
int16_t rise_rate(const SubState& s, const VadState& v) {
  if (s.noise_block_count <= 50) return 0x4000;
  if (v.active <= 128) return 16;
  return static_cast<int16_t>(0x7FFF >> std::max(6, 11 - (v.active >> 6)));
}

// Each component of G brought to its own exponent: (mantissa, exponent) pairs.
struct Gradient {
  int32_t m[2 * kBinWords];
  int32_t q[2 * kBinWords];
};

void form_gradient(const SubState& s, const int32_t* e, Gradient& g) {
  const int bins = s.last_bin + 1;
  int32_t mi[kBinWords], qi[kBinWords];
  for (int k = 0; k < bins; ++k) {
    // Three quarters of the far energy plus 1, so a silent bin does not divide by zero: 1000 gives
    // 751. For p = 1 the quotient 2^31 saturates.
    const int32_t p = fx::add_sat32(s.sxx[k] - (s.sxx[k] >> 2), 1);
    const int32_t inv =
        to_int32(static_cast<float>(2147483648.0) / static_cast<float>(p));
    const int ni = fx::cls(inv);
    mi[k] = fx::shl_wrap32(inv, ni);
    qi[k] = ni + s.input_shift + 16;
  }
  portable::gradient_parts(e, mi, qi, g.m, g.q,
                           VECTOR_PART(gradient_parts(e, mi, qi, g.m, g.q, bins)), bins);
  zero_words(g.m + 2 * bins, 2 * (kBinWords - bins));
  zero_words(g.q + 2 * bins, 2 * (kBinWords - bins));
}

// Holds |G| to a ceiling: the factor is at most one half.
void limit_gradient(const SubState& s, Gradient& g) {
  int32_t m[kBinWords];
  int32_t q[kBinWords];
  const int bins = s.last_bin + 1;
  vocis_aec_complex_energy_dq_f(g.m, g.q, m, q, bins);
  int32_t r[kBinWords];
  for (int k = 0; k < bins; ++k) {
    const int32_t a = std::max(m[k], 1);
    // An even shift, so that its root is a whole shift. It puts a in 2^29 .. 2^31 - 1, which keeps
    // r0 below 2^31; the max above keeps the divisor from being 0.
    const int c = fx::cls(a) & ~1;
    const float root = std::sqrt(static_cast<float>(fx::shl_wrap32(a, c)));
    const int32_t r0 = to_int32(429.0f * 4194304.0f * 16384.0f / root);
    r[k] = fx::shift_sat32(r0, ((q[k] + c) >> 1) - 34);
  }
  portable::scale_parts_f(g.m, r, VECTOR_PART(scale_parts_f(g.m, r, bins)), bins);
}

// All components to one exponent, then normalised, in n + 2 words and two zero words after them:
// answers the exponent of out.
int common_exponent(const SubState& s, const Gradient& g, int32_t* out) {
  const int words = 2 * (s.last_bin + 1);
  // The smallest exponent of the nonzero components wins, so aligning only shifts right and cannot
  // overflow. A gradient of all zeros keeps 100.
  int32_t q = 100;
  const int32_t done = VECTOR_PART(nonzero_min_exponent(g.m, g.q, words, q));
  q = portable::nonzero_min_exponent(g.m, g.q, q, done, words);
  const int end = std::min(words, s.fft_len + 2);
  portable::align_exponents(g.m, g.q, q, out, VECTOR_PART(align_exponents(g.m, g.q, q, out, end)),
                            end);
  // The multiplication in adapt_partition takes one complex value beyond the last bin and must
  // find zeros there.
  std::fill(out + end, out + s.fft_len + 4, 0);
  return q + vocis_aec_vetor_norm(out, 0, s.fft_len + 2);
}

void adapt_partition(SubState& s, const int32_t* g, int qg, int p) {
  const int n = s.fft_len;
  const int sh = s.input_shift;
  int32_t t[kSpectrumWords + 4];  // the product fills all n + 4 words read below
  // Correlates the gradient with this partition's far spectrum.
  vocis_aec_complex_conj_mult(g, s.far_spectrum[p], t, s.last_bin + 2);
  int qt = qg + sh - 31;
  // Leaves 16 - sh bits of headroom for the transform; the added terms are exactly the shift made,
  // keeping qt true.
  qt += vocis_aec_vetor_norm(t, 16 - sh, n + 2) + sh - 16;
  vocis_aec_realifft(t, n, fft_of(s));
  // A partition spans one block. Without clearing the second half in the time domain, the product
  // of spectra would wrap around as circular convolution.
  zero_words(t + s.block, n + 2 - s.block);
  qt += vocis_aec_vetor_norm(t, 16 - sh, s.block) + sh - 16;
  vocis_aec_realfft(t, n, fft_of(s));
  int32_t* w = s.filter[p];
  // Filter words have exponent 27, hence the shift by 27 - qt.
  portable::add_shifted_sat(w, t, 27 - qt, VECTOR_PART(add_shifted_sat(w, t, 27 - qt, n + 4)),
                            n + 4);
}

}  // namespace

extern "C" {

// For v = {4096, -8} and t = 7, h is 18 and both words move left by 11.
int32_t vocis_aec_vetor_norm(int32_t* v, int32_t t, int32_t n) {
  int32_t h = 31;
  const int32_t done = VECTOR_PART(headroom(v, n, h));
  h = portable::headroom(v, h, done, n);
  portable::shift_wrap(v, h - t, VECTOR_PART(shift_wrap(v, h - t, n)), n);
  return h;
}

void vocis_aec_energy(void* state, const int32_t* x, int32_t* sxx) {
  const SubState& s = sub(state);
  const int bins = s.last_bin + 1;
  portable::far_energy(x, sxx, s.input_shift,
                       VECTOR_PART(far_energy(x, sxx, s.input_shift, bins)), bins);
}

int16_t vocis_aec_get_framed_b(void* state, const int16_t* block) {
  const SubState& s = sub(state);
  int64_t sum = 0;
  for (int k = 0; k < s.block; ++k) sum += fx::mul64(block[k], block[k]);
  // At most 128 squares of 2^30 sum to 2^37, so the shifted sum fits 32 bits.
  const auto v = static_cast<int32_t>(static_cast<uint32_t>(sum >> 8));
  int16_t e = 0;
  int16_t f = 0;
  vocis_aec_log2(v, &e, &f);
  // The level rises by 617 for each doubling of energy, about 3 dB; a silent block gives 418.
  const int32_t l = fx::sat32(int64_t{617} * e + ((617 * int32_t{f}) >> 15) - 559);
  const auto level = static_cast<int16_t>(static_cast<int16_t>(l) + 977);
  return std::max<int16_t>(level, 0);
}

int16_t vocis_aec_vad(void* state, int16_t* vad, int16_t level, int16_t* flag) {
  const SubState& s = sub(state);
  // The caller passes the address of a VadState's first member, so the order inactive, floor,
  // peak, active must match here and in the write-back.
  VadState v{vad[0], vad[1], vad[2], vad[3]};
  const int16_t r = rise_rate(s, v);
  const auto df = static_cast<int16_t>(level - v.floor);
  const auto dp = static_cast<int16_t>(level - v.peak);
  // The floor falls by 0.9 of the distance but rises slowly, and not at all within 616. From 2000
  // towards a level of 8000 it moves to 5000 at rate 0x4000, but to 2002 at rate 16.
  if (df >= 616) v.floor = static_cast<int16_t>(v.floor + ((df * r) >> 15));
  if (df < 0) v.floor = static_cast<int16_t>(v.floor + ((df * 29490) >> 15));
  // The peak mirrors the floor: it rises by 0.7 of the distance, and falls by half only from 2461
  // below.
  if (dp > 0) v.peak = static_cast<int16_t>(v.peak + ((dp * 22938) >> 15));
  if (dp <= -2461) v.peak = static_cast<int16_t>(v.peak + ((dp * 0x4000) >> 15));
  // Both distances use the floor and peak just updated.
  const auto spread = static_cast<int16_t>(v.peak - v.floor);
  const auto above = static_cast<int16_t>(level - v.floor);
  const bool voice = spread > 1640 && above >= 616 && level >= 7405;
  if (voice) {
    v.active = static_cast<int16_t>(v.active + 1);
    v.inactive = 0;
  } else {
    v.active = 0;
    v.inactive = static_cast<int16_t>(v.inactive + 1);
  }
  vad[0] = v.inactive, vad[1] = v.floor, vad[2] = v.peak, vad[3] = v.active;
  *flag = voice ? 1 : 0;
  return *flag;
}

void vocis_aec_mdf_filter(void* state, int32_t* y_work, const int16_t* near) {
  SubState& s = sub(state);
  const int n = s.fft_len;
  zero_words(y_work, kSpectrumWords + 4);
  const int f = s.params.first_partition;
  for (int p = f; p < f + kPartitions; ++p)
    vocis_aec_complex_mla(s.far_spectrum[p], s.filter[p], y_work, s.last_bin + 2);
  // Keeps fft_order bits free for growth in the inverse transform; t is the shift made, which
  // echo_error has to take back.
  const int t = vocis_aec_vetor_norm(y_work, s.fft_order, n + 2) - s.fft_order;
  vocis_aec_realifft(y_work, n, fft_of(s));
  // Overlap-save: only the second half of the inverse transform is free of wrap-around.
  int32_t* hi = y_work + s.block;
  portable::echo_error(
      y_work, hi, near, s.echo, s.error, 4 - t, s.input_shift,
      VECTOR_PART(echo_error(y_work, hi, near, s.echo, s.error, 4 - t, s.input_shift, s.block)),
      s.block);
  // The spectrum that is next computed in place needs two words more than the samples.
  y_work[n] = y_work[n + 1] = 0;
}

void vocis_aec_update_filter_parameter(void* state, int32_t* y_work) {
  SubState& s = sub(state);
  vocis_aec_realfft(y_work, s.fft_len, fft_of(s));
  Gradient g;
  form_gradient(s, y_work, g);
  limit_gradient(s, g);
  int32_t common[kSpectrumWords + 4];
  const int qg = common_exponent(s, g, common);
  const int f = s.params.first_partition;
  // One gradient and exponent serve all partitions; only the far spectrum differs.
  for (int p = f; p < f + kPartitions; ++p) adapt_partition(s, common, qg, p);
}

void vocis_aec_filter_delay_estimate(void* state) {
  SubState& s = sub(state);
  // Searches only once every 10 * rate_factor blocks.
  if (++s.delay_count != 10 * s.rate_factor) return;
  s.delay_count = 0;
  const int top = s.rate_factor == 1 ? 61 : 113;
  const int f = s.params.first_partition;
  float best = 0.0f;
  for (int p = f; p < f + kPartitions; ++p) {
    float energy = 0.0f;
    for (int k = 1; k <= top; ++k) {
      const auto re = static_cast<float>(s.filter[p][2 * k]);
      const auto im = static_cast<float>(s.filter[p][2 * k + 1]);
      energy += re * re + im * im;
    }
    // Equal energies keep the earlier partition, and an all-zero filter keeps the previous index.
    if (energy > best) best = energy, s.delay_index = p;
  }
}

void vocis_aec_mdf(void* state, const int16_t* near, const int16_t* far) {
  SubState& s = sub(state);
  const int b = s.block;
  const int n = s.fft_len;
  // Only the second halves are written; the first must already hold the previous block.
  std::copy(far, far + b, s.far_time + b);
  std::copy(near, near + b, s.near_time + b);
  int32_t x[kSpectrumWords + 4];  // n samples, then the n + 2 words of the spectrum
  widen(s.far_time, x, n, s.input_shift);
  vocis_aec_realfft(x, n, fft_of(s));
  vocis_aec_energy(state, x, s.sxx);
  const int16_t near_level = vocis_aec_get_framed_b(state, near);
  // Shifted from the back so that no level is overwritten before it moves; entry p is the level p
  // blocks ago.
  std::copy_backward(s.far_level, s.far_level + kFarLevels - 1, s.far_level + kFarLevels);
  s.far_level[0] = vocis_aec_get_framed_b(state, far);
  vocis_aec_vad(state, &s.vad_near.inactive, near_level, &s.near_vad_flag);
  // Judges the far block whose echo was strongest at the last estimate, not the newest one. The
  // clamp keeps the index within the history.
  vocis_aec_vad(state, &s.vad_far.inactive,
                s.far_level[std::clamp(s.delay_index, 0, kFarLevels - 1)], &s.far_vad_flag);
  // Row 0 must be in place before filtering, as it is the first row read when first_partition is
  // 0.
  copy_words(x, s.far_spectrum[0], n + 2);
  int32_t y[kSpectrumWords + 4];
  vocis_aec_mdf_filter(state, y, near);
  vocis_aec_update_filter_parameter(state, y);
  vocis_aec_filter_delay_estimate(state);
}

}  // extern "C"
