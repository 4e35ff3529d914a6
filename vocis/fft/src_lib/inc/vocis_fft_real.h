// The complex transforms for callers whose data is real on one side, to the bit the results of
// vocis_fft_fwd_c_to_c_sc32_sfs and vocis_fft_inv_c_to_c_sc32_sfs: they only leave out the work
// that a zero imaginary input or an unread imaginary output makes useless.
#pragma once

#include <stdint.h>

#include "vocis/fft/src_lib/inc/vocis_fft.h"

namespace vocis::fft {

// dst = the forward transform of the N values x[k] + 0i. x must not overlap dst.
void forward_real(const int32_t* x, vocis_fft_sc32* dst, vocis_fft_spec_c_sc32* setup,
                  int32_t scale_factor);
// dst[k] = the real part of value k of the inverse transform of src. src is the work area as well
// and is left undefined; dst must not overlap it.
void inverse_real(vocis_fft_sc32* src, int32_t* dst, vocis_fft_spec_c_sc32* setup,
                  int32_t scale_factor);

}  // namespace vocis::fft
