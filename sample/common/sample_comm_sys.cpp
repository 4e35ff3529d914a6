// System and buffer-pool start and stop, the picture-size table, memory-zone assignment of whole
// modules, and register access through "/dev/mem".
#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/device.h"
#include "platform/page_span.h"
#include "sample/common/sample_comm.h"

namespace {

// Indexed directly by the sample_pic_size value, so the order must follow that enumeration: index
// 5 gives 1280x720. Repeated sizes, such as 720x480 at 3 and 7, are separate enumerators and must
// both stay. A missing entry at the end would still compile and yield 0x0, while one too many
// fails to compile.
constexpr std::array<qv_size, PIC_BUTT> kPicSizes = {{
    {352, 288},   {640, 360},   {720, 576},   {720, 480},   {960, 576},   {1280, 720},
    {1920, 1080}, {720, 480},   {720, 576},   {800, 600},   {1024, 768},  {1280, 1024},
    {1366, 768},  {1440, 900},  {1280, 800},  {1600, 1200}, {1680, 1050}, {1920, 1200},
    {640, 480},   {1920, 2160}, {2560, 1440}, {2560, 1600}, {2592, 1520}, {2592, 1944},
    {3840, 2160}, {4096, 2160}, {3000, 3000}, {4000, 3000}, {7680, 4320}, {3840, 8640},
}};

// devs and chns are counts, so the identifiers used run from 0 to one less than each.
struct ModuleMem {
  qv_mod_id mod;
  int32_t devs;
  int32_t chns;
};

// Each pair of device and channel costs one call: VO alone makes 40 * 64 = 2560 of them, and the
// whole table 3136.
constexpr ModuleMem kModuleMem[] = {
    {QV_MOD_ID_VI, 4, 16},  {QV_MOD_ID_VPSS, 256, 1}, {QV_MOD_ID_VENC, 1, 128},
    {QV_MOD_ID_VO, 40, 64}, {QV_MOD_ID_VDEC, 1, 128},
};

constexpr qv_vb_uid kVbUidVenc = 4;

std::mutex g_mem_mutex;
int g_mem_fd = -1;

// Opens the device on first use and keeps the descriptor for later mappings. A failed open leaves
// it negative, so the next call tries again. The lock keeps two threads from both opening it.
int mem_fd() {
  std::lock_guard lock(g_mem_mutex);
  // O_SYNC asks for uncached access, so that register writes are not held back in the processor's
  // cache.
  if (g_mem_fd < 0) g_mem_fd = platform::open("/dev/mem", O_RDWR | O_SYNC);
  return g_mem_fd;
}

// Pools first, then the system; shared by both initialisations.
int32_t start_pools_and_system(const char* func, const qv_vb_cfg* vb_cfg,
                               const uint32_t* supplement) {
  // Clears whatever an earlier run left behind, the system before the pools. The answers are
  // ignored because there may be nothing to stop. This comes before the null check, so even a call
  // with a null configuration ends a running system.
  wz_mpi_sys_exit();
  wz_mpi_vb_exit();
  if (vb_cfg == nullptr) {
    SAMPLE_PRT_AS(func, "input parameter is null, it is invalid!\n");
    return -1;
  }
  if (wz_mpi_vb_set_cfg(vb_cfg) != 0) {
    SAMPLE_PRT_AS(func, "wz_mpi_vb_set_conf failed!\n");
    return -1;
  }
  // The supplement has to be in place before the pools are initialised, like the configuration
  // itself.
  if (supplement != nullptr) {
    const qv_vb_supplement_cfg cfg{*supplement};
    if (wz_mpi_vb_set_supplement_cfg(&cfg) != 0) {
      SAMPLE_PRT_AS(func, "wz_mpi_vb_set_supplement_conf failed!\n");
      return -1;
    }
  }
  if (wz_mpi_vb_init() != 0) {
    SAMPLE_PRT_AS(func, "wz_mpi_vb_init failed!\n");
    return -1;
  }
  if (wz_mpi_sys_init() != 0) {
    SAMPLE_PRT_AS(func, "wz_mpi_sys_init failed!\n");
    if (supplement == nullptr) wz_mpi_vb_exit();
    return -1;
  }
  return 0;
}

// Stops at the first pair that is refused; the pairs before it keep their new setting.
int32_t sample_comm_sys_set_module_mem_config(const ModuleMem& m) {
  for (int32_t dev = 0; dev < m.devs; ++dev) {
    for (int32_t chn = 0; chn < m.chns; ++chn) {
      const qv_chn_addr addr{m.mod, dev, chn};
      if (wz_mpi_sys_set_mem_cfg(&addr, nullptr) != 0) {
        SAMPLE_PRT("wz_mpi_sys_set_mem_cfg ERR!\n");
        return -1;
      }
    }
  }
  return 0;
}

// A register expects one whole 32-bit access, which the aligned branch gives through a volatile
// pointer. An address such as 0x1006 is not a multiple of 4, so it is copied by memcpy instead of
// being dereferenced as a misaligned uint32_t.
void write_reg(volatile uint8_t* at, uint32_t value) {
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0) {
    *reinterpret_cast<volatile uint32_t*>(at) = value;
  } else {
    std::memcpy(const_cast<uint8_t*>(at), &value, sizeof value);
  }
}

