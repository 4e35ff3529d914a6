/*
 * Models a block-based echo canceller in plain scalar arithmetic, spelling out where values round,
 * saturate or wrap, since results depend on it. Canceller::apply regroups frames of 80 or 160
 * samples into blocks of 64 or 128 and hands each to block_step. There linear_stage subtracts an
 * adaptive filter's echo estimate, and suppress then scales the remaining spectrum with gains
 * drawn from coherences, levels and a noise floor. The two stages share the delay index, the error
 * and echo blocks and the far-end histories, which block_step ages after both have run. Numbers of
 * wide range travel as Scaled, a mantissa m with the value m * 2^-q.
 */
#include "tests/vocis/aec/aec_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vocis/aec/src_lib/src/common/aec_nlp.h"

namespace vocis::aec::reference {
namespace {

// ---- scalar operators

int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
int16_t sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }
// Keeps the low 32 bits: 2^31 becomes INT32_MIN.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Bits below the sign bit that equal it: 31 for 0 and for -1.
int sign_bits(int32_t v) {
  // 1 has 30 such bits and INT32_MIN has none. This is the left shift a value can take without
  // losing its sign.
  int n = 0;
  while (n < 31 && ((v >> (30 - n)) & 1) == ((v >> 31) & 1)) ++n;
  return n;
}

// v * 2^n, modulo 2^32.
int32_t shl_wrap(int32_t v, int n) {
  // From 32 places on, no bit of v is left in the low word. Below that the 64-bit product stays
  // within 2^62. A negative n is not allowed here; shift_wrap sorts that case out.
  if (n >= 32) return 0;
  return wrap32(static_cast<int64_t>(v) * (int64_t{1} << n));
}
// floor(v / 2^n).
int32_t asr(int32_t v, int n) { return n <= 0 ? v : n >= 31 ? (v < 0 ? -1 : 0) : v >> n; }
int32_t shift_wrap(int32_t v, int n) { return n >= 0 ? shl_wrap(v, n) : asr(v, -n); }
// v * 2^n clamped; a negative n divides with floor.
int32_t shift_sat(int32_t v, int n) {
  // Floor means that a negative value never reaches 0: -1 stays -1 for any right shift.
  if (n < 0) return asr(v, -n);
  // Zero has to leave before the large shifts, where the sign test would turn it into INT32_MIN.
  if (v == 0) return 0;
  if (n >= 32) return v > 0 ? INT32_MAX : INT32_MIN;
  return sat32(static_cast<int64_t>(v) * (int64_t{1} << n));
}
int64_t shl_sat64(int64_t v, int n) {
  // A count of zero or less returns v unchanged rather than shifting right; callers with negative
  // counts shift for themselves.
  if (n <= 0 || v == 0) return v;
  // The limit is shifted down instead of v up, so the test itself cannot overflow.
  if (n >= 63 || v > (INT64_MAX >> n) || v < (INT64_MIN >> n)) return v > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(static_cast<uint64_t>(v) << n);
}
// floor((v + 2^(n-1)) / 2^n), clamped to 32 bits: floor(v / 2^n) plus the bit below.
int32_t round_shr(int64_t v, int n) { return sat32((v >> n) + ((v >> (n - 1)) & 1)); }
// Negating INT32_MIN gives INT32_MAX.
int32_t neg_sat(int32_t v) { return sat32(-static_cast<int64_t>(v)); }
// Truncation toward zero, clamped; NaN gives 0.
int32_t to_int(double v) {
  if (std::isnan(v)) return 0;
  // Converting an out-of-range floating value to an integer is undefined in C++, so both ends are
  // caught before the cast.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}
// The float form rounds the mantissa to 24 significant bits, the double form is exact. Which one a
// caller picks is part of the result.
float value_f(Scaled v) { return std::ldexp(static_cast<float>(v.m), -v.q); }
double value_d(Scaled v) { return std::ldexp(static_cast<double>(v.m), -v.q); }

// The ITU-T G.729 Log2 table, as the standard prints it.
constexpr int16_t kLog2Table[33] = {0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549,
                                    11716, 12855, 13967, 15054, 16117, 17156, 18172, 19167, 20142,
                                    21097, 22033, 22951, 23852, 24735, 25603, 26455, 27291, 28113,
                                    28922, 29716, 30497, 31266, 32023, 32767};

// G.729 Log2: x = 2^(e + f / 32768).
void log2_of(int32_t x, int16_t& e, int16_t& f) {
  // Zero and negative input answer 0 and 0, the same as x = 1. A caller for whom that matters
  // tests first, as power_step does.
  if (x <= 0) {
    e = f = 0;
    return;
  }
  const int c = sign_bits(x);
  const int32_t z = x << c;
  e = static_cast<int16_t>(30 - c);
  // z lies in [2^30, 2^31), so i runs from 0 to 31 and i + 1 stays in the table; the next 15 bits
  // interpolate between the two entries. For x = 3: c = 29, e = 1, i = 16, a = 0 and f = 19167,
  // that is 1.58493.
  const int i = (z >> 25) - 32;
  const int32_t a = (z >> 10) & 0x7FFF;
  const int64_t l = int64_t{kLog2Table[i]} * 65536 - 2 * int64_t{kLog2Table[i] - kLog2Table[i + 1]} * a;
  f = static_cast<int16_t>(sat32(l) >> 16);
}

// ln(x / 32768) in Q15.
int32_t ln_of(int32_t x) {
  int16_t e, f;
  log2_of(x, e, f);
  // Subtracting 15 in Q15 divides by 32768, and 22712 / 32768 converts log2 to ln. For x = 16384
  // the difference is -32768 and the result -22712, about -0.693.
  const int32_t l = sat32(int64_t{sat32(sat32(int64_t{e} * 32768) + int64_t{f})} - 15 * 32768);
  return sat32(2 * ((int64_t{l} * 22712) >> 16));
}

// ---- the complex FFT: self-sorting decimation in time, rounding as the transform defines it

struct Cpx {
  int32_t re, im;
};

struct Fft {
  int n, order;
  // A radix-4 stage reads index q * k * n / (4 * size) with q at most 3 and k below size, so 3n/4
  // entries are enough.
  std::array<Cpx, 3 * kMaxN / 4> tw;  // -W_N^j
  explicit Fft(int log2n) : n(1 << log2n), order(log2n) {
    for (int j = 0; j < 3 * n / 4; ++j) {
      const double a = 2.0 * M_PI * j / n;
      const auto q31 = [](double v) {
        // Q31 cannot hold +1.0: at j = n/2 the negated cosine is clamped to 2147483647.
        return static_cast<int32_t>(std::clamp(std::llround(v * 2147483648.0), -2147483648LL, 2147483647LL));
      };
      // With the sign turned, the trivial factor W^0 = 1 is stored as -1.0, which Q31 holds
      // exactly.
      tw[j] = {q31(-std::cos(a)), q31(std::sin(a))};
    }
  }
};

// One level of a butterfly: a sum (or a difference, with b negated) halved with floor when
// scaled, wrapped to 32 bits when not.
int32_t level(int64_t a, int64_t b, bool scaled) { return scaled ? static_cast<int32_t>((a + b) >> 1) : wrap32(a + b); }
// The unscaled form wraps, so the caller has to keep enough headroom; the halved form fits 32 bits
// for any input.
Cpx add(Cpx a, Cpx b, bool s) { return {level(a.re, b.re, s), level(a.im, b.im, s)}; }
Cpx sub(Cpx a, Cpx b, bool s) { return {level(a.re, -int64_t{b.re}, s), level(a.im, -int64_t{b.im}, s)}; }
// a - i b and a + i b.
Cpx sub_i(Cpx a, Cpx b, bool s) { return {level(a.re, b.im, s), level(a.im, -int64_t{b.re}, s)}; }
Cpx add_i(Cpx a, Cpx b, bool s) { return {level(a.re, -int64_t{b.im}, s), level(a.im, b.re, s)}; }

// Rounds half up and wraps rather than clamps: INT32_MIN times the stored -1.0 is 2^31, which
// comes back as INT32_MIN.
int32_t twiddle_round(int64_t v) { return wrap32((v + (int64_t{1} << 30)) >> 31); }

// The product of x with the stored twiddle -W (or with its conjugate): -(W x), rounded.
Cpx twiddled(Cpx x, Cpx t, bool inverse) {
  const int64_t a = x.re, b = x.im, c = t.re, d = t.im;
  if (inverse) return {twiddle_round(c * a + d * b), twiddle_round(c * b - d * a)};
  return {twiddle_round(c * a - d * b), twiddle_round(c * b + d * a)};
}

// x times the square root of one half in Q31, rounded: 1000 gives 707.
int32_t root_half(int32_t x) { return sat32((2 * int64_t{x} * 0x5A82799A + (int64_t{1} << 31)) >> 32); }

// out[p] of the forward butterfly goes to (r - p) mod r in the inverse.
int slot(int p, int r, bool inverse) { return inverse ? (r - p) % r : p; }

void radix8_first(const Cpx* in, Cpx* out, int n, bool scaled, bool inverse) {
  const int g8 = n / 8;
  for (int g = 0; g < g8; ++g) {
    Cpx x[8];
    for (int q = 0; q < 8; ++q) x[q] = in[g + q * g8];
    // Sums of opposite inputs feed the even outputs, differences feed the odd ones.
    Cpx s[4], a[4];
    for (int q = 0; q < 4; ++q) s[q] = add(x[q], x[q + 4], scaled), a[q] = sub(x[q], x[q + 4], scaled);
    const Cpx e0 = add(s[0], s[2], scaled), e1 = sub(s[0], s[2], scaled);
    const Cpx e2 = add(s[1], s[3], scaled), e3 = sub(s[1], s[3], scaled);
    const Cpx o0 = sub_i(a[0], a[2], scaled), o1 = add_i(a[0], a[2], scaled);
    const Cpx b = sub_i(a[1], a[3], scaled), b2 = add_i(a[1], a[3], scaled);
    // rb is b times W_8, that is (1 - i) / sqrt(2), and rb2 is b2 times -W_8^3 = (1 + i) /
    // sqrt(2); the sign left out there is why y[3] subtracts rb2. Each part is rounded before the
    // two are added, so folding the additions into one product would change low bits.
    const Cpx rb = {wrap32(int64_t{root_half(b.re)} + root_half(b.im)),
                    wrap32(int64_t{root_half(b.im)} - root_half(b.re))};
    const Cpx rb2 = {wrap32(int64_t{root_half(b2.re)} - root_half(b2.im)),
                     wrap32(int64_t{root_half(b2.re)} + root_half(b2.im))};
    Cpx y[8];
    y[0] = add(e0, e2, scaled), y[4] = sub(e0, e2, scaled);
    y[2] = sub_i(e1, e3, scaled), y[6] = add_i(e1, e3, scaled);
    y[1] = add(o0, rb, scaled), y[5] = sub(o0, rb, scaled);
    y[3] = sub(o1, rb2, scaled), y[7] = add(o1, rb2, scaled);
    // In the inverse, outputs 1 and 7, 2 and 6, 3 and 5 change places while 0 and 4 stay. That
    // turns the forward kernel into its conjugate without a second butterfly.
    for (int p = 0; p < 8; ++p) out[slot(p, 8, inverse) * g8 + g] = y[p];
  }
}

// A radix-4 stage over G sub-transforms of size S. The first stage (S = 1) combines the inputs
// as they are; a later one works with the negated products -W x that the stored twiddles give,
// so its butterflies subtract them where W x would be added, and halve those negated sums.
void radix4(const Fft& f, const Cpx* in, Cpx* out, int size, bool scaled, bool inverse) {
  // With n = 256 and size = 4, inputs of one sub-transform lie 64 apart and the four legs 16
  // apart. Results go to places spread by size, which leaves the bins in natural order at the end,
  // so in and out must be different buffers.
  const int g_in = f.n / size, g_out = g_in / 4;
  for (int g = 0; g < g_out; ++g)
    for (int k = 0; k < size; ++k) {
      Cpx v[4];
      for (int q = 0; q < 4; ++q) v[q] = in[k * g_in + g + q * g_out];
      Cpx y[4];
      if (size == 1) {
        const Cpx a = add(v[0], v[2], scaled), b = sub(v[0], v[2], scaled);
        const Cpx c = add(v[1], v[3], scaled), d = sub(v[1], v[3], scaled);
        y[0] = add(a, c, scaled), y[2] = sub(a, c, scaled);
        y[1] = sub_i(b, d, scaled), y[3] = add_i(b, d, scaled);
      } else {
        // The largest index for n = 256 and size = 4 is 3 * 3 * 16 = 144, within the 192 entries.
        for (int q = 1; q < 4; ++q) v[q] = twiddled(v[q], f.tw[q * k * f.n / (4 * size)], inverse);
        const Cpx a = sub(v[0], v[2], scaled), b = add(v[0], v[2], scaled);
        // Negating first matters for halved values: -3 >> 1 is -2, but -(3 >> 1) is -1.
        const Cpx nc = add(v[1], v[3], scaled), nd = sub(v[1], v[3], scaled);  // -c, -d
        y[0] = sub(a, nc, scaled), y[2] = add(a, nc, scaled);
        y[1] = add_i(b, nd, scaled), y[3] = sub_i(b, nd, scaled);
      }
      for (int p = 0; p < 4; ++p) out[(k + slot(p, 4, inverse) * size) * g_out + g] = y[p];
    }
}

// Forward unscaled, or inverse with 1/N (every stage halving), for orders 7 and 8.
void transform(const Fft& f, const Cpx* in, Cpx* out, bool inverse) {
  // The input is copied before any stage runs, so in and out may be the same array.
  std::array<Cpx, kMaxN> a, b;
  std::copy(in, in + f.n, a.begin());
  int size;
  // 128 = 8 * 4 * 4 needs one radix-8 stage, 256 = 4 * 4 * 4 * 4 needs none. A radix-8 stage
  // halves three times and a radix-4 stage twice, which makes the inverse's 1/N.
  if (f.order % 2 == 1) {
    radix8_first(a.data(), b.data(), f.n, inverse, inverse);
    size = 8;
  } else {
    radix4(f, a.data(), b.data(), 1, inverse, inverse);
    size = 4;
  }
  while (size < f.n) {
    // The last stage's output becomes the next one's input, so after the loop the result is in b.
    std::swap(a, b);
    radix4(f, a.data(), b.data(), size, inverse, inverse);
    size *= 4;
  }
  std::copy(b.begin(), b.begin() + f.n, out);
}

// N real samples to bins 0 .. N/2 (N + 2 words).
void real_fft(const Fft& f, int32_t* buf) {
  std::array<Cpx, kMaxN> in{}, out;
  // The samples go through a full complex transform with zero imaginary parts. buf has to hold two
  // words more than it supplies.
  for (int k = 0; k < f.n; ++k) in[k] = {buf[k], 0};
  transform(f, in.data(), out.data(), false);
  for (int k = 0; k <= f.n / 2; ++k) buf[2 * k] = out[k].re, buf[2 * k + 1] = out[k].im;
}
// Bins 0 .. N/2 back to N real samples.
void real_ifft(const Fft& f, int32_t* buf) {
  std::array<Cpx, kMaxN> in{}, out;
  for (int k = 0; k <= f.n / 2; ++k) in[k] = {buf[2 * k], buf[2 * k + 1]};
  // The upper bins are rebuilt as conjugates of the lower ones. Negation saturates, since the
  // negative of INT32_MIN has no 32-bit form.
  for (int k = 1; k < f.n / 2; ++k) in[f.n - k] = {in[k].re, neg_sat(in[k].im)};
  transform(f, in.data(), out.data(), true);
  // Words N and N + 1 are not written and still hold the last bin.
  for (int k = 0; k < f.n; ++k) buf[k] = out[k].re;
}

const Fft& fft_of_order(int order) {
  // Both tables are built once, on first use, and shared by all cancellers.
  static const Fft f7(7), f8(8);
  return order == 7 ? f7 : f8;
}

// ---- spectrum helpers

// Shifts words 0..n-1 left by h - spare (right when negative), h their least sign-bit count.
int normalise(int32_t* v, int spare, int n) {
  int h = 31;
  for (int i = 0; i < n; ++i) h = std::min(h, sign_bits(v[i]));
  for (int i = 0; i < n; ++i) v[i] = shift_wrap(v[i], h - spare);
  // This is the headroom found, not the shift made: callers subtract spare to keep track of the
  // exponent. A vector of zeros returns 31.
  return h;
}

Scaled renormalised(int32_t m, int32_t q) {
  // The value is unchanged: 1000 with exponent 4 becomes 1000 * 2^21 with exponent 25. Zero stays
  // zero and its exponent grows by 31.
  const int c = sign_bits(m);
  return {shl_wrap(m, c), q + c};
}

// |x|^2 of one bin from its parts scaled by their common headroom, in single precision.
int32_t power_mantissa(int32_t re, int32_t im, int& h) {
  // The power equals the result times 2^(32 - 2h). For 3 + 4i, h is 28, the result is 25 * 2^24,
  // and 2^-24 times that is 25.
  h = std::min(sign_bits(re), sign_bits(im));
  const auto r = static_cast<float>(shl_wrap(re, h));
  const auto i = static_cast<float>(shl_wrap(im, h));
  return to_int((r * r + i * i) * 0x1p-32f);
}
Scaled energy(const int32_t* x, int k, int s) {
  int h;
  const int32_t p = power_mantissa(x[2 * k], x[2 * k + 1], h);
  const Scaled e = renormalised(p, 2 * h + 2 * s - 32);
  return {e.m, sat16(e.q)};
}

// alpha * old + (32767 - alpha) * new, at the smaller exponent.
void smooth(Scaled& acc, Scaled in, int16_t alpha) {
  // Each weighted part is rounded on its own and then cut with floor while aligning; changing this
  // order would change low bits.
  int32_t old_part = round_shr(int64_t{acc.m} * alpha, 15);
  int32_t new_part = round_shr(int64_t{in.m} * (32767 - alpha), 15);
  // A stored zero takes part in this choice as well, so its exponent decides how many bits of the
  // new value survive.
  const int32_t q = std::min(acc.q, in.q);
  old_part = asr(old_part, acc.q - q);
  new_part = asr(new_part, in.q - q);
  const Scaled r = renormalised(sat32(int64_t{old_part} + new_part), q);
  acc = {r.m, sat16(r.q)};
}

// One component of a * conj(b), shifted by the headroom of its factors before rounding.
Scaled conj_component(int64_t sum, int shift, int s) {
  // The caller's shift is the smaller headroom of the two products in the sum. Each then stays
  // within 2^62, so their sum just fills 64 bits before the upper half is kept.
  return {round_shr(shl_sat64(sum, shift), 32), shift + 2 * s - 32};
}

int16_t mean(const Gains& v, int from, int to) {
  // An empty or reversed range has the mean 0, which also keeps the division defined.
  if (to <= from) return 0;
  int32_t sum = 0;
  for (int k = from; k < to; ++k) sum = sat32(int64_t{sum} + v[k]);
  return sat16(sum / (to - from));
}

// Raises a Q15 gain to the power od / 512. A gain of 16384 with od = 1024 gives x = 32768, y =
// 512, i = 2 and j = 0, hence 32767 >> 2 = 8191, a quarter.
int16_t power_step(int16_t gain, int16_t od, const std::array<int16_t, 101>& pow2) {
  // A gain of 0 stays 0: the library answers it before the logarithm, whose (0, 0) would
  // otherwise read as 1.0 for a small over-drive.
  if (gain <= 0) return 0;
  int16_t e, f;
  log2_of(gain, e, f);
  const int32_t x = sat32(15 * 32768 - (int64_t{e} * 32768 + f));
  const auto y = static_cast<int32_t>((int64_t{x} * od) >> 16);
  const int i = y >> 8;
  // The 8 fraction bits become hundredths for the table; 255 maps to 99.
  const int j = ((y & 255) * 100) >> 8;
  return i > 14 ? 0 : static_cast<int16_t>(pow2[j] >> i);
}

}  // namespace

Canceller::Canceller(const vocis_aec_params& p) : p_(p) {
  const bool wide = p.rate_index != 0;
  b_ = wide ? 128 : 64;
  n_ = 2 * b_;
  h_ = b_;
  s_ = wide ? 7 : 8;
  order_ = wide ? 8 : 7;
  rate_factor_ = wide ? 2 : 1;
  frame_ = wide ? 160 : 80;
  first_ = p.first_partition;
  // Counting j down leaves the first band whose edge lies above k; bins above all six edges take
  // the seventh gain.
  for (int k = 0; k <= h_; ++k) {
    int band = 6;
    for (int j = 5; j >= 0; --j)
      if (k < p.erl_band[j]) band = j;
    // The gain is 4 * 2^erl and is later divided by 32768, so an erl entry of 13 stands for a
    // factor of 1.
    erl_gain_[k] = shift_sat(4, p.erl[band]);
  }
  // The sine window is applied before analysis and again in synthesis. With half-overlapping
  // blocks the two squares are sin^2 + cos^2 = 1, so an unchanged spectrum comes back at its own
  // level.
  for (int i = 0; i < n_; ++i) window_[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(M_PI * i / n_)));
  for (int i = 1; i <= h_; ++i) {
    // Rises from 0.1 (3277) at bin 1 to 0.4 (13107) at bin h_, in Q15.
    weight_[i] = static_cast<int16_t>(std::lround(32768.0 * (0.1 + 0.3 * std::sqrt((i - 1.0) / (h_ - 1.0)))));
  }
  // Rises from 1.0 to 2.0 in Q14; the last value, 32768, is clamped to 32767 to fit 16 bits.
  for (int i = 0; i <= h_; ++i)
    od_curve_[i] = static_cast<int16_t>(std::min(32767L, std::lround(16384.0 * (1.0 + std::sqrt(double(i) / h_)))));
  for (int i = 0; i <= 100; ++i) pow2_[i] = static_cast<int16_t>(std::lround(32767.0 * std::exp2(-i / 100.0)));
  // The mantissas stay zero while the exponent is 5. The first smoothing aligns new values to it
  // if theirs is larger.
  for (int k = 0; k < kMaxBins; ++k) see_[k].q = sdd_[k].q = sxx_s_[k].q = 5;
}

