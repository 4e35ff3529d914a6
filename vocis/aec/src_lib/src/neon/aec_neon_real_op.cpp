/*
 * Runs the echo canceller's loops over samples, spectra and gains one element at a time. A vector
 * kernel does the leading whole steps first and its answer sets the start index here, so from = 0
 * does everything and from = to does nothing. Running results such as a headroom, a least exponent
 * or a sum enter as an argument and leave as the return value, which carries them from kernel to
 * tail. Powers and gradient parts come with exponents; the least exponent is found first and the
 * mantissas are then shifted to it. No state is kept between calls.
 */
#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"

#include <algorithm>

#include "vocis/aec/src_lib/src/common/aec_float_op.h"
#include "vocis/common/fixed_point.h"

namespace fx = vocis::fx;

namespace {

struct Power {
  int32_t p;
  int h;
};

// |x|^2 from the parts normalised by their common headroom h, in single precision.
Power power_of(const int32_t* x, int32_t k) {
  // One shift serves both parts, so their squares add without aligning, and p stands for |x|^2 *
  // 2^(2h - 32). For (3, 4) the headrooms are 29 and 28, h is 28 and p is 25 * 2^56 * 2^-32 = 25 *
  // 2^24.
  const int h = std::min(fx::cls(x[2 * k]), fx::cls(x[2 * k + 1]));
  const auto re = static_cast<float>(fx::shl_wrap32(x[2 * k], h));
  const auto im = static_cast<float>(fx::shl_wrap32(x[2 * k + 1], h));
  return {fx::float_to_int32((re * re + im * im) * 0x1p-32f), h};
}

int32_t square_f(int32_t v) {
  const auto f = static_cast<float>(v);
  return fx::float_to_int32(f * f * 0x1p-32f);
}

}  // namespace

namespace vocis::aec::portable {

int32_t headroom(const int32_t* v, int32_t h, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) h = std::min(h, fx::cls(v[i]));
  return h;
}

void shift_wrap(int32_t* v, int32_t shift, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) v[i] = fx::shift_wrap32(v[i], shift);
}

void add_shifted_sat(int32_t* acc, const int32_t* v, int32_t shift, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) acc[i] = fx::add_sat32(acc[i], fx::shift_sat32(v[i], shift));
}

// k must start at 1, since value 0 would go to value n, past the end, and must stay below n / 2 to
// keep sources and targets apart. For n = 8, value 1 lands in words 14 and 15.
void mirror_conj(int32_t* pairs, int32_t n, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    pairs[2 * (n - k)] = pairs[2 * k];
    pairs[2 * (n - k) + 1] = fx::neg_sat32(pairs[2 * k + 1]);
  }
}

void window16(const int16_t* x, const int16_t* w, int32_t* out, int32_t s, int32_t from,
              int32_t to) {
  // The product is at most 2^30 in magnitude, so 32 bits hold it. With w = 16384, x = 1000 and s =
  // 3 it is 16384000 >> 12 = 4000.
  for (int32_t i = from; i < to; ++i) out[i] = (int32_t{w[i]} * x[i]) >> (15 - s);
}

void window32(const int32_t* x, const int16_t* w, int32_t* out, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = fx::sat32((fx::mul64(w[i], x[i]) + (1 << 14)) >> 15);
}

void floor_at_one(int32_t* v, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i)
    if (v[i] == 0) v[i] = 1;
}

void scale_window_shifted(const int32_t* x, const int16_t* w, int32_t* out, int32_t shift,
                          int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    int64_t v = fx::mul64(x[i], w[i]);
    v = shift >= 0
            ? (fx::cls64(v) >= shift ? v * (int64_t{1} << shift) : (v > 0 ? INT64_MAX : INT64_MIN))
            : fx::shr64(v, -shift);
    // Near INT64_MAX the rounding term would wrap the sum to a negative number, so it is left out;
    // after the shift such a value still saturates at 32 bits.
    out[i] = fx::sat32(fx::shr64(fx::add_wrap64(v, v > INT64_MAX - 32768 ? 0 : 32768), 16));
  }
}

int64_t block_power(const int32_t* x, int32_t* m, int16_t* q, int32_t input_shift, int64_t sum,
                    int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const Power e = power_of(x, k);
    // p * 2^-q is |x|^2 * 2^(1 - 2 input_shift), and the sum below takes the same power 2^16 times
    // smaller. With input_shift = 0 and x = (2^20, 0), h is 10, p is 2^28, q is -13 and the sum
    // grows by 2^28 >> 3 = 2^25.
    if (m != nullptr) m[k] = e.p, q[k] = static_cast<int16_t>(2 * e.h + 2 * input_shift - 33);
    sum += fx::shift_sat32(e.p, 17 - 2 * input_shift - 2 * e.h);
  }
  return sum;
}

void far_energy(const int32_t* x, int32_t* sxx, int32_t input_shift, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const Power e = power_of(x, k);
    const int32_t scaled = fx::shift_sat32(e.p, 2 * (9 - input_shift) - 2 * e.h);
    const float next =
        (29490.0f * static_cast<float>(sxx[k]) + 3277.0f * static_cast<float>(scaled)) * 0x1p-15f;
    sxx[k] = fx::float_to_int32(next);
  }
}

