/* The audio interface module: its module parameter and the registration of enhancement
 * modules, which must come before the media system is initialised. */
#ifndef QV_AIO_H
#define QV_AIO_H

#include "audio_vqe.h"
#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One word exchanged with the audio interface driver; its meaning is the driver's. */
typedef struct {
  uint32_t value;
} qv_audio_mod_param;

/* The module handles an application links in statically; null leaves a module to be loaded as
 * a plug-in when a chain needs it. */
typedef struct {
  const vqe_module_handle* resample;
  const vqe_module_handle* hpf;
  const vqe_module_handle* hdr;
  const vqe_module_handle* gain;
  const vqe_module_handle* record;
  const vqe_module_handle* aec;
  const vqe_module_handle* anr;
  const vqe_module_handle* agc;
  const vqe_module_handle* eq;
  const vqe_module_handle* rnr;
  const vqe_module_handle* drc;
  const vqe_module_handle* peq;
  const vqe_module_handle* reserved[2];
} qv_audio_vqe_register_cfg;

QV_MPI_API(qv_err_code, audio_set_mod_param, (const qv_audio_mod_param* param));
QV_MPI_API(qv_err_code, audio_get_mod_param, (qv_audio_mod_param * param));
QV_MPI_API(qv_err_code, audio_register_vqe_mod, (const qv_audio_vqe_register_cfg* cfg));

#ifdef __cplusplus
}

static_assert(sizeof(qv_audio_mod_param) == 4);
static_assert(sizeof(qv_audio_vqe_register_cfg) == 14 * sizeof(void*));
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_audio_vqe_register_cfg) == 56);
#endif
#endif

#endif
