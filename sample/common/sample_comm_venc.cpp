// Encoder channel set-up: the demonstration's few choices become the channel attributes, with the
// bit rates the library derives from picture size and frame rate.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/safe_mem.h"
#include "sample/common/sample_comm.h"

namespace {

// Expands a small parameter block into the full attributes of an encoder channel and creates it.
// Creation fixes the GOP length and frame rate, looks up the picture's dimensions, and lets the
// payload type choose the branch that fills in rate control, with bit rates from the tables below.
// Once the channel exists, re-encoding is switched off for constant and variable bit rate, and
// starting it is a further step. JPEG snapshots have their own pair of calls without rate control,
// and a separate helper interleaves chroma planes in place.
constexpr uint32_t kFrameRate = 60;
constexpr uint32_t kGop = 60;
constexpr uint32_t kH26xAuxWord = 70;
constexpr uint32_t kMjpegVbrTargetFps = 5;
constexpr uint32_t kFixQpI = 25;
constexpr uint32_t kFixQpP = 30;
constexpr uint32_t kFixQpB = 32;
constexpr uint32_t kMjpegFixQuality = 95;
constexpr int32_t kVencChnMemCount = 64;
// Returned for a payload type without a branch; other refusals here return -1, so callers should
// test for nonzero.
constexpr qv_err_code kNotSupport = QV_DEF_ERR(QV_MOD_ID_VENC, QV_ERR_NOT_SUPPORT);

// A bit rate as the library writes it: fr x base / 30 + add, in unsigned 32-bit arithmetic.
struct Rate {
  uint32_t base;  // 512 (E), 1024 (A), 2048 (B), 3072 (C) or 5120 (D)
  uint32_t add;
  // Multiplies first, since 25 / 30 would already be 0: 25 frames at base 1024 give 25600 / 30 =
  // 853 plus add. At 60 frames, base 2048 and add 2048 make 4096 + 2048 = 6144.
  uint32_t at(uint32_t fr) const { return fr * base / 30 + add; }
};

constexpr uint32_t A = 1024, B = 2048, C = 3072, D = 5120, E = 512;

// The order is that of the cells in kRateRows and kOtherRates, and kColumns must stay last because
// it is their length.
enum Column { kH264Cbr, kH264Vbr, kH265Cbr, kH265Vbr, kQvbr, kMjpeg, kColumns };

struct RateRow {
  uint32_t pic_size;
  std::optional<Rate> rate[kColumns];  // empty: the size falls to the "other" row
};

constexpr std::nullopt_t kOther = std::nullopt;

// Rows are found by comparing pic_size, so their order is free, but the cells follow Column.
// PIC_1080P in H.265 CBR at 60 frames gives 4096 + 1024 = 5120.
const RateRow kRateRows[] = {
    {PIC_360P, {Rate{A, 1024}, Rate{A, 1024}, kOther, kOther, kOther, Rate{A, 3072}}},
    {PIC_D1_NTSC, {Rate{A, 0}, Rate{A, 0}, Rate{A, 0}, Rate{A, 0}, Rate{E, 1024}, Rate{A, 1024}}},
    {PIC_720P,
     {Rate{A, 2048}, Rate{A, 2048}, Rate{A, 2048}, Rate{A, 2048}, Rate{A, 2048}, Rate{A, 3072}}},
    {PIC_1080P, {kOther, kOther, Rate{B, 1024}, kOther, Rate{B, 2048}, Rate{B, 2048}}},
    {PIC_2592X1944,
     {Rate{C, 3072}, Rate{C, 3072}, Rate{C, 3072}, Rate{C, 3072}, Rate{C, 3072}, Rate{C, 20480}}},
    {PIC_3840X2160,
     {Rate{D, 5120}, Rate{D, 5120}, Rate{D, 1024}, Rate{D, 5120}, Rate{D, 5120}, Rate{D, 25600}}},
    {PIC_4000X3000,
     {Rate{D, 12288}, Rate{D, 10240}, Rate{D, 10240}, Rate{D, 10240}, Rate{D, 10240},
      Rate{D, 30720}}},
    {PIC_7680X4320,
     {Rate{D, 10240}, Rate{D, 20480}, Rate{D, 20480}, Rate{D, 20480}, Rate{D, 20480},
      Rate{D, 40960}}},
};

constexpr Rate kOtherRates[kColumns] = {{B, 2048}, {B, 2048},  {B, 2048},
                                        {B, 2048}, {B, 15360}, {B, 5120}};

uint32_t bit_rate(Column column, uint32_t pic_size, uint32_t fr) {
  for (const RateRow& row : kRateRows) {
    if (row.pic_size == pic_size && row.rate[column]) return row.rate[column]->at(fr);
  }
  return kOtherRates[column].at(fr);
}

// Capped variable bit rate: the long-term maximum, the short-term maximum and the minimum.
struct CvbrRates {
  uint32_t pic_size;
  Rate max, long_term_max;
  // A fixed figure, while the two maxima grow with the frame rate. PIC_2592X1944 at 60 frames gets
  // 10240 short-term, 9216 long-term and 2048 as the minimum.
  uint32_t long_term_min;
};

constexpr CvbrRates kCvbrRows[] = {
    {PIC_D1_NTSC, {E, 1024}, {E, 1024}, 256},      {PIC_720P, {A, 2048}, {A, 2048}, 512},
    {PIC_1080P, {B, 2048}, {B, 2048}, 1024},       {PIC_2592X1944, {C, 4096}, {C, 3072}, 2048},
    {PIC_3840X2160, {D, 8192}, {D, 5120}, 3072},   {PIC_4000X3000, {D, 12288}, {D, 10240}, 4096},
    {PIC_7680X4320, {D, 24576}, {D, 15360}, 5120},
};
constexpr CvbrRates kCvbrOther{PIC_BUTT, {B, 24576}, {B, 15360}, 5120};

// The reference points into tables of static duration, so it stays valid after the return.
const CvbrRates& cvbr_rates(uint32_t pic_size) {
  for (const CvbrRates& row : kCvbrRows) {
    if (row.pic_size == pic_size) return row;
  }
  return kCvbrOther;
}

// The codec's rate-control mode for each choice: H.264, H.265, MJPEG; 0 where it is refused.
struct RcModes {
  uint32_t h264, h265, mjpeg;
};
// The choice's number is the row index, so a new VENC_DEMO_RC value needs its row at the same
// position.
constexpr RcModes kRcModes[] = {
    {QV_VENC_RC_MODE_H264CBR, QV_VENC_RC_MODE_H265CBR, QV_VENC_RC_MODE_MJPEGCBR},
    {QV_VENC_RC_MODE_H264VBR, QV_VENC_RC_MODE_H265VBR, QV_VENC_RC_MODE_MJPEGVBR},
    {QV_VENC_RC_MODE_H264AVBR, QV_VENC_RC_MODE_H265AVBR, QV_VENC_RC_MODE_MJPEGVBR},
    {QV_VENC_RC_MODE_H264CVBR, QV_VENC_RC_MODE_H265CVBR, 0},
    {QV_VENC_RC_MODE_H264QVBR, QV_VENC_RC_MODE_H265QVBR, 0},
    {QV_VENC_RC_MODE_H264QPMAP, QV_VENC_RC_MODE_H265QPMAP, 0},
    {QV_VENC_RC_MODE_H264FIXQP, QV_VENC_RC_MODE_H265FIXQP, QV_VENC_RC_MODE_MJPEGFIXQP},
};

// Unsigned, so that a negative choice is refused rather than used.
const RcModes* rc_modes(uint32_t choice) {
  return choice < std::size(kRcModes) ? &kRcModes[choice] : nullptr;
}

uint32_t align_up(uint32_t v, uint32_t align) { return (v + align - 1) / align * align; }

// Pictures get four bytes per pixel of the size rounded up to 16: 1920 * 1088 * 4 = 8355840 for
// 1080p. Other payloads get three quarters of a byte per pixel, 1555200, rounded up to a multiple
// of 64.
uint32_t stream_buf_size(uint32_t payload, uint32_t width, uint32_t height) {
  if (payload == QV_PT_JPEG || payload == QV_PT_MJPEG) {
    return align_up(height, 16) * align_up(width, 16) * 4;
  }
  return (width * height * 3 / 4 + 63) & ~63u;
}

// The rate-control words of H.264 and H.265, which differ only in their mode numbers.
int32_t h26x_rc_attr(const char* func, const venc_demo_chn_param& p, bool h265,
                     qv_venc_rc_attr& rc) {
  // Looked up before the switch, so a choice outside the table is refused before anything is
  // written to rc.
  const RcModes* modes = rc_modes(p.rc_mode);
  if (modes == nullptr) {
    SAMPLE_PRT_AS(func, "%s,%d,rc_mode(%d) not support\n", func, __LINE__,
                  static_cast<int>(p.rc_mode));
    return -1;
  }
  const uint32_t fr = p.frame_rate;
  const uint32_t g = p.gop;
  const uint32_t s = p.stats_time;
  // From here on only this number and the rate column tell the codecs apart: H.265 also fills the
  // h264 members of the mode union, which relies on both having the same layout.
  rc.rc_mode = h265 ? modes->h265 : modes->h264;
  switch (p.rc_mode) {
    case VENC_DEMO_RC_CBR:
      rc.mode.h264_cbr = {g, s, fr, fr, bit_rate(h265 ? kH265Cbr : kH264Cbr, p.pic_size, fr)};
      break;
    case VENC_DEMO_RC_VBR:
    // AVBR shares the fields and rates of VBR; its own mode number was already set from the table.
    case VENC_DEMO_RC_AVBR:
      rc.mode.h264_vbr = {g, s, fr, fr, bit_rate(h265 ? kH265Vbr : kH264Vbr, p.pic_size, fr)};
      break;
    case VENC_DEMO_RC_QVBR:
      rc.mode.h264_qvbr = {g, s, fr, fr, bit_rate(kQvbr, p.pic_size, fr)};
      break;
    case VENC_DEMO_RC_CVBR: {
      const CvbrRates& r = cvbr_rates(p.pic_size);
      rc.mode.h264_cvbr = {
          g, s, fr, fr, r.max.at(fr), s, 1, r.long_term_max.at(fr), r.long_term_min};
      break;
    }
    case VENC_DEMO_RC_QPMAP:
      // No bit rate comes from the tables for this mode, nor for the fixed QP one below.
      rc.mode.h264_qpmap = {g, s, fr, fr, 0};
      break;
    case VENC_DEMO_RC_FIXQP:
      rc.mode.h264_fixqp = {g, fr, fr, kFixQpI, kFixQpP, kFixQpB};
      break;
    default:
      break;
  }
  return 0;
}

// The GOP part, and the one profile that cannot carry bi-predictive frames.
void sample_comm_venc_set_gop_attr(const venc_demo_chn_param& p, qv_venc_chn_attr& attr) {
  attr.gop_attr = p.gop_attr;
  // Reads the profile from attr, so it has to be stored there before the codec set-up runs. Only
  // attr changes; the caller's parameter block keeps profile 0.
  if (p.payload == QV_PT_H264 && p.gop_attr.gop_mode == QV_VENC_GOPMODE_BIPREDB &&
      attr.venc_attr.profile == 0) {
    attr.venc_attr.profile = 1;
    SAMPLE_PRT("H.264 base profile not support BIPREDB, so change profile to main profile!\n");
  }
}

int32_t sample_comm_venc_h264_param_init(const venc_demo_chn_param& p, qv_venc_chn_attr& attr) {
  attr.venc_attr.codec.h264.aux_word = kH26xAuxWord;
  sample_comm_venc_set_gop_attr(p, attr);
  if (h26x_rc_attr(__func__, p, false, attr.rc_attr) != 0) return -1;
  attr.venc_attr.codec.h264.codec_word = p.codec_word;
  return 0;
}

int32_t sample_comm_venc_h265_param_init(const venc_demo_chn_param& p, qv_venc_chn_attr& attr) {
  attr.venc_attr.codec.h265.aux_word = kH26xAuxWord;
  sample_comm_venc_set_gop_attr(p, attr);
  if (h26x_rc_attr(__func__, p, true, attr.rc_attr) != 0) return -1;
  attr.venc_attr.codec.h265.codec_word = p.codec_word;
  return 0;
}

// Leaves the GOP attributes alone and accepts four choices. The rate modes take their bit rate
// from the kMjpeg column; CVBR, QVBR and QPMAP end in the refusal.
int32_t sample_comm_venc_mjpeg_param_init(const venc_demo_chn_param& p, qv_venc_chn_attr& attr) {
  const uint32_t fr = p.frame_rate;
  const uint32_t s = p.stats_time;
  qv_venc_rc_attr& rc = attr.rc_attr;
  switch (p.rc_mode) {
    case VENC_DEMO_RC_FIXQP:
      rc.rc_mode = QV_VENC_RC_MODE_MJPEGFIXQP;
      rc.mode.mjpeg_fixqp = {fr, fr, kMjpegFixQuality};
      return 0;
    case VENC_DEMO_RC_CBR:
      rc.rc_mode = QV_VENC_RC_MODE_MJPEGCBR;
      rc.mode.mjpeg_cbr = {s, fr, fr, bit_rate(kMjpeg, p.pic_size, fr)};
      return 0;
    case VENC_DEMO_RC_AVBR:
      SAMPLE_PRT("mjpege not support AVBR, so change rcmode to VBR!\n");
      [[fallthrough]];
    case VENC_DEMO_RC_VBR:
      rc.rc_mode = QV_VENC_RC_MODE_MJPEGVBR;
      // The bit rate is still worked out from the full frame rate fr, not from the target of 5.
      rc.mode.mjpeg_vbr = {s, fr, kMjpegVbrTargetFps, bit_rate(kMjpeg, p.pic_size, fr)};
      return 0;
    default:
      SAMPLE_PRT("can't support other mode(%d) in this version!\n", static_cast<int>(p.rc_mode));
      return -1;
  }
}

int32_t sample_comm_venc_channel_param_init(const venc_demo_chn_param& p, qv_venc_chn_attr& attr) {
  switch (p.payload) {
    case QV_PT_JPEG:
      // A JPEG channel has no rate control to fill in, so the attributes go on as they are.
      return 0;
    case QV_PT_H264:
      return sample_comm_venc_h264_param_init(p, attr);
    case QV_PT_H265:
      return sample_comm_venc_h265_param_init(p, attr);
    case QV_PT_MJPEG:
      return sample_comm_venc_mjpeg_param_init(p, attr);
    default:
      SAMPLE_PRT("can't support this type (%d) in this version!\n", static_cast<int>(p.payload));
      return kNotSupport;
  }
}

}  // namespace

