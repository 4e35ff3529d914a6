// The whole pages (or cache lines) around a range of memory: every mapping of physical memory,
// in the library, the sample layer and the simulated chip, rounds with these.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kCacheLine = 64;

struct AlignedSpan {
  uint64_t start;
  uint64_t length;
  uint32_t offset;  // of addr inside its first page or line
};

// The lengths travel in 32-bit words: a span whose length does not fit one (or is empty) is
// refused rather than wrapped, so every ABI sees the same answer.
constexpr std::optional<AlignedSpan> aligned_span(uint64_t addr, uint64_t size, uint64_t unit) {
  const uint64_t offset = addr & (unit - 1);
  if (size > UINT32_MAX) return std::nullopt;
  const uint64_t length = (size + offset + unit - 1) & ~(unit - 1);
  if (length == 0 || length > UINT32_MAX) return std::nullopt;
  return AlignedSpan{addr - offset, length, static_cast<uint32_t>(offset)};
}

constexpr std::optional<AlignedSpan> page_span(uint64_t addr, uint64_t size) {
  return aligned_span(addr, size, kPageSize);
}

constexpr std::optional<AlignedSpan> cache_line_span(uint64_t addr, uint64_t size) {
  return aligned_span(addr, size, kCacheLine);
}

// v rounded up to whole units (a power of two); 64-bit, so nothing in 32 bits can wrap.
constexpr uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) & ~(unit - 1); }

static_assert(page_span(0x10000678, 0x100000)->length == 0x101000);
static_assert(!page_span(0x10, 0xFFFFFFFF) && !page_span(0, 0));

}  // namespace platform
