/*
 * Chooses the encoder back end by codec; a value outside the enumeration passes the switch and
 * yields nullptr.
 */
#include "sim/media/video_encoder.h"

namespace sim::media {

std::unique_ptr<VideoEncoder> make_video_encoder(const EncoderConfig& config) {
  switch (config.codec) {
    case Codec::h264:
      return make_x264_encoder(config);
    case Codec::h265:
      return make_x265_encoder(config);
    case Codec::jpeg:
      return make_jpeg_encoder(config);
  }
  return nullptr;
}

}  // namespace sim::media
