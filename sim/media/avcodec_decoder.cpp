// The decoder back end over libavcodec.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "sim/media/video_decoder.h"

namespace sim::media {
namespace {

// Anything but H.264 and H.265 is decoded as MJPEG, whose pictures are single JPEGs.
AVCodecID codec_id(Codec codec) {
  switch (codec) {
    case Codec::h264:
      return AV_CODEC_ID_H264;
    case Codec::h265:
      return AV_CODEC_ID_HEVC;
    case Codec::jpeg:
      break;
  }
  return AV_CODEC_ID_MJPEG;
}

// I, P and B pictures give 1, 2 and 3; the other picture types of libavcodec give 0.
uint32_t frame_type_of(const AVFrame* f) {
  switch (f->pict_type) {
    case AV_PICTURE_TYPE_I:
      return 1;
    case AV_PICTURE_TYPE_P:
      return 2;
    case AV_PICTURE_TYPE_B:
      return 3;
    default:
      return 0;
  }
}

// Any 8-bit planar 4:2:x or 4:4:4 layout becomes 4:2:0 by taking every other chroma sample.
bool copy_out(const AVFrame* f, DecodedPicture* out) {
  // Source steps per output chroma sample. For 4:2:2, cy is 2, so output row 3 reads source row 6.
  // Zero marks a grey picture, which has no chroma planes to read.
  int cx = 1, cy = 1;
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      cy = 2;
      break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      cx = cy = 2;
      break;
    case AV_PIX_FMT_GRAY8:
      cx = cy = 0;
      break;
    default:
      return false;
  }
  if (f->width <= 0 || f->height <= 0) return false;
  Picture pic(f->width, f->height);
  for (int row = 0; row < f->height; ++row) {
    // Copied row by row because linesize can exceed the width through padding, or be negative for
    // a bottom-up frame.
    std::memcpy(pic.y.data() + static_cast<size_t>(row) * pic.width,
                f->data[0] + static_cast<ptrdiff_t>(row) * f->linesize[0],
                static_cast<size_t>(pic.width));
  }
  const int cw = pic.chroma_width(), ch = pic.chroma_height();
  for (int row = 0; row < ch; ++row) {
    for (int plane = 1; plane <= 2; ++plane) {
      uint8_t* dst = (plane == 1 ? pic.u : pic.v).data() + static_cast<size_t>(row) * cw;
      if (cx == 0) {
        // 128 is neutral chroma, so the picture stays grey.
        std::memset(dst, 128, static_cast<size_t>(cw));
        continue;
      }
      const uint8_t* src = f->data[plane] + static_cast<ptrdiff_t>(row * cy) * f->linesize[plane];
      for (int x = 0; x < cw; ++x) dst[x] = src[x * cx];
    }
  }
  out->picture = std::move(pic);
  out->pts = static_cast<uint64_t>(f->pts);
  out->frame_type = frame_type_of(f);
  out->concealed = (f->decode_error_flags != 0) || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0;
  return true;
}

// Holds one libavcodec context and reuses its packet and frame across calls. Each decode sends one
// packet and then collects what pictures are ready, which may be none or several, since the codec
// can delay and reorder them.
class AvcodecDecoder : public VideoDecoder {
 public:
  explicit AvcodecDecoder(Codec codec) : codec_(codec) { open(); }
  ~AvcodecDecoder() override { close(); }

  bool decode(const uint8_t* data, size_t size, uint64_t pts,
              std::vector<DecodedPicture>& out) override {
    // The upper limit keeps the size plus its padding within the int that libavcodec uses for
    // packet sizes.
    if (ctx_ == nullptr || size == 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
      return false;
    }
    padded_.assign(data, data + size);
    // libavcodec's bitstream readers may run past the end of the data, so the input needs this
    // zeroed tail; pkt_->size leaves it out.
    padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded_.data();
    pkt_->size = static_cast<int>(size);
    pkt_->pts = static_cast<int64_t>(pts);
    const int sent = avcodec_send_packet(ctx_, pkt_);
    // Runs even when the send failed, so pictures already decoded still reach the caller and make
    // room for the next packet.
    const bool received = receive(out);
    return sent == 0 && received;
  }

  void flush(std::vector<DecodedPicture>& out) override {
    if (ctx_ != nullptr) {
      // A null packet starts draining: the decoder gives up its delayed pictures and then accepts
      // no more input, hence the new context below.
      avcodec_send_packet(ctx_, nullptr);
      receive(out);
    }
    close();
    open();
  }

 private:
  void open() {
    const AVCodec* codec = avcodec_find_decoder(codec_id(codec_));
    if (codec == nullptr) return;
    ctx_ = avcodec_alloc_context3(codec);
    if (ctx_ == nullptr) return;
    // Frame threading would delay output by further packets.
    ctx_->thread_count = 1;
    // Freeing also nulls ctx_, which decode and flush test before they use the decoder.
    if (avcodec_open2(ctx_, codec, nullptr) != 0) avcodec_free_context(&ctx_);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }

  void close() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }

  // False when the decoder reported an error or gave a picture we cannot hand on.
  bool receive(std::vector<DecodedPicture>& out) {
    bool ok = true;
    for (;;) {
      const int ret = avcodec_receive_frame(ctx_, frame_);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
      if (ret < 0) return false;
      DecodedPicture pic;
      if (copy_out(frame_, &pic)) {
        out.push_back(std::move(pic));
      } else {
        // An unsupported layout fails the call but not the loop, so later pictures are still
        // delivered.
        ok = false;
      }
      av_frame_unref(frame_);
    }
    return ok;
  }

  const Codec codec_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> padded_;
};

}  // namespace

// The size arguments are ignored because the stream itself carries the picture size.
std::unique_ptr<VideoDecoder> make_video_decoder(Codec codec, uint32_t, uint32_t) {
  return std::make_unique<AvcodecDecoder>(codec);
}

}  // namespace sim::media
