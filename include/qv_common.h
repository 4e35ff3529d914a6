/* Shared ids, error codes, channel addresses and records of the media interface. */
#ifndef QV_COMMON_H
#define QV_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t qv_err_code;

typedef enum {
  QV_MOD_ID_VB = 1,
  QV_MOD_ID_SYS = 2,
  QV_MOD_ID_RGN = 3,
  QV_MOD_ID_VDEC = 5,
  QV_MOD_ID_VPSS = 7,
  QV_MOD_ID_VENC = 8,
  QV_MOD_ID_VO = 15,
  QV_MOD_ID_VI = 16,
  QV_MOD_ID_AIO = 20,
  QV_MOD_ID_AI = 21,
  QV_MOD_ID_AO = 22,
  QV_MOD_ID_AENC = 23,
  QV_MOD_ID_ADEC = 24,
  QV_MOD_ID_HDMI = 40,
  QV_MOD_ID_VDA = 63,
} qv_mod_id;

typedef enum {
  QV_ERR_INVALID_DEVID = 0x01,
  QV_ERR_INVALID_CHNID = 0x03,
  QV_ERR_INVALID_LAYER_ID = 0x04,
  QV_ERR_ILLEGAL_PARAM = 0x07,
  QV_ERR_EXIST = 0x08,
  QV_ERR_UNEXIST = 0x09,
  QV_ERR_NULL_PTR = 0x0A,
  QV_ERR_NOT_CONFIG = 0x0B,
  QV_ERR_NOT_SUPPORT = 0x0C,
  QV_ERR_NOT_PERM = 0x0D,
  QV_ERR_NOT_ENABLE = 0x10,
  QV_ERR_NOMEM = 0x14,
  QV_ERR_NOBUF = 0x15,
  QV_ERR_BUF_EMPTY = 0x16,
  QV_ERR_BUF_FULL = 0x17,
  QV_ERR_SYS_NOTREADY = 0x18,
  QV_ERR_BADADDR = 0x21,
  QV_ERR_BUSY = 0x22,
  QV_ERR_AUDIO_HANDLE = 0x40,
  QV_ERR_AUDIO_PROCESS = 0x41,
} qv_err_id;

#define QV_ERR_LEVEL_ERROR 4u

/* 0xA0mm80cc: module id mm, level 4, code cc. */
#define QV_DEF_ERR(mod, code) \
  ((qv_err_code)(0xA0000000u | ((uint32_t)(mod) << 16) | (QV_ERR_LEVEL_ERROR << 13) | (uint32_t)(code)))

#define QV_SUCCESS 0

typedef struct {
  int32_t mod_id;
  int32_t dev_id;
  int32_t chn_id;
} qv_chn_addr;

/* One numbering of payload (codec) types for video and audio. */
typedef enum {
  QV_PT_G711A = 19,
  QV_PT_G711U = 20,
  QV_PT_G726 = 21,
  QV_PT_LPCM = 23,
  QV_PT_JPEG = 26,
  QV_PT_AAC = 37,
  QV_PT_MP3 = 43,
  QV_PT_ADPCMA = 49,
  QV_PT_H264 = 96,
  QV_PT_H265 = 265,
  QV_PT_AMR = 1001,
  QV_PT_MJPEG = 1002,
  QV_PT_AMRWB = 1003,
} qv_payload_type;

#define QV_BIND_DEST_MAXNUM 64

typedef struct {
  uint32_t num;
  qv_chn_addr mpp_chn[QV_BIND_DEST_MAXNUM];
} qv_bind_dest_list;

#define QV_VB_MAX_COMMON_POOLS 16
#define QV_VB_MMZ_NAME_LEN 32
#define QV_VB_INVALID_POOL (-1)
#define QV_VB_INVALID_HANDLE (-1)

typedef int32_t qv_vb_pool;
typedef int32_t qv_vb_blk;

typedef struct {
  uint64_t blk_size;
  uint32_t blk_cnt;
  uint32_t remap_mode;
  char mmz_name[QV_VB_MMZ_NAME_LEN];
} qv_vb_pool_cfg;

typedef struct {
  uint32_t max_pool_cnt;
  qv_vb_pool_cfg comm_pool[QV_VB_MAX_COMMON_POOLS];
} qv_vb_cfg;

typedef struct {
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
} qv_rect;

typedef struct {
  uint32_t width;
  uint32_t height;
} qv_size;

/* Pixel layouts of frames; the application uses 4:2:0 only. */
typedef enum {
  QV_PIXEL_FORMAT_YUV_420 = 28,
} qv_pixel_format;

typedef enum {
  QV_COMPRESS_MODE_NONE = 0,
} qv_compress_mode;

/* One video frame, copied whole between the caller and the video units; only the drivers read
 * its inside. */
typedef struct {
  uint64_t word[23];
} qv_video_frame_info;

/* Declares a media function under its qv_mpi_ name and its wz_mpi_ export alias. */
#define QV_MPI_API(ret, name, params) \
  ret qv_mpi_##name params;           \
  ret wz_mpi_##name params

#ifdef __cplusplus
}

static_assert(sizeof(qv_chn_addr) == 12);
static_assert(sizeof(qv_bind_dest_list) == 772);
static_assert(sizeof(qv_vb_pool_cfg) == 48);
static_assert(sizeof(qv_vb_cfg) == 776);
static_assert(offsetof(qv_vb_cfg, comm_pool) == 8);
static_assert(sizeof(qv_rect) == 16);
static_assert(sizeof(qv_video_frame_info) == 184);
#endif

#endif
