// The simulated decoder's codec back end: whole coded pictures in, decoded 4:2:0 pictures out.
// With libavcodec (the host build) the pictures are really decoded; without it (the cross
// build) each coded picture gives a mid-grey picture of the channel's size, so the stream
// accounting still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/media/codec.h"
#include "sim/media/picture.h"

namespace sim::media {

struct DecodedPicture {
  Picture picture;
  uint64_t pts = 0;
  uint32_t frame_type = 0;  // 1 intra, 2 predicted, 3 bi-predicted, 0 unknown
  bool concealed = false;   // the decoder hid errors in it
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // Decodes one coded picture; the pictures that became ready are appended. False when the
  // bytes could not be decoded (the decoder goes on with the next picture).
  virtual bool decode(const uint8_t* data, size_t size, uint64_t pts,
                      std::vector<DecodedPicture>& out) = 0;
  // End of stream: hands out every picture still held and starts afresh.
  virtual void flush(std::vector<DecodedPicture>& out) = 0;
};

// width and height are the channel's picture size (used where nothing is really decoded).
std::unique_ptr<VideoDecoder> make_video_decoder(Codec codec, uint32_t width, uint32_t height);

// Where the first complete coded picture of a byte stream ends, found by start codes (H.264,
// H.265: the next picture's first slice or the parameter sets and SEI in front of it) or by
// markers (JPEG: start of image to end of image). skip counts bytes in front of the picture
// that belong to none (JPEG only); len is 0 when no complete picture is there yet.
struct PictureCut {
  size_t skip = 0;
  size_t len = 0;
};
PictureCut find_picture(Codec codec, const uint8_t* data, size_t size);

// The SEI units of an H.264 or H.265 coded picture: the bytes after each unit's header.
std::vector<std::vector<uint8_t>> sei_payloads(Codec codec, const uint8_t* data, size_t size);

}  // namespace sim::media
