// The sample layer's regions and the loading of BMP files into their bitmaps and canvases.
#include "sample/common/sample_comm_region.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "sample/common/sample_comm.h"

namespace {

// The pixel buffers come from calloc, and region_mst_load_bmp hands one out as a raw pointer, so
// they must be released with free and not with delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

constexpr uint32_t kOverlaySide = 200;
constexpr uint32_t kOverlayCanvasNum = 2;
constexpr uint32_t kOverlayExBg = 255;
constexpr uint32_t kArgb1555White = 0xFFFF;
constexpr uint32_t kOverlayAlpha = 128;
constexpr uint32_t kCoverColor = 255;
constexpr uint32_t kLineColor = 255;
constexpr uint32_t kLineThickKinds = 7;

uint32_t u32(int64_t v) { return static_cast<uint32_t>(v); }
int32_t s32(int64_t v) { return static_cast<int32_t>(v); }

// A media call's result as the sample layer reports it: 0, or its failure line and -1.
int32_t reported(const char* func, int line, const char* call, qv_err_code ret) {
  if (ret == QV_SUCCESS) return 0;
  std::printf("[%s]-%d: %s failed with %#x!\n", func, line, call, static_cast<unsigned>(ret));
  return -1;
}

// The call is an argument and so runs exactly once, while the failure line carries the name and
// line of the function using the macro.
#define SAMPLE_RGN_CALL(name, call) reported(__func__, __LINE__, name, call)

// Accepts 1 up to the maximum. func is the public function's name, so the message points at the
// caller and not at this check.
bool count_fits(const char* func, int32_t handle_num) {
  if (handle_num <= 0 || handle_num > SAMPLE_REGION_MAX_HANDLE_NUM) {
    SAMPLE_PRT_AS(func, "handle_num is illegal %d!\n", handle_num);
    return false;
  }
  return true;
}

// QV_RGN_BUTT itself passes; sample_comm_region_create then returns 0 for it without creating
// anything.
bool type_fits(const char* func, uint32_t type) {
  if (type > QV_RGN_BUTT) {
    SAMPLE_PRT_AS(func, "type is illegal %d!\n", static_cast<int>(type));
    return false;
  }
  return true;
}

// A group's handles are consecutive numbers from the type's lowest handle, so a type and a count
// are enough to find them again for attaching, detaching and destroying.
qv_rgn_handle handle_at(uint32_t type, int32_t k) {
  return static_cast<qv_rgn_handle>(sample_comm_region_get_min_handle(type) + k);
}

int32_t create_one(qv_rgn_handle handle, const qv_rgn_attr& attr) {
  return SAMPLE_RGN_CALL("wz_mpi_rgn_create", wz_mpi_rgn_create(handle, &attr));
}

// Creates every handle of the type's group with only the type word set.
int32_t create_plain_group(int32_t handle_num, uint32_t type) {
  qv_rgn_attr attr{};
  attr.type = type;
  // Stops at the first failure and leaves the regions created before it in place.
  // sample_comm_region_destroy can be called for the whole group afterwards, since it carries on
  // past handles it cannot destroy.
  for (int32_t k = 0; k < handle_num; ++k) {
    if (create_one(handle_at(type, k), attr) != 0) return -1;
  }
  return 0;
}

// Spreads the entries by square numbers and forces the top byte to 0xFF. Entry 0 is 0xFF0FFF0F;
// entry 1 multiplies by 4 and gives 0xFF3FFC3C.
uint32_t overlay_palette_word(uint32_t k) { return ((k + 1) * (k + 1) * 0xFFF0Fu) | 0xFF000000u; }

// The group of eight overlays pairs its handles by format; a group of two has the first pair only.
uint32_t overlay_format_of(qv_rgn_handle handle) {
  static constexpr uint32_t kFormats[] = {QV_RGN_PIXEL_FORMAT_CLUT2, QV_RGN_PIXEL_FORMAT_CLUT4,
                                          QV_RGN_PIXEL_FORMAT_ARGB1555,
                                          QV_RGN_PIXEL_FORMAT_ARGB4444};
  // Handle 5 gives 5 / 2 = 2, so ARGB1555. sample_comm_region_set_bit_map uses the same function
  // to choose the format it loads, which keeps a bitmap in step with the region that was created
  // for it.
  return kFormats[handle / 2 % 4];
}

// Attaches each handle of the group with the attributes fill gives its place k; a failure
// detaches the handles up to it again.
int32_t attach_group(int32_t handle_num, uint32_t type, qv_rgn_chn_attr* attr,
                     const qv_chn_addr* chn,
                     const std::function<void(int32_t, qv_rgn_handle, qv_rgn_chn_attr&)>& fill) {
  for (int32_t k = 0; k < handle_num; ++k) {
    const qv_rgn_handle handle = handle_at(type, k);
    // The same attr is reused for each handle, so fill must set every field that varies with k.
    // Fields it leaves alone, such as show, keep the caller's value for the whole group.
    fill(k, handle, *attr);
    int32_t ret = sample_region_attach_to_chn(handle, chn, attr);
    if (ret != 0) {
      SAMPLE_PRT("sample_region_attach_to_chn failed!\n");
      // The count includes the handle that failed: a failure at k = 2 detaches three. That keeps
      // the count at 1 or more, as the detach function requires, and detaching the unattached
      // handle costs only a log line.
      sample_comm_region_detach_frm_chn(k + 1, type, chn);
      // The attach error is returned; the outcome of the clean-up is not.
      return ret;
    }
  }
  return 0;
}

// Places the squares corner to corner down a diagonal: k = 2 starts at (400, 400) and is 200 by
// 200. Each one gets its own layer, equal to k.
void fill_cover(int32_t k, uint32_t type, qv_rgn_chn_attr& a) {
  a.type = type;
  a.attr.cover.shape = QV_RGN_COVER_RECT;
  a.attr.cover.rect = {s32(200 * k), s32(200 * k), 200, 200};
  a.attr.cover.color = kCoverColor;
  a.attr.cover.layer = u32(k);
  a.attr.cover.coordinate = 0;
}

// Uses the same diagonal as fill_cover; only the block size differs between the two mosaic types.
void fill_mosaic(int32_t k, uint32_t type, uint32_t blk_size, qv_rgn_chn_attr& a) {
  a.type = type;
  a.attr.mosaic.rect = {s32(200 * k), s32(200 * k), 200, 200};
  a.attr.mosaic.blk_size = blk_size;
  a.attr.mosaic.layer = u32(k);
}

// Converts a 16-bit ARGB1555 picture to packed indexes: the weighted colour sum of each pixel
// divided by `scale`.
uint32_t grey_index(uint16_t p, uint32_t scale) {
  // The weights add up to 100 and a channel is at most 31, so the sum is at most 3100. Dividing by
  // 800 gives 0 to 3, which fits two bits, and by 200 gives 0 to 15, which fits four. Pure green,
  // 0x03E0, sums to 1798 and becomes 2 or 8. The alpha bit is ignored.
  return (28 * (p & 0x1Fu) + 58 * ((p >> 5) & 0x1Fu) + 14 * ((p >> 10) & 0x1Fu)) / scale;
}

// at counts pixels, not bytes. Copying the two bytes avoids a 16-bit read through a byte pointer
// that might not be aligned.
uint16_t pixel16(const uint8_t* pixels, size_t at) {
  uint16_t v;
  std::memcpy(&v, pixels + 2 * at, sizeof v);
  return v;
}

// Four pixels per byte, the first in the top bits; a row's last byte may be partly filled.
Buffer to_clut2(const uint8_t* src, uint32_t width, uint32_t height) {
  // Rounds up so that each row starts on a byte of its own: 5 pixels take 2 bytes.
  const size_t row = (width + 3) / 4;
  // The memory must start as zero because the pixels are OR-ed in. The extra byte keeps the
  // request above zero for an empty picture, so a null result means that memory ran out.
  Buffer out(static_cast<uint8_t*>(std::calloc(row * height + 1, 1)));
  if (!out) return out;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = grey_index(pixel16(src, size_t{y} * width + x), 800);
      // The shift runs 6, 4, 2, 0 across the four pixels of a byte.
      out.get()[y * row + x / 4] |= static_cast<uint8_t>(v << (6 - 2 * (x % 4)));
    }
  }
  return out;
}

