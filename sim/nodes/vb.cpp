/*
 * Hands out blocks of simulated physical memory from up to 256 pools, naming each block by a
 * handle and counting its users. The numbered commands and the C++ calls of other units meet in
 * the same _locked helpers, which expect mutex_ to be held; it is not recursive, so code holding
 * it must not call a public method that locks. A configuration must be stored before the init
 * command can carve pools from it, for the common pools and for each module alike. A pool's slots,
 * its free list and by_phys_ describe the same blocks and have to change together.
 */
#include "sim/nodes/vb.h"

#include <algorithm>
#include <cstring>

#include "mpi/vb_records.h"
#include "platform/page_span.h"
#include "sim/chip.h"
#include "sim/nodes/mmz.h"
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

using mpi::Dir;

// A name that fills the whole array has no terminator and gives nullopt. An empty name is valid,
// so callers test the optional and not the string.
std::optional<std::string> field_name(const char (&field)[QV_VB_MMZ_NAME_LEN]) {
  size_t len = strnlen(field, sizeof field);
  if (len == sizeof field) return std::nullopt;
  return std::string(field, len);
}

// An entry with a zero count or size is an unused place, skipped rather than refused. The nonzero
// count also keeps the division by blk_cnt in make_pool_locked defined.
bool used(const qv_vb_pool_cfg& pool) { return pool.blk_cnt != 0 && pool.blk_size != 0; }

bool cfg_valid(const qv_vb_cfg& cfg) {
  if (cfg.max_pool_cnt > QV_VB_MAX_COMMON_POOLS) return false;
  // Entries past max_pool_cnt are checked too, so a used one with an unterminated name refuses the
  // whole configuration.
  return std::all_of(std::begin(cfg.comm_pool), std::end(cfg.comm_pool),
                     [](const qv_vb_pool_cfg& p) { return !used(p) || field_name(p.mmz_name); });
}

// The lookup result is dereferenced directly, so the chip must already have its mmz driver when a
// pool is carved or released.
MmzDriver& mmz(Chip& chip) { return dynamic_cast<MmzDriver&>(*chip.driver("/dev/mmz_userdev")); }

}  // namespace

VbDriver::VbDriver(Chip& chip) : Driver(chip, "/dev/vb", mpi::kVbType, QV_MOD_ID_VB) {
  register_commands();
}

// Gives nullptr both for an id out of range and for an empty place. The range test has to come
// before the cast, which would turn -1 into a huge index.
VbDriver::Pool* VbDriver::pool_locked(qv_vb_pool id) const {
  if (id < 0 || id >= kMaxPools) return nullptr;
  return pools_[static_cast<size_t>(id)].get();
}

// A handle carries the pool id above bit 16 and the slot index below it: 0x00020005 is slot 5 of
// pool 2. The pointer is good only under the lock, because adding a buffer to an external pool can
// move its slots.
VbDriver::Slot* VbDriver::slot_locked(qv_vb_blk handle) const {
  if (handle < 0) return nullptr;
  Pool* pool = pool_locked(handle >> 16);
  auto index = static_cast<uint32_t>(handle) & 0xFFFFu;
  if (pool == nullptr || index >= pool->slots.size() || !pool->slots[index].present) {
    return nullptr;
  }
  return &pool->slots[index];
}

