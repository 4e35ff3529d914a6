// Video input set-up by VI mode: how many ports and channels, at which size, with or without a
// minor channel.
#include <array>
#include <cstdio>
#include <optional>

#include "sample/common/sample_comm.h"

namespace {

// Video input is brought up and taken down from one table that maps a mode number to its layout,
// capture size, picture size and work mode. Starting resolves the size once, then configures and
// enables the devices, then the channels, each followed by its minor channel where the layout asks
// for one. Stopping goes the other way, channels before devices. No state is kept between calls,
// so the caller passes the layout in and must give the stop call the same one it started with.
struct ViMode {
  bool valid;
  vi_mode_layout layout;
  qv_size size;
  sample_pic_size pic_size;
  uint32_t intf_word;  // the port's work mode
};

constexpr vi_mode_layout kLayout16D1{4, 1, 16, 1, 0, 0, 960, 576};
constexpr vi_mode_layout kLayout1x4{4, 1, 4, 4, 1, 1, 720, 480};
constexpr vi_mode_layout kLayout2x2Small{2, 1, 4, 2, 1, 1, 720, 480};
constexpr vi_mode_layout kLayout16x720{4, 1, 16, 1, 1, 0, 1280, 720};
constexpr vi_mode_layout kLayout1x2{1, 1, 2, 2, 1, 1, 1280, 720};
// Shared by three modes that differ only in capture size, so a change here reaches all of them.
constexpr vi_mode_layout kLayout2x1{2, 2, 2, 8, 1, 1, 1280, 720};
constexpr vi_mode_layout kLayout2x2{2, 1, 4, 2, 1, 1, 1280, 720};
constexpr vi_mode_layout kLayout1x8{8, 1, 8, 4, 1, 1, 1280, 720};

// Fills mode numbers that have no set-up. Its other values are never used, because the lookup
// refuses the row by its valid flag.
constexpr ViMode kInvalid{false, {}, {}, PIC_3840X2160, 0};

// The position in the table is the mode number, so rows must not be moved or removed. Numbers 9 to
// 11 are the refused ones, which keeps the last row at 12.
constexpr std::array<ViMode, 13> kViModes = {{
    {true, kLayout16D1, {960, 576}, PIC_960H, 2},
    {true, kLayout1x4, {1280, 720}, PIC_720P, 0},
    {true, kLayout2x2Small, {1280, 720}, PIC_720P, 1},
    {true, kLayout16x720, {1280, 720}, PIC_720P, 2},
    {true, kLayout1x2, {1920, 1080}, PIC_1080P, 1},
    {true, kLayout2x1, {1920, 1080}, PIC_1080P, 0},
    {true, kLayout2x1, {1280, 720}, PIC_720P, 0},
    // The picture-size lookup does not list this mode and answers its default, which is right.
    {true, kLayout2x1, {3840, 2160}, PIC_3840X2160, 0},
    {true, kLayout2x2, {1920, 1080}, PIC_1080P, 1},
    kInvalid,
    kInvalid,
    kInvalid,
    {true, kLayout1x8, {3840, 2160}, PIC_3840X2160, 0},
}};

// Unsigned, so that a negative mode is refused rather than used.
std::optional<ViMode> vi_mode(int32_t mode) {
  const auto index = static_cast<uint32_t>(mode);
  // As unsigned, -1 becomes 4294967295 and fails the same range test as 13 does. The range test
  // must come first, since the second one indexes the table.
  if (index >= kViModes.size() || !kViModes[index].valid) return std::nullopt;
  return kViModes[index];
}

constexpr uint32_t kCompMaskHigh = 0xFF000;
constexpr uint32_t kCompMaskLow = 0xFF0;

// Common end of the layout getters: refuses a null target and otherwise overwrites the whole
// structure.
int32_t set_layout(vi_mode_layout* layout, const vi_mode_layout& value) {
  if (layout == nullptr) return -1;
  *layout = value;
  return 0;
}

}  // namespace

