// Descriptor slots of the media nodes: lazy opening under the module's mutex, the channel bind
// right after open, and the one-command shape every module repeats.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

#include "mpi/ioc.h"
#include "qv_common.h"

namespace mpi {

constexpr qv_err_code err(qv_mod_id mod, qv_err_id id) { return QV_DEF_ERR(mod, id); }
constexpr qv_err_code not_ready(qv_mod_id mod) { return err(mod, QV_ERR_SYS_NOTREADY); }
constexpr qv_err_code not_supported(qv_mod_id mod) { return err(mod, QV_ERR_NOT_SUPPORT); }

struct NodeDesc {
  const char* path;
  int flags;
  qv_mod_id mod;
  qv_err_code not_ready;
  // Prints the node's open-failure line; slot is the slot index, result what open returned.
  void (*report_open_failure)(int slot, int result);
  // Per-channel nodes learn their channel from one write command right after open.
  uint32_t bind_cmd = 0;
  uint32_t (*bind_word)(int slot) = nullptr;
  // Prints the node's bind-failure line, where it has one.
  void (*report_bind_failure)() = nullptr;
  // A node whose driver may not answer the bind keeps the descriptor whatever the answer.
  bool keep_unbound = false;
};

// A table of descriptor slots of one node kind. Every slot holds -1 until its first use.
class NodeSlots {
 public:
  // With table_mutex null every slot gets a mutex of its own.
  NodeSlots(const NodeDesc& desc, int count, std::mutex* table_mutex);

  // Opens (and binds) the slot on first use. Returns the descriptor validated under the mutex,
  // or the node's not-ready code (negative).
  int open(int slot = 0);
  // The descriptor in the slot, or -1.
  int fd(int slot = 0) const { return slots_[slot].load(std::memory_order_acquire); }
  // Closes the slot's descriptor, if any. The slot reads -1 afterwards even when close reports
  // a failure: the descriptor is gone either way, and keeping its number would let a later close
  // hit whatever file reuses it. Returns close's result (0 for an empty slot).
  int close(int slot = 0);
  // close() for a caller that already holds the slot's mutex.
  int close_locked(int slot = 0);

  std::mutex& mutex(int slot = 0) { return shared_ ? *shared_ : own_[slot]; }
  int count() const { return count_; }
  const NodeDesc& desc() const { return desc_; }

 private:
  int open_locked(int slot);

  const NodeDesc& desc_;
  const int count_;
  std::mutex* shared_;
  std::unique_ptr<std::mutex[]> own_;
  std::unique_ptr<std::atomic<int>[]> slots_;
};

// Sends one command; the answer (0, the driver's qv_err_code, or -1) comes back unchanged.
int command(int fd, uint32_t cmd, void* record = nullptr);

// One command on a descriptor an open function just returned: its failure code (negative) is
// the answer when there is no descriptor.
inline int command_on_open(int fd, uint32_t cmd, void* record = nullptr) {
  return fd < 0 ? fd : command(fd, cmd, record);
}

// Opens the slot and sends one command on it.
inline int command(NodeSlots& node, int slot, uint32_t cmd, void* record = nullptr) {
  return command_on_open(node.open(slot), cmd, record);
}

// The caller's record is the driver's record: it goes to the command as it is, also when the
// caller only hands it in.
template <class Record>
void* record_arg(Record* record) {
  return const_cast<std::remove_const_t<Record>*>(record);
}

}  // namespace mpi
