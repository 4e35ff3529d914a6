// Runs the program as a user would: a receiver on loopback, standard input through a pipe, a
// signal to end it, and a real decoder reading what arrived.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/in_temp_dir.h"
#include "support/tone.h"

namespace {

using qvtest::tone_power;
using ::testing::HasSubstr;
using ::testing::Not;

bool opens_picture(const uint8_t* b, size_t n) {
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return true;
  if (n < 7 || b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 1) return false;
  const int h264 = b[4] & 0x1F, h265 = (b[4] >> 1) & 0x3F;
  // An H.264 slice (types 1 and 5) opens a picture when its first macroblock is 0; an H.265
  // slice segment (types up to 21) when its first-segment flag is set. The two readings never
  // both match the same header byte of the demonstrations' streams.
  const bool h264_first = (h264 == 1 || h264 == 5) && (b[5] & 0x80);
  const bool h265_first = (b[4] & 0x80) == 0 && h265 <= 21 && b[5] == 0x01 && (b[6] & 0x80);
  return h264_first || h265_first;
}

// Binds UDP ports on loopback and collects every datagram per port.
class Receiver {
 public:
  explicit Receiver(std::vector<int> ports) {
    for (int port : ports) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      int size = 16 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) bound_ = false;
      socks_[port] = fd;
    }
    for (int port : ports) frames_[port] = 0;
    if (bound_) thread_ = std::thread([this] { run(); });
  }
  // False when a port was taken: the caller tries other ports.
  bool bound() const { return bound_; }
  ~Receiver() {
    stop();
    for (auto& [port, fd] : socks_) close(fd);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<uint8_t> bytes(int port) {
    std::lock_guard lock(mutex_);
    return bytes_[port];
  }
  size_t datagrams(int port) {
    std::lock_guard lock(mutex_);
    return datagrams_[port];
  }
  // Frames begun so far on the port: every packet starts a datagram, so a datagram that opens
  // a picture (a JPEG start, or the first slice of an H.264 or H.265 picture) opens a frame.
  int frames_begun(int port) const {
    auto it = frames_.find(port);
    return it == frames_.end() ? 0 : it->second.load();
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    std::vector<int> ports;
    for (auto& [port, fd] : socks_) {
      fds.push_back({fd, POLLIN, 0});
      ports.push_back(port);
    }
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n;
        while ((n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0) {
          std::lock_guard lock(mutex_);
          auto& out = bytes_[ports[i]];
          out.insert(out.end(), buf.begin(), buf.begin() + n);
          ++datagrams_[ports[i]];
          if (opens_picture(buf.data(), static_cast<size_t>(n))) ++frames_[ports[i]];
        }
      }
    }
  }
  std::map<int, int> socks_;
  std::mutex mutex_;
  std::map<int, std::vector<uint8_t>> bytes_;
  std::map<int, size_t> datagrams_;
  std::map<int, std::atomic<int>> frames_;
  std::atomic<bool> stop_{false};
  bool bound_ = true;
  std::thread thread_;
};

struct ProgramRun {
  int status = -1;
  std::string output;
};

// Starts the program with args and answers its prompt at once; once `enough` holds (or after a
// generous deadline) feeds input (or signals it, when input is empty) and collects its standard
// output and error.
ProgramRun run_program(const std::vector<std::string>& args, const std::function<bool()>& enough,
                       const std::string& input, int signal_to_send = SIGINT,
                       const std::string& prompt = "") {
  int in_pipe[2], out_pipe[2];
  EXPECT_EQ(pipe(in_pipe), 0);
  EXPECT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::vector<char*> argv{const_cast<char*>(SAMPLE_VENC_PATH)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  ProgramRun run;
  if (!prompt.empty()) {
    EXPECT_EQ(write(in_pipe[1], prompt.data(), prompt.size()), ssize_t(prompt.size()));
  }
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0)
      run.output.append(buf, static_cast<size_t>(n));
  });
  const bool waits = static_cast<bool>(enough);
  if (waits) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!input.empty()) {
    for (char c : input) {
      EXPECT_EQ(write(in_pipe[1], &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(waits ? 300 : 0));
    }
  } else if (signal_to_send != 0) {
    kill(pid, signal_to_send);
  }
  // A program that does not end within a minute is a hang: end it so the test fails, not waits.
  int status = 0;
  for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end";
  }
  close(in_pipe[1]);
  reader.join();
  close(out_pipe[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Decoded {
  int frames = 0;
  int errors = 0;
  int width = 0;
  int height = 0;
};

Decoded decode(AVCodecID id, const std::vector<uint8_t>& bytes) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++d.frames;
      d.width = frame->width;
      d.height = frame->height;
      if (frame->decode_error_flags != 0) ++d.errors;
    }
  };
  std::vector<uint8_t> data(bytes);
  data.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t* p = data.data();
  size_t left = bytes.size();
  while (left > 0 || pkt->size > 0) {
    int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, p, static_cast<int>(left),
                                AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    p += used;
    left -= static_cast<size_t>(used);
    if (pkt->size > 0) {
      if (avcodec_send_packet(ctx, pkt) < 0) ++d.errors;
      drain();
    } else if (left == 0) {
      break;
    }
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return d;
}

