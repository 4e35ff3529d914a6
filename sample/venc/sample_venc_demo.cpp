// The seven encoder demonstrations and the set-up they share: pools, input, processing, encoder
// channels with their features, the stream thread, then the wait and the stop in reverse.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/safe_mem.h"
#include "sample/common/sample_comm.h"
#include "sample/common/sample_comm_audio.h"
#include "sample/common/sample_comm_net.h"
#include "sample/common/sample_comm_venc_feeder.h"
#include "sample/common/sample_comm_venc_stream.h"
#include "sample/venc/sample_venc.h"
#include "sample/venc/sample_venc_demo.h"

namespace {

constexpr int32_t kMaxCommonPools = kVencDemoMaxCommonPools;
constexpr uint32_t kPixelFormat = 28;  // 4:2:0 semi-planar
constexpr int kChannels = kVencDemoChannels;

// What one demonstration runs: its channels, how frames reach them, its feature.
struct Pipeline {
  // Index i means the same channel in each of these arrays, so venc_chn[i] is fed from vpss_chn[i]
  // and configured by chn[i].
  int32_t venc_chn[kChannels] = {0, 1};
  int32_t vpss_chn[kChannels] = {0, 1};
  sample_pic_size pic[kChannels] = {};
  qv_size pic_size[kChannels] = {};
  venc_demo_vi_config vi = {};
  qv_size vi_size = {};
  venc_demo_vpss_param vpss = {};
  venc_demo_vb_request vb = {};
  venc_demo_chn_param chn[kChannels] = {};
  qv_venc_gop_attr gop = {};
  // Channels must start in index order: unwind stops started - 1 down to 0, so this is a count of
  // a gapless prefix, not a set of flags.
  int started = 0;  // encoder channels started
  // Lets unwind stop a channel that started but never got bound without trying to unbind it.
  bool bound[kChannels] = {false, false};
  bool audio = false;  // the audio road was started
};

// Works for a multiple that is not a power of two, as it divides instead of masking. The multiple
// must not be zero and v + a - 1 must fit 32 bits; 1081 aligned to 2 gives 1082.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
uint32_t align_down(uint32_t v, uint32_t a) { return v / a * a; }

// Twice the ratio of the whole picture to its luma plane, which keeps the 1.5 of 4:2:0 an integer.
// Callers multiply by it first and halve afterwards, because halving first would lose the odd
// half.
uint32_t plane_factor_x2(uint32_t pixel_format) {
  switch (pixel_format) {
    case 28:
    case 31:
      return 3;  // x 3 / 2
    case 27:
    case 30:
      return 4;  // x 2
    case 42:
    case 53:
      return 2;  // x 1
    default:
      return 6;  // x 3
  }
}

}  // namespace

extern "C" {

int venc_demo_resolution_sel = VENC_DEMO_1080P;

// The result is 0 on every path, so a caller recognises unsupported input by a zero total in info.
// The record is cleared first, which makes each early return leave defined values.
int32_t sample_venc_get_pic_buf_size(uint32_t width, uint32_t height, uint32_t bit_width_index,
                                     uint32_t pixel_format, uint32_t compress_mode,
                                     venc_demo_pic_buf_info* info) {
  *info = {};
  if (width > 30000 || height > 30000) return 0;
  static constexpr uint32_t kBits[] = {8, 10, 12, 14, 16};
  // An index above 4 gives 0 bits. The uncompressed branch then computes a zero stride and zero
  // sizes, while the compressed one stops with just the header stride set.
  uint32_t bits = bit_width_index <= 4 ? kBits[bit_width_index] : 0;
  // An odd height is rounded up so that halving the chroma lines later leaves no remainder; 1081
  // lines are stored as 1082.
  uint32_t h2 = align_up(height, 2);
  if (compress_mode == QV_COMPRESS_MODE_NONE) {
    // Bits per row become bytes, rounded up, and then the next multiple of 16. At 8 bits a width
    // of 1000 gives 1000 bytes, plus 15 is 1015, cut down to 1008.
    uint32_t stride = align_down((width * bits + 7) / 8 + 15, 16);
    uint32_t luma = stride * h2;
    // For 3840x2160 in format 28 the luma plane is 3840 * 2160 = 8294400 bytes, and 8294400 * 3 /
    // 2 = 12441600 is the total.
    uint32_t total = luma * plane_factor_x2(pixel_format) / 2;
    *info = {total, 0, 0, 0, stride, total, luma};
    return 0;
  }
  // Bytes of compression header per picture line, stepping up at widths of 4096 and 8192; a width
  // of exactly 4096 still gets 16.
  uint32_t hs = width <= 4096 ? 16 : (width <= 8192 ? 32 : 64);
  info->header_stride = hs;
  // Compressed sizes are worked out for 8-bit samples alone; other depths keep the header stride
  // and zeros elsewhere.
  if (bits != 8) return 0;
  uint32_t lh = hs * h2;
  uint32_t stride, luma_data, data, header;
  // Only this branch reserves less than the raw picture. Other compressed modes, and widths up to
  // 256, reserve the full data and add the header on top.
  if (compress_mode == 2 && width > 256) {
    // A row in bits, rounded up to 128. It stays in bits for the size formulas below and is
    // divided by 8 again for the stride.
    uint32_t s = align_down(width * 8 + 127, 128);
    // Lines of chroma counted at full luma width: twice the luma lines by default, then narrowed
    // to half for 4:2:0, the same number for factor 2, and none for format 42.
    uint32_t c = 2 * h2;
    if (pixel_format == 28 || pixel_format == 31) c = (height + 1) / 2;
    if (pixel_format == 27 || pixel_format == 30) c = h2;
    if (pixel_format == 42) c = 0;
    // The product needs 64 bits: for 1920x1080 it is 1080 * 15360 * 1000 = 16588800000. Divided by
    // 12800 that gives 1296000 bytes, against 2073600 uncompressed, and the quotient fits 32 bits
    // again for any accepted size.
    luma_data = align_down(static_cast<uint32_t>(uint64_t{h2} * s * 1000 / 12800) + 15, 16);
    // Chroma is reduced by a different divisor than luma. For 1920x1080 in 4:2:0, 540 * 15360 *
    // 1000 / 16000 = 518400 bytes.
    uint32_t chroma_data =
        align_down(static_cast<uint32_t>(uint64_t{c} * s * 1000 / 16000) + 15, 16);
    data = luma_data + chroma_data;
    // One header row for each luma and chroma line: 16 * (540 + 1080) = 25920 bytes for 1920x1080
    // in 4:2:0.
    header = hs * (c + h2);
    stride = s / 8;
  } else {
    stride = align_up(width, 16);
    luma_data = h2 * stride;
    uint32_t f = plane_factor_x2(pixel_format);
    data = luma_data * f / 2;
    // The luma header is scaled by the same plane factor as the data, so header and data cover the
    // same planes.
    header = lh * f / 2;
  }
  uint32_t header_size = align_up(header, 16);
  *info = {data + header_size, hs, header_size, lh, stride, data, luma_data};
  return 0;
}

}  // extern "C"