// Four frames carry five blocks: 4 * 80 = 5 * 64 samples, or twice that. Phases 0 to 2 run one
// block and phase 3 runs two, and the output lags the input by one frame.
void Canceller::apply(const int16_t* near, const int16_t* far, int16_t* out) {
  int32_t near_peak = 0;
  for (int i = 0; i < frame_; ++i) near_peak = std::max(near_peak, std::abs(int32_t{near[i]}));
  // (F, G, I, J, L, M) of the phase, in samples: F = 16 phase (at 8 kHz), G = B - F, ...
  const int step = frame_ - b_;  // 16 or 32
  // At 8 kHz phase 1 holds 16 old samples, takes 48 new ones and keeps 32; its output joins 64
  // held samples with the first 16 of the new block.
  const int held = phase_ * step, taken = b_ - held, kept = frame_ - taken;
  const int from_hold = frame_ - held, from_block = held;
  int16_t nb[kMaxB], fb[kMaxB], ob[kMaxB];
  std::copy(near_hold_.begin(), near_hold_.begin() + held, nb);
  std::copy(near, near + taken, nb + held);
  std::copy(far_hold_.begin(), far_hold_.begin() + held, fb);
  std::copy(far, far + taken, fb + held);
  std::copy(near + taken, near + taken + kept, near_hold_.begin());
  std::copy(far + taken, far + taken + kept, far_hold_.begin());
  block_step(nb, fb, ob);
  std::copy(out_hold_.begin(), out_hold_.begin() + from_hold, out);
  std::copy(ob, ob + from_block, out + from_hold);
  std::copy(ob + from_block, ob + b_, out_hold_.begin());
  // No output frame louder than the microphone frame it carries: one that is, is scaled to
  // the microphone frame's peak.
  int32_t out_peak = 0;
  for (int i = 0; i < frame_; ++i) out_peak = std::max(out_peak, std::abs(int32_t{out[i]}));
  // The output is one frame late, so it is held against the previous frame's peak.
  if (out_peak > prev_near_peak_) {
    ++bounded_;
    // The product stays within 2^30. A silent previous frame has the peak 0 and silences the
    // output.
    for (int i = 0; i < frame_; ++i) out[i] = static_cast<int16_t>(out[i] * prev_near_peak_ / out_peak);
  }
  prev_near_peak_ = near_peak;
  if (phase_ == 3) {
    // near and far are read again here, after out has been written, so out must not overlap either
    // of them.
    block_step(near + step, far + step, ob);
    // Behind the 16 or 32 samples left from the first block, this fills the hold to a whole frame,
    // which phase 0 then plays out.
    std::copy(ob, ob + b_, out_hold_.begin() + step);
  }
  phase_ = (phase_ + 1) % 4;
}

