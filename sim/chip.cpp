/*
 * Carries out open, close, ioctl, read, mmap and munmap on simulated device nodes: each call finds
 * its driver by path or descriptor, and record() keeps it while tracing is on. The handle table
 * and the fault plans sit under mutex_, which is released before a driver is called, so drivers
 * may call back into the chip. An injected answer or a planned mmap failure replaces the driver's
 * work; a planned close failure changes only the answer. errno is set or restored after tracing,
 * since callers read it as after a system call. Where both locks are held, mutex_ is taken before
 * trace_mutex_.
 */
#include "sim/chip.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/nodes/log.h"
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

std::atomic<bool> g_shutdown{false};

// Sparse, so its size costs nothing until written; a 32-bit process keeps room for the rest.
constexpr uint64_t kPhysSize = sizeof(void*) == 4 ? (512ull << 20) : (1024ull << 20);

// Decided by the direction coded in the command: a record the caller fills has to be copied before
// the driver runs. A read-write command passes both this test and reads().
bool writes(uint32_t cmd) {
  auto d = mpi::ioc_dir(cmd);
  return d == mpi::Dir::w || d == mpi::Dir::rw;
}

bool reads(uint32_t cmd) {
  auto d = mpi::ioc_dir(cmd);
  return d == mpi::Dir::r || d == mpi::Dir::rw;
}

std::vector<uint8_t> bytes(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  return p ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
}

}  // namespace

bool shutting_down() { return g_shutdown.load(); }

Chip& Chip::get() {
  // Never destroyed: threads of the process may still be inside the chip when it exits.
  static Chip* chip = [] {
    auto* c = new Chip();
    // A run on the simulated chip ends with what its units could not keep up with, and with
    // the units' own threads ended before the libraries they run are torn down.
    std::atexit([] {
      Chip::get().report_drops(stderr);
      Chip::get().shutdown();
    });
    return c;
  }();
  return *chip;
}

void Chip::report_drops(std::FILE* out) {
  for (auto& [path, drv] : nodes_) drv->report_drops(out);
}

// The make functions must use the chip they are handed, not Chip::get(): the first get() is still
// initialising its static here, and entering it again is undefined. nodes_ is filled only during
// construction, which is why later lookups and loops over it take no lock.
Chip::Chip() : phys_(std::make_unique<PhysMem>(kPhysSize)) {
  add(make_sys_driver(*this));
  add(make_log_driver(*this));
  add(make_mem_driver(*this));
  add(make_mmz_driver(*this));
  add(make_vb_driver(*this));
  add(make_venc_driver(*this));
  add(make_vi_driver(*this));
  add(make_vpss_driver(*this));
  add(make_rgn_driver(*this));
  add(make_aio_driver(*this));
  add(make_adec_driver(*this));
  add(make_vdec_driver(*this));
  add(make_vo_driver(*this));
  add(make_ao_driver(*this));
  add(make_ai_driver(*this));
  add(make_aenc_driver(*this));
  add(make_vda_driver(*this));
  add(make_hdmi_driver(*this));
  add(make_es8388_driver(*this));
  hear_wav_from_environment();
}

void Chip::hear_wav_from_environment() {
  const char* path = std::getenv("QV_SIM_MIC_WAV");
  if (path == nullptr || *path == '\0') return;
  if (!audio_sources_[0].set_wav_file(path)) {
    std::fprintf(stderr, "simulated chip: cannot play %s (16-bit PCM WAV expected)\n", path);
  }
}

void Chip::add(std::unique_ptr<Driver> driver) {
  auto path = driver->path();
  nodes_[path] = std::move(driver);
}

Driver* Chip::driver(const std::string& path) {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// The shared reference keeps the Handle alive for a call in progress even if another thread closes
// the descriptor meanwhile. Null for an unknown descriptor.
std::shared_ptr<Handle> Chip::handle(int fd) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(fd);
  return it == handles_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Handle>> Chip::handles_of(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Handle>> out;
  for (auto& [fd, h] : handles_) {
    if (h->node() == path) out.push_back(h);
  }
  return out;
}

void Chip::record(TraceEntry entry) {
  std::lock_guard lock(trace_mutex_);
  if (trace_on_) trace_.push_back(std::move(entry));
}

int Chip::open(const char* path, int flags) {
  Driver* drv = path ? driver(path) : nullptr;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (drv == nullptr || removed_[drv->path()]) {
      errno = ENOENT;
    } else {
      // An eventfd supplies a real descriptor number, so it cannot clash with the process's other
      // open files while it keys handles_.
      fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd >= 0) handles_[fd] = std::make_shared<Handle>(fd, drv->path(), *drv, flags);
    }
  }
  int saved = errno;
  record({Event::open, path ? path : "", fd, 0, {}, {}, fd, 0});
  if (fd >= 0) drv->opened(*handle(fd));
  errno = saved;
  return fd;
}

