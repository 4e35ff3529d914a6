// H.264 through x264: one frame in, its NAL units out, low latency unless B-frames are asked for.
#include <cstdarg>
#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "sim/media/video_encoder.h"

namespace sim::media {
namespace {

const char* profile_name(int profile) {
  switch (profile) {
    case 0:
      return "baseline";
    case 1:
      return "main";
    default:
      return "high";
  }
}

// Feeds pictures to x264 through one reusable input picture. The constructor cannot return an
// error, so it stops early and leaves ok() false; encode() relies on both the encoder and the
// picture being there.
class X264Encoder : public VideoEncoder {
 public:
  explicit X264Encoder(const EncoderConfig& config) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0) return;
    p.i_width = config.width;
    p.i_height = config.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = static_cast<uint32_t>(config.fps);
    p.i_fps_den = 1;
    p.i_keyint_max = config.gop;
    p.i_keyint_min = config.gop;
    // Parameter sets are repeated with each keyframe, so a decoder can start at a later one and
    // not just at the first.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    // Slices in parallel add no delay; small pictures need no threads at all.
    const bool small = config.width * config.height <= 640 * 480;
    // The limit is inclusive: 640 x 480 still runs on one thread.
    p.i_threads = small ? 1 : 4;
    p.b_sliced_threads = small ? 0 : 1;
    // x264 measures PSNR only at the info log level; its lines go nowhere.
    p.i_log_level = X264_LOG_INFO;
    p.pf_log = [](void*, int, const char*, va_list) {};
    p.analyse.b_psnr = 1;
    // Has to follow the preset, whose zerolatency tuning switches B-frames and lookahead off.
    p.i_bframe = config.b_frames;
    if (config.b_frames > 0) p.rc.i_lookahead = config.b_frames + 1;
    if (config.rc == RateControl::fixed_qp) {
      p.rc.i_rc_method = X264_RC_CQP;
      p.rc.i_qp_constant = config.qp;
    } else {
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = config.bit_rate_kbps;
      p.rc.i_vbv_max_bitrate = config.bit_rate_kbps;
      // In kbit: at 1024 kbps the buffer holds one second of stream for constant rate and two
      // seconds (2048) for variable, which leaves more room for costly frames.
      p.rc.i_vbv_buffer_size =
          config.rc == RateControl::constant ? config.bit_rate_kbps : config.bit_rate_kbps * 2;
    }
    // Baseline has no B-frames: a B-frame structure needs main.
    int profile = config.profile == 0 && config.b_frames > 0 ? 1 : config.profile;
    // Applied last, since it restricts the settings made above to what the profile permits.
    if (x264_param_apply_profile(&p, profile_name(profile)) != 0) return;
    encoder_ = x264_encoder_open(&p);
    if (encoder_ != nullptr &&
        x264_picture_alloc(&picture_, X264_CSP_I420, config.width, config.height) == 0) {
      allocated_ = true;
    }
  }

  ~X264Encoder() override {
    // The picture's planes exist only if its allocation succeeded, which can fail after the
    // encoder has opened.
    if (allocated_) x264_picture_clean(&picture_);
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }

  bool ok() const { return encoder_ != nullptr && allocated_; }

  bool encode(const Picture& pic, bool force_idr, EncodedFrame& out) override {
    out = {};
    copy_plane(pic.y.data(), pic.width, pic.height, 0);
    copy_plane(pic.u.data(), pic.chroma_width(), pic.chroma_height(), 1);
    copy_plane(pic.v.data(), pic.chroma_width(), pic.chroma_height(), 2);
    picture_.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Timestamps count pictures, not time, and must keep rising from one call to the next.
    picture_.i_pts = pts_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t done;
    // Zero is no failure: the encoder kept the picture for now, and the caller gets true with no
    // units.
    if (x264_encoder_encode(encoder_, &nals, &count, &picture_, &done) < 0) return false;
    for (int i = 0; i < count; ++i) {
      // The payloads belong to x264 and last only until its next call, so the bytes are copied
      // out.
      out.units.push_back({{nals[i].p_payload, nals[i].p_payload + nals[i].i_payload},
                           static_cast<uint32_t>(nals[i].i_type)});
    }
    // x264 fills in the output picture only when it hands out a frame, hence the check of count
    // before each read of it.
    out.idr = count > 0 && done.b_keyframe != 0;
    out.psnr_y = count > 0 ? done.prop.f_psnr[0] : 0;
    return true;
  }

 private:
  void copy_plane(const uint8_t* src, int width, int height, int plane) {
    for (int row = 0; row < height; ++row) {
      // Goes row by row because x264 may pad its rows, while the source rows lie back to back.
      std::memcpy(
          picture_.img.plane[plane] + static_cast<size_t>(row) * picture_.img.i_stride[plane],
          src + static_cast<size_t>(row) * width, static_cast<size_t>(width));
    }
  }

  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  bool allocated_ = false;
  int64_t pts_ = 0;
};

}  // namespace

std::unique_ptr<VideoEncoder> make_x264_encoder(const EncoderConfig& config) {
  auto enc = std::make_unique<X264Encoder>(config);
  // On failure enc is destroyed here, and its destructor releases whatever had been opened.
  return enc->ok() ? std::move(enc) : nullptr;
}

}  // namespace sim::media