void Canceller::block_step(const int16_t* near, const int16_t* far, int16_t* out) {
  linear_stage(near, far);
  suppress(out);
  // linear_stage fills row 0 of far_hist_ and suppress row 0 of far_win_hist_, so ageing waits for
  // both. Rows move from the end so that none is overwritten before it is copied. Rows 0 to 6
  // cover the six partitions when first_ is 0 or 1.
  for (int row = 6; row > 0; --row) far_hist_[row] = far_hist_[row - 1], far_win_hist_[row] = far_win_hist_[row - 1];
  // The newer half becomes the older half of the next block's window.
  std::copy(far_time_.begin() + b_, far_time_.begin() + 2 * b_, far_time_.begin());
  std::copy(near_time_.begin() + b_, near_time_.begin() + 2 * b_, near_time_.begin());
}

int16_t Canceller::level_of(const int16_t* x) const {
  int64_t sum = 0;
  for (int k = 0; k < b_; ++k) sum += int32_t{x[k]} * x[k];
  // 128 full-scale squares add up to 2^37, so after the shift the sum is at most 2^29 and fits.
  const auto v = static_cast<int32_t>(static_cast<uint32_t>(sum >> 8));
  int16_t e, f;
  log2_of(v, e, f);
  // Each doubling of the energy adds about 617. Silence has the logarithm 0 and ends at -559 + 977
  // = 418.
  const int32_t l = sat32(int64_t{617} * e + ((617 * int32_t{f}) >> 15) - 559);
  const auto level = static_cast<int16_t>(static_cast<int16_t>(l) + 977);
  return std::max<int16_t>(level, 0);
}

