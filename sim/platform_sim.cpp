// The seam's host back end: every device node is a node of the simulated chip.
#include "platform/device.h"
#include "sim/chip.h"

#include <sys/mman.h>

namespace platform {

int open(const char* path, int flags) { return sim::Chip::get().open(path, flags); }
int close(int fd) { return sim::Chip::get().close(fd); }
int ioctl(int fd, unsigned int cmd, void* arg) { return sim::Chip::get().ioctl(fd, cmd, arg); }
ssize_t read(int fd, void* buf, size_t len) { return sim::Chip::get().read(fd, buf, len); }

void* mmap(void* addr, size_t len, int prot, int flags, int fd, uint64_t offset) {
  return sim::Chip::get().mmap(addr, len, prot, flags, fd, offset);
}

int munmap(void* addr, size_t len) { return sim::Chip::get().munmap(addr, len); }

}  // namespace platform
