// Fuzz target of the bitmap loader: the input is a BMP file, loaded by each loader into target
// memory whose size follows from the input, so a write past the target is a sanitizer finding.
// Built into the test suite's driver here, and as a libFuzzer target where a fuzzing build links
// it with -fsanitize=fuzzer.
#include "tests/sample/loadbmp_fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sample/common/loadbmp.h"

namespace {

// One file per process, rewritten for every input: the loader reads files by name.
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
  return path;
}

bool write_input(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(input_path().c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return loadbmp_fuzz_one(data, size);
}