// One byte per pair of pixels, from the pair's second pixel (the first where the row ends).
Buffer to_clut4(const uint8_t* src, uint32_t width, uint32_t height) {
  const size_t row = (width + 1) / 2;
  Buffer out(static_cast<uint8_t*>(std::calloc(row * height + 1, 1)));
  if (!out) return out;
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < row; ++i) {
      // In a row of 5 pixels the third byte would want pixel 5; the limit takes pixel 4 instead.
      // With a width of 0 the row is empty, so width - 1 is never evaluated.
      const size_t x = std::min<size_t>(2 * i + 1, width - 1);
      const uint32_t v = grey_index(pixel16(src, size_t{y} * width + x), 200);
      // Multiplying by 17 copies the index into both halves of the byte: 10 becomes 0xAA, so both
      // pixels of the pair show the same colour.
      out.get()[y * row + i] = static_cast<uint8_t>(v * 17);
    }
  }
  return out;
}

// The surface format a region pixel format loads as; BUTT for one not handled.
osd_color_format bitmap_surface_of(uint32_t pixel_format) {
  // The two index formats load as 16-bit pixels because region_mst_load_bmp packs them into
  // indexes itself afterwards.
  switch (pixel_format) {
    case QV_RGN_PIXEL_FORMAT_ARGB1555:
    case QV_RGN_PIXEL_FORMAT_CLUT2:
    case QV_RGN_PIXEL_FORMAT_CLUT4:
      return OSD_COLOR_FMT_RGB1555;
    case QV_RGN_PIXEL_FORMAT_ARGB4444:
      return OSD_COLOR_FMT_RGB4444;
    case QV_RGN_PIXEL_FORMAT_ARGB8888:
      return OSD_COLOR_FMT_RGB8888;
    default:
      return OSD_COLOR_FMT_BUTT;
  }
}

