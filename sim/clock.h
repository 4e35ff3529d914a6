// Time of the simulated chip. In real-time mode periodic producers (camera frames, audio capture
// and playback) run on the clock's own thread at their pace; in manual mode time stands still
// until a test advances it, and the work that falls due runs before advance() returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace sim {

class Clock {
 public:
  using Task = std::function<void()>;

  Clock();
  ~Clock();

  uint64_t now_us() const;
  // Runs task every period_us from now on; returns an id for cancel().
  int every(uint64_t period_us, Task task);
  // After cancel() returns the task is not running and will not run again.
  void cancel(int id);

  bool manual() const;
  void set_manual(bool manual);
  void advance_us(uint64_t us);

  // Cancels every task and stops the thread.
  void reset();

 private:
  struct Entry {
    uint64_t period_us;
    uint64_t due_us;
    Task task;
    std::recursive_mutex running;
    bool cancelled = false;
  };

  uint64_t real_now_us() const;
  std::shared_ptr<Entry> take_due(uint64_t now);
  void run_thread();
  void ensure_thread();
  void stop_thread();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, std::shared_ptr<Entry>> entries_;
  int next_id_ = 1;
  bool manual_ = false;
  uint64_t manual_now_us_ = 0;
  uint64_t real_origin_us_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sim
