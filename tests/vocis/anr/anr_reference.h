// A plain rendering of the talk noise reducer's frame, written step by step from the algorithm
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

namespace anr_ref {

// ---- scalar operators

// norm(-1) is 31, as the formula gives (not the 0 a special case would make it); the library
// follows the formula, and so does this.
using namespace bit_exact;  // the plain scalar operators and the Log2 table

// Saturates instead of losing bits: a shift within the headroom norm(a) is exact, a larger one
// gives the limit of a's sign, so 1 << 29 shifted by 2 gives INT32_MAX.
inline int32_t l_shl(int32_t a, int32_t n) {
  if (n <= 0) return a >> std::min(-n, 31);
  if (norm(a) >= n) return low32(int64_t{a} * (int64_t{1} << n));
  return a > 0 ? INT32_MAX : a < 0 ? INT32_MIN : 0;
}
inline int32_t l_shr(int32_t a, int32_t n) {
  // Only the low 8 bits of a nonnegative count are used, so 256 shifts by nothing while 40 acts as
  // 31.
  if (n >= 0) return a >> std::min(n & 0xFF, 31);
  return l_shl(a, -n);
}

// 10^x for x in Q26, result in Q31. 27213 / 8192 is log2(10), so b is a power of two in Q26: its
// fraction goes through a quadratic giving 0.5 to 1 and its whole part becomes a right shift. It
// holds for negative x only; x = 0 has fraction 0 and returns about 0.5, so gain_rule handles 0 dB
// and above itself. A gain of -20 dB comes out as 3281 in Q15.
inline int32_t fn_exp10(int32_t x) {
  const int32_t b = l_shl(static_cast<int32_t>((int64_t{x} * 27213) >> 15), 2);
  const int32_t c = (b >> 16) & 0x3FF;
  const int32_t f = c - 1024;
  const int32_t s = sat32(int64_t{f} * f * 2048);
  const int32_t hi = sat32(int64_t{s} + 0x8000) >> 16;
  const int32_t p = sat32(int64_t{hi} * 5615 + 32 * (int64_t{f} * 21871));
  const int32_t y = sat32(2 * int64_t{p} + (int64_t{32701} << 16));
  if (b < -(1 << 26)) return l_shr(y, -(b >> 26) - 1);
  return y;
}

inline constexpr std::array<int32_t, 25> kSqrt = {
    16384, 17382, 18322, 19215, 20069, 20888, 21676, 22437, 23172, 23885, 24578, 25251, 25907,
    26546, 27171, 27782, 28379, 28964, 29538, 30100, 30652, 31195, 31728, 32253, 32768};

// Returns sqrt(a) * 2^16, saturated from a = 2^30 up. The extra halving for even n makes the
// remaining exponent even, so the root only shifts by half of it, and keeps k within 0 to 23,
// leaving k + 1 inside the table. For a = 4, n is 28, k is 0, and 2^30 >> 13 gives 2^17.
inline int32_t sqrt_lut(int32_t a) {
  if (a <= 0) return 0;
  const int n = norm(a);
  int32_t x = shift(a, n) >> 10;
  if (n % 2 == 0) x >>= 1;
  const int k = (x >> 16) - 8;
  const int32_t y = sat32((int64_t{kSqrt[k]} << 16) + int64_t{x & 0xFFFF} * (kSqrt[k + 1] - kSqrt[k]));
  return l_shl(y, 1 - (n + 1) / 2);
}

// a / b in Q(q), by a reciprocal of b refined twice. a is normalised one bit short of full scale
// so that the 30-bit quotient m fits before the final saturating shift. l_divide_q(3000, 1000, 8)
// is 768 to within one. The frame lifts sm and noise values below 1 to 2 before dividing.
inline int32_t l_divide_q(int32_t a, int32_t b, int32_t q) {
  const int na = norm(a) - 1, nb = norm(b);
  const int64_t big_a = abs_sat(sat32(int64_t{shift(a, na)}));
  const int64_t big_b = abs_sat(sat32(int64_t{shift(b, nb)}));
  const int64_t x0 = (int64_t{1} << 39) / (257 + 2 * ((big_b >> 23) & 127));
  auto wrap_shl = [](int64_t v, int s) {
    return static_cast<int64_t>(static_cast<uint64_t>(v) << s);
  };
  // The product is close to 2^61, so shifting by 9 pushes that part out of 64 bits on purpose and
  // leaves the signed error of the estimate. A saturating shift would destroy it.
  int64_t e = wrap_shl(big_b * x0, 9) >> 32;
  const int64_t x1 = sat32(x0 - ((e * x0) >> 38));
  e = wrap_shl(big_b * x1, 8) >> 32;
  const int64_t x2 = sat32(x1 - ((e * x1) >> 37));
  int32_t m = static_cast<int32_t>((big_a * x2) >> 31);
  if (a != 0 && ((a < 0) != (b < 0))) m = -m;
  const int16_t sh = s16(sat32(int64_t{sat32(int64_t{q} - 30 - na)} + nb));
  return l_shl(m, sh);
}

// floor(2^31 b / a), 0x7FFFFFFF when b >= a.
inline int32_t div_q31(uint32_t a, uint32_t b) {
  // The denominator comes first. With a = 0 this test is always true, so nothing is divided by
  // zero.
  if (b >= a) return INT32_MAX;
  return static_cast<int32_t>((uint64_t{b} << 31) / a);
}

inline int32_t q15(int64_t a, int64_t w) { return static_cast<int32_t>((a * w) >> 15); }
// v moved toward t by the Q15 weight w, difference and sum saturated.
inline int32_t toward(int32_t v, int32_t t, int32_t w) {
  // The product rounds down, so a small rise can stall where a small fall does not: at w = 6554 a
  // difference of 4 moves v by 0, and -4 moves it by -1.
  return sat32(int64_t{v} + q15(sat32(int64_t{t} - v), w));
}
// Logarithmic level: m = 512 gives 0 and each doubling adds about 24660. The frame detector
// compares it with vad_noise_level_db * 8192, so 8192 units count as one dB.
inline int32_t level(int32_t m) {
  const Log2 l = log2(m);
  return q15(sat32(int64_t{l.e} * 32768 + l.f - 0x48000), 24660);
}

// ---- tables

inline constexpr std::array<int, 31> kBandEdge = {3,  4,  5,  6,  7,  8,   10,  12,  14,  16, 18,
                                                  20, 24, 28, 32, 36, 40,  48,  56,  64,  72, 80,
                                                  96, 112, 128, 144, 160, 176, 192, 224, 256};
// Band widths are powers of two, so this shift divides by the width exactly.
inline int width_shift(int band) {
  int w = kBandEdge[band + 1] - kBandEdge[band], s = 0;
  while (w > 1) {
    w >>= 1;
    ++s;
  }
  return s;
}
inline int16_t min_dis(int n) {
  if (n == 0) return 0;
  if (n == 1) return 32767;
  return static_cast<int16_t>(std::lround(32768.0 / n));
}

// The music detector's per-segment step over n log powers: each bin's deviation d from the line
// joining consecutive local minima, and per segment the correlation s of d with prev.
inline void segment_stability(const int16_t* lg, const int16_t* prev, int n, int16_t* d,
                              int16_t* s) {
  // Minima are strict, so a plateau gives none. Bins outside the first and last minimum, or the
  // whole range when fewer than two exist, keep what the caller put in d and s; music passes
  // zeros.
  std::vector<int> minima;
  if (lg[0] < lg[1]) minima.push_back(0);
  for (int k = 1; k <= n - 2; ++k)
    if (lg[k] < lg[k - 1] && lg[k] < lg[k + 1]) minima.push_back(k);
  if (lg[n - 1] < lg[n - 2]) minima.push_back(n - 1);
  for (size_t j = 0; j + 1 < minima.size(); ++j) {
    const int a = minima[j], b = minima[j + 1];
    const int64_t dd = min_dis(std::min(b - a, 63));
    // Starting the energies at 1 keeps the denominator nonzero for a segment without deviation.
    int32_t xy = 0, xx = 1, yy = 1;
    for (int i = a; i < b; ++i) {
      const int16_t line = s16((dd * s16(lg[b] - lg[a]) * s16(i - a)) >> 15);
      d[i] = static_cast<int16_t>(s16(int64_t{s16(lg[i] - lg[a])} - line) >> 3);
      xy = sat32(int64_t{xy} + int64_t{d[i]} * prev[i]);
      xx = sat32(int64_t{xx} + int64_t{d[i]} * d[i]);
      yy = sat32(int64_t{yy} + int64_t{prev[i]} * prev[i]);
    }
    const int nx = norm(xx), ny = norm(yy), m = nx + ny - 33;
    const int32_t pp = 2 * int32_t{s16(shift(xx, nx) >> 16)} * s16(shift(yy, ny) >> 16);
    // The result is xy * xy / (xx * yy) in Q15, a squared correlation, so a sign flip does not
    // lower it. The scaling m is split over the two xy factors, the odd bit going to the second,
    // to keep precision in their product.
    const int32_t o = l_shl(xy, m >> 1), u = l_shl(xy, m - (m >> 1));
    const int np = norm(pp);
    const int32_t den = l_shl(pp, np) >> 16;
    int32_t quotient = (1 << 29) / den;
    if (quotient == 32768) quotient = 32767;
    const int32_t num = sat32(2 * int64_t{o} * u);
    const int nu = norm(num);
    const int32_t value = l_shr(low32(int64_t{quotient} * (l_shl(num, nu) >> 16)), nu - np + 13);
    for (int i = a; i < b; ++i) s[i] = sat16(value);
  }
}

// Nothing here is range-checked. rate_index must be 0 for 8 kHz or 1 for 16 kHz, since it is also
// used as a shift count.
struct Params {
  int rate_index = 0, hpf_switch = 1, nr_intensity = 25, low_band_weight = 32767;
  int vad_noise_level_db = 25, noise_floor_bias = 0, high_band_noise_slope = 0;
  int high_band_atten = 0, music_probe_switch = 1;
};

// ---- the frame

class Reducer {
 public:
  explicit Reducer(const Params& p) : p_(p) {
    r_ = p.rate_index;
    f_ = r_ ? 160 : 80;
    w_ = 2 * f_;
    order_ = r_ ? 9 : 8;
    n_ = 1 << order_;
    b_ = r_ ? 30 : 24;
    // The sine window is applied before and after the transforms. Its squares at k and k + f_ add
    // to one, so overlapping halves restore the signal when all gains are one.
    win_.resize(static_cast<size_t>(w_));
    for (int k = 0; k < w_; ++k)
      win_[k] = static_cast<int32_t>(std::lround(32767 * std::sin(M_PI * (k + 1) / w_)));
    prev_.assign(static_cast<size_t>(f_), 0);
    tail_.assign(static_cast<size_t>(f_), 0);
    q_.fill(31129);
  }

