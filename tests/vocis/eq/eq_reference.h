// A plain rendering of the talk equaliser's design and frame steps (block-floating-point
// transforms over the shared FFT's rendering, per-bin gain, band limiter, balance, overlap-add),
// for its bit-exact check; it shares no code with the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/vocis/common/bit_exact.h"
#include "tests/vocis/eq/eq_math_reference.h"
#include "tests/vocis/fft/fft_reference.h"
#include "vocis/eq/src_lib/inc/vocis_eq_fir.h"

namespace eq_ref {

// Must stay ascending, as the balance stops at the first band above its range. The design uses the
// first 20 entries at 8 kHz and all 30 at 16 kHz, so the last one is half the sampling rate (4000
// or 8000).
inline const int kTalkBand[30] = {60,   100,  150,  200,  250,  350,  500,  800,  1200, 1600,
                                  2000, 2400, 2500, 2800, 3100, 3400, 3600, 3800, 3900, 4000,
                                  4500, 5000, 5500, 6000, 6500, 7000, 7300, 7600, 7800, 8000};

// Holds the whole state of one equaliser. frame() takes a block through forward(), the bin gains,
// limiter(), balance(), inverse() and overlap_add(). The spectrum carries a power-of-two exponent
// that the later steps must undo. A redesign made by balance() acts from the next frame on,
// because this frame's bins are already scaled.
struct RefTalkEq {
  vocis_eq_fir_params p;
  int fs, l, h, d, n, order, bins, toggle = 0, bin_width;
  int8_t gain[30];
  std::vector<int16_t> c;
  // Samples carried between frames. pre has h entries and takes d of them, so d may not exceed h,
  // which is an overlap of 5 ms at both rates.
  std::vector<int32_t> pre, qa, qb, tail;  // P, QA, QB, T
  int16_t elapsed = 0, adjusted[2] = {0, 0};
  int64_t sum[2] = {0, 0}, sum_total = 0;
  int32_t floor_power[2], floor_total, upper[2], lower[2];

  explicit RefTalkEq(const vocis_eq_fir_params& q) {
    const bool narrow = q.rate_index == 0;
    fs = narrow ? 8000 : 16000, l = narrow ? 80 : 160, h = l / 2, n = narrow ? 256 : 512;
    order = narrow ? 8 : 9, bins = n / 2 + 1;
    pre.assign(h, 0), qa = qb = pre, tail.assign(l, 0);
    set(q);
  }