namespace {

// Index 0 selects 8-bit samples. The callee's result carries no information, so the size is taken
// from the record, and a side above 30000 comes back as 0.
uint32_t pic_buf_size(const qv_size& size, uint32_t pixel_format, uint32_t compress) {
  venc_demo_pic_buf_info info;
  sample_venc_get_pic_buf_size(size.width, size.height, 0, pixel_format, compress, &info);
  return info.total;
}

}  // namespace

// The sizes are fixed at 3840x2160 whatever resolution is selected, so this can run before the
// parameters are known. It leaves supplement untouched and relies on the caller having zeroed it.
void sample_venc_fill_default_vb_request(venc_demo_vb_request* req) {
  uint32_t size = pic_buf_size({3840, 2160}, kPixelFormat, QV_COMPRESS_MODE_NONE);
  req->pool_count = 2;
  req->block_size[0] = size;
  req->block_count[0] = 4;
  req->block_size[1] = size;
  req->block_count[1] = 3;
}

// Pool 0 holds captured input pictures and each enabled processing channel adds a pool of its own
// size, so two enabled channels give three pools. vi_size and vpss must already be filled.
void sample_venc_fill_vb_request(const qv_size& vi_size, const venc_demo_vpss_param& vpss,
                                 venc_demo_vb_request* req) {
  req->pool_count = 1;
  req->block_size[0] = pic_buf_size(vi_size, kPixelFormat, QV_COMPRESS_MODE_NONE);
  req->block_count[0] = 4;
  // The second condition keeps pool_count a valid index into the request's arrays; channels beyond
  // the limit would get no pool.
  for (int i = 0; i < SAMPLE_VPSS_CHN_NUM && req->pool_count < kMaxCommonPools; ++i) {
    if (!vpss.enable[i]) continue;
    req->block_size[req->pool_count] =
        pic_buf_size(vpss.size[i], vpss.pixel_format, vpss.compress[i]);
    req->block_count[req->pool_count] = 3;
    ++req->pool_count;
  }
}