  // One frame of F samples.
  std::vector<int16_t> frame(const std::vector<int16_t>& in) {
    // Restarting at 1000 instead of 0 stays above each start-up threshold (1, 2, 10 and 500), so a
    // long run does not seed its state again.
    if (++count_ > 0x7EEEEEEE) count_ = 1000;
    std::vector<int16_t> x = highpass(in);

    // analysis
    std::vector<fft_ref::cpx> spectrum(static_cast<size_t>(n_), {0, 0});
    // The previous frame fills the first half of the window, so prev_ may only be replaced after
    // this loop. Bins from w_ to n_ stay zero: 96 at 8 kHz, 192 at 16 kHz.
    for (int k = 0; k < w_; ++k) {
      const int32_t v = k < f_ ? prev_[k] : x[k - f_];
      spectrum[k].re = sat32(2 * int64_t{v} * win_[k]);
    }
    prev_ = x;
    int32_t m = 0;
    for (const auto& c : spectrum) m = std::max(m, abs_sat(c.re));
    // Leaves order_ bits of headroom for growth in the transform. g is kept because the exponents
    // below and the synthesis shift must undo it.
    const int g = norm(m) - order_;
    for (auto& c : spectrum) c.re = shift(c.re, g);
    spectrum = fft_ref::transform(spectrum, order_, 0, false);
    const int a = g + 16;

    // band powers and magnitudes
    std::array<int32_t, 30> mag{};
    std::vector<int32_t> power(static_cast<size_t>(n_ / 2 + 1), 0);
    for (int i = 0; i < b_; ++i) {
      int32_t mi = 0;
      for (int k = kBandEdge[i]; k < kBandEdge[i + 1]; ++k)
        mi = std::max({mi, abs_sat(spectrum[k].re), abs_sat(spectrum[k].im)});
      // Brings the band's largest component just inside 16 bits so the squares keep precision in
      // quiet bands; exp_ records the resulting scale for the magnitudes and the music detector.
      const int d = 16 - norm(mi);
      exp_[i] = a - d;
      int32_t sum = 0;
      for (int k = kBandEdge[i]; k < kBandEdge[i + 1]; ++k) {
        const int64_t re = s16(shift(spectrum[k].re, -d)), im = s16(shift(spectrum[k].im, -d));
        power[k] = sat32(re * re + im * im);
        // Dividing each power by the width before adding makes this a mean that cannot exceed 32
        // bits.
        sum = low32(int64_t{sum} + (power[k] >> width_shift(i)));
      }
      // sqrt_lut carries 16 fraction bits and 13 are removed, leaving a factor of 8, or 4 at 16
      // kHz. The floor of 1 keeps later logarithms and ratios off zero in silence.
      mag[i] = l_shr(sqrt_lut(sum), exp_[i] + 13 + r_);
      if (mag[i] < 2) mag[i] = 1;
    }
    std::array<int32_t, 64> tonal_power{};
    for (int k = 12, j = 0; k < 76; ++k) {
      if (k >= kBandEdge[j + 1]) ++j;
      // Powers carry twice the exponent of amplitudes; the 6 keeps a factor of 64 for the
      // logarithm.
      tonal_power[k - 12] = l_shr(power[k], 2 * exp_[j] - 6);
    }

    // The order matters: frame_detector needs the tonal flag, and noise_update needs prob_ and
    // band0_ from the two calls before it. A tonal frame skips noise_update, so music is not
    // learned as noise.
    const int tonal = music(tonal_power);
    speech_probability(mag);
    const int noise = frame_detector(mag, tonal);
    reached.tonal += tonal;
    reached.noise += noise;
    reached.band0 += band0_;
    e_now_ = 0;
    for (int i = 0; i < 6; ++i) e_now_ = low32(int64_t{e_now_} + mag[i]);
    if (tonal == 0) noise_update(mag, noise);

    // smoothing across bands, then time
    std::array<int32_t, 30> sm = mag;
    // Each inner band becomes 0.6 of itself plus 0.2 of each neighbour, read from mag so that
    // smoothed values do not spread onward. The time step then moves 0.7 of the way to the new
    // value.
    for (int i = 1; i < b_ - 1; ++i) {
      const int32_t l = q15(sat32(int64_t{mag[i - 1]} - mag[i]), 6554);
      const int32_t rr = q15(sat32(int64_t{mag[i + 1]} - mag[i]), 6554);
      sm[i] = sat32(int64_t{sat32(int64_t{mag[i]} + l)} + rr);
    }
    for (int i = 0; i < b_; ++i) {
      if (count_ != 1) sm[i] = low32(int64_t{t_[i]} + q15(int64_t{sm[i]} - t_[i], 22937));
      t_[i] = sm[i];
    }

    // ratios
    std::array<int16_t, 30> ratio{};
    const int32_t v = l_divide_q(p_.high_band_noise_slope, b_ - 18, 0);
    for (int i = 0; i < b_; ++i) {
      if (sm[i] < 1) sm[i] = 2;
      if (noise_[i] < 1) noise_[i] = 2;
      int32_t eff = noise_[i];
      // Raises the noise used in the ratio linearly from band 19 up. At 16 kHz a slope of 24567
      // gives v = 2047, so band 29 sees about 12 times its estimate; noise_ itself is unchanged.
      if (i >= 19)
        eff = sat32(int64_t{noise_[i]} +
                    l_shl(static_cast<int32_t>((int64_t{noise_[i]} * s16((i - 18) * int64_t{v})) >> 15), 4));
      // Keeping the low 16 bits would make a band 128 times its noise or more wrap
      // to a small or negative ratio; the library saturates instead (a loud, clean band must not
      // be attenuated as noise), a departure its own tests pin. Mirrored here.
      const int32_t q = l_divide_q(sm[i], eff, 8);
      reached.saturated_ratio += q > 32767;
      ratio[i] = sat16(q);
    }
    int low = 0, high = 0;
    for (int i = 0; i < b_; ++i) (i < 8 ? low : high) += ratio[i] > 512;
    // 512 is a ratio of two. Three low and two high bands above it still count as noise and every
    // ratio becomes one; a third high band, or a sixth band in total, prevents that.
    if (high <= 2 && low + high < 6) {
      ratio.fill(256);
      ++reached.override_ratio;
    }

    std::array<int32_t, 30> gain = gain_rule(ratio);
    for (int i = 0; i < b_; ++i) {
      if (count_ >= 2) gain[i] = s16(gain[i] + (s16(int64_t{out_gain_[i]} - gain[i]) >> 4));
      out_gain_[i] = static_cast<int16_t>(gain[i]);
    }

    // Bins 0 to 2 belong to no band and keep gain 0, which removes DC and the lowest frequencies.
    // The band edges stop short of bin n_ / 2, so it takes the top band's gain separately.
    std::vector<int32_t> bin_gain(static_cast<size_t>(n_ / 2 + 1), 0);
    for (int i = 0; i < b_; ++i)
      for (int k = kBandEdge[i]; k < kBandEdge[i + 1]; ++k) bin_gain[k] = gain[i];
    bin_gain[n_ / 2] = gain[b_ - 1];

    // Runs after noise_update, which therefore compares e_now_ with a long-term energy from
    // earlier frames. 19661 means an average gain below 0.2 in the three lowest bands.
    if (noise == 1 || gain[0] + gain[1] + gain[2] < 19661)
      e_long_ = low32(int64_t{e_now_} + q15(int64_t{e_long_} - e_now_, 29491));

    for (int k = 0; k <= n_ / 2; ++k) {
      spectrum[k].re = q15(spectrum[k].re, bin_gain[k]);
      spectrum[k].im = q15(spectrum[k].im, bin_gain[k]);
    }
    // The mirrored half needs the same gains, or the inverse transform would no longer give a real
    // signal.
    for (int k = 1; k < n_ / 2; ++k) {
      spectrum[n_ - k].re = q15(spectrum[n_ - k].re, bin_gain[k]);
      spectrum[n_ - k].im = q15(spectrum[n_ - k].im, bin_gain[k]);
    }

    // synthesis
    m = 0;
    for (const auto& c : spectrum) m = std::max({m, abs_sat(c.re), abs_sat(c.im)});
    const int h = norm(m) - order_;
    for (auto& c : spectrum) {
      c.re = shift(c.re, h);
      c.im = shift(c.im, h);
    }
    spectrum = fft_ref::transform(spectrum, order_, 0, true);
    std::vector<int16_t> y(static_cast<size_t>(w_));
    for (int k = 0; k < w_; ++k) {
      // Undoes both block scalings, g and h, and the 16 bits gained by the doubled window product.
      const int16_t s = sat16(l_shr(spectrum[k].re, g + h + 16));
      y[k] = static_cast<int16_t>((int64_t{s} * win_[k]) >> 15);
    }
    std::vector<int16_t> out(static_cast<size_t>(f_));
    // Adds the first half to the tail saved last time, so the output is the previous input frame.
    // The tail must be read before it is replaced.
    for (int k = 0; k < f_; ++k) {
      out[k] = sat16(int64_t{y[k]} + tail_[k]);
      tail_[k] = y[f_ + k];
    }
    return out;
  }

