/*
 * Obtains memory blocks from a device node and gives them back. An allocation sends two commands
 * on one record, first for the block and then for its user mapping, and a free undoes them in the
 * opposite order. Both paths open the node through one shared slot object first.
 */
#include "mpi/audio/audio_mem.h"

#include <fcntl.h>

#include <cstdio>

#include "mpi/mmz_records.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"

namespace mpi {
namespace {

// Its own mutex guards the first open: output channels and encoder channels are created on
// different threads, and an unguarded open could leak a descriptor.
const NodeDesc kAudioMmzDesc{"/dev/mmz_userdev", O_RDWR, QV_MOD_ID_SYS, not_ready(QV_MOD_ID_SYS),
                             [](int, int) { std::perror("open /dev/mmz_userdev"); }};

NodeSlots& audio_mmz_node() {
  static NodeSlots slots(kAudioMmzDesc, 1, nullptr);
  return slots;
}

}  // namespace

int32_t audio_alloc(const char* name, uint64_t* phys_addr, void** virt_addr, uint32_t len) {
  mmz_alloc_info info{};
  if (phys_addr == nullptr || virt_addr == nullptr) {
    std::perror("ptr is null");
    return -1;
  }
  int fd = audio_mmz_node().open();
  if (fd < 0) return -1;
  info.length = len;
  info.prot_flags = kMmzProtFlags;
  if (name == nullptr ||
      strncpy_s(info.mmb_name, sizeof info.mmb_name, name, kMmzNameLen - 1) != QV_EOK ||
      info.mmb_name[0] == '\0') {
    return -1;
  }
  if (command(fd, kMmzAlloc, &info) != 0) return -1;
  // The same record carries on into the mapping. If that fails the block is handed back here,
  // because the caller gets no address to free it by.
  if (command(fd, kMmzRemap, &info) != 0) {
    command(fd, kMmzFree, &info);
    return -1;
  }
  *phys_addr = info.phys_addr;
  *virt_addr = info.user_addr;
  return 0;
}

int32_t audio_free(uint64_t phys_addr, void*) {
  mmz_alloc_info info{};
  int fd = audio_mmz_node().open();
  if (fd < 0) return -1;
  info.phys_addr = static_cast<uint32_t>(phys_addr);
  if (command(fd, kMmzUnmap, &info) != 0) return -1;
  if (command(fd, kMmzFree, &info) != 0) return -1;
  return 0;
}

}  // namespace mpi
