// HDMI transmitter: device control, output attributes, sink capability, raw EDID, hot-plug
// events and PHY drive strength.
#pragma once

#include <stdint.h>

#include "qv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Unsigned, so a negative id passed by mistake arrives as a huge number: -1 becomes 4294967295,
// and one upper-bound test rejects it.
typedef uint32_t qv_hdmi_id;

// HDMI has its own id numbering, apart from qv_err_id: 0x03 is a null pointer here and an invalid
// channel there, while 0x0A is an unsupported feature here and a null pointer there. Look at the
// module part of a code before its low byte; QV_DEF_ERR with QV_MOD_ID_HDMI (40) and 0x03 gives
// 0xA0288003.
typedef enum {
  QV_ERR_HDMI_NOT_INIT = 0x01,
  QV_ERR_HDMI_INVALID_PARA = 0x02,
  QV_ERR_HDMI_NULL_PTR = 0x03,
  QV_ERR_HDMI_DEV_NOT_OPEN = 0x04,
  QV_ERR_HDMI_DEV_NOT_CONNECT = 0x05,
  QV_ERR_HDMI_READ_SINK_FAILED = 0x06,
  QV_ERR_HDMI_CALLBACK_ALREADY = 0x08,
  QV_ERR_HDMI_NULL_CALLBACK = 0x09,
  QV_ERR_HDMI_FEATURE_NO_SUPPORT = 0x0A,
  QV_ERR_HDMI_READ_EDID_FAILED = 0x0E,
  QV_ERR_HDMI_DEV_OPEN_FAILED = 0x0F,
  QV_ERR_HDMI_MALLOC_FAILED = 0x11,
  QV_ERR_HDMI_CREATE_TESK_FAILED = 0x13,
  QV_ERR_HDMI_STRATEGY_FAILED = 0x15,
  QV_ERR_HDMI_UN_REG_CALLBACK = 0x17,
  QV_ERR_HDMI_MUTEX_LOCK_FAILED = 0x19,
} qv_hdmi_err_id;

// 0 to 41 (41: a user-defined timing); 42 where a driver value has no format.
typedef uint32_t qv_hdmi_video_format;
#define QV_HDMI_VIDEO_FORMAT_USER 41u
// One past the last format and equal to QV_HDMI_FORMAT_COUNT, so it must be ruled out before a
// format is used as an index into the per-format arrays of the sink capability.
#define QV_HDMI_VIDEO_FORMAT_BUTT 42u

// The driver's event numbers that reach callbacks: a sink was plugged in, or removed.
typedef uint32_t qv_hdmi_event_type;
#define QV_HDMI_EVENT_HOTPLUG 16u
#define QV_HDMI_EVENT_NO_PLUG 17u

// private_data is the pointer the callback gets as its second argument. What it points to has to
// stay alive for as long as the callback can run.
typedef struct {
  void (*callback)(qv_hdmi_event_type event, void* private_data);
  void* private_data;
} qv_hdmi_callback_func;

typedef struct {
  uint32_t hdmi_enable;
  qv_hdmi_video_format video_format;
  uint32_t deep_color_mode;
  uint32_t audio_enable;
  uint32_t sample_rate;
  uint32_t bit_depth;
  uint32_t auth_mode_enable;
  uint32_t deep_color_adapt_enable;
  uint32_t pix_clk;
} qv_hdmi_attr;

typedef struct {
  uint32_t i_de_main_clk;
  uint32_t i_de_main_data;
  uint32_t i_main_clk;
  uint32_t i_main_data;
  uint32_t ft_cap_clk;
  uint32_t ft_cap_data;
} qv_hdmi_hw_param;

// Four parameter sets of six words each, 4 * 24 = 96 bytes.
typedef struct {
  qv_hdmi_hw_param hw_param[4];
} qv_hdmi_hw_spec;

typedef struct {
  uint32_t trace_len;
  uint32_t emi_level;
} qv_hdmi_mod_param;

// The array has room for four EDID blocks of 128 bytes. Check edid_valid first and read no further
// than edid_len.
typedef struct {
  uint32_t edid_valid;
  uint32_t edid_len;
  uint8_t edid[512];
} qv_hdmi_edid;

typedef struct {
  uint32_t vfb;
  uint32_t vbb;
  uint32_t vact;
  uint32_t hfb;
  uint32_t hbb;
  uint32_t hact;
  uint32_t vpw;
  uint32_t hpw;
  uint32_t idv;
  uint32_t ihs;
  uint32_t ivs;
  uint32_t img_width;
  uint32_t img_height;
  uint32_t aspect_ratio_w;
  uint32_t aspect_ratio_h;
  uint32_t interlace;
  uint32_t pixel_clk;
} qv_hdmi_detail_timing;

