// The chains' rate converters over the "res" module: a push side that takes frames of any length
// (keeping what a whole-factor decimator cannot take yet) and a pull side that delivers an exact
// number of output samples (keeping what a fractional ratio produced beyond it).
#pragma once

#include <cstdint>

#include "audio_vqe.h"

extern "C" {

#define RES_RESAMPLER_ERR_PARAM ((int32_t)0xA3340002u)
#define RES_RESAMPLER_ERR_NOMEM ((int32_t)0xA3340003u)
#define RES_RESAMPLER_ERR_PROCESS ((int32_t)0xA3340004u)

// Samples the work buffer (and every chain's resampling buffer) holds.
#define RES_RESAMPLER_WORK_SAMPLES 12288

enum res_resampler_side { RES_RESAMPLER_PUSH = 0, RES_RESAMPLER_PULL = 1 };
enum res_resampler_mode {
  RES_RESAMPLER_MODE_PUSH = 0,
  RES_RESAMPLER_MODE_PULL_EXACT = 1,
  RES_RESAMPLER_MODE_PULL_ALL = 2,
};

typedef struct res_resampler res_resampler;

typedef struct {
  const int16_t* in;
  int16_t* out;
  int32_t in_count;
  int32_t* out_count;  // pull: the wanted count on entry; always the delivered count on return
} res_resampler_frame;

// Leaves *handle null (and answers 0) when the rates are equal or outside 8000..64000 in,
// 8000..48000 out: the chain then passes samples unconverted.
int32_t RES_resampler_create(res_resampler** handle, int32_t in_rate, int32_t out_rate,
                             int32_t side);
int32_t RES_resampler_destory(res_resampler* handle);
// Input samples a pull needs for `wanted` output samples (flag 1); 0 for any other flag.
int32_t RES_resampler_get_input_num(const res_resampler* handle, int32_t wanted, int32_t flag);
int32_t RES_resampler_process_frame(res_resampler* handle, res_resampler_frame* frame,
                                    int32_t mode);

}  // extern "C"

// The most samples a push of `count` input samples can write: callers check it against their
// output buffer before pushing.
int32_t res_resampler_max_push_output(const res_resampler* handle, int32_t count);
