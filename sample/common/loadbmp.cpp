/*
 * Loads uncompressed BMP files into memory supplied by the caller, and fills in surface
 * descriptions from them. The public loaders differ in the target kind they pass to load, which
 * opens the file, checks its headers, plans the row sizes, reads all rows into a temporary buffer
 * and then converts them one by one, bottom row first. The checks must come in that order, because
 * the plan relies on the header limits and the row conversion has no bounds checks of its own.
 * Until the rows have been read, neither the caller's osd_logo nor its pixels are changed.
 */
#include "sample/common/loadbmp.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kMaxNameLen = 4096;
constexpr uint32_t kMaxBitCount = 32;
constexpr uint32_t kMaxWidth = 16384;
constexpr int32_t kMaxHeight = 8192;
// The headers and at most a 16-colour palette: larger palettes are not for these surfaces.
constexpr uint32_t kMaxOffBits = 118;
// The 2 stands for the "BM" mark, which is read apart from the header structure.
constexpr uint32_t kHeadersLen = 2 + sizeof(osd_bitmap_file_header) + sizeof(bmp_header);
constexpr uint8_t kLoadAlpha = 128;
constexpr uint8_t kOpaque = 255;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The kind decides where the stride comes from and how pixels are converted. plain follows the
// file's depth, format derives the stride from a colour format, and canvas keeps the caller's size
// and stride, so the picture must fit inside them.
enum class Target { plain, format, canvas };

struct Bmp {
  osd_bitmap_file_header file_header{};
  bmp_info info{};
  uint64_t file_len = 0;
};

bool name_fits(const char* filename) {
  if (strnlen(filename, kMaxNameLen) >= kMaxNameLen) {
    std::puts("file name Extra long");
    return false;
  }
  return true;
}

// Resolves and opens the file, and reads its headers. A file too short for them is refused: its
// sizes would be whatever the memory held.
File open_bmp(const char* filename, Bmp* bmp) {
  if (!name_fits(filename)) return nullptr;
  char resolved[PATH_MAX];
  // realpath fails for a missing file, so that case returns without a message; the one below is
  // for files that exist but cannot be opened.
  if (realpath(filename, resolved) == nullptr) return nullptr;
  File f(std::fopen(resolved, "rb"));
  if (!f) {
    std::printf("Open file failed:%s!\n", filename);
    return nullptr;
  }
  char magic[2];
  if (std::fread(magic, 1, 2, f.get()) != 2 || magic[0] != 'B' || magic[1] != 'M') {
    std::puts("not bitmap file");
    return nullptr;
  }
  if (std::fread(&bmp->file_header, sizeof bmp->file_header, 1, f.get()) != 1 ||
      std::fread(&bmp->info.bmp_header, sizeof bmp->info.bmp_header, 1, f.get()) != 1) {
    std::puts("bmp header is truncated!");
    return nullptr;
  }
  // The first palette entry, where the file has one.
  if (std::fread(bmp->info.bmi_colors, sizeof bmp->info.bmi_colors, 1, f.get()) != 1) {
    // A missing entry is no error, and zeroing it also wipes a partial read. The position left
    // behind does not matter, because load seeks to the pixel offset itself.
    bmp->info.bmi_colors[0] = {};
  }
  struct stat st;
  // st_size is a dependable length only for a regular file, and plan measures the pixel rows
  // against it.
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::puts("not bitmap file");
    return nullptr;
  }
  bmp->file_len = static_cast<uint64_t>(st.st_size);
  return f;
}

// Guards the use of a format as an index into g_osd_comp_info. Value 5 lies within the range, but
// its entry there is all zeros.
bool format_known(osd_color_format format) {
  return format >= OSD_COLOR_FMT_RGB444 && format < OSD_COLOR_FMT_BUTT &&
         format != static_cast<osd_color_format>(5);
}

// Relies on the enum order, with the 16-bit formats first and RGB1555 the last of them. Ask
// format_known first: this test alone does not reject value ranges.
bool is_16bit(osd_color_format format) { return format <= OSD_COLOR_FMT_RGB1555; }

void report_no_such_format() {
  std::printf("file(%s), line(%d), no such format!\n", __FILE__, __LINE__);
}

