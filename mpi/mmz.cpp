/*
 * Allocates, maps, flushes and looks up physical media memory for the calling process. Allocation,
 * release and address queries send one mmz_alloc_info record to the mmz node under the system
 * mutex, each command reading what the previous one left in the record. Direct mappings go through
 * map_phys, which widens a range to whole pages and returns a pointer to the requested byte, so
 * unmapping has to widen the pointer in the same way. Cached mappings and cache flushes use the
 * system node instead.
 */
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/mmz_records.h"
#include "mpi/sys_internal.h"
#include "platform/device.h"
#include "platform/safe_mem.h"
#include "qv_mmz.h"

namespace mpi {
namespace {

constexpr qv_err_code kSysIllegalParam = err(QV_MOD_ID_SYS, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kSysBusy = err(QV_MOD_ID_SYS, QV_ERR_BUSY);
// The largest size accepted, one below the exclusive bound in the message: 0xFFFFEFFF passes and
// 0xFFFFF000 is refused.
constexpr uint32_t kMaxMapSize = 0xFFFFEFFFu;

bool map_size_valid(const char* func, uint32_t size) {
  if (size == 0 || size > kMaxMapSize) {
    std::printf("func: %s size should be in (0, 0xFFFFF000).\n", func);
    return false;
  }
  return true;
}

// Maps the pages around [phys, phys + size) on the node's descriptor; the result points at phys.
void* map_phys(int fd, uint32_t phys, uint32_t size) {
  auto span = page_span(phys, size);
  if (!span) {
    // The target's 32-bit rounding wraps such a length to 0, which mmap refuses the same way.
    errno = EINVAL;
    std::perror("mmap error");
    return nullptr;
  }
  void* base = platform::mmap(nullptr, static_cast<size_t>(span->length), PROT_READ | PROT_WRITE,
                              MAP_SHARED, fd, span->start);
  if (base == MAP_FAILED) {
    std::perror("mmap error");
    return nullptr;
  }
  // mmap only takes page-aligned offsets, so the in-page part is added back here. With 4 KiB
  // pages, phys 0x80001234 is mapped from 0x80001000 and the result is base + 0x234.
  return static_cast<uint8_t*>(base) + span->offset;
}

// Copies a caller's name into its record field, cut to 31 characters and always terminated.
bool copy_name(char (&field)[kMmzNameLen], const char* name) {
  // A null name counts as success and leaves the field as the caller zeroed it, which is an empty
  // name.
  return name == nullptr || strncpy_s(field, sizeof field, name, kMmzNameLen - 1) == QV_EOK;
}

// Allocates a block and maps it, with remap_cmd choosing the plain or the cached mapping. Both
// outputs are written only after both commands succeed, so on failure the caller's variables keep
// their old values.
qv_err_code mmz_alloc(uint32_t* phys, void** virt, const char* mmb_name, const char* zone_name,
                      uint32_t len, uint32_t remap_cmd) {
  mmz_alloc_info info{};
  QV_CHECK_NULL(phys, QV_MOD_ID_SYS);
  QV_CHECK_NULL(virt, QV_MOD_ID_SYS);
  int fd = mpi_sys_open_mmz_dev();
  if (fd < 0) return fd;
  std::lock_guard lock(sys_init_mutex());
  info.length = len;
  info.prot_flags = kMmzProtFlags;
  if (!copy_name(info.mmb_name, mmb_name) || !copy_name(info.zone_name, zone_name)) {
    QV_DIAG("copy err!\n");
    return kSysIllegalParam;
  }
  if (command(fd, kMmzAlloc, &info) != 0) {
    QV_DIAG("system alloc mmz memory failed!\n");
    return kSysIllegalParam;
  }
  if (command(fd, remap_cmd, &info) != 0) {
    QV_DIAG("system remap mmz memory failed!\n");
    // The block exists but has no user address, so it is given back here; otherwise nobody would
    // know its physical address to free it. The result of this free does not change the code
    // returned.
    command(fd, kMmzFree, &info);
    return kSysBusy;
  }
  *phys = info.phys_addr;
  *virt = info.user_addr;
  return QV_SUCCESS;
}

}  // namespace
}  // namespace mpi

using namespace mpi;

extern "C" {

void* qv_mpi_sys_mmap(uint32_t phys, uint32_t size) {
  int fd = mpi_sys_open_mmz_dev();
  if (fd < 0) return nullptr;
  std::lock_guard lock(sys_init_mutex());
  if (!map_size_valid(__func__, size)) return nullptr;
  return map_phys(fd, phys, size);
}

void* qv_mpi_sys_mmap_cached(uint32_t phys, uint32_t size) {
  // The size is checked before the node is touched, so a bad size never opens it. map_phys makes
  // the same call as for the plain mapping; only the node behind fd differs.
  if (!map_size_valid(__func__, size)) return nullptr;
  int fd = mpi_sys_open_dev();
  if (fd < 0) return nullptr;
  return map_phys(fd, phys, size);
}

qv_err_code qv_mpi_sys_munmap(void* virt, uint32_t size) {
  QV_CHECK_NULL(virt, QV_MOD_ID_SYS);
  // virt has the same in-page offset as the physical address it was mapped from, so the same size
  // gives back the base and length that map_phys used. Another size could cover a different number
  // of pages.
  auto span = page_span(reinterpret_cast<uintptr_t>(virt), size);
  if (!span) {
    errno = EINVAL;
    return -1;
  }
  return platform::munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(span->start)),
                          static_cast<size_t>(span->length));
}

