// Records of "/dev/mmz_userdev" and of the cache flush on "/dev/sys", shared by the library and
// the simulated drivers, and the rounding every mapping of physical memory uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "mpi/ioc.h"
#include "platform/page_span.h"

namespace mpi {

constexpr char kMmzType = 'm';
constexpr uint32_t kMmzNameLen = 32;
// Protection read and write in bits 0-7, flags 1 in bits 8-19.
constexpr uint32_t kMmzProtFlags = 3u | (1u << 8);

struct mmz_alloc_info {
  uint32_t phys_addr;  // cache mode in bit 0 in the answer of the virtual-address query
  uint32_t reserved0;
  uint32_t length;
  uint32_t reserved1;
  void* user_addr;
  uint32_t prot_flags;
  char mmb_name[kMmzNameLen];
  char zone_name[kMmzNameLen];
  uint8_t reserved2[8];
};

struct sys_flush_cache_info {
  uint32_t length;
  uint32_t phys_start;
  void* user_start;
};

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(mmz_alloc_info) == 96);
static_assert(offsetof(mmz_alloc_info, length) == 8);
static_assert(offsetof(mmz_alloc_info, user_addr) == 16);
static_assert(offsetof(mmz_alloc_info, prot_flags) == 20);
static_assert(offsetof(mmz_alloc_info, mmb_name) == 24);
static_assert(offsetof(mmz_alloc_info, zone_name) == 56);
static_assert(sizeof(sys_flush_cache_info) == 12);
static_assert(offsetof(sys_flush_cache_info, user_start) == 8);
#endif

constexpr uint32_t kMmzAlloc = ioc_rw<mmz_alloc_info>(kMmzType, 10);
constexpr uint32_t kMmzFree = ioc_w<mmz_alloc_info>(kMmzType, 12);
constexpr uint32_t kMmzRemap = ioc_rw<mmz_alloc_info>(kMmzType, 20);
constexpr uint32_t kMmzRemapCached = ioc_rw<mmz_alloc_info>(kMmzType, 21);
constexpr uint32_t kMmzUnmap = ioc_rw<mmz_alloc_info>(kMmzType, 22);
constexpr uint32_t kMmzGetVirtMemInfo = ioc_rw<mmz_alloc_info>(kMmzType, 23);
constexpr uint32_t kSysFlushCache = ioc_w<sys_flush_cache_info>('Y', 23);

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(kMmzAlloc == 0xC0606D0A && kMmzFree == 0x40606D0C);
static_assert(kMmzRemap == 0xC0606D14 && kMmzRemapCached == 0xC0606D15);
static_assert(kMmzUnmap == 0xC0606D16 && kMmzGetVirtMemInfo == 0xC0606D17);
static_assert(kSysFlushCache == 0x400C5917);
#endif

using platform::aligned_span;
using platform::AlignedSpan;
using platform::cache_line_span;
using platform::kCacheLine;
using platform::kPageSize;
using platform::page_span;

}  // namespace mpi
