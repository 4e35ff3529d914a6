// Vector smoothing, copy and fill helpers of the talk noise reducer. Weights are Q15; dst may
// equal src or p in every routine.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// v[i] = p[i] + ((w[i] * sat(v[i] - p[i])) >> 15)
void vocis_ipc_anr_vec_smooth_by_frm(int32_t* v, const int32_t* p, const int16_t* w, int32_t n);
// dst[i] = sat(src[i] + ((w * sat(p[i] - src[i])) >> 15))
void vocis_ipc_anr_smooth_by_frm_int32(int32_t* dst, const int32_t* p, const int32_t* src,
                                       int16_t w, int32_t n);
void vocis_ipc_anr_smooth_by_frm2_dst(int32_t* dst, const int32_t* p, const int32_t* src, int16_t w,
                                      int16_t n);
// v[i] moved toward l[i] by w1[i], then toward r[i] by w2[i].
void vocis_ipc_anr_vec_smooth_by_frm_three(int32_t* v, const int32_t* l, const int32_t* r,
                                           const int16_t* w1, const int16_t* w2, int32_t n);
// dst[i] = src[i-1]/4 + src[i]/2 + src[i+1]/4 inside, the ends copied.
void vocis_ipc_anr_smooth_mag_spec(const int32_t* src, int32_t n, int32_t* dst);
void vocis_ipc_anr_vec_copy_int16(int16_t* dst, const int16_t* src, int32_t n);
void vocis_ipc_anr_vec_copy_int32(int32_t* dst, const int32_t* src, int32_t n);
void vocis_ipc_anr_vec_set_int16(int16_t* v, int32_t n, int16_t value);
void vocis_ipc_anr_vec_set_int32(int32_t* v, int32_t n, int32_t value);

#ifdef __cplusplus
}
#endif