typedef struct {
  uint32_t audio_format_code;
  uint32_t sample_rate[8];
  // A single byte among words: it sits at offset 36 and three padding bytes follow, so bit_depth
  // starts at 40 and the record takes 72 bytes. Packing the struct would shift what comes after.
  uint8_t max_chn_num;
  uint32_t bit_depth[6];
  uint32_t max_bit_rate;
  uint32_t reserved;
} qv_hdmi_audio_capability;

// Covers formats 0 to 41, the user-defined one included. It has to grow together with
// QV_HDMI_VIDEO_FORMAT_BUTT.
#define QV_HDMI_FORMAT_COUNT 42
#define QV_HDMI_AUDIO_CAPABILITY_COUNT 16
#define QV_HDMI_DETAIL_TIMING_COUNT 10

// What the connected sink can show and play. Fields the driver hands over uninterpreted keep
// its order and widths.
typedef struct {
  uint32_t is_connected;
  uint32_t is_sink_power_on;
  uint32_t is_authed;
  qv_hdmi_video_format native_video_format;
  // One word per format, with the format number as index. The two y420 arrays further down have
  // the same length, so one loop can walk all three.
  uint32_t video_format_supported[QV_HDMI_FORMAT_COUNT];
  uint32_t is_support_hdmi;
  uint32_t min_tmds_clk;
  uint32_t max_tmds_clk;
  uint8_t is_support_ai;
  // The number of entries in use in audio_info, which has room for QV_HDMI_AUDIO_CAPABILITY_COUNT
  // (16).
  uint32_t audio_info_num;
  qv_hdmi_audio_capability audio_info[QV_HDMI_AUDIO_CAPABILITY_COUNT];
  uint32_t speaker[11];
  uint8_t idm_manufacture_name[4];
  uint32_t idm_product_code;
  uint32_t idm_serial_number;
  uint32_t manufacture_week;
  uint32_t manufacture_year;
  // These three bytes are followed by one of padding, which puts is_real_edid back on a word
  // boundary.
  uint8_t version;
  uint8_t revision;
  uint8_t edid_ex_blk_num;
  uint32_t is_real_edid;
  uint8_t colorimetry[4];
  uint32_t basic_disp_para;
  uint32_t deep_color[4];
  uint32_t deep_color_y444;
  uint32_t cec_addr[4];
  uint8_t support_y420_format[4];
  uint32_t support_y420_dc[3];
  uint32_t max_frl_rate;
  uint32_t y420_format_supported[QV_HDMI_FORMAT_COUNT];
  uint32_t only_y420_format_supported[QV_HDMI_FORMAT_COUNT];
  uint32_t hdr_support;
  uint32_t dolby_support;
  uint32_t reserved[8];
  // Counts the entries in use in detailed_timing, at most QV_HDMI_DETAIL_TIMING_COUNT (10).
  uint32_t detailed_timing_num;
  qv_hdmi_detail_timing detailed_timing[QV_HDMI_DETAIL_TIMING_COUNT];
} qv_hdmi_sink_capability;

typedef uint32_t qv_hdmi_infoframe_type;
#define QV_HDMI_INFOFRAME_TYPE_AVI 0u
#define QV_HDMI_INFOFRAME_TYPE_AUDIO 1u
#define QV_HDMI_INFOFRAME_TYPE_VENDORSPEC 2u

// Holds the fields unpacked, one to a word, and not the bytes sent on the wire: 15 words and four
// 16-bit bar values make 68 bytes.
typedef struct {
  qv_hdmi_video_format timing_mode;
  uint32_t color_space;
  uint32_t active_infor_present;
  uint32_t bar_info;
  uint32_t scan_info;
  uint32_t colorimetry;
  uint32_t ex_colorimetry;
  uint32_t aspect_ratio;
  uint32_t active_aspect_ratio;
  uint32_t pic_scaling;
  uint32_t rgb_quant;
  uint32_t is_it_content;
  uint32_t pixel_repetition;
  uint32_t content_type;
  uint32_t ycc_quant;
  uint16_t top_bar;
  uint16_t bottom_bar;
  uint16_t left_bar;
  uint16_t right_bar;
} qv_hdmi_avi_infoframe;

typedef struct {
  uint32_t chn_cnt;
  uint32_t coding_type;
  uint32_t sample_size;
  uint32_t sampling_frequency;
  // Three padding bytes follow this one, which is why the record measures 32 bytes and not 29.
  uint8_t channel_alloc;
  uint32_t level_shift;
  uint32_t lfe_playback_level;
  uint32_t down_mix_inhibit;
} qv_hdmi_audio_infoframe;