// 16-bit arithmetic throughout: sums wrap as 16-bit registers would.
void Canceller::vad(Vad& v, int16_t level) const {
  // The share of the gap by which the floor rises: half during the first blocks, 16 / 32768 later.
  // Long activity speeds it up, from 63 at 129 active blocks to 511 at 320, so a lasting rise of
  // the background is learned.
  int16_t rise = 16;
  if (noise_blocks_ <= 50)
    rise = 0x4000;
  else if (v.active > 128)
    rise = static_cast<int16_t>(0x7FFF >> std::max(6, 11 - (v.active >> 6)));
  // Both distances use the old floor and peak; the decision further down uses the updated ones.
  const auto df = static_cast<int16_t>(level - v.floor);
  const auto dp = static_cast<int16_t>(level - v.peak);
  // A gap from 0 to 615 leaves the floor alone. Downward it closes nine tenths of the gap at once;
  // the peak does the opposite, rising by 0.7 and falling by half when it is far above the level.
  if (df >= 616) v.floor = static_cast<int16_t>(v.floor + ((df * rise) >> 15));
  if (df < 0) v.floor = static_cast<int16_t>(v.floor + ((df * 29490) >> 15));
  if (dp > 0) v.peak = static_cast<int16_t>(v.peak + ((dp * 22938) >> 15));
  if (dp <= -2461) v.peak = static_cast<int16_t>(v.peak + ((dp * 16384) >> 15));
  const bool voice = static_cast<int16_t>(v.peak - v.floor) > 1640 &&
                     static_cast<int16_t>(level - v.floor) >= 616 && level >= 7405;
  if (voice) {
    v.active = static_cast<int16_t>(v.active + 1);
    v.inactive = 0;
  } else {
    v.active = 0;
    v.inactive = static_cast<int16_t>(v.inactive + 1);
  }
  v.flag = voice ? 1 : 0;
}

