/*
 * Gives the record library its own names for logarithm, division, power and root, mostly by
 * forwarding to the shared noise-reduction routines, and builds the square-root seed table.
 */
#include "vocis/record/src_lib/src_rnr/vocis_rnr_basicop.h"

#include <cmath>

#include "vocis/anr/src_lib/src/vocis_ipcanr_math.h"
#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace {

std::array<int32_t, 256> sqrt_seeds() {
  std::array<int32_t, 256> t{};
  for (int j = 0; j < 128; ++j) {
    const double root = std::sqrt(2.0 * j + 1.0);
    t[2 * j] = static_cast<int32_t>(std::lround(root * 134217728.0));
    const double factor = 8.0 / root * 2147483648.0;
    // The factor stays clipped to 2^31 - 1 up to j = 31, where 8 / sqrt(63) is still above 1; j =
    // 32 gives 8 / sqrt(65) = 0.992.
    t[2 * j + 1] = factor >= 2147483647.0 ? kMax32 : static_cast<int32_t>(std::lround(factor));
  }
  return t;
}

}  // namespace

const std::array<int32_t, 256> record_record_g_i_fnr_sqrt_tab = sqrt_seeds();

extern "C" {

int32_t record_record_fnr_log2(int32_t a) {
  if (a < 1) return 0;
  int16_t e = 0, f = 0;
  vocis_ipc_anr_log2(a, &e, &f);
  return e * 32768 + f;
}

int32_t record_record_fnr_10xlog10(int32_t a) {
  // 2 * 24660 / 2^14 is 3.0103, the decibels per doubling. For a = 8 the logarithm is 98304 and
  // the result 295920, which is 9.03 dB in Q15.
  return sat32((2 * int64_t{record_record_fnr_log2(a)} * 24660) >> 14);
}

int32_t record_record_fnr_l_divide_q(int32_t a, int32_t b, int32_t q) {
  return vocis_ipc_anr_l_divide_q(a, b, q);
}

int32_t record_record_vocis_fnr_fn_exp10(int32_t x) { return vocis_ipc_anr_fn_exp10(x); }

void record_record_vocis_fnr_vec_sqrt32(const int32_t* src, int32_t s, int32_t n, int32_t* dst) {
  vocis_ipc_anr_vec_sqrt32(src, s, n, dst);
}

int32_t record_record_fnr_sqrt_i64_vec(int64_t x) { return vocis::record::rnr::sqrt_i64(x); }

}  // extern "C"