  // How often the frame's branches were taken, so a check can tell that its input reaches them.
  struct Reached {
    int tonal = 0, noise = 0, band0 = 0, peak = 0, quiet_skip = 0, low_band_pull = 0,
        override_ratio = 0, saturated_ratio = 0;
  } reached;

  int frame_length() const { return f_; }

 private:
  std::vector<int16_t> highpass(const std::vector<int16_t>& in) {
    if (!p_.hpf_switch) return in;
    const int64_t a1 = r_ ? 8055 : 7919, a2 = r_ ? -3962 : -3831;
    const int64_t b0 = r_ ? 2014 : 1980, b1 = r_ ? -4028 : -3962, b2 = b0;
    std::vector<int16_t> out(in.size());
    for (size_t n = 0; n < in.size(); ++n) {
      // The output history keeps 16 fraction bits, hence the 65536 on the inputs; 2048 rounds the
      // Q12 shift. At 8 kHz the b terms sum to -2 and the feedback leaves 8, so DC gain is -0.25,
      // or -0.5 after doubling.
      const int64_t acc = a1 * hy1_ + a2 * hy2_ + 65536 * (b0 * in[n] + b1 * hx1_ + b2 * hx2_) + 2048;
      const int32_t yn = low32(acc >> 12);
      out[n] = sat16(sat32(int64_t{sat32(2 * int64_t{yn})} + 0x8000) >> 16);
      hx2_ = hx1_;
      hx1_ = in[n];
      hy2_ = hy1_;
      hy1_ = yn;
    }
    return out;
  }

