// The demonstrations' own rules, called directly: picture-buffer sizes, pool requests, the
// rate-control prompt and what it makes of the MJPEG channels, and the receiver arguments.
#include <stdio_ext.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mpi/bind_records.h"
#include "mpi/venc_records.h"
#include "mpi/vi_records.h"
#include "mpi/vpss_records.h"
#include "sample/venc/sample_venc.h"
#include "sample/venc/sample_venc_demo.h"
#include "sim/chip.h"
#include "support/in_temp_dir.h"
#include "support/sim_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Checks the demonstrations' helpers against tables of inputs and expected results, then runs
// whole demonstrations and reads their teardown from the simulated chip's trace. Interactive code
// gets its answers from StdinText, which swaps standard input for a pipe, while captured_stdout
// collects what was printed meanwhile. Both change state of the whole process, so each table row
// sets them up anew and puts them back before the next one. The teardown test turns the raw trace
// into short labels with teardown_of and compares the complete list, so a missing, extra or
// misplaced step fails.
std::string captured_stdout() {
  std::fflush(stdout);
  return GetCapturedStdout();
}

// Standard input reads text, then its end, while the object lives.
class StdinText {
 public:
  explicit StdinText(const std::string& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The whole text is written before anyone reads, so it must fit in the pipe's buffer or this
    // call would block.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the only write end closed, a reader meets end of file after the text instead of waiting
    // for more.
    close(fds[1]);
    saved_ = dup(STDIN_FILENO);
    // stdin may still hold characters buffered from an earlier source; they are dropped so the
    // next read comes from the pipe.
    __fpurge(stdin);
    dup2(fds[0], STDIN_FILENO);
    // Descriptor 0 now keeps the read end open, so this copy is no longer needed.
    close(fds[0]);
    // An end of file met earlier stays set on the FILE and could make later reads fail at once, so
    // it is cleared here and again on restoring.
    clearerr(stdin);
  }
  ~StdinText() {
    // Text the code under test left unread must not reach the next reader of the restored input.
    __fpurge(stdin);
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
  }

 private:
  int saved_ = -1;
};

