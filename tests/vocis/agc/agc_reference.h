// A plain rendering of the talk gain control's frame, written step by step from the algorithm
// with operators of its own and the test tree's plain FFT, sharing no code with the library. Slow
// and literal on purpose: every product in 64 bits, every saturation spelled out.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/vocis/common/bit_exact.h"
#include "tests/vocis/fft/fft_reference.h"

namespace agc_ref {

// ---- scalar operators

using namespace bit_exact;  // the plain scalar operators and the Log2 table
// Redundant sign bits of a 64-bit value; 63 for 0 and -1.
inline int norm_ll(int64_t v) {
  int n = 0;
  const bool neg = v < 0;
  // Counts down from bit 62 while the bits equal the sign. For v = 1, bits 62 to 1 match and the
  // result is 62; for 0 and -1 the loop runs out at 63.
  for (int bit = 62; bit >= 0 && (((v >> bit) & 1) != 0) == neg; --bit) ++n;
  return n;
}
// Left with saturation for n > 0, arithmetic right for n < 0.
inline int32_t shift_sat(int64_t a, int n) {
  // From 32 up, a nonzero value is pushed past 32 bits whatever its size, so it goes straight to
  // the limit. Below that the product fits in 64 bits, as the callers pass values of 32-bit size.
  if (n >= 0) return sat32(n >= 32 ? (a == 0 ? 0 : a > 0 ? INT64_MAX : INT64_MIN) : a * (int64_t{1} << n));
  // The cap at 63 keeps the shift defined; by then just the sign is left, 0 or -1.
  return sat32(a >> std::min(-n, 63));
}

// Takes x with q fraction bits and returns its base-10 logarithm in Q11; zero and negative input
// give -20480, which is -10. The factor 2466 is log10(2) in Q13, so an exponent 10 above q with no
// fraction gives 81920 * 2466 >> 15 = 6165, or 3.01.
inline int16_t log10(int32_t x, int q) {
  if (x <= 0) return -20480;
  const Log2 l = log2(x);
  const int32_t u = sat32((int64_t{l.e} - q) * 8192);
  return s16(((int64_t{u} + (l.f >> 2)) * 2466) >> 15);
}

// A quadratic stands in for 2^f: f is in Q15 from 0 up to 1, the result in Q14. At f = 0 it gives
// 16444, not 16384, and that small excess carries into the gains built on it.
inline int32_t exp2_s(int32_t f) {
  const int64_t h = sat32(2 * (int64_t{f} * f + 16384)) >> 16;
  const int32_t v = sat32(2 * (5615 * h + int64_t{16444} * 32768 + int64_t{10643} * f));
  return sat32(int64_t{v} + 32768) >> 16;
}
// Computes 10^x with x and the result in Q15. x must not be negative: k would be negative too and
// the loop below would not scale the result down.
inline int32_t exp10_i(int32_t x) {
  // 157826 is about 4.816 in Q15, and 10 to that power is 65536, where a Q15 result no longer fits
  // in 32 bits.
  if (x > 157826) return INT32_MAX;
  const int32_t k = x >> 15, f = x & 0x7FFF;
  // 27213 is log2(10) in Q13, so y is the fraction's power of two, held at a quarter until the
  // shift by 2. Its whole part i, 0 to 3, becomes a plain shift and phi goes through the
  // quadratic.
  int32_t y = sat32(2 * (int64_t{f} * 27213 + 16384)) >> 16;
  y <<= 2;
  const int32_t i = y >> 15, phi = y - (i << 15);
  int32_t r = exp2_s(phi) << i;
  r = sat32(2 * int64_t{r});
  for (int d = 0; d < k; ++d) r = sat32(int64_t{r} * 10);
  return r;
}

inline int32_t recip_seed(int j) {
  // The reciprocal, in Q31, of the midpoint of the j-th of 128 equal parts of the range 1 to 2;
  // l_divide_q refines it.
  return static_cast<int32_t>(std::min<long double>(
      2147483647.0L, std::round(2147483648.0L / (1 + (j + 0.5L) / 128))));
}
// Divides magnitudes scaled to full length, with q fraction bits in the result. For a = 6, b = 3,
// q = 10 the shifts are 28 and 29, z is near 1 << 30, and the last shift of -19 leaves about 2048,
// which is 2 in Q10.
inline int32_t l_divide_q(int32_t a, int32_t b, int q) {
  const int nb = norm(b), na = norm(a);
  const int64_t bn = abs_sat(shift(b, nb)), an = abs_sat(shift(a, na));
  // bn has its top value bit at 30. Shifting left by 2 and cutting to 32 bits drops that bit, and
  // the next seven bits choose the seed.
  int64_t r = recip_seed(static_cast<int>(static_cast<uint32_t>(bn << 2) >> 25));
  // Going through unsigned makes it well defined to lose bits off the top, which the next steps
  // rely on.
  auto wrap_shl = [](int64_t v, int s) { return static_cast<int64_t>(static_cast<uint64_t>(v) << s); };
  // When r is exact, bn * r is 2^61. Shifted left by 9 that term leaves the 64 bits and only the
  // error remains, which the next line takes out of r as a Newton step. The second round does the
  // same with a shift of 8.
  int64_t e = low32(wrap_shl(bn * r, 9) >> 32);
  r = sat32(r - ((e * r) >> 38));
  e = low32(wrap_shl(bn * r, 8) >> 32);
  r = sat32(r - ((e * r) >> 37));
  int32_t z = sat32((2 * an * r) >> 32);
  // The sign goes on before the last shift, so when that shift is to the right a negative quotient
  // rounds down, not towards zero.
  if ((a < 0) != (b < 0)) z = -z;
  return shift_sat(z, (q - 30) + (nb - na));
}

// A rounded Q31 product: 2^30 times 2^30, a half times a half, gives 2^29, a quarter.
inline int32_t rmul(int64_t a, int64_t b) { return sat32((2 * a * b + (int64_t{1} << 31)) >> 32); }
inline int32_t sqrt32x32(int32_t x) {
  if (x <= 0) return 0;
  // The shift is made even so that the root can be scaled back by exactly n / 2. It leaves xn
  // between a quarter and one in Q31, so j runs from 32 to 127.
  const int n = norm(x) & ~1;
  const int32_t xn = shift(x, n);
  const int j = xn >> 24;
  const long double m = (j + 0.5L) / 128;
  int32_t s = static_cast<int32_t>(std::round(2147483648.0L * std::sqrt(m)));
  const int32_t t = static_cast<int32_t>(
      std::min<long double>(2147483647.0L, std::round(1073741824.0L / std::sqrt(m))));
  // t approximates half the reciprocal root and stays fixed, so both rounds are plain corrections:
  // s moves by t times what its square is short of xn.
  for (int i = 0; i < 2; ++i) s = sat32(int64_t{s} + rmul(t, sat32(int64_t{xn} - rmul(s, s))));
  return s >> (n / 2);
}

// The limiter's anchor g as the algorithm derives it from the target level (dB).
inline int32_t limiter_anchor(int target_level) {
  // The target in dB over 20 becomes a Q15 power of ten, 1638 being 32768 / 20, and 6554 adds 0.2.
  // For -2 dB the sum is about 32600 and is cut to 29491; for -4 dB it is about 27200 and stands.
  const int32_t g = l_divide_q(1 << 30, exp10_i(-1638 * target_level), 0) + 6554;
  return g > 29491 ? 29491 : g;
}
// Slope and offset (Q14) of the line through (g, g) and (1.2, 0.95) of full scale.
inline void limiter_line(int32_t g, int16_t& m, int16_t& b) {
  // For g = 29491 this is 1639 / 9831, or 2731 in Q14, and the offset below comes to -12288. The
  // offset is stored with its sign turned, so users of the line subtract it.
  m = sat16(l_divide_q(31130 - g, 39322 - g, 14));
  b = sat16(((int64_t{m} * 19661) >> 14) - 15565);
}

// 1/1024 dB to a linear Q10 gain, for a non-negative level.
inline int32_t db_to_q10(int32_t level) {
  // 819 / 512 turns 1/1024 dB into a Q15 exponent of ten at 20 dB per decade. Level 0 gives 32888
  // from exp10_i and so 1028 here, slightly above a Q10 one.
  const int32_t e = exp10_i(static_cast<int32_t>((int64_t{level} * 819) >> 9));
  return e == 0 ? 0 : (e >> 5) + ((e >> 4) & 1);
}

// The levels, gain limits and quiet_atten are in whole dB and are multiplied by 1024 where used.
// gain_step_up, gain_step_down and fixed_gain are in 1/1024 dB already, while level_smooth and
// suppress_depth are Q10 fractions.
struct Params {
  int rate_index = 1, target_level = -2, noise_floor = -40, max_gain = 25, min_gain = -25;
  int adjust_speed = 10, improve_snr = 2, quiet_atten = 0, speech_level_floor = -40, use_hpf = 3;
  int output_mode = 0, gain_step_up = 1024, gain_step_down = 3072, fixed_gain = 512;
  int noise_suppress_switch = 1, confidence_floor = 0, level_smooth = 0, suppress_depth = 921;
  int quiet_frame_limit = 32767;
};

// ---- the estimation and decision both gain controls run

// The talk library's operators and rules for them; the record gain control brings its own.
struct TalkOps {
  // Sizes for the tracker's arrays: the output level looks back over 10 frames, and 108 is the
  // larger of the two band counts that Control uses.
  static constexpr int kHistory = 10, kMaxBands = 108;
  static int32_t divide(int32_t a, int32_t b, int q) { return l_divide_q(a, b, q); }
  static int32_t exp10(int32_t x) { return exp10_i(x); }
  static int32_t sqrt(int32_t x) { return sqrt32x32(x); }
  static int16_t log10(int32_t x, int q) { return agc_ref::log10(x, q); }
  // The low-level count rule: whether a gain target r is lowered, and by how much.
  static bool low_level_lowers(int32_t r) { return r >= 1056; }
  static int32_t low_level_drop(int32_t step) { return step; }
  // The gain target while adjust_speed is 0.
  static int32_t fixed_target(int32_t fixed_gain, int32_t, int32_t) { return fixed_gain; }
};

// Level measurement's last step, voice parameters and gain decision on one frame's spectrum
// (bins 0 .. N/2 as re, im), written once from the steps both gain controls share.
template <class Ops>
class Tracking {
 public:
  Tracking(const Params& p, int fft_order, int bands) : p_(p), order_(fft_order), bands_(bands) {
    n_ = 1 << order_;
    level_hist_.fill(-102400);
    for (auto& q : sub_min_) q.fill(2048);
    noise_.fill(20);
    // The gain moves in steps of this size per frame: speed 10 gives 410 >> 2 = 102, about 0.1 dB.
    step_ = (41 * p.adjust_speed) >> 2;
    cap_ = p.improve_snr == 1 ? 3072 : p.improve_snr == 2 ? 6144 : 0;
    gain_ = p.fixed_gain;
    // 2^26 over roughly 100 in Q15 comes to 20, the same value the noise estimate starts from.
    init_mag_ = sat16(Ops::divide(1 << 26, Ops::exp10(65520), 0));
    sm_.fill(static_cast<int16_t>(init_mag_));
  }

