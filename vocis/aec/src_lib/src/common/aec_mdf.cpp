#include "vocis/aec/src_lib/src/common/aec_mdf.h"

#include <algorithm>

#include "vocis/common/fixed_point.h"

extern "C" int32_t vocis_aec_vetor_norm(int32_t* v, int32_t t, int32_t n) {
  int h = 31;
  for (int32_t i = 0; i < n; ++i) h = std::min(h, vocis::fx::cls(v[i]));
  for (int32_t i = 0; i < n; ++i) v[i] = vocis::fx::shift_wrap32(v[i], h - t);
  return h;
}
