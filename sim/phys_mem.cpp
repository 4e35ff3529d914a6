/*
 * Backs the simulated chip's memory with one in-memory file, so that the chip's full view and the
 * library's partial mappings show the same bytes. One mutex guards two tables: used_ holds the
 * ranges handed out by alloc, mappings_ tells which physical bytes stand behind user addresses.
 * File and view offsets are the physical address less kBase. Allocating and mapping are
 * independent: map checks bounds and page alignment, not whether alloc handed the range out.
 */
#include "sim/phys_mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace sim {
namespace {

// Divides instead of masking, so align need not be a power of two, but it must not be zero. 5000
// with align 4096 gives 8192.
uint64_t round_up(uint64_t v, uint64_t align) { return (v + align - 1) / align * align; }

}  // namespace

PhysMem::PhysMem(uint64_t size) : size_(size) {
  fd_ = memfd_create("qv-phys-mem", MFD_CLOEXEC);
  if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    throw std::runtime_error("simulated chip: cannot create physical memory");
  }
  void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) throw std::runtime_error("simulated chip: cannot map physical memory");
  view_ = static_cast<uint8_t*>(view);
}

PhysMem::~PhysMem() {
  if (view_ != nullptr) ::munmap(view_, size_);
  if (fd_ >= 0) ::close(fd_);
}

// Written with subtractions because addr + len could wrap; testing len <= size_ first keeps size_
// - len from wrapping too.
bool PhysMem::contains(uint64_t addr, uint64_t len) const {
  return addr >= kBase && len <= size_ && addr - kBase <= size_ - len;
}

void* PhysMem::view(uint64_t addr) const { return view_ + (addr - kBase); }

std::optional<uint32_t> PhysMem::alloc(uint64_t size, uint64_t align) {
  if (size == 0 || size > size_) return std::nullopt;
  size = round_up(size, kPage);
  align = round_up(align == 0 ? kPage : align, kPage);
  std::lock_guard lock(mutex_);
  // First fit over ranges sorted by start. With 0x1000 bytes used at 0x40000000 and at 0x40003000,
  // a request for 0x2000 moves past the first range to 0x40001000 and ends exactly where the
  // second starts, so it fits.
  uint64_t candidate = kBase;
  for (const auto& [start, len] : used_) {
    candidate = round_up(candidate, align);
    if (candidate + size <= start) break;
    candidate = start + len;
  }
  candidate = round_up(candidate, align);
  if (!contains(candidate, size)) return std::nullopt;
  used_.emplace(static_cast<uint32_t>(candidate), size);
  return static_cast<uint32_t>(candidate);
}

bool PhysMem::free(uint32_t addr) {
  std::lock_guard lock(mutex_);
  // Only the exact start of a range frees it. The lock is held until the bytes are cleared, so
  // alloc cannot hand the range out before that.
  auto it = used_.find(addr);
  if (it == used_.end()) return false;
  // Freed memory reads as zero again, as a fresh allocation would on the chip after a clear.
  ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, addr - kBase,
              static_cast<off_t>(it->second));
  used_.erase(it);
  return true;
}

bool PhysMem::allocated(uint64_t addr, uint64_t len) const {
  std::lock_guard lock(mutex_);
  // Clamped so that the cast cannot wrap a large address onto a low range.
  auto it = used_.upper_bound(static_cast<uint32_t>(addr > UINT32_MAX ? UINT32_MAX : addr));
  if (it == used_.begin()) return false;
  --it;
  return addr >= it->first && len <= it->second && addr - it->first <= it->second - len;
}

uint64_t PhysMem::allocated_size(uint32_t addr) const {
  std::lock_guard lock(mutex_);
  auto it = used_.find(addr);
  return it == used_.end() ? 0 : it->second;
}

void* PhysMem::map(void* addr, size_t len, int prot, int flags, uint64_t phys, bool cached) {
  if (len == 0 || phys % kPage != 0 || !contains(phys, len)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* p = ::mmap(addr, len, prot, flags, fd_, static_cast<off_t>(phys - kBase));
  if (p != MAP_FAILED) {
    std::lock_guard lock(mutex_);
    // A fresh mapping may only lie where an older one was dropped behind the seam's back.
    unmapped_locked(p, len);
    mappings_[reinterpret_cast<uintptr_t>(p)] = {len, phys, cached};
  }
  return p;
}

void PhysMem::unmapped(const void* addr, size_t len) {
  std::lock_guard lock(mutex_);
  unmapped_locked(addr, len);
}

// Cuts [addr, addr + len) out of the table, keeping the pieces of mappings on either side.
void PhysMem::unmapped_locked(const void* addr, size_t len) {
  auto lo = reinterpret_cast<uintptr_t>(addr);
  uintptr_t hi = lo + len;
  // The mapping that starts at or before lo may reach into the cut, so the walk begins one entry
  // back.
  auto it = mappings_.upper_bound(lo);
  if (it != mappings_.begin()) --it;
  while (it != mappings_.end() && it->first < hi) {
    uintptr_t start = it->first;
    Mapping m = it->second;
    uintptr_t end = start + m.len;
    if (end <= lo) {
      ++it;
      continue;
    }
    it = mappings_.erase(it);
    // Cutting 0x2000-0x3000 out of a mapping at 0x1000-0x5000 leaves 0x1000 bytes at 0x1000 and
    // 0x2000 bytes at 0x3000, the latter with phys moved on by 0x2000.
    if (start < lo) mappings_[start] = {lo - start, m.phys, m.cached};
    if (end > hi) mappings_[hi] = {end - hi, m.phys + (hi - start), m.cached};
  }
}

std::optional<PhysMem::UserView> PhysMem::lookup(const void* addr) const {
  auto a = reinterpret_cast<uintptr_t>(addr);
  std::lock_guard lock(mutex_);
  auto it = mappings_.upper_bound(a);
  if (it == mappings_.begin()) return std::nullopt;
  --it;
  if (a - it->first >= it->second.len) return std::nullopt;
  return UserView{static_cast<uint32_t>(it->second.phys + (a - it->first)), it->second.cached};
}

void PhysMem::reset() {
  std::lock_guard lock(mutex_);
  used_.clear();
  mappings_.clear();
  ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size_));
}

}  // namespace sim
