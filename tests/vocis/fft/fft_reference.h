// A plain rendering of the shared fixed-point FFT, stage by stage and rounding by rounding, kept
// apart from the library so that the frame algorithms' bit-exact checks do not share its code.
// Slow on purpose: one loop per stage, 64-bit arithmetic everywhere, no aliasing tricks.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace fft_ref {

struct cpx {
  int32_t re, im;
};

inline int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int32_t wrap_add(int32_t a, int32_t b) { return low32(int64_t{a} + b); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return low32(int64_t{a} - b); }
// floor((a +- b) / 2), exact in 64 bits.
inline int32_t half_add(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} + b) >> 1); }
inline int32_t half_sub(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} - b) >> 1); }

// The 513-entry constant table: the negated forward twiddle of a 4096-point transform.
inline const std::vector<cpx>& base_table() {
  static const std::vector<cpx> t = [] {
    std::vector<cpx> v(513);
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int j = 0; j <= 512; ++j) {
      const long double a = 2 * pi * j / 4096;
      v[j] = {static_cast<int32_t>(std::llround(-std::cos(a) * 2147483648.0L)),
              static_cast<int32_t>(std::llround(std::sin(a) * 2147483648.0L))};
    }
    return v;
  }();
  return t;
}

// The per-size array: element k is -W_N^k, built from the eighth-circle table by symmetry.
inline std::vector<cpx> twiddles(int order) {
  const int n = 1 << order;
  std::vector<cpx> t(static_cast<size_t>(3 * n / 4));
  const std::vector<cpx>& b = base_table();
  if (order == 1) t[0] = b[0];
  if (order == 2) t = {{INT32_MIN, 0}, {0, 0x7FFFFFFF}, {0x7FFFFFFF, 0}};
  if (order >= 3) {
    const int m = n / 8, step = 1 << (12 - order);
    t[0] = b[0];
    for (int i = 1; i <= m; ++i) {
      const int32_t x = b[i * step].re, y = b[i * step].im;
      // The negations below never meet -2^31: |x|, |y| < 2^31 for every i >= 1.
      t[i] = {x, y};
      t[2 * m - i] = {-y, -x};
      t[2 * m + i] = {y, -x};
      t[4 * m - i] = {-x, y};
      t[4 * m + i] = {-x, -y};
      t[6 * m - i] = {y, x};
    }
    t[2 * m] = {-b[0].im, 0x7FFFFFFF};
    t[4 * m] = {0x7FFFFFFF, b[0].im};
  }
  return t;
}

inline int32_t round31(int64_t v) { return low32((v + (int64_t{1} << 30)) >> 31); }

// The product with the stored (negated) twiddle; the inverse uses its conjugate.
inline cpx twiddle_product(cpx x, cpx t, bool inverse) {
  const int64_t a = x.re, b = x.im, c = t.re, d = t.im;
  if (!inverse) return {round31(c * a - d * b), round31(c * b + d * a)};
  return {round31(c * a + d * b), round31(c * b - d * a)};
}

struct Ops {
  bool scaled;
  cpx add(cpx a, cpx b) const {
    return scaled ? cpx{half_add(a.re, b.re), half_add(a.im, b.im)}
                  : cpx{wrap_add(a.re, b.re), wrap_add(a.im, b.im)};
  }
  cpx sub(cpx a, cpx b) const {
    return scaled ? cpx{half_sub(a.re, b.re), half_sub(a.im, b.im)}
                  : cpx{wrap_sub(a.re, b.re), wrap_sub(a.im, b.im)};
  }
  // a - i*b and a + i*b, one add/subtract level.
  cpx sub_i(cpx a, cpx b) const {
    return scaled ? cpx{half_add(a.re, b.im), half_sub(a.im, b.re)}
                  : cpx{wrap_add(a.re, b.im), wrap_sub(a.im, b.re)};
  }
  cpx add_i(cpx a, cpx b) const {
    return scaled ? cpx{half_sub(a.re, b.im), half_add(a.im, b.re)}
                  : cpx{wrap_sub(a.re, b.im), wrap_add(a.im, b.re)};
  }
};