// Bytes of one row of a surface of the format; 0 for one not known.
uint64_t surface_row_bytes(osd_color_format format, uint64_t width) {
  if (!format_known(format)) return 0;
  // Four 2-bit indexes share a byte and a started byte counts whole: width 5 takes 2 bytes here
  // and 3 bytes with the 4-bit format below.
  if (format == OSD_COLOR_FMT_CLUT2) return (width + 3) / 4;
  if (format == OSD_COLOR_FMT_CLUT4) return (width + 1) / 2;
  return width * (is_16bit(format) ? 2 : 4);
}

// What one load writes and reads, worked out from the headers before any pixel moves.
struct Layout {
  uint32_t width = 0, height = 0;
  // Bit counts below 8 give 0 here, so row sizes must be worked out from the bit count, not from
  // this field.
  uint32_t file_bpp = 0;    // whole bytes per file pixel
  uint64_t file_row = 0;    // bytes per file row, with its padding
  uint32_t target_bpp = 0;  // bytes per target pixel (0: packed indexes)
  uint64_t row_write = 0;   // bytes written per target row
  uint64_t stride = 0;
};

bool header_fits(const Bmp& bmp, Target target) {
  const bmp_header& h = bmp.info.bmp_header;
  const uint32_t off = bmp.file_header.bf_off_bits;
  // The unsigned cast turns a negative width into a huge one, which the limit rejects. The height
  // stays signed, so a negative one passes here and gets its own message below. An offset below
  // kHeadersLen would have pixels start inside the headers.
  if (h.bi_bit_count > kMaxBitCount || static_cast<uint32_t>(h.bi_width) > kMaxWidth ||
      h.bi_height > kMaxHeight || off > kMaxOffBits || h.bi_bit_count == 0 || h.bi_width == 0 ||
      h.bi_height == 0 || off < kHeadersLen) {
    std::printf("bmp info error!");
    return false;
  }
  if (target == Target::plain && h.bi_bit_count / 8 < 2) {
    std::puts("bitmap format not supported!");
    return false;
  }
  if (h.bi_compression != 0) {
    std::puts("not support compressed bitmap file!");
    return false;
  }
  // A negative height marks a file stored top row first, while load assumes bottom row first.
  if (h.bi_height < 0) {
    std::puts("bmp_info.bmp_header.bi_height < 0");
    return false;
  }
  return true;
}

// The target's stride and the bytes each row write takes, by the load's kind.
bool plan_target(Target target, osd_color_format format, const osd_logo& logo, Layout* l) {
  if (target == Target::plain) {
    // 16-bit files keep two bytes per pixel; 24-bit and 32-bit files both become four. A 24-bit
    // row of 100 pixels is thus written as 400 bytes.
    l->target_bpp = l->file_bpp < 3 ? 2 : 4;
    l->row_write = uint64_t{l->width} * l->target_bpp;
    // A zero stride asks for rows without gaps; any other value is kept and checked by plan.
    l->stride = logo.stride != 0 ? logo.stride : l->row_write;
    return true;
  }
  if (target == Target::format) {
    if (format_known(format)) {
      l->stride = surface_row_bytes(format, l->width);
    } else {
      report_no_such_format();
      // An unknown format does not fail here, since 16-bit and 32-bit pixels are copied without
      // consulting it. A 24-bit file is refused further down, where the conversion needs the
      // component sizes.
      l->stride = logo.stride;
    }
  } else {
    l->stride = logo.stride;
  }
  switch (l->file_bpp) {
    case 2:
    case 4:
      // Pixels are copied unconverted, whatever the format. Should the format call for narrower
      // pixels, plan refuses the load: a 32-bit file of width 10 writes 40 bytes per row, but a
      // 16-bit format gives a stride of 20.
      l->target_bpp = l->file_bpp;
      l->row_write = uint64_t{l->width} * l->file_bpp;
      return true;
    case 3:
      if (!format_known(format) || format == OSD_COLOR_FMT_CLUT2 || format == OSD_COLOR_FMT_CLUT4) {
        report_no_such_format();
        return false;
      }
      l->target_bpp = is_16bit(format) ? 2 : 4;
      l->row_write = uint64_t{l->width} * l->target_bpp;
      return true;
    default:
      // Reached with at most one whole byte per file pixel. The zero tells convert_row to copy the
      // row as a block instead of pixel by pixel.
      l->target_bpp = 0;
      l->row_write = format == OSD_COLOR_FMT_CLUT2 || format == OSD_COLOR_FMT_CLUT4
                         ? surface_row_bytes(format, l->width)
                         : l->width;
      return true;
  }
}

