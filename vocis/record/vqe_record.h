// The record library as the enhancement module "record" of a capture chain in record mode: the
// user's recording settings become the library's parameters, chain frames are cut into 10 ms
// library frames, and every microphone-gain step is added to a running gain that is reported to
// the application's callback.
//
// The callback runs on the capture thread, inside the chain's process call, while the chain's
// lock is held: it must set the analog gain and return, and must not call audio-input or
// enhancement control functions (they destroy and recreate the chain under that lock).
#pragma once

#include <cstdint>

#include "audio_vqe.h"
#include "qv_vqe.h"

extern "C" {

typedef struct {
  void* handle;       // the library state: state_mem rounded up to 8
  int32_t frame_len;  // 160 at 16 kHz, 480 at 48 kHz
  int32_t mic_num;
  int32_t gain_total;  // running microphone gain, dB
  qv_hdr_gain_callback gain_callback;
  void* state_mem;
  void* scratch_buf;  // 4096 bytes handed to the library with every frame
} record_module_ctx;

int32_t vqe_record_init(void** instance, int32_t sample_rate, const void* config);
int32_t vqe_record_process(void* instance, vqe_module_frame* in, vqe_module_frame* out);
int32_t vqe_record_deinit(void* instance);

extern const vqe_module_handle g_audio_record_work_handle;
const vqe_module_handle* qv_vqe_record_get_handle(void);

}  // extern "C"

struct vocis_record_params;
namespace vocis::record {
// The adapter's defaults patched from a chain's record configuration (rate index and channel
// counts included).
void patch_params(vocis_record_params& p, const vqe_record_cfg& cfg, int8_t rate_index);
const vocis_record_params& default_params();
}  // namespace vocis::record

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(record_module_ctx) == 28);
#endif
