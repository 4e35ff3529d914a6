#include "vocis/anr/src_lib/src/anr_bin_kernels.h"

#include <algorithm>

#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace vocis::anr {
namespace portable {

int32_t max_abs(const vocis_fft_sc32* c, int from, int to, bool with_imag, int32_t m) {
  for (int k = from; k < to; ++k) {
    m = std::max(m, abs_sat32(c[k].re));
    if (with_imag) m = std::max(m, abs_sat32(c[k].im));
  }
  return m;
}

void shift_block(vocis_fft_sc32* c, int from, int to, int g) {
  for (int k = from; k < to; ++k) {
    c[k].re = shift_wrap32(c[k].re, g);
    c[k].im = shift_wrap32(c[k].im, g);
  }
}

int32_t band_power(const vocis_fft_sc32* c, int32_t* power, int from, int to, int d, int coef,
                   int32_t sum) {
  for (int k = from; k < to; ++k) {
    const int32_t re = low16(shift_wrap32(c[k].re, -d));
    const int32_t im = low16(shift_wrap32(c[k].im, -d));
    power[k] = sat32(int64_t{re} * re + int64_t{im} * im);
    sum = add_wrap32(sum, power[k] >> coef);
  }
  return sum;
}

void scale_bins(vocis_fft_sc32* c, const int16_t* g, int from, int to) {
  for (int k = from; k < to; ++k) {
    c[k].re = q15_mul(c[k].re, g[k]);
    c[k].im = q15_mul(c[k].im, g[k]);
  }
}

void scale_bins_reversed(vocis_fft_sc32* c, const int16_t* g, int n, int from, int to) {
  for (int k = from; k < to; ++k) {
    c[n - 1 - k].re = q15_mul(c[n - 1 - k].re, g[k]);
    c[n - 1 - k].im = q15_mul(c[n - 1 - k].im, g[k]);
  }
}

void window_frame(const int16_t* x, const int16_t* win, vocis_fft_sc32* out, int from, int to) {
  for (int k = from; k < to; ++k) out[k] = {sat32(2 * int64_t{x[k]} * win[k]), 0};
}

void overlap_add(const vocis_fft_sc32* c, const int16_t* win, int shift, int16_t* tail,
                 int16_t* out, int f, int from, int to) {
  const auto windowed = [&](int k) {
    const int16_t v = sat16(shift_sat32(c[k].re, -shift));
    return static_cast<int16_t>((v * win[k]) >> 15);
  };
  for (int k = from; k < to; ++k) {
    out[k] = sat16(int32_t{windowed(k)} + tail[k]);
    tail[k] = windowed(f + k);
  }
}

void high_pass_taps(const int16_t* x, const int16_t* b, int32_t* feed, int from, int to) {
  for (int k = from; k < to; ++k) feed[k] = b[0] * x[k + 2] + b[1] * x[k + 1] + b[2] * x[k];
}

void high_pass_output(const int32_t* y, int16_t* out, int from, int to) {
  for (int k = from; k < to; ++k) out[k] = sat16(add_sat32(sat32(2 * int64_t{y[k]}), 0x8000) >> 16);
}

void approach_each(const int32_t* v, const int32_t* target, int32_t w, int32_t* out, int from,
                   int to) {
  for (int i = from; i < to; ++i) out[i] = approach(v[i], target[i], w);
}

void pull_to_neighbours(const int32_t* m, int32_t w, int32_t* out, int from, int to) {
  for (int i = from; i < to; ++i) {
    const int32_t left = q15_mul(sub_sat32(m[i - 1], m[i]), w);
    const int32_t right = q15_mul(sub_sat32(m[i + 1], m[i]), w);
    out[i] = add_sat32(add_sat32(m[i], left), right);
  }
}

void shift_each(const int32_t* x, const int32_t* count, int32_t* out, int from, int to) {
  for (int k = from; k < to; ++k) out[k] = shift_right_saturating(x[k], count[k]);
}

void divide_each(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int from, int to) {
  for (int i = from; i < to; ++i) out[i] = vocis_ipc_anr_l_divide_q(a[i], b[i], q);
}

void log_powers(const int32_t* power, int32_t* prev_power, int16_t* log_power, int from, int to) {
  for (int k = from; k < to; ++k) {
    int16_t e = 0, f = 0;
    vocis_ipc_anr_log2(add_sat32(power[k], prev_power[k]), &e, &f);
    log_power[k] = low16(e * 1024 + (f >> 5));
    prev_power[k] = power[k];
  }
}

}  // namespace portable

