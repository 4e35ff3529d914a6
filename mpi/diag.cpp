/*
 * Builds a diagnostic line from a function-and-line prefix and the caller's message in one stack
 * buffer, then writes it to standard error. The two public variants differ only in the case of the
 * prefix words.
 */
#include "mpi/diag.h"

#include <cstdarg>
#include <cstdio>

namespace mpi {
namespace {

void vdiag(const char* prefix, const char* func, int line, const char* fmt, va_list args) {
  // One write per line, so lines of concurrent threads do not interleave.
  char text[1024];
  int used = std::snprintf(text, sizeof text, prefix, func, line);
  if (used < 0) return;
  // snprintf returns the untruncated length, so a prefix that fills the buffer leaves no room and
  // the message is dropped.
  if (static_cast<size_t>(used) < sizeof text) {
    std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), fmt, args);
  }
  std::fputs(text, stderr);
}

}  // namespace

void diag(const char* func, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vdiag("[Func]:%s [Line]:%d [Info]:", func, line, fmt, args);
  va_end(args);
}

void diag_lower(const char* func, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vdiag("[func]:%s [line]:%d [info]:", func, line, fmt, args);
  va_end(args);
}

}  // namespace mpi
