/*
 * Checks sizes and pointers before handing the work to the standard C functions. An unusable
 * destination is rejected before anything is written to it; later failures leave the destination
 * in a defined state, which for strings means terminated. The string copies share one path, since
 * strcpy_s is strncpy_s without a limit on the count.
 */
#include "platform/safe_mem.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool bad_dest(const void* dest, size_t dest_max) {
  return dest == nullptr || dest_max == 0 || dest_max > QV_SAFE_MEM_MAX;
}

bool overlaps(const void* a, size_t a_len, const void* b, size_t b_len) {
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  // The ranges are half-open, so buffers that merely touch do not overlap.
  return pa < pb + b_len && pb < pa + a_len;
}

}  // namespace

extern "C" {

errno_t memcpy_s(void* dest, size_t dest_max, const void* src, size_t count) {
  if (bad_dest(dest, dest_max)) return QV_EINVAL;
  if (src == nullptr) {
    std::memset(dest, 0, dest_max);
    return QV_EINVAL;
  }
  if (count > dest_max) {
    std::memset(dest, 0, dest_max);
    return QV_ERANGE;
  }
  // Copying a buffer onto itself succeeds without touching it; a partial overlap clears the
  // destination.
  if (overlaps(dest, count, src, count)) {
    if (dest != src) std::memset(dest, 0, dest_max);
    return dest == src ? QV_EOK : QV_EOVERLAP;
  }
  std::memcpy(dest, src, count);
  return QV_EOK;
}

errno_t memmove_s(void* dest, size_t dest_max, const void* src, size_t count) {
  if (bad_dest(dest, dest_max)) return QV_EINVAL;
  if (src == nullptr) {
    std::memset(dest, 0, dest_max);
    return QV_EINVAL;
  }
  if (count > dest_max) {
    std::memset(dest, 0, dest_max);
    return QV_ERANGE;
  }
  std::memmove(dest, src, count);
  return QV_EOK;
}

errno_t memset_s(void* dest, size_t dest_max, int c, size_t count) {
  if (bad_dest(dest, dest_max)) return QV_EINVAL;
  if (count > dest_max) {
    // An oversized count still fills the whole destination with c, then reports the error.
    std::memset(dest, c, dest_max);
    return QV_ERANGE;
  }
  std::memset(dest, c, count);
  return QV_EOK;
}

errno_t strncpy_s(char* dest, size_t dest_max, const char* src, size_t count) {
  if (bad_dest(dest, dest_max)) return QV_EINVAL;
  if (src == nullptr) {
    dest[0] = '\0';
    return QV_EINVAL;
  }
  size_t len = strnlen(src, count);
  // The terminator needs room too: with dest_max 4, "abc" fits and "abcd" does not.
  if (len >= dest_max) {
    dest[0] = '\0';
    return QV_ERANGE;
  }
  if (overlaps(dest, len + 1, src, len + 1)) {
    dest[0] = '\0';
    return QV_EOVERLAP;
  }
  std::memcpy(dest, src, len);
  dest[len] = '\0';
  return QV_EOK;
}

errno_t strcpy_s(char* dest, size_t dest_max, const char* src) {
  return strncpy_s(dest, dest_max, src, SIZE_MAX);
}

int snprintf_s(char* dest, size_t dest_max, size_t count, const char* format, ...) {
  if (bad_dest(dest, dest_max)) return -1;
  if (format == nullptr) {
    dest[0] = '\0';
    return -1;
  }
  va_list args;
  va_start(args, format);
  int needed = std::vsnprintf(dest, dest_max, format, args);
  va_end(args);
  if (needed < 0) {
    dest[0] = '\0';
    return -1;
  }
  auto len = static_cast<size_t>(needed);
  // vsnprintf returns the full length wanted, even when it had to cut the text.
  if (len <= count && len < dest_max) return needed;
  if (count < dest_max) {
    // With dest_max 8 and count 3, "hello" becomes "hel" and the result is -1.
    dest[count] = '\0';
    return -1;
  }
  dest[0] = '\0';
  return -1;
}

}  // extern "C"
