/* The enhancement framework as the audio units and the modules see it: the module handle every
 * algorithm is reached through, the records that pass through it, the registration record and
 * the configurations of the capture (up-link) and playback (down-link) chains. The handle layout
 * is shared with separately built plug-in libraries. */
#ifndef AUDIO_VQE_H
#define AUDIO_VQE_H

#include "qv_vqe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VQE_MODULE_NAME_LEN 20

/* Results of the chains: the base plus one of the codes below. */
#define AUDIO_UPVQE_ERR_BASE 0xA1350000u
#define AUDIO_DNVQE_ERR_BASE 0xA1360000u
#define AUDIO_VQE_ERR_ARG 0x0002u
#define AUDIO_VQE_ERR_NOMEM 0x0003u
#define AUDIO_VQE_ERR_PROCESS 0x0004u
#define AUDIO_VQE_ERR_IN_FULL 0x0006u
#define AUDIO_VQE_ERR_NOT_ENOUGH 0x0007u
#define AUDIO_VQE_ERR_OUT_FULL 0x0008u
#define AUDIO_VQE_ERR_MODULE 0x0009u
#define AUDIO_UPVQE_ERR(code) ((int32_t)(AUDIO_UPVQE_ERR_BASE | (code)))
#define AUDIO_DNVQE_ERR(code) ((int32_t)(AUDIO_DNVQE_ERR_BASE | (code)))

/* What a chain hands to a module's init besides the work sample rate. Modules read the first
 * four words; the capture chain's slots carry one more reserved word after these. */
typedef struct {
  int32_t in_wide;  /* the input is the wide output of the previous module */
  int32_t out_wide; /* the module must produce wide output for the next one */
  int32_t work_mode;
  const void* module_cfg; /* the module's own part; valid only during init */
  int32_t reserved;       /* -1 */
} vqe_module_config;

/* What a module's process reads (in-frame) and writes (out-frame). */
typedef struct {
  int16_t* data;   /* main-channel samples */
  int16_t* ref;    /* far-end reference, copied from in to out by every module */
  int16_t* data_r; /* second channel of a two-channel capture chain, else null */
  void* work;      /* capture chain: its 32-bit volume word; playback chain: null */
  int32_t len;     /* bytes of main-channel data */
  void* work2;     /* capture chain: a 640-byte scratch area; playback chain: null */
} vqe_module_frame;

/* Creates the module instance for the work sample rate and stores it through instance; config
 * is a vqe_module_config (the resampling module takes its own record). 0 on success. */
typedef int32_t (*vqe_module_init_fn)(void** instance, int32_t sample_rate, const void* config);
/* Processes in->len bytes into out, sets out->len, copies in->ref to out->ref; 0 on success (the
 * resampling module answers its output sample count). */
typedef int32_t (*vqe_module_process_fn)(void* instance, vqe_module_frame* in,
                                         vqe_module_frame* out);
/* Frees the instance; accepts null. */
typedef int32_t (*vqe_module_deinit_fn)(void* instance);

/* A module's constant work handle, and a module slot inside a chain. */
typedef struct {
  char name[VQE_MODULE_NAME_LEN];
  int32_t reserved;
  void* lib; /* the plug-in library of a slot */
  vqe_module_init_fn init;
  vqe_module_process_fn process;
  vqe_module_deinit_fn deinit;
  int32_t loaded_by_dlopen;
} vqe_module_handle;

/* Registration record: one handle per registry row, in row order; null leaves a row empty. */
typedef struct {
  const vqe_module_handle* record;
  const vqe_module_handle* hpf;
  const vqe_module_handle* aec;
  const vqe_module_handle* anr;
  const vqe_module_handle* rnr;
  const vqe_module_handle* hdr;
  const vqe_module_handle* drc;
  const vqe_module_handle* peq;
  const vqe_module_handle* agc;
  const vqe_module_handle* eq;
  const vqe_module_handle* mbc;
  const vqe_module_handle* res;
  const vqe_module_handle* gain;
  const vqe_module_handle* talkv2;
  const vqe_module_handle* wnr;
} vqe_module_handle_config;

/* One read from or write to a capture chain. */
typedef struct {
  int32_t samples; /* per channel */
  int16_t* buf;
  int16_t* buf_ref; /* second channel or far-end reference, or null */
} upvqe_io_frame;

typedef enum {
  UPVQE_TYPE_RECORD = 0,
  UPVQE_TYPE_TALK = 1,
  UPVQE_TYPE_TALKV2 = 2,
} upvqe_type;