// A canvas is drawn in the index format of its own depth.
osd_color_format canvas_surface_of(uint32_t pixel_format) {
  // Unlike a bitmap, a canvas gets no packing step afterwards, so the index formats must be asked
  // for directly.
  switch (pixel_format) {
    case QV_RGN_PIXEL_FORMAT_CLUT2:
      return OSD_COLOR_FMT_CLUT2;
    case QV_RGN_PIXEL_FORMAT_CLUT4:
      return OSD_COLOR_FMT_CLUT4;
    default:
      return bitmap_surface_of(pixel_format);
  }
}

bool bmp_header_fits(const char* file, bmp_info* info) {
  osd_bitmap_file_header header;
  if (get_bmp_info(file, &header, info) < 0) {
    SAMPLE_PRT("get_bmp_info err!\n");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t sample_region_destroy(qv_rgn_handle handle) {
  return SAMPLE_RGN_CALL("wz_mpi_rgn_destroy", wz_mpi_rgn_destroy(handle));
}

int32_t sample_region_attach_to_chn(qv_rgn_handle handle, const qv_chn_addr* chn,
                                    const qv_rgn_chn_attr* attr) {
  return SAMPLE_RGN_CALL("wz_mpi_rgn_attach_to_chn", wz_mpi_rgn_attach_to_chn(handle, chn, attr));
}

int32_t sample_region_detach_from_chn(qv_rgn_handle handle, const qv_chn_addr* chn) {
  return SAMPLE_RGN_CALL("wz_mpi_rgn_detach_from_chn", wz_mpi_rgn_detach_from_chn(handle, chn));
}

int32_t sample_region_set_bit_map(qv_rgn_handle handle, const qv_rgn_bmp* bmp) {
  return SAMPLE_RGN_CALL("wz_mpi_rgn_set_bit_map", wz_mpi_rgn_set_bmp(handle, bmp));
}

// The query comes first, and its failure leaves the canvas without an update. On success info
// describes the canvas as it was before the update.
int32_t sample_region_get_up_canvas_info(qv_rgn_handle handle, qv_rgn_canvas_info* info) {
  if (SAMPLE_RGN_CALL("wz_mpi_rgn_get_canvas_info", wz_mpi_rgn_get_canvas_info(handle, info)) !=
      0) {
    return -1;
  }
  return SAMPLE_RGN_CALL("wz_mpi_rgn_update_canvas", wz_mpi_rgn_update_canvas(handle));
}

int32_t sample_comm_region_get_min_handle(uint32_t type) {
  switch (type) {
    case QV_RGN_OVERLAY:
      return SAMPLE_OVERLAY_MIN_HANDLE;
    case QV_RGN_OVERLAYEX:
      return SAMPLE_OVERLAYEX_MIN_HANDLE;
    case QV_RGN_COVER:
      return SAMPLE_COVER_MIN_HANDLE;
    case QV_RGN_COVEREX:
      return SAMPLE_COVEREX_MIN_HANDLE;
    case QV_RGN_LINE:
      return SAMPLE_LINE_MIN_HANDLE;
    case QV_RGN_MOSAIC:
      return SAMPLE_MOSAIC_MIN_HANDLE;
    case QV_RGN_MOSAICEX:
      return SAMPLE_MOSAICEX_MIN_HANDLE;
    default:
      return -1;
  }
}

// Every creation is checked: a failed one ends the group with -1.
int32_t sample_region_create_overlay(int32_t handle_num) {
  // Other counts create nothing and still return 0.
  if (handle_num != 2 && handle_num != 8) return 0;
  qv_rgn_attr attr{};
  attr.type = QV_RGN_OVERLAY;
  attr.width = kOverlaySide;
  attr.height = kOverlaySide;
  attr.canvas_num = kOverlayCanvasNum;
  // The palette is filled in for all the overlays, including those whose format holds colours and
  // not indexes.
  for (uint32_t k = 0; k < QV_RGN_PALETTE_NUM; ++k) attr.palette[k] = overlay_palette_word(k);
  for (int32_t k = 0; k < handle_num; ++k) {
    const auto handle = static_cast<qv_rgn_handle>(SAMPLE_OVERLAY_MIN_HANDLE + k);
    attr.pixel_format = overlay_format_of(handle);
    // Handles 0 to 3 are the index formats in overlay_format_of, so their background is the
    // palette index 1; the others take a 16-bit colour. The limit of 4 has to follow that table.
    attr.bg_color = handle < 4 ? 1 : kArgb1555White;
    if (create_one(handle, attr) != 0) return -1;
  }
  return 0;
}

int32_t sample_region_create_overlayex(int32_t handle_num) {
  qv_rgn_attr attr{};
  attr.type = QV_RGN_OVERLAYEX;
  attr.pixel_format = QV_RGN_PIXEL_FORMAT_ARGB1555;
  attr.bg_color = kOverlayExBg;
  attr.width = kOverlaySide;
  attr.height = kOverlaySide;
  attr.canvas_num = kOverlayCanvasNum;
  for (int32_t k = 0; k < handle_num; ++k) {
    if (create_one(handle_at(QV_RGN_OVERLAYEX, k), attr) != 0) return -1;
  }
  return 0;
}

int32_t sample_region_create_cover(int32_t handle_num) {
  return create_plain_group(handle_num, QV_RGN_COVER);
}

int32_t sample_region_create_coverex(int32_t handle_num) {
  return create_plain_group(handle_num, QV_RGN_COVEREX);
}

int32_t sample_region_create_line(int32_t handle_num) {
  return create_plain_group(handle_num, QV_RGN_LINE);
}

int32_t sample_region_create_mosaic(int32_t handle_num) {
  return create_plain_group(handle_num, QV_RGN_MOSAIC);
}

int32_t sample_region_create_mosaicex(int32_t handle_num) {
  return create_plain_group(handle_num, QV_RGN_MOSAICEX);
}

int32_t sample_comm_region_create(int32_t handle_num, uint32_t type) {
  if (!count_fits(__func__, handle_num) || !type_fits(__func__, type)) return -1;
  // Indexed by the region type, so the order must match the numeric values of the QV_RGN_ types.
  // kAttachers in sample_region_set_chn_attr has the same order, and a new type needs an entry in
  // both.
  static int32_t (*const kCreators[])(int32_t) = {
      sample_region_create_overlay, sample_region_create_cover, sample_region_create_overlayex,
      sample_region_create_coverex, sample_region_create_line,  sample_region_create_mosaic,
      sample_region_create_mosaicex};
  // BUTT has passed type_fits, so it must be turned away here before it is used as an index.
  if (type == QV_RGN_BUTT) return 0;
  if (kCreators[type](handle_num) != 0) {
    SAMPLE_PRT("sample_comm_region_create failed! handle_num%d,entype:%d!\n", handle_num,
               static_cast<int>(type));
    return -1;
  }
  return 0;
}

int32_t sample_comm_region_destroy(int32_t handle_num, uint32_t type) {
  if (!count_fits(__func__, handle_num) || !type_fits(__func__, type)) return -1;
  // Goes on after a failure so that one bad handle does not keep the others alive. Failures show
  // only in the log: the function returns 0 once its arguments are accepted.
  for (int32_t k = 0; k < handle_num; ++k) {
    if (sample_region_destroy(handle_at(type, k)) != 0) {
      SAMPLE_PRT("sample_comm_region_destroy failed!\n");
    }
  }
  return 0;
}

int32_t sample_comm_region_attach_check(int32_t handle_num, uint32_t type, const qv_chn_addr* chn) {
  if (!count_fits(__func__, handle_num) || !type_fits(__func__, type)) return -1;
  if (chn == nullptr) {
    SAMPLE_PRT("kvr_chn is NULL !\n");
    return -1;
  }
  return 0;
}

// Despite its name this attaches the group; attr is working storage that is overwritten for each
// handle.
int32_t sample_region_get_overlay_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                           const qv_chn_addr* chn) {
  return attach_group(handle_num, QV_RGN_OVERLAY, attr, chn,
                      [](int32_t k, qv_rgn_handle, qv_rgn_chn_attr& a) {
                        a.type = QV_RGN_OVERLAY;
                        qv_rgn_overlay_chn_attr& o = a.attr.overlay;
                        o.fg_alpha = o.bg_alpha = kOverlayAlpha;
                        o.qp_enable = o.qp_abs = 1;
                        o.qp = 0;
                        o.reserved[0] = 0;
                        o.layer = u32(k);
                        // Two diagonals: k = 0 to 3 run from (0, 0) to (480, 480), then k = 4
                        // starts again at the top at (200, 0) and k = 7 ends at (800, 480).
                        o.point = k <= 3 ? qv_rgn_point{s32(160 * k), s32(160 * k)}
                                         : qv_rgn_point{s32(200 * k - 600), s32(160 * k - 640)};
                      });
}

int32_t sample_region_get_overlayex_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                             const qv_chn_addr* chn) {
  return attach_group(handle_num, QV_RGN_OVERLAYEX, attr, chn,
                      [](int32_t k, qv_rgn_handle, qv_rgn_chn_attr& a) {
                        a.type = QV_RGN_OVERLAYEX;
                        qv_rgn_overlay_chn_attr& o = a.attr.overlay;
                        o.fg_alpha = o.bg_alpha = kOverlayAlpha;
                        // k = 0 sits at (20, 20) and k = 3 at (320, 170).
                        o.point = {s32(20 + 100 * k), s32(20 + 50 * k)};
                        o.layer = u32(k);
                      });
}