// Builds the pool aside and enters it in the table last. Each refusal comes before the first
// by_phys_ entry, so a refused request leaves no trace in the driver's state.
std::optional<qv_vb_pool> VbDriver::make_pool_locked(Kind kind, const qv_vb_pool_cfg& cfg,
                                                     uint32_t uid) {
  auto name = field_name(cfg.mmz_name);
  // The limit on blk_cnt keeps each slot index within the 16 bits a handle has for it.
  if (!used(cfg) || !name || cfg.blk_cnt > kMaxBlocksPerPool) return std::nullopt;
  // The first empty place becomes the id, so the id of a destroyed pool is given out again.
  auto free_id = std::find(pools_.begin(), pools_.end(), nullptr);
  if (free_id == pools_.end()) return std::nullopt;
  auto pool = std::make_unique<Pool>();
  *pool = Pool{kind,        static_cast<qv_vb_pool>(free_id - pools_.begin()),
               uid,         cfg.blk_size,
               cfg.blk_cnt, cfg.remap_mode,
               *name,       0,
               0,           {},
               {}};
  if (kind != Kind::external) {
    // Blocks start on page boundaries so that each one can be mapped alone.
    uint64_t stride = platform::round_up(cfg.blk_size, PhysMem::kPage);
    // Dividing the memory size avoids a product that could overflow for a huge block size. With 64
    // MiB of memory and 4 blocks, a stride above 16 MiB is refused.
    if (stride == 0 || stride > chip().phys().size() / cfg.blk_cnt) return std::nullopt;
    pool->region = stride * cfg.blk_cnt;
    auto base = mmz(chip()).carve(pool->region, *name, "vb_pool");
    if (!base) return std::nullopt;
    pool->base = *base;
    pool->slots.resize(cfg.blk_cnt);
    for (uint32_t i = 0; i < cfg.blk_cnt; ++i) {
      // The slot keeps the requested size, not the stride, so the padding up to the next page does
      // not count as part of the block.
      pool->slots[i] = Slot{static_cast<uint32_t>(*base + i * stride), cfg.blk_size, 0, true};
      by_phys_[pool->slots[i].phys] = handle_of(pool->id, i);
    }
    // Indices go in backwards because blocks are taken from the back: with 3 blocks the list is 2,
    // 1, 0 and block 0 leaves first. An external pool starts with no slots and an empty list.
    for (uint32_t i = cfg.blk_cnt; i > 0; --i) pool->free.push_back(i - 1);
  }
  // The id is copied out because pool is null after it has been moved into the table.
  qv_vb_pool id = pool->id;
  if (kind == Kind::common) common_.push_back(id);
  *free_id = std::move(pool);
  return id;
}

// Refuses before changing anything, so a busy pool stays whole.
qv_err_code VbDriver::destroy_pool_locked(qv_vb_pool id) {
  Pool* pool = pool_locked(id);
  if (pool == nullptr) return error(QV_ERR_UNEXIST);
  for (const Slot& s : pool->slots) {
    if (s.present && s.users > 0) return error(QV_ERR_BUSY);
  }
  // The address entries must go while the slots still exist to name them; a leftover entry would
  // lead an address lookup to a dead handle.
  for (const Slot& s : pool->slots) {
    if (s.present) by_phys_.erase(s.phys);
  }
  // External pools have base 0: their buffers were supplied by the caller, so no region is given
  // back.
  if (pool->base != 0) mmz(chip()).release(pool->base);
  std::erase(common_, id);
  pools_[static_cast<size_t>(id)].reset();
  return 0;
}

// Destroys every pool that match() selects, refusing the whole step when one is in use.
qv_err_code VbDriver::destroy_pools_locked(bool (*match)(const Pool&, uint32_t), uint32_t uid) {
  // This pass only looks. One busy block anywhere in the selection leaves all the selected pools
  // in place.
  for (auto& pool : pools_) {
    if (!pool || !match(*pool, uid)) continue;
    for (const Slot& s : pool->slots) {
      if (s.present && s.users > 0) return error(QV_ERR_BUSY);
    }
  }
  // The lock has been held since the check, so no block can have gained a user and
  // destroy_pool_locked cannot refuse here.
  for (auto& pool : pools_) {
    if (pool && match(*pool, uid)) destroy_pool_locked(pool->id);
  }
  return 0;
}

// Makes all used entries into pools or none of them.
qv_err_code VbDriver::carve_cfg_locked(Kind kind, const qv_vb_cfg& cfg, uint32_t uid) {
  uint32_t count = std::min<uint32_t>(cfg.max_pool_cnt, QV_VB_MAX_COMMON_POOLS);
  std::vector<qv_vb_pool> made;
  for (uint32_t i = 0; i < count; ++i) {
    if (!used(cfg.comm_pool[i])) continue;
    auto id = make_pool_locked(kind, cfg.comm_pool[i], uid);
    if (!id) {
      // Pools made in this call have no users yet, so taking them back cannot fail as busy.
      for (qv_vb_pool p : made) destroy_pool_locked(p);
      return error(QV_ERR_NOMEM);
    }
    made.push_back(*id);
  }
  return 0;
}

