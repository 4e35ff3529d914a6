#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {

// Four-point DFTs of x[g + q*N/4]; loads all inputs before storing, so it may run in place.
template <Direction D, Scaling Sc>
void radix4_fs(const Stage& st) {
  const int quarter = st.n / 4;
  for (int g = 0; g < quarter; ++g) {
    const cpx a0 = st.in[g], a1 = st.in[g + quarter];
    const cpx a2 = st.in[g + 2 * quarter], a3 = st.in[g + 3 * quarter];
    const cpx s02 = add<Sc>(a0, a2), d02 = sub<Sc>(a0, a2);
    const cpx s13 = add<Sc>(a1, a3), d13 = sub<Sc>(a1, a3);
    st.out[g] = add<Sc>(s02, s13);
    st.out[g + 2 * quarter] = sub<Sc>(s02, s13);
    st.out[g + (D == Direction::forward ? 1 : 3) * quarter] = sub_i<Sc>(d02, d13);
    st.out[g + (D == Direction::forward ? 3 : 1) * quarter] = add_i<Sc>(d02, d13);
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix4_fs);

}  // namespace vocis::fft