inline int32_t sqrt_half(int32_t x) {
  const int64_t v = (2 * int64_t{x} * 0x5A82799A + (int64_t{1} << 31)) >> 32;
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

// One stage: G sub-transforms of size S in `in` become G/r of size rS in `out`.
inline void stage(const std::vector<cpx>& in, std::vector<cpx>& out, const std::vector<cpx>& tw,
                  int n, int s, int r, bool inverse, bool scaled) {
  const int g_in = n / s, g_out = g_in / r;
  const Ops op{scaled};
  for (int g = 0; g < g_out; ++g) {
    for (int k = 0; k < s; ++k) {
      cpx x[8];
      for (int q = 0; q < r; ++q) x[q] = in[static_cast<size_t>(k * g_in + g + q * g_out)];
      // Products with the negated twiddle: p[q] = -(W^(qk) x[q]).
      cpx p[8];
      bool negated = false;
      if (s > 1) {
        negated = true;
        for (int q = 1; q < r; ++q) {
          const size_t j = static_cast<size_t>(q * k) * static_cast<size_t>(n / (r * s));
          p[q] = twiddle_product(x[q], tw[j], inverse);
        }
      }
      cpx y[8];
      if (r == 2) {
        if (negated) {
          y[0] = op.sub(x[0], p[1]);
          y[1] = op.add(x[0], p[1]);
        } else {
          y[0] = op.add(x[0], x[1]);
          y[1] = op.sub(x[0], x[1]);
        }
      } else if (r == 4) {
        cpx s02, d02, s13, d13;
        if (negated) {
          // The sums of the products carry the sign that the second level takes back.
          s02 = op.sub(x[0], p[2]);
          d02 = op.add(x[0], p[2]);
          const cpx ns13 = op.add(p[1], p[3]), nd13 = op.sub(p[1], p[3]);
          y[0] = op.sub(s02, ns13);
          y[2] = op.add(s02, ns13);
          y[1] = op.add_i(d02, nd13);
          y[3] = op.sub_i(d02, nd13);
        } else {
          s02 = op.add(x[0], x[2]);
          d02 = op.sub(x[0], x[2]);
          s13 = op.add(x[1], x[3]);
          d13 = op.sub(x[1], x[3]);
          y[0] = op.add(s02, s13);
          y[2] = op.sub(s02, s13);
          y[1] = op.sub_i(d02, d13);
          y[3] = op.add_i(d02, d13);
        }
      } else {  // radix 8, first stage only
        cpx sm[4], a[4];
        for (int q = 0; q < 4; ++q) {
          sm[q] = op.add(x[q], x[q + 4]);
          a[q] = op.sub(x[q], x[q + 4]);
        }
        const cpx s02 = op.add(sm[0], sm[2]), d02 = op.sub(sm[0], sm[2]);
        const cpx s13 = op.add(sm[1], sm[3]), d13 = op.sub(sm[1], sm[3]);
        y[0] = op.add(s02, s13);
        y[4] = op.sub(s02, s13);
        y[2] = op.sub_i(d02, d13);
        y[6] = op.add_i(d02, d13);
        const cpx c = op.sub_i(a[0], a[2]), c2 = op.add_i(a[0], a[2]);
        const cpx b = op.sub_i(a[1], a[3]), b2 = op.add_i(a[1], a[3]);
        const cpx bh{sqrt_half(b.re), sqrt_half(b.im)}, b2h{sqrt_half(b2.re), sqrt_half(b2.im)};
        const cpx rot{wrap_add(bh.re, bh.im), wrap_sub(bh.im, bh.re)};      // (1 - i)
        const cpx rot2{wrap_sub(b2h.re, b2h.im), wrap_add(b2h.re, b2h.im)};  // (1 + i)
        y[1] = op.add(c, rot);
        y[5] = op.sub(c, rot);
        y[3] = op.sub(c2, rot2);
        y[7] = op.add(c2, rot2);
      }
      for (int p_out = 0; p_out < r; ++p_out) {
        const int at = inverse ? (r - p_out) % r : p_out;
        out[static_cast<size_t>((k + at * s) * g_out + g)] = y[p_out];
      }
    }
  }
}

// dst = 2^-scale DFT (forward) or 2^-scale (1/N) inverse DFT of src, as the plan runs it.
inline std::vector<cpx> transform(std::vector<cpx> x, int order, int scale, bool inverse) {
  const int n = 1 << order;
  const int eff = inverse ? scale + order : scale;
  const int kernel_scale = eff > order ? order : eff;
  const std::vector<cpx> tw = twiddles(order);
  std::vector<cpx> y(x.size());
  struct Step {
    int r;
    bool scaled;
  };
  std::vector<Step> plan;
  if (order >= 1 && order <= 3) {
    for (int i = 0; i < order; ++i) plan.push_back({2, i < kernel_scale});
  } else if (order >= 4) {
    if (kernel_scale == 0 || kernel_scale == order) {
      const bool sc = kernel_scale == order;
      int g = n;
      const int first = order % 2 ? 8 : 4;
      plan.push_back({first, sc});
      g /= first;
      while (g > 4) {
        plan.push_back({4, sc});
        g /= 4;
      }
      plan.push_back({4, sc});
    } else {
      int g = n;
      for (int i = 0; i < kernel_scale; ++i) {
        plan.push_back({2, true});
        g /= 2;
      }
      const int r = (order - kernel_scale) % 2 ? 2 : 4;
      while (g > r) {
        plan.push_back({r, false});
        g /= r;
      }
      plan.push_back({r, false});
    }
  }
  int s = 1;
  for (const Step& st : plan) {
    stage(x, y, tw, n, s, st.r, inverse, st.scaled);
    x.swap(y);
    s *= st.r;
  }
  const int rest = eff - kernel_scale;
  if (rest > 0) {
    for (cpx& c : x) {
      for (int32_t* w : {&c.re, &c.im}) {
        *w = rest >= 32 ? 0
                        : static_cast<int32_t>((int64_t{*w} + (int64_t{1} << (rest - 1))) >> rest);
      }
    }
  }
  return x;
}

}  // namespace fft_ref