extern "C" {

// Fills the GOP block that a caller puts into its channel parameters. An unknown mode returns -1
// and leaves *gop_attr untouched.
int32_t sample_comm_venc_get_gop_attr(uint32_t gop_mode, qv_venc_gop_attr* gop_attr) {
  if (gop_attr == nullptr) return -1;
  switch (gop_mode) {
    case QV_VENC_GOPMODE_NORMALP:
      gop_attr->gop_mode = QV_VENC_GOPMODE_NORMALP;
      gop_attr->mode.normal_p.ip_qp_delta = 2;
      return 0;
    case QV_VENC_GOPMODE_DUALP:
      gop_attr->gop_mode = QV_VENC_GOPMODE_DUALP;
      gop_attr->mode.dual_p = {3, 2, 4};
      return 0;
    case QV_VENC_GOPMODE_SMARTP:
      gop_attr->gop_mode = QV_VENC_GOPMODE_SMARTP;
      gop_attr->mode.smart_p = {90, 4, 2};
      return 0;
    case QV_VENC_GOPMODE_BIPREDB:
      gop_attr->gop_mode = QV_VENC_GOPMODE_BIPREDB;
      gop_attr->mode.bipred_b = {2, -2, 3};
      return 0;
    default:
      SAMPLE_PRT("not support the gop mode !\n");
      return -1;
  }
}

int32_t sample_comm_venc_close_reencode(int32_t venc_chn) {
  qv_venc_chn_attr attr{};
  if (wz_mpi_venc_get_chn_attr(venc_chn, &attr) != 0) {
    SAMPLE_PRT("GetChnAttr failed!\n");
    return -1;
  }
  // The current parameters are read first so that only the re-encode count changes when they are
  // written back.
  qv_venc_rc_param param{};
  if (wz_mpi_venc_get_rc_param(venc_chn, &param) != 0) {
    SAMPLE_PRT("GetRcParam failed!\n");
    return -1;
  }
  switch (attr.rc_attr.rc_mode) {
    case QV_VENC_RC_MODE_H264CBR:
    case QV_VENC_RC_MODE_H265CBR:
      param.mode.cbr.max_reencode_times = 0;
      break;
    case QV_VENC_RC_MODE_H264VBR:
    case QV_VENC_RC_MODE_H265VBR:
      param.mode.vbr.max_reencode_times = 0;
      break;
    // Other modes count as success and nothing is written; the count lives in a union member
    // chosen by mode, so a new mode needs its own case.
    default:
      return 0;
  }
  if (wz_mpi_venc_set_rc_param(venc_chn, &param) != 0) {
    SAMPLE_PRT("SetRcParam failed!\n");
    return -1;
  }
  return 0;
}

// Writes to the caller's block as well: gop, frame_rate, width, height and stats_time are
// replaced, so values set there beforehand are lost. The GOP is set first because stats_time is
// divided by it.
int32_t sample_comm_venc_create(int32_t venc_chn, venc_demo_chn_param* param) {
  if (param == nullptr) return -1;
  param->gop = kGop;
  param->frame_rate = kFrameRate;
  qv_size size{};
  if (sample_comm_sys_get_pic_size(static_cast<sample_pic_size>(param->pic_size), &size) != 0) {
    SAMPLE_PRT("get picture size failed!\n");
    return -1;
  }
  param->width = size.width;
  param->height = size.height;

  qv_venc_chn_attr attr{};
  qv_venc_attr& v = attr.venc_attr;
  v.payload_type = param->payload;
  v.max_pic_width = v.pic_width = size.width;
  v.max_pic_height = v.pic_height = size.height;
  v.buf_size = stream_buf_size(param->payload, size.width, size.height);
  v.profile = param->profile;
  v.by_frame = 1;
  // Whole GOPs per background interval: 120 over 60 gives 2, and 90 gives 1 by integer division.
  // An interval below 60 would give 0.
  param->stats_time = param->gop_attr.gop_mode == QV_VENC_GOPMODE_SMARTP
                          ? param->gop_attr.mode.smart_p.bg_interval / param->gop
                          : 1;

  const int32_t init = sample_comm_venc_channel_param_init(*param, attr);
  if (init != 0) {
    SAMPLE_PRT("venc_channel_param_init failed!\n");
    return init;
  }
  const qv_err_code ret = wz_mpi_venc_create_chn(venc_chn, &attr);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_venc_create_chn [%d] failed with %#x! ===\n", venc_chn,
               static_cast<unsigned>(ret));
    return ret;
  }
  if (sample_comm_venc_close_reencode(venc_chn) != 0) {
    // The channel exists by now, and a caller that gets -1 will not stop it, so it is destroyed
    // here.
    wz_mpi_venc_destroy_chn(venc_chn);
    return -1;
  }
  return 0;
}