// Looks through the common pools when id is -1, otherwise uses just the named pool. The zone
// matters only in the search; a named pool ignores it.
std::optional<VbDriver::Block> VbDriver::get_locked(qv_vb_pool id, uint64_t size,
                                                    const std::string& zone) {
  Pool* pool = nullptr;
  if (id == -1) {
    // At most 16 common pools: the smallest blocks that fit win.
    for (qv_vb_pool c : common_) {
      // The pointer needs no null test, since destroy_pool_locked removes an id from common_
      // together with its pool.
      Pool* p = pool_locked(c);
      if (p->free.empty() || p->blk_size < size) continue;
      if (!zone.empty() && p->zone != zone) continue;
      // With pools of 1, 4 and 2 MiB blocks and a request for 1.5 MiB, the first is skipped, the
      // second chosen and then replaced by the third. On equal sizes the pool made earlier stays.
      if (pool == nullptr || p->blk_size < pool->blk_size) pool = p;
    }
  } else {
    pool = pool_locked(id);
  }
  if (pool == nullptr || pool->free.empty()) return std::nullopt;
  // Taking the last entry makes the erase below constant in time. The test for an empty list must
  // come first, or there would be no last entry.
  auto it = pool->free.end() - 1;
  // Buffers of an external pool have their own sizes, none below blk_size, so the list is searched
  // for one that fits even a request above blk_size.
  if (pool->kind == Kind::external) {
    it = std::find_if(pool->free.begin(), pool->free.end(),
                      [&](uint32_t i) { return pool->slots[i].size >= size; });
    if (it == pool->free.end()) return std::nullopt;
  } else if (pool->blk_size < size) {
    return std::nullopt;
  }
  uint32_t index = *it;
  pool->free.erase(it);
  Slot& slot = pool->slots[index];
  slot.users = 1;
  return Block{handle_of(pool->id, index), pool->id, slot.phys, slot.size};
}

bool VbDriver::release_locked(qv_vb_blk handle) {
  Slot* slot = slot_locked(handle);
  if (slot == nullptr || slot->users <= 0) return false;
  // The index returns to the back of the list, so the block released last is the next to go out.
  // Refusing a count of 0 above keeps an index from entering the list twice.
  if (--slot->users == 0) pool_locked(handle >> 16)->free.push_back(handle & 0xFFFF);
  return true;
}

std::optional<VbDriver::Block> VbDriver::get_block(qv_vb_pool pool, uint64_t size,
                                                   const std::string& zone) {
  std::lock_guard lock(mutex_);
  return get_locked(pool, size, zone);
}

// Picks the pool here because the search for id -1 in get_locked covers common pools only.
std::optional<VbDriver::Block> VbDriver::get_module_block(uint32_t uid, uint64_t size) {
  std::lock_guard lock(mutex_);
  Pool* pool = nullptr;
  for (auto& p : pools_) {
    if (p == nullptr || p->kind != Kind::module || p->uid != uid) continue;
    if (p->free.empty() || p->blk_size < size) continue;
    if (pool == nullptr || p->blk_size < pool->blk_size) pool = p.get();
  }
  if (pool == nullptr) return std::nullopt;
  // Still under the same lock, so the free block seen in the loop is still there.
  return get_locked(pool->id, size, {});
}

std::optional<qv_vb_pool> VbDriver::create_unit_pool(uint64_t blk_size, uint32_t blk_cnt) {
  std::lock_guard lock(mutex_);
  return make_pool_locked(Kind::unit, qv_vb_pool_cfg{blk_size, blk_cnt, 0, {}}, 0);
}

qv_err_code VbDriver::destroy_unit_pool(qv_vb_pool id) {
  std::lock_guard lock(mutex_);
  Pool* pool = pool_locked(id);
  // A unit can remove only unit pools this way; for it, pools of other kinds do not exist.
  if (pool == nullptr || pool->kind != Kind::unit) return error(QV_ERR_UNEXIST);
  return destroy_pool_locked(id);
}

bool VbDriver::add_ref(qv_vb_blk handle) {
  std::lock_guard lock(mutex_);
  Slot* slot = slot_locked(handle);
  // A free block is still on the free list. Counting a user on it would let the same block be
  // handed out a second time.
  if (slot == nullptr || slot->users <= 0) return false;
  ++slot->users;
  return true;
}

bool VbDriver::release(qv_vb_blk handle) {
  std::lock_guard lock(mutex_);
  return release_locked(handle);
}

// Answers for a free block as well, unlike view(), which requires a user.
std::optional<VbDriver::Block> VbDriver::block(qv_vb_blk handle) const {
  std::lock_guard lock(mutex_);
  Slot* slot = slot_locked(handle);
  if (slot == nullptr) return std::nullopt;
  return Block{handle, handle >> 16, slot->phys, slot->size};
}

void* VbDriver::view(qv_vb_blk handle) const {
  std::lock_guard lock(mutex_);
  Slot* slot = slot_locked(handle);
  return slot == nullptr || slot->users <= 0 ? nullptr : chip().phys().view(slot->phys);
}

