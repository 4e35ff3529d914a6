// A 1080p60 H.265 channel of the simulated chip streams through the "get_venc_stream" thread to
// a UDP receiver on loopback; libavcodec decodes every received byte without an error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "sample/common/sample_comm_venc_stream.h"
#include "sim/nodes/venc.h"
#include "support/in_temp_dir.h"
#include "support/sim_test.h"
#include "support/udp_loopback.h"
#include "support/venc_support.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr auto kRun = std::chrono::seconds(5);

struct DecodeResult {
  int frames = 0;
  int errors = 0;
  int width = 0;
  int height = 0;
};

// A packet may yield no picture or several, so pictures are taken until the decoder has none to
// give. A damaged picture counts as one error however many flags it carries, and the size kept is
// that of the last picture.
void drain_frames(AVCodecContext* ctx, AVFrame* frame, DecodeResult& r) {
  while (avcodec_receive_frame(ctx, frame) == 0) {
    ++r.frames;
    r.errors += frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    r.width = frame->width;
    r.height = frame->height;
  }
}

DecodeResult decode_hevc(const std::vector<uint8_t>& es) {
  DecodeResult r;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // With the explode flag the decoder reports an error when it detects damage, where it might
  // otherwise conceal it and return a picture.
  ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> buf(es);
  // libavcodec may read a little past the end of its input, so the copy gets the zeroed padding it
  // requires; the length handed to the parser leaves the padding out.
  buf.resize(es.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t* data = buf.data();
  int left = static_cast<int>(es.size());
  const auto send = [&] {
    // The parser can consume bytes without completing a packet. An empty packet must not be sent,
    // since the decoder takes it as the end of the stream.
    if (pkt->size == 0) return;
    r.errors += avcodec_send_packet(ctx, pkt) != 0;
    drain_frames(ctx, frame, r);
  };
  while (left > 0) {
    const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    send();
  }
  // The parser sees the end of a picture by the start of the next, so empty input is needed to
  // release the last one.
  av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                   0);
  send();
  // A null packet puts the decoder into draining mode, which brings out pictures it still holds
  // back for reordering.
  avcodec_send_packet(ctx, nullptr);
  drain_frames(ctx, frame, r);
  av_parser_close(parser);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return r;
}

class VencStreamDecodeTest : public qvtest::SimTest {
 protected:
  qvtest::InTempDir dir_;  // for the channel's stream file
};

TEST_F(VencStreamDecodeTest, A1080p60ChannelStreamsFiveSecondsThatDecodeCleanly) {
  qvtest::LoopbackReceiver rx;
  auto& drv = sim::control::driver<sim::VencDriver>("/dev/venc");
  const qv_venc_chn_attr attr = qvtest::venc_attr(QV_PT_H265, kWidth, kHeight, 0, kFps, 4096);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  qv_venc_recv_pic_param recv{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &recv), 0);

  std::vector<uint8_t> received;
  size_t datagrams = 0;
  size_t largest = 0;
  // This flag is the one variable both threads use at the same time. The byte buffer and the
  // counters belong to the receiver thread until it is joined, so they need no lock.
  std::atomic<bool> feeding{true};
  std::thread receiver([&] {
    for (;;) {
      // The flag is read before the wait, so one more and longer take follows the end of feeding
      // and picks up late datagrams.
      const bool last = !feeding.load();
      for (auto& d : rx.take(last ? 500 : 50)) {
        ++datagrams;
        largest = std::max(largest, d.size());
        received.insert(received.end(), d.begin(), d.end());
      }
      if (last) break;
    }
  });

  const int32_t list[] = {0};
  ASSERT_EQ(sample_comm_venc_start_get_stream(list, 1), 0);
  // The camera's pace: one picture every 1/60 s for five seconds (later if encoding lags).
  const auto start = std::chrono::steady_clock::now();
  int fed = 0;
  // Due times advance by 1000000/60 = 16666 microseconds from the start, about 300 pictures in
  // all, so a late wake-up does not push back the following ones.
  for (auto next = start; std::chrono::steady_clock::now() - start < kRun;
       next += std::chrono::microseconds(1000000 / kFps)) {
    std::this_thread::sleep_until(next);
    // Only pictures the encoder accepted are counted, because this number must equal the decoded
    // count.
    fed += drv.feed_test_picture(0) ? 1 : 0;
  }
  // The last pictures need time to be encoded and sent before the stream thread stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sample_comm_venc_stop_get_stream(1), 0);
  feeding = false;
  receiver.join();

  const auto stats = drv.stats(0);
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_EQ(stats.pending + stats.lent, 0u);
  // Without this check a run that fed nothing would also satisfy the equal frame counts below.
  EXPECT_GT(fed, 0);
  EXPECT_LE(largest, static_cast<size_t>(SAMPLE_VENC_DATAGRAM_LEN));
  const DecodeResult r = decode_hevc(received);
  RecordProperty("frames", fed);
  RecordProperty("datagrams", static_cast<int>(datagrams));
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.frames, fed);
  EXPECT_EQ(r.width, kWidth);
  EXPECT_EQ(r.height, kHeight);
}

}  // namespace
