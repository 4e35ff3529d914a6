/*
 * Merges four size-S sub-transforms at a time into one of size 4S: the quarters of input row k
 * feed output rows k, k + S, k + 2S and k + 3S, each G/4 long; N = 64, S = 4 gives G = 16 and a
 * twiddle step of 4.
 */
#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {

template <Direction D, Scaling Sc>
void radix4_middle(const Stage& st) {
  const int groups = st.n / st.s, next_groups = groups / 4;
  for (int k = 0; k < st.s; ++k) {
    const cpx w1 = st.twiddle[k * next_groups], w2 = st.twiddle[2 * k * next_groups];
    const cpx w3 = st.twiddle[3 * k * next_groups];
    for (int g = 0; g < next_groups; ++g) {
      const cpx* y = st.in + k * groups + g;
      cpx out[4];
      radix4_combine<D, Sc>(y[0], twiddle_product<D>(y[next_groups], w1),
                            twiddle_product<D>(y[2 * next_groups], w2),
                            twiddle_product<D>(y[3 * next_groups], w3), out);
      for (int p = 0; p < 4; ++p) st.out[(k + p * st.s) * next_groups + g] = out[p];
    }
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix4_middle);

}  // namespace vocis::fft
