/*
 * Runs power-of-two complex FFTs in Q31 and prepares their factor arrays and twiddle tables. A
 * transform call picks one of four template variants by direction and scaling, then the 16-point
 * kernel or the staged path. The staged path does a first stage without twiddles, then radix-4
 * stages that use the output and the work area in turn and end in the output. Stages read inputs a
 * fixed distance apart and write contiguous blocks, which brings the bins into order without a
 * separate pass. Factor order, table order and stage order rest on one another and must change
 * together.
 */
#include "vocis/record/src_lib/src_fft/vocis_fft_ne10.h"

#include "vocis/common/fixed_point.h"
#include "vocis/common/state_offset.h"
#include "vocis/record/src_lib/src_fft/vocis_math_float.h"
#include "vocis/record/src_lib/src_neon/record_vector.h"

using namespace vocis::fx;
using cpx = record_fft_cpx_int32;

namespace vocis::record_fft {

int32_t q31(float v) {
  // v = 0.5 gives exactly 2^30, while v = 1 gives 2^31, one past the largest int32, and ends as
  // 2^31 - 1. From 2^24 up a float has no room for the added half, so it has no effect on large
  // values.
  const float scaled = 2147483648.0f * v;
  const float biased = scaled + 0.5f;
  return float_to_int32(record_record_vocis_floorf_c(biased));
}

cpx twiddle_of(float phase) {
  return {q31(record_record_vocis_cosf_c(phase)), q31(record_record_vocis_sinf_c(phase))};
}

namespace {

// floor((2ab + 2^31) / 2^32), saturated.
int32_t mul_hi_round(int32_t a, int32_t b) {
  // Adding 2^30 before the shift rounds to nearest: a = 1, b = 2^30 gives 1, where mul_hi gives 0.
  return sat32((mul64(a, b) + (int64_t{1} << 30)) >> 31);
}

// The additions of one variant: wrapping, or halving (floor((a +- b) / 2)) in scaled ones.
template <bool Scaled>
struct Add {
  static int32_t add(int32_t a, int32_t b) {
    // The 64-bit sum keeps the carry. A radix-4 butterfly chains two of these additions and a
    // radix-8 one three, so scaled stages divide by 4 and by 8, and the whole transform by its
    // length.
    if constexpr (Scaled) return static_cast<int32_t>((int64_t{a} + b) >> 1);
    return add_wrap32(a, b);
  }
  static int32_t sub(int32_t a, int32_t b) {
    if constexpr (Scaled) return static_cast<int32_t>((int64_t{a} - b) >> 1);
    return sub_wrap32(a, b);
  }
  static cpx add(cpx a, cpx b) { return {add(a.r, b.r), add(a.i, b.i)}; }
  static cpx sub(cpx a, cpx b) { return {sub(a.r, b.r), sub(a.i, b.i)}; }
  // a - i b and a + i b.
  static cpx add_minus_i(cpx a, cpx b) { return {add(a.r, b.i), sub(a.i, b.r)}; }
  static cpx add_plus_i(cpx a, cpx b) { return {sub(a.r, b.i), add(a.i, b.r)}; }
};

// The rotations of one direction: `toward` multiplies by -i forward and +i inverse, `away` the
// other way; products by the table, conjugated for inverse, with wrapping outer additions.
template <bool Inverse, bool Scaled>
struct Ops : Add<Scaled> {
  using A = Add<Scaled>;
  static cpx toward(cpx a, cpx b) { return Inverse ? A::add_plus_i(a, b) : A::add_minus_i(a, b); }
  static cpx away(cpx a, cpx b) { return Inverse ? A::add_minus_i(a, b) : A::add_plus_i(a, b); }
  template <int32_t (*Mul)(int32_t, int32_t)>
  static cpx times(cpx a, cpx t) {
    // The table holds forward twiddles; conjugating them here lets one table serve both
    // directions.
    if constexpr (Inverse)
      return {add_wrap32(Mul(a.r, t.r), Mul(a.i, t.i)), sub_wrap32(Mul(a.i, t.r), Mul(a.r, t.i))};
    return {sub_wrap32(Mul(a.r, t.r), Mul(a.i, t.i)), add_wrap32(Mul(a.i, t.r), Mul(a.r, t.i))};
  }
  // The 4-point transform of b[0..3] into y[0], y[step], y[2 step], y[3 step].
  static void butterfly4(const cpx b[4], cpx* y, int step) {
    const cpx s4 = A::add(b[0], b[2]), s5 = A::sub(b[0], b[2]);
    const cpx s6 = A::add(b[1], b[3]), s7 = A::sub(b[1], b[3]);
    y[0] = A::add(s4, s6);
    y[2 * step] = A::sub(s4, s6);
    y[step] = toward(s5, s7);
    y[3 * step] = away(s5, s7);
  }
};

constexpr int32_t kHalfRoot2 = 0x5A827999;

template <bool Inverse, bool Scaled>
void radix8_first_stage(cpx* out, const cpx* in, int n, int from) {
  using O = Ops<Inverse, Scaled>;
  const int stride = n / 8;
  for (int f = from; f < stride; ++f) {
    cpx x[8];
    // Inputs n/8 apart form one 8-point transform. The sums a lead to the even bins and the
    // differences d to the odd ones.
    for (int q = 0; q < 8; ++q) x[q] = in[f + q * stride];
    cpx a[4], d[4];
    for (int q = 0; q < 4; ++q) {
      a[q] = O::add(x[q], x[q + 4]);
      d[q] = O::sub(x[q], x[q + 4]);
    }
    // d[1] and d[3] turned by 45 and 135 degrees, clockwise for forward and anticlockwise for
    // inverse. The two parts of such a factor have equal size, so one multiplication for each
    // output part is enough.
    cpx r1, r3;
    if constexpr (Inverse) {
      r1 = {mul_hi(sub_wrap32(d[1].r, d[1].i), kHalfRoot2),
            mul_hi(add_wrap32(d[1].i, d[1].r), kHalfRoot2)};
      r3 = {mul_hi(add_wrap32(d[3].r, d[3].i), -kHalfRoot2),
            mul_hi(sub_wrap32(d[3].i, d[3].r), -kHalfRoot2)};
    } else {
      r1 = {mul_hi(add_wrap32(d[1].r, d[1].i), kHalfRoot2),
            mul_hi(sub_wrap32(d[1].i, d[1].r), kHalfRoot2)};
      r3 = {mul_hi(sub_wrap32(d[3].r, d[3].i), -kHalfRoot2),
            mul_hi(add_wrap32(d[3].i, d[3].r), -kHalfRoot2)};
    }
    const cpx e0 = O::add(a[0], a[2]), e2 = O::sub(a[0], a[2]);
    const cpx e1 = O::add(a[1], a[3]), e3 = O::sub(a[1], a[3]);
    const cpx g0 = O::toward(d[0], d[2]), g2 = O::away(d[0], d[2]);
    const cpx h1 = O::add(r1, r3), h3 = O::sub(r1, r3);
    cpx* y = out + 8 * f;
    y[0] = O::add(e0, e1);
    y[4] = O::sub(e0, e1);
    y[2] = O::toward(e2, e3);
    y[6] = O::away(e2, e3);
    y[1] = O::add(g0, h1);
    y[5] = O::sub(g0, h1);
    y[3] = O::toward(g2, h3);
    y[7] = O::away(g2, h3);
  }
}

template <bool Inverse, bool Scaled>
void radix4_first_stage(cpx* out, const cpx* in, int n, int from) {
  const int stride = n / 4;
  for (int f = from; f < stride; ++f) {
    const cpx b[4] = {in[f], in[f + stride], in[f + 2 * stride], in[f + 3 * stride]};
    Ops<Inverse, Scaled>::butterfly4(b, out + 4 * f, 1);
  }
}

// One group of a radix-4 stage: four sub-transforms of m points, read at `src_stride` apart,
// combined into one of 4m points written contiguously.
template <bool Inverse, bool Scaled>
void record_fft_radix4_stage_int32(cpx* dst, const cpx* src, const cpx* twiddles, int src_stride,
                                   int m, int from) {
  using O = Ops<Inverse, Scaled>;
  // The first input needs no twiddle; the other three take theirs from consecutive blocks of m
  // entries. Copying the inputs to b first lets the butterfly write over them, as happens when the
  // last stage runs in place.
  for (int j = from; j < m; ++j) {
    cpx b[4] = {src[j], src[j + src_stride], src[j + 2 * src_stride], src[j + 3 * src_stride]};
    for (int q = 1; q < 4; ++q) b[q] = O::template times<mul_hi>(b[q], twiddles[(q - 1) * m + j]);
    O::butterfly4(b, dst + j, m);
  }
}

template <bool Inverse, bool Scaled>
void mixed_radix(cpx* out, const cpx* in, const int32_t* factors, const cpx* twiddles,
                 cpx* buffer) {
  int stages = factors[0];
  int groups = factors[1];
  const int n = groups * factors[2 * stages];
  int m;
  // A last radix of 2 is joined with the 4 before it into one radix-8 stage. For n = 128, groups
  // go from 64 to 4 and stages from 4 to 2. The 6 twiddles skipped belong to the radix-4 stage
  // with m = 2 that this replaces.
  if (factors[2 * stages] == 2) {
    radix8_first_stage<Inverse, Scaled>(
        out, in, n, RECORD_VECTOR_PART(fft_radix8_first<Inverse, Scaled>(out, in, n)));
    m = 8;
    groups /= 16;
    stages -= 2;
    twiddles += 6;
  } else {
    radix4_first_stage<Inverse, Scaled>(
        out, in, n, RECORD_VECTOR_PART(fft_radix4_first<Inverse, Scaled>(out, in, n)));
    m = 4;
    groups /= 4;
    stages -= 1;
  }
  cpx* src = out;
  for (; stages > 0; --stages) {
    // The last stage must end in out, even when src is out already. That works in place because
    // one group with m = n/4 is left, so each butterfly reads and writes the same four slots.
    // Earlier stages move data to other slots and need separate areas.
    cpx* dst = stages == 1 ? out : src == out ? buffer : out;
    for (int g = 0; g < groups; ++g) {
      cpx* d = dst + 4 * g * m;
      const cpx* x = src + g * m;
      record_fft_radix4_stage_int32<Inverse, Scaled>(
          d, x, twiddles, n / 4, m,
          RECORD_VECTOR_PART(fft_radix4_stage<Inverse, Scaled>(d, x, twiddles, n / 4, m)));
    }
    src = dst;
    twiddles += 3 * m;
    m *= 4;
    groups /= 4;
  }
}

template <bool Inverse, bool Scaled>
void kernel16(cpx* out, const cpx* in, const cpx* twiddles) {
  using O = Ops<Inverse, Scaled>;
  // The first pass transforms inputs 4 apart, the second combines bin m of the four results. The
  // local array holds what lies between, so the plan's factors and buffer are not used.
  cpx y[4][4];
  for (int j = 0; j < 4; ++j) {
    const cpx b[4] = {in[j], in[j + 4], in[j + 8], in[j + 12]};
    O::butterfly4(b, y[j], 1);
  }
  for (int m = 0; m < 4; ++m) {
    cpx b[4] = {y[0][m], y[1][m], y[2][m], y[3][m]};
    // These products round to nearest while those of the staged path round down, so sending length
    // 16 through mixed_radix could change the low bits of its results.
    for (int j = 1; j < 4; ++j)
      b[j] = O::template times<mul_hi_round>(b[j], twiddles[(j - 1) * 4 + m]);
    O::butterfly4(b, out + m, 4);
  }
}

template <bool Inverse, bool Scaled>
void run(cpx* out, const cpx* in, const Plan& plan) {
  if (plan.nfft == 16)
    kernel16<Inverse, Scaled>(out, in, plan.twiddles);
  else
    mixed_radix<Inverse, Scaled>(out, in, plan.factors, plan.twiddles, plan.buffer);
}

// The set-up's twiddles for its factor array: none for an even first radix, entries 1 .. p - 1
// for an odd one, then each later stage's (radix - 1) * mstride entries in processing order.
void generate_twiddles(cpx* twiddles, const int32_t* factors, int32_t n) {
  const int stages = factors[0];
  // Walks the factor pairs from last to first, the order in which mixed_radix steps through the
  // table. For n = 64, fstride goes from 16 to 4 with mstride 4, giving 12 entries, then to 1 with
  // mstride 16, giving 48.
  int32_t fstride = factors[1];
  const int32_t first = factors[2 * stages];
  cpx* cursor = twiddles;
  if (first % 2 != 0) {
    record_fft_twiddle_line_int32(cursor + 1, 1, fstride, first, n);
    cursor += first;
  }
  for (int s = stages - 1; s >= 1; --s) {
    const int32_t radix = factors[2 * s];
    fstride /= radix;
    const int32_t mstride = factors[2 * s + 1];
    record_fft_twiddle_line_int32(cursor, mstride, fstride, radix, n);
    cursor += mstride * (radix - 1);
  }
}

}  // namespace

void transform(cpx* out, const cpx* in, const Plan& plan, bool inverse, bool scaled) {
  if (inverse)
    scaled ? run<true, true>(out, in, plan) : run<true, false>(out, in, plan);
  else
    scaled ? run<false, true>(out, in, plan) : run<false, false>(out, in, plan);
}

}  // namespace vocis::record_fft

