/*
 * Supplies the record library's constant tables: the square-root pairs are computed here with
 * std::sqrt, the other two are copied from shared tables.
 */
#include "vocis/record/src_lib/src_common/vocis_common_tab.h"

#include <cmath>

#include "vocis/common/log_exp.h"
#include "vocis/common/table_divide.h"

namespace {

std::array<record_sqrt_pair, 128> sqrt_table() {
  std::array<record_sqrt_pair, 128> t{};
  for (int i = 0; i < 128; ++i) {
    const double root = std::sqrt((i + 0.5) / 128.0);
    // Below i = 32 the root is under 0.5 and the factor exceeds 1, which Q31 cannot hold, so the
    // cap applies.
    const double newton = std::min(2147483647.0, std::nearbyint(2147483648.0 / (2.0 * root)));
    t[i] = {static_cast<int32_t>(std::nearbyint(root * 2147483648.0)),
            static_cast<int32_t>(newton)};
  }
  return t;
}

}  // namespace

const std::array<int32_t, 128> record_record_g_tab_inv_q30 = vocis::fx::kReciprocalQ30;
const std::array<record_sqrt_pair, 128> record_record_g_sqrt_table = sqrt_table();
const std::array<int32_t, 32> record_record_g_log2_tab = vocis::fx::kPackedLog2;
