/* The sample layer's video detection: one motion- and one occlusion-detection channel watching a
 * processing channel, each with a thread that prints its results on standard output. */
#ifndef SAMPLE_COMM_VDA_H
#define SAMPLE_COMM_VDA_H

#include <stdint.h>
#include <stdio.h>

#include "qv_vda.h"
#include "qv_vpss.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a result thread watches; run is 1 while it should go on. */
typedef struct {
  int32_t run;
  qv_vda_chn vda_chn;
} vda_thread_ctx;

int32_t sample_common_vda_md_start(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn, qv_size size);
int32_t sample_common_vda_od_start(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn, qv_size size);
int32_t sample_common_vda_md_stop(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn);
int32_t sample_common_vda_od_stop(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn);
int32_t sample_common_vda_handle_sig(void);
int32_t sample_common_vda_set_vpss_bind(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn);

void* sample_common_vda_md_get_result(void* ctx);
void* sample_common_vda_od_get_result(void* ctx);

int32_t sample_comm_vda_md_prt_result(qv_vda_chn vda_chn, FILE* fp);
int32_t sample_common_vda_md_prt_sad(FILE* fp, const qv_vda_data* data);
int32_t sample_common_vda_md_prt_obj(FILE* fp, const qv_vda_data* data);
int32_t sample_common_vda_md_prt_ap(FILE* fp, const qv_vda_data* data);
int32_t sample_common_vda_od_prt(FILE* fp, const qv_vda_data* data);

#ifdef __cplusplus
}
#endif

#endif
