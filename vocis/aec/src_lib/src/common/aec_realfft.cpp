#include "vocis/aec/src_lib/src/common/aec_realfft.h"

#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"

namespace {

constexpr int kMaxN = 256;

struct alignas(32) WorkArea {
  vocis_fft_sc32 v[kMaxN];
  int32_t* words() { return &v[0].re; }
};

namespace portable = vocis::aec::portable;

}  // namespace

extern "C" {

void vocis_aec_realfft(int32_t* buf, int32_t n, vocis_fft_spec_c_sc32* setup) {
  WorkArea in, out;
  int32_t* pairs = in.words();
  portable::to_complex(buf, pairs, VECTOR_PART(to_complex(buf, pairs, n)), n);
  vocis_fft_fwd_c_to_c_sc32_sfs(in.v, out.v, setup, 0);
  vocis::aec::copy_words(out.words(), buf, n + 2);
}

int32_t vocis_aec_realifft(int32_t* buf, int32_t n, vocis_fft_spec_c_sc32* setup) {
  WorkArea in, out;
  int32_t* pairs = in.words();
  vocis::aec::copy_words(buf, pairs, n + 2);
  portable::mirror_conj(pairs, n, 1 + VECTOR_PART(mirror_conj(pairs, n, n / 2 - 1)), n / 2);
  vocis_fft_inv_c_to_c_sc32_sfs(in.v, out.v, setup, 0);
  const int32_t* samples = out.words();
  portable::real_parts(samples, buf, VECTOR_PART(real_parts(samples, buf, n)), n);
  return 0;
}

}  // extern "C"
