/* Bounds-checked memory and string functions of the secure C family. Every function returns 0
 * (QV_EOK) on success and a non-zero code on failure; where the family clears or terminates the
 * destination on failure, so do these, so a caller never reads a half-copied buffer. */
#ifndef PLATFORM_SAFE_MEM_H
#define PLATFORM_SAFE_MEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

#define QV_EOK 0
#define QV_EINVAL 22         /* null destination or source, zero or oversized destination */
#define QV_ERANGE 34         /* the data does not fit: the destination is cleared */
#define QV_EOVERLAP 54       /* source and destination overlap: the destination is cleared */
#define QV_SAFE_MEM_MAX (0x7fffffffUL) /* larger sizes are taken for negative numbers gone wrong */

errno_t memcpy_s(void* dest, size_t dest_max, const void* src, size_t count);
errno_t memmove_s(void* dest, size_t dest_max, const void* src, size_t count);
errno_t memset_s(void* dest, size_t dest_max, int c, size_t count);
errno_t strcpy_s(char* dest, size_t dest_max, const char* src);
errno_t strncpy_s(char* dest, size_t dest_max, const char* src, size_t count);
/* Writes at most count characters and a terminator. Returns the number of characters written, or
 * -1 when the text was cut (it is then cut to count characters, or emptied when even that does
 * not fit dest_max) or the arguments are bad. */
int snprintf_s(char* dest, size_t dest_max, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
