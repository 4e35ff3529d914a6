#include "vocis/aec/src_lib/src/common/aec_realfft.h"

#include <algorithm>

#include "vocis/common/fixed_point.h"

namespace {

constexpr int kMaxN = 256;

struct alignas(32) WorkArea {
  vocis_fft_sc32 v[kMaxN];
};

}  // namespace

extern "C" {

void vocis_aec_realfft(int32_t* buf, int32_t n, vocis_fft_spec_c_sc32* setup) {
  WorkArea in{}, out;
  for (int k = 0; k < n; ++k) in.v[k] = {buf[k], 0};
  vocis_fft_fwd_c_to_c_sc32_sfs(in.v, out.v, setup, 0);
  for (int k = 0; k <= n / 2; ++k) {
    buf[2 * k] = out.v[k].re;
    buf[2 * k + 1] = out.v[k].im;
  }
}

int32_t vocis_aec_realifft(int32_t* buf, int32_t n, vocis_fft_spec_c_sc32* setup) {
  WorkArea in{}, out;
  for (int k = 0; k <= n / 2; ++k) in.v[k] = {buf[2 * k], buf[2 * k + 1]};
  for (int k = 1; k < n / 2; ++k) in.v[n - k] = {in.v[k].re, vocis::fx::neg_sat32(in.v[k].im)};
  vocis_fft_inv_c_to_c_sc32_sfs(in.v, out.v, setup, 0);
  for (int k = 0; k < n; ++k) buf[k] = out.v[k].re;
  return 0;
}

}  // extern "C"
