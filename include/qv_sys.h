/* System core and logging of the media interface. */
#ifndef QV_SYS_H
#define QV_SYS_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the system start and stop calls, the clock, identity and mode settings, the zone choice
   per channel and the log controls. Settings mostly travel in small fixed-size records: a set call
   reads one through a const pointer and the matching get call takes a writable one of the same
   type. The static asserts at the end pin the sizes of several of these records. */
#define QV_SYS_VERSION_LEN 64
#define QV_MMZ_NAME_LEN 32

typedef struct {
  uint32_t align;
} qv_sys_cfg;

typedef struct {
  int32_t mode;
} qv_vi_vpss_mode;

typedef enum {
  QV_VI_VIDEO_MODE_NORMAL = 0,
  QV_VI_VIDEO_MODE_QUAD = 1,
} qv_vi_video_mode;

typedef struct {
  int32_t mode;
} qv_schedule_mode;

typedef struct {
  uint32_t id[6];
} qv_unique_id;

typedef struct {
  uint32_t words[17];
} qv_gps_info;

typedef struct {
  uint32_t words[3];
} qv_raw_frame_compress_param;

typedef struct {
  uint32_t width;
  uint32_t height;
} qv_scale_range;

typedef struct {
  uint32_t horizontal_luma;
  uint32_t horizontal_chroma;
  uint32_t vertical_luma;
  uint32_t vertical_chroma;
} qv_scale_coef_level;

/* Joins in one record the channel and zone name that sys_set_mem_cfg takes as separate arguments. */
typedef struct {
  qv_chn_addr chn;
  char mmz_name[QV_MMZ_NAME_LEN];
} qv_sys_mem_cfg;

typedef struct {
  int32_t mod_id;
  int32_t level;
  char mod_name[16];
} qv_log_level_cfg;

QV_MPI_API(qv_err_code, sys_init, (void));
QV_MPI_API(qv_err_code, sys_exit, (void));
/* An array parameter is really a pointer, so the compiler does not enforce the length; the caller
   must supply all QV_SYS_VERSION_LEN bytes. */
QV_MPI_API(qv_err_code, sys_get_version, (char version[QV_SYS_VERSION_LEN]));
QV_MPI_API(qv_err_code, sys_set_cfg, (const qv_sys_cfg* cfg));
QV_MPI_API(qv_err_code, sys_get_cfg, (qv_sys_cfg* cfg));
QV_MPI_API(qv_err_code, sys_init_pts_base, (uint64_t pts));
QV_MPI_API(qv_err_code, sys_sync_pts, (uint64_t pts));
QV_MPI_API(qv_err_code, sys_get_cur_pts, (uint64_t* pts));
QV_MPI_API(qv_err_code, sys_get_chip_id, (uint32_t* chip_id));
QV_MPI_API(qv_err_code, sys_get_custom_code, (uint32_t* code));
QV_MPI_API(qv_err_code, sys_set_vi_vpss_mode, (const qv_vi_vpss_mode* mode));
QV_MPI_API(qv_err_code, sys_get_vi_vpss_mode, (qv_vi_vpss_mode* mode));
/* The mode goes by value as int32_t rather than as the enum or a record, unlike
   sys_set_vi_vpss_mode, so the compiler accepts numbers outside qv_vi_video_mode. */
QV_MPI_API(qv_err_code, sys_set_vi_video_mode, (int32_t mode));
QV_MPI_API(qv_err_code, sys_get_vi_video_mode, (int32_t* mode));
QV_MPI_API(qv_err_code, sys_get_unique_id, (qv_unique_id* id));
QV_MPI_API(qv_err_code, sys_set_tuning_connect, (int32_t connect));
QV_MPI_API(qv_err_code, sys_get_tuning_connect, (int32_t* connect));
QV_MPI_API(qv_err_code, sys_set_time_zone, (int32_t zone));
QV_MPI_API(qv_err_code, sys_get_time_zone, (int32_t* zone));
QV_MPI_API(qv_err_code, sys_set_gps_info, (const qv_gps_info* info));
QV_MPI_API(qv_err_code, sys_get_gps_info, (qv_gps_info* info));
QV_MPI_API(qv_err_code, sys_set_raw_frame_compress_param, (const qv_raw_frame_compress_param* param));
QV_MPI_API(qv_err_code, sys_get_raw_frame_compress_param, (qv_raw_frame_compress_param* param));
QV_MPI_API(qv_err_code, sys_set_schedule_mode, (const qv_schedule_mode* mode));
QV_MPI_API(qv_err_code, sys_get_schedule_mode, (qv_schedule_mode* mode));
QV_MPI_API(qv_err_code, sys_set_mem_cfg, (const qv_chn_addr* chn, const char* mmz_name));
/* The channel is the lookup key and the name is the output; the buffer needs QV_MMZ_NAME_LEN
   bytes, again unchecked by the compiler. */
QV_MPI_API(qv_err_code, sys_get_mem_cfg, (const qv_chn_addr* chn, char mmz_name[QV_MMZ_NAME_LEN]));
QV_MPI_API(qv_err_code, sys_set_scale_coef_level,
           (const qv_scale_range* range, const qv_scale_coef_level* level));
/* The range stays const here as in the set call: it selects which levels are wanted, and only the
   level record is written. */
QV_MPI_API(qv_err_code, sys_get_scale_coef_level,
           (const qv_scale_range* range, qv_scale_coef_level* level));
QV_MPI_API(qv_err_code, sys_close_fd, (void));

QV_MPI_API(qv_err_code, log_set_level_cfg, (const qv_log_level_cfg* cfg));
QV_MPI_API(qv_err_code, log_get_level_cfg, (qv_log_level_cfg* cfg));
QV_MPI_API(qv_err_code, log_set_wait_flag, (int32_t flag));
/* Returns int32_t, not qv_err_code like its neighbours, so do not handle its result as a plain
   status. */
QV_MPI_API(int32_t, log_read, (void* buf, uint32_t size));
QV_MPI_API(qv_err_code, log_close, (void));

/* High-resolution-timer flag of the kernel, read at every system initialisation. */
int32_t mpi_sys_get_hr_timer(void);

#ifdef __cplusplus
}

/* These checks sit inside the C++ guard, so a changed record size stops C++ units only; plain C
   units still compile. */
static_assert(sizeof(qv_sys_cfg) == 4);
static_assert(sizeof(qv_unique_id) == 24);
static_assert(sizeof(qv_gps_info) == 68);
static_assert(sizeof(qv_raw_frame_compress_param) == 12);
static_assert(sizeof(qv_scale_range) + sizeof(qv_scale_coef_level) == 24);
/* The name takes 32 of the 44 bytes, so this also requires qv_chn_addr to stay at 12. */
static_assert(sizeof(qv_sys_mem_cfg) == 44);
static_assert(sizeof(qv_log_level_cfg) == 24);
#endif

#endif