#ifdef VOCIS_NEON
#define VECTOR_PART(call) neon::call
#else
#define VECTOR_PART(call) 0
#endif

int32_t block_max_abs(const vocis_fft_sc32* c, int n, bool with_imag) {
  int32_t m = 0;
  const int done = VECTOR_PART(max_abs(c, n, with_imag, m));
  return portable::max_abs(c, done, n, with_imag, m);
}

void shift_block(vocis_fft_sc32* c, int n, int g) {
  portable::shift_block(c, VECTOR_PART(shift_block(c, n, g)), n, g);
}

int32_t band_power(const vocis_fft_sc32* c, int32_t* power, int lo, int hi, int d, int coef) {
  int32_t sum = 0;
  const int done = VECTOR_PART(band_power(c, power, lo, hi, d, coef, sum));
  return portable::band_power(c, power, lo + done, hi, d, coef, sum);
}

void scale_bins(vocis_fft_sc32* c, const int16_t* g, int n) {
  portable::scale_bins(c, g, VECTOR_PART(scale_bins(c, g, n)), n);
}

void scale_bins_reversed(vocis_fft_sc32* c, const int16_t* g, int n) {
  portable::scale_bins_reversed(c, g, n, VECTOR_PART(scale_bins_reversed(c, g, n)), n);
}

void window_frame(const int16_t* x, const int16_t* win, vocis_fft_sc32* out, int n) {
  portable::window_frame(x, win, out, VECTOR_PART(window_frame(x, win, out, n)), n);
}

void overlap_add(const vocis_fft_sc32* c, const int16_t* win, int shift, int16_t* tail,
                 int16_t* out, int f) {
  portable::overlap_add(c, win, shift, tail, out, f,
                        VECTOR_PART(overlap_add(c, win, shift, tail, out, f)), f);
}

void high_pass_taps(const int16_t* x, const int16_t* b, int32_t* feed, int n) {
  portable::high_pass_taps(x, b, feed, VECTOR_PART(high_pass_taps(x, b, feed, n)), n);
}

void high_pass_output(const int32_t* y, int16_t* out, int n) {
  portable::high_pass_output(y, out, VECTOR_PART(high_pass_output(y, out, n)), n);
}

void approach_each(const int32_t* v, const int32_t* target, int32_t w, int32_t* out, int n) {
  portable::approach_each(v, target, w, out, VECTOR_PART(approach_each(v, target, w, out, n)), n);
}

void pull_to_neighbours(const int32_t* m, int32_t w, int32_t* out, int n) {
  portable::pull_to_neighbours(m, w, out, 1 + VECTOR_PART(pull_to_neighbours(m, w, out, n)), n - 1);
}

void shift_each(const int32_t* x, const int32_t* count, int32_t* out, int n) {
  portable::shift_each(x, count, out, VECTOR_PART(shift_each(x, count, out, n)), n);
}

void log_powers(const int32_t* power, int32_t* prev_power, int16_t* log_power, int n) {
  portable::log_powers(power, prev_power, log_power,
                       VECTOR_PART(log_powers(power, prev_power, log_power, n)), n);
}

void divide_each(const int32_t* a, const int32_t* b, int32_t q, int32_t* out, int n) {
  portable::divide_each(a, b, q, out, VECTOR_PART(divide_each(a, b, q, out, n)), n);
}

}  // namespace vocis::anr