namespace {

// Failure is reported through the size itself: both sides are zero unless both lookups succeed,
// and the caller tests for that.
void get_vi_size_from_mode(int32_t vi_mode, qv_size* size) {
  *size = {};
  sample_pic_size pic;
  if (sample_common_vi_get_size_by_mode(vi_mode, &pic) != 0) {
    SAMPLE_PRT("get size by mode failed!\n");
    return;
  }
  // The size is cleared again on failure so that nothing the lookup may have written can pass for
  // a valid result.
  if (sample_comm_sys_get_pic_size(pic, size) != 0) {
    SAMPLE_PRT("get pic size failed!\n");
    *size = {};
  }
}

// Fills picture sizes, input mode and processing parameters from the selected resolution. Input,
// processing and the computed pool request all read these fields, so it has to run before any of
// them.
int32_t sample_venc_init_param(Pipeline& p) {
  switch (venc_demo_resolution_sel) {
    case VENC_DEMO_720P:
      std::printf("resolution == 720P\n");
      p.pic[0] = p.pic[1] = PIC_720P;
      p.vi.vi_mode = SAMPLE_VI_MODE_2X1_720P;
      break;
    case VENC_DEMO_1080P:
      std::printf("resolution == 1080P\n");
      p.pic[0] = p.pic[1] = PIC_1080P;
      p.vi.vi_mode = SAMPLE_VI_MODE_2X1_1080P;
      break;
    case VENC_DEMO_4K:
      std::printf("resolution == 4KP\n");
      p.pic[0] = p.pic[1] = PIC_3840X2160;
      p.vi.vi_mode = SAMPLE_VI_MODE_2X1_4K;
      break;
    // A selection outside the enumeration gives the channels different sizes, 3840x2160 and
    // 720x480, over 1080P input; the named selections give both channels one size.
    default:
      p.pic[0] = PIC_3840X2160;
      p.pic[1] = PIC_D1_NTSC;
      p.vi.vi_mode = SAMPLE_VI_MODE_2X1_1080P;
      break;
  }
  p.vi.size_flag = 1;
  for (int i = 0; i < kChannels; ++i) {
    int32_t ret = sample_comm_sys_get_pic_size(p.pic[i], &p.pic_size[i]);
    if (ret != 0) {
      SAMPLE_PRT("sample_comm_sys_get_pic_size failed!\n");
      return ret;
    }
  }
  // The input size comes from the capture mode and not from the encoder pictures, which may differ
  // from it.
  get_vi_size_from_mode(p.vi.vi_mode, &p.vi_size);
  if (p.vi_size.width == 0 || p.vi_size.height == 0) {
    SAMPLE_PRT("call get_vi_size_from_mode failed! vi mode = %d\n", p.vi.vi_mode);
    return -1;
  }
  if (memset_s(&p.vpss, sizeof p.vpss, 0, sizeof p.vpss) != QV_EOK) {
    SAMPLE_PRT("vpss chn attr call memset_s error\n");
    return 0;
  }
  for (int i = 0; i < kChannels; ++i) {
    p.vpss.size[i] = p.pic_size[i];
    p.vpss.enable[i] = 1;
    p.vpss.compress[i] = QV_COMPRESS_MODE_NONE;
  }
  // The processing group is created with one maximum that has to cover the input and both outputs.
  // Width and height are maximised separately, so they may come from different pictures.
  p.vpss.max_width = std::max({p.vi_size.width, p.pic_size[0].width, p.pic_size[1].width});
  p.vpss.max_height = std::max({p.vi_size.height, p.pic_size[0].height, p.pic_size[1].height});
  p.vpss.pixel_format = kPixelFormat;
  return 0;
}

// Copies the request into the platform's configuration. Exactly 16 pools pass and 17 are refused,
// before the loop could index past the request's arrays.
int32_t sample_venc_sys_init(const venc_demo_vb_request& req) {
  if (req.pool_count > kMaxCommonPools) {
    SAMPLE_PRT("sample_venc_sys_init vb valid num(%d) too large than QV_VB_MAX_COMMON_POOLS(%d)!\n",
               req.pool_count, kMaxCommonPools);
    return -1;
  }
  qv_vb_cfg cfg{};
  cfg.max_pool_cnt = req.pool_count;
  for (uint32_t i = 0; i < req.pool_count; ++i) {
    cfg.comm_pool[i].blk_size = req.block_size[i];
    cfg.comm_pool[i].blk_cnt = req.block_count[i];
  }
  // Both request fillers leave supplement alone and Pipeline zeroes it, so the demonstrations take
  // the plain call.
  int32_t ret = req.supplement != 0 ? sample_comm_sys_init_with_vb_supplement(&cfg, req.supplement)
                                    : sample_comm_sys_init(&cfg);
  if (ret != 0) SAMPLE_PRT("sample_venc_sys_init failed!\n");
  return ret;
}

int32_t sample_venc_vi_init(const venc_demo_vi_config& vi) {
  vi_mode_layout layout{};
  int32_t ret = sample_common_vi_mode_to_param(vi.vi_mode, &layout);
  if (ret != 0) {
    SAMPLE_PRT("vi get param failed!\n");
    return ret;
  }
  ret = sample_common_vi_start_vi(vi.vi_mode, vi.size_flag, &layout);
  if (ret != 0) SAMPLE_PRT("start vi failed with 0x%x!\n", ret);
  // The demonstrations take every captured frame.
  qv_vi_chn_attr attr{};
  // Reading the attributes first keeps the channel's other settings when the two frame rates are
  // written back.
  wz_mpi_vi_get_chn_attr(0, &attr);
  attr.src_frame_rate = -1;
  attr.dst_frame_rate = -1;
  wz_mpi_vi_set_chn_attr(0, &attr);
  return ret;
}

// Rebuilds the layout from the mode, so nothing has to be kept from the start. The mode must be
// the one the input was started with.
int32_t sample_venc_vi_deinit(const venc_demo_vi_config& vi) {
  vi_mode_layout layout{};
  int32_t ret = sample_common_vi_mode_to_param(vi.vi_mode, &layout);
  if (ret != 0) {
    SAMPLE_PRT("vi get param failed!\n");
    return ret;
  }
  ret = sample_common_vi_stop(vi.vi_mode, &layout);
  if (ret != 0) SAMPLE_PRT("stop vi failed with 0x%x!\n", ret);
  return ret;
}

// Starts group 0 with the enabled channels. Attributes of disabled channels stay zero and the
// enable array passed alongside says which entries count.
int32_t sample_venc_vpss_init(const venc_demo_vpss_param& vpss) {
  qv_vpss_grp_attr grp{};
  grp.nr_en = 1;
  grp.max_width = vpss.max_width;
  grp.max_height = vpss.max_height;
  grp.pixel_format = vpss.pixel_format;
  grp.src_frame_rate = -1;
  grp.dst_frame_rate = -1;
  qv_vpss_chn_attr chn[SAMPLE_VPSS_CHN_NUM] = {};
  for (int i = 0; i < SAMPLE_VPSS_CHN_NUM; ++i) {
    if (!vpss.enable[i]) continue;
    chn[i].width = vpss.size[i].width;
    chn[i].height = vpss.size[i].height;
    chn[i].depth = 0;
    chn[i].video_format = 1;
    chn[i].pixel_format = vpss.pixel_format;
    chn[i].compress_mode = vpss.compress[i];
    chn[i].src_frame_rate = 60;
    chn[i].dst_frame_rate = 59;
  }
  int32_t ret = sample_common_vpss_start(0, vpss.enable, &grp, chn, SAMPLE_VPSS_CHN_NUM);
  if (ret != 0) SAMPLE_PRT("failed with %#x!\n", ret);
  return ret;
}

int32_t sample_venc_vpss_deinit(const venc_demo_vpss_param& vpss) {
  int32_t ret = sample_common_vpss_stop(0, vpss.enable, SAMPLE_VPSS_CHN_NUM);
  if (ret != 0) SAMPLE_PRT("failed with %#x!\n", ret);
  return ret;
}

// Prints its own message on failure, which is why bind_channel only unwinds and returns the code.
int32_t sample_venc_vpss_bind_venc(int32_t vpss_chn, int32_t venc_chn) {
  int32_t ret = sample_comm_vpss_bind_venc(0, vpss_chn, venc_chn);
  if (ret != 0) {
    SAMPLE_PRT(
        "call sample_comm_vpss_bind_venc vpss grp %d, vpss chn %d, venc chn %d, ret =  %#x!\n", 0,
        vpss_chn, venc_chn, ret);
  }
  return ret;
}

// Each channel is unbound before it is stopped, so processing no longer feeds an encoder that is
// going away. It touches both channels and therefore fits only when both were started and bound.
void sample_venc_unbind_stop_venc(const int32_t vpss_chn[kChannels],
                                  const int32_t venc_chn[kChannels]) {
  for (int i = 0; i < kChannels; ++i) {
    sample_comm_vpss_un_bind_venc(0, vpss_chn[i], venc_chn[i]);
    sample_comm_venc_stop(venc_chn[i]);
  }
}

int32_t sample_comm_venc_get_gop_default_attr(qv_venc_gop_attr* gop) {
  int32_t ret = sample_comm_venc_get_gop_attr(0, gop);
  if (ret != 0) SAMPLE_PRT("Venc get gop default attr for mode %d failed return %#x!\n", 0, ret);
  return ret;
}

// The GOP attributes are copied into each channel here, so they must be fetched first. Channel 0
// encodes H.265 and channel 1 H.264, both at constant bit rate.
void sample_venc_fill_chn_param(Pipeline& p) {
  static constexpr uint32_t kPayload[kChannels] = {QV_PT_H265, QV_PT_H264};
  for (int i = 0; i < kChannels; ++i) {
    p.chn[i] = {};
    p.chn[i].pic_size = p.pic[i];
    p.chn[i].profile = 0;
    p.chn[i].codec_word = 1;
    p.chn[i].gop_attr = p.gop;
    p.chn[i].payload = kPayload[i];
    p.chn[i].rc_mode = VENC_DEMO_RC_CBR;
  }
}

// Both settings are read, changed and written back, so fields not named here keep their current
// values. The channel must exist already, and the first failing call ends the sequence.
int32_t sample_venc_set_roi_attr(int32_t venc_chn) {
  qv_venc_roi_attr roi{};
  int32_t ret = wz_mpi_venc_get_roi_attr(venc_chn, 0, &roi);
  if (ret != 0) {
    SAMPLE_PRT("chn %d Get Roi Attr failed for %#x!\n", venc_chn, ret);
    return ret;
  }
  // Region 0 gets an absolute QP of 30 over a 256x256 square placed at 64,64, so it reaches to 320
  // in both directions.
  roi.index = 0;
  roi.enable = 1;
  roi.abs_qp = 1;
  roi.qp = 30;
  roi.rect = {64, 64, 256, 256};
  ret = wz_mpi_venc_set_roi_attr(venc_chn, &roi);
  if (ret != 0) {
    SAMPLE_PRT("chn %d Set Roi Attr failed for %#x!\n", venc_chn, ret);
    return ret;
  }
  qv_venc_roi_bg_frame_rate rate{};
  ret = wz_mpi_venc_get_roi_bg_frame_rate(venc_chn, &rate);
  if (ret != 0) {
    SAMPLE_PRT("chn %d Get Roi BgFrameRate failed for %#x!\n", venc_chn, ret);
    return ret;
  }
  // Outside the region, 15 frames are asked for out of every 30, half the rate.
  rate.src_frame_rate = 30;
  rate.dst_frame_rate = 15;
  ret = wz_mpi_venc_set_roi_bg_frame_rate(venc_chn, &rate);
  if (ret != 0) SAMPLE_PRT("chn %d Set Roi BgFrameRate failed for %#x!\n", venc_chn, ret);
  return ret;
}

// Switching on replaces the whole record, while switching off changes just the enable field and
// writes the other values back as they were read.
int32_t sample_venc_set_debreath_effect(int32_t venc_chn, bool enable) {
  qv_venc_debreath_effect effect{};
  int32_t ret = wz_mpi_venc_get_debreath_effect(venc_chn, &effect);
  if (ret != 0) {
    SAMPLE_PRT("Get debreath_effect failed for %#x!\n", ret);
    return ret;
  }
  if (enable) {
    effect = {1, 3, 20};
  } else {
    effect.enable = 0;
  }
  ret = wz_mpi_venc_set_debreath_effect(venc_chn, &effect);
  if (ret != 0) SAMPLE_PRT("Set debreath_effect failed for %#x!\n", ret);
  return ret;
}

int32_t sample_venc_set_intra_refresh(int32_t venc_chn) {
  qv_venc_intra_refresh refresh{};
  int32_t ret = wz_mpi_venc_get_intra_refresh(venc_chn, &refresh);
  if (ret != 0) {
    SAMPLE_PRT("Get Intra Refresh failed for %#x!\n", ret);
    return ret;
  }
  refresh = {1, 1, 10, 42};
  ret = wz_mpi_venc_set_intra_refresh(venc_chn, &refresh);
  if (ret != 0) SAMPLE_PRT("Set Intra Refresh failed for %#x!\n", ret);
  return ret;
}

// The rectangle is 1280x720 from the top left corner, so the channel's picture has to be at least
// that large.
int32_t sample_venc_set_mjpeg_roi(int32_t venc_chn) {
  qv_venc_jpeg_roi_attr roi{};
  int32_t ret = wz_mpi_venc_get_jpeg_roi_attr(venc_chn, 0, &roi);
  if (ret != 0) {
    SAMPLE_PRT("Get roi_param failed for %#x!\n", ret);
    return ret;
  }
  roi = {0, 1, 0, {0, 0, 1280, 720}};
  ret = wz_mpi_venc_set_jpeg_roi_attr(venc_chn, &roi);
  if (ret != 0) SAMPLE_PRT("Set roi_param failed for %#x!\n", ret);
  return ret;
}

}  // namespace

