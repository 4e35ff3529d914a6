// What an open descriptor of the simulated chip is: a real eventfd (so select and poll work on
// it), the node it was opened on and the channel its bind command named.
#pragma once

#include <atomic>
#include <string>

namespace sim {

class Driver;

class Handle {
 public:
  Handle(int fd, std::string node, Driver& driver, int flags);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  int fd() const { return fd_; }
  const std::string& node() const { return node_; }
  Driver& driver() const { return driver_; }
  int flags() const { return flags_; }

  // The bind word the library sent, -1 until the bind command.
  int chn() const { return chn_.load(); }
  void bind(int word) { chn_.store(word); }
  bool bound() const { return chn() >= 0; }

  // Readiness for select: notify() makes the descriptor readable, clear() ends that.
  void notify();
  void clear();
  bool readable() const { return ready_.load(); }

 private:
  const int fd_;
  const std::string node_;
  Driver& driver_;
  const int flags_;
  std::atomic<int> chn_{-1};
  std::atomic<bool> ready_{false};
};

}  // namespace sim
