// The stage plan shared by the forward and inverse drivers.
#include <array>
#include <bit>
#include <utility>

#include "vocis/common/state_offset.h"
#include "vocis/fft/src_lib/inc/vocis_fft_real.h"
#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {
namespace {

enum class Kernel : uint8_t {
  radix2_fs,
  radix2_middle,
  radix2_ls,
  radix4_fs,
  radix4_middle,
  radix4_ls,
  radix8_fs
};

struct Step {
  Kernel kernel;
  bool scaled;
};

// At most 12 stages (all radix 2) for order 12.
struct Plan {
  std::array<Step, 12> steps{};
  int count = 0;
  constexpr void add(Kernel k, bool scaled) { steps[count++] = {k, scaled}; }
};

constexpr int radix_of(Kernel k) {
  switch (k) {
    case Kernel::radix2_fs:
    case Kernel::radix2_middle:
    case Kernel::radix2_ls:
      return 2;
    case Kernel::radix8_fs:
      return 8;
    default:
      return 4;
  }
}

// Fills radix-r middle stages while more than r sub-transforms remain, then the radix-r last
// stage. `groups` is the number of sub-transforms when the tail starts.
constexpr void add_tail(Plan& plan, int groups, int radix, bool scaled) {
  const Kernel middle = radix == 2 ? Kernel::radix2_middle : Kernel::radix4_middle;
  const int radix_bits = radix == 2 ? 1 : 2;  // a shift, where a division is a library call
  for (; groups > radix; groups >>= radix_bits) plan.add(middle, scaled);
  plan.add(radix == 2 ? Kernel::radix2_ls : Kernel::radix4_ls, scaled);
}

// `scale` is already limited to the order.
constexpr Plan plan_for(int order, int scale) {
  Plan plan;
  const int n = 1 << order;
  if (order <= 3) {
    for (int i = 0; i < order; ++i) {
      const Kernel k = i == 0           ? Kernel::radix2_fs
                       : i == order - 1 ? Kernel::radix2_ls
                                        : Kernel::radix2_middle;
      plan.add(k, i < scale);
    }
    return plan;
  }
  if (scale == 0 || scale == order) {
    const bool scaled = scale == order;
    const Kernel first = order % 2 ? Kernel::radix8_fs : Kernel::radix4_fs;
    plan.add(first, scaled);
    add_tail(plan, n >> std::countr_zero(static_cast<unsigned>(radix_of(first))), 4, scaled);
    return plan;
  }
  plan.add(Kernel::radix2_fs, true);
  for (int i = 1; i < scale; ++i) plan.add(Kernel::radix2_middle, true);
  add_tail(plan, n >> scale, (order - scale) % 2 ? 2 : 4, false);
  return plan;
}

// Every plan, built at compile time: a transform looks its plan up instead of building it on
// every call. Plan (order, scale) is entry order * (order + 1) / 2 + scale.
constexpr int kMaxOrder = 12;
constexpr auto kPlans = [] {
  std::array<Plan, (kMaxOrder + 1) * (kMaxOrder + 2) / 2> plans{};
  for (int order = 0; order <= kMaxOrder; ++order)
    for (int scale = 0; scale <= order; ++scale)
      plans[order * (order + 1) / 2 + scale] = plan_for(order, scale);
  return plans;
}();

#ifdef VOCIS_NEON
namespace kernels = neon;
#else
namespace kernels = fft;
#endif

template <Direction D, Scaling Sc>
void run_kernel(Kernel k, const Stage& st) {
  switch (k) {
    case Kernel::radix2_fs:
      return radix2_fs<D, Sc>(st);
    case Kernel::radix2_middle:
      return radix2_middle<D, Sc>(st);
    case Kernel::radix2_ls:
      return radix2_ls<D, Sc>(st);
    case Kernel::radix4_fs:
      return kernels::radix4_fs<D, Sc>(st);
    case Kernel::radix4_middle:
      return kernels::radix4_middle<D, Sc>(st);
    case Kernel::radix4_ls:
      return kernels::radix4_ls<D, Sc>(st);
    case Kernel::radix8_fs:
      return kernels::radix8_fs<D, Sc>(st);
  }
}

void shift_all(cpx* v, int n, int shift) {
  for (int i = 0; i < n; ++i)
    v[i] = {fx::shr_round32(v[i].re, shift), fx::shr_round32(v[i].im, shift)};
}

struct Run {
  const Plan& plan;
  int n;
  int order;
  int scale;  // the effective scale, not limited to the order
  cpx* buf;
  const cpx* twiddle;
};

Run run_for(const vocis_fft_spec_c_sc32* setup, int scale) {
  const int n = setup->n;
  const int order = std::countr_zero(static_cast<unsigned>(n));
  cpx* buf = const_cast<cpx*>(state_at<cpx>(setup, setup->buf));
  const cpx* twiddle = state_at<cpx>(setup, setup->twiddle);
  const int limited = scale < order ? scale : order;
  return {kPlans[order * (order + 1) / 2 + limited], n, order, scale, buf, twiddle};
}

// Runs steps first .. last - 1 from `in`, writing `out`, then the other of `out` and `other` in
// turn; answers where the last of them wrote.
template <Direction D>
const cpx* run_steps(const Run& r, int first, int last, const cpx* in, cpx* out, cpx* other) {
  int sub_size = 1;
  for (int i = 0; i < first; ++i) sub_size *= radix_of(r.plan.steps[i].kernel);
  for (int i = first; i < last; ++i) {
    const Step step = r.plan.steps[i];
    const Stage st{in, out, r.twiddle, r.n, sub_size};
    if (step.scaled)
      run_kernel<D, Scaling::halving>(step.kernel, st);
    else
      run_kernel<D, Scaling::none>(step.kernel, st);
    sub_size *= radix_of(step.kernel);
    in = out;
    std::swap(out, other);
  }
  return in;
}

}  // namespace

