/*
 * Opens device nodes on demand, binds them to their channel where the node asks for it, and keeps
 * each descriptor in a slot for later calls. Opening and closing run under the slot's mutex, while
 * fd() reads the atomic slot without it.
 */
#include "mpi/node.h"

#include "platform/device.h"

namespace mpi {

NodeSlots::NodeSlots(const NodeDesc& desc, int count, std::mutex* table_mutex)
    : desc_(desc),
      count_(count),
      shared_(table_mutex),
      own_(table_mutex ? nullptr : std::make_unique<std::mutex[]>(static_cast<size_t>(count))),
      slots_(std::make_unique<std::atomic<int>[]>(static_cast<size_t>(count))) {
  // 0 is a valid descriptor, so an empty slot has to be marked with -1.
  for (int i = 0; i < count; ++i) slots_[i].store(-1);
}

int NodeSlots::open(int slot) {
  std::lock_guard lock(mutex(slot));
  return open_locked(slot);
}

int NodeSlots::open_locked(int slot) {
  int fd = slots_[slot].load(std::memory_order_relaxed);
  if (fd >= 0) return fd;
  fd = platform::open(desc_.path, desc_.flags);
  if (fd < 0) {
    if (desc_.report_open_failure != nullptr) desc_.report_open_failure(slot, fd);
    return desc_.not_ready;
  }
  if (desc_.bind_cmd != 0) {
    uint32_t word = desc_.bind_word(slot);
    if (command(fd, desc_.bind_cmd, &word) != 0 && !desc_.keep_unbound) {
      platform::close(fd);
      if (desc_.report_bind_failure != nullptr) desc_.report_bind_failure();
      return desc_.not_ready;
    }
  }
  // Published only after the bind, so a reader without the mutex never sees a descriptor that is
  // still being set up.
  slots_[slot].store(fd, std::memory_order_release);
  return fd;
}

int NodeSlots::close(int slot) {
  std::lock_guard lock(mutex(slot));
  return close_locked(slot);
}

int NodeSlots::close_locked(int slot) {
  int fd = slots_[slot].exchange(-1, std::memory_order_acq_rel);
  return fd < 0 ? 0 : platform::close(fd);
}

int command(int fd, uint32_t cmd, void* record) { return platform::ioctl(fd, cmd, record); }

}  // namespace mpi