TEST(VencDemoPicBufTest, SizesFollowFormatCompressionAndBitWidth) {
  struct Case {
    const char* name;
    uint32_t width, height, bits_index, format, compress;
    venc_demo_pic_buf_info want;
  };
  // Stride is width times bits over 8: 1920 at 10 bits gives 2400, so luma is 2400 * 1080 =
  // 2592000 and 4:2:0 makes it 3888000. Height 481 counts as 482: 720 * 482 = 347040. Segment
  // compression adds 16 header bytes per row, 16 * 1080 = 17280 for luma and 25920 with chroma.
  // Line compression at 8 bits comes to 1200 bytes for each luma row and 960 for each of the 540
  // chroma rows.
  const Case cases[] = {
      {"1080p 4:2:0", 1920, 1080, 0, 28, 0, {3110400, 0, 0, 0, 1920, 3110400, 2073600}},
      {"4K 4:2:0, the default pools",
       3840,
       2160,
       0,
       28,
       0,
       {12441600, 0, 0, 0, 3840, 12441600, 8294400}},
      {"4:2:2 doubles the luma", 1280, 720, 0, 27, 0, {1843200, 0, 0, 0, 1280, 1843200, 921600}},
      {"odd height rounds to even", 720, 481, 0, 28, 0, {520560, 0, 0, 0, 720, 520560, 347040}},
      {"10 bits widen the stride",
       1920,
       1080,
       1,
       28,
       0,
       {3888000, 0, 0, 0, 2400, 3888000, 2592000}},
      {"width beyond 30000", 30001, 1080, 0, 28, 0, {}},
      {"no bit width", 1920, 1080, 5, 28, 0, {}},
      {"compressed segments",
       1920,
       1080,
       0,
       28,
       1,
       {3110400 + 25920, 16, 25920, 17280, 1920, 3110400, 2073600}},
      {"compressed beyond 8 bits keeps only the header stride",
       1920,
       1080,
       1,
       28,
       1,
       {0, 16, 0, 0, 0, 0, 0}},
      {"line compression", 1920, 1080, 2, 28, 2, {0, 16, 0, 0, 0, 0, 0}},
      {"line compression at 8 bits",
       1920,
       1080,
       0,
       28,
       2,
       {1296000 + 518400 + 25920, 16, 25920, 17280, 1920, 1296000 + 518400, 1296000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left unset on purpose of the check: the call answers 0 even for sizes it can't work out, and
    // must then have written zeros itself.
    venc_demo_pic_buf_info got;
    ASSERT_EQ(
        sample_venc_get_pic_buf_size(c.width, c.height, c.bits_index, c.format, c.compress, &got),
        0);
    EXPECT_EQ(got.total, c.want.total);
    EXPECT_EQ(got.header_stride, c.want.header_stride);
    EXPECT_EQ(got.header_size, c.want.header_size);
    EXPECT_EQ(got.luma_header_size, c.want.luma_header_size);
    EXPECT_EQ(got.stride, c.want.stride);
    EXPECT_EQ(got.data_size, c.want.data_size);
    EXPECT_EQ(got.luma_data_size, c.want.luma_data_size);
  }
}

TEST(VencDemoPoolTest, RequestsCoverInputAndEveryEnabledChannel) {
  struct Pool {
    uint64_t size;
    uint32_t count;
  };
  struct Case {
    const char* name;
    bool by_default;
    qv_size vi;
    int32_t enable[SAMPLE_VPSS_CHN_NUM];
    std::vector<Pool> want;
  };
  // One 4:2:0 picture takes width * height * 3 / 2 bytes: 3110400 at 1080p, 1382400 at 720p,
  // 12441600 at 4K. The input's pool comes first with 4 blocks, then one of 3 blocks for each
  // enabled channel. Enabling channels 0 and 2 gives pools 1 and 2, with no gap for channel 1.
  const Case cases[] = {
      {"default: two 4K pools", true, {}, {}, {{12441600, 4}, {12441600, 3}}},
      {"1080p input and two channels",
       false,
       {1920, 1080},
       {1, 1, 0, 0},
       {{3110400, 4}, {3110400, 3}, {3110400, 3}}},
      {"a disabled channel gets no pool",
       false,
       {1920, 1080},
       {1, 0, 1, 0},
       {{3110400, 4}, {3110400, 3}, {3110400, 3}}},
      {"input only", false, {1280, 720}, {0, 0, 0, 0}, {{1382400, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venc_demo_vb_request req{};
    if (c.by_default) {
      sample_venc_fill_default_vb_request(&req);
    } else {
      venc_demo_vpss_param vpss{};
      vpss.pixel_format = 28;
      for (int i = 0; i < SAMPLE_VPSS_CHN_NUM; ++i) {
        vpss.enable[i] = c.enable[i];
        // Disabled channels get a size as well, so the enable flag alone must keep them from
        // having a pool.
        vpss.size[i] = c.vi;
      }
      sample_venc_fill_vb_request(c.vi, vpss, &req);
    }
    // An ASSERT, as the loop below indexes the request by the number of expected pools.
    ASSERT_EQ(req.pool_count, c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(req.block_size[i], c.want[i].size) << "pool " << i;
      EXPECT_EQ(req.block_count[i], c.want[i].count) << "pool " << i;
    }
    EXPECT_EQ(req.supplement, 0u);
  }
}

// Compared to the byte, since the test counts whole copies of it in the output. The menu lists
// three letters, but a, q and x are accepted as well.
constexpr const char* kMenu =
    "please input choose rc mode!\n\t c) cbr.\n\t v) vbr.\n\t f) fix_qp\n";
constexpr const char* kInvalid = "invalid input! please try again.";
constexpr const char* kGaveUp = "\033[0;31mprogram termination abnormally!\033[0;39m\n";

TEST(VencDemoPromptTest, EveryLetterIsTakenRefusedOrEndsThePrompt) {
  struct Case {
    const char* input;
    int32_t result;
    venc_demo_rc_mode mode;  // when a choice was made
    int menus;               // how often the menu was shown
    int invalid;             // how often the input was refused
  };
  // A line counts as a whole: "cv" is refused although it starts with a valid letter, and so is an
  // empty line; each refusal of a finished line brings the menu again. A choice needs its newline:
  // "c" followed by the end of input gives -1. "yyy" without a newline is refused once and then
  // ends the prompt, so the menu appears just once.
  const Case cases[] = {
      {"c\n", 0, VENC_DEMO_RC_CBR, 1, 0},        {"v\n", 0, VENC_DEMO_RC_VBR, 1, 0},
      {"f\n", 0, VENC_DEMO_RC_FIXQP, 1, 0},      {"a\n", 0, VENC_DEMO_RC_AVBR, 1, 0},
      {"q\n", 0, VENC_DEMO_RC_QVBR, 1, 0},       {"x\n", 0, VENC_DEMO_RC_CVBR, 1, 0},
      {"y\nv\n", 0, VENC_DEMO_RC_VBR, 2, 1},     {"cv\nf\n", 0, VENC_DEMO_RC_FIXQP, 2, 1},
      {"hxllo\nc\n", 0, VENC_DEMO_RC_CBR, 2, 1}, {"\nc\n", 0, VENC_DEMO_RC_CBR, 2, 1},
      {"e\n", -1, VENC_DEMO_RC_CBR, 1, 0},       {"zz\ne", -1, VENC_DEMO_RC_CBR, 2, 1},
      {"", -1, VENC_DEMO_RC_CBR, 1, 0},          {"c", -1, VENC_DEMO_RC_CBR, 1, 0},
      {"yyy", -1, VENC_DEMO_RC_CBR, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    StdinText in(c.input);
    venc_demo_rc_mode mode = VENC_DEMO_RC_QPMAP;  // no letter chooses it
    CaptureStdout();
    const int32_t result = get_rc_mode(&mode);
    const std::string out = captured_stdout();
    EXPECT_EQ(result, c.result);
    // After a failure the mode is left unchecked; the one in the table is then only a filler.
    if (c.result == 0) {
      EXPECT_EQ(mode, c.mode);
    }
    auto count = [&](const std::string& what) {
      int n = 0;
      for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(kMenu), c.menus);
    EXPECT_EQ(count(kInvalid), c.invalid);
    // Only the end of input is reported: a typed 'e' gives up quietly.
    const bool typed_e = std::string(c.input).find('e') != std::string::npos;
    // The condition groups as (failed and no 'e' typed) ? 1 : 0, so a successful choice must print
    // no such message either.
    EXPECT_EQ(count(kGaveUp), c.result != 0 && !typed_e ? 1 : 0);
  }
}

// The MJPEG demonstrations build their channels from the answer, and the channel set-up takes
// or refuses what was chosen.
class VencDemoMjpegTest : public qvtest::SimTest {};

TEST_F(VencDemoMjpegTest, TheChosenRateControlReachesBothChannels) {
  struct Case {
    const char* input;
    bool chosen;
    uint32_t rc_mode;  // what the encoder channel was created with, 0 when refused
    const char* message;
  };
  // Being chosen at the prompt and being accepted by the channel are separate steps. 'a' is
  // accepted but turned into VBR with a message; 'x' and 'q' pass the prompt and are refused only
  // when the channel starts, where the message gives the mode's number.
  const Case cases[] = {
      {"c\n", true, QV_VENC_RC_MODE_MJPEGCBR, nullptr},
      {"v\n", true, QV_VENC_RC_MODE_MJPEGVBR, nullptr},
      {"f\n", true, QV_VENC_RC_MODE_MJPEGFIXQP, nullptr},
      {"a\n", true, QV_VENC_RC_MODE_MJPEGVBR, "mjpege not support AVBR, so change rcmode to VBR!"},
      {"x\n", true, 0, "can't support other mode(3) in this version!"},
      {"q\n", true, 0, "can't support other mode(4) in this version!"},
      {"e\n", false, 0, nullptr},
  };
  qv_venc_gop_attr gop{};
  ASSERT_EQ(sample_comm_venc_get_gop_attr(0, &gop), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    venc_demo_chn_param chn[kVencDemoChannels];
    {
      StdinText in(c.input);
      CaptureStdout();
      EXPECT_EQ(sample_venc_choose_mjpeg_params(chn, gop), c.chosen);
      captured_stdout();
    }
    // When the prompt was given up, neither channel may look configured: both payloads must read
    // 0.
    if (!c.chosen) {
      EXPECT_EQ(chn[0].payload, 0u);
      EXPECT_EQ(chn[1].payload, 0u);
      continue;
    }
    const sample_pic_size sizes[] = {PIC_3840X2160, PIC_D1_NTSC};
    for (int i = 0; i < kVencDemoChannels; ++i) {
      EXPECT_EQ(chn[i].payload, QV_PT_MJPEG);
      EXPECT_EQ(chn[i].pic_size, static_cast<uint32_t>(sizes[i]));
      EXPECT_EQ(std::memcmp(&chn[i].gop_attr, &gop, sizeof gop), 0);
    }
    EXPECT_EQ(chn[0].rc_mode, chn[1].rc_mode);
    CaptureStdout();
    // The second set of parameters is started as encoder channel 0, which is why the width read
    // back is 720 and not 3840. The first set is covered by the comparison of the two rate-control
    // modes above.
    const int32_t started = sample_comm_venc_start(0, &chn[1]);
    const std::string out = captured_stdout();
    if (c.message != nullptr) {
      EXPECT_THAT(out, HasSubstr(c.message));
    }
    if (c.rc_mode == 0) {
      EXPECT_NE(started, 0);
      continue;
    }
    ASSERT_EQ(started, 0);
    qv_venc_chn_attr attr{};
    ASSERT_EQ(wz_mpi_venc_get_chn_attr(0, &attr), 0);
    EXPECT_EQ(attr.rc_attr.rc_mode, c.rc_mode);
    EXPECT_EQ(attr.venc_attr.pic_width, 720u);
    // Frees channel 0 for the next row, which starts the same channel again.
    EXPECT_EQ(sample_comm_venc_stop(0), 0);
  }
}

// What the teardown after the user's ENTERs did, in order, as short labels: the encoder
// channels' stop and destroy, the unbinds, the processing group's stop and destroy, the input's
// disable and the system exit.
std::vector<std::string> teardown_of(const std::vector<sim::TraceEntry>& trace) {
  // Stop and destroy requests are matched to a channel through the descriptor they were made on,
  // using the channel number passed in the earlier bind request. A descriptor used again for
  // another channel is simply overwritten by its newer bind.
  std::map<std::pair<std::string, int>, int> chn_of;  // (node, descriptor) -> bound channel
  std::vector<std::string> out;
  bool started = false;
  for (const sim::TraceEntry& e : trace) {
    // Calls that were refused changed nothing, so only those answered with 0 count.
    if (e.event != sim::Event::ioctl || e.answer != 0) continue;
    if (e.node == "/dev/venc" && e.cmd == mpi::venc_cmd::bind) {
      uint32_t word;
      std::memcpy(&word, e.in.data(), sizeof word);
      chn_of[{e.node, e.fd}] = static_cast<int>(word);
      continue;
    }
    std::string label;
    if (e.node == "/dev/venc" &&
        (e.cmd == mpi::venc_cmd::stop || e.cmd == mpi::venc_cmd::destroy)) {
      label = std::string(e.cmd == mpi::venc_cmd::stop ? "venc stop " : "venc destroy ") +
              std::to_string(chn_of[{e.node, e.fd}]);
      // Set before the label is stored, so the first encoder stop is itself the first entry. What
      // came earlier is left out, though the channel bindings are gathered from the start of the
      // trace.
      started |= e.cmd == mpi::venc_cmd::stop;
    } else if (e.node == "/dev/sys" && e.cmd == mpi::kSysUnbindCmd) {
      mpi::sys_bind_record r;
      std::memcpy(&r, e.in.data(), sizeof r);
      label = "unbind " + std::to_string(r.src.mod_id) + ":" + std::to_string(r.src.chn_id) +
              " -> " + std::to_string(r.dst.mod_id) + ":" + std::to_string(r.dst.chn_id);
    } else if (e.node == "/dev/vpss" && e.cmd == mpi::kVpssStopGrp) {
      label = "vpss stop";
    } else if (e.node == "/dev/vpss" && e.cmd == mpi::kVpssDestroyGrp) {
      label = "vpss destroy";
    } else if (e.node == "/dev/vi" && e.cmd == mpi::kViDisableDev) {
      label = "vi disable";
    } else if (e.node == "/dev/sys" && e.cmd == mpi::ioc_none('Y', 1)) {
      label = "sys exit";
    }
    // Requests that matched no branch have an empty label and are skipped.
    if (started && !label.empty()) out.push_back(label);
  }
  return out;
}

class VencDemoStopTest : public qvtest::SimTest {
 protected:
  qvtest::InTempDir dir_;  // for the demonstrations' stream files
};

TEST_F(VencDemoStopTest, EachDemonstrationTearsDownInReverse) {
  const std::string vi_vpss =
      "unbind " + std::to_string(QV_MOD_ID_VI) + ":0 -> " + std::to_string(QV_MOD_ID_VPSS) + ":0";
  auto vpss_venc = [](int chn) {
    return "unbind " + std::to_string(QV_MOD_ID_VPSS) + ":" + std::to_string(chn) + " -> " +
           std::to_string(QV_MOD_ID_VENC) + ":" + std::to_string(chn);
  };
  // VI mode 5 runs two input ports.
  const std::vector<std::string> below = {vi_vpss,      "vpss stop",  "vpss destroy",
                                          "vi disable", "vi disable", "sys exit"};
  struct Case {
    const char* name;
    int32_t (*demo)();
    const char* input;
    std::vector<std::string> channels;  // before what lies below them
  };
  // With the encoder bound behind the processing group, channel 0 is stopped once before its
  // unbind and again just before its destroy; channel 1 is stopped only after its unbind.
  const std::vector<std::string> bound = {"venc stop 0",    vpss_venc(0), "venc stop 0",
                                          "venc destroy 0", vpss_venc(1), "venc stop 1",
                                          "venc destroy 1"};
  // Here no processing-to-encoder unbind is expected: both channels are stopped first, then each
  // is stopped again and destroyed in turn.
  const std::vector<std::string> fed = {"venc stop 0",    "venc stop 1", "venc stop 0",
                                        "venc destroy 0", "venc stop 1", "venc destroy 1"};
  // Each input ends in the two ENTERs that let the demonstration finish. The two MJPEG ones ask
  // for the rate control first, so a letter and its own newline come before them.
  const Case cases[] = {
      {"qpmap", sample_venc_qpmap, "\n\n", fed},
      {"roi_bg", sample_venc_roi_bg, "\n\n", bound},
      {"debreath_effect", sample_venc_debreath_effect, "\n\n", bound},
      {"mjpeg_roi_set", sample_venc_mjpeg_roi_set, "c\n\n\n", bound},
      {"mjpeg_roimap", sample_venc_mjpeg_roimap, "v\n\n\n", fed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace runs on across demonstrations; without clearing it, an earlier teardown would be
    // read as part of this one.
    sim::control::clear_trace();
    int32_t result;
    {
      StdinText in(c.input);
      CaptureStdout();
      result = c.demo();
      captured_stdout();
    }
    EXPECT_EQ(result, 0);
    std::vector<std::string> want = c.channels;
    want.insert(want.end(), below.begin(), below.end());
    EXPECT_EQ(teardown_of(sim::Chip::get().trace()), want);
  }
}

// A port is refused only when one of the demonstration's own ports would pass 65535: 0 sends
// to port and port + 1, 2 to port alone, the others to port and port + 2.
TEST(VencDemoReceiverTest, AddressAndPortMustFitTheDemonstrationsPorts) {
  struct Case {
    long index;
    const char* ip;
    const char* port;
    bool ok;
    const char* message;
  };
  // With index 1 the second port is two higher: 65533 gives 65535 and fits, 65534 would give 65536
  // and is refused. Indexes 7 and -1 have no second port to allow for, so their limit is 65535.
  // Text that isn't wholly a number gets the same range message as a number outside it. The
  // address must have all four parts, so the short form "1.2.3" is refused, as is a host name.
  const Case cases[] = {
      {0, "127.0.0.1", "5000", true, nullptr},
      {0, "127.0.0.1", "1", true, nullptr},
      {0, "10.0.0.2", "65534", true, nullptr},
      {0, "127.0.0.1", "65535", false, "the receiver port 65535 is not in 1..65534!"},
      {2, "127.0.0.1", "65535", true, nullptr},
      {1, "127.0.0.1", "65533", true, nullptr},
      {1, "127.0.0.1", "65534", false, "the receiver port 65534 is not in 1..65533!"},
      {3, "127.0.0.1", "65534", false, "not in 1..65533!"},
      {4, "127.0.0.1", "65534", false, "not in 1..65533!"},
      {5, "127.0.0.1", "65534", false, "not in 1..65533!"},
      {6, "127.0.0.1", "65534", false, "not in 1..65533!"},
      {7, "127.0.0.1", "65535", true, nullptr},  // no such demonstration: refused later
      {-1, "127.0.0.1", "65536", false, "not in 1..65535!"},
      {0, "127.0.0.1", "0", false, "not in 1..65534!"},
      {0, "127.0.0.1", "70000", false, "not in 1..65534!"},
      {0, "127.0.0.1", "50x", false, "not in 1..65534!"},
      {0, "127.0.0.1", "", false, "not in 1..65534!"},
      {0, "localhost", "5000", false,
       "the receiver address localhost is not a dotted IPv4 address!"},
      {0, "1.2.3", "5000", false, "is not a dotted IPv4 address!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + c.ip + " " + c.port);
    // Starts outside the valid range, so a call that succeeds without storing the port is noticed.
    int port = -1;
    CaptureStdout();
    EXPECT_EQ(sample_venc_parse_receiver(c.index, c.ip, c.port, &port), c.ok);
    const std::string out = captured_stdout();
    if (c.ok) {
      EXPECT_EQ(port, std::atoi(c.port));
      // An accepted address and port must print nothing at all.
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, HasSubstr(c.message));
    }
  }
}

}  // namespace