  int music(const std::array<int32_t, 64>& pw) {
    std::array<int16_t, 64> lg{};
    for (int k = 0; k < 64; ++k) {
      // Adding the previous frame's power steadies the logarithm, which is stored in Q10.
      const Log2 l = log2(sat32(int64_t{pw[k]} + tonal_prev_pow_[k]));
      lg[k] = s16(int64_t{l.e} * 1024 + (l.f >> 5));
      tonal_prev_pow_[k] = pw[k];
    }
    std::array<int16_t, 64> d{}, s{};
    segment_stability(lg.data(), tonal_prev_dev_.data(), 64, d.data(), s.data());
    int32_t sum = 0;
    // The first frame has no earlier deviations to correlate with, so it leaves the smoothed
    // values and history alone.
    if (tonal_init_) {
      int32_t mx = 0;
      for (int k = 0; k < 64; ++k) {
        tonal_smooth_[k] = static_cast<int16_t>((int64_t{s[k]} * 6552 + int64_t{tonal_smooth_[k]} * 58982) >> 16);
        mx = std::max<int32_t>(mx, tonal_smooth_[k]);
        sum += tonal_smooth_[k];
      }
      peak_ = mx > 31130;
      reached.peak += peak_;
      std::rotate(history_.begin(), history_.begin() + 1, history_.end());
      history_.back() = mx > 28836;
    }
    // In Q15 per bin, the threshold moves between 40 and 44 fully stable bins out of 64, by 0.1 a
    // frame. A sum above 43 lowers it, so established music is easier to keep. From its initial 0
    // it is clamped to 40 at once.
    theta_ += sum > 0x158000 ? -3277 : 3277;
    theta_ = std::clamp(theta_, 0x140000, 0x160000);
    const bool candidate = sum > theta_ || peak_;
    int result;
    if (candidate) {
      run_tonal_ = std::min(run_tonal_ + 1, 32767);
      // A run of 16 to 60 candidates outlives its end by 5 frames and a longer one by 20. After
      // that, at least 38 strong frames among the last 40 still count as tonal.
      if (run_tonal_ > 15 && !latch_) hold_ = 5;
      if (run_tonal_ > 60) {
        hold_ = 20;
        latch_ = true;
      }
      result = 1;
    } else {
      run_tonal_ = 0;
      if (hold_ < 1) {
        latch_ = false;
        int ones = 0;
        for (uint8_t h : history_) ones += h;
        result = ones > 37;
      } else {
        --hold_;
        result = 1;
      }
    }
    tonal_prev_dev_ = d;
    tonal_init_ = true;
    return result;
  }