// Turns every failure into -1, the library's code being only printed. On an error no channel
// remains for the caller to stop, whether creation or starting failed.
int32_t sample_comm_venc_start(int32_t venc_chn, venc_demo_chn_param* param) {
  int32_t ret = sample_comm_venc_create(venc_chn, param);
  if (ret != 0) {
    SAMPLE_PRT("sample_comm_venc_create failed with%#x! \n", static_cast<unsigned>(ret));
    return -1;
  }
  const qv_venc_recv_pic_param recv{-1};
  ret = wz_mpi_venc_start_chn(venc_chn, &recv);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_venc_start_recv_pic failed with%#x! \n", static_cast<unsigned>(ret));
    // Nobody stops a channel that never started, so it goes now.
    wz_mpi_venc_destroy_chn(venc_chn);
    return -1;
  }
  return 0;
}

// A failed stop is only printed and the channel is still destroyed, so the result depends on the
// destroy call alone.
int32_t sample_comm_venc_stop(int32_t venc_chn) {
  qv_err_code ret = wz_mpi_venc_stop_chn(venc_chn);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_venc_stop_chn vechn[%d] failed with %#x!\n", venc_chn,
               static_cast<unsigned>(ret));
  }
  ret = wz_mpi_venc_destroy_chn(venc_chn);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_venc_destroy_chn vechn[%d] failed with %#x!\n", venc_chn,
               static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