// Tells an unknown handle (-1) from a free block (0).
int32_t VbDriver::user_count(qv_vb_blk handle) const {
  std::lock_guard lock(mutex_);
  Slot* slot = slot_locked(handle);
  return slot == nullptr ? -1 : slot->users;
}

bool VbDriver::initialised() const {
  std::lock_guard lock(mutex_);
  return initialised_;
}

size_t VbDriver::pool_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(pools_.begin(), pools_.end(), [](auto& p) { return p != nullptr; }));
}

size_t VbDriver::blocks_in_use() const {
  std::lock_guard lock(mutex_);
  size_t held = 0;
  for (const auto& pool : pools_) {
    if (pool == nullptr) continue;
    for (const Slot& slot : pool->slots) held += slot.present && slot.users > 0;
  }
  return held;
}

void VbDriver::report_drops(std::FILE* out) const {
  // blocks_in_use() takes the lock itself, so it must not be held here.
  const size_t held = blocks_in_use();
  if (held > 0) std::fprintf(out, "simulated vb: %zu blocks still held at exit\n", held);
}

void VbDriver::reset() {
  std::lock_guard lock(mutex_);
  // Physical memory and the zone allocator are reset with the chip.
  initialised_ = false;
  cfg_set_ = false;
  cfg_ = {};
  mod_cfg_.clear();
  mod_init_ = {};
  // Blocks in use do not hold up a reset; their handles stop resolving once the table is empty.
  for (auto& p : pools_) p.reset();
  common_.clear();
  by_phys_.clear();
}