template <Direction D>
void transform(const cpx* src, cpx* dst, const vocis_fft_spec_c_sc32* setup, int scale) {
  const Run r = run_for(setup, scale);
  if (r.order == 0) {
    dst[0] = src[0];
  } else {
    // The last stage must write dst: with an odd count the first one does.
    cpx* out = r.plan.count % 2 ? dst : r.buf;
    run_steps<D>(r, 0, r.plan.count, src, out, out == dst ? r.buf : dst);
  }
  if (scale > r.order) shift_all(dst, r.n, scale - r.order);
}

template void transform<Direction::forward>(const cpx*, cpx*, const vocis_fft_spec_c_sc32*, int);
template void transform<Direction::inverse>(const cpx*, cpx*, const vocis_fft_spec_c_sc32*, int);

void forward_real(const int32_t* x, vocis_fft_sc32* dst, vocis_fft_spec_c_sc32* setup,
                  int32_t scale_factor) {
  const Run r = run_for(setup, scale_factor);
#ifdef VOCIS_NEON
  const Step first = r.plan.count > 0 ? r.plan.steps[0] : Step{Kernel::radix2_fs, false};
  if ((first.kernel == Kernel::radix4_fs && r.n % 16 == 0) ||
      (first.kernel == Kernel::radix8_fs && r.n % 32 == 0)) {
    cpx* out = r.plan.count % 2 ? dst : r.buf;
    if (first.kernel == Kernel::radix4_fs)
      first.scaled ? neon::radix4_fs_real<Scaling::halving>(x, out, r.n)
                   : neon::radix4_fs_real<Scaling::none>(x, out, r.n);
    else
      first.scaled ? neon::radix8_fs_real<Scaling::halving>(x, out, r.n)
                   : neon::radix8_fs_real<Scaling::none>(x, out, r.n);
    cpx* other = out == dst ? r.buf : dst;
    if (r.plan.count > 2 && r.plan.steps[1].kernel == Kernel::radix4_middle) {
      // The first stage's outputs 0 and radix/2 are real: rows 0 and radix/2 of the second.
      const int radix = radix_of(first.kernel);
      const Stage st{out, other, r.twiddle, r.n, radix};
      r.plan.steps[1].scaled ? neon::radix4_middle_real_rows<Scaling::halving>(st, radix / 2)
                             : neon::radix4_middle_real_rows<Scaling::none>(st, radix / 2);
      run_steps<Direction::forward>(r, 2, r.plan.count, other, out, other);
    } else {
      run_steps<Direction::forward>(r, 1, r.plan.count, out, other, out);
    }
    if (r.scale > r.order) shift_all(dst, r.n, r.scale - r.order);
    return;
  }
#endif
  for (int i = 0; i < r.n; ++i) dst[i] = {x[i], 0};
  transform<Direction::forward>(dst, dst, setup, scale_factor);
}

void inverse_real(vocis_fft_sc32* src, int32_t* dst, vocis_fft_spec_c_sc32* setup,
                  int32_t scale_factor) {
  const Run r = run_for(setup, scale_factor + std::countr_zero(static_cast<unsigned>(setup->n)));
#ifdef VOCIS_NEON
  const int count = r.plan.count;
  if (count >= 2 && r.plan.steps[count - 1].kernel == Kernel::radix4_ls && r.n % 16 == 0) {
    // The first step writes the work buffer, so src is never read after it is written.
    const cpx* in = run_steps<Direction::inverse>(r, 0, count - 1, src, r.buf, src);
    if (r.plan.steps[count - 1].scaled)
      neon::radix4_ls_real<Scaling::halving>(in, dst, r.twiddle, r.n);
    else
      neon::radix4_ls_real<Scaling::none>(in, dst, r.twiddle, r.n);
    if (r.scale > r.order)
      for (int i = 0; i < r.n; ++i) dst[i] = fx::shr_round32(dst[i], r.scale - r.order);
    return;
  }
#endif
  transform<Direction::inverse>(src, src, setup, r.scale);
  for (int i = 0; i < r.n; ++i) dst[i] = src[i].re;
}

}  // namespace vocis::fft
