/*
 * Turns a block of samples into a Q15 decibel level with integer arithmetic: the squares are
 * summed in 64 bits, the root is taken, and its base-2 logarithm is scaled to decibels. Block
 * length and full scale are then subtracted as logarithms.
 */
#include "vocis/common/fixed_point.h"
#include "vocis/record/src_lib/src_common/vocis_common_basic_op.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_process.h"

using namespace vocis::fx;

namespace {

constexpr int64_t kTenLog10Of2 = 98642;    // 3.0103 dB in Q15
constexpr int32_t kFullScaleDb = 2959245;  // 90.309 dB: 20 log10(32768)
constexpr int32_t kSilenceDb = -2949120;   // -90 dB

// log2(v) in Q15 (exponent * 32768 + fraction) for v > 0.
int64_t log2_q15(int32_t v) {
  int16_t exponent = 0, fraction = 0;
  record_record_vocis_common_log2(v, &exponent, &fraction);
  return int64_t{exponent} * 32768 + fraction;
}

}  // namespace

extern "C" {

int64_t record_record_anr_sqrt_i64(int64_t v) {
  if (v <= 0) return 0;
  uint64_t rest = static_cast<uint64_t>(v), root = 0;
  uint64_t bit = uint64_t{1} << 62;
  while (bit > rest) bit >>= 2;
  // Settles one root bit per pass: for v = 10, bit 4 leaves rest 6 and root 4, then bit 1 leaves
  // rest 1 and root 3.
  while (bit != 0) {
    if (rest >= root + bit) {
      rest -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<int64_t>(root);
}

int32_t record_record_vocis_anr_10xlog10_sq(int32_t v) {
  return sat32((log2_q15(v) * kTenLog10Of2) >> 15);
}

// The mean square's level from the root of the sum of squares: 20 log10(root) - 10 log10(n).
int32_t record_record_vocis_anr_calc_rms(const int16_t* x, int32_t n) {
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += int32_t{x[i]} * x[i];
  const int64_t root = record_record_anr_sqrt_i64(sum);
  // A zero root has no logarithm, so silence gets a fixed level.
  if (root == 0) return kSilenceDb;
  const int32_t root_db = sat32(2 * int64_t{record_record_vocis_anr_10xlog10_sq(sat32(root))});
  return sat32(int64_t{root_db} - record_record_vocis_anr_10xlog10_sq(n) - kFullScaleDb);
}

}  // extern "C"