// Makes the same choice by alignment as write_reg; volatile keeps the compiler from dropping or
// merging the aligned read.
uint32_t read_reg(const volatile uint8_t* at) {
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0) {
    return *reinterpret_cast<const volatile uint32_t*>(at);
  }
  uint32_t value;
  std::memcpy(&value, const_cast<const uint8_t*>(at), sizeof value);
  return value;
}

}  // namespace

extern "C" {

int32_t sample_comm_sys_get_pic_size(sample_pic_size pic_size, qv_size* size) {
  if (size == nullptr) {
    SAMPLE_PRT("null ptr arg!\n");
    return -1;
  }
  // Unsigned, so that a negative index is refused rather than used.
  const auto index = static_cast<uint32_t>(pic_size);
  // One comparison covers both ends: -1 has become 4294967295, far past the table.
  if (index >= kPicSizes.size()) {
    SAMPLE_PRT("illegal pic_size!\n");
    return -1;
  }
  *size = kPicSizes[index];
  return 0;
}

int32_t sample_comm_sys_init(const qv_vb_cfg* vb_cfg) {
  return start_pools_and_system(__func__, vb_cfg, nullptr);
}

// The supplement is handed on by address, and a non-null pointer is what marks it as present, so a
// value of 0 is still set.
int32_t sample_comm_sys_init_with_vb_supplement(const qv_vb_cfg* vb_cfg, uint32_t supplement) {
  return start_pools_and_system(__func__, vb_cfg, &supplement);
}

// The encoder's module pool goes after the system and before the common pools. Only the last
// call's answer is returned.
int32_t sample_comm_sys_exit(void) {
  wz_mpi_sys_exit();
  wz_mpi_vb_exit_mod_common_pool(kVbUidVenc);
  return wz_mpi_vb_exit();
}

int32_t sample_comm_sys_mem_config(void) {
  for (const ModuleMem& m : kModuleMem) {
    if (sample_comm_sys_set_module_mem_config(m) != 0) return -1;
  }
  return 0;
}

// mmap takes only page-aligned offsets, so the whole pages around the range are mapped and the
// pointer is moved forward again. With 4 KiB pages, address 0x1004 maps from 0x1000 and the result
// is the mapping plus 4. Returns null on failure; a successful result is to be given back through
// sample_sys_munmap with the same size.
void* sample_sys_io_mmap(uint32_t phys_addr, uint32_t size) {
  const int fd = mem_fd();
  if (fd < 0) {
    perror("open dev/mem error");
    return nullptr;
  }
  if (size == 0) {
    printf("func: %s size can't be 0.\n", __func__);
    return nullptr;
  }
  const auto span = platform::page_span(phys_addr, size);
  if (!span) {
    printf("func: %s size %u can't be mapped.\n", __func__, size);
    return nullptr;
  }
  void* map = platform::mmap(nullptr, static_cast<size_t>(span->length), PROT_READ | PROT_WRITE,
                             MAP_SHARED, fd, span->start);
  if (map == MAP_FAILED) {
    perror("mmap error");
    return nullptr;
  }
  return static_cast<uint8_t*>(map) + span->offset;
}

int32_t sample_sys_munmap(void* virt_addr, uint32_t size) {
  // The mapping began on a page boundary, so the virtual address has the same offset within its
  // page as the physical one had. The same size therefore gives back the same span of pages.
  const auto span = platform::page_span(reinterpret_cast<uintptr_t>(virt_addr), size);
  if (!span) return -1;
  return platform::munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(span->start)),
                          static_cast<size_t>(span->length));
}

// Maps and unmaps around each single write, so no mapping outlives the call.
int32_t sample_sys_set_reg(uint32_t phys_addr, uint32_t value) {
  auto* reg = static_cast<volatile uint8_t*>(sample_sys_io_mmap(phys_addr, sizeof(uint32_t)));
  if (reg == nullptr) return -1;
  write_reg(reg, value);
  sample_sys_munmap(const_cast<uint8_t*>(reg), sizeof(uint32_t));
  return 0;
}

int32_t sample_sys_get_reg(uint32_t phys_addr, uint32_t* value) {
  // A null result pointer gets a coded error before anything is mapped; a failed mapping gives -1
  // and leaves the caller's value untouched.
  if (value == nullptr) return QV_DEF_ERR(QV_MOD_ID_SYS, QV_ERR_NULL_PTR);
  auto* reg = static_cast<volatile uint8_t*>(sample_sys_io_mmap(phys_addr, sizeof(uint32_t)));
  if (reg == nullptr) return -1;
  *value = read_reg(reg);
  sample_sys_munmap(const_cast<uint8_t*>(reg), sizeof(uint32_t));
  return 0;
}

}  // extern "C"