int32_t sample_region_get_cover_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                         const qv_chn_addr* chn) {
  return attach_group(
      handle_num, QV_RGN_COVER, attr, chn,
      [](int32_t k, qv_rgn_handle, qv_rgn_chn_attr& a) { fill_cover(k, QV_RGN_COVER, a); });
}

int32_t sample_region_get_coverex_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                           const qv_chn_addr* chn) {
  return attach_group(
      handle_num, QV_RGN_COVEREX, attr, chn,
      [](int32_t k, qv_rgn_handle, qv_rgn_chn_attr& a) { fill_cover(k, QV_RGN_COVEREX, a); });
}

int32_t sample_region_get_line_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                        const qv_chn_addr* chn) {
  return attach_group(handle_num, QV_RGN_LINE, attr, chn,
                      [](int32_t k, qv_rgn_handle handle, qv_rgn_chn_attr& a) {
                        a.type = QV_RGN_LINE;
                        qv_rgn_line_chn_attr& l = a.attr.line;
                        // Taken from the handle and not from k, so the thickness cycles through 0
                        // to 6 and the first line's value depends on the type's lowest handle.
                        l.thick = handle % kLineThickKinds;
                        l.color = kLineColor;
                        // The first line runs from (200, 200) to (50, 50), the second from (300,
                        // 400) to (250, 150).
                        l.start = {s32(200 + 100 * k), s32(200 + 200 * k)};
                        l.end = {s32(50 + 200 * k), s32(50 + 100 * k)};
                      });
}