namespace vocis::record::portable {

template <bool Inverse, bool Scaled>
void fft_radix4_stage(cpx* dst, const cpx* src, const cpx* twiddles, int32_t stride, int32_t m,
                      int32_t from) {
  record_fft::record_fft_radix4_stage_int32<Inverse, Scaled>(dst, src, twiddles, stride, m, from);
}
template <bool Inverse, bool Scaled>
void fft_radix4_first(cpx* out, const cpx* in, int32_t n, int32_t from) {
  record_fft::radix4_first_stage<Inverse, Scaled>(out, in, n, from);
}
template <bool Inverse, bool Scaled>
void fft_radix8_first(cpx* out, const cpx* in, int32_t n, int32_t from) {
  record_fft::radix8_first_stage<Inverse, Scaled>(out, in, n, from);
}

#define RECORD_FFT_STAGES(inverse, scaled)                                                        \
  template void fft_radix4_stage<inverse, scaled>(cpx*, const cpx*, const cpx*, int32_t, int32_t, \
                                                  int32_t);                                       \
  template void fft_radix4_first<inverse, scaled>(cpx*, const cpx*, int32_t, int32_t);            \
  template void fft_radix8_first<inverse, scaled>(cpx*, const cpx*, int32_t, int32_t);
// The template bodies are in this source file, so the four variants must be instantiated here for
// other translation units to link to them.
RECORD_FFT_STAGES(false, false)
RECORD_FFT_STAGES(false, true)
RECORD_FFT_STAGES(true, false)
RECORD_FFT_STAGES(true, true)
#undef RECORD_FFT_STAGES

}  // namespace vocis::record::portable

