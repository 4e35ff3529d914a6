/*
 * Hands out blocks of the chip's physical memory, charged to named zones, and maps them into the
 * process. blocks_ is keyed by physical address and records each block's zone, owner kind and
 * mapping. Blocks allocated by request 10 are user blocks and can be mapped or freed only by
 * requests; those from carve() are freed only by release(). Both kinds go through carve_locked()
 * and release_locked(), which keep the zone's used count in step and need mutex_ held.
 */
#include "sim/nodes/mmz.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "mpi/mmz_records.h"
#include "platform/page_span.h"
#include "sim/chip.h"
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

using mpi::Dir;
using mpi::mmz_alloc_info;

// A name from a record: refused unless terminated inside its field.
std::optional<std::string> field_name(const char (&field)[mpi::kMmzNameLen]) {
  // strnlen stops at the field's end, so an unterminated name yields the full field size and is
  // refused rather than read past.
  size_t len = strnlen(field, sizeof field);
  if (len == sizeof field) return std::nullopt;
  return std::string(field, len);
}

}  // namespace

MmzDriver::MmzDriver(Chip& chip) : Driver(chip, "/dev/mmz_userdev", mpi::kMmzType, QV_MOD_ID_SYS) {
  // Called without the lock, which is fine here because no other thread can hold the driver during
  // construction.
  default_zones_locked();
  on<mmz_alloc_info>(Dir::rw, 10, [this](Handle&, mmz_alloc_info& info) {
    auto name = field_name(info.mmb_name);
    auto zone = field_name(info.zone_name);
    if (!name || !zone || info.length == 0) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    auto phys = carve_locked(info.length, *zone, *name, true);
    if (!phys) return error(QV_ERR_NOMEM);
    info.phys_addr = *phys;
    return 0;
  });
  // Both requests map a block, 21 with the cached flag and 20 without. A block has at most one
  // recorded mapping: a second request returns the existing address, even if it asks for the other
  // kind.
  for (uint32_t nr : {20u, 21u}) {
    bool cached = nr == 21;
    on<mmz_alloc_info>(Dir::rw, nr, [this, cached](Handle&, mmz_alloc_info& info) {
      std::lock_guard lock(mutex_);
      auto it = blocks_.find(info.phys_addr);
      if (it == blocks_.end() || !it->second.user) return error(QV_ERR_ILLEGAL_PARAM);
      Block& block = it->second;
      if (block.mapping == nullptr) {
        auto len = static_cast<size_t>(block.len);
        void* p = this->chip().phys().map(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED,
                                          it->first, cached);
        if (p == MAP_FAILED) return error(QV_ERR_NOMEM);
        block.mapping = p;
        block.mapping_len = len;
      }
      info.user_addr = block.mapping;
      return 0;
    });
  }
  // Succeeds on a block that has no mapping, since there is nothing to drop.
  on<mmz_alloc_info>(Dir::rw, 22, [this](Handle&, mmz_alloc_info& info) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(info.phys_addr);
    if (it == blocks_.end() || !it->second.user) return error(QV_ERR_ILLEGAL_PARAM);
    drop_mapping_locked(it->second);
    return 0;
  });
  on<mmz_alloc_info>(Dir::w, 12, [this](Handle&, mmz_alloc_info& info) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(info.phys_addr);
    if (it == blocks_.end() || !it->second.user) return error(QV_ERR_ILLEGAL_PARAM);
    release_locked(it);
    return 0;
  });
  // Translates any address the chip's memory knows, not just the start of a block. Bit 0 of the
  // answer carries the cached flag: a cached view at 0x1000 comes back as 0x1001.
  on<mmz_alloc_info>(Dir::rw, 23, [this](Handle&, mmz_alloc_info& info) {
    auto view = this->chip().phys().lookup(info.user_addr);
    if (!view) return error(QV_ERR_ILLEGAL_PARAM);
    info.phys_addr = view->phys | (view->cached ? 1u : 0u);
    return 0;
  });
}

