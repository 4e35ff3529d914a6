// "/dev/sys": media-system initialisation state, the kernel configuration, time stamps, the
// system-wide settings, each kept as the driver received it, and the kernel bind graph.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "sim/bind_graph.h"
#include "sim/driver.h"

namespace sim {

class SysDriver : public Driver {
 public:
  static constexpr uint32_t kChipId = 0x07103000u;
  static constexpr uint32_t kCustomCode = 0x00000001u;

  explicit SysDriver(Chip& chip);

  void reset() override;
  void system_exit() override;

  BindGraph& binds() { return binds_; }

  // Cached mappings of physical memory that the chip handed out.
  void* mmap(Handle& handle, void* addr, size_t len, int prot, int flags,
             uint64_t offset) override;

  // Cache flushes as the driver received them.
  struct Flush {
    uint32_t length;
    uint32_t phys;
    const void* user;
  };
  std::vector<Flush> flushes() const;

  // The high-resolution-timer flag reported in word 0 of the kernel configuration; at power-on
  // the host's own.
  void set_hr_timer(uint32_t flag);
  bool initialised() const;
  int init_count() const;

 private:
  template <size_t N>
  void stored_pair(uint32_t set_nr, uint32_t get_nr);
  uint64_t pts_now() const;
  void bind_commands();

  mutable std::mutex mutex_;
  bool initialised_ = false;
  int init_count_ = 0;
  uint32_t hr_timer_;
  uint64_t pts_base_ = 0;
  uint64_t pts_origin_us_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> stored_;
  std::map<std::tuple<int32_t, int32_t, int32_t>, std::array<char, 32>> mem_cfg_;
  std::map<std::array<uint8_t, 8>, std::array<uint8_t, 16>> scale_coef_;
  BindGraph binds_;

  std::vector<Flush> flushes_;
};

}  // namespace sim
