// H.265 through x265: one frame in, its NAL units out, low latency unless B-frames are asked for.
#include <x265.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "sim/media/video_encoder.h"

namespace sim::media {
namespace {

uint64_t luma_sse(const std::vector<uint8_t>& src, const uint8_t* rec, int stride, int width,
                  int height) {
  uint64_t sse = 0;
  for (int row = 0; row < height; ++row) {
    const uint8_t* a = src.data() + static_cast<size_t>(row) * width;
    const uint8_t* b = rec + static_cast<ptrdiff_t>(row) * stride;
    for (int col = 0; col < width; ++col) {
      const int d = int(a[col]) - int(b[col]);
      sse += static_cast<uint64_t>(d * d);
    }
  }
  return sse;
}

class X265Encoder : public VideoEncoder {
 public:
  explicit X265Encoder(const EncoderConfig& config) : config_(config) {
    param_ = x265_param_alloc();
    if (param_ == nullptr) return;
    x265_param_default_preset(param_, "ultrafast", "zerolatency");
    param_->sourceWidth = config.width;
    param_->sourceHeight = config.height;
    param_->internalCsp = X265_CSP_I420;
    param_->fpsNum = static_cast<uint32_t>(config.fps);
    param_->fpsDenom = 1;
    param_->keyframeMax = config.gop;
    param_->keyframeMin = config.gop;
    param_->bOpenGOP = 0;
    param_->bRepeatHeaders = 1;
    param_->bAnnexB = 1;
    param_->bframes = config.b_frames;
    param_->lookaheadDepth = config.b_frames > 0 ? config.b_frames + 1 : 0;
    param_->logLevel = X265_LOG_NONE;
    param_->bEnablePsnr = 1;
    param_->bEmitInfoSEI = 0;
    // Small pictures (every test) encode on the caller's thread alone, so that many channels
    // can run side by side. Large ones encode their rows in parallel on one pool over every
    // core. A frame still leaves the encoder before the next one comes in: frames in flight
    // would stay inside when the input stops.
    const bool small = config.width * config.height <= 640 * 480;
    param_->frameNumThreads = 1;
    param_->bEnableWavefront = small ? 0 : 1;
    x265_param_parse(param_, "pools", small ? "none" : "+");
    x265_param_parse(param_, "lookahead-slices", "0");
    if (config.rc == RateControl::fixed_qp) {
      param_->rc.rateControlMode = X265_RC_CQP;
      param_->rc.qp = config.qp;
    } else {
      param_->rc.rateControlMode = X265_RC_ABR;
      param_->rc.bitrate = config.bit_rate_kbps;
      param_->rc.vbvMaxBitrate = config.bit_rate_kbps;
      param_->rc.vbvBufferSize =
          config.rc == RateControl::constant ? config.bit_rate_kbps : config.bit_rate_kbps * 2;
    }
    encoder_ = x265_encoder_open(param_);
    if (encoder_ != nullptr) {
      picture_ = x265_picture_alloc();
      x265_picture_init(param_, picture_);
    }
  }

  ~X265Encoder() override {
    if (picture_ != nullptr) x265_picture_free(picture_);
    if (encoder_ != nullptr) x265_encoder_close(encoder_);
    if (param_ != nullptr) x265_param_free(param_);
  }

  bool ok() const { return encoder_ != nullptr; }

  bool encode(const Picture& pic, bool force_idr, EncodedFrame& out) override {
    out = {};
    picture_->planes[0] = const_cast<uint8_t*>(pic.y.data());
    picture_->planes[1] = const_cast<uint8_t*>(pic.u.data());
    picture_->planes[2] = const_cast<uint8_t*>(pic.v.data());
    picture_->stride[0] = pic.width;
    picture_->stride[1] = pic.chroma_width();
    picture_->stride[2] = pic.chroma_width();
    picture_->sliceType = force_idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    picture_->pts = pts_++;
    sources_[picture_->pts] = pic.y;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture done;
    x265_picture_init(param_, &done);
    if (x265_encoder_encode(encoder_, &nals, &count, picture_, &done) < 0) return false;
    for (uint32_t i = 0; i < count; ++i) {
      out.units.push_back({{nals[i].payload, nals[i].payload + nals[i].sizeBytes}, nals[i].type});
    }
    out.idr = done.sliceType == X265_TYPE_IDR;
    out.psnr_y = done.frameData.psnrY;
    // The output picture is the reconstruction: its luma against the source it came from.
    if (auto src = sources_.find(done.pts); count > 0 && src != sources_.end()) {
      if (done.planes[0] != nullptr && done.bitDepth == 8) {
        out.has_sse_y = true;
        out.sse_y = luma_sse(src->second, static_cast<const uint8_t*>(done.planes[0]),
                             done.stride[0], pic.width, pic.height);
      }
      sources_.erase(sources_.begin(), std::next(src));
    }
    return true;
  }

 private:
  EncoderConfig config_;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  int64_t pts_ = 0;
  std::map<int64_t, std::vector<uint8_t>> sources_;  // luma of pictures not yet output
};

}  // namespace

std::unique_ptr<VideoEncoder> make_x265_encoder(const EncoderConfig& config) {
  auto enc = std::make_unique<X265Encoder>(config);
  return enc->ok() ? std::move(enc) : nullptr;
}

}  // namespace sim::media

// x265 keeps copies of its string parameters (and the parameter block they hang off) that
// closing the encoder never frees; the leak checker of the sanitizer build is told so.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