void VbDriver::register_commands() {
  using Rec = mpi::vb_pool_blk_info;
  on<Rec>(Dir::rw, 1, [this](Handle&, Rec& rec) {
    qv_vb_pool_cfg cfg{rec.blk_size, rec.blk_cnt, rec.remap_mode, {}};
    std::memcpy(cfg.mmz_name, rec.mmz_name, sizeof cfg.mmz_name);
    // Checked here so that a malformed request gets its own code. Later refusals, such as too many
    // blocks or a full table, all come back as QV_ERR_NOMEM.
    if (!used(cfg) || !field_name(cfg.mmz_name)) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    auto id = make_pool_locked(Kind::private_pool, cfg, 0);
    if (!id) return error(QV_ERR_NOMEM);
    rec.pool_id = *id;
    return 0;
  });
  on<int32_t>(Dir::rw, 2, [this](Handle&, int32_t& id) {
    std::lock_guard lock(mutex_);
    Pool* pool = pool_locked(id);
    if (pool == nullptr) return error(QV_ERR_UNEXIST);
    // Only pools made by commands 1 and 22 can go this way. Common and module pools have their own
    // exit commands, and unit pools belong to destroy_unit_pool.
    if (pool->kind != Kind::private_pool && pool->kind != Kind::external) {
      return error(QV_ERR_NOT_PERM);
    }
    return destroy_pool_locked(id);
  });
  on<Rec>(Dir::rw, 3, [this](Handle&, Rec& rec) {
    auto zone = field_name(rec.mmz_name);
    if (!zone) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    // get_locked answers nullopt for an unknown pool and for an exhausted one alike; this test
    // gives the first its own code.
    if (rec.pool_id != -1 && pool_locked(rec.pool_id) == nullptr) return error(QV_ERR_UNEXIST);
    auto blk = get_locked(rec.pool_id, rec.blk_size, rec.pool_id == -1 ? *zone : std::string());
    if (!blk) return error(QV_ERR_NOBUF);
    rec.blk_handle = blk->handle;
    return 0;
  });
  on<int32_t>(Dir::rw, 4, [this](Handle&, int32_t& handle) {
    // No lock here, because release() takes it.
    return release(handle) ? 0 : error(QV_ERR_ILLEGAL_PARAM);
  });
  on<uint32_t>(Dir::rw, 5, [this](Handle&, uint32_t& word) {
    std::lock_guard lock(mutex_);
    // The block that could hold the address is the last one starting at or before it. With blocks
    // of 0x800 bytes at 0x1000 and 0x3000, 0x1400 steps back to 0x1000 and fits at offset 0x400,
    // while 0x2000 lies at offset 0x1000 and is refused.
    auto it = by_phys_.upper_bound(word);
    if (it == by_phys_.begin()) return error(QV_ERR_ILLEGAL_PARAM);
    --it;
    Slot* slot = slot_locked(it->second);
    if (slot == nullptr || word - slot->phys >= slot->size) return error(QV_ERR_ILLEGAL_PARAM);
    word = static_cast<uint32_t>(it->second);
    return 0;
  });
  on<int32_t>(Dir::rw, 6, [this](Handle&, int32_t& word) {
    std::lock_guard lock(mutex_);
    Slot* slot = slot_locked(word);
    if (slot == nullptr) return error(QV_ERR_ILLEGAL_PARAM);
    word = static_cast<int32_t>(slot->phys);
    return 0;
  });
  on<int32_t>(Dir::rw, 7, [this](Handle&, int32_t& word) {
    std::lock_guard lock(mutex_);
    if (slot_locked(word) == nullptr) return error(QV_ERR_ILLEGAL_PARAM);
    // The lookup has already refused negative handles, so the shift yields a plain pool id.
    word >>= 16;
    return 0;
  });
  on<int32_t>(Dir::rw, 21, [this](Handle&, int32_t& word) {
    std::lock_guard lock(mutex_);
    Slot* slot = slot_locked(word);
    if (slot == nullptr) return error(QV_ERR_ILLEGAL_PARAM);
    word = slot->users;
    return 0;
  });
  on_none(8, [this](Handle&) {
    std::lock_guard lock(mutex_);
    if (!cfg_set_) return error(QV_ERR_NOT_CONFIG);
    // A second init would carve the common pools again beside the first set.
    if (initialised_) return error(QV_ERR_NOT_PERM);
    qv_err_code ret = carve_cfg_locked(Kind::common, cfg_, 0);
    // A failed carve leaves the flag clear, so the configuration can be changed and init tried
    // again.
    if (ret == 0) initialised_ = true;
    return ret;
  });
  on_none(9, [this](Handle&) {
    std::lock_guard lock(mutex_);
    // The units' own pools belong to the units, not to the pool configuration.
    qv_err_code ret =
        destroy_pools_locked([](const Pool& p, uint32_t) { return p.kind != Kind::unit; }, 0);
    if (ret != 0) return ret;
    initialised_ = false;
    // The module pools went with the rest, so each module may be initialised anew. The stored
    // configurations stay and can be used again without being set.
    mod_init_ = {};
    return 0;
  });
  on<qv_vb_cfg>(Dir::r, 10, [this](Handle&, qv_vb_cfg& cfg) {
    std::lock_guard lock(mutex_);
    cfg = cfg_;
    return 0;
  });
  on<qv_vb_cfg>(Dir::w, 11, [this](Handle&, qv_vb_cfg& cfg) {
    if (!cfg_valid(cfg)) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    // The configuration is frozen while pools made from it exist.
    if (initialised_) return error(QV_ERR_NOT_PERM);
    cfg_ = cfg;
    cfg_set_ = true;
    return 0;
  });
  on<mpi::vb_pool_info_req>(Dir::rw, 12, [this](Handle&, mpi::vb_pool_info_req& req) {
    std::lock_guard lock(mutex_);
    Pool* pool = pool_locked(req.pool_id);
    if (pool == nullptr) return error(QV_ERR_UNEXIST);
    req.info = {pool->id,
                pool->blk_cnt,
                pool->blk_size,
                static_cast<uint32_t>(pool->region),
                static_cast<uint32_t>(pool->free.size()),
                pool->base,
                pool->remap_mode};
    return 0;
  });
  on<uint32_t>(Dir::w, 14, [this](Handle&, uint32_t& uid) {
    if (uid >= mod_init_.size()) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    auto it = mod_cfg_.find(uid);
    if (it == mod_cfg_.end()) return error(QV_ERR_NOT_CONFIG);
    if (mod_init_[uid]) return error(QV_ERR_NOT_PERM);
    // The pools are tagged with uid, by which get_module_block and command 15 find them.
    qv_err_code ret = carve_cfg_locked(Kind::module, it->second, uid);
    if (ret == 0) mod_init_[uid] = true;
    return ret;
  });
  on<uint32_t>(Dir::w, 15, [this](Handle&, uint32_t& uid) {
    if (uid >= mod_init_.size()) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    // The lambda captures nothing so that it converts to a function pointer; uid travels as the
    // second argument instead.
    qv_err_code ret = destroy_pools_locked(
        [](const Pool& p, uint32_t u) { return p.kind == Kind::module && p.uid == u; }, uid);
    if (ret == 0) mod_init_[uid] = false;
    return ret;
  });
  on<mpi::vb_mod_pool_cfg>(Dir::rw, 16, [this](Handle&, mpi::vb_mod_pool_cfg& req) {
    if (req.uid >= mod_init_.size()) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    auto it = mod_cfg_.find(req.uid);
    // A module without a stored configuration reads back as zeros, not as an error.
    req.cfg = it == mod_cfg_.end() ? qv_vb_cfg{} : it->second;
    return 0;
  });
  on<mpi::vb_mod_pool_cfg>(Dir::w, 17, [this](Handle&, mpi::vb_mod_pool_cfg& req) {
    if (req.uid >= mod_init_.size() || !cfg_valid(req.cfg)) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    if (mod_init_[req.uid]) return error(QV_ERR_NOT_PERM);
    mod_cfg_[req.uid] = req.cfg;
    return 0;
  });
  on<mpi::vb_supplement_req>(Dir::rw, 20, [this](Handle&, mpi::vb_supplement_req& req) {
    if (req.result == nullptr) return error(QV_ERR_NULL_PTR);
    std::lock_guard lock(mutex_);
    if (slot_locked(static_cast<qv_vb_blk>(req.blk_handle)) == nullptr) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    // No supplement memory is ever configured, so no block has a supplement address. Exactly one
    // word is written: the caller gave no size.
    *req.result = 0;
    return 0;
  });
  on<Rec>(Dir::rw, 22, [this](Handle&, Rec& rec) {
    // For an external pool the size is the least a buffer may have and the count is how many it
    // may hold. It has nothing to hand out until command 23 adds buffers.
    qv_vb_pool_cfg cfg{rec.blk_size, rec.blk_cnt, 0, {}};
    if (!used(cfg)) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    auto id = make_pool_locked(Kind::external, cfg, 0);
    if (!id) return error(QV_ERR_NOMEM);
    rec.pool_id = *id;
    return 0;
  });
  on<mpi::vb_ext_buf_info>(Dir::rw, 23, [this](Handle&, mpi::vb_ext_buf_info& rec) {
    std::lock_guard lock(mutex_);
    Pool* pool = pool_locked(rec.pool_id);
    if (pool == nullptr || pool->kind != Kind::external) return error(QV_ERR_ILLEGAL_PARAM);
    // The caller names physical memory: only memory the chip handed out may become a block.
    if (rec.size < pool->blk_size || !chip().phys().allocated(rec.phys_addr, rec.size)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    // The start address is the key of by_phys_, so two blocks cannot share one.
    if (by_phys_.count(rec.phys_addr) != 0) return error(QV_ERR_EXIST);
    // A slot emptied by command 24 is filled again before the vector grows, which keeps the
    // indices below blk_cnt.
    auto hole = std::find_if(pool->slots.begin(), pool->slots.end(),
                             [](const Slot& s) { return !s.present; });
    if (hole == pool->slots.end()) {
      if (pool->slots.size() >= pool->blk_cnt) return error(QV_ERR_NOBUF);
      hole = pool->slots.insert(pool->slots.end(), Slot{});
    }
    *hole = Slot{rec.phys_addr, rec.size, 0, true};
    auto index = static_cast<uint32_t>(hole - pool->slots.begin());
    pool->free.push_back(index);
    rec.blk_handle = handle_of(pool->id, index);
    by_phys_[rec.phys_addr] = rec.blk_handle;
    return 0;
  });
  on<mpi::vb_ext_buf_info>(Dir::w, 24, [this](Handle&, mpi::vb_ext_buf_info& rec) {
    std::lock_guard lock(mutex_);
    Slot* slot = slot_locked(rec.blk_handle);
    Pool* pool = slot == nullptr ? nullptr : pool_locked(rec.blk_handle >> 16);
    if (pool == nullptr || pool->kind != Kind::external) return error(QV_ERR_ILLEGAL_PARAM);
    if (slot->users > 0) return error(QV_ERR_BUSY);
    auto index = static_cast<uint32_t>(rec.blk_handle) & 0xFFFFu;
    // A present slot without users is on the free list, so the search finds it.
    pool->free.erase(std::find(pool->free.begin(), pool->free.end(), index));
    // Has to come before the slot is cleared, which loses the address. The slot is emptied and not
    // removed, because removal would shift the indices inside other handles.
    by_phys_.erase(slot->phys);
    *slot = Slot{};
    return 0;
  });
}

std::unique_ptr<Driver> make_vb_driver(Chip& chip) { return std::make_unique<VbDriver>(chip); }

}  // namespace sim
