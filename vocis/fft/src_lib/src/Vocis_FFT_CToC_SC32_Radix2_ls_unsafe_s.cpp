#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {

// Combines the two interleaved halves (G = 2) into the result.
template <Direction D, Scaling Sc>
void radix2_ls(const Stage& st) {
  const int half = st.n / 2;
  for (int k = 0; k < half; ++k) {
    cpx out[2];
    radix2_combine<Sc>(st.in[2 * k], twiddle_product<D>(st.in[2 * k + 1], st.twiddle[k]), out);
    st.out[k] = out[0];
    st.out[k + half] = out[1];
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix2_ls);

}  // namespace vocis::fft