 protected:
  int32_t nf() const { return sat32(int64_t{p_.noise_floor} * 1024); }

  // The frame level L from the block's average (Q15) and peak amplitudes.
  void frame_level(int32_t avg, int32_t peak) {
    // A level in 1/1024 dB, 20 dB per decade, which works out as ten times the Q11 logarithm. Zero
    // or negative input gives -102400, or -100 dB.
    auto lvl = [](int32_t v, int q) -> int32_t {
      if (v <= 0) return -102400;
      const int32_t t = 40 * int32_t{Ops::log10(v, q)};
      return (t >> 2) + ((t >> 1) & 1);
    };
    const int32_t la = lvl(avg, 30), lp = lvl(peak, 15);
    const int32_t da = sat32(int64_t{la} - prev_avg_), dp = sat32(int64_t{lp} - prev_level_);
    int32_t l;
    if (da > 0) {
      // While the average rises, the peak level may climb at most 15 times as fast. From -30720
      // with da = 100 and dp = 6144 the new level is -29220, not -24576.
      l = int64_t{dp} > 15 * int64_t{da} ? sat32(int64_t{prev_level_} + 15 * int64_t{da}) : lp;
    } else {
      // If the average does not rise but the peak jumps by more than 1 dB, a lone click for
      // instance, only half the jump is taken.
      l = sat32(int64_t{prev_level_} + 1024) < lp ? sat32(int64_t{prev_level_} + (dp >> 1)) : lp;
    }
    prev_avg_ = la;
    prev_level_ = level_ = l;
  }

