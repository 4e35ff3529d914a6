/* A single-buffer byte FIFO over a power-of-two buffer with free-running read and write
 * counters: the position is the counter masked with size - 1, the fill level their difference.
 * It takes no lock: the owner serialises its callers. */
#ifndef SAMPLE_RING_BUFFER_H
#define SAMPLE_RING_BUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t* buffer;
  uint32_t size;
  uint32_t in;
  uint32_t out;
} ring_buffer;

/* The application's instance, null until ringbuffer_init succeeds. */
extern ring_buffer* ringbuffer;

/* Takes ownership of buffer. Null when there is no buffer, size is not a power of two or memory
 * runs out. */
ring_buffer* ring_buffer_init(uint8_t* buffer, uint32_t size);
void ring_buffer_free(ring_buffer* ring);
uint32_t __ring_buffer_len(const ring_buffer* ring);
uint32_t __ring_buffer_get(ring_buffer* ring, uint8_t* dest, uint32_t length);
uint32_t __ring_buffer_put(ring_buffer* ring, const uint8_t* src, uint32_t length);
/* Creates the 2 MiB application instance: 0, or -1 on failure. */
int32_t ringbuffer_init(void);

#ifdef __cplusplus
}

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(ring_buffer) == 16);
#endif
#endif

#endif
