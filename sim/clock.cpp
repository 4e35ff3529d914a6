/*
 * Runs periodic tasks, either on one thread against the steady clock or inside advance_us() in
 * manual mode. Both ways pick work with take_due() under mutex_, then release it and run the task
 * under the entry's own running lock. Tasks may therefore call back into the clock, and cancel()
 * can wait for a task in progress.
 */
#include "sim/clock.h"
#include "sim/chip_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace sim {

// The origin is 0 for the first reading, which thus gives the raw steady time; stored as the
// origin, it makes the chip's time start near 0.
Clock::Clock() : real_origin_us_(0) { real_origin_us_ = real_now_us(); }

Clock::~Clock() { stop_thread(); }

uint64_t Clock::real_now_us() const {
  using namespace std::chrono;
  return static_cast<uint64_t>(
             duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) -
         real_origin_us_;
}

uint64_t Clock::now_us() const {
  std::lock_guard lock(mutex_);
  return manual_ ? manual_now_us_ : real_now_us();
}

int Clock::every(uint64_t period_us, Task task) {
  auto entry = std::make_shared<Entry>();
  // A period of 0 would leave the due time where it is, and advance_us() would never finish.
  entry->period_us = period_us == 0 ? 1 : period_us;
  entry->task = std::move(task);
  int id;
  {
    std::lock_guard lock(mutex_);
    uint64_t now = manual_ ? manual_now_us_ : real_now_us();
    entry->due_us = now + entry->period_us;
    id = next_id_++;
    entries_.emplace(id, entry);
  }
  cv_.notify_all();
  ensure_thread();
  return id;
}

void Clock::cancel(int id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = it->second;
    entries_.erase(it);
  }
  // Waits for a run in progress, so the caller must not hold a lock the task needs. The lock is
  // recursive, so a task can cancel itself.
  std::lock_guard running(entry->running);
  entry->cancelled = true;
}

bool Clock::manual() const {
  std::lock_guard lock(mutex_);
  return manual_;
}

void Clock::set_manual(bool manual) {
  {
    std::lock_guard lock(mutex_);
    if (manual_ == manual) return;
    uint64_t now = manual_ ? manual_now_us_ : real_now_us();
    manual_ = manual;
    if (manual) {
      manual_now_us_ = now;
    } else {
      // Shifts the origin so that time goes on from the manual value: with manual time at 5000 and
      // real time at 8000, the origin grows by 3000 and real time reads 5000.
      real_origin_us_ += real_now_us() - now;
    }
  }
  cv_.notify_all();
  if (!manual) ensure_thread();
}

std::shared_ptr<Clock::Entry> Clock::take_due(uint64_t now) {
  std::shared_ptr<Entry> best;
  for (auto& [id, entry] : entries_) {
    if (entry->due_us <= now && (!best || entry->due_us < best->due_us)) best = entry;
  }
  // The next due time follows from the last one, not from now, so late runs do not make the pace
  // drift.
  if (best) best->due_us += best->period_us;
  return best;
}

void Clock::advance_us(uint64_t us) {
  uint64_t target;
  {
    std::lock_guard lock(mutex_);
    if (!manual_) return;
    target = manual_now_us_ + us;
  }
  for (;;) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      // Time moves to each due point in turn, so a task sees the time it was due at.
      uint64_t next = target;
      for (auto& [id, e] : entries_) next = std::min(next, e->due_us);
      // Advancing by 25 from 0 with a period of 10 runs the task at 10 and 20, then sets time to
      // 25. The max keeps an overdue task from turning time back.
      manual_now_us_ = std::max(manual_now_us_, next);
      entry = take_due(manual_now_us_);
      if (!entry) {
        manual_now_us_ = target;
        return;
      }
    }
    std::lock_guard running(entry->running);
    if (!entry->cancelled) entry->task();
  }
}

void Clock::ensure_thread() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || manual_ || entries_.empty()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run_thread(); });
}

void Clock::run_thread() {
  sim::start_chip_thread("sim_clock");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (manual_ || entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    uint64_t now = real_now_us();
    auto entry = take_due(now);
    if (!entry) {
      uint64_t next = UINT64_MAX;
      for (auto& [id, e] : entries_) next = std::min(next, e->due_us);
      cv_.wait_for(lock, std::chrono::microseconds(next - now));
      continue;
    }
    // A producer that fell far behind (a slow host) skips the missed periods instead of bursting.
    if (entry->due_us + 4 * entry->period_us < now) entry->due_us = now + entry->period_us;
    lock.unlock();
    {
      std::lock_guard running(entry->running);
      if (!entry->cancelled) entry->task();
    }
    lock.lock();
  }
}

void Clock::stop_thread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Clock::reset() {
  stop_thread();
  std::map<int, std::shared_ptr<Entry>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(entries_);
    manual_ = false;
    stopping_ = false;
  }
  // An entry already picked but not yet started is stopped by this mark, since it is no longer in
  // the table.
  for (auto& [id, entry] : old) {
    std::lock_guard running(entry->running);
    entry->cancelled = true;
  }
}

}  // namespace sim
