// "/dev/logkvr": the kernel media log. Level configurations are kept per module; read hands out
// the queued text, and with the wait flag set it waits for text to arrive.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "sim/driver.h"

namespace sim {

class LogDriver : public Driver {
 public:
  explicit LogDriver(Chip& chip);

  ssize_t read(Handle& handle, void* buf, size_t len) override;
  void reset() override;
  void append(const std::string& text);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  int32_t wait_flag_ = 0;
  std::map<int32_t, std::array<uint8_t, 24>> levels_;
};

}  // namespace sim
