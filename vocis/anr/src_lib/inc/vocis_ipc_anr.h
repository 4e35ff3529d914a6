/* The talk noise reducer: stationary noise removal on 16-bit voice at 8 or 16 kHz, one 10 ms
 * frame per call. All state lives in one block the caller provides. */
#ifndef VOCIS_IPC_ANR_H
#define VOCIS_IPC_ANR_H

#include <stdint.h>

#include "vocis/common/vocis_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOCIS_ANR_MAGIC 0x414E5249u
#define VOCIS_ANR_MEM_SIZE 11512
#define VOCIS_ANR_STATE_SIZE 11504

typedef struct vocis_anr_params {
  uint8_t rate_index;            /* 0 = 8 kHz, 1 = 16 kHz; fixed at init */
  uint8_t hpf_switch;            /* 1 runs the built-in high-pass filter */
  int16_t nr_intensity;          /* largest attenuation in dB, 0..25 */
  int16_t low_band_weight;       /* Q15 weight of the ratios of bands 0..4, 16384..32767 */
  int16_t vad_noise_level_db;    /* low-noise threshold of the frame detector, 10..30 */
  int16_t noise_floor_bias;      /* added to the tracked noise minimum, 0..1024 */
  int16_t high_band_noise_slope; /* noise over-estimation in bands 19 and above, 0..24567 */
  int16_t high_band_atten;       /* extra attenuation of bands 19 and above, >= 0 */
  uint8_t music_probe_switch;    /* 1 protects music */
  uint8_t reserved;
} vocis_anr_params;

/* The defaults: the record followed by four zero bytes. */
typedef struct vocis_anr_params_default {
  vocis_anr_params params;
  uint8_t pad[4];
} vocis_anr_params_default;
extern const vocis_anr_params_default g_vocis_anr_params;

#define VOCIS_ANR_ERR_SIZE_NULL (-1)
#define VOCIS_ANR_ERR_HANDLE_NULL (-2)
#define VOCIS_ANR_ERR_MEM_NULL (-3)
#define VOCIS_ANR_ERR_PARAMS_NULL (-4)
#define VOCIS_ANR_ERR_MEM_SIZE (-5)
#define VOCIS_ANR_ERR_RATE (-6)
#define VOCIS_ANR_ERR_INTENSITY (-7)
#define VOCIS_ANR_ERR_HPF (-8)
#define VOCIS_ANR_ERR_LOW_BAND_WEIGHT (-9)
#define VOCIS_ANR_ERR_VAD_LEVEL (-10)
#define VOCIS_ANR_ERR_FLOOR_BIAS (-11)
#define VOCIS_ANR_ERR_MUSIC_SWITCH (-12)
#define VOCIS_ANR_ERR_IN_NULL (-13)
#define VOCIS_ANR_ERR_OUT_NULL (-14)
#define VOCIS_ANR_ERR_MAGIC (-16)
#define VOCIS_ANR_ERR_VERSION_NULL (-17)
#define VOCIS_ANR_ERR_HIGH_BAND (-18)
#define VOCIS_ANR_ERR_FFT (-19)

int32_t vocis_ipc_anr_get_size(int32_t* size);
/* The state is placed at the first 8-byte boundary of mem; *handle receives its address. */
int32_t vocis_ipc_anr_init(void** handle, void* mem, int32_t mem_size,
                           const vocis_anr_params* params);
/* One frame (80 samples at 8 kHz, 160 at 16 kHz); out may be in. */
int32_t vocis_ipc_anr_apply(void* handle, const int16_t* in, int16_t* out);
/* Every field but rate_index; takes effect with the next frame. */
int32_t vocis_ipc_anr_set_params(void* handle, const vocis_anr_params* params);
int32_t vocis_ipc_anr_get_params(void* handle, vocis_anr_params* params);
int32_t vocis_ipc_anr_get_version(const vocis_version_info** version);
/* The parameter checks in their order; check_rate 0 skips the rate index. */
int32_t vocis_ipc_anr_check(const vocis_anr_params* params, int32_t check_rate);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(vocis_anr_params) == 16);
static_assert(offsetof(vocis_anr_params, nr_intensity) == 2);
static_assert(offsetof(vocis_anr_params, high_band_atten) == 12);
static_assert(offsetof(vocis_anr_params, music_probe_switch) == 14);
static_assert(sizeof(vocis_anr_params_default) == 20);
#endif

#endif
