#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft {

// Eight-point DFTs of x[g + q*N/8] in three levels; the odd outputs use sqrt(1/2) rotations in
// place of twiddle products. Loads all inputs before storing, so it may run in place.
template <Direction D, Scaling Sc>
void radix8_fs(const Stage& st) {
  const int eighth = st.n / 8;
  for (int g = 0; g < eighth; ++g) {
    cpx s[4], a[4];
    for (int q = 0; q < 4; ++q) {
      const cpx lo = st.in[g + q * eighth], hi = st.in[g + (q + 4) * eighth];
      s[q] = add<Sc>(lo, hi);
      a[q] = sub<Sc>(lo, hi);
    }
    const cpx e02 = add<Sc>(s[0], s[2]), f02 = sub<Sc>(s[0], s[2]);
    const cpx e13 = add<Sc>(s[1], s[3]), f13 = sub<Sc>(s[1], s[3]);
    const cpx u = sub_i<Sc>(a[0], a[2]), v = add_i<Sc>(a[0], a[2]);
    const cpx b = rotate_minus_i(sub_i<Sc>(a[1], a[3]));
    const cpx b_conj = rotate_plus_i(add_i<Sc>(a[1], a[3]));
    cpx y[8];
    y[0] = add<Sc>(e02, e13);
    y[4] = sub<Sc>(e02, e13);
    y[2] = sub_i<Sc>(f02, f13);
    y[6] = add_i<Sc>(f02, f13);
    y[1] = add<Sc>(u, b);
    y[5] = sub<Sc>(u, b);
    y[3] = sub<Sc>(v, b_conj);
    y[7] = add<Sc>(v, b_conj);
    // The inverse stores forward output p at (8 - p) mod 8.
    for (int p = 0; p < 8; ++p) {
      const int at = D == Direction::forward ? p : (8 - p) % 8;
      st.out[g + at * eighth] = y[p];
    }
  }
}

VOCIS_FFT_KERNEL_VARIANTS(radix8_fs);

}  // namespace vocis::fft
