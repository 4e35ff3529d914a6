// Memory the audio units share with their drivers (stream rings, circle buffers): blocks of the
// default memory zone, mapped uncached, through a descriptor of the audio units' own.
#pragma once

#include <cstdint>

namespace mpi {

// 0 with the block's physical address (high word 0) and user address stored, or -1.
int32_t audio_alloc(const char* name, uint64_t* phys_addr, void** virt_addr, uint32_t len);
// Drops the mapping and frees the block; 0 or -1. virt_addr is not used.
int32_t audio_free(uint64_t phys_addr, void* virt_addr);

}  // namespace mpi
