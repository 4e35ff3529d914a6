// The decoder back end of builds without libavcodec: every coded picture gives one mid-grey
// picture of the channel's size.
#include "sim/media/video_decoder.h"

namespace sim::media {
namespace {

class BlankDecoder : public VideoDecoder {
 public:
  BlankDecoder(uint32_t width, uint32_t height)
      : width_(static_cast<int>(width)), height_(static_cast<int>(height)) {}

  bool decode(const uint8_t*, size_t size, uint64_t pts,
              std::vector<DecodedPicture>& out) override {
    if (size == 0) return false;
    DecodedPicture pic;
    pic.picture = Picture(width_, height_);
    pic.picture.y.assign(pic.picture.y.size(), 128);
    pic.picture.u.assign(pic.picture.u.size(), 128);
    pic.picture.v.assign(pic.picture.v.size(), 128);
    pic.pts = pts;
    out.push_back(std::move(pic));
    return true;
  }
  void flush(std::vector<DecodedPicture>&) override {}

 private:
  const int width_, height_;
};

}  // namespace

std::unique_ptr<VideoDecoder> make_video_decoder(Codec, uint32_t width, uint32_t height) {
  return std::make_unique<BlankDecoder>(width, height);
}

}  // namespace sim::media
