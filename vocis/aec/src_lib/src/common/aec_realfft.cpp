/*
 * Runs the real transforms in place for the caller by going through an aligned stack work area,
 * since the inverse needs all N complex bins while buf holds only N/2 + 1.
 */
#include "vocis/aec/src_lib/src/common/aec_realfft.h"

#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"
#include "vocis/fft/src_lib/inc/vocis_fft_real.h"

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
  WorkArea out;
  vocis::fft::forward_real(buf, out.v, setup, 0);
  vocis::aec::copy_words(out.words(), buf, n + 2);
}

int32_t vocis_aec_realifft(int32_t* buf, int32_t n, vocis_fft_spec_c_sc32* setup) {
  WorkArea in;
  int32_t* pairs = in.words();
  vocis::aec::copy_words(buf, pairs, n + 2);
  // Bins 0 and n/2 are their own mirror images, so only 1 .. n/2 - 1 are passed; the portable loop
  // resumes after the bins the vector part did.
  portable::mirror_conj(pairs, n, 1 + VECTOR_PART(mirror_conj(pairs, n, n / 2 - 1)), n / 2);
  vocis::fft::inverse_real(in.v, buf, setup, 0);
  return 0;
}

}  // extern "C"