  void speech_probability(const std::array<int32_t, 30>& mag) {
    std::array<int32_t, 30> s{};
    s[0] = mag[0];
    s[b_ - 1] = mag[b_ - 1];
    for (int i = 1; i < b_ - 1; ++i) s[i] = (mag[i - 1] >> 2) + (mag[i] >> 1) + (mag[i + 1] >> 2);
    for (int i = 0; i < b_; ++i) {
      sm_[i] = count_ == 1 ? s[i] : sat32(int64_t{s[i]} + q15(sat32(int64_t{sm_[i]} - s[i]), 28671));
      // Seeding every slot keeps the zero-initialised ring from holding the minimum at zero.
      if (count_ <= 2) {
        mn_[i] = mt_[i] = sm_[i];
        for (auto& slot : stored_) slot[i] = sm_[i];
      } else {
        mn_[i] = std::min(mn_[i], sm_[i]);
        mt_[i] = std::min(mt_[i], sm_[i]);
      }
    }
    // Every 15 frames the window's minimum enters a ring of eight, and the floor is rebuilt from
    // the ring. Old minima thus expire after about 120 frames and the floor can rise with the
    // noise.
    if (++sub_frames_ == 15) {
      sub_frames_ = 0;
      stored_[slot_] = mt_;
      slot_ = (slot_ + 1) % 8;
      for (int i = 0; i < b_; ++i) {
        int32_t lo = stored_[0][i];
        for (const auto& st : stored_) lo = std::min(lo, st[i]);
        mn_[i] = lo;
      }
      mt_ = sm_;
    }
    for (int i = 0; i < b_; ++i) {
      const int bias = i < 16 ? p_.noise_floor_bias >> 4 : i < 20 ? p_.noise_floor_bias >> 2 : p_.noise_floor_bias;
      // The bias is added to the stored floor, so it accumulates between rebuilds, held back by
      // the minimum with sm_ above.
      mn_[i] = sat32(int64_t{mn_[i]} + bias);
      const int32_t d1 = sat32(int64_t{sm_[i]} - mn_[i]), d2 = sat32(int64_t{mag[i]} - mn_[i]);
      // Full probability at 1.5 times the floor, or 1.28 times for the smoothed value. Below that
      // it grows linearly: floor 1000 and magnitude 1100 give d2 = 100, den = 560 and 11702, about
      // 0.36 in Q15; it saturates at d2 = 280.
      if (d2 >= q15(mn_[i], 16385) || d1 >= q15(mn_[i], 9183)) {
        prob_[i] = 32767;
      } else if (d2 > 0) {
        const int32_t den = std::max(q15(mn_[i], 18366), 2);
        prob_[i] = sat16(div_q31(static_cast<uint32_t>(den), static_cast<uint32_t>(d2)) >> 15);
      } else {
        prob_[i] = 0;
      }
    }
  }