  // The spectrum arrives scaled up by exp_ bits, so exp_ must be set first. The order inside
  // matters: smoothing uses the previous frame's noise and spectrum, the flags use the new
  // magnitudes, and the noise estimate uses the flags.
  void voice_parameters(const std::vector<int32_t>& spectrum, int mode, int confidence) {
    const int half = n_ / 2;
    std::vector<int32_t> mag(static_cast<size_t>(half));
    int64_t power = 0;
    for (int k = 0; k < half; ++k) {
      const int64_t e = sat32(int64_t{spectrum[2 * k]} + 32768) >> 16;
      const int64_t f = sat32(int64_t{spectrum[2 * k + 1]} + 32768) >> 16;
      const int32_t p = sat32(int64_t{sat32(2 * e * e)} + sat32(2 * f * f));
      power += p;
      // Halving p before the root takes out a factor of the square root of 2; 23171, that root in
      // Q14, puts it back below.
      const int32_t u = Ops::sqrt(p >> 1);
      const int64_t v = int64_t{sat32(int64_t{u} + 32768) >> 16} * 23171;
      const int sh = exp_ + 2;
      mag[k] = sat16(sh >= 0 ? v >> std::min(sh, 63) : shift_sat(v, -sh));
    }
    // Ten times a Q11 logarithm of power is dB with 2048 to the dB, so et, en and snr_ are on a
    // finer scale than the levels, which have 1024.
    const int32_t et = 10 * int32_t{Ops::log10(low32(power >> 8), 2 * exp_ - 9)};
    std::array<int32_t, Ops::kMaxBands> b{};
    // 48 single bins, 16 pairs and 12 fours make 76 bands over 128 bins. Another 32 fours reach
    // bin 255 when there are 108 bands.
    for (int k = 0; k < 48; ++k) b[k] = mag[k];
    for (int j = 0; j < 16; ++j) b[48 + j] = (mag[48 + 2 * j] + mag[49 + 2 * j]) >> 1;
    for (int j = 0; j < 12; ++j)
      b[64 + j] = (mag[80 + 4 * j] + mag[81 + 4 * j] + mag[82 + 4 * j] + mag[83 + 4 * j]) >> 2;
    if (bands_ >= 108)
      for (int j = 0; j < 32; ++j)
        b[76 + j] = (mag[128 + 4 * j] + mag[129 + 4 * j] + mag[130 + 4 * j] + mag[131 + 4 * j]) >> 2;
    // Bands past the four zones are the bin magnitudes as they stand.
    if constexpr (Ops::kMaxBands > 108)
      for (int k = 108; k < bands_; ++k) b[k] = mag[k];

    // spectral pattern correlation
    std::array<int32_t, 56> d{};
    int32_t dsum = 0;
    // Steps between neighbouring bands 7 to 63, less their mean, describe the spectrum's shape
    // apart from its loudness. Correlating them with the previous frame's shows whether that shape
    // holds.
    for (int j = 0; j < 56; ++j) {
      d[j] = sat16((b[8 + j] >> 2) - (b[7 + j] >> 2));
      dsum += d[j];
    }
    const int32_t mu = Ops::divide(dsum, 56, 0);
    int32_t e = 0, xc = 0;
    std::array<int16_t, 56> c{};
    for (int j = 0; j < 56; ++j) {
      c[j] = s16(d[j] - mu);
      e = low32(int64_t{e} + int64_t{c[j]} * c[j]);
      xc = low32(int64_t{xc} + int64_t{c_prev_[j]} * c[j]);
    }
    c_prev_ = c;
    // Uses the previous energy before the next line replaces it, just as c_prev_ is read by the
    // loop before it is overwritten.
    const int64_t prod = int64_t{e} * prev_energy_;
    prev_energy_ = e;
    const int n = norm_ll(prod);
    const int32_t hi = static_cast<int32_t>(prod >> 32), lo = low32(prod);
    // Takes the top 32 bits of prod shifted left by n, so the root keeps its precision. n = 0 is
    // split off because shifting a 32-bit value by 32 is undefined; from 32 on, hi holds nothing
    // but sign bits.
    const int32_t f = n < 32 ? low32(int64_t{shift_sat(hi, n)} + (n == 0 ? lo : (lo >> (32 - n))))
                             : shift_sat(lo, n - 32);
    const int32_t z = shift_sat(Ops::sqrt(f), -(n >> 1));
    // A zero root, as on the first frame when prev_energy_ is 0, counts as no correlation and
    // keeps zero out of the divisor.
    const int32_t mcorr = z == 0 ? 0 : abs_sat(Ops::divide(xc, z, 15));
    corr_ = static_cast<int32_t>((int64_t{corr_} * 26214 + int64_t{mcorr} * 6554) >> 15);

    // spatial smoothing
    std::array<int32_t, Ops::kMaxBands> b2{};
    // The end bands have a neighbour on one side only and are copied. The others are weighted 0.3,
    // 0.4, 0.3 in Q15.
    b2[0] = b[0];
    b2[bands_ - 1] = b[bands_ - 1];
    for (int k = 1; k < bands_ - 1; ++k) {
      const int64_t v = sat32(int64_t{sat32(2 * 9830 * int64_t{b[k - 1]})} + sat32(2 * 13107 * int64_t{b[k]}) +
                              sat32(2 * 9830 * int64_t{b[k + 1]}));
      b2[k] = sat16((v + 32768) >> 16);
    }

    // smoothing correction
    int32_t sum_b = 0, sum_s = 0;
    // sm_ must still hold the previous frame's values here; the update comes further down.
    for (int k = 0; k < bands_; ++k) {
      sum_b += b[k];
      sum_s += sm_[k];
    }
    int32_t bc;
    if (sum_b <= 0) {
      bc = 32767;
    } else {
      const int32_t q = Ops::divide(sum_s, sum_b, 26);
      const int32_t w = sat32(int64_t{q} + 32768) >> 16;
      const int64_t t = sat32(int64_t{w} * 65536 - (1 << 26)) >> 16;
      // With the ratio of the two sums as q, this is 1 / (1 + (q - 1)^2) in Q15. A ratio of 2
      // gives t = 1024 and a half, which the next line lifts to its floor of 0.7.
      bc = Ops::divide(1 << 21, sat32(int64_t{sat32(2 * t * t)} + (1 << 21)), 15);
    }
    const int32_t bp = sat16(bc) <= 22938 ? 22938 : sat16(bc);
    corr_x_ = static_cast<int16_t>((sat32(2 * (int64_t{corr_x_} * 22938 + 9830 * int64_t{bp})) + int64_t{32768}) >> 16);
    const int32_t y = sat32(2 * int64_t{corr_x_} * 31457) >> 16;

    // smoothed magnitudes
    for (int k = 0; k < bands_; ++k) {
      const int64_t g = noise_[k];
      const int32_t a = sat32(2 * g * g);
      const int64_t dh = s16(int64_t{prev_b2_[k]} - g);
      const int32_t a2 = sat32(2 * dh * dh);
      // Smoothing is heavy while the last spectrum was near the noise estimate and light when it
      // was far off: dh = 0 gives the full y, dh = 3 * g a tenth of it. noise_ is kept at 1 or
      // more, so the divisor is not zero.
      const int32_t alpha = sat16((int64_t{Ops::divide(a, sat32(int64_t{a} + a2), 15)} * y + (1 << 14)) >> 15);
      sm_[k] = static_cast<int16_t>(std::max<int64_t>(
          1, sat16((2 * (int64_t{alpha} * sm_[k] + int64_t{32767 - alpha} * b2[k]) + (1 << 15)) >> 16)));
      prev_b2_[k] = static_cast<int16_t>(b2[k]);
    }

    // minimum tracking
    for (int k = 0; k < bands_; ++k) run_min_[k] = sub_count_ == 0 ? sm_[k] : std::min(run_min_[k], sm_[k]);
    if (++sub_count_ == 10) {
      sub_count_ = 0;
      for (int k = 0; k < bands_; ++k) sub_min_[sub_index_][k] = run_min_[k];
      sub_index_ = (sub_index_ + 1) % 12;
      for (int k = 0; k < bands_; ++k) {
        // Slots not yet written hold 2048, which caps the minimum during the first twelve runs.
        // min_ itself is renewed every tenth frame and is zero before the first renewal.
        int16_t lo2 = sub_min_[0][k];
        for (const auto& q : sub_min_) lo2 = std::min(lo2, q[k]);
        min_[k] = std::max<int16_t>(2, lo2);
      }
    }

    // speech-band flags
    int32_t msum = 0;
    for (int k = 0; k < bands_; ++k) msum += min_[k];
    const int32_t mean = sat16(Ops::divide(msum, bands_, 0));
    std::array<bool, Ops::kMaxBands> flag{};
    int count = 0;
    for (int k = 0; k < bands_; ++k) {
      // A band is flagged when it exceeds twice its tracked minimum and also about a fifth of the
      // mean minimum, 410 / 2048. The second test keeps bands with tiny minima from being flagged
      // on next to nothing.
      flag[k] = 1024 * int64_t{sm_[k]} > 2048 * int64_t{min_[k]} &&
                int64_t{sm_[k]} * 2048 > sat32(int64_t{min_[k]} * 2 + sat32(2 * 205 * int64_t{mean}));
      if (k >= 8 && k < 64) count += flag[k];
    }
    speech_band_ = count > 20;
    if (speech_band_) {
      int32_t gsum = 0;
      for (int k = 0; k < bands_; ++k) gsum += noise_[k];
      // noise_ is still the previous frame's estimate here. A zero sum of minima, as before the
      // first renewal, would otherwise be the divisor.
      const int32_t rho = msum <= 0 ? 0 : sat16(Ops::divide(gsum, msum, 11));
      beta_ = static_cast<int16_t>(
          (int64_t{sat32(int64_t{sat32(2 * int64_t{beta_} * 22938)} + sat32(2 * 9830 * int64_t{rho}))} + 32768) >> 16);
    }

    // noise estimate and ratios
    int32_t pn = 0;
    for (int k = 0; k < bands_; ++k) {
      // A flagged band takes its minimum times the Q11 bias, so speech does not leak into the
      // noise; an unflagged one takes the present spectrum. With beta_ = 2048 a minimum of 50
      // gives 50.
      const int32_t g = flag[k] ? sat16((2 * int64_t{beta_} * min_[k] + (1 << 11)) >> 12) : b2[k];
      noise_[k] = static_cast<int16_t>(std::max(1, g));
      ratio_[k] = b[k] > noise_[k] ? sat16(Ops::divide(noise_[k], b[k], 10)) : 1024;
      pn = sat32(int64_t{pn} + sat32(2 * int64_t{noise_[k]} * noise_[k]));
    }
    const int32_t en = pn <= 0 ? -204800 : 10 * int32_t{Ops::log10(pn, 23)};
    snr_ = et > en ? et - en : 0;

    // level and voice tracking
    const int32_t newest = level_hist_.back();
    std::rotate(level_hist_.begin(), level_hist_.begin() + 1, level_hist_.end());
    level_hist_.back() = level_;
    const int32_t tgt = p_.target_level * 1024;
    int32_t m = *std::max_element(level_hist_.begin(), level_hist_.end()) + gain_;
    const int32_t mo = mo_ == 0 ? level_ : mo_;
    // A rise is followed at once, a fall about 30% of the way per frame. An mo_ of 0 means no
    // earlier value, and the frame level takes its place above.
    if (m < mo) m = static_cast<int32_t>((int64_t{m} * 308 + int64_t{mo} * 716) >> 10);
    if (m > tgt && int64_t{adj_} + level_ + gain_ <= tgt) m = tgt;
    mo_ = m;
    rise_ = level_ - newest;
    ls_ = p_.level_smooth <= 0
              ? mo_
              : static_cast<int32_t>(((int64_t{level_} + gain_) * (1024 - p_.level_smooth) +
                                      int64_t{ls_} * p_.level_smooth) >> 10);
    bool decision = false;
    // Mode 4 leaves the confidence untouched and counts as a frame without voice.
    if (mode != 4) {
      confidence_ = static_cast<int16_t>((int64_t{confidence_} * 1004 + 20 * int64_t{s16(confidence)}) >> 10);
      decision = mo_ >= nf() && level_ >= nf() && speech_band_;
    }
    decisions_ = {decisions_[1], decisions_[2], decision};
    // A single voiced frame keeps voice_ set for that frame and the next two.
    voice_ = decisions_[0] || decisions_[1] || decisions_[2];
    if (p_.quiet_atten > 0) {
      const int32_t pf = sat32(int64_t{p_.speech_level_floor} * 1024);
      const int32_t h = (speech_ - pf) >> 1;
      // Compares the input level, mo_ without the gain, with the midpoint between the floor and
      // the usual speech level. A quiet frame adds at most 10 and a loud one takes off 50, so
      // reaching 1000 needs at least 100 frames.
      const int32_t t = std::min(std::max(pf + h, pf) - (mo_ - gain_), 10);
      if (t < 0) quiet_ = quiet_ >= 50 ? quiet_ - 50 : 0;
      else if (quiet_ <= 1100) quiet_ += t;
      if (quiet_ >= 1000) voice_ = false;
      if (level_ > pf && voice_) speech_ = static_cast<int32_t>((10 * int64_t{level_} + 1014 * int64_t{speech_}) >> 10);
    }
    // The background follows with weights of about 0.95 and 0.05, and only in unvoiced frames
    // whose ratio to the noise is under 1 dB, which is 2048 on snr_'s scale.
    if (!voice_ && snr_ < 2048) {
      const int32_t v = sat32(973 * int64_t{bg_} + 51 * (int64_t{level_} + gain_));
      bg_ = v == 0 ? 0 : ((v >> 9) >> 1) + ((v >> 9) & 1);
    }
  }

