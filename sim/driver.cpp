/*
 * Routes each command on a simulated node to the handler registered under its exact command word.
 * Derived drivers fill the table through on, on_none and on_bind; ioctl looks the word up, checks
 * the argument and runs the handler on the calling descriptor. set_ready works the other way,
 * passing a unit's state to the descriptors bound to one channel word.
 */
#include "sim/driver.h"

#include "sim/chip.h"

#include <sys/mman.h>

#include <cerrno>

namespace sim {

Driver::Driver(Chip& chip, std::string path, char type, qv_mod_id mod)
    : chip_(chip), path_(std::move(path)), type_(type), mod_(mod) {}

Driver::~Driver() = default;

void Driver::add(uint32_t cmd, Handler handler) { commands_[cmd] = std::move(handler); }

void Driver::on_none(uint32_t nr, std::function<int(Handle&)> fn) {
  add(mpi::ioc_none(type_, nr), [fn = std::move(fn)](Handle& h, void*) { return fn(h); });
}

void Driver::on_bind(uint32_t nr, std::function<bool(uint32_t)> valid) {
  bind_cmd_ = mpi::ioc_w<uint32_t>(type_, nr);
  on<uint32_t>(mpi::Dir::w, nr, [this, valid = std::move(valid)](Handle& h, uint32_t& word) {
    // A refused word leaves the descriptor's earlier binding as it was.
    if (!valid(word)) return error(QV_ERR_ILLEGAL_PARAM);
    h.bind(static_cast<int>(word));
    return 0;
  });
}

int Driver::ioctl(Handle& handle, uint32_t cmd, void* arg) {
  auto it = commands_.find(cmd);
  if (it == commands_.end()) {
    errno = ENOTTY;
    return -1;
  }
  // Handlers registered through on dereference arg unchecked, so null must stop here; commands
  // without a direction carry no record and may pass null.
  if (mpi::ioc_dir(cmd) != mpi::Dir::none && arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return it->second(handle, arg);
}

void* Driver::mmap(Handle&, void*, size_t, int, int, uint64_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

void Driver::set_ready(int bind_word, bool ready) {
  for (auto& h : chip_.handles_of(path_)) {
    if (h->chn() != bind_word) continue;
    if (ready) {
      h->notify();
    } else {
      h->clear();
    }
  }
}

ssize_t Driver::read(Handle&, void*, size_t) {
  errno = EINVAL;
  return -1;
}

}  // namespace sim