void* MmzDriver::mmap(Handle&, void* addr, size_t len, int prot, int flags, uint64_t offset) {
  // Only memory the chip handed out may be mapped; the rest of its space stays untouched.
  if (!chip().phys().allocated(offset, len)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return chip().phys().map(addr, len, prot, flags, offset, false);
}

std::optional<uint32_t> MmzDriver::carve(uint64_t len, const std::string& zone,
                                         const std::string& name) {
  std::lock_guard lock(mutex_);
  return carve_locked(len, zone, name, false);
}

// Charges the zone for whole pages, so a length of 1 costs one page. The request is compared with
// the space left rather than added to used, which avoids an overflow in that sum. The zone is
// charged only after the allocation succeeded, so a failure leaves the count unchanged.
std::optional<uint32_t> MmzDriver::carve_locked(uint64_t len, const std::string& zone,
                                                const std::string& name, bool user) {
  auto z = zones_.find(zone);
  if (z == zones_.end() || len == 0) return std::nullopt;
  uint64_t rounded = platform::round_up(len, PhysMem::kPage);
  if (rounded > z->second.capacity - z->second.used) return std::nullopt;
  auto phys = chip().phys().alloc(rounded);
  if (!phys) return std::nullopt;
  z->second.used += rounded;
  blocks_[*phys] = Block{*phys, rounded, zone, name, user};
  return phys;
}

bool MmzDriver::release(uint32_t phys) {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(phys);
  // User blocks are refused here, as the requests refuse blocks that came from carve().
  if (it == blocks_.end() || it->second.user) return false;
  release_locked(it);
  return true;
}

// The order matters: the mapping goes while the physical memory is still allocated, and the entry
// is erased last because the steps before it read from it.
void MmzDriver::release_locked(std::map<uint32_t, Block>::iterator it) {
  drop_mapping_locked(it->second);
  zones_[it->second.zone].used -= it->second.len;
  chip().phys().free(it->first);
  blocks_.erase(it);
}

void MmzDriver::drop_mapping_locked(Block& block) {
  if (block.mapping == nullptr) return;
  // Only while the mapping is still ours: the process may have unmapped it and reused the range.
  auto view = chip().phys().lookup(block.mapping);
  // The chip is told of the unmapping only if munmap succeeded, so its view of the address space
  // stays in step.
  if (view && view->phys == block.phys && ::munmap(block.mapping, block.mapping_len) == 0) {
    chip().phys().unmapped(block.mapping, block.mapping_len);
  }
  // The mapping is forgotten in either case, so the next map request creates a new one.
  block.mapping = nullptr;
  block.mapping_len = 0;
}

void MmzDriver::reset() {
  std::lock_guard lock(mutex_);
  // Mappings go first, since their addresses are recorded only in blocks_.
  for (auto& [phys, block] : blocks_) drop_mapping_locked(block);
  blocks_.clear();
  default_zones_locked();
}

// Leaves a single zone as large as the chip's whole physical memory; zones added by add_zone() are
// gone after a reset.
void MmzDriver::default_zones_locked() {
  zones_.clear();
  zones_[""] = Zone{chip().phys().size()};
}

void MmzDriver::add_zone(const std::string& name, uint64_t capacity) {
  std::lock_guard lock(mutex_);
  zones_[name] = Zone{capacity};
}

size_t MmzDriver::block_count() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::optional<std::string> MmzDriver::block_name(uint32_t phys) const {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(phys);
  if (it == blocks_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<std::string> MmzDriver::block_zone(uint32_t phys) const {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(phys);
  if (it == blocks_.end()) return std::nullopt;
  return it->second.zone;
}

std::unique_ptr<Driver> make_mmz_driver(Chip& chip) { return std::make_unique<MmzDriver>(chip); }

}  // namespace sim
