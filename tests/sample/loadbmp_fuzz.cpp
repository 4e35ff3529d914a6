// Fuzz target of the bitmap loader: the input is a BMP file, loaded by each loader into target
// memory whose size follows from the input, so a write past the target is a sanitizer finding,
// and by the region layer into an overlay's bitmap and into the canvas the driver lends. Built
// into the test suite's driver here, and as a libFuzzer target in tests/fuzz.
#include "tests/sample/loadbmp_fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv_rgn.h"
#include "sample/common/loadbmp.h"
#include "sample/common/sample_comm_region.h"
#include "tests/support/bmp_writer.h"

namespace {

// One file per process, rewritten for every input: the loader reads files by name. It goes at
// exit, so a fuzzing run leaves nothing behind.
const std::string& input_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr ? dir : "/tmp") + "/qv_loadbmp_fuzz_XXXXXX.bmp";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), 4);
    if (fd >= 0) ::close(fd);
    return std::string(name.data());
  }();
  static const bool removed_at_exit = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

bool write_input(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(input_path().c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::vector<std::vector<uint8_t>> loadbmp_fuzz_seeds() {
  struct Seed {
    int32_t w, h;
    uint16_t bits;
    uint32_t palette;
  } shapes[] = {{13, 7, 24, 0}, {5, 3, 16, 0}, {4, 4, 32, 0}, {9, 5, 4, 16},
               {6, 2, 2, 4},   {3, 3, 8, 16}, {1, 1, 24, 0}, {201, 2, 24, 0}};
  std::vector<std::vector<uint8_t>> out;
  for (const Seed& s : shapes) {
    qvtest::BmpSpec bmp;
    bmp.width = s.w;
    bmp.height = s.h;
    bmp.bit_count = s.bits;
    bmp.palette_entries = s.palette;
    out.push_back(qvtest::make_bmp(bmp));
  }
  return out;
}

void loadbmp_fuzz_cleanup() { std::remove(input_path().c_str()); }

int loadbmp_fuzz_one(const uint8_t* data, size_t size) {
  if (!write_input(data, size)) return 0;
  const char* path = input_path().c_str();
  // The target's size and the format come from the input's last bytes, so every size from empty
  // to a few hundred kilobytes is tried.
  const uint8_t tail = size > 0 ? data[size - 1] : 0;
  const size_t capacity = tail % 19 == 0 ? 0 : size_t{1} << (tail % 19);
  const auto format = static_cast<osd_color_format>(tail % OSD_COLOR_FMT_BUTT);
  std::vector<uint8_t> target(capacity);
  osd_logo logo{0, 0, 0, target.data(), target.size()};
  load_bmp(path, &logo);
  logo = {0, 0, 0, target.data(), target.size()};
  load_bmp_ex(path, &logo, format);
  const uint32_t side = 1u << (tail % 9);
  logo = {side, side, side * 4, target.data(), target.size()};
  load_bmp_canvas(path, &logo, format);
  osd_bitmap_file_header header;
  bmp_info info;
  get_bmp_info(path, &header, &info);
  // Overlays 0 to 7, of the four pixel formats the layer gives them.
  static const bool regions = sample_comm_region_create(8, QV_RGN_OVERLAY) == 0;
  if (regions) {
    const qv_rgn_handle handle = tail % 8;
    sample_comm_region_set_bit_map(handle, path);
    sample_comm_region_get_up_canvas(handle, path);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return loadbmp_fuzz_one(data, size);
}