  int frame_detector(const std::array<int32_t, 30>& mag, int tonal) {
    constexpr int kB = 24;
    std::array<int32_t, kB> lv{};
    int32_t e = 0;
    for (int i = 0; i < kB; ++i) {
      lv[i] = level(mag[i]);
      e = sat32(int64_t{e} + mag[i]);
    }
    if (p_.music_probe_switch) {
      if (tonal) {
        // Tonal energy is followed ten times faster upward than downward.
        em_ = toward(em_, e, em_ < e ? 3277 : 328);
        // The counter stops at its top and the hold at 0 rather than wrapping: the library's
        // tested departure, mirrored.
        music_frames_ = static_cast<int16_t>(std::min(music_frames_ + 1, 32767));
        music_hold_ = static_cast<int16_t>(std::max(music_hold_ - 1, 0));
      } else {
        // Only the first frame after more than 15 tonal ones loads the hold, because the counter
        // is cleared right after.
        if (music_frames_ > 15) music_hold_ = 400;
        music_frames_ = 0;
      }
    }
    if (count_ <= 10) {
      noise_prof_ = lv;
      speech_prof_ = lv;
      prev_run_ = run_;
    }
    int32_t sum_n = 0, diff = 0;
    for (int i = 0; i < kB; ++i) {
      sum_n = sat32(int64_t{sum_n} + noise_prof_[i]);
      // Signed differences are summed, so rises and falls in different bands cancel. This must
      // precede the profile updates, which change noise_prof_.
      diff = sat32(int64_t{diff} + sat32(int64_t{lv[i]} - noise_prof_[i]));
    }
    const int32_t dist = abs_sat(diff);
    const int32_t u = q15(sum_n, 1489);
    int32_t thr = 163840;
    if (count_ > 500) {
      if (u < 81920) thr = 81920;
      else if (u < 163840) thr = u / 2 + 81920;
    }
    // The test is on the signed sum, so a frame far quieter than the profile still trains noise.
    // The first ten frames train the speech side.
    if (diff < 245760 && count_ > 10) {
      for (int i = 0; i < kB; ++i) noise_prof_[i] = toward(noise_prof_[i], lv[i], 6554);
      en_ = toward(en_, e, 3277);
    } else {
      for (int i = 0; i < kB; ++i) speech_prof_[i] = toward(speech_prof_[i], lv[i], 6554);
      es_ = toward(es_, e, 3277);
    }
    int32_t pw = 0;
    for (int i = 0; i < kB; ++i) {
      const int64_t v = sat16(mag[i] >> 9);
      pw = sat32(int64_t{pw} + sat32(2 * v * v));
    }
    pw >>= 1;
    int result = 0;
    if (pw < 100) {
      // Near silence is noise at once. Otherwise 50 frames close to the profile are needed, not
      // necessarily in a row.
      result = 1;
    } else if (pw > 100 && dist < thr) {
      ++run_;
      result = run_ >= 50;
    }
    // More than 6 stalled counts restart the run. A loud frame far from the profile counts twice,
    // so four of them are enough.
    stall_ = run_ == prev_run_ ? stall_ + 1 : 0;
    if (pw > 100 && dist > 245760) ++stall_;
    prev_run_ = run_;
    if (stall_ > 6) run_ = 0;

    band0_ = 0;
    if (count_ > 500) {
      const int32_t ls = level(es_), ln = level(en_), le = level(e);
      // Speech and noise levels less than 5 dB apart are hard to separate. Then a frame over 10 dB
      // above a low noise level is not accepted as noise.
      if (ls - ln < 40960) {
        if (ln > 184320) band0_ = 1;
        if (ln < p_.vad_noise_level_db * 8192 && sat32(int64_t{le} - ln) > 81920) result = 0;
      }
      if (p_.music_probe_switch) {
        const int32_t lm = level(em_);
        if (ls < 280000 && lm < 280000 && lm - ln < 40960 && music_hold_ > 0) {
          --music_hold_;
          result = 0;
        }
      }
    }
    return result;
  }