#define QV_HDMI_VENDORSPEC_DATA_MAX 22
typedef struct {
  // Can hold up to 255, but data has only QV_HDMI_VENDORSPEC_DATA_MAX (22) bytes, so a larger
  // length must be refused before copying.
  uint8_t data_len;
  uint8_t data[QV_HDMI_VENDORSPEC_DATA_MAX];
} qv_hdmi_vendorspec_infoframe;

// infoframe_type tells which union member is meant, and the language does not check it: set both
// together and test the type before reading. The AVI member is the largest, so the record is 4 +
// 68 = 72 bytes whichever type it carries.
typedef struct {
  qv_hdmi_infoframe_type infoframe_type;
  union {
    qv_hdmi_avi_infoframe avi_infoframe;
    qv_hdmi_audio_infoframe audio_infoframe;
    qv_hdmi_vendorspec_infoframe vendorspec_infoframe;
  } infoframe_unit;
} qv_hdmi_infoframe;

// Init and deinit take no id and so concern the whole unit, while the calls after them name one
// transmitter. QV_ERR_HDMI_NOT_INIT and QV_ERR_HDMI_DEV_NOT_OPEN are separate codes for these two
// levels.
QV_MPI_API(qv_err_code, hdmi_init, (void));
QV_MPI_API(qv_err_code, hdmi_deinit, (void));
QV_MPI_API(qv_err_code, hdmi_open, (qv_hdmi_id id));
QV_MPI_API(qv_err_code, hdmi_close, (qv_hdmi_id id));
QV_MPI_API(qv_err_code, hdmi_start, (qv_hdmi_id id));
QV_MPI_API(qv_err_code, hdmi_stop, (qv_hdmi_id id));
QV_MPI_API(qv_err_code, hdmi_set_attr, (qv_hdmi_id id, const qv_hdmi_attr* attr));
QV_MPI_API(qv_err_code, hdmi_get_attr, (qv_hdmi_id id, qv_hdmi_attr* attr));
QV_MPI_API(qv_err_code, hdmi_set_infoframe, (qv_hdmi_id id, const qv_hdmi_infoframe* infoframe));
// The wanted type is an argument of its own, since the record is there to be filled. It decides
// which union member the caller should read afterwards.
QV_MPI_API(qv_err_code, hdmi_get_infoframe,
           (qv_hdmi_id id, qv_hdmi_infoframe_type type, qv_hdmi_infoframe* infoframe));
// The caller supplies the storage. The record comes to 2552 bytes, which counts on a thread with a
// small stack.
QV_MPI_API(qv_err_code, hdmi_get_sink_capability,
           (qv_hdmi_id id, qv_hdmi_sink_capability* capability));
QV_MPI_API(qv_err_code, hdmi_force_get_edid, (qv_hdmi_id id, qv_hdmi_edid* edid));
QV_MPI_API(qv_err_code, hdmi_register_callback, (qv_hdmi_id id, const qv_hdmi_callback_func* func));
// Takes a callback record again and not just the id, so keep the function and private_data pair
// that was registered.
QV_MPI_API(qv_err_code, hdmi_unregister_callback,
           (qv_hdmi_id id, const qv_hdmi_callback_func* func));
QV_MPI_API(qv_err_code, hdmi_set_hw_spec, (qv_hdmi_id id, const qv_hdmi_hw_spec* hw));
QV_MPI_API(qv_err_code, hdmi_get_hw_spec, (qv_hdmi_id id, qv_hdmi_hw_spec* hw));
QV_MPI_API(qv_err_code, hdmi_set_avmute, (qv_hdmi_id id, uint32_t avmute));
QV_MPI_API(qv_err_code, hdmi_set_mod_param, (qv_hdmi_id id, const qv_hdmi_mod_param* param));
QV_MPI_API(qv_err_code, hdmi_get_mod_param, (qv_hdmi_id id, qv_hdmi_mod_param* param));

#ifdef __cplusplus
}

static_assert(sizeof(qv_hdmi_attr) == 36);
static_assert(sizeof(qv_hdmi_hw_spec) == 96);
static_assert(sizeof(qv_hdmi_mod_param) == 8);
static_assert(sizeof(qv_hdmi_edid) == 520);
static_assert(sizeof(qv_hdmi_avi_infoframe) == 68);
static_assert(sizeof(qv_hdmi_audio_infoframe) == 32);
static_assert(sizeof(qv_hdmi_vendorspec_infoframe) == 23);
// The union makes this size follow the AVI infoframe: a word added there fails both assertions,
// while the audio record could grow to 68 bytes before this one noticed.
static_assert(sizeof(qv_hdmi_infoframe) == 72);
#endif
