// The base of every simulated node driver. A driver lists its commands once (number, direction,
// record type, handler); the base refuses an unknown number, direction or size as a kernel would
// (-1, errno ENOTTY), so handlers only ever see records of the size they expect.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

#include "mpi/ioc.h"
#include "qv_common.h"
#include "sim/handle.h"

namespace sim {

class Chip;

class Driver {
 public:
  Driver(Chip& chip, std::string path, char type, qv_mod_id mod);
  virtual ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const std::string& path() const { return path_; }
  char type() const { return type_; }
  qv_mod_id mod() const { return mod_; }
  // The command word that binds a descriptor to its channel; 0 for single-descriptor nodes.
  uint32_t bind_cmd() const { return bind_cmd_; }

  int ioctl(Handle& handle, uint32_t cmd, void* arg);
  virtual void* mmap(Handle& handle, void* addr, size_t len, int prot, int flags, uint64_t offset);
  virtual ssize_t read(Handle& handle, void* buf, size_t len);
  virtual void opened(Handle&) {}
  virtual void closed(Handle&) {}
  // Back to the power-on state.
  virtual void reset() {}
  // The system driver's exit: drop what the media system's exit drops on the real chip.
  virtual void system_exit() {}
  // At the process's end: what the unit lost since power-on and why, if anything.
  virtual void report_drops(std::FILE*) const {}

 protected:
  using Handler = std::function<int(Handle&, void*)>;

  template <class Record>
  void on(mpi::Dir dir, uint32_t nr, std::function<int(Handle&, Record&)> fn) {
    add(mpi::ioc(dir, type_, nr, sizeof(Record)),
        [fn = std::move(fn)](Handle& h, void* arg) { return fn(h, *static_cast<Record*>(arg)); });
  }
  void on_none(uint32_t nr, std::function<int(Handle&)> fn);
  // The channel bind: one 32-bit word, accepted when valid(word) holds.
  void on_bind(uint32_t nr, std::function<bool(uint32_t)> valid);

  qv_err_code error(qv_err_id id) const { return QV_DEF_ERR(mod_, id); }
  // Makes every descriptor of this node bound with `bind_word` readable for select, or not.
  void set_ready(int bind_word, bool ready);
  Chip& chip() const { return chip_; }

 private:
  void add(uint32_t cmd, Handler handler);

  Chip& chip_;
  const std::string path_;
  const char type_;
  const qv_mod_id mod_;
  uint32_t bind_cmd_ = 0;
  std::unordered_map<uint32_t, Handler> commands_;
};

}  // namespace sim
