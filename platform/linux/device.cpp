/*
 * Forwards the platform calls to the Linux calls of the same names, leaving results and errno
 * untouched.
 */
#include "platform/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

int open(const char* path, int flags) { return ::open(path, flags); }
int close(int fd) { return ::close(fd); }
int ioctl(int fd, unsigned int cmd, void* arg) { return ::ioctl(fd, cmd, arg); }
ssize_t read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }

void* mmap(void* addr, size_t len, int prot, int flags, int fd, uint64_t offset) {
  // mmap64 takes a 64-bit offset even where off_t has 32 bits, so high physical addresses are not
  // cut.
  return ::mmap64(addr, len, prot, flags, fd, static_cast<off64_t>(offset));
}

int munmap(void* addr, size_t len) { return ::munmap(addr, len); }

}  // namespace platform
