/*
 * Writes generated BMP files to disk, runs the loaders over them and compares the target memory
 * with pixels worked out here on their own. The picture's colour function gives the expected value
 * for each place, and reference_u16 packs it for the 16-bit formats, while index pictures are
 * compared with the file's own rows. Buffers start as 0xEE where stray writes matter, and many are
 * exactly as large as the loader needs. The refusal tests also capture standard output, because
 * the loaders return -1 for every failure and only the printed line tells the reasons apart.
 */
#include "sample/common/loadbmp.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/bmp_writer.h"

namespace {

using qvtest::BmpSpec;
using qvtest::make_bmp;
using qvtest::Rgb;
using qvtest::TempFile;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The usual 16-bit packings, written from the bit masks rather than from component widths.
uint16_t reference_u16(osd_color_format f, const Rgb& c) {
  // Each mask keeps the high bits of a component and the shift puts them in place. In RGB565, red
  // 0xFF, green 0x80 and blue 0x10 give 0xF800, 0x0400 and 0x0002, together 0xFC02.
  switch (f) {
    case OSD_COLOR_FMT_RGB444:
      return static_cast<uint16_t>(((c.r & 0xF0) << 4) | (c.g & 0xF0) | (c.b >> 4));
    case OSD_COLOR_FMT_RGB4444:
      return static_cast<uint16_t>(0xF000 | ((c.r & 0xF0) << 4) | (c.g & 0xF0) | (c.b >> 4));
    case OSD_COLOR_FMT_RGB555:
      return static_cast<uint16_t>(((c.r & 0xF8) << 7) | ((c.g & 0xF8) << 2) | (c.b >> 3));
    case OSD_COLOR_FMT_RGB565:
      return static_cast<uint16_t>(((c.r & 0xF8) << 8) | ((c.g & 0xFC) << 3) | (c.b >> 3));
    case OSD_COLOR_FMT_RGB1555:
      return static_cast<uint16_t>(0x8000 | ((c.r & 0xF8) << 7) | ((c.g & 0xF8) << 2) | (c.b >> 3));
    default:
      return 0;
  }
}

// Joins the bytes low one first, so the result does not depend on the byte order of the host.
uint16_t u16_at(const std::vector<uint8_t>& buf, size_t at) {
  return static_cast<uint16_t>(buf[at] | (buf[at + 1] << 8));
}

// Runs one loader over a temporary file with a target of exactly capacity bytes and returns that
// memory. Only the buffer and capacity of logo are set here, so a stride chosen by the caller
// reaches the loader, and the size and stride it reports come back the same way.
std::vector<uint8_t> loaded(const BmpSpec& bmp, size_t capacity,
                            const std::function<int(const char*, osd_logo*)>& load, osd_logo* logo,
                            int* result) {
  TempFile file(make_bmp(bmp));
  std::vector<uint8_t> buf(capacity, 0xEE);
  logo->rgb_buffer = buf.data();
  logo->capacity = buf.size();
  *result = load(file.path(), logo);
  return buf;
}

struct ExCase {
  osd_color_format format;
  int32_t width, height;
};

TEST(LoadBmpExTest, TwentyFourBitPicturesConvertPixelExactWithRowsFlipped) {
  // Odd widths make the file's row padding count: 201 pixels of 3 bytes are 603 bytes, stored as
  // 604, while an RGB565 or RGB444 target row has no such padding.
  const ExCase cases[] = {{OSD_COLOR_FMT_RGB565, 100, 50}, {OSD_COLOR_FMT_RGB444, 201, 3},
                          {OSD_COLOR_FMT_RGB4444, 1, 1},   {OSD_COLOR_FMT_RGB555, 7, 5},
                          {OSD_COLOR_FMT_RGB1555, 33, 9},  {OSD_COLOR_FMT_RGB888, 201, 4},
                          {OSD_COLOR_FMT_RGB8888, 3, 7}};
  for (const ExCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "format " << c.format << " " << c.width << "x" << c.height);
    BmpSpec bmp;
    bmp.width = c.width;
    bmp.height = c.height;
    // RGB888 takes 4 bytes a pixel here just as RGB8888 does, with 255 in the last one. The
    // comparison relies on the order of the enumerators and holds for the formats in this table.
    const bool wide = c.format >= OSD_COLOR_FMT_RGB888;
    const size_t stride = static_cast<size_t>(c.width) * (wide ? 4 : 2);
    osd_logo logo{};
    int ret;
    auto buf = loaded(
        bmp, stride * c.height,
        [&](const char* f, osd_logo* l) { return load_bmp_ex(f, l, c.format); }, &logo, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(logo.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(logo.height, static_cast<uint32_t>(c.height));
    ASSERT_EQ(logo.stride, stride);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Rows are counted from the top here, while the file stores the bottom row first, so a
        // match also proves the flip.
        const Rgb px = bmp.color(x, y);
        const size_t at = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * (wide ? 4 : 2);
        if (wide) {
          ASSERT_EQ(buf[at], px.b);
          ASSERT_EQ(buf[at + 1], px.g);
          ASSERT_EQ(buf[at + 2], px.r);
          ASSERT_EQ(buf[at + 3], 255);
        } else {
          ASSERT_EQ(u16_at(buf, at), reference_u16(c.format, px)) << x << "," << y;
        }
      }
    }
  }
  // The worked example.
  EXPECT_EQ(osd_make_color_u16(0x10, 0x80, 0xFF, g_osd_comp_info[OSD_COLOR_FMT_RGB565]), 0xFC02);
  // The first argument is blue and ends in the low bits: 0x10 gives 0x0002, green 0x80 gives
  // 0x0200, red 0xFF gives 0x7C00, and the set top bit makes it 0xFE02.
  EXPECT_EQ(osd_make_color_u16(0x10, 0x80, 0xFF, g_osd_comp_info[OSD_COLOR_FMT_RGB1555]), 0xFE02);
}