  // Runs after voice_parameters on the same frame. It first moves adj_, the adjustment applied in
  // the spectrum, then gain_, applied to the samples, whose target depends on the new adj_.
  void gain_calc() {
    const int32_t t = p_.target_level * 1024, nfl = p_.noise_floor * 1024;
    const int32_t gmax = p_.max_gain * 1024, gmin = p_.min_gain * 1024, d = cap_, n = step_;
    // spectral adjustment
    if (adjusts_) {
      if (!voice_) {
        over_ = false;
      } else {
        const bool jump = rise_ > 6144 && level_ + gain_ > t - 6144;
        // w is the adjustment that would put the level half a dB under the target; e is how far
        // adj_ is from it. Within a quarter dB nothing moves.
        const int32_t w = t - mo_ - 512, e = w - adj_;
        if (e >= -256 && e <= 256) {
          over_ = false;
        } else if (e > p_.gain_step_up) {
          // Raising needs confidence and a correlation above a half, and takes half steps within 2
          // dB of the target. Lowering further down needs neither, so loud speech is always
          // brought back.
          if (!jump && confidence_ > p_.confidence_floor && corr_ > 16384)
            adj_ += mo_ < t - 2048 ? p_.gain_step_up : p_.gain_step_up >> 1;
          over_ = false;
        } else if (e < -p_.gain_step_down) {
          adj_ -= jump ? 2 * p_.gain_step_down : p_.gain_step_down;
          over_ = true;
        } else if (jump) {
          adj_ -= 2 * p_.gain_step_down;
          over_ = true;
        } else {
          adj_ = w;
          over_ = e < 0;
        }
      }
      adj_ = std::min(adj_, d);
      if (p_.adjust_speed == 0) {
        adj_ = 0;
      } else {
        // These limits run from loose to strict on both sides, so min_gain has the last word over
        // max_gain unless the result is under -40 dB.
        adj_ = std::max(adj_, -12288);
        adj_ = std::min(adj_, gmax);
        adj_ = std::max(adj_, gmin);
        if (adj_ < -40960) adj_ = -40960;
      }
    }
    // gain
    int32_t r;
    if (mo_ > nfl && mo_ + adj_ < t - 512) {
      if (voice_) {
        if (mo_ >= t - d + adj_) {
          r = gain_ - n;
        } else if (over_) {
          r = gain_ - n;
        } else if (snr_ > 12288 && corr_ > 16384 && (p_.quiet_atten == 0 || quiet_ < 1000)) {
          r = gain_;
          if (confidence_ > p_.confidence_floor) r += n;
          // Far below the target the step grows: with n = 102 and enough confidence the gain rises
          // by 612, about 0.6 dB, in one frame.
          if (mo_ < t - d + adj_ - 3072) r += 5 * n;
        } else {
          r = gain_;
        }
      } else {
        r = (t - d < bg_ && adj_ < d) ? gain_ - n : gain_;
      }
      low_count_ = 0;
    } else {
      // Within 1 dB of full scale the whole excess comes off at once: mo_ = -512 with adj_ = 0
      // lowers the gain by 512, which puts the level at -1024.
      if (mo_ + adj_ > -1024) r = gain_ - mo_ - adj_ - 1024;
      else if (mo_ > t + 3072) r = gain_ - 5 * n;
      else if (mo_ > t + 2048) r = gain_ - 3 * n;
      else {
        r = mo_ > t ? gain_ - (mo_ - t) : gain_;
        if (snr_ < 6144 && mo_ > t && r > -d) r -= n;
      }
      low_count_ = mo_ - r < nfl ? low_count_ + 1 : 0;
      if (low_count_ > p_.quiet_frame_limit && Ops::low_level_lowers(r)) {
        // Taking the count back to the limit keeps it from growing while the gain is being
        // lowered, and the next quiet frame triggers again.
        --low_count_;
        r -= Ops::low_level_drop(n);
      }
    }
    if (p_.adjust_speed == 0) r = Ops::fixed_target(p_.fixed_gain, mo_, t);
    r = std::min(r, gmax);
    r = std::max(r, gmin);
    if (r >= 32768) r = 32767;
    if (r < -40960) r = -40960;
    // A higher target is taken at once, a lower one five eighths of the way: from 1024 towards 0
    // the gain goes to 384.
    gain_ = r >= gain_ ? r : sat32(3 * int64_t{gain_} + 5 * int64_t{r}) >> 3;
    // background attenuation
    const int32_t q = -p_.quiet_atten * 1024;
    if (p_.quiet_atten == 0) bgatt_ = 0;
    else if (quiet_ < 1000) bgatt_ = (bgatt_ * 819) >> 10;
    else if (!voice_ && bgatt_ > q) bgatt_ += (3 * q) >> 10;
  }

