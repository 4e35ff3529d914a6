#include <bit>

#include "vocis/fft/src_lib/src/fft_stages.h"

// The 1/N of the inverse is an extra scale of `order` halvings.
extern "C" int32_t vocis_fft_inv_c_to_c_sc32_sfs(const vocis_fft_sc32* src, vocis_fft_sc32* dst,
                                                 vocis_fft_spec_c_sc32* setup,
                                                 int32_t scale_factor) {
  const int order = std::countr_zero(static_cast<unsigned>(setup->n));
  vocis::fft::transform<vocis::fft::Direction::inverse>(src, dst, setup, scale_factor + order);
  return 0;
}