// Starting from 'e' means standard input is not touched once the exit flag is set. A typed 'e'
// returns the same value, so callers treat it as giving up too.
int sample_venc_read_char() {
  int c = 'e';
  if (venc_demo_exit_flag != 1) c = std::getchar();
  // The flag is tested again because a signal can set it while getchar is waiting.
  if (venc_demo_exit_flag == 1 || c == EOF) {
    std::printf("\033[0;31mprogram termination abnormally!\033[0;39m\n");
    return 'e';
  }
  return c;
}

// Accepts one valid letter followed directly by a newline and repeats the prompt for anything
// else. The mode is written only when 0 is returned, so a caller's default survives giving up.
int32_t get_rc_mode(venc_demo_rc_mode* mode) {
  // Bit n stands for the letter 'a' + n: 'v' is 21 places after 'a', and bit 21 is set.
  constexpr uint32_t kValidLetters = 0xA10025;  // a, c, f, q, v, x
  for (;;) {
    std::printf("please input choose rc mode!\n\t c) cbr.\n\t v) vbr.\n\t f) fix_qp\n");
    int c = sample_venc_read_char();
    if (c == 'e') return -1;
    // The range test comes first because it keeps the shift within 0 to 25; a character below 'a'
    // would give a negative shift count.
    bool valid = c >= 'a' && c <= 'z' && (kValidLetters >> (c - 'a') & 1u);
    if (valid) {
      int next = sample_venc_read_char();
      if (next == 'e') return -1;
      if (next == '\n') {
        switch (c) {
          case 'a':
            *mode = VENC_DEMO_RC_AVBR;
            break;
          case 'c':
            *mode = VENC_DEMO_RC_CBR;
            break;
          case 'f':
            *mode = VENC_DEMO_RC_FIXQP;
            break;
          case 'q':
            *mode = VENC_DEMO_RC_QVBR;
            break;
          case 'v':
            *mode = VENC_DEMO_RC_VBR;
            break;
          // The mask has let through six letters and five are handled above, so this can only be
          // 'x'.
          default:
            *mode = VENC_DEMO_RC_CVBR;
            break;
        }
        return 0;
      }
      // Moves on to the character just read so that the clean-up below starts at the right place.
      // For "cb" it continues from 'b' and discards up to the newline.
      c = next;
    }
    std::printf("invalid input! please try again.\n");
    // Drops the rest of the rejected line so that its characters are not taken as new answers. An
    // empty line arrives here as the newline itself and skips the loop.
    while (c != '\n') {
      c = sample_venc_read_char();
      if (c == 'e') return -1;
    }
  }
}

