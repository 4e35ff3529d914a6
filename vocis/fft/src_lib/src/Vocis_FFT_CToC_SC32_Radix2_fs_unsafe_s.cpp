#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {

// Loads both inputs before storing, so it may run in place.
template <Direction D, Scaling Sc>
void radix2_fs(const Stage& st) {
  const int half = st.n / 2;
  for (int g = 0; g < half; ++g) {
    const cpx x0 = st.in[g], x1 = st.in[g + half];
    st.out[g] = add<Sc>(x0, x1);
    st.out[g + half] = sub<Sc>(x0, x1);
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix2_fs);

}  // namespace vocis::fft
