#include <cstring>

#include "sim/media/video_decoder.h"

namespace sim::media {
namespace {

// Position of the next 00 00 01 at or after from, or size.
size_t next_start_code(const uint8_t* d, size_t size, size_t from) {
  for (size_t i = from; i + 2 < size; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  }
  return size;
}

enum class Nal { first_slice, slice, prefix, other };

// What the unit whose start code is at i means for picture boundaries; false when its header
// is not all there yet.
bool classify(Codec codec, const uint8_t* d, size_t size, size_t i, Nal* kind) {
  const size_t h = i + 3;
  if (codec == Codec::h264) {
    if (h + 1 >= size) return false;
    const unsigned type = d[h] & 0x1F;
    if (type == 1 || type == 5) {
      *kind = (d[h + 1] & 0x80) != 0 ? Nal::first_slice : Nal::slice;
    } else if (type == 6 || type == 7 || type == 8 || type == 9 || type == 15) {
      *kind = Nal::prefix;
    } else {
      *kind = Nal::other;
    }
    return true;
  }
  if (h + 2 >= size) return false;
  const unsigned type = (d[h] >> 1) & 0x3F;
  if (type <= 21 && (type <= 9 || type >= 16)) {
    *kind = (d[h + 2] & 0x80) != 0 ? Nal::first_slice : Nal::slice;
  } else if (type == 32 || type == 33 || type == 34 || type == 35 || type == 39) {
    *kind = Nal::prefix;
  } else {
    *kind = Nal::other;
  }
  return true;
}

PictureCut find_coded_picture(Codec codec, const uint8_t* d, size_t size) {
  bool seen_slice = false;
  for (size_t i = next_start_code(d, size, 0); i < size; i = next_start_code(d, size, i + 3)) {
    Nal kind;
    if (!classify(codec, d, size, i, &kind)) return {};
    const bool starts_next = kind == Nal::prefix || kind == Nal::first_slice;
    // A four-byte start code's leading zero belongs to the unit it starts.
    if (seen_slice && starts_next) return {0, i > 0 && d[i - 1] == 0 ? i - 1 : i};
    if (kind == Nal::first_slice || kind == Nal::slice) seen_slice = true;
  }
  return {};
}

// Start of image, the marker segments, the scan; the picture ends with its end-of-image marker.
PictureCut find_jpeg(const uint8_t* d, size_t size) {
  size_t soi = 0;
  while (soi + 1 < size && !(d[soi] == 0xFF && d[soi + 1] == 0xD8)) ++soi;
  if (soi + 1 >= size) return {};
  size_t i = soi + 2;
  while (i + 3 < size) {
    if (d[i] != 0xFF) return {soi, 0};  // not a marker: wait for the end of stream
    const uint8_t marker = d[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const size_t seg = (size_t{d[i + 2]} << 8) | d[i + 3];
    if (seg < 2) return {soi, 0};
    i += 2 + seg;
    if (marker == 0xDA) break;
  }
  for (; i + 1 < size; ++i) {
    if (d[i] == 0xFF && d[i + 1] == 0xD9) return {soi, i + 2 - soi};
  }
  return {soi, 0};
}

}  // namespace

PictureCut find_picture(Codec codec, const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return {};
  return codec == Codec::jpeg ? find_jpeg(data, size) : find_coded_picture(codec, data, size);
}

std::vector<std::vector<uint8_t>> sei_payloads(Codec codec, const uint8_t* d, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  if (codec == Codec::jpeg || d == nullptr) return out;
  const size_t header = codec == Codec::h264 ? 1 : 2;
  for (size_t i = next_start_code(d, size, 0); i < size;) {
    const size_t next = next_start_code(d, size, i + 3);
    const size_t h = i + 3;
    if (h < size) {
      const bool sei = codec == Codec::h264 ? (d[h] & 0x1F) == 6 : ((d[h] >> 1) & 0x3F) == 39;
      if (sei && h + header < next) out.emplace_back(d + h + header, d + next);
    }
    i = next;
  }
  return out;
}

}  // namespace sim::media
