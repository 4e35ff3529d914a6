/* The version record of the talk and record algorithm libraries. */
#ifndef VOCIS_VERSION_H
#define VOCIS_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vocis_version_info {
  char compiler[64];
  char version[64]; /* ends with the library's module tag */
  char build_time[64];
} vocis_version_info;

#ifdef __cplusplus
}
static_assert(sizeof(vocis_version_info) == 192);
#endif

#endif
