// "/dev/es8388": the board's external audio codec chip. Every request is one 32-bit word of bit
// fields; the driver takes the chip index and the one field the request sets, and keeps it as
// that setting of the chip. The soft reset returns every setting to power-on (unset). Each
// request is also logged as it arrived.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/driver.h"

namespace sim {

class Es8388Driver : public Driver {
 public:
  static constexpr uint32_t kRequests = 36;
  static constexpr uint32_t kSoftReset = 35;

  explicit Es8388Driver(Chip& chip);
  void reset() override;

  struct Request {
    uint32_t cmd;
    uint32_t word;
  };
  // The value request nr last set since power-on or the last soft reset; empty when unset.
  std::optional<uint32_t> setting(uint32_t nr) const;
  std::vector<Request> requests() const;
  uint32_t soft_resets() const;

  // The field each request carries in its word: lowest bit and width.
  struct Field {
    uint32_t shift;
    uint32_t width;
  };
  static Field field_of(uint32_t nr);

 private:
  int take(uint32_t nr, uint32_t word);

  mutable std::mutex mutex_;
  std::array<std::optional<uint32_t>, kRequests> settings_{};
  std::vector<Request> requests_;
  uint32_t soft_resets_ = 0;
};

}  // namespace sim
