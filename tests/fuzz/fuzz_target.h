// What every fuzz target provides: the entry libFuzzer calls with one input, and the seed inputs,
// made by the project's own code, that a run starts from. The same target runs under libFuzzer
// (the fuzz preset) and, in every other build, under the driver of fuzz_driver.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvfuzz {

using Input = std::vector<uint8_t>;

std::vector<Input> seeds();

// A broken invariant is a finding: stop at once, as a sanitizer would.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Reads an input front to back; past its end every read answers 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return empty() ? 0 : size_ - at_; }
  uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  // n bytes, the missing ones 0.
  Input bytes(size_t n) {
    Input out(n, 0);
    for (size_t i = 0; i < n && !empty(); ++i) out[i] = byte();
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Builds seed inputs in the form a Reader takes them apart.
class Writer {
 public:
  Writer& byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  Writer& u16(uint16_t v) {
    return byte(static_cast<uint8_t>(v)).byte(static_cast<uint8_t>(v >> 8));
  }
  Writer& u32(uint32_t v) {
    return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
  }
  Writer& bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
  }
  const Input& input() const { return out_; }

 private:
  Input out_;
};

}  // namespace qvfuzz
