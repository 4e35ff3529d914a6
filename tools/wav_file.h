// 16-bit PCM WAV files as the tools read and write them: mono or stereo, plain PCM or the
// extensible format with the PCM sub-format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct Wav {
  uint32_t rate = 0;
  int channels = 1;
  std::vector<int16_t> samples;  // interleaved
  // The data chunk ran past the end of the file: samples holds the whole frames that are there.
  bool truncated = false;
};

// Empty when `bytes` held a file the tools read; otherwise what is wrong with it.
std::string parse_wav(const uint8_t* bytes, size_t size, Wav& wav);

// Empty on success; otherwise why the file could not be read.
std::string read_wav(const std::string& path, Wav& wav);

bool write_wav(const std::string& path, const Wav& wav);

}  // namespace tools