int32_t sample_region_get_mosaic_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                          const qv_chn_addr* chn) {
  return attach_group(handle_num, QV_RGN_MOSAIC, attr, chn,
                      [](int32_t k, qv_rgn_handle, qv_rgn_chn_attr& a) {
                        fill_mosaic(k, QV_RGN_MOSAIC, QV_RGN_MOSAIC_BLK_64, a);
                      });
}

int32_t sample_region_get_mosaicex_chn_attr(int32_t handle_num, qv_rgn_chn_attr* attr,
                                            const qv_chn_addr* chn) {
  return attach_group(handle_num, QV_RGN_MOSAICEX, attr, chn,
                      [](int32_t k, qv_rgn_handle, qv_rgn_chn_attr& a) {
                        // Block sizes alternate by place: 1 for even k, 2 for odd k, where the
                        // plain mosaics all use one size.
                        fill_mosaic(k, QV_RGN_MOSAICEX, u32(k % 2 + 1), a);
                      });
}

int32_t sample_region_set_chn_attr(int32_t handle_num, uint32_t type, qv_rgn_chn_attr* attr,
                                   const qv_chn_addr* chn) {
  static int32_t (*const kAttachers[])(int32_t, qv_rgn_chn_attr*, const qv_chn_addr*) = {
      sample_region_get_overlay_chn_attr,   sample_region_get_cover_chn_attr,
      sample_region_get_overlayex_chn_attr, sample_region_get_coverex_chn_attr,
      sample_region_get_line_chn_attr,      sample_region_get_mosaic_chn_attr,
      sample_region_get_mosaicex_chn_attr};
  // Protects the table below from an index past its end; such a type attaches nothing and counts
  // as success.
  if (type >= QV_RGN_BUTT) return 0;
  return kAttachers[type](handle_num, attr, chn);
}