// Only creates the channel; nothing here starts it. The buffer is two bytes per pixel without
// rounding, 4147200 at 1920x1080. Failures return the library's code.
int32_t sample_comm_venc_snap_start(int32_t venc_chn, const qv_size* size, uint32_t flag) {
  if (size == nullptr) return -1;
  qv_venc_chn_attr attr{};
  qv_venc_attr& v = attr.venc_attr;
  v.payload_type = QV_PT_JPEG;
  v.max_pic_width = v.pic_width = size->width;
  v.max_pic_height = v.pic_height = size->height;
  v.buf_size = size->width * size->height * 2;
  v.profile = 0;
  v.by_frame = 1;
  v.codec.jpeg.dcf_flag = flag;
  const qv_err_code ret = wz_mpi_venc_create_chn(venc_chn, &attr);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_venc_create_chn [%d] failed with %#x!\n", venc_chn,
               static_cast<unsigned>(ret));
  }
  return ret;
}

// Unlike sample_comm_venc_stop, a failed stop returns here and the channel is not destroyed.
int32_t sample_comm_venc_snap_stop(int32_t venc_chn) {
  qv_err_code ret = wz_mpi_venc_stop_chn(venc_chn);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_venc_stop_chn vechn[%d] failed with %#x!\n", venc_chn,
               static_cast<unsigned>(ret));
    return -1;
  }
  ret = wz_mpi_venc_destroy_chn(venc_chn);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_venc_destroy_chn vechn[%d] failed with %#x!\n", venc_chn,
               static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

