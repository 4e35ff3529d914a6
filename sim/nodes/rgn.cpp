/*
 * Keeps a table of regions that numbered commands change, and paints those regions into pictures
 * whose chroma is halved both ways. A region is created first, then given a bitmap or drawn
 * through lent canvases, and attached to channels with attributes of its own for each. A unit
 * calls with_regions, which asks shows_on and then draw; draw copies what it needs under mutex_
 * and paints after letting go of it. While a batch is open, both read the snapshot in frozen_
 * instead of the live region, so changes appear together when the batch ends.
 */
#include "sim/nodes/rgn.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "mpi/rgn_records.h"
#include "sim/chip.h"
#include "sim/nodes/nodes.h"

namespace sim {
namespace {

using mpi::Dir;
namespace cmd = mpi::rgn_cmd;

// With at most 4 bytes a pixel, the largest canvas is 8192 * 4 * 8192 = 2^28 bytes, so stride
// times height fits in 32 bits.
constexpr uint32_t kMaxSide = 8192;
constexpr uint32_t kStrideAlign = 16;

bool is_overlay(uint32_t type) { return type == QV_RGN_OVERLAY || type == QV_RGN_OVERLAYEX; }

// A format that rgn_pixel_bits gives 0 bits is refused. At least one canvas is required because
// command 10 lends canvas 0 first and later takes a remainder by canvas_num.
bool overlay_attr_fits(const qv_rgn_attr& a) {
  return mpi::rgn_pixel_bits(a.pixel_format) != 0 && a.width > 0 && a.width <= kMaxSide &&
         a.height > 0 && a.height <= kMaxSide && a.canvas_num >= 1 &&
         a.canvas_num <= QV_RGN_MAX_CANVAS_NUM;
}

// Covers, lines and mosaics have no pixels of their own, so their size, format and canvas count
// are not looked at.
bool attr_fits(const qv_rgn_attr& a) {
  return a.type < QV_RGN_BUTT && (!is_overlay(a.type) || overlay_attr_fits(a));
}

// What decides the canvases: a change of any of these replaces them.
bool same_canvases(const qv_rgn_attr& a, const qv_rgn_attr& b) {
  // The palette and background colour are left out: they are read anew when the region is drawn,
  // so they can change while the canvases stay.
  return a.pixel_format == b.pixel_format && a.width == b.width && a.height == b.height &&
         a.canvas_num == b.canvas_num;
}

// Regions show on the channels of the units that draw them into their pictures.
bool chn_fits(const qv_chn_addr& c) {
  return (c.mod_id == QV_MOD_ID_VENC || c.mod_id == QV_MOD_ID_VPSS) && c.dev_id >= 0 &&
         c.chn_id >= 0;
}

// ---- Drawing ----

struct Argb {
  uint32_t a, r, g, b;
};

Argb argb_of_word(uint32_t w) { return {w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF}; }

// Repeats the top bits in the low ones so the range ends at full scale: 31 gives 255 and 16 gives
// 132, where a bare shift would stop at 248.
uint32_t expand5(uint32_t v) { return (v << 3) | (v >> 2); }

// Pixel x of row `row` of packed pixels, as a colour with alpha.
Argb pixel_at(const RgnDriver::Pixels& p, const uint8_t* row, uint32_t x) {
  // The caller makes sure that the row holds pixel x; nothing is checked here.
  switch (p.format) {
    case QV_RGN_PIXEL_FORMAT_ARGB1555: {
      // The low byte comes first. The word 0xFC00 has the alpha bit and all five red bits set, so
      // it is opaque pure red.
      const uint32_t v = row[2 * x] | (row[2 * x + 1] << 8);
      return {(v & 0x8000) ? 255u : 0u, expand5((v >> 10) & 31), expand5((v >> 5) & 31),
              expand5(v & 31)};
    }
    case QV_RGN_PIXEL_FORMAT_ARGB4444: {
      const uint32_t v = row[2 * x] | (row[2 * x + 1] << 8);
      // Multiplying by 17 repeats the four bits in both halves of the byte: 15 becomes 255 and 8
      // becomes 136.
      return {(v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17};
    }
    case QV_RGN_PIXEL_FORMAT_ARGB8888:
      return {row[4 * x + 3], row[4 * x + 2], row[4 * x + 1], row[4 * x]};
    case QV_RGN_PIXEL_FORMAT_CLUT2:
      // The leftmost pixel sits in the highest bits. Pixel 5 is in byte 1 with a shift of 6 - 2 *
      // 1 = 4, so it takes bits 5 and 4.
      return argb_of_word(p.palette[(row[x / 4] >> (6 - 2 * (x % 4))) & 3]);
    case QV_RGN_PIXEL_FORMAT_CLUT4:
      // Even pixels take the high half of the byte, odd ones the low half.
      return argb_of_word(p.palette[(row[x / 2] >> (4 - 4 * (x % 2))) & 15]);
    default:
      return {};
  }
}

// The background colour is a pixel of the region's own format.
Argb bg_pixel(const RgnDriver::Pixels& p) {
  uint8_t bytes[4];
  // A palette index is moved to where pixel 0 lies in its byte, so that pixel_at finds it there:
  // CLUT2 index 2 becomes 0x80, and 0x80 >> 6 is 2 again.
  const uint32_t bg = p.format == QV_RGN_PIXEL_FORMAT_CLUT2   ? (p.bg_color & 3) << 6
                      : p.format == QV_RGN_PIXEL_FORMAT_CLUT4 ? (p.bg_color & 15) << 4
                                                              : p.bg_color;
  // pixel_at reads the low byte first, so this copy counts on a little-endian host.
  std::memcpy(bytes, &bg, sizeof bytes);
  return pixel_at(p, bytes, 0);
}

struct Yuv {
  uint8_t y, u, v;
};

// BT.601, limited range.
Yuv yuv_of(uint32_t r, uint32_t g, uint32_t b) {
  // The sums need signed values because the chroma weights go below zero. White gives (220 * 255 +
  // 128) >> 8 = 219, so luma 235 with both chromas at 128; black gives 16, 128, 128.
  const int ri = static_cast<int>(r), gi = static_cast<int>(g), bi = static_cast<int>(b);
  return {static_cast<uint8_t>(16 + ((66 * ri + 129 * gi + 25 * bi + 128) >> 8)),
          static_cast<uint8_t>(128 + ((-38 * ri - 74 * gi + 112 * bi + 128) >> 8)),
          static_cast<uint8_t>(128 + ((112 * ri - 94 * gi - 18 * bi + 128) >> 8))};
}

// alpha must not exceed QV_RGN_ALPHA_MAX, or the unsigned subtraction wraps. At the maximum the
// result is exactly over, at zero exactly under.
uint8_t blend(uint8_t over, uint8_t under, uint32_t alpha) {
  return static_cast<uint8_t>((over * alpha + under * (QV_RGN_ALPHA_MAX - alpha)) /
                              QV_RGN_ALPHA_MAX);
}

// Puts one pixel of colour c with the alpha weight (0..QV_RGN_ALPHA_MAX) into the picture; the
// chroma of a 2x2 block follows its top-left pixel.
void put(const media::Planes& pic, int64_t x, int64_t y, const Yuv& c, uint32_t alpha) {
  // All clipping for overlays, covers and lines ends here, so they may pass coordinates outside
  // the picture. This is why x and y are signed and 64 bits wide.
  if (x < 0 || y < 0 || x >= pic.width || y >= pic.height || alpha == 0) return;
  const auto ux = static_cast<size_t>(x), uy = static_cast<size_t>(y);
  uint8_t& luma = pic.y[uy * pic.y_stride + ux];
  luma = blend(c.y, luma, alpha);
  // Pixel (4, 4) also changes the chroma at (2, 2), while (5, 4) changes luma alone. A line one
  // pixel wide in an odd column therefore keeps the colour of what lies under it.
  if (ux % 2 != 0 || uy % 2 != 0) return;
  const size_t at = uy / 2 * pic.c_stride + ux / 2;
  pic.u[at] = blend(c.u, pic.u[at], alpha);
  pic.v[at] = blend(c.v, pic.v[at], alpha);
}

Yuv yuv_of_rgb888(uint32_t color) {
  return yuv_of((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

void draw_overlay(const media::Planes& pic, const RgnDriver::Pixels& p,
                  const qv_rgn_overlay_chn_attr& a) {
  // Clamping both alphas keeps the mixed weight within the range blend needs.
  const uint32_t fg = std::min<uint32_t>(a.fg_alpha, QV_RGN_ALPHA_MAX);
  const uint32_t bg = std::min<uint32_t>(a.bg_alpha, QV_RGN_ALPHA_MAX);
  const Argb background = bg_pixel(p);
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      // Pixels beyond cols and rows show the background. Before the first bitmap or canvas update
      // both are 0, so the whole region is background and the empty bytes are never read.
      const bool inside = x < p.cols && y < p.rows;
      const Argb c = inside ? pixel_at(p, p.bytes.data() + size_t{y} * p.stride, x) : background;
      // Opaque pixels take the foreground alpha, transparent ones the background's.
      const uint32_t alpha = (bg * (255 - c.a) + fg * c.a) / 255;
      // The sums are 64-bit so that a region at a negative point or near the int32 limits is
      // clipped by put instead of wrapping round into the picture.
      put(pic, int64_t{a.point.x} + x, int64_t{a.point.y} + y, yuv_of(c.r, c.g, c.b), alpha);
    }
  }
}

void draw_cover(const media::Planes& pic, const qv_rgn_cover_chn_attr& a) {
  // One conversion serves the whole cover. The top byte of the colour is ignored: a cover is drawn
  // at full weight, so blend returns its colour unchanged.
  const Yuv c = yuv_of_rgb888(a.color);
  for (uint32_t y = 0; y < a.rect.height && y < pic.height; ++y) {
    for (uint32_t x = 0; x < a.rect.width && x < pic.width; ++x) {
      put(pic, int64_t{a.rect.x} + x, int64_t{a.rect.y} + y, c, QV_RGN_ALPHA_MAX);
    }
  }
}

// One pixel per step along the line's longer axis, the other coordinate at step k being
// k * minor / major rounded half up (as an error-term walk between the points gives it). Only the
// steps whose square of thick pixels can reach the picture are walked, so a line that runs far
// outside costs no more than one across it.
void draw_line(const media::Planes& pic, const qv_rgn_line_chn_attr& a) {
  const Yuv c = yuv_of_rgb888(a.color);
  // A thickness of 0 still draws one pixel, and the upper limit bounds the thick * thick pixels
  // put at each step.
  const int64_t thick = std::clamp<int64_t>(a.thick, 1, 64);
  // The square around a point runs from -half to thick - half - 1: for thick 4 from -2 to +1, for
  // thick 3 from -1 to +1.
  const int64_t half = thick / 2;
  // Walking the longer axis moves the other coordinate by at most one a step, which leaves no
  // gaps. Equal lengths walk along x.
  const bool x_major =
      std::abs(int64_t{a.end.x} - a.start.x) >= std::abs(int64_t{a.end.y} - a.start.y);
  struct Axis {
    int64_t from, step;
    uint64_t length;
    int64_t last;  // the last coordinate whose square reaches the picture
  };
  auto axis = [&](int32_t from, int32_t to, uint32_t size) {
    // With size 1920 and thick 4, last is 1921: the square around it starts at 1919, the final
    // column. One further starts outside.
    return Axis{from, to < from ? -1 : 1, static_cast<uint64_t>(std::abs(int64_t{to} - from)),
                int64_t{size} - 1 + half};
  };
  const Axis ax = axis(a.start.x, a.end.x, pic.width), ay = axis(a.start.y, a.end.y, pic.height);
  const Axis& major = x_major ? ax : ay;
  const Axis& minor = x_major ? ay : ax;
  // For thick 4 this is -1: the square around -1 covers -3 to 0 and so just touches the picture.
  const int64_t first = half - thick + 1;  // the first coordinate whose square reaches it
  // Step k lies at from + k or from - k, so the entry point depends on the direction. A line going
  // right from x = -100 with thick 1 starts at k = 100.
  const int64_t k0 =
      std::max<int64_t>(0, major.step > 0 ? first - major.from : major.from - major.last);
  // If the line never comes near the picture along this axis, k1 ends up below k0 and nothing is
  // drawn.
  const int64_t k1 =
      std::min<int64_t>(static_cast<int64_t>(major.length),
                        major.step > 0 ? major.last - major.from : major.from - first);
  for (int64_t k = k0; k <= k1; ++k) {
    // minor.length * k < 2^64: both are below 2^32.
    uint64_t off = 0;
    // A zero major length means both ends are the same point. The loop then runs once at k = 0 and
    // draws a dot, and the division is avoided.
    if (major.length != 0) {
      const uint64_t product = minor.length * static_cast<uint64_t>(k);
      // For minor 3, major 10 and k = 5 the product is 15: the quotient 1 leaves 5, twice 5
      // reaches 10, so the offset rounds up to 2.
      off = product / major.length + (2 * (product % major.length) >= major.length ? 1 : 0);
    }
    const int64_t m = major.from + major.step * k;
    const int64_t n = minor.from + minor.step * static_cast<int64_t>(off);
    // put would clip these pixels as well, but leaving here saves thick * thick calls for each
    // step that is off the picture across the minor axis.
    if (n < first || n > minor.last) continue;
    const int64_t x = x_major ? m : n, y = x_major ? n : m;
    for (int64_t ty = 0; ty < thick; ++ty) {
      for (int64_t tx = 0; tx < thick; ++tx) {
        put(pic, x + tx - half, y + ty - half, c, QV_RGN_ALPHA_MAX);
      }
    }
  }
}

// Each block of the rectangle takes the mean of its pixels, in every plane.
void mosaic_plane(uint8_t* plane, size_t stride, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                  int64_t block) {
  // The caller has already clipped the rectangle to the plane; x1 and y1 are exclusive.
  for (int64_t by = y0; by < y1; by += block) {
    for (int64_t bx = x0; bx < x1; bx += block) {
      // Blocks at the right and bottom edges are cut to the rectangle and averaged over their own
      // pixels. From 0 to 20 with block 8 the last one spans 16 to 20.
      const int64_t ex = std::min(bx + block, x1), ey = std::min(by + block, y1);
      uint64_t sum = 0;
      for (int64_t y = by; y < ey; ++y) {
        for (int64_t x = bx; x < ex; ++x) sum += plane[static_cast<size_t>(y) * stride + x];
      }
      // The loop conditions keep ex above bx and ey above by, so the divisor is at least 1. The
      // whole sum is taken before the block is overwritten.
      const auto mean = static_cast<uint8_t>(sum / static_cast<uint64_t>((ex - bx) * (ey - by)));
      for (int64_t y = by; y < ey; ++y) {
        std::memset(plane + static_cast<size_t>(y) * stride + bx, mean,
                    static_cast<size_t>(ex - bx));
      }
    }
  }
}

void draw_mosaic(const media::Planes& pic, const qv_rgn_mosaic_chn_attr& a) {
  // The size is a shift, so 0 gives 8 pixels and 1 gives 16; values past QV_RGN_MOSAIC_BLK_64 are
  // treated as that one.
  const int64_t block = int64_t{8} << std::min<uint32_t>(a.blk_size, QV_RGN_MOSAIC_BLK_64);
  // The start is rounded down to an even pixel so that luma and chroma blocks begin at the same
  // place: 5 becomes 4, which is chroma column 2.
  const int64_t x0 = std::clamp<int64_t>(a.rect.x, 0, pic.width) & ~int64_t{1};
  const int64_t y0 = std::clamp<int64_t>(a.rect.y, 0, pic.height) & ~int64_t{1};
  const int64_t x1 = std::clamp<int64_t>(int64_t{a.rect.x} + a.rect.width, 0, pic.width);
  const int64_t y1 = std::clamp<int64_t>(int64_t{a.rect.y} + a.rect.height, 0, pic.height);
  // A rectangle wholly outside the picture, or an empty one at an even start, leaves nothing after
  // clipping.
  if (x0 >= x1 || y0 >= y1) return;
  mosaic_plane(pic.y, pic.y_stride, x0, y0, x1, y1, block);
  // The chroma ends round up so the sample under an odd last pixel is included: x1 = 7 gives 4
  // columns. Halving the block as well makes each chroma block cover the same area as its luma
  // block.
  const int64_t cx1 = (x1 + 1) / 2, cy1 = (y1 + 1) / 2;
  mosaic_plane(pic.u, pic.c_stride, x0 / 2, y0 / 2, cx1, cy1, block / 2);
  mosaic_plane(pic.v, pic.c_stride, x0 / 2, y0 / 2, cx1, cy1, block / 2);
}

// Types without a case here, such as lines, sort at layer 0.
uint32_t layer_of(const qv_rgn_chn_attr& a) {
  switch (a.type) {
    case QV_RGN_OVERLAY:
    case QV_RGN_OVERLAYEX:
      return a.attr.overlay.layer;
    case QV_RGN_COVER:
    case QV_RGN_COVEREX:
      return a.attr.cover.layer;
    case QV_RGN_MOSAIC:
    case QV_RGN_MOSAICEX:
      return a.attr.mosaic.layer;
    default:
      return 0;
  }
}

}  // namespace

RgnDriver::RgnDriver(Chip& chip) : Driver(chip, "/dev/rgn", mpi::kRgnType, QV_MOD_ID_RGN) {
  add_commands();
}

// The caller holds mutex_. The pointer stays good until that region is erased, since a map does
// not move its elements.
RgnDriver::Region* RgnDriver::find_locked(uint32_t handle) {
  auto it = regions_.find(handle);
  return it == regions_.end() ? nullptr : &it->second;
}

// Takes all canvases or none. r.canvas must be empty on entry, because the failure path frees
// whatever it holds.
int RgnDriver::alloc_canvases_locked(Region& r) {
  const qv_rgn_attr& a = r.attr;
  // Rounds the row up to a multiple of 16 bytes: a row of 200 bytes gets a stride of 208.
  r.stride =
      static_cast<uint32_t>((mpi::rgn_row_bytes(a.pixel_format, a.width) + kStrideAlign - 1) /
                            kStrideAlign * kStrideAlign);
  const uint32_t size = r.stride * a.height;
  for (uint32_t i = 0; i < a.canvas_num; ++i) {
    auto phys = chip().phys().alloc(size);
    if (!phys) {
      free_canvases_locked(r);
      return error(QV_ERR_NOMEM);
    }
    std::memset(chip().phys().view(*phys), 0, size);
    r.canvas[i] = {*phys, size};
  }
  // With no canvas in front, the region shows its background until the first update or bitmap.
  r.front = r.lent = -1;
  return 0;
}

void RgnDriver::free_canvases_locked(Region& r) {
  for (Canvas& c : r.canvas) {
    // A zero address marks an unused slot, so a partly filled array can be freed, and freeing
    // twice does no harm.
    if (c.phys != 0) chip().phys().free(c.phys);
    c = {};
  }
  r.front = r.lent = -1;
}

void RgnDriver::add_commands() {
  on<mpi::rgn_attr_info>(Dir::w, 0, [this](Handle&, mpi::rgn_attr_info& rec) {
    if (rec.handle >= QV_RGN_HANDLE_MAX || !attr_fits(rec.attr)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    std::lock_guard lock(mutex_);
    if (find_locked(rec.handle) != nullptr) return error(QV_ERR_EXIST);
    // The region enters the table only once its canvases exist, so a failed allocation leaves no
    // region behind.
    Region r;
    r.attr = rec.attr;
    if (is_overlay(r.attr.type)) {
      if (int ret = alloc_canvases_locked(r); ret != 0) return ret;
    }
    regions_.emplace(rec.handle, std::move(r));
    return 0;
  });
  on<mpi::rgn_handle_info>(Dir::w, 1, [this](Handle&, mpi::rgn_handle_info& rec) {
    std::lock_guard lock(mutex_);
    Region* r = find_locked(rec.handle);
    if (r == nullptr) return error(QV_ERR_UNEXIST);
    // A region in an open batch cannot be destroyed, so the handles kept in batches_ stay valid
    // until the batch ends.
    if (frozen_.count(rec.handle) != 0) return error(QV_ERR_BUSY);
    // Erasing a Region does not free physical memory, so the canvases go first.
    free_canvases_locked(*r);
    regions_.erase(rec.handle);
    return 0;
  });
  on<mpi::rgn_attr_info>(Dir::w, 2, [this](Handle&, mpi::rgn_attr_info& rec) {
    std::lock_guard lock(mutex_);
    Region* r = find_locked(rec.handle);
    if (r == nullptr) return error(QV_ERR_UNEXIST);
    // The type is fixed at creation. draw relies on this when it tests the live type of a region
    // that is frozen.
    if (rec.attr.type != r->attr.type) return error(QV_ERR_NOT_PERM);
    if (!attr_fits(rec.attr)) return error(QV_ERR_ILLEGAL_PARAM);
    const bool replace = is_overlay(r->attr.type) && !same_canvases(r->attr, rec.attr);
    if (!replace) {
      r->attr = rec.attr;
      return 0;
    }
    // Works on a copy, which keeps the channel attachments. The new canvases are taken before the
    // old ones go, so a failure leaves the region as it was, but there must be room for both sets
    // for a moment.
    Region fresh = *r;
    fresh.attr = rec.attr;
    // Must come before the allocation: on failure alloc_canvases_locked frees every canvas in the
    // copy, and these would still be the old region's.
    fresh.canvas = {};
    if (int ret = alloc_canvases_locked(fresh); ret != 0) return ret;
    free_canvases_locked(*r);
    // The stored bitmap was checked against the old format and size, so it cannot be kept.
    fresh.bitmap_shown = false;
    fresh.bitmap.clear();
    *r = std::move(fresh);
    return error(QV_ERR_NOBUF);  // the canvases were replaced: mappings of the old ones are stale
  });
  on<mpi::rgn_attr_info>(Dir::rw, 3, [this](Handle&, mpi::rgn_attr_info& rec) {
    std::lock_guard lock(mutex_);
    Region* r = find_locked(rec.handle);
    if (r == nullptr) return error(QV_ERR_UNEXIST);
    rec.attr = r->attr;
    return 0;
  });
  on<mpi::rgn_bmp_info>(Dir::w, 4, [this](Handle&, mpi::rgn_bmp_info& rec) {
    std::lock_guard lock(mutex_);
    Region* r = find_locked(rec.handle);
    if (r == nullptr) return error(QV_ERR_UNEXIST);
    if (!is_overlay(r->attr.type)) return error(QV_ERR_NOT_PERM);
    const qv_rgn_bmp& b = rec.bmp;
    // A bitmap may be smaller than the region, with background filling the rest, but not larger,
    // and it must share the region's format.
    if (b.pixel_format != r->attr.pixel_format || b.width == 0 || b.height == 0 ||
        b.width > r->attr.width || b.height > r->attr.height) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    if (b.data == nullptr) return error(QV_ERR_NULL_PTR);
    const auto* src = static_cast<const uint8_t*>(b.data);
    // The rows are copied without padding, so the process may reuse its buffer once the command
    // returns.
    r->bitmap.assign(src, src + mpi::rgn_row_bytes(b.pixel_format, b.width) * b.height);
    r->bmp_width = b.width;
    r->bmp_height = b.height;
    r->bitmap_shown = true;
    return 0;
  });
  // Commands 6 (set), 7 (get) and 8 (attach) share one handler. Attaching needs the channel to be
  // absent and the other two need it present, which is why the get can use the iterator directly.
  auto chn_command = [this](uint32_t nr, Dir dir, bool attach) {
    on<mpi::rgn_chn_attr_info>(dir, nr, [this, attach, dir](Handle&, mpi::rgn_chn_attr_info& rec) {
      std::lock_guard lock(mutex_);
      Region* r = find_locked(rec.handle);
      if (r == nullptr) return error(QV_ERR_UNEXIST);
      if (!chn_fits(rec.chn)) return error(QV_ERR_ILLEGAL_PARAM);
      const ChnKey key{rec.chn.mod_id, rec.chn.dev_id, rec.chn.chn_id};
      auto it = r->chns.find(key);
      if (attach && it != r->chns.end()) return error(QV_ERR_EXIST);
      if (!attach && it == r->chns.end()) return error(QV_ERR_UNEXIST);
      if (dir == Dir::rw) {
        rec.attr = it->second;
        return 0;
      }
      // The attributes are a union read by type in draw and layer_of, so the type must match the
      // region's.
      if (rec.attr.type != r->attr.type || rec.attr.show > 1) return error(QV_ERR_ILLEGAL_PARAM);
      r->chns[key] = rec.attr;
      return 0;
    });
  };
  chn_command(6, Dir::w, false);
  chn_command(7, Dir::rw, false);
  chn_command(8, Dir::w, true);
  on<mpi::rgn_chn_info>(Dir::w, 9, [this](Handle&, mpi::rgn_chn_info& rec) {
    std::lock_guard lock(mutex_);
    Region* r = find_locked(rec.handle);
    if (r == nullptr) return error(QV_ERR_UNEXIST);
    if (r->chns.erase({rec.chn.mod_id, rec.chn.dev_id, rec.chn.chn_id}) == 0) {
      return error(QV_ERR_UNEXIST);
    }
    return 0;
  });
  on<mpi::rgn_canvas_answer>(Dir::rw, 10, [this](Handle&, mpi::rgn_canvas_answer& rec) {
    std::lock_guard lock(mutex_);
    Region* r = find_locked(rec.handle);
    if (r == nullptr) return error(QV_ERR_UNEXIST);
    if (!is_overlay(r->attr.type)) return error(QV_ERR_NOT_PERM);
    // The canvas not shown; asked again before the update, the same one.
    if (r->lent < 0) {
      // With two canvases the first request lends 0; once 0 is in front the next lends 1, then 0
      // again. With a single canvas the one in front is lent again.
      r->lent = r->front < 0 ? 0 : (r->front + 1) % static_cast<int>(r->attr.canvas_num);
    }
    const Canvas& c = r->canvas[static_cast<size_t>(r->lent)];
    rec.index = static_cast<uint32_t>(r->lent);
    rec.size = c.size;
    rec.info = {c.phys, r->attr.width, r->attr.height, r->stride, r->attr.pixel_format, nullptr};
    return 0;
  });
  // Both commands end the loan made by command 10 and fail without one. 11 just gives the canvas
  // back; 12 also puts it in front, where it takes over from a bitmap.
  for (uint32_t nr : {11u, 12u}) {
    const bool show = nr == 12;
    on<mpi::rgn_handle_info>(Dir::w, nr, [this, show](Handle&, mpi::rgn_handle_info& rec) {
      std::lock_guard lock(mutex_);
      Region* r = find_locked(rec.handle);
      if (r == nullptr) return error(QV_ERR_UNEXIST);
      if (r->lent < 0) return error(QV_ERR_NOT_PERM);
      if (show) {
        r->front = r->lent;
        r->bitmap_shown = false;
      }
      r->lent = -1;
      return 0;
    });
  }
  on<mpi::rgn_batch_begin_info>(Dir::rw, 13, [this](Handle&, mpi::rgn_batch_begin_info& rec) {
    if (rec.handle_num < QV_RGN_BATCH_HANDLE_MIN || rec.handle_num > QV_RGN_BATCH_HANDLE_MAX) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    if (rec.handles == nullptr) return error(QV_ERR_NULL_PTR);
    std::vector<uint32_t> handles(rec.handles, rec.handles + rec.handle_num);
    std::lock_guard lock(mutex_);
    // A handle given twice makes the set smaller than the list: {3, 5, 3} gives 2 against 3.
    if (std::set<uint32_t>(handles.begin(), handles.end()).size() != handles.size()) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    // All handles are checked before any is frozen, so a refused batch changes nothing. A region
    // can be in one open batch at a time.
    for (uint32_t h : handles) {
      if (find_locked(h) == nullptr) return error(QV_ERR_UNEXIST);
      if (frozen_.count(h) != 0) return error(QV_ERR_BUSY);
    }
    for (uint32_t h : handles) {
      const Region& r = regions_.at(h);
      // Pixels and attachments are both copied, so later commands change the live region while the
      // channels go on showing this state.
      frozen_[h] = {pixels_locked(r), r.chns};
    }
    rec.group = next_group_++;
    batches_[rec.group] = std::move(handles);
    return 0;
  });
  on<mpi::rgn_batch_end_info>(Dir::w, 14, [this](Handle&, mpi::rgn_batch_end_info& rec) {
    std::lock_guard lock(mutex_);
    auto it = batches_.find(rec.group);
    if (it == batches_.end()) return error(QV_ERR_UNEXIST);
    // Dropping the snapshots under one lock makes all changes of the batch visible to the next
    // draw together.
    for (uint32_t h : it->second) frozen_.erase(h);
    batches_.erase(it);
    return 0;
  });
}

RgnDriver::Pixels RgnDriver::pixels_locked(const Region& r) const {
  Pixels p;
  p.format = r.attr.pixel_format;
  p.bg_color = r.attr.bg_color;
  std::copy(std::begin(r.attr.palette), std::end(r.attr.palette), p.palette.begin());
  p.width = r.attr.width;
  p.height = r.attr.height;
  if (r.bitmap_shown) {
    // The bitmap's rows; the rest of the region shows the background.
    p.stride = static_cast<uint32_t>(mpi::rgn_row_bytes(p.format, r.bmp_width));
    p.cols = r.bmp_width;
    p.rows = r.bmp_height;
    p.bytes = r.bitmap;
    return p;
  }
  // If there is neither bitmap nor front canvas, cols and rows stay 0 and the overlay is all
  // background.
  if (r.front >= 0) {
    const Canvas& c = r.canvas[static_cast<size_t>(r.front)];
    const auto* bytes = chip().phys().at<uint8_t>(c.phys);
    p.stride = r.stride;
    p.cols = p.width;
    p.rows = p.height;
    // The canvas is copied while the lock is held, since a later command may free it before the
    // painting is done.
    p.bytes.assign(bytes, bytes + c.size);
  }
  return p;
}

bool RgnDriver::shows_on(const qv_chn_addr& chn) const {
  const ChnKey key{chn.mod_id, chn.dev_id, chn.chn_id};
  std::lock_guard lock(mutex_);
  for (const auto& [handle, r] : regions_) {
    auto frozen = frozen_.find(handle);
    // A frozen region answers with the attachments it had when its batch began, just as draw does,
    // so the two agree.
    const auto& chns = frozen != frozen_.end() ? frozen->second.chns : r.chns;
    auto it = chns.find(key);
    if (it != chns.end() && it->second.show != 0) return true;
  }
  return false;
}

void RgnDriver::draw(const qv_chn_addr& chn, const media::Planes& picture) const {
  const ChnKey key{chn.mod_id, chn.dev_id, chn.chn_id};
  struct Shown {
    uint32_t layer;
    uint32_t handle;
    qv_rgn_chn_attr attr;
    Pixels pixels;
  };
  // Holds copies of all that is to be painted, so commands are not held up by the painting and
  // cannot change it midway.
  std::vector<Shown> shown;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, r] : regions_) {
      auto frozen = frozen_.find(handle);
      const bool is_frozen = frozen != frozen_.end();
      const auto& chns = is_frozen ? frozen->second.chns : r.chns;
      auto it = chns.find(key);
      if (it == chns.end() || it->second.show == 0) continue;
      Pixels pixels;
      if (is_overlay(r.attr.type)) pixels = is_frozen ? frozen->second.pixels : pixels_locked(r);
      shown.push_back({layer_of(it->second), handle, it->second, std::move(pixels)});
    }
  }
  // Later entries cover earlier ones. The sort is stable and the map runs in handle order, so
  // within a layer the higher handle ends on top.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Shown& a, const Shown& b) { return a.layer < b.layer; });
  for (const Shown& s : shown) {
    switch (s.attr.type) {
      case QV_RGN_OVERLAY:
      case QV_RGN_OVERLAYEX:
        draw_overlay(picture, s.pixels, s.attr.attr.overlay);
        break;
      case QV_RGN_COVER:
      case QV_RGN_COVEREX:
        draw_cover(picture, s.attr.attr.cover);
        break;
      case QV_RGN_LINE:
        draw_line(picture, s.attr.attr.line);
        break;
      case QV_RGN_MOSAIC:
      case QV_RGN_MOSAICEX:
        draw_mosaic(picture, s.attr.attr.mosaic);
        break;
      default:
        break;
    }
  }
}

size_t RgnDriver::region_count() const {
  std::lock_guard lock(mutex_);
  return regions_.size();
}

void RgnDriver::clear_locked() {
  // The chip's memory lives on after a system exit, unlike after a reset, so each canvas has to be
  // given back.
  for (auto& [handle, r] : regions_) free_canvases_locked(r);
  regions_.clear();
  batches_.clear();
  frozen_.clear();
}

void RgnDriver::reset() {
  std::lock_guard lock(mutex_);
  // Physical memory is reset with the chip; the canvases need no freeing one by one.
  regions_.clear();
  batches_.clear();
  frozen_.clear();
  next_group_ = 0;
}

void RgnDriver::system_exit() {
  std::lock_guard lock(mutex_);
  clear_locked();
}

// Gives null when the chip has no such node or its driver is of another type; with_regions then
// passes pictures through undrawn.
const RgnDriver* rgn_driver(Chip& chip) {
  return dynamic_cast<const RgnDriver*>(chip.driver("/dev/rgn"));
}

const media::Picture& with_regions(Chip& chip, const qv_chn_addr& chn, const media::Picture& in,
                                   media::Picture& scratch) {
  const RgnDriver* rgn = rgn_driver(chip);
  // Returning the input itself saves a copy for channels without regions. The result refers to
  // either in or scratch, so both must outlive its use.
  if (rgn == nullptr || !rgn->shows_on(chn)) return in;
  scratch = in;
  // The picture's rows have no padding, so the widths serve as strides too. If the regions were
  // hidden since the check, the result is simply a plain copy.
  rgn->draw(chn,
            {scratch.y.data(), scratch.u.data(), scratch.v.data(),
             static_cast<uint32_t>(scratch.width), static_cast<uint32_t>(scratch.height),
             static_cast<uint32_t>(scratch.width), static_cast<uint32_t>(scratch.chroma_width())});
  return scratch;
}

std::unique_ptr<Driver> make_rgn_driver(Chip& chip) { return std::make_unique<RgnDriver>(chip); }

}  // namespace sim