  void noise_update(const std::array<int32_t, 30>& mag, int noise) {
    std::array<int32_t, 30> alpha{};
    // The memory is 0.97 in noise and rises to 32766 / 32768 at full speech probability, which
    // almost freezes the band.
    for (int i = 0; i < b_; ++i) alpha[i] = noise ? 31785 : 31785 + ((int64_t{prob_[i]} * 1964) >> 16);
    if (band0_ == 1) alpha[0] = 26214;
    int32_t total = 0;
    for (int i = 0; i < b_; ++i) total = low32(int64_t{total} + mag[i]);
    ++quiet_;
    // Very quiet frames update the estimate only on every 100th in a row, so pauses of digital
    // silence do not quickly pull it to nothing.
    if (total < 4096 && quiet_ < 100) {
      ++reached.quiet_skip;
      return;
    }
    quiet_ = 0;
    for (int i = 0; i < b_; ++i) {
      // The recursion continues from avg_; the low-band pull and smoothing below change only
      // noise_ and do not feed back into it.
      avg_[i] = low32(int64_t{mag[i]} + q15(sat32(int64_t{avg_[i]} - mag[i]), alpha[i]));
      noise_[i] = avg_[i];
    }
    if (e_now_ < sat32(int64_t{e_long_} + q15(e_long_, 25503))) {
      // Lets the two lowest bands move 3% toward the magnitude although speech probability froze
      // them, while the energy is below about 1.78 times its long-term value. The counter in the
      // condition is nonzero once incremented and does not affect the choice.
      for (int i = 0; i < 2; ++i)
        if (noise_[i] > 100 && alpha[i] > 32765 && ++reached.low_band_pull)
          noise_[i] = low32(int64_t{mag[i]} + q15(int64_t{noise_[i]} - mag[i], 31785));
    }
    std::array<int32_t, 30> nn = noise_;
    for (int i = 1; i < b_ - 1; ++i)
      nn[i] = low32((int64_t{noise_[i - 1]} + 2 * int64_t{noise_[i]} + noise_[i + 1] + 2) >> 2);
    for (int i = 0; i < b_; ++i) {
      const bool end = i == 0 || i == b_ - 1;
      if (nn[i] < (end ? 2 : 1)) nn[i] = 1;
    }
    noise_ = nn;
  }

