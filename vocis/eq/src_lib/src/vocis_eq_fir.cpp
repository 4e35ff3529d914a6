/*
 * Designs the equaliser's filter from its band gains and does the spectral and overlap-add steps
 * of a frame. Setup derives the sizes and levels from the stored parameters and ends by designing
 * one gain per bin, so it must succeed before the other steps run. The forward transform answers
 * the power of two it put on the spectrum; the level measurements and the inverse transform need
 * that exponent to undo it. The dynamic step limits bands at once, but acts on the slow balance by
 * moving the working gains and designing the bin gains again. The window step joins successive
 * blocks through overlap areas kept in the state.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "vocis/common/fixed_point.h"
#include "vocis/eq/src_lib/src/neon/eq_neon_basic_op.h"
#include "vocis/eq/src_lib/src/vocis_eq_fir_math.h"
#include "vocis/eq/src_lib/src/vocis_eq_fir_state.h"

using namespace vocis;
using namespace vocis::eq;

namespace {

// The first half, centre included, of a Kaiser window (beta 8, length 2H - 1) in Q14.
constexpr std::array<int16_t, 40> g_vocis_eq_fir_swin_8k = {
    38,    76,    129,   199,   290,   404,   544,   714,   917,   1154,  1428,  1741, 2095,  2491,
    2928,  3408,  3929,  4489,  5086,  5718,  6380,  7067,  7776,  8499,  9230,  9963, 10690, 11404,
    12097, 12762, 13391, 13976, 14511, 14988, 15403, 15750, 16025, 16224, 16344, 16384};
// One entry for each tap up to the centre, so the length must equal half at 16 kHz. The last
// entry, 16384, is 1.0 in Q14 and leaves the centre tap unchanged.
constexpr std::array<int16_t, 80> g_vocis_eq_fir_swin_16k = {
    38,    55,    76,    100,   127,   159,   196,   238,   285,   337,   396,   461,
    533,   612,   698,   792,   895,   1005,  1125,  1253,  1391,  1538,  1695,  1862,
    2039,  2225,  2423,  2630,  2848,  3076,  3314,  3562,  3820,  4088,  4365,  4652,
    4947,  5251,  5563,  5883,  6210,  6543,  6882,  7227,  7577,  7930,  8287,  8646,
    9007,  9369,  9731,  10092, 10452, 10809, 11162, 11511, 11855, 12192, 12522, 12844,
    13157, 13460, 13752, 14032, 14300, 14555, 14796, 15022, 15233, 15427, 15605, 15766,
    15909, 16034, 16140, 16228, 16296, 16345, 16374, 16384};

// Pi times 2^22, rounded. The largest |n| in the design is 79, and 79 * 13176795 = 1040966805
// still fits a signed 32-bit word.
constexpr int32_t kPiQ22 = 13176795;

int band_count(const EqState& s) { return s.fs == 8000 ? 20 : 30; }

// sin(2*pi*c*|n|/fs) / (pi*|n|), or 2c/fs at n = 0, in Q30.
int32_t low_pass(const EqState& s, int32_t c, int32_t n) {
  if (n == 0) return vocis_eq_fir_l_divide_q(2 * c, s.fs, 30);
  const int32_t an = n < 0 ? -n : n;
  // 2^32 / fs rounded, so that a full turn of phase is 2^32.
  const uint32_t k = s.fs == 8000 ? 536871u : 268435u;
  // Whole turns are dropped before scaling, which keeps the product within 32 bits. At 8 kHz, c =
  // 1000 and n = 2 give 2000 * 536871, about 2^30: a quarter turn.
  const uint32_t phase = static_cast<uint32_t>((c * an) % s.fs) * k;
  return vocis_eq_fir_l_divide_q(vocis_eq_fir_sincos(phase, nullptr), an * kPiQ22, 21);
}

// Runs of equal band gain: freq is the last band frequency of a run and amplitude the run's level,
// which holds from the previous entry's frequency up to this one.
struct Breakpoints {
  int count = 0;
  std::array<int32_t, VOCIS_EQ_FIR_BANDS> freq{};
  std::array<int32_t, VOCIS_EQ_FIR_BANDS> amplitude{};  // Q24
};

Breakpoints breakpoints(const EqState& s) {
  Breakpoints bp;
  const int bands = band_count(s);
  const int32_t global = stored(s).global_gain();
  auto append = [&](int k) {
    const int32_t db = global + s.gain[k];
    bp.freq[bp.count] = g_vocis_eq_fir_band[k];
    // The divisor is 40, not 20, because the design later squares the magnitude: 10^(dB/40)
    // squared is the wanted gain 10^(dB/20).
    bp.amplitude[bp.count] = fx::shl_wrap32(vocis_eq_fir_exp10(db * 4096 / 40, 12), 12);
    ++bp.count;
  };
  // A band is kept only where the next one differs: gains 3, 3, 5, 5 give two entries, at the
  // second and fourth bands. The last band is always appended, so count is at least 1.
  for (int k = 0; k + 1 < bands; ++k)
    if (s.gain[k] != s.gain[k + 1]) append(k);
  append(bands - 1);
  return bp;
}

// Bin of an edge in 100 Hz units.
int32_t edge_bin(const EqState& s, int32_t edge) {
  // bin_width is in Q6, hence 100 * 64. Edge 10 (1000 Hz) gives 64000 / 2000, bin 32. A negative
  // edge ends at bin 0.
  return std::max(0, vocis_eq_fir_l_divide_q(edge * 6400, s.bin_width, 0));
}

// Mean power of bins k0..k1: the 64-bit energy scaled by 2^-(13 + 2a), a negative count
// shifting left with saturation, over the block length.
int32_t band_power(const int32_t* spectrum, int32_t k0, int32_t k1, int32_t a, const EqState& s) {
  // Both end bins count, and each bin is two words.
  const int64_t e = sum_squares(spectrum + 2 * k0, 2 * (k1 - k0 + 1));
  // The spectrum carries a factor 2^a, so its energy carries 2^(2a); taking that out here makes
  // powers of differently scaled frames comparable.
  const int32_t shift = 13 + 2 * a;
  int32_t p;
  if (shift >= 0)
    p = fx::shr64_sat32(e, shift);
  else
    p = (e != 0 && fx::cls64(e) < -shift) ? (e > 0 ? fx::kMax32 : fx::kMin32)
                                          : fx::sat32(fx::shl_wrap64(e, -shift));
  return vocis_eq_fir_l_divide_q(p, 2 * s.frame, 0);
}

// Both end bins are included, and the scaling is done in place.
void scale_range(int32_t* spectrum, int32_t k0, int32_t k1, int32_t g, int32_t shift) {
  for (int32_t k = k0; k <= k1; ++k) {
    spectrum[2 * k] = fx::wrap32(fx::mul64(spectrum[2 * k], g) >> shift);
    spectrum[2 * k + 1] = fx::wrap32(fx::mul64(spectrum[2 * k + 1], g) >> shift);
  }
}

// The second band is measured after the first has been scaled, so where the two overlap it sees
// the reduced level.
void limit_bands(int32_t* spectrum, int32_t a, EqState& s) {
  const Stored p = stored(s);
  for (int i = 0; i < 2; ++i) {
    const int32_t threshold = p.limit_threshold(i);
    if (p.limit_low(i) >= p.limit_high(i) || threshold >= 0) continue;
    const int32_t k0 = edge_bin(s, p.limit_low(i)), k1 = edge_bin(s, p.limit_high(i));
    const int32_t power = band_power(spectrum, k0, k1, a, s);
    // Ten times the Q11 logarithm is dB in Q11; half a dB is taken off and the rest floored. At
    // -20.3 dB this gives -21, and the offset of 4, which floor_power also uses, makes it -17.
    const int32_t level = ((10 * vocis_eq_fir_l_log10(power, 24) - 1024) >> 11) + 4;
    if (level <= threshold) continue;
    // 1638 is 1/20 in Q15, so the divisor is 10^(excess/20) and g its reciprocal in Q15. An excess
    // of 6 dB gives about 16400, roughly half.
    const int32_t g = fx::sat16(
        vocis_eq_fir_l_divide_q(32768, vocis_eq_fir_l_exp10_i((level - threshold) * 1638), 15));
    scale_range(spectrum, k0, k1, g, 15);
  }
}

bool balance_range_on(const Stored& p, int i) {
  return p.balance_low(i) < p.balance_high(i) && p.balance_floor(i) < 0;
}

// The whole-dB step of range i toward its share limits, within its adjustment limit.
int32_t balance_step(EqState& s, int i, int32_t total_db) {
  // The sums hold Q24 powers; dropping 9 bits leaves the Q15 that the logarithm is told. A range
  // that is off has a sum of 0 and gets no step.
  const int32_t y = fx::wrap32(s.sum[i] >> 9);
  if (y <= 0) return 0;
  // The range's share of the total in Q11 dB. Both sums cover the same frames, so their number
  // cancels.
  const int32_t r = 10 * vocis_eq_fir_l_log10(y, 15) - total_db;
  int32_t g = 0;
  if (r > s.upper_db[i])
    g = s.upper_db[i] - r;
  else if (r < s.lower_db[i])
    g = s.lower_db[i] - r;
  // The shift floors to whole dB: an excess of 0.2 dB gives -1, while a shortfall of 0.2 dB gives
  // 0.
  int32_t step = static_cast<int16_t>(g) >> 11;
  const int32_t m = stored(s).balance_max_adjust(i);
  if (m > 0) {
    // The limit holds the running total, not one step: with 4 dB already applied, a step of 5 and
    // m = 6, the total stops at 6 and the step becomes 2.
    const int32_t clamped = std::clamp(s.adjusted_db[i] + step, -m, m);
    step = clamped - s.adjusted_db[i];
    s.adjusted_db[i] = static_cast<int16_t>(clamped);
  }
  return step;
}

// Working gains move with saturation: an unlimited balance must not wrap a gain round.
void shift_band_gains(EqState& s, int i, int32_t step) {
  const Stored p = stored(s);
  const int32_t low = p.balance_low(i) * 100, high = p.balance_high(i) * 100;
  // The loop ends at the first band above the range, so the band table must ascend. Only the
  // working gains move; the stored parameters keep theirs.
  for (int k = 0; k < VOCIS_EQ_FIR_BANDS && g_vocis_eq_fir_band[k] <= high; ++k)
    if (g_vocis_eq_fir_band[k] >= low)
      s.gain[k] = static_cast<int8_t>(std::clamp<int32_t>(s.gain[k] + step, -128, 127));
}

void balance_decide(EqState& s) {
  const int32_t x = fx::wrap32(s.sum_total >> 9);
  if (x > 0) {
    const int32_t total_db = 10 * vocis_eq_fir_l_log10(x, 15);
    bool changed = false;
    for (int i = 0; i < 2; ++i) {
      const int32_t step = balance_step(s, i, total_db);
      if (step == 0) continue;
      shift_band_gains(s, i, step);
      changed = true;
    }
    // The design is costly, so it runs once after both ranges have moved, and not at all if
    // neither did.
    if (changed) vocis_eq_fir_init_coe(&s);
  }
  // The period starts afresh whatever was decided, so old frames never weigh on the next decision.
  s.elapsed_ms = 0;
  s.sum[0] = s.sum[1] = s.sum_total = 0;
}

void balance(const int32_t* spectrum, int32_t a, EqState& s) {
  const Stored p = stored(s);
  std::array<int32_t, 2> power{};
  for (int i = 0; i < 2; ++i) {
    if (!balance_range_on(p, i)) continue;
    power[i] =
        band_power(spectrum, edge_bin(s, p.balance_low(i)), edge_bin(s, p.balance_high(i)), a, s);
    // One active range under its floor drops the whole frame: neither sums nor time advance, so a
    // pause cannot distort the shares.
    if (power[i] < s.floor_power[i]) return;
  }
  const int32_t total = band_power(spectrum, 0, s.bins - 1, a, s);
  if (total > s.floor_total) {
    s.sum[0] = fx::add_wrap64(s.sum[0], power[0]);
    s.sum[1] = fx::add_wrap64(s.sum[1], power[1]);
    s.sum_total = fx::add_wrap64(s.sum_total, total);
    // Time counts only the frames that were added, so a period of 3000 ms needs 300 of them,
    // however long that takes.
    s.elapsed_ms = static_cast<int16_t>(s.elapsed_ms + 10);
  }
  if (s.elapsed_ms < s.balance_period_ms) return;
  balance_decide(s);
}

// d^2 with d = 10^((floor - 4) / 20) in Q12: the power 10^((floor - 4) / 10) in Q24.
int32_t floor_power(int32_t floor_db) {
  const int32_t d =
      vocis_eq_fir_l_divide_q(32768, vocis_eq_fir_l_exp10_i(6552 - floor_db * 1638), 12);
  // Q12 squared is Q24, the format of the powers compared with it. A floor of 0 dB gives d of
  // about 2584 and a square near 6.7 million.
  return fx::mul_wrap32(d, d);
}

int32_t share_db(int32_t pct) {
  // The factor 20 makes the percentage a share of amplitude: 50 gives about -6 dB, a quarter of
  // the power.
  return 20 * vocis_eq_fir_l_log10(vocis_eq_fir_l_divide_q(pct, 100, 11), 11);
}

// Work buffer for one transform, left uninitialised: callers must fill all n entries first.
struct alignas(32) Complex512 {
  std::array<vocis_fft_sc32, kMaxN> v;
};

}  // namespace

extern "C" {

int32_t vocis_eq_fir_fftpro(const int32_t* in, int32_t* out, vocis_fft_spec_c_sc32* setup,
                            int32_t n) {
  // The peak is normalised, then log2(n) bits (9 at n = 512) are given back, because a transform
  // of n points can grow values by up to n.
  const int32_t e = fx::norm(peak32(in, n)) + fx::norm(n) - 30;
  Complex512 src, dst;
  widen(in, src.v.data(), e, n);
  vocis_fft_fwd_c_to_c_sc32_sfs(src.v.data(), dst.v.data(), setup, 0);
  // Real input makes the upper bins conjugates of the lower ones, so n/2 + 1 bins suffice; out
  // must hold n + 2 words.
  std::memcpy(out, dst.v.data(), sizeof(vocis_fft_sc32) * static_cast<size_t>(n / 2 + 1));
  return e;
}

void vocis_eq_fir_ifftpro(int32_t* spectrum, vocis_fft_spec_c_sc32* setup, int32_t n, int32_t b) {
  const int32_t t = fx::norm(peak32(spectrum, n + 2)) + fx::norm(n) - 30;
  Complex512 src, dst;
  shift_pairs(spectrum, src.v.data(), t, n / 2 + 1);
  // The upper half is rebuilt from the shifted lower half, so this must follow shift_pairs; the
  // symmetry makes the result real.
  mirror_conj(src.v.data(), n);
  vocis_fft_inv_c_to_c_sc32_sfs(src.v.data(), dst.v.data(), setup, 0);
  // Takes out this call's scaling t and the spectrum's own b. The 5 restores what the filter
  // loses: Q10 bin gains are applied with a shift of 15.
  real_parts(dst.v.data(), spectrum, 5 - t - b, n);
}

// Builds a symmetric filter as a sum of band-pass pieces, each the difference of two low-pass
// responses times its run's amplitude, then keeps only its squared magnitude per bin. Squaring
// drops the delay of the centred taps, which gives the zero-phase gain. It reads the working
// gains, so it must run again whenever they change.
int32_t vocis_eq_fir_init_coe(EqState* state) {
  EqState& s = *state;
  const Breakpoints bp = breakpoints(s);
  const int16_t* window =
      s.fs == 8000 ? g_vocis_eq_fir_swin_8k.data() : g_vocis_eq_fir_swin_16k.data();
  std::array<int32_t, kMaxN> taps{};
  const int32_t last = bp.count - 1;
  for (int32_t j = 0; j < s.half; ++j) {
    const int32_t n = j + 1 - s.half;
    // The products are summed before the one shift: pieces that cancel exactly (a flat
    // response) then leave no rounding residue in the side taps.
    int32_t prev = low_pass(s, bp.freq[0], n);
    int64_t sum = fx::mul64(bp.amplitude[0], prev);
    for (int32_t m = 1; m < last; ++m) {
      const int32_t lp = low_pass(s, bp.freq[m], n);
      sum = fx::add_wrap64(sum, fx::mul64(bp.amplitude[m], fx::sub_wrap32(lp, prev)));
      prev = lp;
    }
    // The last piece reaches the Nyquist frequency; with one breakpoint it is the only one.
    const int32_t delta = n == 0 ? (int32_t{1} << 30) : 0;
    // The unit impulse stands for a low-pass open to the Nyquist frequency. With one breakpoint
    // the low-pass terms cancel and only the centre tap remains.
    sum = fx::add_wrap64(sum, fx::mul64(bp.amplitude[last], fx::sub_wrap32(delta, prev)));
    const int32_t u = fx::wrap32(sum >> 30);
    // Q24 times the Q14 window, less 22 bits, leaves Q16 taps.
    taps[j] = fx::wrap32(fx::mul64(u, window[j]) >> 22);
  }
  // The taps are even about half - 1, so the second side is copied: 159 taps at 16 kHz, the rest
  // of the block staying zero.
  for (int32_t m = 1; m < s.half; ++m) taps[s.half - 1 + m] = taps[s.half - 1 - m];
  std::array<int32_t, kMaxN + 2> spectrum{};
  const int32_t e = vocis_eq_fir_fftpro(taps.data(), spectrum.data(), fft_spec(s), s.n);
  int16_t* c = coeffs(s);
  // A gain past the checked range would wrap the stored gain and flip the bin's sign.
  for (int32_t k = 0; k < s.bins; ++k) {
    const int64_t power = fx::add_wrap64(fx::mul64(spectrum[2 * k], spectrum[2 * k]),
                                         fx::mul64(spectrum[2 * k + 1], spectrum[2 * k + 1]));
    // Q16 taps scaled by 2^e give a power in Q(32 + 2e), so this shift leaves Q10: 0 dB is stored
    // as 1024, and 16 bits hold gains up to about 30 dB.
    c[k] = fx::sat16(fx::shift_wrap64(power, -(22 + 2 * e)));
  }
  return 0;
}

void vocis_eq_fir_filter(int32_t* spectrum, EqState* state) {
  scale_bins(spectrum, coeffs(*state), state->bins);
}

void vocis_eq_fir_dynamic(int32_t* spectrum, int32_t a, EqState* state) {
  // The limiter goes first, so the balance measures the spectrum as limited.
  limit_bands(spectrum, a, *state);
  if (state->balance_period_ms > 0) balance(spectrum, a, *state);
}

// Overlap-adds one block, with the output delayed by d samples so that the filter's pre-echo,
// which the circular transform leaves in the last d values of y, can still be added. d must not
// exceed l - h, which an overlap of at most 5 ms ensures.
void vocis_eq_fir_win(const int32_t* y, int32_t* out, int32_t s, EqState* state) {
  EqState& st = *state;
  const int32_t n = st.n, d = st.delay, h = st.half, l = st.frame;
  int32_t* p = overlap(st, 0);
  // The tail past 2l belongs two frames ahead, so two areas alternate: the one read now was
  // written two frames ago and is refilled below.
  int32_t* q = overlap(st, st.toggle == 0 ? 1 : 2);
  int32_t* t = overlap(st, 3);
  st.toggle ^= 1;
  add_shift(p, y + n - d, out, s, d);
  add3_shift(q, t, y, out + d, s, h);
  add_shift(t + h, y + h, out + d + h, s, l - d - h);
  // Kept unshifted, since the next frame's first sum applies s. It must come before t is
  // overwritten, as it needs the old values.
  add_shift(t + l - d, y + l - d, p, 0, d);
  std::copy_n(y + l, l, t);
  std::copy_n(y + 2 * l, h, q);
}

// The total floor and balance period are read straight from the state, so they must be filled in
// before this call.
int32_t vocis_eq_fir_setup(EqState* state) {
  EqState& s = *state;
  const Stored p = stored(s);
  const bool narrow = p.rate_index() == 0;
  s.fs = narrow ? 8000 : 16000;
  s.frame = narrow ? 80 : 160;
  s.half = s.frame / 2;
  s.delay = p.overlap_ms() * (narrow ? 8 : 16);
  s.n = narrow ? 256 : 512;
  s.bins = s.n / 2 + 1;
  s.toggle = 0;
  // In Q6, and 2000 (31.25 Hz) at both rates.
  s.bin_width = vocis_eq_fir_l_divide_q(s.fs, s.n, 6);
  if (vocis_fft_init_c_sc32(fft_spec(s), narrow ? 8 : 9) != 0) return VOCIS_EQ_FIR_ERR_FFT;
  // Starts from the stored gains again, dropping what the balance had moved.
  std::copy_n(p.gain_db(), VOCIS_EQ_FIR_BANDS, s.gain);
  for (int i = 0; i < 2; ++i) {
    s.floor_power[i] = floor_power(p.balance_floor(i));
    s.upper_db[i] = share_db(p.balance_upper(i));
    s.lower_db[i] = share_db(p.balance_lower(i));
  }
  s.floor_total = floor_power(s.total_floor_db);
  s.elapsed_ms = 0;
  s.sum[0] = s.sum[1] = s.sum_total = 0;
  // The design comes last because it uses the rate, sizes, transform tables and working gains set
  // above.
  return vocis_eq_fir_init_coe(&s);
}

}  // extern "C"
