/*
 * Runs the closing radix-4 stage: the four adjacent inputs of each k are twiddled, combined and
 * scattered to rows a quarter apart, so beyond N = 4 input and output must not overlap.
 */
#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {

// Combines the four interleaved quarters (G = 4) into the result.
template <Direction D, Scaling Sc>
void radix4_ls(const Stage& st) {
  const int quarter = st.n / 4;
  for (int k = 0; k < quarter; ++k) {
    const cpx* y = st.in + 4 * k;
    cpx out[4];
    radix4_combine<D, Sc>(y[0], twiddle_product<D>(y[1], st.twiddle[k]),
                          twiddle_product<D>(y[2], st.twiddle[2 * k]),
                          twiddle_product<D>(y[3], st.twiddle[3 * k]), out);
    for (int p = 0; p < 4; ++p) st.out[k + p * quarter] = out[p];
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix4_ls);

}  // namespace vocis::fft