extern "C" {

// A constant template: the start code copies it and changes the copy, so one device's settings
// never leak into the next. The channel template below is used the same way.
const qv_vi_dev_attr g_sample_vi_dev_attr = {1, 0, {kCompMaskHigh, kCompMaskLow}, 0, 0, {}};

const qv_vi_chn_attr g_sample_vi_chn_attr = {
    {0, 0, 1920, 1080}, {1920, 1080}, 0, 1, QV_PIXEL_FORMAT_YUV_420, 0, 0, 0, -1, -1};

// Any non-zero minor selects the 1280x720 layout, zero the 960x576 one.
int32_t sample_common_vi_set_param_4x4(vi_mode_layout* layout, int32_t minor) {
  return set_layout(layout, minor != 0 ? kLayout16x720 : kLayout16D1);
}

int32_t sample_common_vi_set_param_1x4(vi_mode_layout* layout) {
  return set_layout(layout, kLayout1x4);
}

int32_t sample_common_vi_set_param_2x2(vi_mode_layout* layout, int32_t selector) {
  // Only the value 2 selects the small layout with 720x480; every other selector, 0 included, gets
  // the one with 1280x720.
  return set_layout(layout, selector == 2 ? kLayout2x2Small : kLayout2x2);
}

int32_t sample_common_vi_set_param_1x2(vi_mode_layout* layout) {
  return set_layout(layout, kLayout1x2);
}

int32_t sample_common_vi_set_param_2x1(vi_mode_layout* layout) {
  return set_layout(layout, kLayout2x1);
}

int32_t sample_common_vi_set_param_1x8(vi_mode_layout* layout) {
  return set_layout(layout, kLayout1x8);
}

int32_t sample_common_vi_mode_to_param(int32_t vi_mode, vi_mode_layout* layout) {
  // The leading colons are needed because the parameter has the same name as the lookup function
  // and hides it.
  const auto mode = ::vi_mode(vi_mode);
  if (!mode) {
    SAMPLE_PRT("vi_mode invalid !\n");
    return -1;
  }
  return set_layout(layout, mode->layout);
}

int32_t sample_common_vi_mode_to_size(int32_t vi_mode, int32_t flag, qv_rect* capture_rect,
                                      qv_size* dest_size) {
  const auto mode = ::vi_mode(vi_mode);
  if (!mode) {
    SAMPLE_PRT("vi mode invalid!\n");
    return -1;
  }
  if (capture_rect == nullptr || dest_size == nullptr) return -1;
  // A copy, so that the height change below does not concern the table, which is constant.
  qv_size size = mode->size;
  // The flag matters in this one mode only, where it sets the height to 480 and keeps the width;
  // elsewhere it is ignored.
  if (vi_mode == SAMPLE_VI_MODE_16_D1 && flag != 0) size.height = 480;
  *capture_rect = {0, 0, size.width, size.height};
  *dest_size = size;
  return 0;
}

int32_t sample_common_vi_get_size_by_mode(int32_t vi_mode, sample_pic_size* pic_size) {
  if (pic_size == nullptr) return -1;
  // A refused mode is not an error here: the caller gets the largest size and a result of 0,
  // unlike the other lookups, which return -1.
  const auto mode = ::vi_mode(vi_mode);
  *pic_size = mode ? mode->pic_size : PIC_3840X2160;
  return 0;
}

int32_t sample_common_vi_start_dev(qv_vi_dev dev, int32_t vi_mode) {
  const auto mode = ::vi_mode(vi_mode);
  if (!mode) {
    SAMPLE_PRT("vi mode invalid!\n");
    return -1;
  }
  qv_vi_dev_attr attr = g_sample_vi_dev_attr;
  attr.intf_mode = 1;
  attr.work_mode = mode->intf_word;
  attr.comp_mask[0] = kCompMaskHigh;
  attr.comp_mask[1] = kCompMaskLow;
  attr.data_seq = 0;

  qv_vi_mod_param param{};
  // Read before the device is disabled, so a failure here returns with the device still as it was.
  qv_err_code ret = wz_mpi_vi_get_mod_param(&param);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vi_get_mod_param failed 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  // The device is taken down before the module parameters and its attributes are set, and is
  // enabled only after both. The results of this call and of the parameter write are not checked.
  wz_mpi_vi_disable_dev(dev);
  // Only this word changes; the rest of the record goes back as it was read.
  param.word[8] = 0;
  wz_mpi_vi_set_mod_param(&param);
  ret = wz_mpi_vi_set_dev_attr(dev, &attr);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vi_set_dev_attr failed 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  ret = wz_mpi_vi_enable_dev(dev);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vi_enable_dev failed 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  return 0;
}

// Brings up one channel and, if the layout asks for it, the minor channel numbered right after it.
// Attributes are set before the channel is enabled, and the first failing call ends the work with
// its error code.
int32_t sample_common_vi_start_chn(qv_vi_chn chn, const qv_rect* capture_rect,
                                   const qv_size* dest_size, const vi_mode_layout* layout) {
  if (capture_rect == nullptr || dest_size == nullptr || layout == nullptr) return -1;
  qv_vi_chn_attr attr = g_sample_vi_chn_attr;
  attr.capture_rect = *capture_rect;
  attr.dest_size = *dest_size;
  attr.scan_mode = layout->scan_mode;
  attr.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  attr.flip = 0;
  attr.src_frame_rate = -1;
  attr.dst_frame_rate = -1;
  qv_err_code ret = wz_mpi_vi_set_chn_attr(chn, &attr);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vi_set_chn_attr failed 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  ret = wz_mpi_vi_enable_chn(chn);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vi_enable_chn failed 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  // Only the exact value 1 asks for a minor channel; the stop code uses the same test, so the two
  // must change together.
  if (layout->minor_en != 1) return 0;
  // Reuses the main channel's attributes and replaces the destination size alone, so the minor
  // channel has the same capture rectangle and scan mode.
  attr.dest_size = {layout->minor_width, layout->minor_height};
  ret = wz_mpi_vi_set_minor_chn_attr(chn + 1, &attr);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vi_set_minor_chn_attr failed 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  ret = wz_mpi_vi_enable_chn(chn + 1);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vi_enable_chn failed 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  return 0;
}

int32_t sample_common_vi_start_vi(int32_t vi_mode, int32_t flag, const vi_mode_layout* layout) {
  if (layout == nullptr) return -1;
  qv_rect rect{};
  qv_size size{};
  // The size is worked out once, before any hardware call, so an invalid mode is refused without
  // touching a device. Every channel gets the same rectangle and size.
  int32_t ret = sample_common_vi_mode_to_size(vi_mode, flag, &rect, &size);
  if (ret != 0) {
    SAMPLE_PRT("vi get size failed!\n");
    return ret;
  }
  for (uint32_t i = 0; i < layout->dev_num; ++i) {
    // The step spreads the numbers: two devices with step 2 are 0 and 2, and four channels with
    // step 4 are 0, 4, 8 and 12, with their minors at 1, 5, 9 and 13.
    ret = sample_common_vi_start_dev(static_cast<qv_vi_dev>(i * layout->dev_step), vi_mode);
    if (ret != 0) {
      SAMPLE_PRT("sample_common_vi_start_dev failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  for (uint32_t i = 0; i < layout->chn_num; ++i) {
    ret = sample_common_vi_start_chn(static_cast<qv_vi_chn>(i * layout->chn_step), &rect, &size,
                                     layout);
    if (ret != 0) {
      SAMPLE_PRT("sample_common_vi_start_chn failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

int32_t sample_common_vi_stop(int32_t /*vi_mode*/, const vi_mode_layout* layout) {
  if (layout == nullptr) return -1;
  for (uint32_t i = 0; i < layout->chn_num; ++i) {
    const auto chn = static_cast<qv_vi_chn>(i * layout->chn_step);
    // Only layouts with minor channels started one beside each channel.
    qv_err_code ret = layout->minor_en == 1 ? wz_mpi_vi_disable_chn(chn + 1) : 0;
    // The main channel is disabled only if its minor went down without error; the first failure
    // ends the whole stop with its code.
    if (ret == 0) ret = wz_mpi_vi_disable_chn(chn);
    if (ret != 0) {
      SAMPLE_PRT("wz_mpi_vi_disable_chn failed!\n");
      return ret;
    }
  }
  for (uint32_t i = 0; i < layout->dev_num; ++i) {
    const qv_err_code ret = wz_mpi_vi_disable_dev(static_cast<qv_vi_dev>(i * layout->dev_step));
    if (ret != 0) {
      SAMPLE_PRT("wz_mpi_vi_disable_dev failed!\n");
      return ret;
    }
  }
  return 0;
}

int32_t sample_common_vi_set_mask(qv_vi_dev dev, qv_vi_dev_attr* dev_attr) {
  if (dev_attr == nullptr) return -1;
  switch (dev_attr->intf_mode) {
    case 0:
      // Odd devices take the high mask and even ones the low mask. The second mask entry is left
      // as the caller had it.
      dev_attr->comp_mask[0] = (dev % 2 != 0) ? kCompMaskHigh : kCompMaskLow;
      dev_attr->data_seq = 2;
      break;
    case 1:
      dev_attr->comp_mask[0] = kCompMaskHigh;
      dev_attr->comp_mask[1] = kCompMaskLow;
      dev_attr->data_seq = 0;
      break;
    case 3:
      dev_attr->comp_mask[0] = kCompMaskLow;
      dev_attr->comp_mask[1] = kCompMaskHigh;
      dev_attr->data_seq = 1;
      break;
    default:
      // Other interface modes leave the attributes untouched and still report success.
      break;
  }
  return 0;
}

// There is nothing to set up in this step or the next one, so both simply report success.
int32_t sample_common_vi_start_ad(void) { return 0; }

int32_t sample_common_vi_set_chn_bind(void) { return 0; }

}  // extern "C"
