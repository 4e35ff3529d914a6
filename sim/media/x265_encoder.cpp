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
    // Small pictures encode on the caller's thread alone, so that many channels can run side
    // by side. Large ones encode their rows in parallel on one pool over every core, and, for a
    // caller that flushes when its input pauses, several frames at once: a frame then leaves
    // the encoder a few pictures after it went in.
    const bool small = !config.large();
    param_->frameNumThreads = !small && config.pipelined ? 0 : 1;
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
    keep_source(picture_->pts, pic.y);
    return encode_one(picture_, out) >= 0;
  }

  bool flush(std::vector<EncodedFrame>& out) override {
    for (;;) {
      EncodedFrame frame;
      const int got = encode_one(nullptr, frame);
      if (got < 0) return false;
      if (got == 0) return true;
      out.push_back(std::move(frame));
    }
  }

 private:
  // x265's answer: -1 on failure, else the number of frames it handed out (0 or 1).
  int encode_one(x265_picture* in, EncodedFrame& out) {
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture done;
    x265_picture_init(param_, &done);
    const int got = x265_encoder_encode(encoder_, &nals, &count, in, &done);
    if (got < 0) return -1;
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
                             done.stride[0], config_.width, config_.height);
      }
      for (auto it = sources_.begin(); it != std::next(src); ++it) {
        spare_.push_back(std::move(it->second));
      }
      sources_.erase(sources_.begin(), std::next(src));
    }
    return count > 0 ? 1 : 0;
  }

  // The luma copies of pictures in flight reuse their buffers: a megabyte-sized allocation per
  // frame would fragment the heap of a long run.
  void keep_source(int64_t pts, const std::vector<uint8_t>& luma) {
    std::vector<uint8_t> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(luma.begin(), luma.end());
    sources_[pts] = std::move(copy);
  }

  EncoderConfig config_;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  int64_t pts_ = 0;
  std::map<int64_t, std::vector<uint8_t>> sources_;  // luma of pictures not yet output
  std::vector<std::vector<uint8_t>> spare_;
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
