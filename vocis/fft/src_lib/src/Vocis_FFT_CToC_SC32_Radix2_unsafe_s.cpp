/*
 * Runs one middle radix-2 stage, merging interleaved sub-transforms of length st.s in pairs into
 * half as many of twice the length. Results land in both halves of st.out while later input is
 * still unread, so it cannot run in place.
 */
#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {

template <Direction D, Scaling Sc>
void radix2_middle(const Stage& st) {
  const int groups = st.n / st.s, next_groups = groups / 2;
  for (int k = 0; k < st.s; ++k) {
    // With n = 16 and s = 4 there are 4 groups, so k moves through the twiddles in steps of 2.
    const cpx w = st.twiddle[k * next_groups];
    for (int g = 0; g < next_groups; ++g) {
      const cpx* y = st.in + k * groups + g;
      cpx out[2];
      radix2_combine<Sc>(y[0], twiddle_product<D>(y[next_groups], w), out);
      st.out[k * next_groups + g] = out[0];
      st.out[(k + st.s) * next_groups + g] = out[1];
    }
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix2_middle);

}  // namespace vocis::fft
