// "/dev/mmz_userdev": the memory-zone allocator over the chip's physical memory. Blocks come from
// a named zone (the default zone has the empty name and spans all of physical memory); other
// units of the chip (the buffer pools) carve their memory through it too.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sim/driver.h"

namespace sim {

class MmzDriver : public Driver {
 public:
  explicit MmzDriver(Chip& chip);

  void* mmap(Handle& handle, void* addr, size_t len, int prot, int flags, uint64_t offset) override;
  void reset() override;

  // A block of len bytes from the zone for a unit of the chip; nullopt when the zone is unknown
  // or has no room.
  std::optional<uint32_t> carve(uint64_t len, const std::string& zone, const std::string& name);
  // Gives a carved block back; false for an address that is not a block's start.
  bool release(uint32_t phys);

  // Test switches: a zone with room for capacity bytes; the blocks held, by name.
  void add_zone(const std::string& name, uint64_t capacity);
  size_t block_count() const;
  std::optional<std::string> block_name(uint32_t phys) const;
  std::optional<std::string> block_zone(uint32_t phys) const;

 private:
  struct Block {
    uint32_t phys;
    uint64_t len;
    std::string zone;
    std::string name;
    bool user;  // allocated through the node, so the node may free it
    void* mapping = nullptr;
    size_t mapping_len = 0;
  };
  struct Zone {
    uint64_t capacity;
    uint64_t used = 0;
  };

  std::optional<uint32_t> carve_locked(uint64_t len, const std::string& zone,
                                       const std::string& name, bool user);
  void drop_mapping_locked(Block& block);
  void release_locked(std::map<uint32_t, Block>::iterator it);
  void default_zones_locked();

  mutable std::mutex mutex_;
  std::map<std::string, Zone> zones_;
  std::map<uint32_t, Block> blocks_;
};

}  // namespace sim