namespace {

// Flushes first because the prompt could otherwise stay in a buffer while the read blocks. End of
// input, or the exit flag set during the first read, ends the wait without a second one.
void wait_for_enter_twice() {
  std::printf("please press twice ENTER to exit this sample\n");
  std::fflush(stdout);
  if (std::getchar() == EOF) return;
  if (venc_demo_exit_flag != 1) std::getchar();
}

// Demonstrations 0 and 2 stream until SIGINT or SIGTERM arrives.
void sleep_until_exit_flag() {
  while (venc_demo_exit_flag != 1) sleep(5);
}

// Pools, the media system, input, processing and the input-to-processing bind.
int32_t start_common(Pipeline& p, bool default_pools, bool with_audio) {
  // The order differs by pool kind: fixed pools need no sizes, so parameters can follow the system
  // start, whereas a computed request reads vi_size and vpss and needs them filled beforehand.
  if (default_pools) {
    sample_venc_fill_default_vb_request(&p.vb);
  } else {
    int32_t ret = sample_venc_init_param(p);
    if (ret != 0) return ret;
    sample_venc_fill_vb_request(p.vi_size, p.vpss, &p.vb);
  }
  int32_t ret = sample_venc_sys_init(p.vb);
  if (ret != 0) {
    SAMPLE_PRT("Init SYS err for %#x!\n", ret);
    return ret;
  }
  if (with_audio) {
    // Its result is not the demonstration's: video streams whether or not audio came up.
    audio_init();
    p.audio = true;
  }
  if (default_pools) {
    ret = sample_venc_init_param(p);
    if (ret != 0) return ret;
  }
  return 0;
}

// Serves both a failed start and the last part of a normal stop. It goes from the encoders down
// through processing and input to the system, which is shut last because the pools belong to it.
// Results are ignored so that one failing step does not keep the later ones from running.
void unwind(Pipeline& p) {
  // Channels run from the last started to the first. After a normal stop started is already 0 and
  // this loop does nothing.
  for (int i = p.started - 1; i >= 0; --i) {
    if (p.bound[i]) sample_comm_vpss_un_bind_venc(0, p.vpss_chn[i], p.venc_chn[i]);
    sample_comm_venc_stop(p.venc_chn[i]);
  }
  sample_comm_vi_un_bind_vpss(0, 0, 0, 0);
  sample_venc_vpss_deinit(p.vpss);
  sample_venc_vi_deinit(p.vi);
  if (p.audio) {
    sample_audio_ai_aenc_stop();
    audio_uninit();
    p.audio = false;
  }
  sample_comm_sys_exit();
}

// Input, processing and their bind; failures unwind what was built.
int32_t start_video(Pipeline& p) {
  // From here on a failing helper has already called unwind, so its caller must return the code at
  // once and not unwind again.
  int32_t ret = sample_venc_vi_init(p.vi);
  if (ret != 0) {
    SAMPLE_PRT("Init VI err for %#x!\n", ret);
    unwind(p);
    return ret;
  }
  ret = sample_venc_vpss_init(p.vpss);
  if (ret != 0) {
    SAMPLE_PRT("Init VPSS err for %#x!\n", ret);
    unwind(p);
    return ret;
  }
  ret = sample_comm_vi_bind_vpss(0, 0, 0, 0);
  if (ret != 0) {
    SAMPLE_PRT("VI Bind VPSS err for %#x!\n", ret);
    unwind(p);
    return ret;
  }
  return 0;
}

// The caller's func name goes into the log line, since several demonstrations share this helper.
int32_t start_channel(Pipeline& p, int i, const char* func) {
  int32_t ret = sample_comm_venc_start(p.venc_chn[i], &p.chn[i]);
  if (ret != 0) {
    SAMPLE_PRT_AS(func, "Venc Start failed for %#x!\n", ret);
    unwind(p);
    return ret;
  }
  // Counted only after success, so when channel 1 fails to start, unwind stops channel 0 and
  // leaves channel 1 alone.
  p.started = i + 1;
  return 0;
}

// The channel must have been started before: unwind looks at the bound flag only for channels
// below started.
int32_t bind_channel(Pipeline& p, int i) {
  int32_t ret = sample_venc_vpss_bind_venc(p.vpss_chn[i], p.venc_chn[i]);
  if (ret != 0) {
    unwind(p);
    return ret;
  }
  p.bound[i] = true;
  return 0;
}

int32_t start_stream(Pipeline& p, int count, const char* func) {
  int32_t ret = sample_comm_venc_start_get_stream(p.venc_chn, count);
  if (ret != 0) {
    SAMPLE_PRT_AS(func, "Start Venc failed!\n");
    unwind(p);
    return ret;
  }
  return 0;
}

// After the wait: the stream thread, the channels, then everything below them.
int32_t stop_bound(Pipeline& p, int count) {
  // The stream thread reads from the encoders, so it ends before they are stopped.
  sample_comm_venc_stop_get_stream(count);
  // Two started channels use the paired stop; a single-channel run has started == 1 and stops
  // channel 0 only.
  if (p.started == kChannels) {
    sample_venc_unbind_stop_venc(p.vpss_chn, p.venc_chn);
  } else {
    sample_comm_vpss_un_bind_venc(0, p.vpss_chn[0], p.venc_chn[0]);
    sample_comm_venc_stop(p.venc_chn[0]);
  }
  // Without this reset unwind would unbind and stop the same channels a second time.
  p.started = 0;
  unwind(p);
  return 0;
}

// Both ways ask for GOP mode 0; by_default merely selects the variant that logs for itself, and
// with_line decides whether the other one is logged here.
int32_t get_gop(Pipeline& p, bool by_default, bool with_line) {
  int32_t ret = by_default ? sample_comm_venc_get_gop_default_attr(&p.gop)
                           : sample_comm_venc_get_gop_attr(0, &p.gop);
  if (ret != 0) {
    // The default-attribute call prints its own line.
    if (with_line && !by_default) SAMPLE_PRT("Venc Get GopAttr for %#x!\n", ret);
    unwind(p);
  }
  return ret;
}

// Demonstrations 0 and 2: one H.265 channel bound to processing channel 0, streaming until the
// exit flag is set.
int32_t run_single_channel(bool with_audio, const char* func, bool intra_refresh) {
  // The pipeline has room for two channels but only index 0 is started, which later sends
  // stop_bound down its one-channel path.
  Pipeline p;
  int32_t ret = start_common(p, true, with_audio);
  if (ret != 0) return ret;
  if ((ret = start_video(p)) != 0) return ret;
  // The intra refresh flag doubles as the choice of the self-logging GOP call.
  if ((ret = get_gop(p, intra_refresh, true)) != 0) return ret;
  sample_venc_fill_chn_param(p);
  if ((ret = start_channel(p, 0, func)) != 0) return ret;
  if (intra_refresh) {
    if ((ret = bind_channel(p, 0)) != 0) return ret;
    // Refresh is set on a channel that already exists, before the stream thread begins reading it.
    // The setter does not unwind, so that happens here.
    if ((ret = sample_venc_set_intra_refresh(p.venc_chn[0])) != 0) {
      unwind(p);
      return ret;
    }
  } else {
    ret = sample_comm_vpss_bind_venc(0, p.vpss_chn[0], p.venc_chn[0]);
    if (ret != 0) {
      SAMPLE_PRT_AS(func, "sample_comm_vpss_bind_venc failed for %#x!\n", ret);
      unwind(p);
      return ret;
    }
    p.bound[0] = true;
  }
  if ((ret = start_stream(p, 1, func)) != 0) return ret;
  if (!intra_refresh) std::printf("sample_venc_normal_start_encode\n");
  // The process may now sleep for a long time, so buffered output is pushed out first.
  std::fflush(stdout);
  // The flag is polled, so the stop begins at the latest when the current five-second sleep ends.
  sleep_until_exit_flag();
  return stop_bound(p, 1);
}

// Demonstrations 3, 4 and 5: two channels, each started, bound and given its feature in turn.
using Feature = int32_t (*)(int32_t venc_chn, int index);

// Channel 0 is completely set up before channel 1 starts, so a failure on channel 1 unwinds a
// started and bound channel 0 too.
int32_t run_two_bound_channels(Pipeline& p, const char* func, Feature feature) {
  for (int i = 0; i < kChannels; ++i) {
    int32_t ret = start_channel(p, i, func);
    if (ret != 0) return ret;
    if ((ret = bind_channel(p, i)) != 0) return ret;
    // A feature only reports its error and leaves the unwinding to this loop, unlike start_channel
    // and bind_channel. A null feature is skipped.
    if (feature != nullptr && (ret = feature(p.venc_chn[i], i)) != 0) {
      unwind(p);
      return ret;
    }
  }
  int32_t ret = start_stream(p, kChannels, func);
  if (ret != 0) return ret;
  wait_for_enter_twice();
  return stop_bound(p, 1);
}

// Demonstrations 5 and 6: MJPEG channels at 3840x2160 and 720x480 with the user's rate control.
void fill_mjpeg_params(venc_demo_chn_param chn[kChannels], const qv_venc_gop_attr& gop, bool chosen,
                       venc_demo_rc_mode mode) {
  static constexpr sample_pic_size kSizes[kChannels] = {PIC_3840X2160, PIC_D1_NTSC};
  for (int i = 0; i < kChannels; ++i) {
    // Both records are cleared before the choice is tested, so giving up leaves zeros and not the
    // values of an earlier call.
    chn[i] = {};
    if (!chosen) continue;
    chn[i].pic_size = kSizes[i];
    chn[i].payload = QV_PT_MJPEG;
    chn[i].rc_mode = mode;
    chn[i].gop_attr = gop;
  }
}

// Demonstrations 1 and 6: no binding; the feeder thread takes frames from processing.
int32_t stop_fed(Pipeline& p, int32_t (*stop_feeder)()) {
  // The feeder goes first because it takes frames from processing and hands them to the encoders;
  // both must still exist while it runs. No channel was bound, so no unbind is needed.
  stop_feeder();
  sample_comm_venc_stop_get_stream(kChannels);
  sample_comm_venc_stop(p.venc_chn[0]);
  sample_comm_venc_stop(p.venc_chn[1]);
  p.started = 0;
  unwind(p);
  return 0;
}

}  // namespace