// 16-bit files keep their pixels, 24- and 32-bit ones get 4-byte pixels with byte 3 at 128.
TEST(LoadBmpTest, KeepsTheFilesBytesInTwoOrFourBytePixels) {
  for (uint16_t bits : {16, 24, 32}) {
    for (uint32_t given_stride : {0u, 1024u}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, stride " << given_stride);
      BmpSpec bmp;
      bmp.width = 201;
      bmp.height = 5;
      bmp.bit_count = bits;
      const size_t px_bytes = bits == 16 ? 2 : 4;
      // A stride of 0 asks the loader to work out a tight one, 402 or 804 bytes for this width. A
      // given stride is kept, and 1024 leaves a gap after each row.
      const size_t stride = given_stride != 0 ? given_stride : bmp.width * px_bytes;
      osd_logo logo{};
      logo.stride = given_stride;
      int ret;
      // The last row needs room for its pixels only, not for a full stride. With 4-byte pixels and
      // stride 1024 that is 4 * 1024 + 804 = 4900 bytes, so a loader that insisted on 5120 would
      // fail here.
      auto buf =
          loaded(bmp, stride * (bmp.height - 1) + bmp.width * px_bytes, load_bmp, &logo, &ret);
      ASSERT_EQ(ret, 0);
      ASSERT_EQ(logo.stride, stride);
      for (int y = 0; y < bmp.height; ++y) {
        for (int x = 0; x < bmp.width; ++x) {
          const Rgb c = bmp.color(x, y);
          const size_t at = y * stride + x * px_bytes;
          if (bits == 16) {
            ASSERT_EQ(u16_at(buf, at), qvtest::argb1555_of(c));
          } else {
            ASSERT_EQ(buf[at], c.b);
            ASSERT_EQ(buf[at + 1], c.g);
            ASSERT_EQ(buf[at + 2], c.r);
            ASSERT_EQ(buf[at + 3], 128);
          }
        }
      }
    }
  }
}

// Index pictures are copied as they are into the index formats, odd widths included.
TEST(LoadBmpExTest, IndexPicturesCopyTheirPackedRows) {
  struct Case {
    uint16_t bits;
    uint32_t palette;
    osd_color_format format;
    int32_t width;
    // Bytes in a packed target row, rounded up to whole bytes: 7 pixels of 4 bits are 28 bits or 4
    // bytes, and 9 pixels of 2 bits are 18 bits or 3 bytes.
    size_t row;
  } cases[] = {{4, 16, OSD_COLOR_FMT_CLUT4, 7, 4},
               {4, 16, OSD_COLOR_FMT_CLUT4, 16, 8},
               {2, 4, OSD_COLOR_FMT_CLUT2, 9, 3},
               {2, 4, OSD_COLOR_FMT_CLUT2, 12, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, width " << c.width);
    BmpSpec bmp;
    bmp.width = c.width;
    bmp.height = 3;
    bmp.bit_count = c.bits;
    bmp.palette_entries = c.palette;
    bmp.color = [](int x, int y) { return Rgb{static_cast<uint8_t>(x + 5 * y + 1), 0, 0}; };
    const auto file = make_bmp(bmp);
    osd_logo logo{};
    int ret;
    auto buf = loaded(
        bmp, c.row * bmp.height,
        [&](const char* f, osd_logo* l) { return load_bmp_ex(f, l, c.format); }, &logo, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(logo.stride, c.row);
    // Rows in the file are padded to a multiple of 4 bytes, so the 3-byte row of 9 two-bit pixels
    // takes 4 there. Stepping through the file by c.row would drift.
    const size_t file_row = qvtest::bmp_row_bytes(c.width, c.bits);
    // The two headers take 14 + 40 bytes and each palette entry 4, so the pixels start at 118 with
    // 16 entries and at 70 with 4.
    const size_t off = 54 + 4 * c.palette;
    for (int y = 0; y < bmp.height; ++y) {
      // With three rows, target row 0 is compared with file row 2, the last one stored.
      const uint8_t* src = file.data() + off + (bmp.height - 1 - y) * file_row;
      EXPECT_EQ(std::memcmp(buf.data() + y * c.row, src, c.row), 0) << "row " << y;
    }
  }
}

// Every depth into a canvas of its own stride: rows land pixel-exact at row x stride, flipped,
// and the canvas beyond the picture keeps what it held.
TEST(LoadBmpCanvasTest, EveryDepthDrawsPixelExactIntoTheCanvas) {
  struct Case {
    uint16_t bits;
    uint32_t palette;
    osd_color_format format;
    size_t px_bytes;  // 0: packed indexes
  } cases[] = {{16, 0, OSD_COLOR_FMT_RGB1555, 2}, {24, 0, OSD_COLOR_FMT_RGB565, 2},
               {24, 0, OSD_COLOR_FMT_RGB8888, 4}, {32, 0, OSD_COLOR_FMT_RGB8888, 4},
               {4, 16, OSD_COLOR_FMT_CLUT4, 0},   {2, 4, OSD_COLOR_FMT_CLUT2, 0}};
  // Wider than 40 pixels of 4 bytes, which is 160, so a loader that derived the row step from the
  // canvas or picture width would put the second row in the wrong place.
  constexpr uint32_t kStride = 192;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits into format " << c.format);
    BmpSpec bmp;
    bmp.width = 13;
    bmp.height = 7;
    bmp.bit_count = c.bits;
    bmp.palette_entries = c.palette;
    if (c.px_bytes == 0) {
      bmp.color = [](int x, int y) { return Rgb{static_cast<uint8_t>(3 * x + y), 0, 0}; };
    }
    const auto file = make_bmp(bmp);
    TempFile path(file);
    std::vector<uint8_t> canvas(kStride * 20, 0xEE);
    osd_logo logo{40, 20, kStride, canvas.data(), canvas.size()};
    ASSERT_EQ(load_bmp_canvas(path.path(), &logo, c.format), 0);
    EXPECT_EQ(logo.width, 40u);  // the canvas keeps its own size
    const size_t file_row = qvtest::bmp_row_bytes(bmp.width, c.bits);
    const size_t off = 54 + 4 * c.palette;
    for (int y = 0; y < bmp.height; ++y) {
      const uint8_t* row = canvas.data() + y * kStride;
      const uint8_t* src = file.data() + off + (bmp.height - 1 - y) * file_row;
      // Counts the picture's bytes in this row, so that the byte right after them can be checked
      // for a stray write.
      size_t written;
      if (c.px_bytes == 0) {
        // 13 pixels take 52 bits, or 7 bytes, at 4 bits each and 26 bits, or 4 bytes, at 2 bits
        // each.
        written = c.format == OSD_COLOR_FMT_CLUT4 ? 7 : 4;
        ASSERT_EQ(std::memcmp(row, src, written), 0) << "row " << y;
      } else {
        written = bmp.width * c.px_bytes;
        for (int x = 0; x < bmp.width; ++x) {
          const Rgb px = bmp.color(x, y);
          const uint8_t* out = row + x * c.px_bytes;
          if (c.bits == 16) {
            ASSERT_EQ(out[0] | (out[1] << 8), qvtest::argb1555_of(px));
          } else if (c.px_bytes == 2) {
            ASSERT_EQ(out[0] | (out[1] << 8), reference_u16(c.format, px));
          } else {
            ASSERT_EQ(out[0], px.b);
            ASSERT_EQ(out[1], px.g);
            ASSERT_EQ(out[2], px.r);
            // Byte 3 depends on the depth of the file here, unlike load_bmp, which gives 128 for
            // both 24 and 32 bits.
            ASSERT_EQ(out[3], c.bits == 32 ? 0x7F : 255);
          }
        }
      }
      EXPECT_EQ(row[written], 0xEE) << "row " << y;
    }
    // The first byte of the row below the picture, which shows that no eighth row was written.
    EXPECT_EQ(canvas[bmp.height * kStride], 0xEE);
  }
}

TEST(LoadBmpTest, SurfacesTakeThePicturesOrTheCanvasSize) {
  BmpSpec bmp;
  bmp.width = 30;
  bmp.height = 20;
  TempFile file(make_bmp(bmp));
  std::vector<uint8_t> mem(30 * 20 * 2);
  // Only the format is an input. The call fills in the size and a tight stride, 30 pixels of 2
  // bytes making 60.
  osd_surface surface{OSD_COLOR_FMT_RGB1555, 0, 0, 0};
  ASSERT_EQ(create_surface_by_bit_map(file.path(), &surface, mem.data(), mem.size()), 0);
  EXPECT_EQ(surface.width, 30);
  EXPECT_EQ(surface.height, 20);
  EXPECT_EQ(surface.stride, 60);
  EXPECT_EQ(u16_at(mem, 0), reference_u16(OSD_COLOR_FMT_RGB1555, bmp.color(0, 0)));

  // Here the surface takes the size and stride of the canvas, and the 30x20 picture covers only
  // its top left corner.
  const canvas_size_info canvas{64, 32, 256};
  std::vector<uint8_t> canvas_mem(canvas.stride * canvas.height, 0);
  osd_surface on_canvas{OSD_COLOR_FMT_RGB8888, 0, 0, 0};
  ASSERT_EQ(create_surface_by_canvas(file.path(), &on_canvas, canvas_mem.data(), &canvas), 0);
  EXPECT_EQ(on_canvas.width, 64);
  EXPECT_EQ(on_canvas.height, 32);
  EXPECT_EQ(on_canvas.stride, 256);
  const Rgb last = bmp.color(29, 19);
  EXPECT_EQ(canvas_mem[19 * 256 + 29 * 4 + 2], last.r);
  EXPECT_EQ(canvas_mem[19 * 256 + 29 * 4 + 3], 255);
  EXPECT_EQ(canvas_mem[19 * 256 + 30 * 4], 0);  // beyond the picture, the canvas is untouched

  // The surface's stride places the rows; 24-bit pixels take 4 bytes as load_bmp gives them.
  const osd_surface strided{OSD_COLOR_FMT_RGB1555, 0, 0, 128};
  // Each row holds 30 * 4 = 120 bytes and starts 128 after the one before. The memory ends with
  // the pixels of row 19, at 2432 + 120 = 2552 bytes, so there is no room for padding after it.
  std::vector<uint8_t> strided_mem(128 * 19 + 30 * 4, 0);
  ASSERT_EQ(load_bit_map_to_surface(file.path(), &strided, strided_mem.data(), strided_mem.size()),
            0);
  EXPECT_EQ(strided_mem[128 * 19 + 29 * 4], last.b);
  EXPECT_EQ(strided_mem[128 * 19 + 29 * 4 + 3], 128);
}

TEST(LoadBmpTest, ExtensionsAreFoundFromTheEnd) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"a.bmp", "bmp"}, {"dir.x/pic.BMP", "BMP"}, {"noext", "oext"},
               {".bmp", "bmp"},  {"a.b.c", "c"},           {"x.", ""}};
  // Only the last dot counts, so "a.b.c" gives "c" and the dot in a directory name is passed over.
  // The letters come back in the case they were written in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* ext = get_ext_name(c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_STREQ(ext, c.ext);
  }
  EXPECT_EQ(get_ext_name(""), nullptr);
  CaptureStdout();
  EXPECT_EQ(get_ext_name(nullptr), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "filename can't be null!\n");
}

// Malformed files and targets that do not fit: each is refused with its line and the target
// memory stays as it was (the buffers are exactly the capacity given, so the sanitizers see any
// write past them).
TEST(LoadBmpTest, MalformedFilesAndTooSmallTargetsAreRefusedUntouched) {
  using Spoil = std::function<void(std::vector<uint8_t>&)>;
  // Builds an edit to be run later on the file's bytes. The offset and value are captured by copy
  // because the edit outlives this call.
  auto field32 = [](size_t at, uint32_t v) -> Spoil {
    return [=](std::vector<uint8_t>& f) { qvtest::put_u32(f, at, v); };
  };
  auto field16 = [](size_t at, uint16_t v) -> Spoil {
    return [=](std::vector<uint8_t>& f) { qvtest::put_u16(f, at, v); };
  };
  auto cut = [](size_t len) -> Spoil { return [=](std::vector<uint8_t>& f) { f.resize(len); }; };
  // Selects the loader under test; ex565 stands for load_bmp_ex into RGB565.
  enum class Call { plain, ex565, canvas };
  struct Case {
    const char* name;
    BmpSpec bmp;
    Spoil spoil;
    Call call;
    size_t capacity;
    const char* line;
  };
  auto bmp = [](int32_t w, int32_t h, uint16_t bits, uint32_t palette = 0, bool top = false) {
    BmpSpec s;
    s.width = w;
    s.height = h;
    s.bit_count = bits;
    s.palette_entries = palette;
    s.top_down = top;
    return s;
  };
  const Spoil none = [](std::vector<uint8_t>&) {};
  // Room for 8x6 pixels of 4 bytes, twice what RGB565 needs, so that most cases cannot fail merely
  // for lack of memory.
  const size_t fits = 8 * 6 * 4;
  // Most cases break one rule of a good 8x6 file. At 24 bits that file has 24-byte rows, so it is
  // 54 + 144 = 198 bytes long. Offset 118 is still allowed but needs 118 + 144 = 262 bytes,
  // whereas 119 is refused as a value. Width 16384 is allowed too, but its rows of 49152 bytes are
  // not in the file. An RGB565 target needs 96 bytes, so 95 is one short, and a 32-bit row takes
  // 32 bytes where an RGB565 row has 16.
  Case cases[] = {
      {"8-bit into load_bmp", bmp(8, 6, 8, 16), none, Call::plain, fits,
       "bitmap format not supported!"},
      {"256-colour palette", bmp(8, 6, 8, 256), none, Call::ex565, fits, "bmp info error!"},
      {"top-down", bmp(8, 6, 24, 0, true), none, Call::ex565, fits,
       "bmp_info.bmp_header.bi_height < 0"},
      {"compressed", bmp(8, 6, 24), field32(qvtest::bmp_field::compression, 1), Call::ex565, fits,
       "not support compressed bitmap file!"},
      {"width 16385", bmp(8, 6, 24), field32(qvtest::bmp_field::width, 16385), Call::ex565, fits,
       "bmp info error!"},
      {"height 8193", bmp(8, 6, 24), field32(qvtest::bmp_field::height, 8193), Call::ex565, fits,
       "bmp info error!"},
      {"negative width", bmp(8, 6, 24), field32(qvtest::bmp_field::width, 0xFFFFFFFFu), Call::ex565,
       fits, "bmp info error!"},
      {"huge width and height", bmp(8, 6, 24), field32(qvtest::bmp_field::width, 16384),
       Call::ex565, fits, "bmp file is shorter than its pixel rows!"},
      {"zero width", bmp(8, 6, 24), field32(qvtest::bmp_field::width, 0), Call::ex565, fits,
       "bmp info error!"},
      {"zero height", bmp(8, 6, 24), field32(qvtest::bmp_field::height, 0), Call::plain, fits,
       "bmp info error!"},
      {"zero bit count", bmp(8, 6, 24), field16(qvtest::bmp_field::bit_count, 0), Call::ex565, fits,
       "bmp info error!"},
      {"33 bits", bmp(8, 6, 24), field16(qvtest::bmp_field::bit_count, 33), Call::ex565, fits,
       "bmp info error!"},
      {"pixels inside the headers", bmp(8, 6, 24), field32(qvtest::bmp_field::off_bits, 20),
       Call::ex565, fits, "bmp info error!"},
      {"offset 119", bmp(8, 6, 24), field32(qvtest::bmp_field::off_bits, 119), Call::ex565, fits,
       "bmp info error!"},
      {"offset past the pixels", bmp(8, 6, 24), field32(qvtest::bmp_field::off_bits, 118),
       Call::ex565, fits, "bmp file is shorter than its pixel rows!"},
      {"pixel rows cut", bmp(8, 6, 24), cut(54 + 24 * 6 - 1), Call::ex565, fits,
       "bmp file is shorter than its pixel rows!"},
      {"no pixels at all", bmp(8, 6, 24), cut(54), Call::plain, fits,
       "bmp file is shorter than its pixel rows!"},
      {"header cut", bmp(8, 6, 24), cut(30), Call::ex565, fits, "bmp header is truncated!"},
      {"empty file", bmp(8, 6, 24), cut(0), Call::ex565, fits, "not bitmap file"},
      {"not BM", bmp(8, 6, 24), [](std::vector<uint8_t>& f) { f[1] = 'A'; }, Call::ex565, fits,
       "not bitmap file"},
      {"one byte short", bmp(8, 6, 24), none, Call::ex565, 8 * 6 * 2 - 1,
       "bitmap does not fit the target memory!"},
      {"32-bit rows wider than the stride", bmp(8, 6, 32), none, Call::ex565, fits,
       "bitmap does not fit the target memory!"},
      {"24-bit into an index format", bmp(8, 6, 24), none, Call::canvas, fits, "no such format!"},
      {"taller than the canvas", bmp(8, 9, 24), none, Call::canvas, fits,
       "Bitmap's size(8, 9) is bigger than canvas's size(8, 8). Load bitmap error!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = make_bmp(c.bmp);
    c.spoil(bytes);
    TempFile file(bytes);
    std::vector<uint8_t> target(c.capacity, 0xEE);
    // Set up afresh for each case, because a loader may write to it. For the canvas calls it
    // describes an 8x8 canvas.
    osd_logo logo{8, 8, 8, target.data(), target.size()};
    CaptureStdout();
    int ret = 0;
    switch (c.call) {
      case Call::plain:
        // load_bmp keeps a stride that is not 0, and 8 bytes would be too few for a row of 8
        // pixels.
        logo.stride = 0;
        ret = load_bmp(file.path(), &logo);
        break;
      case Call::ex565:
        ret = load_bmp_ex(file.path(), &logo, OSD_COLOR_FMT_RGB565);
        break;
      case Call::canvas:
        // The height tells the two canvas cases apart. The 8x9 picture needs a format that suits
        // 24 bits to reach the size check, while the 8x6 one is given an index format to be
        // refused for that.
        ret = load_bmp_canvas(file.path(), &logo,
                              c.bmp.height > 8 ? OSD_COLOR_FMT_RGB565 : OSD_COLOR_FMT_CLUT4);
        break;
    }
    EXPECT_EQ(ret, -1);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr(c.line));
    // Compares the whole target, so a loader that copied some rows before finding the fault would
    // fail even though it returned -1.
    EXPECT_EQ(target, std::vector<uint8_t>(c.capacity, 0xEE));
  }
}