struct DecodedAudio {
  int frames = 0;
  int errors = 0;
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> left, right;
};

// The ADTS stream of the audio port through libavcodec's own AAC decoder.
DecodedAudio decode_audio(const std::vector<uint8_t>& bytes) {
  DecodedAudio d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto sample = [&](int ch, int i) {
    if (frame->format == AV_SAMPLE_FMT_FLTP) return reinterpret_cast<float*>(frame->data[ch])[i];
    if (frame->format == AV_SAMPLE_FMT_S16P) {
      return reinterpret_cast<int16_t*>(frame->data[ch])[i] / 32768.0f;
    }
    return 0.0f;
  };
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++d.frames;
      d.sample_rate = frame->sample_rate;
      d.channels = frame->ch_layout.nb_channels;
      if (frame->decode_error_flags != 0) ++d.errors;
      for (int i = 0; i < frame->nb_samples && d.channels == 2; ++i) {
        d.left.push_back(sample(0, i));
        d.right.push_back(sample(1, i));
      }
    }
  };
  std::vector<uint8_t> data(bytes);
  data.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t* p = data.data();
  size_t left = bytes.size();
  while (left > 0) {
    int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, p, static_cast<int>(left),
                                AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    p += used;
    left -= static_cast<size_t>(used);
    if (pkt->size > 0) {
      if (avcodec_send_packet(ctx, pkt) < 0) ++d.errors;
      drain();
    }
  }
  av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                   0);
  if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) < 0) ++d.errors;
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return d;
}

// Each test gets ports of its own, so tests can run side by side.
int base_port() { return 20000 + (getpid() % 400) * 10; }

// A receiver on the first free run of ports from the process's own base.
std::unique_ptr<Receiver> free_receiver(const std::vector<int>& offsets, int* port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    *port = base_port() + (attempt * 4000) % 40000;
    std::vector<int> ports;
    for (int offset : offsets) ports.push_back(*port + offset);
    auto receiver = std::make_unique<Receiver>(ports);
    if (receiver->bound()) return receiver;
  }
  return nullptr;
}

struct DemoCase {
  const char* name;
  int index;
  const char* prompt;                              // the answer to the rate-control prompt
  const char* input;                               // the ENTERs that end it; empty: ended by SIGINT
  std::vector<std::pair<int, AVCodecID>> streams;  // port offset, codec
  std::vector<std::pair<int, int>> sizes;          // expected picture size per stream
  std::vector<const char*> lines;                  // what the user reads on standard output
  bool audio = false;                              // AAC on port + 1
};

// Audio frames (1024 samples at 48 kHz) a run of demonstration 0 waits for. The simulated chip
// captures sound on the clock thread that also draws the camera's pictures, so a slow build on a
// loaded machine delivers both late; like the video count this is a floor, not the real rate.
constexpr size_t kMinAudioFrames = 24;

// The simulated chip drops what the host cannot encode in time (the more so in this sanitized
// build on a loaded machine), so a run lasts until every port began this many frames and more.
constexpr int kMinFrames = 20;

const char kStart[] = "resolution == 1080P";
const char kTxQueue[] = "len is 2000";
const char kPressEnter[] = "please press twice ENTER to exit this sample";
const char kRcMenu[] = "please input choose rc mode!\n\t c) cbr.\n\t v) vbr.\n\t f) fix_qp\n";

// The program runs in the test's own working directory, where it leaves its stream files.
class DemoTest : public ::testing::TestWithParam<DemoCase> {
 protected:
  qvtest::InTempDir dir_;
};

TEST_P(DemoTest, StreamsDecodableVideoAndEndsNormally) {
  const DemoCase& c = GetParam();
  std::vector<int> offsets;
  for (auto& s : c.streams) offsets.push_back(s.first);
  if (c.audio) offsets.push_back(1);
  int port = 0;
  auto receiver_ptr = free_receiver(offsets, &port);
  ASSERT_NE(receiver_ptr, nullptr) << "no free loopback ports";
  Receiver& receiver = *receiver_ptr;
  auto enough = [&] {
    for (auto& stream : c.streams) {
      if (receiver.frames_begun(port + stream.first) <= kMinFrames) return false;
    }
    return !c.audio || receiver.datagrams(port + 1) > kMinAudioFrames;
  };
  ProgramRun run = run_program({std::to_string(c.index), "127.0.0.1", std::to_string(port)}, enough,
                               c.input, SIGINT, c.prompt);
  receiver.stop();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("program exit normally!"));
  // Every unit stopped and gave its buffer blocks back before the program ended.
  EXPECT_THAT(run.output, Not(HasSubstr("blocks still held at exit")));
  for (const char* line : c.lines) EXPECT_THAT(run.output, HasSubstr(line));
  for (size_t i = 0; i < c.streams.size(); ++i) {
    int p = port + c.streams[i].first;
    Decoded d = decode(c.streams[i].second, receiver.bytes(p));
    EXPECT_GE(d.frames, kMinFrames)
        << "port " << p << ": " << receiver.datagrams(p) << " datagrams";

    EXPECT_EQ(d.errors, 0) << "port " << p;
    EXPECT_EQ(d.width, c.sizes[i].first) << "port " << p;
    EXPECT_EQ(d.height, c.sizes[i].second) << "port " << p;
  }
  if (!c.audio) return;
  // One ADTS frame per datagram: the decoder reads as many frames as datagrams arrived.
  const DecodedAudio a = decode_audio(receiver.bytes(port + 1));
  EXPECT_GE(static_cast<size_t>(a.frames), kMinAudioFrames);
  EXPECT_EQ(static_cast<size_t>(a.frames), receiver.datagrams(port + 1));
  EXPECT_EQ(a.errors, 0);
  EXPECT_EQ(a.sample_rate, 48000);
  EXPECT_EQ(a.channels, 2);
  // The simulated microphone: 440 Hz on the left, 1 kHz on the right.
  ASSERT_GE(a.left.size(), 16u * 1024);
  std::vector<float> l(a.left.end() - 8 * 1024, a.left.end());
  std::vector<float> r(a.right.end() - 8 * 1024, a.right.end());
  EXPECT_GT(tone_power(l, 440, 48000), 100 * tone_power(l, 1000, 48000));
  EXPECT_GT(tone_power(r, 1000, 48000), 100 * tone_power(r, 440, 48000));
}