/* Configuration of a capture chain. */
typedef struct {
  int32_t hpf_open;
  int32_t aec_open;
  int32_t anr_open;
  int32_t rnr_open;
  int32_t agc_open;
  int32_t eq_open;
  int32_t hdr_open;
  int32_t drc_open;
  int32_t peq_open;
  int32_t in_sample_rate;
  int32_t work_sample_rate;
  int32_t out_sample_rate;
  int32_t frame_sample; /* 80..4096 */
  int32_t in_chn;
  int32_t out_chn;
  int32_t vqe_type; /* upvqe_type */
  int32_t work_mode;
  qv_hpf_cfg hpf_cfg;
  qv_aec_cfg aec_cfg;
  qv_anr_cfg anr_cfg;
  qv_rnr_cfg rnr_cfg;
  qv_agc_cfg agc_cfg;
  qv_eq_cfg eq_cfg;
  qv_hdr_cfg hdr_cfg;
  qv_drc_cfg drc_cfg;
  uint8_t peq_cfg[68];
  int32_t talkv2_switch[9];
  uint8_t talkv2_pnr_cfg[32];
  uint8_t talkv2_nr_cfg[52];
  uint8_t talkv2_agc_cfg[16];
  uint8_t talkv2_eq_cfg[36];
  uint8_t talkv2_aec_cfg[44];
  uint8_t talkv2_reserved[8];
  int32_t wnr_open;
  uint8_t wnr_cfg[6];
  uint8_t reserved[2];
} upvqe_config;

/* Configuration of a playback chain. */
typedef struct {
  int32_t hpf_open;
  int32_t anr_open;
  int32_t agc_open;
  int32_t eq_open;
  int32_t mbc_open;
  int32_t in_sample_rate;
  int32_t work_sample_rate;
  int32_t out_sample_rate;
  int32_t frame_sample; /* 80..4096 */
  int32_t work_mode;
  qv_hpf_cfg hpf_cfg;
  qv_anr_cfg anr_cfg;
  qv_agc_cfg agc_cfg;
  qv_eq_cfg eq_cfg;
  uint8_t mbc_cfg[984];
} dnvqe_config;

/* What the capture chain hands to the "record" module: its open flags, channel counts and the
 * caller's module parts. */
typedef struct {
  int32_t hdr_open;
  int32_t hpf_open;
  int32_t rnr_open;
  int32_t agc_open;
  int32_t eq_open;
  int32_t drc_open;
  int32_t in_chn_num;
  int32_t out_chn_num;
  qv_hdr_cfg hdr_cfg;
  qv_hpf_cfg hpf_cfg;
  qv_rnr_cfg rnr_cfg;
  qv_agc_cfg agc_cfg;
  qv_eq_cfg eq_cfg;
  qv_drc_cfg drc_cfg;
} vqe_record_cfg;

/* What the capture chain hands to the "talkv2" plug-in. */
typedef struct {
  int32_t talkv2_switch[9]; /* switch 0, switch 8, then switches 1..7 */
  int32_t in_chn;
  int32_t out_chn;
  uint8_t pnr_cfg[32];
  uint8_t nr_cfg[52];
  uint8_t agc_cfg[16];
  uint8_t eq_cfg[36];
  uint8_t aec_cfg[44];
  uint8_t reserved[8];
} vqe_talkv2_cfg;

/* What the capture chain hands to the "wnr" plug-in. */
typedef struct {
  int32_t in_chn;
  int32_t out_chn;
  uint8_t wnr_cfg[6];
  uint8_t reserved[2];
} vqe_wnr_cfg;

/* One run of whole inner frames through a capture chain's modules. */
typedef struct {
  int16_t* sin_buf;
  int16_t* sin_buf_ref; /* second channel, or the far-end reference with the echo canceller */
  int16_t* sout_buf;
  int16_t* sout_buf_r; /* second output channel */
} upvqe_frame;

/* The capture chain. Results are 0 or AUDIO_UPVQE_ERR(code), -1 where a configuration is
 * refused; the read with a partial flag answers the samples delivered. The configuration a chain
 * keeps shows the settings its modules chose (a preset cut-off, say). */
int32_t audio_upvqe_create(void** handle, const upvqe_config* config);
void audio_upvqe_destroy(void* handle);
int32_t audio_upvqe_get_config(void* handle, upvqe_config* config);
int32_t audio_upvqe_process_frame(void* handle, upvqe_frame* frame, int32_t samples);
int32_t audio_upvqe_write_frame(void* handle, upvqe_io_frame* frame);
int32_t audio_upvqe_read_frame(void* handle, upvqe_io_frame* frame, int32_t partial);
int32_t audio_upvqe_set_volume(void* handle, int32_t volume);
int32_t audio_upvqe_get_volume(void* handle, int32_t* volume);
int32_t audio_upvqe_get_version(char* buf);

