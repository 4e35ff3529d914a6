// What the encoder module shares with the system module and its own tests.
#pragma once

#include <cstdint>

#include "qv_venc.h"

namespace mpi {

// One-time initialisation and exit, run by system init and exit and by the first channel call.
int mpi_venc_init();
int mpi_venc_exit();

double mpi_venc_calc_psnr(uint32_t payload_type, uint32_t pix_num, uint64_t sse);
// The driver's SSE in the caller's scale; other payload types pass unchanged.
uint64_t venc_rescale_sse(uint32_t payload_type, uint64_t sse);

// A channel's recorded stream buffer, as packet translation sees it.
struct VencBufView {
  uint32_t phys;
  uint64_t size;
  uintptr_t user;
  uint32_t kernel_low;
};

// Driver view (header included, kernel address) to caller view and back.
void venc_pack_to_user(qv_venc_pack& pack, const VencBufView& buf, uint32_t header_len);
void venc_pack_to_driver(qv_venc_pack& pack, const VencBufView& buf, uint32_t header_len);

}  // namespace mpi