bool sample_venc_choose_mjpeg_params(venc_demo_chn_param chn[kChannels],
                                     const qv_venc_gop_attr& gop) {
  venc_demo_rc_mode mode = VENC_DEMO_RC_CBR;
  // The answer is read before anything uses it: as arguments of one call the two would be
  // evaluated in an unspecified order.
  const bool chosen = get_rc_mode(&mode) == 0;
  fill_mjpeg_params(chn, gop, chosen, mode);
  // The payload is set only when a mode was chosen, so it tells the caller whether the user
  // answered.
  return chn[0].payload == QV_PT_MJPEG;
}

extern "C" {

int32_t sample_venc_normal(void) {
  return run_single_channel(true, "sample_venc_normal_start_encode", false);
}

int32_t sample_venc_intra_refresh(void) {
  return run_single_channel(false, "sample_venc_intra_refresh_start_encode", true);
}

int32_t sample_venc_qpmap(void) {
  const char* func = "sample_venc_qpmap_start_encode";
  Pipeline p;
  int32_t ret = start_common(p, false, false);
  if (ret != 0) return ret;
  if ((ret = start_video(p)) != 0) return ret;
  if ((ret = get_gop(p, false, true)) != 0) return ret;
  sample_venc_fill_chn_param(p);
  // Both encoders are running before the feeder starts, since it is given the two channels
  // together.
  for (int i = 0; i < kChannels; ++i) {
    if ((ret = start_channel(p, i, func)) != 0) return ret;
  }
  // This takes the place of a bind: frames reach the encoders through the feeder, which also gets
  // each channel's picture size.
  ret = sample_comm_venc_qpmap_send_frame(0, p.vpss_chn, p.venc_chn, kChannels, p.pic_size);
  if (ret != 0) {
    SAMPLE_PRT_AS(func, "sample_comm_venc_qpmap_send_frame failed for %#x!\n", ret);
    unwind(p);
    return ret;
  }
  if ((ret = start_stream(p, kChannels, func)) != 0) return ret;
  wait_for_enter_twice();
  return stop_fed(p, sample_comm_venc_stop_send_qpmap_frame);
}

int32_t sample_venc_roi_bg(void) {
  Pipeline p;
  int32_t ret = start_common(p, false, false);
  if (ret != 0) return ret;
  if ((ret = start_video(p)) != 0) return ret;
  if ((ret = get_gop(p, true, false)) != 0) return ret;
  sample_venc_fill_chn_param(p);
  // The lambda captures nothing and so converts to the plain function pointer that Feature is.
  return run_two_bound_channels(p, "sample_venc_roi_bg_start_encode",
                                [](int32_t chn, int) { return sample_venc_set_roi_attr(chn); });
}

int32_t sample_venc_debreath_effect(void) {
  Pipeline p;
  int32_t ret = start_common(p, false, false);
  if (ret != 0) return ret;
  if ((ret = start_video(p)) != 0) return ret;
  if ((ret = get_gop(p, true, false)) != 0) return ret;
  sample_venc_fill_chn_param(p);
  // The effect is switched on for channel 0 and explicitly off for channel 1.
  return run_two_bound_channels(
      p, "sample_venc_debreath_effect_start_encode",
      [](int32_t chn, int i) { return sample_venc_set_debreath_effect(chn, i == 0); });
}

int32_t sample_venc_mjpeg_roi_set(void) {
  Pipeline p;
  int32_t ret = start_common(p, false, false);
  if (ret != 0) return ret;
  if ((ret = start_video(p)) != 0) return ret;
  if ((ret = sample_comm_venc_get_gop_attr(0, &p.gop)) != 0) {
    unwind(p);
    return ret;
  }
  // The GOP attributes are fetched before this because the chosen parameters include a copy of
  // them.
  sample_venc_choose_mjpeg_params(p.chn, p.gop);
  // Only channel 0 gets the region: its 1280x720 rectangle fits a 3840x2160 picture but not the
  // 720x480 of channel 1, which reports success unchanged.
  return run_two_bound_channels(
      p, "sample_venc_mjpeg_roi_set_start_encode",
      [](int32_t chn, int i) { return i == 0 ? sample_venc_set_mjpeg_roi(chn) : 0; });
}

int32_t sample_venc_mjpeg_roimap(void) {
  const char* func = "sample_venc_mjpeg_roimap_start_encode";
  Pipeline p;
  int32_t ret = start_common(p, false, false);
  if (ret != 0) return ret;
  if ((ret = start_video(p)) != 0) return ret;
  if ((ret = get_gop(p, false, true)) != 0) return ret;
  sample_venc_choose_mjpeg_params(p.chn, p.gop);
  for (int i = 0; i < kChannels; ++i) {
    if ((ret = start_channel(p, i, func)) != 0) return ret;
  }
  // Both channels use a 160x160 rectangle at the origin, which fits even the 720x480 picture.
  const qv_venc_jpeg_roi_attr roi[kChannels] = {{0, 1, 0, {0, 0, 160, 160}},
                                                {0, 1, 0, {0, 0, 160, 160}}};
  // Sizes are looked up from the MJPEG parameters because p.pic_size follows the selected
  // resolution, while these channels have fixed sizes of their own.
  qv_size sizes[kChannels];
  for (int i = 0; i < kChannels; ++i)
    sample_comm_sys_get_pic_size(static_cast<sample_pic_size>(p.chn[i].pic_size), &sizes[i]);
  ret = sample_comm_venc_send_roimap_frame(0, p.vpss_chn, p.venc_chn, kChannels, sizes, roi);
  if (ret != 0) {
    SAMPLE_PRT_AS(func, "sample_comm_venc_qpmap_send_frame failed for %#x!\n", ret);
    unwind(p);
    return ret;
  }
  if ((ret = start_stream(p, kChannels, func)) != 0) return ret;
  wait_for_enter_twice();
  return stop_fed(p, sample_comm_venc_stop_send_roimap_frame);
}

}  // extern "C"

