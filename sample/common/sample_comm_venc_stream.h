/* Encoded video out of the encoder channels: the "get_venc_stream" thread and its UDP sender,
 * the scalable-stream and rate-automatic variants, and two stream file writers. */
#ifndef SAMPLE_COMM_VENC_STREAM_H
#define SAMPLE_COMM_VENC_STREAM_H

#include <stdint.h>
#include <stdio.h>
#include <netinet/in.h>

#include "qv_venc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Payload bytes of one video datagram; a packet's last datagram carries the remainder. */
#define SAMPLE_VENC_DATAGRAM_LEN 1020
/* JPEG channels write one file per frame; beyond this many per channel they only send. */
#define SAMPLE_VENC_MAX_JPEG_FILES 1024

typedef struct {
  int32_t thread_start; /* 1 while the thread is to run; read and written atomically */
  int32_t venc_chn[VENC_MAX_CHN_NUM];
  int32_t count;
} venc_stream_thread_ctx;

typedef struct {
  int32_t thread_start;
  int32_t venc_chn[VENC_MAX_CHN_NUM];
  int32_t count;
  int32_t vpss_grp;
  int32_t vpss_chn[VENC_MAX_CHN_NUM];
} venc_rateauto_thread_ctx;

int32_t sample_comm_venc_start_get_stream(const int32_t* venc_chn, int32_t count);
int32_t sample_comm_venc_stop_get_stream(int32_t count);
void* sample_comm_venc_get_venc_stream_proc(void* ctx);

/* Sends every packet payload of the frame to `address` on `socket_descriptor`. The file is not
 * used. Packs with no address or an offset past their length are skipped with one line. */
int32_t sample_comm_venc_save_stream(FILE* file, const qv_venc_stream* stream);
/* The same, also skipping packs longer than the stream buffer (buf_size bytes). */
int32_t sample_comm_venc_send_stream(const qv_venc_stream* stream, uint64_t buf_size);
/* The same, to the given receiver. */
int32_t sample_comm_venc_send_stream_to(const qv_venc_stream* stream, uint64_t buf_size,
                                        const struct sockaddr_in* to);

int32_t sample_comm_venc_get_file_postfix(uint32_t payload_type, char* buf, uint32_t buf_size);

int32_t sample_comm_venc_start_get_stream_svc_t(int32_t count);
void* sample_comm_venc_get_venc_stream_proc_svc_t(void* ctx);

int32_t sample_comm_venc_rateauto_start(const int32_t* venc_chn, int32_t count, int32_t vpss_grp,
                                        const int32_t* vpss_chn);
int32_t sample_comm_venc_stop_rateauto(const int32_t* venc_chn, int32_t count);
void* sample_comm_venc_rateauto_stream_proc(void* ctx);

/* Writes a frame's packs to the file, following the stream buffer's wrap-around; 0, or -1 when
 * a write fails. Packs outside the buffer are skipped with one line. */
int32_t sample_comm_venc_save_stream_phys_addr(FILE* file, const qv_venc_stream_buf_info* buf,
                                               const qv_venc_stream* stream);
/* Copies the thumbnail of a JPEG file into a new file: 0, or -1. */
int32_t sample_comm_venc_get_dcf_info(const char* src_path, const char* dst_path);
int32_t my_sleep(int32_t count);

/* Creates (or truncates) a file of the working directory for writing, mode 0600, without
 * following a symbolic link in its place. Null on failure. */
FILE* sample_comm_open_private_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif
