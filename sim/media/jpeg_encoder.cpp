// JPEG and MJPEG through libjpeg-turbo: every picture is one baseline 4:2:0 JPEG.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "sim/media/video_encoder.h"

namespace sim::media {
namespace {

// mgr must stay the first member: libjpeg holds a pointer to it, which on_error casts back to the
// whole trap.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg does not allow error_exit to return, and its default handler ends the process. The jump
// lands in encode, which then reports false.
[[noreturn]] void on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorTrap*>(cinfo->err)->jump, 1);
}

// Rows handed to libjpeg as raw data must cover whole blocks: pad by repeating the edge.
void fill_rows(const uint8_t* plane, int width, int height, int first_row, int rows,
               int padded_width, std::vector<uint8_t>& strip, std::vector<JSAMPROW>& ptrs) {
  for (int i = 0; i < rows; ++i) {
    // Rows past the bottom repeat the last one. With height 1080 the final strip starts at row
    // 1072, so its rows 1080 to 1087 are copies of row 1079.
    int src_row = std::min(first_row + i, height - 1);
    uint8_t* dst = strip.data() + static_cast<size_t>(i) * padded_width;
    const uint8_t* src = plane + static_cast<size_t>(src_row) * width;
    for (int col = 0; col < padded_width; ++col) dst[col] = src[std::min(col, width - 1)];
    ptrs[static_cast<size_t>(i)] = dst;
  }
}

// Each picture is coded independently with its own compressor, so the request flag of encode is
// ignored and every result is marked idr.
class JpegEncoder : public VideoEncoder {
 public:
  explicit JpegEncoder(const EncoderConfig& config) : quality_(config.quality) {}

  bool encode(const Picture& pic, bool, EncodedFrame& out) override {
    out = {};
    // A 4:2:0 block group covers 16x16 luma and 8x8 chroma samples. A width of 1922 gives pw 1936
    // and pcw 968.
    const int pw = (pic.width + 15) / 16 * 16;
    const int pcw = pw / 2;
    std::vector<uint8_t> ys(static_cast<size_t>(pw) * 16), us(static_cast<size_t>(pcw) * 8),
        vs(us.size());
    std::vector<JSAMPROW> yp(16), up(8), vp(8);
    jpeg_compress_struct c{};
    ErrorTrap trap{};
    c.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = on_error;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Must be armed before the first libjpeg call that can fail. The strip vectors are built above
    // it, so the jump back does not skip their destructors.
    if (setjmp(trap.jump) != 0) {
      jpeg_destroy_compress(&c);
      std::free(buf);
      return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = static_cast<JDIMENSION>(pic.width);
    c.image_height = static_cast<JDIMENSION>(pic.height);
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, quality_, TRUE);
    // Raw input bypasses libjpeg's colour conversion and downsampling, so the planes must already
    // match the sampling factors set below.
    c.raw_data_in = TRUE;
    c.dct_method = JDCT_IFAST;
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      int row = static_cast<int>(c.next_scanline);
      fill_rows(pic.y.data(), pic.width, pic.height, row, 16, pw, ys, yp);
      fill_rows(pic.u.data(), pic.chroma_width(), pic.chroma_height(), row / 2, 8, pcw, us, up);
      fill_rows(pic.v.data(), pic.chroma_width(), pic.chroma_height(), row / 2, 8, pcw, vs, vp);
      JSAMPARRAY planes[3] = {yp.data(), up.data(), vp.data()};
      // Takes one 16-line strip and moves next_scanline on by 16, which ends the loop.
      jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    // Only finishing the image brings buf and size up to date. libjpeg leaves the buffer to the
    // caller, so it is copied here and freed below.
    out.units.push_back({{buf, buf + size}, 0});
    out.idr = true;
    jpeg_destroy_compress(&c);
    std::free(buf);
    return true;
  }

 private:
  int quality_;
};

}  // namespace

std::unique_ptr<VideoEncoder> make_jpeg_encoder(const EncoderConfig& config) {
  return std::make_unique<JpegEncoder>(config);
}

}  // namespace sim::media
