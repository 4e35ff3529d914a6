/*
 * Answers the system-wide commands: start and exit, the timestamp clock, identifiers, stored
 * settings, cache flushes and the binds between units. The constructor registers a handler for
 * each command number, and those that touch the driver's own state take mutex_, while the calls
 * into binds_ go without it. Other units reach the same graph through bind_graph. A reset clears
 * everything, but a system exit drops just the binds, so settings and the clock base outlast it.
 */
#include "sim/nodes/sys.h"

#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "mpi/bind_records.h"
#include "mpi/mmz_records.h"
#include "sim/chip.h"
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

using mpi::Dir;
template <size_t N>
using Bytes = std::array<uint8_t, N>;

// The command's record is copied as raw bytes, so its layout is pinned below: three 4-byte numbers
// and 32 characters make 44.
struct MemCfg {
  int32_t mod, dev, chn;
  char name[32];
};
static_assert(sizeof(MemCfg) == 44);

// The simulated chip sleeps on the host's timers, so the host's kernel says whether they are
// high-resolution: a monotonic clock that resolves a microsecond. Without them a 1-ms sleep
// lasts a whole tick anyway; with them the audio units' idle threads sleep 10 ms, as on a chip
// whose kernel runs them.
uint32_t host_runs_hr_timers() {
  // A clock that moves in ticks of some milliseconds reports more than 1000 ns and gives 0, and so
  // does a failed query.
  timespec res{};
  return clock_getres(CLOCK_MONOTONIC, &res) == 0 && res.tv_sec == 0 && res.tv_nsec <= 1000;
}

}  // namespace