 public:  // the state, for the checks to compare
  Params p_;
  int order_, n_, bands_;
  int32_t prev_avg_ = 0, prev_level_ = 0, level_ = 0;
  int exp_ = 0;
  std::array<int32_t, Ops::kHistory> level_hist_{};
  int32_t mo_ = 0, rise_ = 0, ls_ = 0, speech_ = -30720;
  int32_t quiet_ = 0;
  int16_t corr_x_ = 0;
  std::array<int16_t, Ops::kMaxBands> sm_{}, prev_b2_{}, run_min_{}, min_{}, noise_{}, ratio_{};
  std::array<std::array<int16_t, Ops::kMaxBands>, 12> sub_min_{};
  int sub_count_ = 0, sub_index_ = 0;
  int16_t beta_ = 2048;
  int32_t snr_ = 0, bg_ = -40960;
  bool voice_ = false;
  std::array<bool, 3> decisions_{};
  bool speech_band_ = false;
  int16_t confidence_ = 0;
  bool mute_ = false, over_ = false;
  bool adjusts_ = true;  // whether the spectral adjustment step runs
  int32_t step_, adj_ = 0, gain_, bgatt_ = 0;
  std::array<int16_t, 56> c_prev_{};
  int32_t corr_ = 0, prev_energy_ = 0;
  int32_t low_count_ = 0;
  int32_t cap_, init_mag_;
};

// ---- the talk gain control's frame

class Control : public Tracking<TalkOps> {
 public:
  explicit Control(const Params& p) : Tracking(p, p.rate_index ? 9 : 8, p.rate_index ? 108 : 76) {
    f_ = p.rate_index ? 160 : 80;
    w_ = 2 * f_;
    // A sine window in Q14, applied before and after the transform, so the overlapping halves add
    // up to about one. k + 1 over w_ + 1 keeps the end values above zero, and the largest is
    // 16383.
    for (int k = 0; k < w_; ++k)
      win_[k] = static_cast<int32_t>(std::floor(16384 * std::sin(M_PI * (k + 1) / (w_ + 1))));
    hist_.assign(static_cast<size_t>(f_), 0);
    tail_.assign(static_cast<size_t>(f_), 0);
    supp_.fill(1024);
    // The algorithm anchors the limiter's line at target + 0.2 of full scale (at most the knee,
    // 29491); for targets of -4 dB and below that anchor lies under the knee and the curve would
    // jump down there. The library anchors it at the knee for every target, a departure its own
    // tests pin; mirrored here.
    limiter_line(29491, lim_m_, lim_b_);
  }

