// The one seam between the media library and the operating system: every device node is reached
// through these calls only. The board build forwards them to the kernel; the host build reaches
// the simulated chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace platform {

int open(const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned int cmd, void* arg);
ssize_t read(int fd, void* buf, size_t len);
void* mmap(void* addr, size_t len, int prot, int flags, int fd, uint64_t offset);
int munmap(void* addr, size_t len);

}  // namespace platform
