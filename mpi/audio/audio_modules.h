// Initialisation and exit of the audio modules, which system initialisation and exit run in
// their fixed order (the rows of the system module's hook table).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "audio_vqe.h"
#include "qv_common.h"
#include "qv_vb.h"

// The enhancement state of every input channel, one slot per channel index; its mutex is held
// around every replacement of a channel's chain.
extern "C" {
typedef struct {
  void* chain;
  int32_t vqe_enabled;
  int32_t resample_enabled;
  int32_t reserved;
  pthread_mutex_t mutex;
} ai_vqe_state;

extern ai_vqe_state g_ast_vqe_state[];
}

namespace mpi {

int mpi_aio_init();
int mpi_aio_exit();
int mpi_ao_init();
int mpi_ao_exit();
// A thread that hands frames to the output through the in-process bind (the decoder's send
// thread) names the flag that keeps it sending; the output's unbounded wait for the speaker on
// that thread then gives up once the flag drops, so destroying the sender never waits on a
// speaker that does not play. Null: the thread waits as asked.
void mpi_ao_set_sender_run(const std::atomic<uint32_t>* run);
int mpi_aenc_init();
int mpi_aenc_exit();
int mpi_adec_init();
void mpi_adec_exit();

int mpi_ai_init();
int mpi_ai_exit();
// The user and physical base of the audio input device whose mapped pool has this id: a block's
// user address is user base + its physical address - physical base. 0, the null-pointer code or
// -1.
qv_err_code mpi_ai_get_pool_addr(qv_vb_pool pool_id, void** user_base, uint32_t* phys_base);
// The same with the length of the mapping, so a receiver can check a block against it.
qv_err_code mpi_ai_get_pool_range(qv_vb_pool pool_id, void** user_base, uint32_t* phys_base,
                                  uint32_t* size);
// Device and channel range checks and the channel's descriptor: 0 or the failing check's code.
qv_err_code mpi_ai_check_dev_and_chn(uint32_t dev, uint32_t chn);
// Rebuilds an enabled channel's chain from cfg and turns its enhancement on (the chain step of
// enhancement enable).
qv_err_code ai_enable_vqe_inner(uint32_t dev, uint32_t chn, const upvqe_config& cfg);

}  // namespace mpi
