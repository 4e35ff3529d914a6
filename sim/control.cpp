/*
 * Gives tests short functions over the one simulated chip, each working on Chip::get(). They plan
 * faults, drive the clock and filter the recorded trace by node. The trace queries work on copies
 * and see only what was recorded while tracing was on, since the last clear or reset.
 */
#include "sim/control.h"

#include <cerrno>

namespace sim::control {

void reset() { Chip::get().reset(); }
void shutdown() { Chip::get().shutdown(); }
void remove_node(const std::string& path) { Chip::get().remove_node(path, true); }
void restore_node(const std::string& path) { Chip::get().remove_node(path, false); }
void fail_next_close(const std::string& path, int count) { Chip::get().fail_next_close(path, count); }
void fail_next_mmap(const std::string& path, int count) { Chip::get().fail_next_mmap(path, count); }

void fail_next_bind(const std::string& path, int count) {
  auto* drv = Chip::get().driver(path);
  // Without such a node, or with a driver whose bind command is 0, nothing is planned.
  if (drv == nullptr || drv->bind_cmd() == 0) return;
  Chip::get().inject({path, drv->bind_cmd(), -1, EINVAL, count, {}});
}

void inject(const std::string& path, uint32_t cmd, int answer, int count, std::vector<uint8_t> fill) {
  // EIO reaches the caller only when the answer is -1; other answers leave errno alone.
  Chip::get().inject({path, cmd, answer, EIO, count, std::move(fill)});
}

void trace(bool on) { Chip::get().set_trace(on); }
void clear_trace() { Chip::get().clear_trace(); }

std::vector<TraceEntry> trace_of(const std::string& path) {
  std::vector<TraceEntry> out;
  for (auto& e : Chip::get().trace()) {
    if (e.node == path) out.push_back(e);
  }
  return out;
}

std::vector<TraceEntry> commands_of(const std::string& path) {
  std::vector<TraceEntry> out;
  for (auto& e : trace_of(path)) {
    if (e.event == Event::ioctl) out.push_back(e);
  }
  return out;
}

int opens_of(const std::string& path) {
  int n = 0;
  // Failed opens are in the trace too, with answer -1, and are not counted.
  for (auto& e : trace_of(path)) n += e.event == Event::open && e.answer >= 0;
  return n;
}

void use_manual_clock() { Chip::get().clock().set_manual(true); }
void use_real_clock() { Chip::get().clock().set_manual(false); }
// Moves time only in manual mode; 40 ms becomes 40000 us, and the tasks due in that span run on
// the calling thread.
void advance_ms(uint64_t ms) { Chip::get().clock().advance_us(ms * 1000); }
void advance_us(uint64_t us) { Chip::get().clock().advance_us(us); }

PhysMem& phys() { return Chip::get().phys(); }

media::PcmSource& audio_source(int dev) { return Chip::get().audio_source(dev); }
media::PcmSink& audio_sink(int dev) { return Chip::get().audio_sink(dev); }

}  // namespace sim::control