void energy_dq_f(const int32_t* x, const int32_t* q_in, int32_t* out, int32_t* q_out,
                 int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    // The square with the larger exponent is shifted down to the smaller one, by twice the
    // difference because squaring doubles exponents. Exponents 10 and 12 give q = 10, a shift of 4
    // for the second and q_out = -12.
    const int32_t qr = q_in[2 * k], qi = q_in[2 * k + 1], q = std::min(qr, qi);
    const int32_t re = fx::shr32(square_f(x[2 * k]), 2 * (qr - q));
    const int32_t im = fx::shr32(square_f(x[2 * k + 1]), 2 * (qi - q));
    out[k] = fx::add_sat32(re, im);
    q_out[k] = 2 * q - 32;
  }
}

void gradient_parts(const int32_t* x, const int32_t* mi, const int32_t* qi, int32_t* gm,
                    int32_t* gq, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    for (int32_t w = 2 * k; w < 2 * k + 2; ++w) {
      const int h = fx::cls(x[w]);
      const int64_t prod = fx::mul64(fx::shl_wrap32(x[w], h), mi[k]);
      gm[w] = fx::sat32((prod + (int64_t{1} << 31)) >> 32);
      gq[w] = h + qi[k];
    }
  }
}

void scale_parts_f(int32_t* pairs, const int32_t* r, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    for (int32_t w = 2 * k; w < 2 * k + 2; ++w) {
      const float v = static_cast<float>(pairs[w]) * static_cast<float>(r[k]) * 0x1p-32f;
      pairs[w] = fx::float_to_int32(v);
    }
  }
}

int32_t nonzero_min_exponent(const int32_t* m, const int32_t* q, int32_t q_min, int32_t from,
                             int32_t to) {
  // A zero fits any exponent, and letting it lower q_min would cost the other mantissas bits in
  // align_exponents.
  for (int32_t w = from; w < to; ++w)
    if (m[w] != 0) q_min = std::min(q_min, q[w]);
  return q_min;
}

void align_exponents(const int32_t* m, const int32_t* q, int32_t q0, int32_t* out, int32_t from,
                     int32_t to) {
  for (int32_t w = from; w < to; ++w) out[w] = fx::shr32(m[w], q[w] - q0);
}

void widen_sat(const int16_t* x, int32_t* out, int32_t shift, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) out[i] = fx::shl_sat32(x[i], shift);
}

void echo_error(int32_t* lo, int32_t* hi, const int16_t* near, int32_t* echo, int32_t* error,
                int32_t y_shift, int32_t d_shift, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    // hi is read here before the error replaces it below. With hi = 700, y_shift = 1, near = 100
    // and d_shift = 4, the echo is 1400 and the error 200.
    const int32_t y = fx::shift_sat32(hi[k], y_shift);
    const int32_t d = fx::shl_sat32(near[k], d_shift);
    echo[k] = y;
    error[k] = fx::sub_sat32(d, y);
    lo[k] = 0;
    hi[k] = error[k];
  }
}

void overlap_add(const int32_t* overlap, const int32_t* work, int16_t* out, int32_t from,
                 int32_t to) {
  for (int32_t k = from; k < to; ++k) out[k] = fx::sat16(fx::add_sat32(overlap[k], work[k]));
}

void weigh_gains(int16_t* gain, int16_t level, const int16_t* w, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const int32_t low = std::min(gain[k], level);
    // The two weights add up to 32767, not 32768, so even a positive gain that the level does not
    // lower loses one: 20000 with w = 0 gives 19999.
    gain[k] = fx::sat16((low * w[k] + int32_t{gain[k]} * (32767 - w[k])) >> 15);
  }
}

void over_drive_gains(const int16_t* c, const int16_t* bin, int16_t* od, int32_t from,
                      int32_t to) {
  for (int32_t k = from; k < to; ++k) od[k] = fx::sat16((int32_t{c[k]} * bin[k]) >> 14);
}

void min_gains(int16_t* gain, const int16_t* bound, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) gain[k] = std::min(gain[k], bound[k]);
}

void apply_gain_f(int32_t* pairs, const int16_t* gain, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k)
    for (int32_t w = 2 * k; w < 2 * k + 2; ++w)
      pairs[w] = fx::float_to_int32(static_cast<float>(pairs[w]) * gain[k] * 0x1p-15f);
}

int32_t least_exponent(const int16_t* q, int32_t q_min, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) q_min = std::min<int32_t>(q_min, q[k]);
  return q_min;
}

int64_t aligned_sum(const int32_t* m, const int16_t* q, int32_t q0, int64_t sum, int32_t from,
                    int32_t to) {
  for (int32_t k = from; k < to; ++k) sum += fx::shr32(m[k], q[k] - q0);
  return sum;
}

void coherence_gains(const int16_t* cde, int16_t* cxd, int16_t* gain, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    // The subtraction saturates because a negative cxd would give more than 32767. The minimum
    // then uses the new cxd: 5000 becomes 27767, and cde = 20000 is the gain.
    cxd[k] = fx::sub_sat16(32767, cxd[k]);
    gain[k] = std::min(cde[k], cxd[k]);
  }
}

void values_of(const int32_t* m, const int16_t* q, float* out, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) out[k] = value_of(m[k], q[k]);
}

void doubles_of(const int32_t* m, const int16_t* q, double* out, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) out[k] = value_of_double(m[k], q[k]);
}

void store_values(const float* v, int32_t* m, int16_t* q, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) store_value(v[k], m[k], q[k]);
}

// Here from and to are the arrays, and first and last the bounds.
void copy_words(const int32_t* from, int32_t* to, int32_t first, int32_t last) {
  for (int32_t i = first; i < last; ++i) to[i] = from[i];
}

void zero_words(int32_t* v, int32_t first, int32_t last) {
  for (int32_t i = first; i < last; ++i) v[i] = 0;
}

}  // namespace vocis::aec::portable