// Expects headers that passed header_fits: the width and height are then positive, so the casts
// keep their values and height - 1 cannot wrap.
bool plan(const Bmp& bmp, Target target, osd_color_format format, const osd_logo& logo, Layout* l) {
  const bmp_header& h = bmp.info.bmp_header;
  l->width = static_cast<uint32_t>(h.bi_width);
  l->height = static_cast<uint32_t>(h.bi_height);
  l->file_bpp = h.bi_bit_count / 8u;
  // File rows are padded to four bytes. Three 24-bit pixels are 72 bits, which round up to three
  // 32-bit words, or 12 bytes.
  l->file_row = (uint64_t{l->width} * h.bi_bit_count + 31) / 32 * 4;
  // Also bounds the buffer that load allocates, since the rows cannot claim more bytes than the
  // file has.
  if (bmp.file_header.bf_off_bits + l->file_row * l->height > bmp.file_len) {
    std::puts("bmp file is shorter than its pixel rows!");
    return false;
  }
  if (!plan_target(target, format, logo, l)) return false;
  // The last row needs only its written bytes, not a full stride: two rows with stride 400 and 300
  // bytes written need 700 bytes. A row wider than the stride would run into the next one.
  if (logo.rgb_buffer == nullptr || l->row_write > l->stride ||
      (l->height - 1) * l->stride + l->row_write > logo.capacity) {
    std::puts("bitmap does not fit the target memory!");
    return false;
  }
  return true;
}

// File pixels are stored blue, green, red. The format indexes the table directly, so it must be a
// known one; plan_target has made sure of that for 24-bit files.
uint16_t color_u16(const uint8_t* bgr, osd_color_format format) {
  return osd_make_color_u16(bgr[0], bgr[1], bgr[2], g_osd_comp_info[format]);
}

// Writes exactly row_write bytes at dst and relies on plan for the room. The source must hold a
// full file row.
void convert_row(const uint8_t* src, uint8_t* dst, const Layout& l, Target target,
                 osd_color_format format) {
  if (l.target_bpp == 0) {
    // Packed indexes are copied as they are; a file row shorter than the target row leaves the
    // rest of the row at zero.
    const uint64_t n = l.row_write < l.file_row ? l.row_write : l.file_row;
    std::memcpy(dst, src, static_cast<size_t>(n));
    std::memset(dst + n, 0, static_cast<size_t>(l.row_write - n));
    return;
  }
  for (uint32_t x = 0; x < l.width; ++x) {
    const uint8_t* in = src + size_t{x} * l.file_bpp;
    uint8_t* out = dst + size_t{x} * l.target_bpp;
    if (target == Target::plain || l.file_bpp != 3) {
      // Clearing first gives a defined value to bytes the file does not supply, as when a 3-byte
      // pixel goes into four bytes.
      std::memset(out, 0, l.target_bpp);
      std::memcpy(out, in, l.file_bpp < l.target_bpp ? l.file_bpp : l.target_bpp);
      // Replaces the fourth byte of 32-bit files as well, so their own alpha is lost in a plain
      // load.
      if (target == Target::plain && l.target_bpp == 4) out[3] = kLoadAlpha;
    } else if (l.target_bpp == 2) {
      const uint16_t v = color_u16(in, format);
      // Copied as bytes because out need not be aligned for a 16-bit store.
      std::memcpy(out, &v, sizeof v);
    } else {
      std::memcpy(out, in, 3);
      out[3] = kOpaque;
    }
  }
}

