/*
 * Checks the byte ring buffer by the counts that put, get and length return, and reads the ring's
 * own fields where a count can't show the state. Most cases fill a ring, drain it and compare the
 * bytes, with the counters or the data pushed past a wrap in between. A small owner type frees the
 * ring at the end of a test, even after a failed assertion. The last case works on the global
 * `ringbuffer` and has to free and clear it itself.
 */
#include "sample/common/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

struct Ring {
  // Asks for at least one byte, because `malloc(0)` may return null.
  explicit Ring(uint32_t size)
      : ring(ring_buffer_init(static_cast<uint8_t*>(std::malloc(size ? size : 1)), size)) {}
  ~Ring() { ring_buffer_free(ring); }
  ring_buffer* ring;
};

TEST(RingBuffer, SizeMustBeAPowerOfTwo) {
  for (uint32_t size : {0u, 1000u, 3u}) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(16));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ring_buffer_init(buffer, size), nullptr) << size;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "size must be power of 2.\n");
    // A refused init leaves the buffer with the caller, so it is freed here.
    std::free(buffer);
  }
  Ring ok(1024);
  EXPECT_NE(ok.ring, nullptr);
  EXPECT_EQ(ring_buffer_init(nullptr, 1024), nullptr);
}

TEST(RingBuffer, ShortCountsWhenFullOrEmpty) {
  Ring r(8);
  uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // All 8 bytes are usable: full and empty are told apart without a spare slot.
  EXPECT_EQ(__ring_buffer_put(r.ring, data, 10), 8u);
  EXPECT_EQ(__ring_buffer_put(r.ring, data, 1), 0u);
  uint8_t out[10];
  EXPECT_EQ(__ring_buffer_get(r.ring, out, 5), 5u);
  EXPECT_EQ(__ring_buffer_len(r.ring), 3u);
  EXPECT_EQ(__ring_buffer_get(r.ring, out + 5, 10), 3u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i);
  EXPECT_EQ(__ring_buffer_get(r.ring, out, 1), 0u);
}

TEST(RingBuffer, DataWrappingTheEndComesBackInOrder) {
  Ring r(8);
  std::vector<uint8_t> six(6, 0xEE), out(8);
  // Six in and six out empty the ring but leave its position at 6, so the next five bytes land at
  // 6, 7, 0, 1 and 2.
  __ring_buffer_put(r.ring, six.data(), 6);
  __ring_buffer_get(r.ring, out.data(), 6);
  const uint8_t five[5] = {10, 11, 12, 13, 14};
  EXPECT_EQ(__ring_buffer_put(r.ring, five, 5), 5u);
  EXPECT_EQ(r.ring->buffer[7], 11);
  EXPECT_EQ(r.ring->buffer[0], 12);
  EXPECT_EQ(__ring_buffer_get(r.ring, out.data(), 8), 5u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5),
            std::vector<uint8_t>(five, five + 5));
}

TEST(RingBuffer, CountersWorkAcrossThe32BitWrap) {
  Ring r(16);
  // Adding 12 to 0xFFFFFFFA gives 6 modulo 2^32, and the unsigned difference 6 - 0xFFFFFFFA is
  // still 12.
  r.ring->in = r.ring->out = 0xFFFFFFFAu;
  std::vector<uint8_t> in(12), out(12);
  std::iota(in.begin(), in.end(), 1);
  EXPECT_EQ(__ring_buffer_put(r.ring, in.data(), 12), 12u);
  EXPECT_EQ(__ring_buffer_len(r.ring), 12u);
  EXPECT_EQ(r.ring->in, 6u);
  EXPECT_EQ(__ring_buffer_get(r.ring, out.data(), 12), 12u);
  EXPECT_EQ(in, out);
}

TEST(RingBuffer, ApplicationInstanceIsTwoMebibytes) {
  ASSERT_EQ(ringbuffer_init(), 0);
  ASSERT_NE(ringbuffer, nullptr);
  EXPECT_EQ(ringbuffer->size, 0x200000u);
  ring_buffer_free(ringbuffer);
  ringbuffer = nullptr;
}

}  // namespace