void Canceller::linear_stage(const int16_t* near, const int16_t* far) {
  const Fft& f = fft_of_order(order_);
  std::copy(far, far + b_, far_time_.begin() + b_);
  std::copy(near, near + b_, near_time_.begin() + b_);
  Spectrum x{};
  // A transform spans the previous and the current block, 2B samples scaled by 2^s_.
  for (int i = 0; i < n_; ++i) x[i] = shift_sat(far_time_[i], s_);
  real_fft(f, x.data());
  for (int k = 0; k <= h_; ++k) {
    int h;
    const int32_t m = power_mantissa(x[2 * k], x[2 * k + 1], h);
    // Takes out the headroom and the input scale, so sxx_ holds the power of the plain samples
    // divided by 2^14 at either rate.
    const int32_t p = shift_sat(m, 2 * (9 - s_) - 2 * h);
    sxx_[k] = to_int((29490.0f * static_cast<float>(sxx_[k]) + 3277.0f * static_cast<float>(p)) * 0x1p-15f);
  }
  const int16_t near_level = level_of(near);
  for (int i = 23; i > 0; --i) far_level_[i] = far_level_[i - 1];
  far_level_[0] = level_of(far);
  vad(vad_near_, near_level);
  // The far level is read back by the delay of the strongest partition, which lines it up with the
  // echo in the microphone.
  vad(vad_far_, far_level_[delay_index_]);
  // Has to be stored before the filter runs, since partition 0 reads this block when first_ is 0.
  far_hist_[0] = x;

  // Filter output: the echo estimate y and the error e.
  Spectrum y{};
  for (int p = first_; p < first_ + 6; ++p)
    for (int k = 0; k <= h_; ++k) {
      const int64_t xr = far_hist_[p][2 * k], xi = far_hist_[p][2 * k + 1];
      const int64_t wr = w_[p][2 * k], wi = w_[p][2 * k + 1];
      // Every partition is rounded and added with saturation in turn, so the order of the
      // partitions belongs to the result.
      y[2 * k] = sat32(int64_t{y[2 * k]} + round_shr(xr * wr - xi * wi, 31));
      y[2 * k + 1] = sat32(int64_t{y[2 * k + 1]} + round_shr(xr * wi + xi * wr, 31));
    }
  // t is the shift really applied; order_ spare bits are left for the inverse transform.
  const int t = normalise(y.data(), order_, n_ + 2) - order_;
  real_ifft(f, y.data());
  int32_t err_time[kMaxN] = {};
  for (int k = 0; k < b_; ++k) {
    // The first half of the inverse is circular wrap-around and is dropped. The shift takes back t
    // and adds the 4 bits between a 2^-31 product and weights held in Q27.
    y_[k] = shift_sat(y[b_ + k], 4 - t);
    e_[k] = sat32(int64_t{shift_sat(near[k], s_)} - y_[k]);
    // The first half of err_time stays zero, as the overlap-save gradient needs.
    err_time[b_ + k] = e_[k];
  }
  update_filter(err_time);

  // Every 10 or 20 blocks the partition with the most energy becomes the delay. The strict
  // comparison keeps the earliest of equals, and a filter of zeros leaves the old delay.
  if (++delay_count_ == 10 * rate_factor_) {
    delay_count_ = 0;
    const int top = rate_factor_ == 1 ? 61 : 113;
    float best = 0.0f;
    for (int p = first_; p < first_ + 6; ++p) {
      float sum = 0.0f;
      for (int k = 1; k <= top; ++k) {
        const auto re = static_cast<float>(w_[p][2 * k]), im = static_cast<float>(w_[p][2 * k + 1]);
        sum += re * re + im * im;
      }
      if (sum > best) best = sum, delay_index_ = p;
    }
  }
}

// A frequency-domain gradient step over the six partitions. It relies on linear_stage having
// refreshed sxx_ and far_hist_[0] for this block.
void Canceller::update_filter(const int32_t* error_time) {
  const Fft& f = fft_of_order(order_);
  Spectrum e{};
  std::copy(error_time, error_time + n_, e.begin());
  real_fft(f, e.data());
  const int words = 2 * (h_ + 1);
  // G = E / (0.75 Sxx + 1), each component with its own exponent.
  std::array<Scaled, 2 * kMaxBins> g{};
  for (int k = 0; k <= h_; ++k) {
    // The added 1 keeps the divisor above zero during far-end silence.
    const int32_t p = sat32(int64_t{sxx_[k] - (sxx_[k] >> 2)} + 1);
    const int32_t inv = to_int(2147483648.0f / static_cast<float>(p));
    const int ni = sign_bits(inv);
    const int32_t mi = shl_wrap(inv, ni);
    for (int c = 0; c < 2; ++c) {
      // A zero component gets 31 bits of headroom and so a large exponent with no meaning; the
      // search for a common exponent skips it.
      const int32_t v = e[2 * k + c];
      const int hv = sign_bits(v);
      g[2 * k + c] = {round_shr(int64_t{shl_wrap(v, hv)} * mi, 32), hv + ni + s_ + 16};
    }
  }
  // The magnitude limit.
  for (int k = 0; k <= h_; ++k) {
    const Scaled re = g[2 * k], im = g[2 * k + 1];
    const int32_t qmin = std::min(re.q, im.q);
    const auto sq = [](int32_t m) {
      const auto v = static_cast<float>(m);
      return to_int(v * v * 0x1p-32f);
    };
    const int32_t pm = sat32(int64_t{asr(sq(re.m), 2 * (re.q - qmin))} + asr(sq(im.m), 2 * (im.q - qmin)));
    const int32_t pq = 2 * qmin - 32;
    // Keeps the root, and with it the division below, away from zero.
    const int32_t a = std::max(pm, 1);
    // An even shift, because the exponent is halved along with the root.
    const int c = sign_bits(a) & ~1;
    const float root = std::sqrt(static_cast<float>(shl_wrap(a, c)));
    // r is the limit divided by the magnitude, and it saturates. A small bin therefore meets the
    // largest r and is halved, since r is divided by 2^32; a larger bin ends at the limit itself.
    const int32_t r = shift_sat(to_int(429.0f * 4194304.0f * 16384.0f / root), ((pq + c) >> 1) - 34);
    for (int i = 0; i < 2; ++i)
      g[2 * k + i].m = to_int(static_cast<float>(g[2 * k + i].m) * static_cast<float>(r) * 0x1p-32f);
  }
  // A spectrum of zeros keeps this starting value, and its mantissas stay zero.
  int q = 100;
  for (int w = 0; w < words; ++w)
    if (g[w].m != 0) q = std::min(q, g[w].q);
  Spectrum gc{};
  for (int w = 0; w < words; ++w) gc[w] = asr(g[w].m, g[w].q - q);
  const int qg = q + normalise(gc.data(), 0, n_ + 2);

  for (int p = first_; p < first_ + 6; ++p) {
    Spectrum t{};
    for (int k = 0; k <= h_; ++k) {
      const int64_t gr = gc[2 * k], gi = gc[2 * k + 1];
      // The conjugate of the far-end spectrum turns the product into a correlation with the error.
      const int64_t xr = far_hist_[p][2 * k], xi = neg_sat(far_hist_[p][2 * k + 1]);
      t[2 * k] = round_shr(gr * xr - gi * xi, 31);
      t[2 * k + 1] = round_shr(gr * xi + gi * xr, 31);
    }
    int qt = qg + s_ - 31;
    qt += normalise(t.data(), 16 - s_, n_ + 2) + s_ - 16;
    real_ifft(f, t.data());
    std::fill(t.begin() + b_, t.end(), 0);  // only the first B taps remain
    // With 16 - s_ bits to spare, 8 or 9, the unscaled forward transform of 64 or 128 taps, which
    // can grow by 6 or 7 bits, does not overflow.
    qt += normalise(t.data(), 16 - s_, b_) + s_ - 16;
    real_fft(f, t.data());
    // Brings the step from its own exponent to the weights' Q27.
    for (int j = 0; j < n_ + 2; ++j) w_[p][j] = sat32(int64_t{w_[p][j]} + shift_sat(t[j], 27 - qt));
  }
}