int load(const char* filename, osd_logo* logo, Target target, osd_color_format format) {
  Bmp bmp;
  File f = open_bmp(filename, &bmp);
  if (!f || !header_fits(bmp, target)) return -1;
  const bmp_header& h = bmp.info.bmp_header;
  // Comes after header_fits, so both casts are of positive values.
  if (target == Target::canvas && (static_cast<uint32_t>(h.bi_width) > logo->width ||
                                   static_cast<uint32_t>(h.bi_height) > logo->height)) {
    std::printf("Bitmap's size(%u, %u) is bigger than canvas's size(%u, %u). Load bitmap error!\n",
                static_cast<uint32_t>(h.bi_width), static_cast<uint32_t>(h.bi_height), logo->width,
                logo->height);
    return -1;
  }
  Layout l;
  if (!plan(bmp, target, format, *logo, &l)) return -1;
  const uint64_t file_bytes = l.file_row * l.height;
  std::unique_ptr<uint8_t, FreeDeleter> rows(
      static_cast<uint8_t*>(std::calloc(static_cast<size_t>(file_bytes) + 1, 1)));
  if (!rows) {
    std::puts("not enough memory to malloc!");
    return -1;
  }
  // The seek is absolute because open_bmp has already read past the headers, perhaps into the
  // pixels. A short read fails the load before any target row is written.
  if (std::fseek(f.get(), static_cast<long>(bmp.file_header.bf_off_bits), SEEK_SET) != 0 ||
      std::fread(rows.get(), 1, static_cast<size_t>(file_bytes), f.get()) != file_bytes) {
    std::printf("fread error!line:%d\n", __LINE__);
    std::perror("fread:");
    return -1;
  }
  // A canvas keeps its own size and stride; the other kinds report those of the loaded picture.
  if (target != Target::canvas) {
    logo->width = l.width;
    logo->height = l.height;
    logo->stride = static_cast<uint32_t>(l.stride);
  }
  // The file's last row is the picture's first.
  for (uint32_t row = 0; row < l.height; ++row) {
    // With a height of 3, target row 0 takes file row 2 and target row 2 takes file row 0.
    convert_row(rows.get() + (l.height - 1 - row) * l.file_row,
                logo->rgb_buffer + size_t{row} * l.stride, l, target, format);
  }
  return 0;
}

int load_checked(const char* filename, osd_logo* logo, Target target, osd_color_format format,
                 const char* null_line) {
  if (filename == nullptr || logo == nullptr) {
    std::puts(null_line);
    return -1;
  }
  return load(filename, logo, target, format);
}