// How far above the receiver port each demonstration's own ports reach: channel i streams to
// port + 2i, and demonstration 0 sends its sound to port + 1.
constexpr long kPortsAbove[] = {1, 2, 0, 2, 2, 2, 2};

// Writes port only when everything is accepted, so a refused argument leaves the caller's value as
// it was.
bool sample_venc_parse_receiver(long index, const char* ip, const char* port_text, int* port) {
  in_addr parsed;
  // inet_pton wants all four decimal parts, so a short form such as 10.1 is refused along with
  // host names.
  if (inet_pton(AF_INET, ip, &parsed) != 1) {
    std::printf("the receiver address %s is not a dotted IPv4 address!\n", ip);
    return false;
  }
  char* end = nullptr;
  long value = std::strtol(port_text, &end, 10);
  // An index of no demonstration is refused later, with its own line.
  const bool known = index >= 0 && index < static_cast<long>(std::size(kPortsAbove));
  // Demonstration 1 reaches two ports higher, so its limit is 65535 - 2 = 65533, and channel 1
  // then sends to 65535.
  const long max_port = 65535 - (known ? kPortsAbove[index] : 0);
  // The first test catches text without digits and the second trailing characters, as in 80x. A
  // number too large for long is clamped by strtol and then fails the range test.
  if (end == port_text || *end != '\0' || value < 1 || value > max_port) {
    std::printf("the receiver port %s is not in 1..%ld!\n", port_text, max_port);
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}
