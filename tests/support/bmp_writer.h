// BMP files made by the tests: uncompressed, any bit depth, bottom-up or top-down, written from a
// colour function, with every header field open to being spoiled.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

struct Rgb {
  uint8_t r, g, b;
};

struct BmpSpec {
  int32_t width = 4;
  int32_t height = 3;
  uint16_t bit_count = 24;
  bool top_down = false;
  uint32_t palette_entries = 0;  // written after the headers; off_bits follows them
  // Pixel (x, y) of the picture, row 0 at the top. 16-bit files hold ARGB1555, 32-bit ones
  // BGRA with alpha 0x7F; index files use the red byte as the index.
  std::function<Rgb(int, int)> color = [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 37 + y), static_cast<uint8_t>(y * 53 + 7),
               static_cast<uint8_t>(x * y + 11)};
  };
};

inline uint16_t argb1555_of(const Rgb& c) {
  return static_cast<uint16_t>(0x8000 | ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
}

inline void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline size_t bmp_row_bytes(int32_t width, uint16_t bit_count) {
  return (static_cast<size_t>(width) * bit_count + 31) / 32 * 4;
}

// Offsets of the header fields, for tests that spoil them.
namespace bmp_field {
constexpr size_t file_size = 2, off_bits = 10, header_size = 14, width = 18, height = 22,
                 planes = 26, bit_count = 28, compression = 30;
}

inline std::vector<uint8_t> make_bmp(const BmpSpec& s) {
  const size_t row = bmp_row_bytes(s.width, s.bit_count);
  const size_t off = 54 + 4 * size_t{s.palette_entries};
  std::vector<uint8_t> out(off + row * static_cast<size_t>(s.height), 0);
  out[0] = 'B';
  out[1] = 'M';
  put_u32(out, bmp_field::file_size, static_cast<uint32_t>(out.size()));
  put_u32(out, bmp_field::off_bits, static_cast<uint32_t>(off));
  put_u32(out, bmp_field::header_size, 40);
  put_u32(out, bmp_field::width, static_cast<uint32_t>(s.width));
  put_u32(out, bmp_field::height, static_cast<uint32_t>(s.top_down ? -s.height : s.height));
  put_u16(out, bmp_field::planes, 1);
  put_u16(out, bmp_field::bit_count, s.bit_count);
  for (uint32_t i = 0; i < s.palette_entries; ++i) put_u32(out, 54 + 4 * i, i * 0x111111u);
  for (int32_t y = 0; y < s.height; ++y) {
    const int32_t file_row = s.top_down ? y : s.height - 1 - y;
    uint8_t* p = out.data() + off + static_cast<size_t>(file_row) * row;
    for (int32_t x = 0; x < s.width; ++x) {
      const Rgb c = s.color(x, y);
      switch (s.bit_count) {
        case 32:
          p[4 * x + 3] = 0x7F;
          [[fallthrough]];
        case 24: {
          const size_t bpp = s.bit_count / 8;
          p[bpp * x] = c.b;
          p[bpp * x + 1] = c.g;
          p[bpp * x + 2] = c.r;
          break;
        }
        case 16: {
          const uint16_t v = argb1555_of(c);
          p[2 * x] = static_cast<uint8_t>(v);
          p[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          break;
        }
        case 8:
          p[x] = c.r;
          break;
        case 4:
          p[x / 2] |= static_cast<uint8_t>((c.r & 15) << (x % 2 == 0 ? 4 : 0));
          break;
        case 2:
          p[x / 4] |= static_cast<uint8_t>((c.r & 3) << (6 - 2 * (x % 4)));
          break;
        default:
          break;
      }
    }
  }
  return out;
}

// A file in the test's temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes, const std::string& suffix = ".bmp") {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/qv_bmp_XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd >= 0) {
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      path_ = name.data();
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace qvtest