  // ---- scalar steps
  static int64_t wrap64(int64_t a, int64_t b) {
    // Adds as unsigned, since signed overflow is undefined; two squares of INT32_MIN sum to 2^63
    // and wrap.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  }
  static int64_t energy(fft_ref::cpx v) {
    return wrap64(int64_t{v.re} * v.re, int64_t{v.im} * v.im);
  }
  static int32_t shift(int32_t v, int s) {  // wrapping left, arithmetic right (capped at 31)
    return s >= 0 ? bit_exact::low32(int64_t{v} << std::min(s, 32)) : v >> std::min(-s, 31);
  }
  static int32_t exp10i(int32_t x) { return record_ref::exp10_q15(x); }
  static int32_t log10(int32_t x, int q) { return record_ref::log10(x, q); }
  // Turns dB into a Q24 power: 1638 is 1/20 in Q15 and 6552 is 4 dB, the same offset the limiter
  // adds to its level. For -16 dB the exponent is 32760, the quotient about 0.1 in Q12, and its
  // square about 0.01.
  static int32_t floor_of(int db) {
    const int32_t v = divide(32768, exp10i(6552 - db * 1638), 12);
    return wrap(int64_t{v} * v);
  }
  // An amplitude percentage as dB in Q11: 35 gives about -9.1 dB, near -18700.
  static int32_t share(int pct) { return 20 * log10(divide(pct, 100, 11), 11); }

  void set(const vocis_eq_fir_params& q) {
    p = q;
    d = p.overlap_ms * (fs == 8000 ? 8 : 16);
    toggle = 0;
    bin_width = divide(fs, n, 6);
    std::copy(p.gain_db, p.gain_db + 30, gain);
    for (int i = 0; i < 2; ++i) {
      floor_power[i] = floor_of(p.balance_floor_db[i]);
      upper[i] = share(p.balance_upper_pct[i]), lower[i] = share(p.balance_lower_pct[i]);
    }
    floor_total = floor_of(p.total_floor_db);
    elapsed = 0, sum[0] = sum[1] = sum_total = 0;
    // Comes last, as it reads the gains copied above.
    design();
  }

  // ---- transforms
  struct Spectrum {
    int e;
    std::vector<fft_ref::cpx> bin;  // 0 .. N/2
  };
  Spectrum forward(const std::vector<int32_t>& x) const {
    int32_t m = 0;
    for (const int32_t v : x) m = std::max(m, bit_exact::abs_sat(v));
    // norm(n) - 30 is -9 for n = 512, so the block is scaled up to leave 9 bits of headroom for
    // the sum of 512 terms. The bins then hold the true values times 2^e.
    const int e = bit_exact::norm(m) + bit_exact::norm(n) - 30;
    std::vector<fft_ref::cpx> z(n);
    for (int i = 0; i < n; ++i) z[i] = {shift(x[i], e), 0};
    z = fft_ref::transform(z, order, 0, false);
    z.resize(bins);
    return {e, z};
  }
  std::vector<int32_t> inverse(const std::vector<fft_ref::cpx>& x, int b) const {
    int32_t m = 0;
    for (const auto& v : x) m = std::max({m, bit_exact::abs_sat(v.re), bit_exact::abs_sat(v.im)});
    const int t = bit_exact::norm(m) + bit_exact::norm(n) - 30;
    std::vector<fft_ref::cpx> z(n);
    for (int k = 0; k < bins; ++k) z[k] = {shift(x[k].re, t), shift(x[k].im, t)};
    // Rebuilds the upper half as conjugates, which makes the output real; bins 0 and n / 2 have no
    // partner.
    for (int k = 1; k < n / 2; ++k) z[n - k] = {z[k].re, wrap(-int64_t{z[k].im})};
    z = fft_ref::transform(z, order, 0, true);
    std::vector<int32_t> y(n);
    // The shift back saturates where it goes left, as the library's does: a left shift that
    // overflowed would flip the block's sign.
    const int s = 5 - t - b;
    // Undoes both exponents but keeps 5 fraction bits, which overlap_add() shifts out after
    // summing.
    for (int i = 0; i < n; ++i)
      y[i] = s >= 0 ? bit_exact::sat32(int64_t{z[i].re} << std::min(s, 32)) : z[i].re >> std::min(-s, 31);
    return y;
  }

  // The bin gain is the power of the taps' spectrum, so it is real and adds no phase. Divisor 40
  // gives the taps half the dB gain, and squaring restores it. A flat 0 dB setting gives one tap
  // of 65536, whose power 2^32 shifted by 22 is 1024, or 1.0 in Q10.
  void design() {
    const std::vector<int32_t> taps =
        fir_taps(kTalkBand, gain, fs == 8000 ? 20 : 30, p.global_gain_db, 40, fs, h,
                 fs == 8000 ? 536871u : 268435u, 30);
    std::vector<int32_t> x(n, 0);
    std::copy(taps.begin(), taps.end(), x.begin());
    const Spectrum s = forward(x);
    c.resize(bins);
    for (int k = 0; k < bins; ++k) {
      const int64_t power = energy(s.bin[k]);
      // Stored as int16 with saturation: a gain the balance drove past the checked range must
      // not wrap to a negative bin gain (the library's choice).
      c[k] = bit_exact::sat16(power >> (22 + 2 * s.e));
    }
  }

  // ---- frame steps
  int edge(int v) const { return std::max(0, divide(v * 6400, bin_width, 0)); }
  // Mean power over bins k0 to k1, both included. The bins carry a factor 2^a, so their energy
  // carries 2^(2a), which the shift removes.
  int32_t power(const std::vector<fft_ref::cpx>& x, int k0, int k1, int a) const {
    int64_t e = 0;
    for (int k = k0; k <= k1; ++k) e = wrap64(e, energy(x[k]));
    const int s = 13 + 2 * a;
    int32_t v;
    if (s >= 0) {
      v = bit_exact::sat32(e >> std::min(s, 63));
    } else {
      const int k = -s;
      // Tests for overflow before multiplying, so the 64-bit product stays in range; an overflow
      // saturates by the sign of e.
      const bool over = k >= 63 ? e != 0 : (e > (INT64_MAX >> k) || e < (INT64_MIN >> k));
      v = over ? (e > 0 ? INT32_MAX : INT32_MIN) : bit_exact::sat32(e * (int64_t{1} << k));
    }
    return divide(v, 2 * l, 0);
  }
  static void scale(std::vector<fft_ref::cpx>& x, int k0, int k1, int32_t g) {
    for (int k = k0; k <= k1; ++k)
      x[k] = {wrap((int64_t{x[k].re} * g) >> 15), wrap((int64_t{x[k].im} * g) >> 15)};
  }

  void limiter(std::vector<fft_ref::cpx>& x, int a) const {
    for (int i = 0; i < 2; ++i) {
      const int thr = p.limit_threshold_db[i];
      if (p.limit_band_low[i] >= p.limit_band_high[i] || thr >= 0) continue;
      // Band edges are in units of 100 Hz: 20 becomes 128000 / 1999, bin 64.
      const int k0 = edge(p.limit_band_low[i]), k1 = edge(p.limit_band_high[i]);
      // Works in Q11 dB, takes off half a dB and floors to whole dB. The second range is measured
      // after the first has been scaled, which matters where they overlap.
      const int level = ((10 * log10(power(x, k0, k1, a), 24) - 1024) >> 11) + 4;
      // The gain is 10^(-(level - thr) / 20) in Q15: 10 dB over the threshold gives about 0.316.
      if (level > thr)
        scale(x, k0, k1, bit_exact::sat16(divide(32768, exp10i((level - thr) * 1638), 15)));
    }
  }

  void balance(const std::vector<fft_ref::cpx>& x, int a) {
    int32_t pw[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (p.balance_band_low[i] >= p.balance_band_high[i] || p.balance_floor_db[i] >= 0) continue;
      pw[i] = power(x, edge(p.balance_band_low[i]), edge(p.balance_band_high[i]), a);
      // A range under its floor ends the whole step: nothing is summed, no time is counted and no
      // decision is made.
      if (pw[i] < floor_power[i]) return;
    }
    const int32_t total = power(x, 0, bins - 1, a);
    if (total > floor_total) {
      sum[0] += pw[0], sum[1] += pw[1], sum_total += total;
      // A frame is 10 ms at both rates.
      elapsed = static_cast<int16_t>(elapsed + 10);
    }
    if (elapsed < p.balance_period_ms) return;
    const int32_t xt = wrap(sum_total >> 9);
    if (xt > 0) {
      const int32_t lt = 10 * log10(xt, 15);
      bool changed = false;
      for (int i = 0; i < 2; ++i) {
        const int32_t y = wrap(sum[i] >> 9);
        if (y <= 0) continue;
        // A difference of logarithms, so the scale shared by both sums cancels and leaves the
        // range's share in Q11 dB.
        const int32_t r = 10 * log10(y, 15) - lt;
        const int32_t g = r > upper[i] ? upper[i] - r : r < lower[i] ? lower[i] - r : 0;
        // The arithmetic shift floors: 3.5 dB over the limit gives -4, but 3.5 dB under gives 3.
        int32_t step = static_cast<int16_t>(g) >> 11;
        if (const int m = p.balance_max_adjust_db[i]; m > 0) {
          // Limits the running total, not the single step: with m = 6, a total of -4 and a step of
          // -4 end at -6, and the step shrinks to -2.
          const int32_t clamped = std::clamp(adjusted[i] + step, -m, m);
          step = clamped - adjusted[i], adjusted[i] = static_cast<int16_t>(clamped);
        }
        if (step == 0) continue;
        changed = true;
        const int lo = p.balance_band_low[i] * 100, hi = p.balance_band_high[i] * 100;
        // The gains move with saturation, not in 8-bit arithmetic: an unlimited balance must
        // not wrap a gain round (the library's choice).
        for (int k = 0; k < 30 && kTalkBand[k] <= hi; ++k)
          if (kTalkBand[k] >= lo) gain[k] = static_cast<int8_t>(std::clamp(gain[k] + step, -128, 127));
      }
      // One design covers the changes of both ranges.
      if (changed) design();
    }
    elapsed = 0, sum[0] = sum[1] = sum_total = 0;
  }

  std::vector<int32_t> overlap_add(const std::vector<int32_t>& y, int s) {
    // qa and qb alternate, so the half frame stored here is read two frames later, just before it
    // is overwritten.
    std::vector<int32_t>& q = toggle == 0 ? qa : qb;
    toggle ^= 1;
    std::vector<int32_t> out(l);
    const auto add = [](int64_t u, int64_t v) { return wrap(u + v); };
    // Filter output ahead of the block wraps round to the end of y; those d samples complete the
    // ones held back in pre, which makes the output d samples late.
    for (int m = 0; m < d; ++m) out[m] = add(pre[m], y[n - d + m]) >> s;
    for (int j = 0; j < h; ++j) out[d + j] = add(add(q[j], tail[j]), y[j]) >> s;
    for (int j = h; j < l - d; ++j) out[d + j] = add(tail[j], y[j]) >> s;
    // Must run before tail is overwritten, since it needs the previous block's carry.
    for (int m = 0; m < d; ++m) pre[m] = add(tail[l - d + m], y[l - d + m]);
    for (int j = 0; j < l; ++j) tail[j] = y[l + j];
    for (int j = 0; j < h; ++j) q[j] = y[2 * l + j];
    return out;
  }

  // One frame: 2L wide input values, L output values.
  std::vector<int32_t> frame(const int32_t* in, int mode) {
    std::vector<int32_t> x(n, 0);
    std::copy(in, in + 2 * l, x.begin());
    if (mode == 0) return overlap_add(x, 0);
    Spectrum s = forward(x);
    for (int k = 0; k < bins; ++k) scale(s.bin, k, k, c[k]);
    limiter(s.bin, s.e - 5);
    if (p.balance_period_ms > 0) balance(s.bin, s.e - 5);
    // The gains are Q10 but scale() shifts by 15, so the bins lose 2^5; the exponent e - 5
    // accounts for it.
    return overlap_add(inverse(s.bin, s.e - 5), 5);
  }
};

}  // namespace eq_ref
