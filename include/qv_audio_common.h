/* The records every audio unit shares: device attributes, PCM frames, the echo reference that
 * travels beside a frame and encoded frames. Exchanged by audio input and output, the encoder
 * and decoder, the in-process bind, the codecs and the enhancement chains. */
#ifndef QV_AUDIO_COMMON_H
#define QV_AUDIO_COMMON_H

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most samples per channel a captured frame may carry after resampling. */
#define MAX_AI_POINT_NUM 2048
/* The most samples per channel a frame sent to an output channel may carry after resampling. */
#define QV_MAX_AO_POINT_NUM 4096
/* Sample blocks of a frame: the left (or mono) and the right one. */
#define QV_AUDIO_FRAME_BLOCKS 2

typedef enum {
  QV_AUDIO_BIT_WIDTH_8 = 0,
  QV_AUDIO_BIT_WIDTH_16 = 1,
  QV_AUDIO_BIT_WIDTH_24 = 2, /* held in 4 bytes */
} qv_audio_bit_width;

typedef enum {
  QV_AUDIO_SOUND_MODE_MONO = 0,
  QV_AUDIO_SOUND_MODE_STEREO = 1,
} qv_audio_snd_mode;

/* Attributes of an audio input or output device. */
typedef struct {
  int32_t sample_rate; /* Hz */
  int32_t bit_width;   /* qv_audio_bit_width */
  int32_t work_mode;   /* interface work mode */
  int32_t snd_mode;    /* qv_audio_snd_mode */
  uint32_t expand_flag;
  uint32_t frame_num;           /* frames per buffer */
  uint32_t point_num_per_frame; /* samples per frame and channel */
  uint32_t chn_cnt;
  uint32_t clk_share;
  uint32_t i2s_type;
} qv_aio_attr;

/* One PCM frame: a block of samples per channel. Physical addresses are the chip's 32-bit ones;
 * user addresses are where the blocks are mapped in this process. */
typedef struct {
  int32_t bit_width; /* qv_audio_bit_width */
  int32_t snd_mode;  /* qv_audio_snd_mode */
  void* virt_addr[QV_AUDIO_FRAME_BLOCKS];
  uint32_t phys_addr[QV_AUDIO_FRAME_BLOCKS];
  uint64_t time_stamp;
  uint32_t seq;
  uint32_t len; /* bytes per channel block */
  uint32_t pool_id[QV_AUDIO_FRAME_BLOCKS];
} qv_audio_frame;

/* The echo-cancellation reference that travels beside a captured frame. */
typedef struct {
  qv_audio_frame ref_frame;
  int32_t valid;
  int32_t flag;
} qv_aec_frame;

/* How a stereo device treats its two channels. */
typedef enum {
  QV_AUDIO_TRACK_NORMAL = 0,
  QV_AUDIO_TRACK_BOTH_LEFT = 1,  /* the left channel on both */
  QV_AUDIO_TRACK_BOTH_RIGHT = 2, /* the right channel on both */
  QV_AUDIO_TRACK_EXCHANGE = 3,   /* left and right swapped */
  QV_AUDIO_TRACK_MIX = 4,        /* the mean of both on both */
  QV_AUDIO_TRACK_LEFT_MUTE = 5,
  QV_AUDIO_TRACK_RIGHT_MUTE = 6,
  QV_AUDIO_TRACK_BOTH_MUTE = 7,
} qv_audio_track_mode;

#define QV_AUDIO_SAVE_PATH_LEN 256

/* A PCM dump request of an input or output channel (also the driver's copy of the dump state):
 * the directory, the last part of every dump file name and the size limit of each file in KiB. */
typedef struct {
  int32_t cfg; /* 1 while a dump is requested or running */
  char file_path[QV_AUDIO_SAVE_PATH_LEN];
  char file_name[QV_AUDIO_SAVE_PATH_LEN];
  uint32_t file_size; /* KiB per file */
} qv_audio_save_file_info;

typedef struct {
  int32_t saving;
} qv_audio_file_status;

/* One encoded audio frame, lent out of the encoder's stream buffer until it is released. */
typedef struct {
  uint8_t* stream; /* user address of the payload */
  uint32_t phys_addr;
  uint32_t len;
  uint64_t time_stamp;
  uint32_t seq;
} qv_audio_stream;


/* Fading in and out around a mute. */
typedef struct {
  int32_t fade;
  int32_t fade_in_rate;
  int32_t fade_out_rate;
} qv_audio_fade;

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(qv_aio_attr) == 40);
static_assert(offsetof(qv_aio_attr, point_num_per_frame) == 24);
static_assert(offsetof(qv_aio_attr, i2s_type) == 36);
static_assert(offsetof(qv_audio_frame, virt_addr) == 8);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(qv_audio_frame) == 48);
static_assert(offsetof(qv_audio_frame, phys_addr) == 16);
static_assert(offsetof(qv_audio_frame, time_stamp) == 24);
static_assert(offsetof(qv_audio_frame, seq) == 32);
static_assert(offsetof(qv_audio_frame, len) == 36);
static_assert(offsetof(qv_audio_frame, pool_id) == 40);
static_assert(sizeof(qv_aec_frame) == 56);
static_assert(offsetof(qv_aec_frame, valid) == 48);
static_assert(offsetof(qv_aec_frame, flag) == 52);
static_assert(offsetof(qv_audio_stream, phys_addr) == 4);
static_assert(offsetof(qv_audio_stream, len) == 8);
#endif
static_assert(sizeof(qv_audio_stream) == 32);
static_assert(sizeof(qv_audio_fade) == 12);
static_assert(sizeof(qv_audio_save_file_info) == 520);
static_assert(offsetof(qv_audio_save_file_info, file_name) == 260);
static_assert(offsetof(qv_audio_save_file_info, file_size) == 516);
static_assert(sizeof(qv_audio_file_status) == 4);
static_assert(offsetof(qv_audio_stream, time_stamp) == 16);
static_assert(offsetof(qv_audio_stream, seq) == 24);
#endif

#endif