void Canceller::coherence_gain(Gains& gain, int16_t& level) {
  Gains cde{}, cxd{};
  for (int k = 0; k <= h_; ++k) {
    // The library forms the coherence in double precision from the block-floating values, in
    // place of a fixed-point path that gives the same coherences.
    for (int mode = 0; mode < 2; ++mode) {
      const Scaled* cross = mode == 0 ? sed_.data() : sxd_.data();
      const Scaled a = mode == 0 ? see_[k] : sxx_s_[k];
      const double re = value_d(cross[2 * k]), im = value_d(cross[2 * k + 1]);
      // The small constant avoids 0 / 0 for silent bins.
      const double den = value_d(a) * value_d(sdd_[k]) + 1e-30;
      const double v = 32768.0 * (re * re + im * im) / den;
      int16_t c = 0;
      // From here on rounding would give 32768, which does not fit 16 bits.
      if (v >= 32767.5)
        c = 32767;
      else if (!std::isnan(v))
        c = static_cast<int16_t>(std::round(v));
      (mode == 0 ? cde : cxd)[k] = c;
    }
    cxd[k] = sat16(32767 - int32_t{cxd[k]});
    gain[k] = std::min(cde[k], cxd[k]);
  }
  a1_ = mean(cxd, p_.echo_band_low2, p_.echo_band_high2);
  const int16_t xd = mean(cxd, 6, 58), de = mean(cde, 6, 58);
  int16_t sorted[52];
  std::copy(gain.begin() + 6, gain.begin() + 58, sorted);
  std::sort(sorted, sorted + 52);
  // Of the 52 values from bins 6 to 57, these are the upper quartile and the lower of the two
  // middle ones.
  const int16_t q75 = sorted[38], med = sorted[25];
  // The thresholds leave a gap: between 31129 and 32112, or 26214 and 29490, both states keep
  // their last value and do not flicker.
  if (de > 32112 && xd > 29490)
    near_state_ = 1, echo_state_ = 0;
  else if (de < 31129 || xd < 26214)
    echo_state_ = 1, near_state_ = 0;
  if (m1_ > xd && xd < 0x5FFF) m1_ = xd;
  int16_t v;
  // m1_ is still at its ceiling, or has climbed back to it in over_drive_control, so no echo is on
  // record. The gain then rests on one coherence instead of the smaller of two.
  if (m1_ == 32767) {
    min_found_ = 0;
    ov_ = 1536;
    gain = near_state_ == 1 ? cde : cxd;
    level = v = near_state_ == 1 ? de : xd;
  } else if (near_state_ == 1) {
    min_found_ = 0;
    gain = cde;
    level = v = de;
  } else {
    min_found_ = 1;
    level = q75;
    v = med;
  }
  // A new minimum restarts the count. over_drive_control recomputes the over-drive when it reaches
  // 2, one block later, unless a lower minimum arrives first.
  if (m2_ > v && v < 0x4CCC) m2_ = h_min_ = v, min_count_ = 0, min_pending_ = 1;
}

// The library tracks the floor in single precision, values stored as 30-bit mantissas.
void Canceller::noise_estimate() {
  const auto store = [](float v) {
    // Written as a negated comparison so that NaN also ends as zero.
    if (!(v > 0.0f)) return Scaled{};
    int e;
    std::frexp(v, &e);
    // Puts the mantissa in [2^29, 2^30): 1.0 has e = 1 and becomes 2^29 with exponent 29.
    const int q = std::clamp(30 - e, -32768, 32767);
    return Scaled{to_int(std::ldexp(v, q)), q};
  };
  for (int k = 0; k < h_; ++k) {
    const float d = value_f(near_power_[k]);
    float sn = 0.1f * d + 0.9f * value_f(sn_[k]);
    float m = value_f(floor_[k]);
    // For 20 blocks the floor copies the smoothed power. Later it sinks by a tenth of the gap per
    // block, and it rises through the slow 1% update below, which needs silence on both sides.
    if (noise_blocks_ < 20)
      m = sn;
    else if (m > sn)
      m = 0.1f * sn + 0.9f * m;
    const bool speech_like = d > 4.0f * m;
    // Goes up 7 and down 6 per block, so after 43 loud blocks in a row it passes 300 and a steady
    // loud sound may count as noise.
    speech_count_[k] = static_cast<int16_t>(std::clamp(speech_count_[k] + (speech_like ? 7 : -6), 0, 32760));
    if (vad_near_.flag == 0) {
      if (echo_state_ == 0 && vad_near_.inactive > 6 && noise_blocks_ > 200 &&
          (speech_count_[k] > 300 || !speech_like))
        m = 0.01f * d + 0.99f * m;
      if (vad_near_.inactive < 6 && sn > 2.0f * d) sn += d;
    }
    sn_[k] = store(sn);
    floor_[k] = store(m);
  }
  // The restart value 251 lies beyond every start-up test on this counter, so a wrap does not
  // bring back start-up behaviour.
  noise_blocks_ = noise_blocks_ >= INT32_MAX - 1 ? 251 : noise_blocks_ + 1;
}

void Canceller::over_drive_control() {
  if (min_pending_ == 1) ++min_count_;
  control_ = 0;
  bool recompute = min_count_ == 2;
  if (recompute) min_count_ = 0, min_pending_ = 0;
  int32_t target = 226353;
  int16_t floor = 512;
  // The divergence case below comes second and overrides this one when both hold.
  if (a1_ < p_.double_talk_threshold && min_found_ == 1) control_ = 1, target = 377256, floor = 1536, recompute = true;
  if (diverge_ == 1 && min_found_ == 1 && vad_far_.flag == 1) control_ = 1, target = 603609, floor = 2560, recompute = true;
  if (recompute) {
    int32_t l = neg_sat(ln_of(std::max<int16_t>(h_min_, 1)));
    if (l == 0) l = 1;
    // The division routine's Q31 quotient is exact: the plain quotient stands for it.
    ov_ = std::max(floor, sat16(int64_t{target} * 512 / l));
  }
  // Both minima creep up each block so that an old one is forgotten: at 26 per block m2_ climbs
  // from 0 to its ceiling in 1261 blocks.
  m2_ = sat16(int32_t{m2_} + (rate_factor_ == 1 ? 26 : 13));
  m1_ = sat16(int32_t{m1_} + (rate_factor_ == 1 ? 13 : 7));
  const int32_t ov = ov_, ovs = ovs_;
  // Falls by 1% of the gap and rises by 10%. The weights add up to 65534, so two values of 32767
  // give 2147352578, just inside 32 bits.
  ovs_ = static_cast<int16_t>(ov < ovs ? (656 * ov + 64878 * ovs) >> 16 : (6554 * ov + 58980 * ovs) >> 16);

  // With echo on record and no special case, the per-bin values are capped at 3.0 and otherwise
  // kept; ovs_ is not copied into them.
  if (control_ == 0 && min_found_ == 1) {
    for (auto& o : o_) o = std::min<int16_t>(o, 1536);
    return;
  }
  const int16_t least = control_ == 1 ? 2560 : near_state_ == 1 ? 512 : 1536;
  ovs_ = std::max(ovs_, least);
  o_.fill(ovs_);
}