int32_t sample_comm_region_attach_to_chn(int32_t handle_num, uint32_t type,
                                         const qv_chn_addr* chn) {
  if (sample_comm_region_attach_check(handle_num, type, chn) != 0) return -1;
  qv_rgn_chn_attr attr{};
  // Set once here for the whole group, because none of the fill functions touches show.
  attr.show = 1;
  if (sample_region_set_chn_attr(handle_num, type, &attr, chn) != 0) {
    SAMPLE_PRT("sample_region_attach_to_chn failed!\n");
    return -1;
  }
  return 0;
}

int32_t sample_comm_region_detach_frm_chn(int32_t handle_num, uint32_t type,
                                          const qv_chn_addr* chn) {
  if (sample_comm_region_attach_check(handle_num, type, chn) != 0) return -1;
  // Keeps going after a failure. The clean-up in attach_group depends on this, since the last
  // handle it passes was never attached.
  for (int32_t k = 0; k < handle_num; ++k) {
    const qv_rgn_handle handle = handle_at(type, k);
    if (sample_region_detach_from_chn(handle, chn) != 0) {
      SAMPLE_PRT("sample_region_detach_from_chn failed! handle:%d\n", static_cast<int>(handle));
    }
  }
  return 0;
}

// Makes the pixels that equal the key transparent in ARGB1555 by clearing their top bit: with key
// 0xFC1F a matching pixel becomes 0x7C1F. Only the low 16 bits of the key are compared.
void fil_bmp(qv_rgn_bmp* bmp, uint32_t color_key_enable, uint32_t color_key_value) {
  if (bmp == nullptr || bmp->data == nullptr || color_key_enable == 0) return;
  auto* pixels = static_cast<uint8_t*>(bmp->data);
  const size_t count = size_t{bmp->width} * bmp->height;
  for (size_t i = 0; i < count; ++i) {
    uint16_t v = pixel16(pixels, i);
    if (v != static_cast<uint16_t>(color_key_value)) continue;
    v &= 0x7FFF;
    std::memcpy(pixels + 2 * i, &v, sizeof v);
  }
}