  // One frame: F samples in; F samples out (wide: 2F values).
  std::vector<int32_t> frame(const std::vector<int16_t>& in, int mode, int confidence, int force_mute,
                             bool wide) {
    // From here on mode 0 behaves as mode 1. Modes 2 and 3 skip the analysis, the gains and the
    // high-pass filter, whose memory then stands still.
    if (mode == 0) mode = 1;
    const bool pass = mode == 2 || mode == 3;
    std::vector<int32_t> block(static_cast<size_t>(n_), 0);
    std::vector<int16_t> x = (p_.use_hpf >= 1 && !pass) ? highpass(in) : in;
    for (int k = 0; k < f_; ++k) {
      block[k] = hist_[k];
      block[f_ + k] = x[k];
    }
    hist_ = x;
    // The level is taken before the window goes on, since the window would lower the samples near
    // both ends.
    if (!pass) measure(block);
    for (int k = 0; k < w_; ++k) block[k] = sat16((int64_t{block[k]} * win_[k] + 8192) >> 14);

    std::vector<int32_t> t(static_cast<size_t>(n_));
    if (!pass) {
      int32_t m = 0;
      for (int32_t v : block)
        if (v != -32768) m = std::max(m, v < 0 ? -v : v);
      // Scales the block up but leaves order_ bits free for the transform's growth. With a peak of
      // 1000 and N = 512, s is 12, and 1000 * 4096 * 512 still fits in 31 bits.
      const int s = norm(m) + norm(n_) - 30;
      std::vector<fft_ref::cpx> c(static_cast<size_t>(n_));
      for (int k = 0; k < n_; ++k) c[k] = {shift(block[k], s), 0};
      c = fft_ref::transform(c, order_, 0, false);
      std::vector<int32_t> spectrum(static_cast<size_t>(n_ + 2));
      for (int k = 0; k <= n_ / 2; ++k) {
        spectrum[2 * k] = c[k].re;
        spectrum[2 * k + 1] = c[k].im;
      }
      exp_ = s;
      voice_parameters(spectrum, mode, confidence);
      gain_calc();
      // Uses the gain just decided, so ls_ less gain_ approximates the input level. A muted frame
      // skips frequency_gain, which also leaves supp_ unchanged.
      mute_ = (p_.output_mode == 1 && int64_t{ls_} - gain_ < nf()) || force_mute == 1;
      if (!mute_) frequency_gain(spectrum);
      // inverse
      int32_t mm = INT32_MIN;
      for (int wd = 0; wd < n_; ++wd) {
        const bool as_is = wd == 0 || wd == n_ - 1;
        mm = std::max(mm, as_is ? spectrum[wd] : abs_sat(spectrum[wd]));
      }
      const int v = norm(mm) + norm(n_) - 30;
      for (int32_t& wd : spectrum) wd = shift(wd, v);
      for (int k = 0; k <= n_ / 2; ++k) c[k] = {spectrum[2 * k], spectrum[2 * k + 1]};
      // The upper half is rebuilt as the conjugate mirror, which makes the inverse transform real.
      for (int k = 1; k < n_ / 2; ++k) c[n_ - k] = {c[k].re, low32(-int64_t{c[k].im})};
      c = fft_ref::transform(c, order_, 0, true);
      // Takes back both scalings, the one before the forward transform and the one before the
      // inverse.
      for (int k = 0; k < n_; ++k) t[k] = shift(c[k].re, -(v + s));
      exp_ = v + s;
    } else {
      for (int k = 0; k < n_; ++k) t[k] = k < w_ ? block[k] : 0;
    }
    for (int k = 0; k < w_; ++k) {
      const int32_t pr = low32(int64_t{t[k]} * win_[k]);
      t[k] = pr == 0 ? 0 : ((pr >> 13) >> 1) + ((pr >> 13) & 1);
    }
    if (!wide) {
      // The first half is joined to the previous frame's second half before that is replaced. Wide
      // output skips this and leaves tail_ as it was.
      for (int k = 0; k < f_; ++k) {
        t[k] = sat32(int64_t{t[k]} + tail_[k]);
        tail_[k] = t[f_ + k];
      }
    }
    if (!pass) time_gain(t);
    if (wide) return std::vector<int32_t>(t.begin(), t.begin() + w_);
    std::vector<int32_t> out(static_cast<size_t>(f_));
    const int64_t c2 = 2 * int64_t{lim_b_};
    for (int k = 0; k < f_; ++k) {
      const int64_t xv = t[k];
      int32_t y = t[k];
      // With 2731 and -12288 the line meets the knee: x = 29491 gives 4915 + 24576 = 29491, and x
      // = 39322 gives 31130.
      if (xv > 29491) y = sat32(((lim_m_ * xv) >> 14) - c2);
      if (xv < -29491) y = sat32(((lim_m_ * xv) >> 14) + c2);
      out[k] = sat16(y);
    }
    return out;
  }

