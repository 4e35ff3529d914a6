// The chip's physical memory: one sparse shared-memory file addressed by 32-bit physical
// addresses. The chip keeps its own view of all of it; the library maps pieces of it through the
// seam, so both see the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace sim {

class PhysMem {
 public:
  static constexpr uint32_t kBase = 0x40000000u;
  static constexpr uint64_t kPage = 4096;

  explicit PhysMem(uint64_t size);
  ~PhysMem();
  PhysMem(const PhysMem&) = delete;
  PhysMem& operator=(const PhysMem&) = delete;

  uint32_t base() const { return kBase; }
  uint64_t size() const { return size_; }
  bool contains(uint64_t addr, uint64_t len) const;

  // The chip's own pointer to a physical address inside the memory.
  void* view(uint64_t addr) const;
  template <class T>
  T* at(uint64_t addr) const {
    return static_cast<T*>(view(addr));
  }

  // Carves a page-aligned range; nullopt when nothing fits.
  std::optional<uint32_t> alloc(uint64_t size, uint64_t align = kPage);
  bool free(uint32_t addr);
  // True when [addr, addr + len) lies inside one range handed out by alloc.
  bool allocated(uint64_t addr, uint64_t len) const;
  uint64_t allocated_size(uint32_t addr) const;

  // Maps [phys, phys + len) for the library; MAP_FAILED with errno set when it is outside.
  // Every mapping is remembered with its cache mode until it is unmapped.
  void* map(void* addr, size_t len, int prot, int flags, uint64_t phys, bool cached = false);
  // The seam's munmap reports here, so the table forgets what the process no longer maps.
  void unmapped(const void* addr, size_t len);

  struct UserView {
    uint32_t phys;  // of the byte asked about
    bool cached;
  };
  // What stands behind a user address, as the page tables would tell.
  std::optional<UserView> lookup(const void* addr) const;

  // Frees every range and zeroes the memory.
  void reset();

 private:
  void unmapped_locked(const void* addr, size_t len);

  const uint64_t size_;
  int fd_ = -1;
  uint8_t* view_ = nullptr;
  mutable std::mutex mutex_;
  std::map<uint32_t, uint64_t> used_;  // start -> length

  struct Mapping {
    size_t len;
    uint64_t phys;
    bool cached;
  };
  std::map<uintptr_t, Mapping> mappings_;  // user start -> mapping
};

}  // namespace sim