int32_t region_mst_load_bmp(region_load_info* load_info) {
  if (load_info == nullptr) return -1;
  bmp_info info;
  if (!bmp_header_fits(load_info->file_name, &info)) return -1;
  const bmp_header& h = info.bmp_header;
  // The unsigned cast makes a negative width fail the limit too. The limits also bound the
  // allocation below: 16384 * 8192 * 4 is 536870912 bytes.
  if (h.bi_bit_count > 32 || static_cast<uint32_t>(h.bi_width) > 16384 || h.bi_height > 8192) {
    SAMPLE_PRT("bmp info error!");
    return -1;
  }
  osd_surface surface{bitmap_surface_of(load_info->pixel_format), 0, 0, 0};
  if (surface.color_format == OSD_COLOR_FMT_BUTT) {
    SAMPLE_PRT("pixel format is not support!\n");
    return -1;
  }
  // The loader checks the sizes again against the file and this memory.
  const uint64_t width = h.bi_width > 0 ? static_cast<uint64_t>(h.bi_width) : 0;
  const uint64_t height = h.bi_height > 0 ? static_cast<uint64_t>(h.bi_height) : 0;
  const uint64_t bytes = width * height * (surface.color_format == OSD_COLOR_FMT_RGB8888 ? 4 : 2);
  // The extra byte only keeps the request above zero; the loader is told the size without it.
  Buffer pixels(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes) + 1, 1)));
  if (!pixels) {
    SAMPLE_PRT("malloc osd memroy err!\n");
    return -1;
  }
  if (create_surface_by_bit_map(load_info->file_name, &surface, pixels.get(),
                                static_cast<size_t>(bytes)) != 0) {
    return -1;
  }
  qv_rgn_bmp& bmp = load_info->bmp;
  bmp.pixel_format = load_info->pixel_format;
  // The sizes are taken from the surface the loader filled in, and the packing below walks the
  // pixels by them.
  bmp.width = surface.width;
  bmp.height = surface.height;
  if (load_info->pixel_format == QV_RGN_PIXEL_FORMAT_CLUT2 ||
      load_info->pixel_format == QV_RGN_PIXEL_FORMAT_CLUT4) {
    Buffer packed = load_info->pixel_format == QV_RGN_PIXEL_FORMAT_CLUT2
                        ? to_clut2(pixels.get(), bmp.width, bmp.height)
                        : to_clut4(pixels.get(), bmp.width, bmp.height);
    if (!packed) {
      SAMPLE_PRT("malloc osd memroy err!\n");
      return -1;
    }
    // The move frees the 16-bit picture and keeps the packed one.
    pixels = std::move(packed);
  }
  // Gives up ownership only now, when no failing step is left, so the early returns above free the
  // buffer on their own. fil_bmp needs bmp.data to be set already.
  bmp.data = pixels.release();
  // Packed indexes are left out because fil_bmp would read them as 16-bit colours and could change
  // them.
  if (load_info->pixel_format != QV_RGN_PIXEL_FORMAT_CLUT2 &&
      load_info->pixel_format != QV_RGN_PIXEL_FORMAT_CLUT4) {
    fil_bmp(&bmp, load_info->color_key_enable, load_info->color_key_value);
  }
  return 0;
}

