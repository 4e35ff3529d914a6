/*
 * Moves bytes in and out of a circular buffer, splitting a copy in two where it reaches the
 * buffer's end. Put advances only the write counter and get only the read counter; both shorten a
 * request to what fits, so callers must look at the returned count. The application instance pairs
 * one allocated buffer with one ring, and freeing the ring releases both.
 */
#include "sample/common/ring_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kAppRingSize = 0x200000;

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4. Zero would pass that
// test, so it is excluded first.
bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

extern "C" {

ring_buffer* ringbuffer = nullptr;

ring_buffer* ring_buffer_init(uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr) return nullptr;
  if (!power_of_two(size)) {
    std::fprintf(stderr, "size must be power of 2.\n");
    return nullptr;
  }
  auto* ring = static_cast<ring_buffer*>(std::malloc(sizeof(ring_buffer)));
  if (ring == nullptr) {
    int e = errno;
    std::fprintf(stderr, "Failed to malloc memory,errno:%u,reason:%s", static_cast<unsigned>(e),
                 std::strerror(e));
    return nullptr;
  }
  *ring = {buffer, size, 0, 0};
  return ring;
}

void ring_buffer_free(ring_buffer* ring) {
  if (ring == nullptr) return;
  std::free(ring->buffer);
  std::free(ring);
}

// Unsigned subtraction stays right when in has wrapped past 2^32: in 3 and out 0xFFFFFFFE give 5.
uint32_t __ring_buffer_len(const ring_buffer* ring) { return ring->in - ring->out; }

uint32_t __ring_buffer_get(ring_buffer* ring, uint8_t* dest, uint32_t length) {
  uint32_t n = std::min(length, ring->in - ring->out);
  // With size 8, out 6 and 4 bytes to read, pos is 6, first is 2, and the other 2 bytes come from
  // the buffer's start.
  uint32_t pos = ring->out & (ring->size - 1);
  uint32_t first = std::min(n, ring->size - pos);
  std::memcpy(dest, ring->buffer + pos, first);
  std::memcpy(dest + first, ring->buffer, n - first);
  ring->out += n;
  return n;
}

uint32_t __ring_buffer_put(ring_buffer* ring, const uint8_t* src, uint32_t length) {
  uint32_t n = std::min(length, ring->size - (ring->in - ring->out));
  uint32_t pos = ring->in & (ring->size - 1);
  uint32_t first = std::min(n, ring->size - pos);
  std::memcpy(ring->buffer + pos, src, first);
  std::memcpy(ring->buffer, src + first, n - first);
  ring->in += n;
  return n;
}

int32_t ringbuffer_init(void) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(kAppRingSize));
  if (buffer == nullptr) {
    std::printf("Failed to malloc memory.");
    return -1;
  }
  ringbuffer = ring_buffer_init(buffer, kAppRingSize);
  if (ringbuffer == nullptr) {
    // The ring never took the buffer over, so it is still ours to free.
    std::free(buffer);
    std::fprintf(stderr, "Failed to init ring buffer.\n");
    return -1;
  }
  return 0;
}

}  // extern "C"
