// "/dev/vb": the buffer pools of the chip. Common pools come from the configuration at init, each
// one contiguous region of physical memory; private, per-module and external pools come and go
// by command. Every block has a handle, a physical address and a user count; a block is free
// again when its count drops to 0. The chip's video units take a block per frame through the C++
// interface below: get and release are O(1) and every call is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv_common.h"
#include "sim/driver.h"

namespace sim {

class VbDriver : public Driver {
 public:
  static constexpr int kMaxPools = 256;
  static constexpr uint32_t kMaxBlocksPerPool = 0x10000;

  struct Block {
    qv_vb_blk handle;
    qv_vb_pool pool;
    uint32_t phys;
    uint64_t size;
  };

  explicit VbDriver(Chip& chip);
  void reset() override;

  // A free block of at least size bytes from the pool, with user count 1; pool -1 takes it from
  // the common pool with the smallest fitting blocks (of the named zone, when one is given).
  std::optional<Block> get_block(qv_vb_pool pool, uint64_t size, const std::string& zone = {});
  std::optional<Block> get_common_block(uint64_t size, const std::string& zone = {}) {
    return get_block(-1, size, zone);
  }
  // A free block of the module pools of pool user uid (the decoder is user 4), the smallest
  // fitting blocks first; nullopt when the user has no pools or none has a free block.
  std::optional<Block> get_module_block(uint32_t uid, uint64_t size);
  // A pool of a simulated unit (a capture device's frame buffers): the library can query and map
  // it but not destroy it. destroy_unit_pool refuses (busy) while a block is in use.
  std::optional<qv_vb_pool> create_unit_pool(uint64_t blk_size, uint32_t blk_cnt);
  qv_err_code destroy_unit_pool(qv_vb_pool pool);
  // Another user of a block in use (a frame handed to a second unit); false when it is not.
  bool add_ref(qv_vb_blk handle);
  // One user less; at 0 the block is free. False for an unknown or free block.
  bool release(qv_vb_blk handle);
  std::optional<Block> block(qv_vb_blk handle) const;
  // The chip's own view of a block in use, or nullptr.
  void* view(qv_vb_blk handle) const;
  int32_t user_count(qv_vb_blk handle) const;

  bool initialised() const;
  size_t pool_count() const;
  // Blocks of every pool that some user still holds.
  size_t blocks_in_use() const;
  // At the process's end: the blocks someone still holds, if any.
  void report_drops(std::FILE* out) const override;

 private:
  enum class Kind { common, module, private_pool, external, unit };
  struct Slot {
    uint32_t phys = 0;
    uint64_t size = 0;
    int32_t users = 0;
    bool present = false;
  };
  struct Pool {
    Kind kind = Kind::common;
    qv_vb_pool id = -1;
    uint32_t uid = 0;
    uint64_t blk_size = 0;
    uint32_t blk_cnt = 0;
    uint32_t remap_mode = 0;
    std::string zone;
    uint32_t base = 0;  // the contiguous region, 0 for external pools
    uint64_t region = 0;
    std::vector<Slot> slots;
    std::vector<uint32_t> free;  // slot indices, taken from the back
  };

  static qv_vb_blk handle_of(qv_vb_pool pool, uint32_t index) {
    return static_cast<qv_vb_blk>((static_cast<uint32_t>(pool) << 16) | index);
  }
  Slot* slot_locked(qv_vb_blk handle) const;
  Pool* pool_locked(qv_vb_pool id) const;
  std::optional<qv_vb_pool> make_pool_locked(Kind kind, const qv_vb_pool_cfg& cfg, uint32_t uid);
  qv_err_code destroy_pool_locked(qv_vb_pool id);
  qv_err_code destroy_pools_locked(bool (*match)(const Pool&, uint32_t), uint32_t uid);
  std::optional<Block> get_locked(qv_vb_pool pool, uint64_t size, const std::string& zone);
  bool release_locked(qv_vb_blk handle);
  qv_err_code carve_cfg_locked(Kind kind, const qv_vb_cfg& cfg, uint32_t uid);
  void register_commands();

  mutable std::mutex mutex_;
  bool initialised_ = false;
  bool cfg_set_ = false;
  qv_vb_cfg cfg_{};
  std::map<uint32_t, qv_vb_cfg> mod_cfg_;
  std::array<bool, 27> mod_init_{};
  std::array<std::unique_ptr<Pool>, kMaxPools> pools_;
  std::vector<qv_vb_pool> common_;         // at most 16, searched for any-pool requests
  std::map<uint32_t, qv_vb_blk> by_phys_;  // block start -> handle
};

}  // namespace sim
