// Diagnostic lines of the media library: "[Func]:<function> [Line]:<line> [Info]:<message>" on
// standard error. The video input and processing units use the lower-case form.
#pragma once

#include "qv_common.h"

namespace mpi {

void diag(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void diag_lower(const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace mpi

#define QV_DIAG(...) ::mpi::diag(__func__, __LINE__, __VA_ARGS__)
// For modules whose logs have always shown fixed line numbers, which their users look for.
#define QV_DIAG_AT(line, ...) ::mpi::diag(__func__, (line), __VA_ARGS__)
#define QV_DIAG_LOWER(...) ::mpi::diag_lower(__func__, __LINE__, __VA_ARGS__)

// The common null-pointer check: the line, then the module's null-pointer code.
#define QV_CHECK_NULL(ptr, mod)                            \
  do {                                                     \
    if ((ptr) == nullptr) {                                \
      QV_DIAG("Null pointer \n");                          \
      return QV_DEF_ERR((mod), QV_ERR_NULL_PTR);           \
    }                                                      \
  } while (0)