INSTANTIATE_TEST_SUITE_P(
    Demos, DemoTest,
    ::testing::Values(
        DemoCase{"normal",
                 0,
                 "",
                 "",
                 {{0, AV_CODEC_ID_HEVC}},
                 {{1920, 1080}},
                 {kTxQueue, kStart, "\nsample_venc_normal_start_encode\n",
                  "simulated vpss grp 0 chn 0: ", "left out by the frame-rate control",
                  "Set es8388 ok: work_mode = 0, sample_rate = 48000, bit_width = 1\n",
                  "bind adec:0 to ao(0,0) ok \n"},
                 true},
        DemoCase{"qpmap",
                 1,
                 "",
                 "\n\n",
                 {{0, AV_CODEC_ID_HEVC}, {2, AV_CODEC_ID_H264}},
                 {{1920, 1080}, {1920, 1080}},
                 {kTxQueue, kStart, kPressEnter}},
        DemoCase{"intra_refresh",
                 2,
                 "",
                 "",
                 {{0, AV_CODEC_ID_HEVC}},
                 {{1920, 1080}},
                 {kTxQueue, kStart}},
        DemoCase{"roi_bg",
                 3,
                 "",
                 "\n\n",
                 {{0, AV_CODEC_ID_HEVC}, {2, AV_CODEC_ID_H264}},
                 {{1920, 1080}, {1920, 1080}},
                 {kTxQueue, kStart, kPressEnter}},
        DemoCase{"debreath_effect",
                 4,
                 "",
                 "\n\n",
                 {{0, AV_CODEC_ID_HEVC}, {2, AV_CODEC_ID_H264}},
                 {{1920, 1080}, {1920, 1080}},
                 {kTxQueue, kStart, kPressEnter}},
        DemoCase{"mjpeg_roi_set",
                 5,
                 "a\n",
                 "\n\n",
                 {{0, AV_CODEC_ID_MJPEG}, {2, AV_CODEC_ID_MJPEG}},
                 {{3840, 2160}, {720, 480}},
                 {kTxQueue, kStart, kRcMenu, kPressEnter,
                  "mjpege not support AVBR, so change rcmode to VBR!"}},
        DemoCase{"mjpeg_roimap",
                 6,
                 "c\n",
                 "\n\n",
                 {{0, AV_CODEC_ID_MJPEG}, {2, AV_CODEC_ID_MJPEG}},
                 {{3840, 2160}, {720, 480}},
                 {kTxQueue, kStart, kRcMenu, kPressEnter}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* line;
};

class ArgumentTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentTest, RefusesWithItsLineAndStatus) {
  const ArgCase& c = GetParam();
  ProgramRun run = run_program(c.args, nullptr, "", 0);
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_THAT(run.output, HasSubstr(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentTest,
    ::testing::Values(
        ArgCase{"index_7",
                {"7", "127.0.0.1", "5000"},
                255,
                "the index is invalid!\nprogram exit abnormally!"},
        ArgCase{"index_negative", {"-1", "127.0.0.1", "5000"}, 255, "the index is invalid!"},
        ArgCase{"index_100", {"100", "127.0.0.1", "5000"}, 255, "program exit abnormally!"},
        ArgCase{"missing_arguments", {"0", "127.0.0.1"}, 255, "usage:"},
        ArgCase{"bad_address", {"0", "localhost", "5000"}, 255, "not a dotted IPv4 address"},
        ArgCase{"port_zero", {"0", "127.0.0.1", "0"}, 255, "not in 1..65534"},
        ArgCase{"port_65535", {"0", "127.0.0.1", "65535"}, 255, "not in 1..65534"},
        ArgCase{"channel_1_port_65534", {"3", "127.0.0.1", "65534"}, 255, "not in 1..65533"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
