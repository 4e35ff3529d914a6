#include "vocis/anr/src_lib/src/vocis_ipcanr_vec_op.h"

#include <algorithm>

#include "vocis/common/fixed_point.h"

using namespace vocis::fx;

namespace {

// `from` moved toward `to` by the Q15 weight w.
constexpr int64_t step_toward(int32_t from, int32_t to, int32_t w) {
  return (int64_t{w} * sub_sat32(to, from)) >> 15;
}

void smooth_toward_previous(int32_t* dst, const int32_t* p, const int32_t* src, int16_t w,
                            int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) dst[i] = sat32(src[i] + step_toward(src[i], p[i], w));
}

}  // namespace

extern "C" {

void vocis_ipc_anr_vec_smooth_by_frm(int32_t* v, const int32_t* p, const int16_t* w, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) v[i] = wrap32(p[i] + step_toward(p[i], v[i], w[i]));
}

void vocis_ipc_anr_smooth_by_frm_int32(int32_t* dst, const int32_t* p, const int32_t* src,
                                       int16_t w, int32_t n) {
  smooth_toward_previous(dst, p, src, w, n);
}

void vocis_ipc_anr_smooth_by_frm2_dst(int32_t* dst, const int32_t* p, const int32_t* src, int16_t w,
                                      int16_t n) {
  smooth_toward_previous(dst, p, src, w, n);
}

void vocis_ipc_anr_vec_smooth_by_frm_three(int32_t* v, const int32_t* l, const int32_t* r,
                                           const int16_t* w1, const int16_t* w2, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) {
    const int32_t toward_l = sat32(v[i] + step_toward(v[i], l[i], w1[i]));
    v[i] = sat32(toward_l + step_toward(v[i], r[i], w2[i]));
  }
}

// In place the neighbours must be the old values, so the previous one is carried along.
void vocis_ipc_anr_smooth_mag_spec(const int32_t* src, int32_t n, int32_t* dst) {
  if (n <= 0) return;
  int32_t before = src[0];
  for (int32_t i = 1; i < n - 1; ++i) {
    const int32_t here = src[i];
    dst[i] = (before >> 2) + (here >> 1) + (src[i + 1] >> 2);
    before = here;
  }
  dst[0] = src[0];
  dst[n - 1] = src[n - 1];
}

void vocis_ipc_anr_vec_copy_int16(int16_t* dst, const int16_t* src, int32_t n) {
  if (n > 0) std::copy_n(src, n, dst);
}
void vocis_ipc_anr_vec_copy_int32(int32_t* dst, const int32_t* src, int32_t n) {
  if (n > 0) std::copy_n(src, n, dst);
}
void vocis_ipc_anr_vec_set_int16(int16_t* v, int32_t n, int16_t value) {
  if (n > 0) std::fill_n(v, n, value);
}
void vocis_ipc_anr_vec_set_int32(int32_t* v, int32_t n, int32_t value) {
  if (n > 0) std::fill_n(v, n, value);
}

}  // extern "C"
