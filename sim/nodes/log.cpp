/*
 * Holds the log text and one level record per module under a single mutex. append() adds text and
 * wakes readers; read() takes text from the front, so each byte is handed out once.
 */
#include "sim/nodes/log.h"

#include <cstring>

#include "sim/nodes/nodes.h"
#include "sim/wait.h"

namespace sim {
namespace {

using Level = std::array<uint8_t, 24>;
// How long a waiting read lingers for text before it answers with nothing.
constexpr int32_t kReadWaitMs = 1000;

// The module number is the record's first four bytes, copied out because the byte array guarantees
// no alignment for an int32_t.
int32_t level_mod(const Level& rec) {
  int32_t mod;
  std::memcpy(&mod, rec.data(), sizeof mod);
  return mod;
}

}  // namespace

LogDriver::LogDriver(Chip& chip) : Driver(chip, "/dev/logkvr", 'L', QV_MOD_ID_SYS) {
  on<Level>(mpi::Dir::w, 0, [this](Handle&, Level& rec) {
    std::lock_guard lock(mutex_);
    levels_[level_mod(rec)] = rec;
    return 0;
  });
  on<Level>(mpi::Dir::rw, 1, [this](Handle&, Level& rec) {
    std::lock_guard lock(mutex_);
    auto it = levels_.find(level_mod(rec));
    // A module without a stored level gets its own record back unchanged, with success.
    if (it != levels_.end()) rec = it->second;
    return 0;
  });
  on<int32_t>(mpi::Dir::w, 3, [this](Handle&, int32_t& flag) {
    std::lock_guard lock(mutex_);
    wait_flag_ = flag;
    return 0;
  });
}

ssize_t LogDriver::read(Handle&, void* buf, size_t len) {
  std::unique_lock lock(mutex_);
  if (wait_flag_ != 0) wait_for(lock, cv_, kReadWaitMs, [this] { return !text_.empty(); });
  // With 10 bytes queued and len 4, this returns 4 and leaves 6. No text, even after the wait,
  // returns 0.
  size_t n = std::min(len, text_.size());
  std::memcpy(buf, text_.data(), n);
  text_.erase(0, n);
  return static_cast<ssize_t>(n);
}

void LogDriver::append(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    text_ += text;
  }
  cv_.notify_all();
}

void LogDriver::reset() {
  std::lock_guard lock(mutex_);
  text_.clear();
  wait_flag_ = 0;
  levels_.clear();
}

std::unique_ptr<Driver> make_log_driver(Chip& chip) { return std::make_unique<LogDriver>(chip); }

}  // namespace sim