TEST(LoadBmpTest, NamesAreCheckedBeforeAnyFileIsOpened) {
  std::vector<uint8_t> mem(16);
  osd_logo logo{0, 0, 0, mem.data(), mem.size()};
  BmpSpec upper;
  // The contents are a valid bitmap, so load_image can refuse this file only for the capital
  // letters of its extension.
  TempFile capital(make_bmp(upper), ".BMP");
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* line;
  } cases[] = {
      {"null file", [&] { return load_bmp_ex(nullptr, &logo, OSD_COLOR_FMT_RGB565); },
       "load_bmp_ex: null ptr args!"},
      {"null logo", [&] { return load_bmp(capital.path(), nullptr); }, "load_bmp: null ptr args!"},
      {"null canvas", [&] { return load_bmp_canvas("x.bmp", nullptr, OSD_COLOR_FMT_RGB565); },
       "load_bmp_canvas: null ptr args!"},
      {"capital extension", [&] { return load_image(capital.path(), &logo); },
       "not supported image file!"},
      {"empty name", [&] { return load_image_ex("", &logo, OSD_COLOR_FMT_RGB565); },
       "load_image_ex error!"},
      {"null name", [&] { return load_canvas_ex(nullptr, &logo, OSD_COLOR_FMT_RGB565); },
       "load_canvas_ex error!"},
      {"empty name to load_image", [&] { return load_image("", &logo); }, "get_ext_name error!"},
      {"4096 characters",
       [&] {
         // 4092 letters and the four characters of the extension make 4096, a length that is
         // refused.
         static const std::string longname = std::string(4092, 'a') + ".bmp";
         return load_bmp(longname.c_str(), &logo);
       },
       "file name Extra long"},
      {"null info name",
       [] {
         osd_bitmap_file_header h;
         bmp_info i;
         return get_bmp_info(nullptr, &h, &i);
       },
       "osd_get_bmp: filename=TD_NULL"},
      {"no such file", [&] { return load_image("/nonexistent/dir/x.bmp", &logo); },
       "load_bmp error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the line of one call from satisfying the check of the
    // next.
    CaptureStdout();
    EXPECT_EQ(c.call(), -1);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr(c.line));
  }
}

}  // namespace