  std::array<int32_t, 30> gain_rule(const std::array<int16_t, 30>& ratio) {
    int64_t s = 0;
    for (int i = 0; i < b_; ++i) {
      const int64_t v = low32(int64_t{kBandEdge[i + 1] - kBandEdge[i]} * noise_[i]);
      s += v * v;
    }
    const int64_t x = s >> 10;
    // The fallback is INT32_MAX less the same 3082, so overflow acts as the largest power.
    const int32_t xp = x >= 0 && x <= INT32_MAX ? static_cast<int32_t>(std::max<int64_t>(x - 3082, 256))
                                                : 0x7FFFF3F5;
    Log2 l = log2(xp);
    const int32_t t = q15(int64_t{l.e} * 32768 + l.f, 24660);
    // In Q15 dB, base falls from about 0 as total noise grows and stops at -nr_intensity. With xp
    // = 8192 it would be -15.05 dB, so an intensity of 15 limits it to -15.
    const int32_t base = std::max(789132 - 4 * t, l_shl(-p_.nr_intensity, 15));
    std::array<int32_t, 30> out{};
    for (int i = 0; i < b_; ++i) {
      int32_t v = ratio[i] * ratio[i];
      if (i < 5) v = q15(q15(v, p_.low_band_weight), p_.low_band_weight);
      // sv is twice the squared ratio in Q8. A ratio of 1 gives 512, hence tv = 0 and no lift
      // above base; a ratio of 2 gives 2048, hence 1536 / 256 = 6, or 7.8 dB.
      const int32_t sv = sat16(l_shr(l_shl(v, 1), 8));
      const int32_t tv = sv < 768 ? 0 : sv - 768;
      l = log2(sat16(tv + 256));
      const int32_t dgain = sat32(int64_t{l_shl(q15(int64_t{l.e} * 32768 + l.f, 24660), 2)} - 789132);
      int32_t g = dgain + base;
      // The extra cut grows with the square of the distance from band 18: 1000 takes 3.7 dB off
      // band 29.
      if (i > 18) g -= (i - 18) * (i - 18) * p_.high_band_atten;
      const int32_t temp = g >= 0 ? 32767 : fn_exp10(l_shl(q15(g, 1638), 11)) >> 16;

      const int32_t z = sqrt_lut(shift(ratio[i], 8)) >> 9;
      const int32_t hh = std::clamp(sat32(int64_t{z} - 40960), 328, 32440);
      const int32_t vv = 32768 - hh;
      // q_ weighs the previous gain against the new one. It drops at once when the ratio rises, so
      // speech onsets open quickly, but recovers by only a third per frame, which smooths the gain
      // in noise.
      q_[i] = vv < q_[i] ? static_cast<int16_t>(vv) : sat16(q15(vv, 10813) + q15(q_[i], 21954));
      if (count_ < 2) {
        out[i] = temp;
      } else {
        out[i] = sat16(((int64_t{q_[i]} * rule_gain_[i] * 2) >> 16) +
                       ((int64_t{32767 - q_[i]} * temp * 2) >> 16));
      }
      // Kept before the smoothing in frame, so the two recursions have separate histories.
      rule_gain_[i] = static_cast<int16_t>(out[i]);
    }
    return out;
  }

 public:  // the state, for the checks to compare
  Params p_;
  int r_, f_, w_, order_, n_, b_;
  int32_t count_ = 0;
  std::vector<int32_t> win_;
  std::vector<int16_t> prev_, tail_;
  int32_t hx1_ = 0, hx2_ = 0, hy1_ = 0, hy2_ = 0;
  std::array<int32_t, 30> exp_{};
  // music detector
  std::array<uint8_t, 40> history_{};
  std::array<int32_t, 64> tonal_prev_pow_{};
  std::array<int16_t, 64> tonal_prev_dev_{}, tonal_smooth_{};
  int32_t theta_ = 0;
  int run_tonal_ = 0, hold_ = 0;
  bool latch_ = false, tonal_init_ = false, peak_ = false;
  // speech probability
  std::array<int32_t, 30> sm_{}, mn_{}, mt_{};
  std::array<std::array<int32_t, 30>, 8> stored_{};
  int sub_frames_ = 0, slot_ = 0;
  std::array<int16_t, 30> prob_{};
  // frame detector
  std::array<int32_t, 24> noise_prof_{}, speech_prof_{};
  // Mean energies of frames classed as speech, as noise and as tonal.
  int32_t es_ = 0, en_ = 0, em_ = 0;
  int16_t music_frames_ = 0, music_hold_ = 0;
  int16_t run_ = 0, stall_ = 0, prev_run_ = 0;
  int band0_ = 0;
  // noise estimate and gains
  int32_t e_long_ = 0, e_now_ = 0, quiet_ = 0;
  std::array<int32_t, 30> noise_{}, avg_{}, t_{};
  std::array<int16_t, 30> rule_gain_{}, out_gain_{}, q_{};
};

}  // namespace anr_ref
