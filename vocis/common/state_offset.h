// A state area that a library sizes for its caller holds no pointers: its parts are reached
// through 32-bit offsets from the area's own start. The sizes the libraries report and the
// records' layouts are then the same on 32-bit and 64-bit builds, and an area may be copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vocis {

// The offset of `part` from `base`; both lie in one state area, so it fits 32 bits.
inline uint32_t state_offset(const void* base, const void* part) {
  return static_cast<uint32_t>(static_cast<const std::byte*>(part) -
                               static_cast<const std::byte*>(base));
}

template <class T>
T* state_at(void* base, uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<std::byte*>(base) + offset);
}
template <class T>
const T* state_at(const void* base, uint32_t offset) {
  return reinterpret_cast<const T*>(static_cast<const std::byte*>(base) + offset);
}

// The offset from `base` of the first address at or after base + offset that is a multiple of
// `alignment` (a power of two); alignment is of the real address, not of the offset.
inline uint32_t state_align(const void* base, uint32_t offset, uint32_t alignment) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(base) + offset;
  const uintptr_t aligned = (at + alignment - 1) & ~uintptr_t{alignment - 1};
  return offset + static_cast<uint32_t>(aligned - at);
}

}  // namespace vocis
