/*
 * Runs the shared transform forwards with scale_factor unchanged, as there is no 1/N to fold in
 * here.
 */
#include "vocis/fft/src_lib/src/fft_stages.h"

extern "C" int32_t vocis_fft_fwd_c_to_c_sc32_sfs(const vocis_fft_sc32* src, vocis_fft_sc32* dst,
                                                 vocis_fft_spec_c_sc32* setup,
                                                 int32_t scale_factor) {
  vocis::fft::transform<vocis::fft::Direction::forward>(src, dst, setup, scale_factor);
  return 0;
}