  int frame_length() const { return f_; }

 private:
  std::vector<int16_t> highpass(const std::vector<int16_t>& in) {
    static constexpr int16_t b8[5][3] = {{1959, -3918, 1959}, {1916, -3832, 1916}, {1884, -3768, 1884},
                                         {1734, -3468, 1734}, {1550, -3100, 1550}};
    static constexpr int16_t a8[5][2] = {{7828, -3748}, {7647, -3585}, {7511, -3467}, {6837, -2935}, {5957, -2351}};
    static constexpr int16_t b16[5][3] = {{2003, -4006, 2003}, {1981, -3962, 1981}, {1964, -3928, 1964},
                                          {1884, -3768, 1884}, {1782, -3564, 1782}};
    static constexpr int16_t a16[5][2] = {{8010, -3918}, {7919, -3832}, {7851, -3769}, {7511, -3467}, {7061, -3103}};
    // use_hpf selects one of five rows, so it has to be 1 to 5 here.
    const int row = p_.use_hpf - 1;
    const int16_t* b = p_.rate_index ? b16[row] : b8[row];
    const int16_t* a = p_.rate_index ? a16[row] : a8[row];
    std::vector<int16_t> out(in.size());
    for (size_t n = 0; n < in.size(); ++n) {
      // b is in Q11 and a in Q12, and y keeps 15 fraction bits so that the feedback does not run
      // on rounded samples. Every row of b sums to zero, so a constant input dies away.
      const int64_t acc = (int64_t{b[0]} * in[n] + int64_t{b[1]} * hx1_ + int64_t{b[2]} * hx2_) * 65536 +
                          int64_t{a[1]} * hy2_ + int64_t{a[0]} * hy1_;
      const int32_t y = sat32((acc + 2048) >> 12);
      out[n] = sat16((int64_t{y} + 16384) >> 15);
      hx2_ = hx1_;
      hx1_ = in[n];
      hy2_ = hy1_;
      hy1_ = y;
    }
    return out;
  }

  void measure(const std::vector<int32_t>& block) {
    int64_t cp = 0, cn = 0, sp = 0, sn = 0;
    int32_t pp = 0, pn = 0;
    for (int k = 0; k < w_; ++k) {
      const int32_t v = block[k];
      // Zero counts as positive, so silence gives cp = w_ and cn = 0, and the negative average is
      // then not divided.
      if (v >= 0) {
        ++cp;
        sp += v;
        pp = std::max(pp, v);
      } else {
        ++cn;
        sn += v;
        pn = std::min(pn, v);
      }
    }
    const int32_t ap = cp > 0 ? l_divide_q(static_cast<int32_t>(sp), static_cast<int32_t>(cp), 15) : 0;
    const int32_t an = cn > 0 ? l_divide_q(static_cast<int32_t>(-sn), static_cast<int32_t>(cn), 15) : 0;
    const int32_t avg = std::max(ap, an);
    // -32768 has no positive 16-bit counterpart and is taken as 32767.
    const int32_t peak = std::max(pp, pn == -32768 ? 32767 : -pn);
    frame_level(avg, peak);
  }

