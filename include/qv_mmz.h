/* Memory zones and physical-memory mapping of the media interface's system module. */
#ifndef QV_MMZ_H
#define QV_MMZ_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Maps physical memory into the process and allocates it from named zones, with plain and cached
   variants of both. Physical addresses are 32 bits wide, while the process side is a void pointer.
   The record pairs a physical address with a cached word, and sys_get_virt_mem_info looks it up by
   process address. */
typedef struct {
  uint32_t phys_addr;
  uint32_t cached;
} qv_virt_mem_info;

QV_MPI_API(void*, sys_mmap, (uint32_t phys, uint32_t size));
QV_MPI_API(void*, sys_mmap_cached, (uint32_t phys, uint32_t size));
/* Unmapping takes the size again, whereas sys_mmz_free takes both addresses and no length, so
   callers must keep different values for the two. */
QV_MPI_API(qv_err_code, sys_munmap, (void* virt, uint32_t size));
QV_MPI_API(qv_err_code, sys_mmz_alloc,
           (uint32_t * phys, void** virt, const char* mmb_name, const char* zone_name,
            uint32_t len));
QV_MPI_API(qv_err_code, sys_mmz_alloc_cached,
           (uint32_t * phys, void** virt, const char* mmb_name, const char* zone_name,
            uint32_t len));
QV_MPI_API(qv_err_code, sys_mmz_free, (uint32_t phys, void* virt));
QV_MPI_API(qv_err_code, sys_flush_cache, (uint32_t phys, void* virt, uint32_t size));
QV_MPI_API(qv_err_code, sys_get_virt_mem_info, (const void* virt, qv_virt_mem_info* info));

#ifdef __cplusplus
}

static_assert(sizeof(qv_virt_mem_info) == 8);
#endif

#endif