// Draws straight into the memory that load_info->bmp.data already points to, so the caller must
// set it beforehand; nothing is allocated or freed here. The header is read only to refuse an
// unreadable file early.
int32_t region_mst_update_canvas(region_load_info* load_info, const qv_size* size,
                                 uint32_t stride) {
  if (load_info == nullptr || size == nullptr) return -1;
  bmp_info info;
  if (!bmp_header_fits(load_info->file_name, &info)) return -1;
  osd_surface surface{canvas_surface_of(load_info->pixel_format), 0, 0, 0};
  if (surface.color_format == OSD_COLOR_FMT_BUTT) {
    SAMPLE_PRT("pixel format is not support!\n");
    return -1;
  }
  if (load_info->bmp.data == nullptr) {
    SAMPLE_PRT("malloc osd memroy err!\n");
    return -1;
  }
  const canvas_size_info canvas{size->width, size->height, stride};
  if (create_surface_by_canvas(load_info->file_name, &surface,
                               static_cast<uint8_t*>(load_info->bmp.data), &canvas) != 0) {
    return -1;
  }
  // Records the size of the canvas, not that of the picture in the file.
  load_info->bmp.width = size->width;
  load_info->bmp.height = size->height;
  load_info->bmp.pixel_format = load_info->pixel_format;
  return 0;
}

int32_t sample_comm_region_set_bit_map(qv_rgn_handle handle, const char* bmp_path) {
  // The overlay formats are laid out for handles 0 to 7; a higher handle loads nothing and returns
  // 0.
  if (handle > 7) return 0;
  region_load_info load_info{};
  load_info.file_name = bmp_path;
  load_info.pixel_format = overlay_format_of(handle);
  // Nothing is handed over after a failed load: the bitmap would be garbage or null.
  if (region_mst_load_bmp(&load_info) != 0) {
    SAMPLE_PRT("region_mst_load_bmp failed!handle:%d\n", static_cast<int>(handle));
    return -1;
  }
  // Takes over the loaded pixels, so they are freed on both returns below, after the region call
  // has ended.
  Buffer pixels(static_cast<uint8_t*>(load_info.bmp.data));
  if (sample_region_set_bit_map(handle, &load_info.bmp) != 0) {
    SAMPLE_PRT("sample_region_set_bit_map failed!handle:%d\n", static_cast<int>(handle));
    return -1;
  }
  return 0;
}

int32_t sample_comm_region_get_up_canvas(qv_rgn_handle handle, const char* bmp_path) {
  qv_rgn_canvas_info canvas{};
  if (SAMPLE_RGN_CALL("wz_mpi_rgn_get_canvas_info", wz_mpi_rgn_get_canvas_info(handle, &canvas)) !=
      0) {
    return -1;
  }
  region_load_info load_info{};
  load_info.file_name = bmp_path;
  // The file is drawn directly into the canvas memory the query returned. That memory was not
  // allocated here, so it is not wrapped in a Buffer.
  load_info.bmp.data = canvas.user_addr;
  load_info.pixel_format = canvas.pixel_format;
  const qv_size size{canvas.width, canvas.height};
  const int32_t ret = region_mst_update_canvas(&load_info, &size, canvas.stride);
  if (ret != 0) {
    SAMPLE_PRT("region_mst_update_canvas failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  // Must come after the drawing, and is skipped when the drawing failed, so a partly drawn canvas
  // is not submitted.
  return SAMPLE_RGN_CALL("wz_mpi_rgn_update_canvas", wz_mpi_rgn_update_canvas(handle));
}

}  // extern "C"
