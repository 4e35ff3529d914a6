// The sample layer's thumbnail copy over an outside JPEG file: the input is the file, whose
// embedded thumbnail (its last start-of-image marker before the first end-of-image marker after
// it) goes into a new file. What was written must be a picture out of the input, bounded in size,
// from one marker to the other.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sample/common/sample_comm_venc_stream.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/coded_stream.h"

namespace {

using qvfuzz::Input;
using qvfuzz::require;

// One private directory per process for the input file and the copy; gone at exit.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qv_dcf_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
    return std::filesystem::path(pattern);
  }();
  // Registered once the path exists, so that it runs before the path is destroyed.
  static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(dir); }) == 0;
  (void)removed_at_exit;
  return dir;
}

Input read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A JPEG picture made by the project's encoder.
Input jpeg(int width, int height) {
  const auto s = qvtest::encode_stream(sim::media::Codec::jpeg, width, height, 1);
  return s.frames.empty() ? Input{} : s.frames[0];
}

// The picture with the thumbnail in an application segment right after its start of image, as a
// camera writes it.
Input with_thumbnail(const Input& picture, const Input& thumb) {
  const size_t len = 2 + 6 + thumb.size();
  Input out = {
      0xFF, 0xD8, 0xFF, 0xE1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 'E', 'x',
      'i',  'f',  0,    0};
  out.insert(out.end(), thumb.begin(), thumb.end());
  if (picture.size() > 2) out.insert(out.end(), picture.begin() + 2, picture.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = work_dir();
  if (dir.empty()) return 0;
  const std::string src = (dir / "in.jpg").string(), dst = (dir / "out.thm").string();
  {
    std::ofstream f(src, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::filesystem::remove(dst);
  if (sample_comm_venc_get_dcf_info(src.c_str(), dst.c_str()) == 0) {
    const Input thm = read_file(dst);
    require(thm.size() >= 4 && thm.size() <= 65536 && thm.size() < size, "thumbnail size");
    require(thm[0] == 0xFF && thm[1] == 0xD8 && thm[thm.size() - 2] == 0xFF && thm.back() == 0xD9,
            "thumbnail runs from start to end of image");
    require(std::search(data, data + size, thm.begin(), thm.end()) != data + size,
            "thumbnail is a piece of the file");
  }
  return 0;
}

std::vector<Input> qvfuzz::seeds() {
  const Input picture = jpeg(96, 64), thumb = jpeg(16, 16);
  return {with_thumbnail(picture, thumb), picture, with_thumbnail(thumb, picture),
          with_thumbnail(with_thumbnail(picture, thumb), thumb)};
}
