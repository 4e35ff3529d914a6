// The in-process bind registry: units that produce their data in this process (the audio
// decoder) register as senders, units that take it (the audio output) as receivers, and every
// item a sender produces reaches the data callbacks of the destinations bound to its channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv_common.h"

namespace mpi {

constexpr int32_t kBindMaxModId = 86;
constexpr uint32_t kBindMaxSlots = 4096;  // device x channel slots of one module

// Kinds of data a sender hands over.
enum mpi_bind_data_type : uint32_t {
  MPI_BIND_DATA_AUDIO_FRAME = 5,  // a qv_audio_frame
  MPI_BIND_DATA_BUTT = 12,
};

// Called for every item sent to a bound destination, without the registry's lock; a non-zero
// result goes back to the sender.
using mpi_bind_data_func = int32_t (*)(int32_t dev_id, int32_t chn_id, int32_t flag,
                                       uint32_t data_type, void* data);
// Called with the registry's lock held: they must not call back into the registry.
using mpi_bind_change_func = int32_t (*)(int32_t dev_id, int32_t chn_id, qv_bind_dest_list* dests);
using mpi_bind_reset_func = int32_t (*)(int32_t dev_id, int32_t chn_id, int32_t flag);

struct mpi_bind_sender {
  int32_t mod_id;
  uint32_t max_dev_cnt;
  uint32_t max_chn_cnt;
  mpi_bind_change_func bind_change;  // source modules 16 and 7 only; may be null
};

struct mpi_bind_receiver {
  int32_t mod_id;
  uint32_t max_dev_cnt;
  uint32_t max_chn_cnt;
  mpi_bind_data_func data;    // required
  mpi_bind_reset_func reset;  // after an unbind from a video decoder source; may be null
};

int32_t mpi_sys_bind_init();
void mpi_sys_bind_exit();

qv_err_code mpi_sys_bind_register_sender(const mpi_bind_sender* sender);
qv_err_code mpi_sys_bind_register_receiver(const mpi_bind_receiver* receiver);
qv_err_code mpi_sys_bind_unregister_sender(int32_t mod_id);
qv_err_code mpi_sys_bind_unregister_receiver(int32_t mod_id);

qv_err_code mpi_sys_bind(const qv_chn_addr* src, const qv_chn_addr* dst);
qv_err_code mpi_sys_unbind(const qv_chn_addr* src, const qv_chn_addr* dst);
qv_err_code mpi_sys_get_bind_by_dest(const qv_chn_addr* dst, qv_chn_addr* src);
qv_err_code mpi_sys_get_bind_by_src(const qv_chn_addr* src, qv_bind_dest_list* dests);

// Hands one item to every destination bound to src (normalised in place first). The snapshot
// of the destinations lives in the source channel's own buffer, so one source channel must be
// sent from by one thread at a time, and never while the registry's exit runs.
qv_err_code mpi_sys_bind_send_data(qv_chn_addr* src, int32_t flag, uint32_t data_type, void* data);

// The registry takes its memory from here; tests swap it to make an allocation fail.
using BindAllocFn = void* (*)(std::size_t size);
BindAllocFn& bind_registry_alloc();

}  // namespace mpi
