/*
 * Mirrors a ready flag in an eventfd counter, which is what select and poll look at.
 */
#include "sim/handle.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {

Handle::Handle(int fd, std::string node, Driver& driver, int flags)
    : fd_(fd), node_(std::move(node)), driver_(driver), flags_(flags) {}

Handle::~Handle() = default;

void Handle::notify() {
  // Writing only on the change to ready keeps repeated calls from adding to the counter.
  if (!ready_.exchange(true)) {
    eventfd_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

void Handle::clear() {
  if (ready_.exchange(false)) {
    eventfd_t value;
    (void)!::read(fd_, &value, sizeof value);
  }
}

}  // namespace sim