// The library forms the ratio and the bound in single precision.
void Canceller::erl_bound(const Spectrum& e, const Spectrum& x, const Spectrum& y) {
  std::array<Scaled, kMaxBins> px, pe, py;
  for (int k = 0; k <= h_; ++k) px[k] = energy(x.data(), k, s_), pe[k] = energy(e.data(), k, s_), py[k] = energy(y.data(), k, s_);
  for (int k = 0; k <= h_; ++k) {
    const float den = 0.5f * value_f(erl_x_[k]) + 0.5f * value_f(erl_y_[k]);
    const float ratio = den > 0.0f ? value_f(px[k]) / den : 1e9f;
    // 2147483520 is the largest float below 2^31.
    const int32_t r = to_int(std::min(ratio * 32768.0f, 2147483520.0f));
    // Steady power smooths slowly and a jump fast: a ratio of 1 gives 24575, about 0.75, while 0
    // or anything from 2 up gives 24575 - 16383 = 8192, a quarter.
    const auto alpha = static_cast<int16_t>(0x5FFF - (std::min<int64_t>(32767, std::llabs(int64_t{r} - 32767)) >> 1));
    smooth(erl_e_[k], pe[k], alpha);
    smooth(erl_x_[k], px[k], alpha);
    smooth(erl_y_[k], py[k], alpha);
  }
  // The run length is latched: it stays through short far-end activity and is cleared after more
  // than 6 active blocks.
  if (vad_far_.inactive > 150) far_silence_run_ = vad_far_.inactive;
  if (vad_far_.active > 6) far_silence_run_ = 0;
  if (far_silence_run_ > 200 && vad_near_.flag == 1 && vad_far_.active < 6)
    for (int k = 0; k <= h_; ++k)
      if (value_f(px[k]) > value_f(erl_x_[k])) erl_x_[k] = px[k];
  for (int k = 0; k <= h_; ++k) {
    // The echo expected from the far-end power and the assumed loss, less what the filter has
    // already modelled. The share of it in the error is taken off the bound; with nothing left
    // over, the bound is 1.
    const float over = value_f(erl_x_[k]) * static_cast<float>(erl_gain_[k]) / 32768.0f - value_f(erl_y_[k]);
    const float err = value_f(erl_e_[k]);
    const float cut = over > 0.0f ? over / std::max(err, 1e-30f) : 0.0f;
    const int16_t g = sat16(32767 - static_cast<int64_t>(std::min(cut * 32768.0f, 1e9f)));
    g_m_[k] = g <= g_m_[k] ? g : sat16((17 * int32_t{g_m_[k]} + 16367 * int32_t{g}) >> 14);
  }
}

void Canceller::smooth_gain(Gains& gain, int high) {
  // The averages read the untouched gain and write to the copy, so a smoothed bin does not feed
  // its neighbour.
  Gains t = gain;
  for (int k = 12; k < high; ++k) {
    int32_t sum = 0, top = INT16_MIN;
    for (int j = k - 2; j <= k + 2; ++j) sum += gain[j], top = std::max<int32_t>(top, gain[j]);
    // The mean of the four smallest, rounded.
    t[k] = sat16((sum - top + 2) >> 2);
  }
  for (int k = 0; k < 12; ++k) {
    // Rounded (+16384), not a bare shift: the smoothing is meant to round.
    low_gain_[k] = sat16((19660 * int32_t{low_gain_[k]} + 13108 * int32_t{t[k]} + 16384) >> 15);
    t[k] = low_gain_[k];
  }
  gain = t;
  // The top bins fade out in steps of 3 bits, and the last one is silent.
  gain[h_ - 4] >>= 3;
  gain[h_ - 3] >>= 6;
  gain[h_ - 2] >>= 9;
  gain[h_ - 1] >>= 12;
  gain[h_] = 0;
}

void Canceller::shape_gain(Gains& gain, int16_t level, Spectrum& e) {
  Gains od{};
  for (int k = 0; k <= h_; ++k) {
    const int32_t w = weight_[k];
    // Pulls a bin above the level part of the way down to it, by 10% to 40% depending on
    // frequency. A bin below the level keeps its gain but for rounding.
    gain[k] = sat16((std::min(gain[k], level) * w + int32_t{gain[k]} * (32767 - w)) >> 15);
    od[k] = sat16((int32_t{od_curve_[k]} * o_[k]) >> 14);
  }
  const int l = p_.voice_protect_freq_l, l1 = p_.voice_protect_freq_l1;
  // In units of 1/512, this caps the power at 2 in the lowest bins, and at 3 in the next range
  // when echo is on record.
  for (int k = 0; k <= std::min(l, h_); ++k) od[k] = std::min<int16_t>(od[k], 1024);
  if (control_ == 0 && min_found_ == 1)
    for (int k = l + 1; k <= std::min(l1, h_); ++k) od[k] = std::min<int16_t>(od[k], 1536);
  for (int k = 0; k <= h_; ++k) gain[k] = power_step(gain[k], od[k], pow2_);
  // Holds for the first 200 blocks with far-end activity, while the filter is still adapting.
  if (vad_far_.flag == 1 && far_active_count_ < 200) {
    ++far_active_count_;
    for (int k = 0; k <= h_; ++k) gain[k] = std::min(gain[k], g_m_[k]);
  }
  const auto cut = [&](int low, int high) {
    const int q = (high - low + 1) >> 2;
    int count = 0, run = 0, start = h_ + 1;
    for (int k = low; k < high; ++k) {
      if (gain[k] < 1638)
        ++count, ++run;
      else if (run < q)
        run = 0;
      else
        start = k;
    }
    // When more than half as many bins as high are nearly shut and the closed stretch is longer
    // than a quarter of the range, everything from bin 24 or lower is muted, past high as well.
    if (count > (high >> 1) && run > q)
      for (int k = std::min(start, 24); k <= h_; ++k) gain[k] = 0;
  };
  // The pull-up closes seven eighths of the gap; the literal (G_m - g) - ((g - G_m) >> 3) would
  // add more than the gap.
  const auto pull_up = [&](int top) {
    for (int k = 0; k <= std::min(top, h_); ++k)
      if (g_m_[k] > gain[k]) {
        const int32_t gap = g_m_[k] - gain[k];
        gain[k] = sat16(int32_t{gain[k]} + gap - (gap >> 3));
      }
  };
  // With the switch at 0 both corrections run. Otherwise the special case of over_drive_control
  // cuts and the normal case pulls up, and each path ends in smooth_gain.
  if (p_.post_process_switch == 0) {
    cut(p_.echo_band_low, p_.echo_band_high);
    pull_up(p_.echo_band_high);
    smooth_gain(gain, p_.echo_band_high);
  } else if (control_ == 1) {
    cut(p_.echo_band_low, p_.echo_band_high);
    smooth_gain(gain, p_.echo_band_high);
  } else {
    pull_up(p_.erl_band[5]);
    smooth_gain(gain, p_.erl_band[5]);
  }
  for (int k = 0; k <= h_; ++k)
    for (int c = 0; c < 2; ++c)
      e[2 * k + c] = to_int(static_cast<float>(e[2 * k + c]) * static_cast<float>(gain[k]) * 0x1p-15f);
}

void Canceller::synthesis(Spectrum& sp, int16_t* out) {
  const int h = normalise(sp.data(), order_, n_ + 2);
  real_ifft(fft_of_order(order_), sp.data());
  // Takes back the normalisation and the scale s_. The extra 1 goes with the 16-bit rounding
  // below, which together remove the window's 15 bits.
  const int shift = order_ - h - s_ + 1;
  int32_t t[kMaxN];
  for (int i = 0; i < n_; ++i) {
    int64_t v = int64_t{sp[i]} * window_[i];
    v = shift >= 0 ? shl_sat64(v, shift) : v >> -shift;
    t[i] = round_shr(v, 16);
  }
  // The second half of the previous block overlaps the first half of this one, so a block of
  // output appears with the block that completes it.
  for (int k = 0; k < b_; ++k) out[k] = sat16(sat32(int64_t{overlap_[b_ + k]} + t[k]));
  std::copy(t, t + n_, overlap_.begin());
}

