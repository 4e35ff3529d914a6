// Second-order high-pass section on 16-bit samples, Q24 coefficients with the numerator halved.
#pragma once

#include <cstdint>

inline constexpr int32_t VOCIS_HPF_RATES = 6;
inline constexpr int32_t VOCIS_HPF_CUTOFFS = 3;  // rows: 80, 120, 150 Hz
inline constexpr int32_t VOCIS_HPF_COEFS = 3;

using vocis_hpf_row = int32_t[VOCIS_HPF_COEFS];

// Denominators {-1.0 (unused), a1, a2}, added as +a1 y[n-1] + a2 y[n-2]; numerators b0, b1, b2 / 2.
extern const vocis_hpf_row g_vocis_hpf_coef_a_8k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_b_8k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_a_11k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_b_11k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_a_12k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_b_12k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_a_16k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_b_16k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_a_22k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_b_22k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_a_48k[VOCIS_HPF_CUTOFFS];
extern const vocis_hpf_row g_vocis_hpf_coef_b_48k[VOCIS_HPF_CUTOFFS];

// Filters count samples (in and out may be the same buffer). x_hist = {x[n-1], x[n-2]}, y_hist =
// {y[n-1], y[n-2]}: the state carries 16 fractional bits over the sample scale. Returns 0.
int32_t vocis_hpf_vqe_commen(const int16_t* in, int16_t* out, const int32_t* coef_a,
                             const int32_t* coef_b, int16_t* x_hist, int32_t* y_hist,
                             int32_t count);
