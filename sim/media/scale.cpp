/*
 * Resizes a picture plane by plane, picking one source sample for each output sample without
 * blending. The same routine serves luma and chroma, with chroma sizes rounded up for odd
 * pictures. The view helpers copy no samples: the planes they return point into the caller's
 * memory, which must outlive them.
 */
#include "sim/media/scale.h"

#include <algorithm>
#include <vector>

namespace sim::media {
namespace {

void scale_plane(const uint8_t* src, uint32_t src_stride, uint32_t src_w, uint32_t src_h,
                 uint8_t* dst, uint32_t dst_stride, uint32_t dst_w, uint32_t dst_h) {
  if (src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0) return;
  // Sample centres: column x of the output reads column (2x + 1) * src_w / (2 dst_w).
  std::vector<uint32_t> cols(dst_w);
  for (uint32_t x = 0; x < dst_w; ++x) {
    // From 4 columns to 2, x = 0 and 1 read columns 1 and 3. The result stays below src_w, and the
    // 64-bit product cannot overflow.
    cols[x] = static_cast<uint32_t>((uint64_t{2} * x + 1) * src_w / (uint64_t{2} * dst_w));
  }
  for (uint32_t y = 0; y < dst_h; ++y) {
    uint32_t sy = static_cast<uint32_t>((uint64_t{2} * y + 1) * src_h / (uint64_t{2} * dst_h));
    const uint8_t* in = src + size_t{sy} * src_stride;
    uint8_t* out = dst + size_t{y} * dst_stride;
    // With equal widths the column formula gives x itself, so the row can be copied whole.
    if (src_w == dst_w) {
      std::copy(in, in + dst_w, out);
      continue;
    }
    for (uint32_t x = 0; x < dst_w; ++x) out[x] = in[cols[x]];
  }
}

}  // namespace

void scale_planes(const Planes& src, const Planes& dst) {
  scale_plane(src.y, src.y_stride, src.width, src.height, dst.y, dst.y_stride, dst.width,
              dst.height);
  uint32_t scw = (src.width + 1) / 2, sch = (src.height + 1) / 2;
  uint32_t dcw = (dst.width + 1) / 2, dch = (dst.height + 1) / 2;
  scale_plane(src.u, src.c_stride, scw, sch, dst.u, dst.c_stride, dcw, dch);
  scale_plane(src.v, src.c_stride, scw, sch, dst.v, dst.c_stride, dcw, dch);
}

Planes picture_planes(Picture& p) {
  const auto w = static_cast<uint32_t>(p.width), cw = static_cast<uint32_t>(p.chroma_width());
  return {p.y.data(), p.u.data(), p.v.data(), w, static_cast<uint32_t>(p.height), w, cw};
}

Planes sub_planes(const Planes& p, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // An even corner falls on a whole chroma sample: (5, 3) becomes (4, 2), chroma (2, 1). The size
  // is not clipped to the source, so the caller must keep the part inside it.
  x &= ~1u;
  y &= ~1u;
  const size_t luma = size_t{y} * p.y_stride + x;
  const size_t chroma = size_t{y / 2} * p.c_stride + x / 2;
  return {p.y + luma, p.u + chroma, p.v + chroma, width, height, p.y_stride, p.c_stride};
}

}  // namespace sim::media