void Canceller::suppress(int16_t* out) {
  const Fft& f = fft_of_order(order_);
  Spectrum x{}, d{}, e{}, y{};
  for (int i = 0; i < n_; ++i) {
    x[i] = (int32_t{window_[i]} * far_time_[i]) >> (15 - s_);
    d[i] = (int32_t{window_[i]} * near_time_[i]) >> (15 - s_);
    // linear_stage yields B samples at a time; the previous block is put in front to fill the
    // window of 2B.
    const int32_t ev = i < b_ ? prev_e_[i] : e_[i - b_];
    const int32_t yv = i < b_ ? prev_y_[i] : y_[i - b_];
    e[i] = round_shr(int64_t{window_[i]} * ev, 15);
    y[i] = round_shr(int64_t{window_[i]} * yv, 15);
  }
  prev_e_ = e_;
  prev_y_ = y_;
  for (Spectrum* v : {&x, &d, &e, &y}) {
    real_fft(f, v->data());
    for (int w = 0; w < 2 * (h_ + 1); ++w)
      if ((*v)[w] == 0) (*v)[w] = 1;
  }
  // Near power per bin, and the near sum.
  const auto power_sum = [&](const Spectrum& v, bool keep) {
    int64_t sum = 0;
    for (int k = 0; k <= h_; ++k) {
      int hh;
      const int32_t p = power_mantissa(v[2 * k], v[2 * k + 1], hh);
      if (keep) near_power_[k] = {p, 2 * hh + 2 * s_ - 33};
      // Brings all bins to one scale, so the near sum and the later output sum can be compared.
      sum += shift_sat(p, 17 - 2 * s_ - 2 * hh);
    }
    return sum;
  };
  const int64_t dsum = power_sum(d, true);

  int16_t loudest = 0;
  for (int16_t l : far_level_) loudest = std::max(loudest, l);
  if (loudest < 5152 + 2048 * p_.near_all_pass_energy) {
    // The 477th quiet block in a row, and each one after it, requests the pass-through at the end
    // of this method.
    far_silence_count_ = static_cast<int16_t>(std::min(far_silence_count_ + 1, 477));
    if (far_silence_count_ > 476) all_pass_ = 1;
  } else {
    far_silence_count_ = 0;
  }

  // Stored first because the delay can be 0. From here on x is the far-end spectrum as it was when
  // the echo left.
  far_win_hist_[0] = x;
  x = far_win_hist_[delay_index_];
  for (int k = 0; k <= h_; ++k) {
    smooth(see_[k], energy(e.data(), k, s_), 29490);
    smooth(sdd_[k], energy(d.data(), k, s_), 29490);
    smooth(sxx_s_[k], energy(x.data(), k, s_), 29490);
  }
  int q0 = INT32_MAX;
  for (int k = 0; k <= h_; ++k) q0 = std::min({q0, see_[k].q, sdd_[k].q});
  // One more bit of room: each term is below 2^30, so the sum of 129 fits 32 bits after the shift
  // by 8.
  --q0;
  int64_t se = 0, sd = 0;
  for (int k = 0; k <= h_; ++k) se += asr(see_[k].m, see_[k].q - q0), sd += asr(sdd_[k].m, sdd_[k].q - q0);
  const auto sum_e = static_cast<int32_t>(static_cast<uint32_t>(se >> 8));
  const auto sum_d = static_cast<int32_t>(static_cast<uint32_t>(sd >> 8));

  for (int k = 0; k <= h_; ++k)
    for (int mode = 0; mode < 2; ++mode) {
      const Spectrum& a = mode == 0 ? x : e;
      auto& acc = mode == 0 ? sxd_ : sed_;
      const int32_t ar = a[2 * k], ai = a[2 * k + 1], br = d[2 * k], bi = neg_sat(d[2 * k + 1]);
      const int64_t re = int64_t{ar} * br - int64_t{ai} * bi;
      const int64_t im = int64_t{ar} * bi + int64_t{ai} * br;
      const int car = sign_bits(ar), cai = sign_bits(ai), cbr = sign_bits(br), cbi = sign_bits(bi);
      // Every component is shifted by the headroom of its own two products, so a small one keeps
      // its low bits.
      smooth(acc[2 * k], conj_component(re, std::min(car + cbr, cai + cbi), s_), 29490);
      smooth(acc[2 * k + 1], conj_component(im, std::min(car + cbi, cai + cbr), s_), 29490);
    }

  Gains gain{};
  int16_t level = 0;
  // The order matters: this sets the near and echo states for noise_estimate and
  // over_drive_control, which in turn sets the over-drive for shape_gain.
  coherence_gain(gain, level);
  noise_estimate();

  // Divergence.
  const auto replace = [&] {
    // Falls back to the microphone spectrum, with no echo estimate, while the filter makes things
    // worse.
    for (int w = 0; w < 2 * (h_ + 2); ++w) e[w] = d[w], y[w] = 0;
  };
  if (diverge_ == 1) {
    // Leaving takes more than entering: for sum_e = 1000 the bound is (17203000 >> 16) * 4 = 1048,
    // so the microphone sum has to be about 5% larger.
    if (sum_d > shift_sat(static_cast<int32_t>((int64_t{sum_e} * 17203) >> 16), 2))
      diverge_ = 0;
    else
      replace();
  } else if (sum_e > sum_d) {
    replace();
    diverge_ = 1;
  }
  const int32_t strong = shift_sat(static_cast<int32_t>((int64_t{sum_d} * 20428) >> 16), 6);
  strong_count_ = sum_e > strong ? static_cast<int16_t>(strong_count_ + 1) : 0;
  // Counts blocks in a row with an error about 20 times the microphone signal, at least three; the
  // filter then starts again from zero.
  if (strong_count_ > std::max(2, delay_index_ - first_)) {
    strong_count_ = 0;
    for (auto& row : w_) row.fill(0);
  }

  over_drive_control();
  erl_bound(e, x, y);
  shape_gain(gain, level, e);
  const int64_t esum = power_sum(e, false);
  // Output more than 64 times weaker than the microphone signal is muted. The zero gain also lets
  // the noise below enter at full strength.
  if ((dsum >> 8) > sat32(int64_t{sat32(esum >> 8)} * 64)) {
    e.fill(0);
    gain.fill(0);
  }

  Spectrum synth = e;
  if (p_.cozy_noisy_mode != 0 && noise_blocks_ > 250) {
    seed_ = static_cast<int16_t>(seed_ * 31821 + 13849);
    // r is at most 127 and k at most 128, so the tables are read up to entry 255.
    const int r = seed_ & 127;
    for (int k = 1; k <= h_; ++k) {
      int32_t m = floor_[k].m;
      int q = floor_[k].q;
      // The root halves the exponent, so an odd one is first made even; m / 2 with q - 1 is the
      // same value.
      if (q & 1) m >>= 1, --q;
      // Single precision, as the library computes the noise.
      const float a = std::sqrt(static_cast<float>(std::max(m, 1)));
      const auto g = static_cast<float>(gain[k]);
      // sqrt(1 - g^2): the noise fills in the power that the gain took away.
      const float c = std::sqrt(std::max(0.0f, 32768.0f * 32768.0f - g * g));
      const int shift = s_ - 15 - q / 2;
      // The phase tables are the library's own choice of angles.
      const float cs = a * static_cast<float>(g_vocis_aec_gas_aec_cn_cos_650[r + k]) * c * 0x1p-15f;
      const float sn = a * static_cast<float>(g_vocis_aec_gas_aec_cn_sin_650[r + k]) * c * 0x1p-15f;
      synth[2 * k] = sat32(int64_t{synth[2 * k]} + shift_sat(to_int(cs), shift));
      synth[2 * k + 1] = sat32(int64_t{synth[2 * k + 1]} + shift_sat(to_int(-sn), shift));
    }
  }
  if (all_pass_ != 0) {
    all_pass_ = 0;
    // Replaces the suppressed spectrum and the noise with the microphone spectrum. The flag has
    // been cleared, so each block has to earn it anew.
    std::copy(d.begin(), d.begin() + 2 * (h_ + 1), synth.begin());
  }
  synthesis(synth, out);
}

}  // namespace vocis::aec::reference