// The extension test of the three image loaders.
bool is_bmp_name(const char* filename, const char* error_line) {
  // The empty name is caught here together with null, so get_ext_name is called only with text to
  // search.
  const char* ext = filename == nullptr || *filename == '\0' ? nullptr : get_ext_name(filename);
  if (ext == nullptr) {
    std::puts(error_line);
    return false;
  }
  // The comparison is case-sensitive: "BMP" is refused.
  if (std::strcmp(ext, "bmp") != 0) {
    std::puts("not supported image file!");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Indexed by osd_color_format, so the entries must stay in the enum's order. Each lists the bit
// lengths of alpha, red, green and blue; {0, 5, 6, 5} has no alpha bits.
const osd_comp_info g_osd_comp_info[OSD_COLOR_FMT_BUTT] = {
    {0, 4, 4, 4}, {4, 4, 4, 4}, {0, 5, 5, 5}, {0, 5, 6, 5}, {1, 5, 5, 5},
    {0, 0, 0, 0}, {0, 8, 8, 8}, {8, 8, 8, 8}, {0, 0, 0, 0}, {0, 0, 0, 0},
};

// Fills both outputs only on success. The limits of header_fits are not applied, so the headers
// returned may describe a picture that the loaders refuse.
int get_bmp_info(const char* filename, osd_bitmap_file_header* file_header, bmp_info* info) {
  if (filename == nullptr) {
    std::puts("osd_get_bmp: filename=TD_NULL");
    return -1;
  }
  if (file_header == nullptr || info == nullptr) return -1;
  Bmp bmp;
  if (!open_bmp(filename, &bmp)) return -1;
  *file_header = bmp.file_header;
  *info = bmp.info;
  return 0;
}

// Returns a pointer into filename, not a copy, so it lives only as long as the name. The last dot
// wins: "a.b.bmp" gives "bmp". The search stops before index 0, and a name such as ".bmp" gets the
// same answer from the final return.
const char* get_ext_name(const char* filename) {
  if (filename == nullptr) {
    std::puts("filename can't be null!");
    return nullptr;
  }
  const size_t len = strnlen(filename, kMaxNameLen);
  if (len == 0) return nullptr;
  for (size_t i = len - 1; i >= 1; --i) {
    if (filename[i] == '.') return filename + i + 1;
  }
  return filename + 1;
}

// OSD_COLOR_FMT_BUTT is a mere placeholder here: the plain path returns from plan_target and
// converts its rows without looking at the format.
int load_bmp(const char* filename, osd_logo* logo) {
  return load_checked(filename, logo, Target::plain, OSD_COLOR_FMT_BUTT,
                      "load_bmp: null ptr args!");
}

int load_bmp_ex(const char* filename, osd_logo* logo, osd_color_format format) {
  return load_checked(filename, logo, Target::format, format, "load_bmp_ex: null ptr args!");
}

int load_bmp_canvas(const char* filename, osd_logo* logo, osd_color_format format) {
  return load_checked(filename, logo, Target::canvas, format, "load_bmp_canvas: null ptr args!");
}

int load_image(const char* filename, osd_logo* logo) {
  if (!is_bmp_name(filename, "get_ext_name error!")) return -1;
  if (load_bmp(filename, logo) != 0) {
    std::puts("load_bmp error!");
    return -1;
  }
  return 0;
}

int load_image_ex(const char* filename, osd_logo* logo, osd_color_format format) {
  if (!is_bmp_name(filename, "load_image_ex error!")) return -1;
  if (load_bmp_ex(filename, logo, format) != 0) {
    std::puts("load_bmp_ex error!");
    return -1;
  }
  return 0;
}

int load_canvas_ex(const char* filename, osd_logo* logo, osd_color_format format) {
  if (!is_bmp_name(filename, "load_canvas_ex error!")) return -1;
  if (load_bmp_canvas(filename, logo, format) != 0) {
    std::puts("OSD_LoadBMP error!");
    return -1;
  }
  return 0;
}

// Keeps the top bits of each component and sets all alpha bits. With lengths 1, 5, 5, 5 pure red
// becomes 31 << 10, or 0x7C00, and the alpha bit makes it 0xFC00. Component lengths must not
// exceed 8, or the shifts turn negative, and together they must fit 16 bits.
uint16_t osd_make_color_u16(uint8_t blue, uint8_t green, uint8_t red, osd_comp_info comp) {
  const uint32_t b = blue >> (8 - comp.b_len);
  const uint32_t g = green >> (8 - comp.g_len);
  const uint32_t r = red >> (8 - comp.r_len);
  const uint32_t rgb_bits = comp.r_len + comp.g_len + comp.b_len;
  const uint32_t alpha = ((1u << comp.a_len) - 1) << rgb_bits;
  return static_cast<uint16_t>(b | (g << comp.b_len) | (r << (comp.g_len + comp.b_len)) | alpha);
}

// Uses only the surface's stride: the pixel depth follows the file, and the size that was loaded
// is not reported back.
int load_bit_map_to_surface(const char* filename, const osd_surface* surface, uint8_t* virt,
                            size_t capacity) {
  if (surface == nullptr) return -1;
  osd_logo logo{0, 0, surface->stride, virt, capacity};
  return load_image(filename, &logo);
}

int create_surface_by_bit_map(const char* filename, osd_surface* surface, uint8_t* virt,
                              size_t capacity) {
  if (surface == nullptr) return -1;
  // The colour format is the one field read from the surface. The zero size and stride are
  // placeholders that a successful load replaces.
  osd_logo logo{0, 0, 0, virt, capacity};
  if (load_image_ex(filename, &logo, surface->color_format) < 0) {
    std::puts("load bmp error!");
    return -1;
  }
  surface->height = static_cast<uint16_t>(logo.height);
  surface->width = static_cast<uint16_t>(logo.width);
  surface->stride = static_cast<uint16_t>(logo.stride);
  return 0;
}

int create_surface_by_canvas(const char* filename, osd_surface* surface, uint8_t* virt,
                             const canvas_size_info* canvas) {
  if (surface == nullptr || canvas == nullptr) return -1;
  // The capacity comes from the canvas itself, so virt must really hold height times stride bytes.
  osd_logo logo{canvas->width, canvas->height, canvas->stride, virt,
                size_t{canvas->height} * canvas->stride};
  if (load_canvas_ex(filename, &logo, surface->color_format) < 0) {
    std::puts("load bmp error!");
    return -1;
  }
  // The surface takes the canvas's size, not the picture's. The picture sits at the top left, and
  // rows below it keep what the memory held.
  surface->height = static_cast<uint16_t>(canvas->height);
  surface->width = static_cast<uint16_t>(canvas->width);
  surface->stride = static_cast<uint16_t>(canvas->stride);
  return 0;
}

}  // extern "C"
