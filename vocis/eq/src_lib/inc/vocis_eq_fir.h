/* The talk equaliser: 30 band gains realised as a zero-phase per-bin gain on the gain control's
 * wide output (2F int32 values per 10 ms frame of F samples), with two band limiters and a slow
 * spectral balance. All state lives in one block the caller provides; nothing is allocated. */
#ifndef VOCIS_EQ_FIR_H
#define VOCIS_EQ_FIR_H

#include <stdint.h>

#include "vocis/common/vocis_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOCIS_EQ_FIR_MAGIC 0x46455749u
#define VOCIS_EQ_FIR_BANDS 30
#define VOCIS_EQ_FIR_MEM_SIZE_8K 8584
#define VOCIS_EQ_FIR_MEM_SIZE_16K 9640
#define VOCIS_EQ_FIR_STATE_SIZE_8K 8576
#define VOCIS_EQ_FIR_STATE_SIZE_16K 9632
/* Bytes of the work area of one apply call at 16 kHz (8 + 4N). */
#define VOCIS_EQ_FIR_SCRATCH_SIZE 2056

typedef struct vocis_eq_fir_params {
  int8_t rate_index;     /* 0 = 8 kHz, 1 = 16 kHz */
  int8_t global_gain_db; /* added to every band gain */
  int8_t overlap_ms;     /* pre-echo overlap, 0..5 */
  int8_t gain_db[VOCIS_EQ_FIR_BANDS];
  int8_t limit_band_low[2]; /* 100 Hz units */
  int8_t limit_band_high[2];
  int8_t limit_threshold_db[2]; /* the limiter works only when negative */
  int8_t balance_band_low[2];   /* 100 Hz units */
  int8_t balance_band_high[2];
  uint8_t balance_upper_pct[2];
  uint8_t balance_lower_pct[2];
  int8_t balance_floor_db[2];      /* the range takes part only when negative */
  int8_t balance_max_adjust_db[2]; /* 0: no limit */
  uint8_t reserved0;
  int16_t balance_period_ms; /* 0..30000; 0 switches the balance off */
  int16_t total_floor_db;    /* <= 0 */
  uint8_t reserved1[8];
} vocis_eq_fir_params;

extern const vocis_eq_fir_params g_vocis_eq_fir_params;
extern const int32_t g_vocis_eq_fir_band[VOCIS_EQ_FIR_BANDS];

#define VOCIS_EQ_FIR_ERR_SIZE_NULL (-1)
#define VOCIS_EQ_FIR_ERR_INDEX_NULL (-2)
#define VOCIS_EQ_FIR_ERR_HANDLE_NULL (-3)
#define VOCIS_EQ_FIR_ERR_MEM_NULL (-4)
#define VOCIS_EQ_FIR_ERR_PARAMS_NULL (-5)
#define VOCIS_EQ_FIR_ERR_MEM_SIZE (-6)
#define VOCIS_EQ_FIR_ERR_RATE (-7)
#define VOCIS_EQ_FIR_ERR_GAIN (-8)
#define VOCIS_EQ_FIR_ERR_LIMIT_EDGE (-9)
#define VOCIS_EQ_FIR_ERR_BALANCE_EDGE (-10)
#define VOCIS_EQ_FIR_ERR_BALANCE_PCT (-11)
#define VOCIS_EQ_FIR_ERR_BALANCE_ADJUST (-12)
#define VOCIS_EQ_FIR_ERR_BALANCE_PERIOD (-13)
#define VOCIS_EQ_FIR_ERR_ALIGN (-14)
#define VOCIS_EQ_FIR_ERR_IN_NULL (-15)
#define VOCIS_EQ_FIR_ERR_OUT_NULL (-16)
#define VOCIS_EQ_FIR_ERR_WIDTH (-17)
#define VOCIS_EQ_FIR_ERR_MODE (-18)
#define VOCIS_EQ_FIR_ERR_MAGIC (-19)
#define VOCIS_EQ_FIR_ERR_VERSION_NULL (-20)
#define VOCIS_EQ_FIR_ERR_TOTAL_FLOOR (-21)
#define VOCIS_EQ_FIR_ERR_OVERLAP (-22)
#define VOCIS_EQ_FIR_ERR_FFT (-23)

int32_t vocis_eq_fir_get_size(int32_t* size, const int8_t* rate_index);
int32_t vocis_eq_fir_check(const vocis_eq_fir_params* params);
/* The state is placed at the first 8-byte boundary of mem; *handle receives its address. */
int32_t vocis_eq_fir_init(void** handle, void* mem, int32_t mem_size,
                          const vocis_eq_fir_params* params);
/* One frame: 2F wide values in, F samples out (16-bit saturated when out_wide is 0, else
 * 32-bit). Mode 1 equalises, mode 0 only overlap-adds. scratch holds 8 + 4N bytes. */
int32_t vocis_eq_fir_apply(void* handle, const int32_t* in, int32_t out_wide, int16_t* out16,
                           int32_t* out32, int32_t mode, void* scratch);
/* New parameters without clearing the overlap memory; the creation rate is kept. */
int32_t vocis_eq_fir_set_params(void* handle, const vocis_eq_fir_params* params);
int32_t vocis_eq_fir_get_params(void* handle, vocis_eq_fir_params* params);
int32_t vocis_eq_fir_get_version(const vocis_version_info** version);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(vocis_eq_fir_params) == 64);
static_assert(offsetof(vocis_eq_fir_params, limit_band_low) == 33);
static_assert(offsetof(vocis_eq_fir_params, balance_max_adjust_db) == 49);
static_assert(offsetof(vocis_eq_fir_params, balance_period_ms) == 52);
static_assert(offsetof(vocis_eq_fir_params, total_floor_db) == 54);
#endif

#endif