int Chip::close(int fd) {
  std::shared_ptr<Handle> h;
  bool fail = false;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(fd);
    if (it == handles_.end()) {
      errno = EBADF;
      return -1;
    }
    h = it->second;
    // The entry goes before ::close releases the number. The other way round, another thread's
    // open could be given the same number and have its new entry erased here.
    handles_.erase(it);
    fail = take_fault(close_failures_, h->node());
  }
  h->driver().closed(*h);
  // As on Linux, the descriptor is released even when close reports a failure.
  ::close(fd);
  int answer = fail ? -1 : 0;
  record({Event::close, h->node(), fd, 0, {}, {}, answer, 0});
  if (fail) errno = EIO;
  return answer;
}

// Uses up one planned failure for the path; a count of 2 fails two calls, and the third goes
// through. The caller must hold mutex_, which guards the plans.
bool Chip::take_fault(std::map<std::string, int>& plan, const std::string& path) {
  auto it = plan.find(path);
  if (it == plan.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

// The oldest entry for this node and command answers first, so several can be queued as a
// sequence. With remaining at 2, the first call leaves 1 and the second erases the entry. The
// driver is not called for an injected answer.
bool Chip::take_injection(const std::string& node, uint32_t cmd, void* arg, int* answer) {
  std::lock_guard lock(mutex_);
  if (injections_.empty()) return false;
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    if (it->node != node || it->cmd != cmd) continue;
    if (!it->fill.empty() && arg != nullptr) {
      // The copy is capped at the record size coded in the command, so a longer fill cannot run
      // past the caller's record.
      std::memcpy(arg, it->fill.data(), std::min<size_t>(it->fill.size(), mpi::ioc_size(cmd)));
    }
    *answer = it->answer;
    if (it->answer == -1) errno = it->err;
    if (--it->remaining <= 0) injections_.erase(it);
    return true;
  }
  return false;
}

int Chip::ioctl(int fd, uint32_t cmd, void* arg) {
  auto h = handle(fd);
  if (!h) {
    errno = EBADF;
    return -1;
  }
  // Commands run at the units' frame rates: the record is copied only while a test traces.
  const bool tracing = trace_on_.load();
  const size_t size = mpi::ioc_size(cmd);
  TraceEntry entry{Event::ioctl, tracing ? h->node() : std::string{}, fd, cmd, {}, {}, 0, 0};
  // Copied before the driver runs, because a read-write command may overwrite the same record with
  // its answer.
  if (tracing && writes(cmd)) entry.in = bytes(arg, size);
  int answer;
  if (!take_injection(h->node(), cmd, arg, &answer)) answer = h->driver().ioctl(*h, cmd, arg);
  if (!tracing) return answer;
  int saved = errno;
  entry.answer = answer;
  if (reads(cmd)) entry.out = bytes(arg, size);
  record(std::move(entry));
  errno = saved;
  return answer;
}

ssize_t Chip::read(int fd, void* buf, size_t len) {
  auto h = handle(fd);
  if (!h) {
    errno = EBADF;
    return -1;
  }
  ssize_t n = h->driver().read(*h, buf, len);
  int saved = errno;
  record({Event::read,
          h->node(),
          fd,
          0,
          {},
          n > 0 ? bytes(buf, static_cast<size_t>(n)) : std::vector<uint8_t>{},
          n,
          0});
  errno = saved;
  return n;
}

void* Chip::mmap(void* addr, size_t len, int prot, int flags, int fd, uint64_t offset) {
  auto h = handle(fd);
  if (!h) {
    errno = EBADF;
    return MAP_FAILED;
  }
  bool fail;
  {
    std::lock_guard lock(mutex_);
    fail = take_fault(mmap_failures_, h->node());
  }
  void* p = MAP_FAILED;
  if (fail) {
    errno = ENOMEM;
  } else {
    p = h->driver().mmap(*h, addr, len, prot, flags, offset);
  }
  int saved = errno;
  if (p != MAP_FAILED) {
    // Only mappings that succeeded are remembered; munmap() checks later requests against this
    // table.
    std::lock_guard lock(mutex_);
    mappings_[reinterpret_cast<uintptr_t>(p)] = {len, h->node(), fd, offset};
  }
  record({Event::mmap, h->node(), fd, 0, {}, {}, p == MAP_FAILED ? -1 : 0, offset});
  errno = saved;
  return p;
}

int Chip::munmap(void* addr, size_t len) {
  const auto at = reinterpret_cast<uintptr_t>(addr);
  Mapping m{len, "", -1, 0};
  {
    std::lock_guard lock(mutex_);
    // upper_bound finds the first mapping above the address, so the one before it is the only one
    // that can contain it. With a mapping of 0x3000 bytes at 0x1000, a request at 0x2000 steps
    // back to 0x1000, counts as inside and is refused because it does not start there.
    auto it = mappings_.upper_bound(at);
    if (it != mappings_.begin()) --it;
    const bool inside = it != mappings_.end() && at >= it->first && at - it->first < it->second.len;
    const bool overlaps = it != mappings_.end() && at < it->first && at + len > it->first;
    if (inside || overlaps) {
      if (at != it->first || len != it->second.len) {
        record({Event::munmap, it->second.node, it->second.fd, 0, {}, {}, -1, it->second.offset});
        errno = EINVAL;
        return -1;
      }
      m = it->second;
      // Forgotten before the real munmap: once the range is free, another thread's mmap may get
      // the same address, and its new entry must not be the one erased.
      mappings_.erase(it);
    }
  }
  int ret = ::munmap(addr, len);
  int saved = errno;
  if (ret == 0) phys_->unmapped(addr, len);
  // An address that belongs to no node mapping is still unmapped, but leaves no trace entry.
  if (!m.node.empty()) record({Event::munmap, m.node, m.fd, 0, {}, {}, ret, m.offset});
  errno = saved;
  return ret;
}

// The clock goes first: its reset waits for a running periodic task, so none of them works on a
// driver that is being reset. Open handles, node mappings and the trace switch are kept; the WAV
// setting is read again because the sources have just been reset.
void Chip::reset() {
  clock_.reset();
  for (auto& [path, drv] : nodes_) drv->reset();
  phys_->reset();
  for (auto& source : audio_sources_) source.reset();
  hear_wav_from_environment();
  for (auto& sink : audio_sinks_) sink.clear();
  std::lock_guard lock(mutex_);
  removed_.clear();
  close_failures_.clear();
  mmap_failures_.clear();
  injections_.clear();
  g_shutdown.store(false);
  std::lock_guard trace_lock(trace_mutex_);
  trace_.clear();
}

// The flag is raised before the clock and the drivers stop, so code that polls shutting_down() can
// see it while they do. Only reset() lowers it again.
void Chip::shutdown() {
  g_shutdown.store(true);
  clock_.reset();
  for (auto& [path, drv] : nodes_) drv->shutdown();
}

void Chip::remove_node(const std::string& path, bool removed) {
  std::lock_guard lock(mutex_);
  removed_[path] = removed;
}

// Counts add up: a call with 1 followed by one with 2 makes the next three closes of the node
// fail.
void Chip::fail_next_close(const std::string& path, int count) {
  std::lock_guard lock(mutex_);
  close_failures_[path] += count;
}

void Chip::fail_next_mmap(const std::string& path, int count) {
  std::lock_guard lock(mutex_);
  mmap_failures_[path] += count;
}

void Chip::inject(Injection injection) {
  std::lock_guard lock(mutex_);
  injections_.push_back(std::move(injection));
}

void Chip::set_trace(bool on) {
  std::lock_guard lock(trace_mutex_);
  trace_on_ = on;
}

std::vector<TraceEntry> Chip::trace() {
  std::lock_guard lock(trace_mutex_);
  return trace_;
}

void Chip::clear_trace() {
  std::lock_guard lock(trace_mutex_);
  trace_.clear();
}

void Chip::system_exit() {
  for (auto& [path, drv] : nodes_) drv->system_exit();
}

void Chip::log(const std::string& text) {
  if (auto* drv = dynamic_cast<LogDriver*>(driver("/dev/logkvr"))) drv->append(text);
}

}  // namespace sim
