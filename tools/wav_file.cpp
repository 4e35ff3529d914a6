/*
 * Converts between WAV bytes and the Wav struct. Reading loads the whole file into memory and
 * walks its chunks: the fmt chunk must come first, because its channel count sets the frame size
 * by which the data chunk is cut, and the walk ends at the data chunk. Problems come back as text
 * that completes a sentence about the file, with an empty string for success. Writing builds a
 * plain 44-byte header and the samples in memory, then stores them in one go.
 */
#include "tools/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tools {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The PCM sub-format's GUID after its leading format code.
constexpr uint8_t kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads up to four bytes, lowest first, by starting from the last: 44 AC 00 00 gives 0xAC44, which
// is 44100.
uint32_t le(const uint8_t* b, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

// The format must take exactly one unsigned value; text beyond 95 characters is cut.
std::string printed(const char* format, unsigned value) {
  char line[96];
  std::snprintf(line, sizeof line, format, value);
  return line;
}

// The extensible form keeps its real format code at offset 24 and the rest of the GUID at 26 to
// 39, hence the 40 bytes. The fields of wav are set after every check has passed, so a refused
// chunk leaves them alone.
std::string parse_fmt(const uint8_t* body, uint32_t size, Wav& wav) {
  if (size < 16) return printed("its fmt chunk has %u bytes, 16 at least", size);
  uint16_t format = static_cast<uint16_t>(le(body, 2));
  if (format == kFormatExtensible) {
    if (size < 40) return printed("its extensible fmt chunk has %u bytes, 40 at least", size);
    if (std::memcmp(body + 26, kPcmGuidTail, sizeof kPcmGuidTail) != 0) {
      return "its extensible format is not PCM";
    }
    format = static_cast<uint16_t>(le(body + 24, 2));
  }
  if (format != kFormatPcm) return printed("it is not PCM (format 0x%04x)", format);
  const uint32_t bits = le(body + 14, 2);
  if (bits != 16) return printed("it holds %u-bit samples, not 16-bit", bits);
  const uint32_t channels = le(body + 2, 2);
  if (channels != 1 && channels != 2) return printed("it has %u channels, 1 or 2 are read", channels);
  wav.channels = static_cast<int>(channels);
  wav.rate = le(body + 4, 4);
  return "";
}

}  // namespace

std::string parse_wav(const uint8_t* bytes, size_t size, Wav& wav) {
  if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    return "it is not a RIFF WAVE file";
  }
  bool have_fmt = false;
  for (size_t at = 12; at + 8 <= size;) {
    const uint8_t* id = bytes + at;
    const size_t body = at + 8;
    const uint32_t declared = le(id + 4, 4);
    // The loop condition keeps body within size, so the subtraction cannot wrap, and a huge
    // declared length is not added to anything before it is checked.
    const bool whole = declared <= size - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (!whole) return "it ends inside its fmt chunk";
      if (std::string problem = parse_fmt(bytes + body, declared, wav); !problem.empty()) {
        return problem;
      }
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) return "its data chunk comes before any fmt chunk";
      // A recording cut short keeps the frames it has; a stray odd byte is no sample.
      const size_t frame_bytes = 2 * static_cast<size_t>(wav.channels);
      // For stereo with 1000 bytes declared and 503 present, 503 / 4 * 4 keeps 500 bytes: 250
      // samples, or 125 frames, with truncated set.
      const size_t kept = std::min<size_t>(declared, size - body) / frame_bytes * frame_bytes;
      wav.truncated = !whole;
      wav.samples.assign(kept / 2, 0);
      // The bytes are copied as they stand, which relies on a little-endian machine. An empty
      // vector may give a null pointer, so an empty copy is skipped.
      if (kept != 0) std::memcpy(wav.samples.data(), bytes + body, kept);
      return "";
    }
    if (!whole) return "it ends inside a chunk before its data chunk";
    // Chunks start at even offsets: one of 5 bytes is followed by a pad byte that its length does
    // not count.
    at = body + declared + (declared & 1);
  }
  return have_fmt ? "it has no data chunk" : "it has no fmt chunk";
}

std::string read_wav(const std::string& path, Wav& wav) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::strerror(errno);
  std::vector<uint8_t> b;
  uint8_t chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
    b.insert(b.end(), chunk, chunk + got);
  // The read loop ends alike at the end of the file and on an error, so the error flag is checked,
  // and that has to happen before the file is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return "reading it failed";
  return parse_wav(b.data(), b.size(), wav);
}

namespace {

void put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The RIFF length leaves out its own first 8 bytes, hence 36 + bytes. One second of mono at 16 kHz
// has 32000 data bytes and a RIFF length of 32036. Both lengths are 32-bit, so the samples must
// stay under 4 GiB.
bool write_wav(const std::string& path, const Wav& wav) {
  const auto bytes = static_cast<uint32_t>(wav.samples.size() * 2);
  const auto channels = static_cast<uint32_t>(wav.channels);
  std::vector<uint8_t> out;
  out.reserve(44 + bytes);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put(out, 36 + bytes, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(out, 16, 4);
  put(out, kFormatPcm, 2);
  put(out, channels, 2);
  put(out, wav.rate, 4);
  put(out, wav.rate * channels * 2, 4);
  put(out, channels * 2, 2);
  put(out, 16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put(out, bytes, 4);
  for (int16_t s : wav.samples) put(out, static_cast<uint16_t>(s), 2);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first so that the file is closed even after a short write; it also flushes, so
  // its failure counts as a failed write.
  return std::fclose(f) == 0 && written;
}

}  // namespace tools