  void frequency_gain(std::vector<int32_t>& spectrum) {
    int32_t g;
    if (adj_ >= 0) g = db_to_q10(adj_);
    else g = sat16(l_divide_q(1024, db_to_q10(-adj_), 10));
    std::vector<int32_t> bin(static_cast<size_t>(n_ / 2));
    for (int k = 0, at = 0; k < bands_; ++k) {
      const int64_t r = ratio_[k];
      // Moves about 30% of the way to 1024 minus the suppressed share. A band that is all noise,
      // ratio 1024, with depth 921 heads for 103. This goes on with suppression off, so supp_ is
      // current if it is used.
      supp_[k] = s16((((1024 - ((r * p_.suppress_depth) >> 10)) * 307) >> 10) + ((int64_t{supp_[k]} * 717) >> 10));
      const int64_t f = p_.noise_suppress_switch == 1 ? supp_[k] : 1024;
      // The noise share passes at unit gain and the rest is scaled by g: r = 512 and g = 2048 give
      // 512 + 1024 = 1536 before suppression.
      const int32_t gk = static_cast<int32_t>(((r + (((1024 - r) * g) >> 10)) * f) >> 10);
      const int width = k < 48 ? 1 : k < 64 ? 2 : 4;
      for (int i = 0; i < width; ++i) bin[at++] = gk;
    }
    for (int k = 0; k < n_ / 2; ++k) {
      for (int part = 0; part < 2; ++part) {
        int64_t v = int64_t{spectrum[2 * k + part]} * bin[k];
        // The limit is 2^41 so that the result still fits in 32 bits after the shift by 10.
        v = std::clamp<int64_t>(v, -(int64_t{1} << 41), (int64_t{1} << 41) - 1);
        spectrum[2 * k + part] = static_cast<int32_t>(v >> 10);
      }
    }
  }

  void time_gain(std::vector<int32_t>& t) {
    int32_t g = 0;
    if (!mute_) {
      const int32_t total = gain_ + bgatt_;
      if (total < 0) g = l_divide_q(32768, exp10_i(static_cast<int32_t>((int64_t{total} * -819) >> 9)), 10);
      else g = db_to_q10(total);
    }
    // The gain change per sample with five fraction bits, so the gain glides over the frame
    // instead of stepping.
    const int32_t step = l_divide_q(g - prev_gain_, f_, 5);
    int32_t acc = 0, gn = prev_gain_;
    for (int k = 0; k < f_; ++k) {
      acc += step;
      gn = prev_gain_ + (acc >> 5);
      t[k] = low32((int64_t{gn} * t[k]) >> 10);
    }
    // The second half keeps the gain reached at the end of the ramp.
    for (int k = f_; k < w_; ++k) t[k] = low32((int64_t{gn} * t[k]) >> 10);
    // Rounding can miss zero: fading from 1024 to 0 over 160 samples uses a step of -205, ends at
    // -1, and is set to 0 here so that silence stays exact.
    prev_gain_ = (gn > -f_ && gn < f_) ? 0 : gn;
  }

 public:
  int f_, w_;
  std::array<int32_t, 320> win_{};
  std::vector<int16_t> hist_;
  std::vector<int32_t> tail_;
  int32_t hx1_ = 0, hx2_ = 0, hy1_ = 0, hy2_ = 0;
  std::array<int16_t, 108> supp_{};
  int32_t prev_gain_ = 1024;
  int16_t lim_m_, lim_b_;
};

// The estimation and decision state of a library (the shared field names) against a rendering's.
template <class S, class Ops>
void same_tracking(const S& s, const Tracking<Ops>& r, size_t frame) {
  using bit_exact::same;
  // Only the bands in use are compared; the arrays are sized for the largest count.
  const int b = r.bands_;
  EXPECT_EQ(s.prev_avg_level, r.prev_avg_) << frame;
  EXPECT_EQ(s.frame_level, r.level_) << frame;
  // Both sides are compared after a whole frame, when exp_ holds the sum of the two scalings, not
  // the forward one alone.
  EXPECT_EQ(s.block_exp, r.exp_) << frame;
  same(s.level_history, r.level_hist_, Ops::kHistory, "level_history", frame);
  EXPECT_EQ(s.out_level, r.mo_) << frame;
  EXPECT_EQ(s.level_rise, r.rise_) << frame;
  EXPECT_EQ(s.smooth_level, r.ls_) << frame;
  EXPECT_EQ(s.speech_level, r.speech_) << frame;
  EXPECT_EQ(s.quiet_count, r.quiet_) << frame;
  EXPECT_EQ(s.smooth_corr, r.corr_x_) << frame;
  same(s.band_mag, r.sm_, b, "band_mag", frame);
  same(s.prev_smoothed, r.prev_b2_, b, "prev_smoothed", frame);
  same(s.run_min, r.run_min_, b, "run_min", frame);
  same(s.band_min, r.min_, b, "band_min", frame);
  same(s.noise, r.noise_, b, "noise", frame);
  same(s.nsr, r.ratio_, b, "nsr", frame);
  for (int w = 0; w < 12; ++w) same(s.sub_min[w], r.sub_min_[w], b, "sub_min", frame);
  EXPECT_EQ(s.sub_count, r.sub_count_) << frame;
  EXPECT_EQ(s.sub_index, r.sub_index_) << frame;
  EXPECT_EQ(s.min_bias, r.beta_) << frame;
  EXPECT_EQ(s.frame_snr, r.snr_) << frame;
  EXPECT_EQ(s.background, r.bg_) << frame;
  EXPECT_EQ(s.voice, r.voice_) << frame;
  same(s.decisions, r.decisions_, 3, "decisions", frame);
  EXPECT_EQ(s.speech_band, r.speech_band_) << frame;
  EXPECT_EQ(s.confidence, r.confidence_) << frame;
  EXPECT_EQ(s.mute, r.mute_) << frame;
  EXPECT_EQ(s.overshoot, r.over_) << frame;
  EXPECT_EQ(s.adjust, r.adj_) << frame;
  EXPECT_EQ(s.gain, r.gain_) << frame;
  EXPECT_EQ(s.bg_atten, r.bgatt_) << frame;
  same(s.prev_diff, r.c_prev_, 56, "prev_diff", frame);
  EXPECT_EQ(s.correlation, r.corr_) << frame;
  EXPECT_EQ(s.prev_diff_energy, r.prev_energy_) << frame;
  EXPECT_EQ(s.low_level_count, r.low_count_) << frame;
}

}  // namespace agc_ref