qv_err_code qv_mpi_sys_mmz_alloc(uint32_t* phys, void** virt, const char* mmb_name,
                                 const char* zone_name, uint32_t len) {
  return mmz_alloc(phys, virt, mmb_name, zone_name, len, kMmzRemap);
}

qv_err_code qv_mpi_sys_mmz_alloc_cached(uint32_t* phys, void** virt, const char* mmb_name,
                                        const char* zone_name, uint32_t len) {
  return mmz_alloc(phys, virt, mmb_name, zone_name, len, kMmzRemapCached);
}

qv_err_code qv_mpi_sys_mmz_free(uint32_t phys, void* /*virt*/) {
  mmz_alloc_info info{};
  int fd = mpi_sys_open_mmz_dev();
  if (fd < 0) return fd;
  std::lock_guard lock(sys_init_mutex());
  info.phys_addr = phys;
  // The mapping goes before the memory. If the unmap fails, the free is not sent and the block
  // stays allocated. The physical address alone identifies the block.
  if (command(fd, kMmzUnmap, &info) != 0) {
    QV_DIAG("system unmap mmz memory failed!\n");
    return kSysIllegalParam;
  }
  if (command(fd, kMmzFree, &info) != 0) {
    QV_DIAG("system free mmz memory failed!\n");
    return kSysIllegalParam;
  }
  return QV_SUCCESS;
}

qv_err_code qv_mpi_sys_flush_cache(uint32_t phys, void* virt, uint32_t size) {
  QV_CHECK_NULL(virt, QV_MOD_ID_SYS);
  if (phys == 0 || size == 0) {
    QV_DIAG("size and addr can't be 0.\n");
    return kSysIllegalParam;
  }
  auto span = cache_line_span(phys, size);
  if (!span) {
    QV_DIAG("flush range exceeds 4 GiB.\n");
    return kSysIllegalParam;
  }
  int fd = mpi_sys_open_dev();
  if (fd < 0) return fd;
  // The start moves down to a cache line boundary, and the user address moves by the same offset
  // so both still name the same byte. If phys lies 0x10 into its line, both starts are 0x10 lower
  // than the arguments.
  sys_flush_cache_info info{
      static_cast<uint32_t>(span->length), static_cast<uint32_t>(span->start),
      reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(virt) - span->offset)};
  return command(fd, kSysFlushCache, &info);
}

qv_err_code qv_mpi_sys_get_virt_mem_info(const void* virt, qv_virt_mem_info* info) {
  mmz_alloc_info rec{};
  int fd = mpi_sys_open_mmz_dev();
  if (fd < 0) return fd;
  QV_CHECK_NULL(virt, QV_MOD_ID_SYS);
  QV_CHECK_NULL(info, QV_MOD_ID_SYS);
  std::lock_guard lock(sys_init_mutex());
  rec.user_addr = const_cast<void*>(virt);
  int ret = command(fd, kMmzGetVirtMemInfo, &rec);
  if (ret != 0) {
    QV_DIAG("Get virt mem info failed(ret:%d).\n", ret);
    return kSysIllegalParam;
  }
  // The answer packs the cache mode into bit 0 of the address: 0x80001001 becomes address
  // 0x80001000 with cached 1.
  info->phys_addr = rec.phys_addr & ~1u;
  info->cached = rec.phys_addr & 1u;
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(sys_mmap);
QV_MPI_ALIAS(sys_mmap_cached);
QV_MPI_ALIAS(sys_munmap);
QV_MPI_ALIAS(sys_mmz_alloc);
QV_MPI_ALIAS(sys_mmz_alloc_cached);
QV_MPI_ALIAS(sys_mmz_free);
QV_MPI_ALIAS(sys_flush_cache);
QV_MPI_ALIAS(sys_get_virt_mem_info);