// Goes through channels 0 to 63 and ends at the first failure, with the channels before it already
// set.
int32_t sample_comm_venc_mem_config(void) {
  for (int32_t chn = 0; chn < kVencChnMemCount; ++chn) {
    const qv_chn_addr addr{QV_MOD_ID_VENC, 0, chn};
    const qv_err_code ret = wz_mpi_sys_set_mem_cfg(&addr, nullptr);
    if (ret != 0) {
      SAMPLE_PRT("wz_mpi_sys_set_mem_config with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

// Turns separate quarter-size chroma planes into one interleaved plane, V first, spread over the
// two original buffers. For 4x4, n is 4: the U plane ends as V0 U0 V1 U1 and the V plane as V2 U2
// V3 U3. The planes must be packed without row padding, and an odd dimension is halved downwards.
int32_t sample_comm_venc_plan_to_semi(uint8_t* u_plane, int32_t width, uint8_t* v_plane,
                                      int32_t height) {
  if (u_plane == nullptr || v_plane == nullptr || width < 0 || height < 0) return -1;
  const size_t n = static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
  // malloc(0) may return null, which the test below would report as a failure.
  if (n == 0) return 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> u(static_cast<uint8_t*>(std::malloc(n)),
                                                   &std::free);
  std::unique_ptr<uint8_t, decltype(&std::free)> v(static_cast<uint8_t*>(std::malloc(n)),
                                                   &std::free);
  if (!u || !v) {
    SAMPLE_PRT("malloc buf failed\n");
    return -1;
  }
  // The loop overwrites both planes while it still needs their old bytes, so it reads from these
  // copies.
  if (memcpy_s(u.get(), n, u_plane, n) != QV_EOK || memcpy_s(v.get(), n, v_plane, n) != QV_EOK) {
    SAMPLE_PRT("call memcpy_s error\n");
    return -1;
  }
  // Byte k of the interleaved plane is V[k / 2] or U[k / 2]; the first n bytes live in the U
  // plane's memory, the rest in the V plane's. Written byte by byte, an odd n keeps its last
  // pair, which straddles the two planes.
  for (size_t k = 0; k < 2 * n; ++k) {
    const uint8_t byte = (k % 2 == 0) ? v.get()[k / 2] : u.get()[k / 2];
    if (k < n) {
      u_plane[k] = byte;
    } else {
      v_plane[k - n] = byte;
    }
  }
  return 0;
}

}  // extern "C"
