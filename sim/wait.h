// The one wait of the simulated drivers, with the system's wait-time meaning: -1 without limit,
// 0 not at all, a positive value at most that many milliseconds. Chip shutdown ends every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sim {

bool shutting_down();

// Returns true when ready() holds, false on time-out or shutdown.
template <class Ready>
bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int32_t milli_sec,
              Ready ready) {
  using namespace std::chrono;
  // Waits wake at least this often to see a shutdown that no notify reached.
  constexpr auto kSlice = milliseconds(20);
  const auto deadline = steady_clock::now() + milliseconds(milli_sec < 0 ? 0 : milli_sec);
  while (!ready()) {
    if (shutting_down() || milli_sec == 0) return false;
    auto slice = kSlice;
    if (milli_sec > 0) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left <= milliseconds(0)) return false;
      slice = std::min(slice, left);
    }
    cv.wait_for(lock, slice);
  }
  return true;
}

}  // namespace sim
