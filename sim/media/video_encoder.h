// The codec back ends of the simulated encoder behind one interface: x265 for H.265, x264 for
// H.264, libjpeg-turbo for JPEG and MJPEG.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/media/codec.h"
#include "sim/media/picture.h"

namespace sim::media {

enum class RateControl { constant, variable, fixed_qp };

struct EncoderConfig {
  Codec codec = Codec::h265;
  int width = 0;
  int height = 0;
  int fps = 30;
  int gop = 30;      // frames from one IDR to the next
  int b_frames = 0;  // 0 for the low-latency P-only structure
  RateControl rc = RateControl::constant;
  int bit_rate_kbps = 1024;
  int qp = 30;       // fixed QP of H.264 and H.265
  int quality = 90;  // JPEG quality factor 1..100
  int profile = 0;   // H.264: 0 baseline, 1 main, 2 high
  // Frames may stay inside the encoder (to encode several at once) until flush(): only for a
  // caller that flushes when its input pauses.
  bool pipelined = false;

  // Pictures above VGA encode on a thread pool over every core and take a while to open;
  // smaller ones (every test) encode on the caller's thread alone.
  bool large() const { return width * height > 640 * 480; }
};

// One NAL unit (Annex B, with its start code) or one whole JPEG picture.
struct Unit {
  std::vector<uint8_t> bytes;
  uint32_t type = 0;  // NAL unit type; 0 for JPEG
};

struct EncodedFrame {
  std::vector<Unit> units;
  bool idr = false;
  double psnr_y = 0;  // the encoder's own luma PSNR of the frame, 0 when it reports none
  // The exact luma SSE against the reconstructed picture, where the back end can see it.
  bool has_sse_y = false;
  uint64_t sse_y = 0;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Encodes one picture; an encoder with B-frames may hand back nothing for a while.
  virtual bool encode(const Picture& picture, bool force_idr, EncodedFrame& out) = 0;
  // Hands back every frame still inside; the encoder takes no picture after it.
  virtual bool flush(std::vector<EncodedFrame>& out) {
    (void)out;
    return true;
  }
};

// nullptr when the library refuses the configuration.
std::unique_ptr<VideoEncoder> make_x265_encoder(const EncoderConfig& config);
std::unique_ptr<VideoEncoder> make_x264_encoder(const EncoderConfig& config);
std::unique_ptr<VideoEncoder> make_jpeg_encoder(const EncoderConfig& config);
std::unique_ptr<VideoEncoder> make_video_encoder(const EncoderConfig& config);

}  // namespace sim::media
