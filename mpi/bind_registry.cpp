/*
 * Keeps the in-process links between source and destination channels and delivers data along them.
 * Modules register as senders or receivers and get a table with one slot per channel; a bind is
 * then recorded twice, as a node in the source's list and as an entry at the destination. A send
 * copies the source's list into a snapshot and runs the destinations' callbacks with the mutex
 * released. One mutex guards the tables; registration must come before binding, and a first bind
 * before sending.
 */
#include "mpi/bind_registry.h"

#include <array>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "mpi/bind_records.h"
#include "mpi/diag.h"
#include "mpi/node.h"

namespace mpi {
namespace {

constexpr qv_err_code kIllegalParam = err(QV_MOD_ID_SYS, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kNullPtr = err(QV_MOD_ID_SYS, QV_ERR_NULL_PTR);
constexpr qv_err_code kNotPerm = err(QV_MOD_ID_SYS, QV_ERR_NOT_PERM);
constexpr qv_err_code kNoMem = err(QV_MOD_ID_SYS, QV_ERR_NOMEM);
// Module ids index the arrays directly and kBindMaxModId is itself a valid id, hence one slot
// more.
constexpr size_t kModSlots = kBindMaxModId + 1;
// Contexts carry no name; the lines print an empty one where a module name would go.
constexpr const char* kNoName = "";

// Every allocation of the registry goes through bind_registry_alloc().
template <class T>
struct RegistryAllocator {
  using value_type = T;
  RegistryAllocator() = default;
  template <class U>
  RegistryAllocator(const RegistryAllocator<U>&) {}
  // Turns a null result into bad_alloc, as the containers expect; the functions that grow a
  // container catch it and return kNoMem.
  T* allocate(size_t n) {
    void* p = bind_registry_alloc()(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  // A replacement function set through bind_registry_alloc() must therefore return memory that
  // std::free accepts.
  void deallocate(T* p, size_t) { std::free(p); }
  // The allocator has no state, so memory taken through one instance may be released through
  // another.
  template <class U>
  bool operator==(const RegistryAllocator<U>&) const {
    return true;
  }
};

// Undoes make_owned(), which builds the object in raw memory: the destructor is called by hand and
// the memory then freed, where a plain delete would not match.
template <class T>
struct Release {
  void operator()(T* p) const {
    p->~T();
    std::free(p);
  }
};

template <class T>
using Owned = std::unique_ptr<T, Release<T>>;

// Gives an empty pointer instead of throwing when there is no memory for the object itself, so
// callers must test the result.
template <class T>
Owned<T> make_owned() {
  void* p = bind_registry_alloc()(sizeof(T));
  return Owned<T>(p == nullptr ? nullptr : new (p) T{});
}

template <class T>
using Table = std::vector<T, RegistryAllocator<T>>;

// One source channel's destinations, in bind order.
using DestList = std::list<qv_chn_addr, RegistryAllocator<qv_chn_addr>>;

struct mpi_bind_sender_ctx {
  mpi_bind_sender cfg;
  Table<DestList> lists;
};

// A destination has one source at a time, so a single address is enough. src has a meaning only
// while bound is set; an unbind clears the flag and leaves the old address behind.
struct ReceiverEntry {
  int32_t bound;
  qv_chn_addr src;
};

struct mpi_bind_receiver_ctx {
  mpi_bind_receiver cfg;
  Table<ReceiverEntry> entries;
};

// Per source slot, the snapshot buffer of its sends; created by the slot's first bind.
struct SendBuffers {
  // The slots the table was made with. The table outlives its sender, so a later registration of
  // the same module must fit into this number.
  uint32_t count;
  Table<Owned<qv_bind_dest_list>> bufs;
};

struct Registry {
  std::mutex mutex;
  std::array<Owned<mpi_bind_sender_ctx>, kModSlots> senders;
  std::array<Owned<mpi_bind_receiver_ctx>, kModSlots> receivers;
  // Kept apart from the sender contexts, so unregistering a sender does not free a snapshot that a
  // running send is still reading.
  std::array<Owned<SendBuffers>, kModSlots> send_bufs;
  // Scratch space for change notifications; one is enough, because they run with the mutex held.
  qv_bind_dest_list change_list;
};

Registry& registry() {
  // Never destroyed: sending threads may still run while the process exits.
  static Registry* r = new Registry();
  return *r;
}

// The cast makes a negative id a very large number, so one comparison covers both ends of the
// range.
bool valid_mod(int32_t mod_id) { return static_cast<uint32_t>(mod_id) <= kBindMaxModId; }

bool same_addr(const qv_chn_addr& a, const qv_chn_addr& b) {
  return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

// Slots run through the channels of device 0, then device 1 and so on: with 4 channels per device,
// device 2 channel 1 is slot 2 * 4 + 1 = 9. An unchecked channel number could land in another
// device's slots.
uint32_t slot_of(uint32_t max_chn_cnt, const qv_chn_addr& addr) {
  return static_cast<uint32_t>(addr.dev_id) * max_chn_cnt + static_cast<uint32_t>(addr.chn_id);
}

// Compares in 64 bits, so a count beyond the int32_t range does not turn negative.
bool in_range(int32_t index, uint32_t count) {
  return index >= 0 && static_cast<int64_t>(index) < static_cast<int64_t>(count);
}

// The counts of one module's context, whichever table it lives in.
struct Counts {
  uint32_t max_dev_cnt;
  uint32_t max_chn_cnt;
};

// counts is null when the module is not registered on the side being checked. The three failures
// share one code and differ only in the printed line.
qv_err_code mpi_sys_check_bind_chn(const qv_chn_addr& addr, const Counts* counts) {
  if (!valid_mod(addr.mod_id)) {
    QV_DIAG("mod_id:%d is invalid !\n", addr.mod_id);
    return kIllegalParam;
  }
  if (counts == nullptr) {
    QV_DIAG("mod_id:%d(%s) is not supported !\n", addr.mod_id, kNoName);
    return kIllegalParam;
  }
  if (!in_range(addr.dev_id, counts->max_dev_cnt) || !in_range(addr.chn_id, counts->max_chn_cnt)) {
    QV_DIAG("bind dev or chn is invalid, dev:%d, chn:%d !\n", addr.dev_id, addr.chn_id);
    return kIllegalParam;
  }
  return QV_SUCCESS;
}

// The context stays valid only while the mutex is held, since an unregistration frees it.
mpi_bind_sender_ctx* sender_of(const qv_chn_addr& addr) {
  return valid_mod(addr.mod_id) ? registry().senders[addr.mod_id].get() : nullptr;
}

mpi_bind_receiver_ctx* receiver_of(const qv_chn_addr& addr) {
  return valid_mod(addr.mod_id) ? registry().receivers[addr.mod_id].get() : nullptr;
}

qv_err_code check_src(const qv_chn_addr& src) {
  mpi_bind_sender_ctx* ctx = sender_of(src);
  Counts counts = ctx ? Counts{ctx->cfg.max_dev_cnt, ctx->cfg.max_chn_cnt} : Counts{};
  return mpi_sys_check_bind_chn(src, ctx ? &counts : nullptr);
}

qv_err_code check_dst(const qv_chn_addr& dst) {
  mpi_bind_receiver_ctx* ctx = receiver_of(dst);
  Counts counts = ctx ? Counts{ctx->cfg.max_dev_cnt, ctx->cfg.max_chn_cnt} : Counts{};
  return mpi_sys_check_bind_chn(dst, ctx ? &counts : nullptr);
}

qv_err_code mpi_sys_check_bind_pair(const qv_chn_addr& src, const qv_chn_addr& dst) {
  qv_err_code ret = check_src(src);
  return ret != QV_SUCCESS ? ret : check_dst(dst);
}

// Neither the context nor the slot is tested here: the address must have passed check_src() under
// the same lock.
DestList& dest_list(const qv_chn_addr& src) {
  mpi_bind_sender_ctx& ctx = *sender_of(src);
  return ctx.lists[slot_of(ctx.cfg.max_chn_cnt, src)];
}

// The same for the receiving side, with check_dst() as the condition.
ReceiverEntry& dest_entry(const qv_chn_addr& dst) {
  mpi_bind_receiver_ctx& ctx = *receiver_of(dst);
  return ctx.entries[slot_of(ctx.cfg.max_chn_cnt, dst)];
}

// The checks every registration makes before it allocates anything.
qv_err_code mpi_sys_binder_comm_check(int32_t mod_id, uint32_t max_dev_cnt, uint32_t max_chn_cnt,
                                      bool registered) {
  if (!valid_mod(mod_id)) return kIllegalParam;
  if (registered) {
    QV_DIAG("mod %d have register!\n", mod_id);
    return kNotPerm;
  }
  // In 64 bits: a product that wraps in 32 would pass with counts whose channels lie outside
  // the table.
  uint64_t slots = uint64_t{max_dev_cnt} * max_chn_cnt;
  if (slots == 0 || slots > kBindMaxSlots) {
    QV_DIAG("max_dev_cnt or max_chn_cnt invalid!\n");
    return kIllegalParam;
  }
  return QV_SUCCESS;
}

qv_err_code mpi_sys_register_binder(bool missing) {
  if (missing) {
    QV_DIAG("Null pointer \n");
    return kNullPtr;
  }
  return QV_SUCCESS;
}

// Builds the context, and a send-buffer table if the module has none, but installs neither; that
// is left to the caller. After a failure ctx is empty again, so nothing half-built can be
// installed.
qv_err_code mpi_sys_init_sender_ctx(const mpi_bind_sender& cfg, Owned<mpi_bind_sender_ctx>& ctx,
                                    Owned<SendBuffers>& new_bufs) {
  // The product was already checked in 64 bits by mpi_sys_binder_comm_check().
  uint32_t slots = cfg.max_dev_cnt * cfg.max_chn_cnt;
  ctx = make_owned<mpi_bind_sender_ctx>();
  if (!ctx) return kNoMem;
  try {
    ctx->lists.resize(slots);
  } catch (const std::bad_alloc&) {
    QV_DIAG("no memory for bind table!\n");
    ctx.reset();
    return kNoMem;
  }
  std::lock_guard lock(registry().mutex);
  if (!registry().send_bufs[cfg.mod_id]) {
    new_bufs = make_owned<SendBuffers>();
    try {
      if (new_bufs) new_bufs->bufs.resize(slots);
    } catch (const std::bad_alloc&) {
      new_bufs.reset();
    }
    // One test covers both failures: no memory for the table object and no memory for its slots.
    if (!new_bufs) {
      QV_DIAG("no memory for bind SRC!\n");
      ctx.reset();
      return kNoMem;
    }
    new_bufs->count = slots;
  }
  ctx->cfg = cfg;
  return QV_SUCCESS;
}

qv_err_code mpi_sys_init_receiver_ctx(const mpi_bind_receiver& cfg,
                                      Owned<mpi_bind_receiver_ctx>& ctx) {
  ctx = make_owned<mpi_bind_receiver_ctx>();
  if (!ctx) return kNoMem;
  uint32_t slots = cfg.max_dev_cnt * cfg.max_chn_cnt;
  try {
    ctx->entries.resize(slots, ReceiverEntry{0, {}});
  } catch (const std::bad_alloc&) {
    QV_DIAG("no memory for bind table!\n");
    ctx.reset();
    return kNoMem;
  }
  ctx->cfg = cfg;
  return QV_SUCCESS;
}

// Fills dests with the destinations of src in bind order. The caller holds the mutex.
qv_err_code mpi_sys_get_binder_by_src(const qv_chn_addr* src, qv_bind_dest_list* dests) {
  if (src == nullptr || dests == nullptr) {
    QV_DIAG("Null pointer \n");
    return kNullPtr;
  }
  qv_err_code ret = check_src(*src);
  if (ret != QV_SUCCESS) return ret;
  dests->num = 0;
  for (const qv_chn_addr& dst : dest_list(*src)) {
    // Stops before writing past the fixed array. mpi_sys_bind() keeps its lists within the same
    // limit.
    if (dests->num == QV_BIND_DEST_MAXNUM) {
      QV_DIAG("bind src(mod:%d,dev:%d,chn:%d) too many!\n", src->mod_id, src->dev_id, src->chn_id);
      return kNotPerm;
    }
    dests->mpp_chn[dests->num++] = dst;
  }
  return QV_SUCCESS;
}

// Units whose sources fan out in hardware learn of every change of their destinations.
void mpi_sys_notify_bind_change(const qv_chn_addr& src) {
  if (src.mod_id != QV_MOD_ID_VI && src.mod_id != QV_MOD_ID_VPSS) return;
  Registry& r = registry();
  if (mpi_sys_get_binder_by_src(&src, &r.change_list) != QV_SUCCESS) return;
  mpi_bind_change_func notify = sender_of(src)->cfg.bind_change;
  // The callback gets the complete new list, not just the change, and may use it only during the
  // call. It runs with the mutex held, which is not recursive, so it must not call back into the
  // registry.
  if (notify != nullptr) notify(src.dev_id, src.chn_id, &r.change_list);
}

// A bound destination is refused even when the same source asks again; it has to be unbound first.
qv_err_code mpi_sys_bind_get_valid_dest_tbl(const qv_chn_addr& dst) {
  const ReceiverEntry& entry = dest_entry(dst);
  if (entry.bound) {
    QV_DIAG("dest have bind src:(%s,%d,%d)!\n", kNoName, entry.src.dev_id, entry.src.chn_id);
    return kNotPerm;
  }
  return QV_SUCCESS;
}

// Limits a list to what one qv_bind_dest_list holds, so that a send can copy it whole.
qv_err_code mpi_sys_bind_get_valid_src_tbl(const qv_chn_addr& src) {
  const DestList& list = dest_list(src);
  if (list.size() >= QV_BIND_DEST_MAXNUM) {
    QV_DIAG("src bind max(%d)!\n", static_cast<int>(list.size()));
    return kNotPerm;
  }
  return QV_SUCCESS;
}

// Makes sure the source slot has its send buffer; *created tells whether this call made it.
qv_err_code mpi_sys_init_send_bind_src_mem(const qv_chn_addr& src, bool* created) {
  *created = false;
  SendBuffers* table = registry().send_bufs[src.mod_id].get();
  // After the registry's exit a still registered sender has no table until it registers again.
  if (table == nullptr) {
    QV_DIAG("no memory for bind SRC!\n");
    return kNoMem;
  }
  auto& buf = table->bufs[slot_of(sender_of(src)->cfg.max_chn_cnt, src)];
  // The buffer stays after an unbind, so later binds reuse it and a send still walking it keeps
  // valid memory.
  if (buf) return QV_SUCCESS;
  buf = make_owned<qv_bind_dest_list>();
  if (!buf) {
    QV_DIAG("no memory for bind SRC!\n");
    return kNoMem;
  }
  *created = true;
  return QV_SUCCESS;
}

// Undoes a bind that failed after creating the buffer. No send can have picked the buffer up,
// because the mutex has been held since it was made.
void release_send_buffer(const qv_chn_addr& src) {
  registry().send_bufs[src.mod_id]->bufs[slot_of(sender_of(src)->cfg.max_chn_cnt, src)].reset();
}

qv_err_code mpi_sys_really_bind(const qv_chn_addr& src, const qv_chn_addr& dst) {
  try {
    // The list node comes first because it is the step that can fail; running out of memory then
    // leaves the destination's entry unbound.
    dest_list(src).push_back(dst);
  } catch (const std::bad_alloc&) {
    QV_DIAG("BIND_MALLOC err!\n");
    return kNoMem;
  }
  ReceiverEntry& entry = dest_entry(dst);
  entry.src = src;
  entry.bound = 1;
  return QV_SUCCESS;
}

bool listed(const DestList& list, const qv_chn_addr& dst) {
  for (const qv_chn_addr& d : list) {
    if (same_addr(d, dst)) return true;
  }
  return false;
}

// Calls the data callback of one destination; the mutex is held only for the look-up.
qv_err_code mpi_sys_bind_really_send_data(const qv_chn_addr& dst, int32_t flag, uint32_t data_type,
                                          void* data) {
  mpi_bind_data_func callback;
  {
    std::lock_guard lock(registry().mutex);
    if (!valid_mod(dst.mod_id)) return QV_SUCCESS;
    mpi_bind_receiver_ctx* ctx = receiver_of(dst);
    if (ctx == nullptr) {
      QV_DIAG("mod %d have not register!\n", dst.mod_id);
      // A receiver that unregistered after the snapshot was taken does not turn the whole send
      // into an error.
      return QV_SUCCESS;
    }
    callback = ctx->cfg.data;
  }
  // Called with the mutex released, so a slow receiver does not hold up other channels and may
  // itself use the registry.
  return callback == nullptr ? QV_SUCCESS : callback(dst.dev_id, dst.chn_id, flag, data_type, data);
}

}  // namespace

// Returns a reference, so assigning to it replaces the function for later allocations. The
// variable has no lock of its own, so it should be set before other threads use the registry.
BindAllocFn& bind_registry_alloc() {
  static BindAllocFn alloc = std::malloc;
  return alloc;
}

int32_t mpi_sys_bind_init() {
  // The tables start empty. A second system initialisation must not drop the registrations of
  // the modules that the first one set up (the decoder-to-output binds depend on them).
  return QV_SUCCESS;
}

// Drops the send buffers alone; registrations and links stay. New binds of a sender then fail with
// kNoMem until its module has unregistered and registered again. No send may be running, because
// sends read these buffers outside the mutex.
void mpi_sys_bind_exit() {
  std::lock_guard lock(registry().mutex);
  for (auto& bufs : registry().send_bufs) bufs.reset();
}

// Checks under the mutex, allocates, then takes the mutex again to install, so a failure at any
// stage leaves the registry as it was.
qv_err_code mpi_sys_bind_register_sender(const mpi_bind_sender* sender) {
  qv_err_code ret = mpi_sys_register_binder(sender == nullptr);
  if (ret != QV_SUCCESS) return ret;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    bool known = valid_mod(sender->mod_id) && r.senders[sender->mod_id];
    ret =
        mpi_sys_binder_comm_check(sender->mod_id, sender->max_dev_cnt, sender->max_chn_cnt, known);
    if (ret != QV_SUCCESS) return ret;
    // A kept send-buffer table serves as many slots as the first registration asked for.
    const SendBuffers* kept = r.send_bufs[sender->mod_id].get();
    // The kept table is not resized: a module that first registered 2 * 8 = 16 slots may come back
    // with 4 * 4 but not with 4 * 8.
    if (kept != nullptr && sender->max_dev_cnt * sender->max_chn_cnt > kept->count) {
      QV_DIAG("max_dev_cnt or max_chn_cnt invalid!\n");
      return kIllegalParam;
    }
  }
  Owned<mpi_bind_sender_ctx> ctx;
  Owned<SendBuffers> new_bufs;
  ret = mpi_sys_init_sender_ctx(*sender, ctx, new_bufs);
  if (ret != QV_SUCCESS) return ret;
  std::lock_guard lock(r.mutex);
  // Another thread may have registered the module while the mutex was released, so the slot is
  // tested again; the context built here is freed on return.
  if (r.senders[sender->mod_id]) {
    QV_DIAG("mod %d have register!\n", sender->mod_id);
    return kNotPerm;
  }
  // A table that turned up in the meantime is kept, since its buffers may already be in use.
  if (new_bufs && !r.send_bufs[sender->mod_id]) r.send_bufs[sender->mod_id] = std::move(new_bufs);
  r.senders[sender->mod_id] = std::move(ctx);
  return QV_SUCCESS;
}

qv_err_code mpi_sys_bind_register_receiver(const mpi_bind_receiver* receiver) {
  // A receiver without a data callback is refused like a null pointer; the reset callback may be
  // missing.
  qv_err_code ret = mpi_sys_register_binder(receiver == nullptr || receiver->data == nullptr);
  if (ret != QV_SUCCESS) return ret;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    bool known = valid_mod(receiver->mod_id) && r.receivers[receiver->mod_id];
    ret = mpi_sys_binder_comm_check(receiver->mod_id, receiver->max_dev_cnt, receiver->max_chn_cnt,
                                    known);
    if (ret != QV_SUCCESS) return ret;
  }
  Owned<mpi_bind_receiver_ctx> ctx;
  ret = mpi_sys_init_receiver_ctx(*receiver, ctx);
  if (ret != QV_SUCCESS) return ret;
  std::lock_guard lock(r.mutex);
  if (r.receivers[receiver->mod_id]) {
    QV_DIAG("mod %d have register!\n", receiver->mod_id);
    return kNotPerm;
  }
  r.receivers[receiver->mod_id] = std::move(ctx);
  return QV_SUCCESS;
}

namespace {

// Removes one side only. A sender's lists go with it while its destinations still read bound, and
// a removed receiver stays listed at its sources; bind, unbind and send each meet such leftovers.
template <class Ctx>
qv_err_code mpi_sys_unregister_binder(std::array<Owned<Ctx>, kModSlots>& table, int32_t mod_id) {
  if (!valid_mod(mod_id)) return kIllegalParam;
  std::lock_guard lock(registry().mutex);
  if (!table[mod_id]) {
    QV_DIAG("mod:%d have not register ! \n", mod_id);
    return kNotPerm;
  }
  table[mod_id].reset();
  return QV_SUCCESS;
}

}  // namespace

qv_err_code mpi_sys_bind_unregister_sender(int32_t mod_id) {
  return mpi_sys_unregister_binder(registry().senders, mod_id);
}

qv_err_code mpi_sys_bind_unregister_receiver(int32_t mod_id) {
  return mpi_sys_unregister_binder(registry().receivers, mod_id);
}

qv_err_code mpi_sys_bind(const qv_chn_addr* src, const qv_chn_addr* dst) {
  if (src == nullptr || dst == nullptr) {
    QV_DIAG("Null pointer \n");
    return kNullPtr;
  }
  // Held from the first check to the notification, so no other thread can take the destination in
  // between.
  std::lock_guard lock(registry().mutex);
  qv_err_code ret = mpi_sys_check_bind_pair(*src, *dst);
  if (ret == QV_SUCCESS) ret = mpi_sys_bind_get_valid_dest_tbl(*dst);
  if (ret != QV_SUCCESS) return ret;
  // A receiver that registered again reads unbound while the source still lists it: bind it
  // again without a second node, or it would get every item twice.
  if (listed(dest_list(*src), *dst)) {
    ReceiverEntry& entry = dest_entry(*dst);
    entry.src = *src;
    entry.bound = 1;
    mpi_sys_notify_bind_change(*src);
    return QV_SUCCESS;
  }
  ret = mpi_sys_bind_get_valid_src_tbl(*src);
  if (ret != QV_SUCCESS) return ret;
  bool created;
  // The buffer is made before the link, so a bound source has somewhere to put its snapshot.
  ret = mpi_sys_init_send_bind_src_mem(*src, &created);
  if (ret != QV_SUCCESS) return ret;
  ret = mpi_sys_really_bind(*src, *dst);
  if (ret != QV_SUCCESS) {
    // A buffer from an earlier bind must stay, because a send may be reading it.
    if (created) release_send_buffer(*src);
    return ret;
  }
  mpi_sys_notify_bind_change(*src);
  return QV_SUCCESS;
}

qv_err_code mpi_sys_unbind(const qv_chn_addr* src, const qv_chn_addr* dst) {
  if (src == nullptr || dst == nullptr) {
    QV_DIAG("Null pointer \n");
    return kNullPtr;
  }
  std::lock_guard lock(registry().mutex);
  qv_err_code ret = mpi_sys_check_bind_pair(*src, *dst);
  if (ret != QV_SUCCESS) return ret;
  ReceiverEntry& entry = dest_entry(*dst);
  // Unbinding a destination that has no source succeeds, so a repeated unbind does no harm.
  if (!entry.bound) return QV_SUCCESS;
  if (!same_addr(entry.src, *src)) {
    QV_DIAG("src and dest is not binded!\n");
    return kIllegalParam;
  }
  entry.bound = 0;
  DestList& list = dest_list(*src);
  bool found = false;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (same_addr(*it, *dst)) {
      list.erase(it);
      found = true;
      break;
    }
  }
  // Reached when the sender registered again after the bind and its new list is empty. The entry
  // is already cleared, so the destination can be bound anew.
  if (!found) return kNotPerm;
  mpi_sys_notify_bind_change(*src);
  if (src->mod_id == QV_MOD_ID_VDEC) {
    // A destination fed by a video decoder is told to reset once the link is gone. This callback
    // too runs under the mutex and must not call the registry.
    mpi_bind_reset_func reset = receiver_of(*dst)->cfg.reset;
    if (reset != nullptr) reset(dst->dev_id, dst->chn_id, 0);
  }
  return QV_SUCCESS;
}

qv_err_code mpi_sys_get_bind_by_dest(const qv_chn_addr* dst, qv_chn_addr* src) {
  if (dst == nullptr || src == nullptr) {
    QV_DIAG("Null pointer \n");
    return kNullPtr;
  }
  std::lock_guard lock(registry().mutex);
  qv_err_code ret = check_dst(*dst);
  if (ret != QV_SUCCESS) return ret;
  const ReceiverEntry& entry = dest_entry(*dst);
  // *src is not touched on failure, which lets qv_mpi_sys_get_bind_by_dst() pass the same record
  // on to the driver.
  if (!entry.bound) {
    QV_DIAG("dest have not bind any src \n");
    return kIllegalParam;
  }
  *src = entry.src;
  return QV_SUCCESS;
}

qv_err_code mpi_sys_get_bind_by_src(const qv_chn_addr* src, qv_bind_dest_list* dests) {
  // Locks here and not in the helper, because notifications and sends call the helper with the
  // mutex already held.
  std::lock_guard lock(registry().mutex);
  return mpi_sys_get_binder_by_src(src, dests);
}

qv_err_code mpi_sys_bind_send_data(qv_chn_addr* src, int32_t flag, uint32_t data_type, void* data) {
  if (src == nullptr || data == nullptr) {
    QV_DIAG("Null pointer \n");
    return kNullPtr;
  }
  if (!valid_mod(src->mod_id) || data_type >= MPI_BIND_DATA_BUTT) return kIllegalParam;
  *src = normalised_bind_src(*src);
  // The snapshot belongs to the source's slot and not to the call, so sends from one channel must
  // come one at a time; different channels use different buffers.
  qv_bind_dest_list* snapshot;
  {
    std::lock_guard lock(registry().mutex);
    if (check_src(*src) != QV_SUCCESS) return kNotPerm;
    SendBuffers* table = registry().send_bufs[src->mod_id].get();
    snapshot = table ? table->bufs[slot_of(sender_of(*src)->cfg.max_chn_cnt, *src)].get() : nullptr;
    if (snapshot == nullptr) {
      QV_DIAG("mod %d, dev %d, chn %d, have not bind !\n", src->mod_id, src->dev_id, src->chn_id);
      return kNotPerm;
    }
    qv_err_code ret = mpi_sys_get_binder_by_src(src, snapshot);
    if (ret != QV_SUCCESS) return ret;
  }
  // The buffer outlives its links, so a source whose destinations were all unbound arrives here
  // with an empty list.
  if (snapshot->num == 0) {
    QV_DIAG("have not binder !\n");
    return kNotPerm;
  }
  qv_err_code result = QV_SUCCESS;
  for (uint32_t i = 0; i < snapshot->num; ++i) {
    qv_err_code ret = mpi_sys_bind_really_send_data(snapshot->mpp_chn[i], flag, data_type, data);
    // One failing destination does not stop delivery to the rest; the last failure's code is
    // returned.
    if (ret != QV_SUCCESS) result = ret;
  }
  return result;
}

}  // namespace mpi
