/* The high-pass filter enhancement module, registered as "hpf". */
#ifndef QV_VQE_HPF_H
#define QV_VQE_HPF_H

#include "audio_vqe.h"

#ifdef __cplusplus
extern "C" {
#endif

const vqe_module_handle* qv_vqe_hpf_get_handle(void);
/* config is a vqe_module_config whose module_cfg is a qv_hpf_cfg; preset mode (usr_mode 0)
 * writes the cut-off it uses, 120 Hz, back into the caller's hpf_freq. */
int32_t vqe_hpf_init(void** instance, int32_t sample_rate, const void* config);
int32_t vqe_hpf_process(void* instance, vqe_module_frame* in, vqe_module_frame* out);
int32_t vqe_hpf_deinit(void* instance);

#ifdef __cplusplus
}
#endif

#endif