/* The playback chain, the same way with AUDIO_DNVQE_ERR(code). */
int32_t audio_dnvqe_create(void** handle, const dnvqe_config* config);
void audio_dnvqe_destroy(void* handle);
int32_t audio_dnvqe_get_config(void* handle, dnvqe_config* config);
int32_t audio_dnvqe_write_frame(void* handle, const int16_t* samples, int32_t count);
int32_t audio_dnvqe_read_frame(void* handle, int16_t* out, int32_t count, int32_t partial);
int32_t audio_dnvqe_process_frame(void* handle, const int16_t* in, int16_t* out, int32_t count);
int32_t audio_dnvqe_get_version(char* buf);

/* Registers every non-null handle of the record: all are checked before any is stored. 0, or
 * 0xA1350002 with nothing stored. */
int32_t audio_vqe_register_module_handle(const vqe_module_handle_config* config);

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(vqe_module_handle_config) == 15 * sizeof(void*));
static_assert(offsetof(vqe_module_handle, reserved) == 20);
static_assert(offsetof(vqe_module_handle, lib) == 24);
static_assert(offsetof(upvqe_config, in_sample_rate) == 36);
static_assert(offsetof(upvqe_config, frame_sample) == 48);
static_assert(offsetof(upvqe_config, vqe_type) == 60);
static_assert(offsetof(upvqe_config, hpf_cfg) == 68);
static_assert(offsetof(upvqe_config, aec_cfg) == 76);
static_assert(offsetof(upvqe_config, anr_cfg) == 128);
static_assert(offsetof(upvqe_config, rnr_cfg) == 144);
static_assert(offsetof(upvqe_config, agc_cfg) == 160);
static_assert(offsetof(upvqe_config, eq_cfg) == 180);
static_assert(sizeof(dnvqe_config) == 1084);
static_assert(sizeof(vqe_talkv2_cfg) == 232);
static_assert(offsetof(vqe_talkv2_cfg, pnr_cfg) == 44);
static_assert(offsetof(vqe_talkv2_cfg, aec_cfg) == 180);
static_assert(sizeof(vqe_wnr_cfg) == 16);
static_assert(offsetof(dnvqe_config, in_sample_rate) == 20);
static_assert(offsetof(dnvqe_config, frame_sample) == 32);
static_assert(offsetof(dnvqe_config, work_mode) == 36);
static_assert(offsetof(dnvqe_config, hpf_cfg) == 40);
static_assert(offsetof(dnvqe_config, anr_cfg) == 48);
static_assert(offsetof(dnvqe_config, agc_cfg) == 64);
static_assert(offsetof(dnvqe_config, eq_cfg) == 84);
static_assert(offsetof(dnvqe_config, mbc_cfg) == 100);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(vqe_module_config) == 20);
static_assert(sizeof(vqe_module_frame) == 24);
static_assert(offsetof(vqe_module_frame, len) == 16);
static_assert(offsetof(vqe_module_frame, work2) == 20);
static_assert(sizeof(vqe_module_handle) == 44);
static_assert(offsetof(vqe_module_handle, init) == 28);
static_assert(offsetof(vqe_module_handle, process) == 32);
static_assert(offsetof(vqe_module_handle, deinit) == 36);
static_assert(offsetof(vqe_module_handle, loaded_by_dlopen) == 40);
static_assert(sizeof(vqe_module_handle_config) == 60);
static_assert(sizeof(upvqe_io_frame) == 12);
static_assert(sizeof(upvqe_frame) == 16);
static_assert(sizeof(vqe_record_cfg) == 144);
static_assert(offsetof(vqe_record_cfg, hdr_cfg) == 32);
static_assert(offsetof(vqe_record_cfg, hpf_cfg) == 56);
static_assert(offsetof(vqe_record_cfg, rnr_cfg) == 64);
static_assert(offsetof(vqe_record_cfg, agc_cfg) == 80);
static_assert(offsetof(vqe_record_cfg, eq_cfg) == 100);
static_assert(offsetof(vqe_record_cfg, drc_cfg) == 116);
static_assert(sizeof(upvqe_config) == 552);
static_assert(offsetof(upvqe_config, hdr_cfg) == 196);
static_assert(offsetof(upvqe_config, drc_cfg) == 220);
static_assert(offsetof(upvqe_config, peq_cfg) == 248);
static_assert(offsetof(upvqe_config, talkv2_switch) == 316);
static_assert(offsetof(upvqe_config, talkv2_pnr_cfg) == 352);
static_assert(offsetof(upvqe_config, talkv2_nr_cfg) == 384);
static_assert(offsetof(upvqe_config, talkv2_agc_cfg) == 436);
static_assert(offsetof(upvqe_config, talkv2_eq_cfg) == 452);
static_assert(offsetof(upvqe_config, talkv2_aec_cfg) == 488);
static_assert(offsetof(upvqe_config, talkv2_reserved) == 532);
static_assert(offsetof(upvqe_config, wnr_open) == 540);
static_assert(offsetof(upvqe_config, wnr_cfg) == 544);
#endif
#endif

#endif