SysDriver::SysDriver(Chip& chip)
    : Driver(chip, "/dev/sys", 'Y', QV_MOD_ID_SYS), hr_timer_(host_runs_hr_timers()) {
  on_none(0, [this](Handle&) {
    std::lock_guard lock(mutex_);
    initialised_ = true;
    ++init_count_;
    return 0;
  });
  on_none(1, [this](Handle&) {
    {
      // The lock ends with this block, so the chip-wide exit runs without it; a call back into
      // initialised() from there would otherwise deadlock.
      std::lock_guard lock(mutex_);
      initialised_ = false;
    }
    this->chip().system_exit();
    return 0;
  });
  on<Bytes<8>>(Dir::r, 14, [this](Handle&, Bytes<8>& cfg) {
    std::lock_guard lock(mutex_);
    // The flag goes at the start of the record and the bytes after it read as zero.
    cfg = {};
    std::memcpy(cfg.data(), &hr_timer_, sizeof hr_timer_);
    return 0;
  });
  // Both commands store the new timestamp with the chip time at which it was set. With 1000 set at
  // chip time 500, a read at 700 gives 1000 + 200 = 1200.
  for (uint32_t nr : {4u, 5u}) {
    on<uint64_t>(Dir::w, nr, [this](Handle&, uint64_t& pts) {
      std::lock_guard lock(mutex_);
      pts_base_ = pts;
      pts_origin_us_ = this->chip().clock().now_us();
      return 0;
    });
  }
  on<uint64_t>(Dir::r, 6, [this](Handle&, uint64_t& pts) {
    pts = pts_now();
    return 0;
  });
  on<uint32_t>(Dir::r, 13, [](Handle&, uint32_t& code) {
    code = kCustomCode;
    return 0;
  });
  on<uint32_t>(Dir::r, 15, [](Handle&, uint32_t& id) {
    id = kChipId;
    return 0;
  });
  on<Bytes<24>>(Dir::r, 20, [](Handle&, Bytes<24>& id) {
    // The bytes count up from 0xA0 to 0xB7, so the answer is the same on each call.
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
    return 0;
  });
  on<MemCfg>(Dir::w, 11, [this](Handle&, MemCfg& cfg) {
    // The name must end within its 32 bytes, which leaves 31 characters; command 12 can then hand
    // it back as a terminated string.
    if (std::memchr(cfg.name, '\0', sizeof cfg.name) == nullptr) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    auto& name = mem_cfg_[{cfg.mod, cfg.dev, cfg.chn}];
    std::memcpy(name.data(), cfg.name, name.size());
    return 0;
  });
  on<MemCfg>(Dir::rw, 12, [this](Handle&, MemCfg& cfg) {
    std::lock_guard lock(mutex_);
    auto it = mem_cfg_.find({cfg.mod, cfg.dev, cfg.chn});
    // A unit with no entry gets an empty name, not an error.
    std::memset(cfg.name, 0, sizeof cfg.name);
    if (it != mem_cfg_.end()) std::memcpy(cfg.name, it->second.data(), sizeof cfg.name);
    return 0;
  });
  on<Bytes<24>>(Dir::w, 24, [this](Handle&, Bytes<24>& rec) {
    std::lock_guard lock(mutex_);
    Bytes<8> range;
    // The first 8 bytes of the record are the key and the other 16 the value, so setting the same
    // range again replaces its coefficients.
    std::memcpy(range.data(), rec.data(), 8);
    std::memcpy(scale_coef_[range].data(), rec.data() + 8, 16);
    return 0;
  });
  on<Bytes<24>>(Dir::rw, 25, [this](Handle&, Bytes<24>& rec) {
    std::lock_guard lock(mutex_);
    Bytes<8> range;
    std::memcpy(range.data(), rec.data(), 8);
    auto it = scale_coef_.find(range);
    // Unlike the memory names of command 12, a range that was never set is an error here.
    if (it == scale_coef_.end()) return error(QV_ERR_UNEXIST);
    std::memcpy(rec.data() + 8, it->second.data(), 16);
    return 0;
  });
  on<mpi::sys_flush_cache_info>(Dir::w, 23, [this](Handle&, mpi::sys_flush_cache_info& info) {
    // A flush names physical memory directly: only what the chip handed out may be touched.
    if (info.length == 0 || !this->chip().phys().allocated(info.phys_start, info.length)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    std::lock_guard lock(mutex_);
    // The flush is only recorded, in order of arrival, for flushes() to report.
    flushes_.push_back({info.length, info.phys_start, info.user_start});
    return 0;
  });
  // The first number sets and the second gets, with the record's size in bytes as the template
  // argument.
  stored_pair<4>(2, 3);     // configuration word
  stored_pair<4>(16, 17);   // input/processing coupling mode
  stored_pair<4>(18, 19);   // input video mode
  stored_pair<4>(21, 22);   // tuning connection
  stored_pair<4>(26, 27);   // time zone
  stored_pair<68>(28, 29);  // GPS information
  stored_pair<12>(30, 31);  // raw-frame compression
  stored_pair<4>(32, 33);   // scheduling mode
  bind_commands();
}

void SysDriver::bind_commands() {
  // The graph's own result is passed on as the command's; the two queries also fill in the record
  // they were given.
  on<mpi::sys_bind_record>(Dir::w, 7, [this](Handle&, mpi::sys_bind_record& rec) {
    return binds_.bind(rec.src, rec.dst);
  });
  on<mpi::sys_bind_record>(Dir::w, 8, [this](Handle&, mpi::sys_bind_record& rec) {
    return binds_.unbind(rec.src, rec.dst);
  });
  on<mpi::sys_bind_record>(Dir::rw, 9, [this](Handle&, mpi::sys_bind_record& rec) {
    return binds_.source_of(rec.dst, &rec.src);
  });
  on<mpi::sys_bind_by_src_record>(Dir::rw, 10, [this](Handle&, mpi::sys_bind_by_src_record& rec) {
    return binds_.dests_of(rec.src, &rec.dests);
  });
}

template <size_t N>
void SysDriver::stored_pair(uint32_t set_nr, uint32_t get_nr) {
  on<Bytes<N>>(Dir::w, set_nr, [this, get_nr](Handle&, Bytes<N>& rec) {
    std::lock_guard lock(mutex_);
    // Both halves of a pair use the get number as the key, which is what links them.
    stored_[get_nr].assign(rec.begin(), rec.end());
    return 0;
  });
  on<Bytes<N>>(Dir::r, get_nr, [this, get_nr](Handle&, Bytes<N>& rec) {
    std::lock_guard lock(mutex_);
    auto it = stored_.find(get_nr);
    rec = {};
    // A record never set reads as zeros. Copying N bytes is within bounds because only the setter
    // of the same pair, with the same N, fills this slot.
    if (it != stored_.end()) std::memcpy(rec.data(), it->second.data(), N);
    return 0;
  });
}

void* SysDriver::mmap(Handle&, void* addr, size_t len, int prot, int flags, uint64_t offset) {
  // The offset is a physical address, and the whole range must be allocated, or the caller gets
  // the usual mmap failure with EINVAL.
  if (!chip().phys().allocated(offset, len)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return chip().phys().map(addr, len, prot, flags, offset, true);
}

std::vector<SysDriver::Flush> SysDriver::flushes() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a caller can go through it while further flushes arrive.
  return flushes_;
}

uint64_t SysDriver::pts_now() const {
  std::lock_guard lock(mutex_);
  // After a reset the base and origin are both 0, so this is the chip's clock itself until a
  // command sets them.
  return pts_base_ + (chip().clock().now_us() - pts_origin_us_);
}

void SysDriver::reset() {
  binds_.reset();
  std::lock_guard lock(mutex_);
  initialised_ = false;
  init_count_ = 0;
  // The host is asked again, which undoes any value given through set_hr_timer.
  hr_timer_ = host_runs_hr_timers();
  pts_base_ = 0;
  pts_origin_us_ = 0;
  stored_.clear();
  mem_cfg_.clear();
  scale_coef_.clear();
  flushes_.clear();
}

void SysDriver::system_exit() { binds_.clear_binds(); }

void SysDriver::set_hr_timer(uint32_t flag) {
  std::lock_guard lock(mutex_);
  hr_timer_ = flag;
}

bool SysDriver::initialised() const {
  std::lock_guard lock(mutex_);
  return initialised_;
}

int SysDriver::init_count() const {
  std::lock_guard lock(mutex_);
  return init_count_;
}

std::unique_ptr<Driver> make_sys_driver(Chip& chip) { return std::make_unique<SysDriver>(chip); }

BindGraph& bind_graph(Chip& chip) {
  // There is no null check and the cast is unchecked, so the chip must already have its "/dev/sys"
  // driver, and that must be a SysDriver.
  return static_cast<SysDriver&>(*chip.driver("/dev/sys")).binds();
}

}  // namespace sim