using namespace vocis::record_fft;

namespace {
constexpr int32_t kLongestFft = 1 << 24;
}

extern "C" {

// Takes 4 before 2, so a power of two has at most one radix 2, and it comes last, where
// mixed_radix looks for it. With flags 0, n = 128 gives the pairs (4, 32), (4, 8), (4, 2), (2, 1),
// 4 stages and a first stride of 64.
int32_t record_fft_factor(int32_t n, int32_t* factors, int32_t flags) {
  if (factors == nullptr || n <= 0) return -1;
  int32_t left = n, stages = 0, flag = 0, radix = n;
  while (left > 1) {
    if ((flags & 1) != 0 && (left == 8 || left == 24 || left == 40)) {
      // Taking 3 from 24 or 5 from 40 leaves 8, which the next round takes as the last radix.
      radix = left == 8 ? 8 : left == 24 ? 3 : 5;
      if (radix != 8) flag = 1;
    } else if (left % 4 == 0) {
      radix = 4;
    } else if (left % 2 == 0) {
      radix = 2;
    } else if (left % 5 == 0) {
      radix = 5, flag = 1;
    } else if (left % 3 == 0) {
      radix = 3, flag = 1;
    } else {
      radix = left, flag = 1;
    }
    left /= radix;
    ++stages;
    if (2 * stages + 1 < RECORD_FFT_FACTOR_WORDS) {
      factors[2 * stages] = radix;
      factors[2 * stages + 1] = left;
    }
  }
  factors[0] = stages;
  factors[1] = n / radix;
  if (stages > 21) return -1;
  factors[2 * stages + 2] = flag;
  return 0;
}

void record_fft_twiddle_line_int32(cpx* twiddles, int32_t mstride, int32_t fstride, int32_t radix,
                                   int32_t n) {
  constexpr double kMinusTwoPi = -6.2831854820251465;
  for (int32_t j = 0; j < mstride; ++j)
    for (int32_t k = 1; k < radix; ++k) {
      // The phase is worked out in double and narrowed once at the end. k starts at 1 because the
      // factors for k = 0 are all one and are not stored.
      const double phase = ((fstride * kMinusTwoPi) * k * j) / n;
      twiddles[mstride * (k - 1) + j] = twiddle_of(static_cast<float>(phase));
    }
}

record_fft_cfg_int32* record_record_vocis_fft_fft_alloc_c2c_int32_neon(int32_t nfft, void* memory) {
  if (memory == nullptr || nfft < 15 || nfft > kLongestFft) return nullptr;
  auto* cfg = static_cast<record_fft_cfg_int32*>(memory);
  cfg->factors = vocis::state_align(memory, sizeof(record_fft_cfg_int32), 8);
  cfg->twiddles = cfg->factors + RECORD_FFT_FACTOR_WORDS * sizeof(int32_t);
  cfg->buffer = cfg->twiddles + static_cast<uint32_t>(nfft) * sizeof(cpx);
  cfg->last_twiddles = 0;
  auto* factors = vocis::state_at<int32_t>(memory, cfg->factors);
  auto* twiddles = vocis::state_at<cpx>(memory, cfg->twiddles);
  const bool quarters = nfft % 4 == 0;
  // A quarter of the length is factored first to see whether its plan flag is set. For 64 it is
  // not, and all 64 points are planned; for 60 it is, so the plan covers 15 points and entries 15
  // .. 59 hold the 3 * 15 twiddles of a radix-4 step.
  int32_t planned = quarters ? nfft / 4 : nfft;
  record_fft_factor(planned, factors, 0);
  if (plan_flag(factors) == 0) {
    planned = nfft;
    record_fft_factor(nfft, factors, 0);
  } else {
    record_fft_factor(planned, factors, 1);
    if (quarters) {
      cfg->last_twiddles = cfg->twiddles + static_cast<uint32_t>(planned) * sizeof(cpx);
      record_fft_twiddle_line_int32(twiddles + planned, nfft / 4, 1, 4, nfft);
    }
  }
  cfg->nfft = planned;
  generate_twiddles(twiddles, factors, planned);
  return cfg;
}

void record_record_vocis_fft_fft_c2c_1d_int32_neon(cpx* out, const cpx* in,
                                                   record_fft_cfg_int32* cfg, int32_t inverse,
                                                   int32_t scaled) {
  // The stored length is the planned one, 5 for a set-up of 20, so it can be below 15 here. Both
  // early returns leave out unwritten.
  if (cfg->nfft < 15) return;
  const auto* factors = vocis::state_at<int32_t>(cfg, cfg->factors);
  if (plan_flag(factors) != 0) return;
  const Plan plan{cfg->nfft, factors, vocis::state_at<cpx>(cfg, cfg->twiddles),
                  vocis::state_at<cpx>(static_cast<void*>(cfg), cfg->buffer)};
  transform(out, in, plan, inverse != 0, scaled != 0);
}

// These kernels are given no length, so it is recovered as the first stride times the last radix:
// 64 * 2 for 128.
#define RECORD_FFT_KERNEL(name, inverse, scaled)                                                 \
  void name(cpx* out, const cpx* in, const int32_t* factors, const cpx* twiddles, cpx* buffer) { \
    vocis::record_fft::transform(                                                                \
        out, in, {factors[1] * factors[2 * factors[0]], factors, twiddles, buffer}, inverse,     \
        scaled);                                                                                 \
  }
RECORD_FFT_KERNEL(record_record_vocis_fft_mixed_radix_fft_forward_int32_unscaled_neon, false, false)
RECORD_FFT_KERNEL(record_record_vocis_fft_mixed_radix_fft_forward_int32_scaled_neon, false, true)
RECORD_FFT_KERNEL(record_record_vocis_fft_mixed_radix_fft_backward_int32_unscaled_neon, true, false)
RECORD_FFT_KERNEL(record_record_vocis_fft_mixed_radix_fft_backward_int32_scaled_neon, true, true)
#undef RECORD_FFT_KERNEL

}  // extern "C"
