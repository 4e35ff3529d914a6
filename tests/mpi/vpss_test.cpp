/*
 * Tests the calls that configure a group and its channels and move video frames through them, run
 * against a simulated driver. The first fixture looks at the traffic itself: which descriptor is
 * opened, the word that binds it, the command sent after it, and the argument checks that stop a
 * call before any open. The second adds a manual clock and buffer pools, so that frames really
 * flow from a video input or a direct send, through the group, to a bound unit or a reader. Within
 * that flow a group must exist before its channels take attributes, and a channel needs attributes
 * before it is enabled. Return codes, trace entries, driver counters and block user counts
 * together show the result.
 */
#include <gmock/gmock.h>
#include <sys/select.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpi/vpss_records.h"
#include "qv_sys.h"
#include "sim/bind_graph.h"
#include "sim/nodes/vpss.h"
#include "support/sim_test.h"
#include "support/video_support.h"

namespace {

using qvtest::bytes_of;
using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// These codes share the prefix 0xA0078 and differ in the last three hex digits. The casts are
// needed because a plain integer does not convert to an enum type by itself.
constexpr qv_err_code kInvalidGrp = static_cast<qv_err_code>(0xA0078001u);
constexpr qv_err_code kInvalidChn = static_cast<qv_err_code>(0xA0078003u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0078007u);
constexpr qv_err_code kExist = static_cast<qv_err_code>(0xA0078008u);
constexpr qv_err_code kUnexist = static_cast<qv_err_code>(0xA0078009u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA007800Au);
constexpr qv_err_code kNotSupported = static_cast<qv_err_code>(0xA007800Cu);
constexpr qv_err_code kBufEmpty = static_cast<qv_err_code>(0xA0078016u);
constexpr qv_err_code kBusy = static_cast<qv_err_code>(0xA0078022u);
constexpr const char* kVpss = "/dev/vpss";

// Reads the first four input bytes of a traced command. The word holds the group in the upper half
// and the channel in the lower: 0x030002 is group 3, channel 2. A group descriptor binds with 0 in
// the channel half, so its word equals that of channel 0. Use it only on entries that carry at
// least four input bytes; memcpy avoids any alignment demand on the byte buffer.
uint32_t bind_word_of(const sim::TraceEntry& e) {
  uint32_t word;
  std::memcpy(&word, e.in.data(), 4);
  return word;
}

// One row per call under test. The call takes a void pointer so that functions with different
// record types fit in one table; the lambda in each row casts it back to the type its function
// expects.
struct OneCommand {
  const char* name;
  std::function<qv_err_code(void*)> call;  // on group 3, channel 2
  uint32_t cmd;
  bool on_chn;
};

// Builds a row for a group call that takes a record. The name is used twice, as text for the
// failure trace and pasted onto the function prefix, so the two cannot drift apart.
#define GRP_REC(fn, type, cmd)                                                          \
  {                                                                                     \
#fn, [](void* r) { return qv_mpi_vpss_##fn(3, static_cast<type*>(r)); }, cmd, false \
  }
// For group calls without a record: the lambda still accepts the buffer, to match the common
// signature, and ignores it.
#define GRP_BARE(fn, cmd)                                      \
  {                                                            \
#fn, [](void*) { return qv_mpi_vpss_##fn(3); }, cmd, false \
  }
// The channel form passes 3 and 2, two different non-zero numbers, so a swapped or lost index
// would change the expected bind word 0x030002.
#define CHN_REC(fn, type, cmd)                                                            \
  {                                                                                       \
#fn, [](void* r) { return qv_mpi_vpss_##fn(3, 2, static_cast<type*>(r)); }, cmd, true \
  }
// Setting the last field to true makes the loop expect the channel's bind word instead of the
// group's.
#define CHN_BARE(fn, cmd)                                        \
  {                                                              \
#fn, [](void*) { return qv_mpi_vpss_##fn(3, 2); }, cmd, true \
  }

// The records of these calls hold no address, so the words are the same on every build.
const OneCommand kOneCommands[] = {
    GRP_REC(create_grp, qv_vpss_grp_attr, 0x40485009),
    GRP_BARE(destroy_grp, 0x0000500A),
    GRP_BARE(start_grp, 0x00005002),
    GRP_BARE(stop_grp, 0x00005003),
    GRP_BARE(reset_grp, 0x00005004),
    GRP_REC(set_grp_attr, qv_vpss_grp_attr, 0x40485000),
    GRP_REC(get_grp_attr, qv_vpss_grp_attr, 0x80485001),
    GRP_REC(set_grp_param, qv_vpss_grp_param, 0x421C504E),
    GRP_REC(get_grp_param, qv_vpss_grp_param, 0x821C504F),
    GRP_REC(set_grp_nrx_adv_param, qv_vpss_grp_nrx_adv_param, 0x40105050),
    GRP_REC(get_grp_nrx_adv_param, qv_vpss_grp_nrx_adv_param, 0x80105051),
    GRP_REC(set_grp_crop, qv_vpss_crop_info, 0x4018500B),
    GRP_REC(get_grp_crop, qv_vpss_crop_info, 0x8018500C),
    GRP_BARE(enable_backup_frame, 0x00005012),
    GRP_BARE(disable_backup_frame, 0x00005013),
    {"set_grp_delay", [](void*) { return qv_mpi_vpss_set_grp_delay(3, 0x55667788); }, 0x40045014,
     false},
    GRP_REC(get_grp_delay, uint32_t, 0x80045015),
    GRP_REC(set_grp_sizer, qv_vpss_sizer_info, 0x400C5054),
    GRP_REC(get_grp_sizer, qv_vpss_sizer_info, 0x800C5055),
    GRP_BARE(enable_user_frame_rate_ctrl, 0x0000501D),
    GRP_BARE(disable_user_frame_rate_ctrl, 0x0000501E),
    GRP_REC(set_ldci_attr, qv_vpss_ldci_attr, 0x40105057),
    GRP_REC(get_ldci_attr, qv_vpss_ldci_attr, 0x80105058),
    CHN_REC(set_chn_attr, qv_vpss_chn_attr, 0x40605005),
    CHN_REC(get_chn_attr, qv_vpss_chn_attr, 0x80605006),
    CHN_REC(set_chn_sharpen, qv_vpss_chn_sharpen, 0x40085052),
    CHN_REC(get_chn_sharpen, qv_vpss_chn_sharpen, 0x80085053),
    CHN_BARE(enable_chn, 0x00005007),
    CHN_BARE(disable_chn, 0x00005008),
    CHN_REC(set_chn_rotation, qv_vpss_rotation_info, 0x40205034),
    CHN_REC(get_chn_rotation, qv_vpss_rotation_info, 0x80205035),
    CHN_REC(release_chn_frame, qv_video_frame_info, 0x40B8500F),
    CHN_REC(set_chn_crop, qv_vpss_crop_info, 0x40185032),
    CHN_REC(get_chn_crop, qv_vpss_crop_info, 0x80185033),
    {"attach_vb_pool", [](void*) { return qv_mpi_vpss_attach_vb_pool(3, 2, 0x55667788); },
     0x4004502C, true},
    CHN_BARE(detach_vb_pool, 0x0000502D),
    CHN_REC(set_low_delay_attr, qv_vpss_low_delay_info, 0x400C5027),
    CHN_REC(get_low_delay_attr, qv_vpss_low_delay_info, 0x800C5028),
    CHN_BARE(enable_quick_send, 0x0000505A),
    CHN_BARE(disable_quick_send, 0x0000505B),
};

// Adds nothing to the base fixture, so these tests start no pools and no video input; a driver
// refusal is often the expected answer here.
class VpssTest : public SimTest {};

// One open of the one descriptor the call needs, its exact bind word, then its command.
TEST_F(VpssTest, EveryOneCommandCallSendsItsWordOnItsOwnDescriptor) {
  // The results of the calls are ignored on purpose: the record is only filler and the trace alone
  // is judged, so a refused command still counts as sent.
  for (const OneCommand& c : kOneCommands) {
    SCOPED_TRACE(c.name);
    // Descriptors are kept open between calls. Without this close a later row would reuse one and
    // its trace would lack the open and the bind. The trace is cleared afterwards so that the
    // closes themselves are not counted.
    ASSERT_EQ(qv_mpi_vpss_close_fd(), 0);
    sim::control::clear_trace();
    // Must hold the largest record in the table. The words follow the Linux ioctl layout with the
    // record size in bits 16 to 29, so 0x821C504F carries 0x21C, or 540 bytes, which fits in 544.
    // The alignment serves records with 64-bit fields. A new row with a bigger record needs a
    // bigger buffer.
    alignas(8) uint8_t record[544];
    std::memset(record, 0x5A, sizeof record);
    c.call(record);
    auto events = sim::control::trace_of(kVpss);
    // The exact count matters: a channel call that also opened the group's descriptor would give
    // five events, not three.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, sim::Event::open);
    EXPECT_EQ(events[1].cmd, 0x40045024u);
    EXPECT_EQ(bind_word_of(events[1]), c.on_chn ? 0x030002u : 0x030000u);
    EXPECT_EQ(events[2].cmd, c.cmd);
  }
}

// Rows with two bad arguments pin down the order of the checks. Group -1 with channel 9 must
// report the group, and luma channel 4 with null arrays must report the channel. The limits show
// as well: channel 4 is refused, while channel 3 gets as far as the null pointer check.
TEST_F(VpssTest, ChecksRunGroupChannelPointerEachWithItsOwnLine) {
  qv_vpss_grp_attr g{};
  qv_vpss_chn_attr a{};
  struct Case {
    const char* name;
    std::function<qv_err_code()> call;
    qv_err_code code;
    const char* line;
  } cases[] = {
      {"group 256", [&] { return qv_mpi_vpss_create_grp(256, &g); }, kInvalidGrp,
       "[func]:mpi_vpss_check_grp_id [line]:"},
      {"group -1 before a bad channel", [&] { return qv_mpi_vpss_set_chn_attr(-1, 9, &a); },
       kInvalidGrp, "[info]:vpss_grpid(-1) is invalid\n"},
      {"physical channel", [&] { return qv_mpi_vpss_set_chn_attr(0, 4, &a); }, kInvalidChn,
       "[func]:mpi_vpss_check_phys_chn_id [line]:"},
      {"channel", [] { return qv_mpi_vpss_enable_chn(0, 4); }, kInvalidChn,
       "[func]:mpi_vpss_check_chn_id [line]:"},
      {"channel fd", [] { return qv_mpi_vpss_get_chn_fd(0, -1); }, kInvalidChn,
       "[info]:vpss_chn_id(-1) is invalid\n"},
      {"luma channel", [] { return qv_mpi_vpss_get_chn_rgn_luma(0, 4, 1, nullptr, nullptr, 0); },
       kInvalidChn, "[func]:mpi_vpss_check_phys_chn_id"},
      {"null record", [] { return qv_mpi_vpss_get_chn_attr(0, 3, nullptr); }, kNullPtr,
       "[func]:mpi_vpss_check_null_ptr [line]:"},
      {"null frame", [] { return qv_mpi_vpss_get_chn_frame(0, 0, nullptr, 0); }, kNullPtr,
       "[info]:NULL pointer\n"},
      {"null mod param", [] { return qv_mpi_vpss_set_mod_param(nullptr); }, kNullPtr,
       "[info]:NULL pointer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    EXPECT_EQ(c.call(), c.code);
    // Only a part of the message is matched, because the text after the line marker depends on
    // where the check sits in the source.
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.line));
  }
  // No row may reach the device, so the checks have to run before the descriptor is opened.
  EXPECT_EQ(sim::control::opens_of(kVpss), 0);
}

// Group -1, channel 9, group 999 and null pointers would fail the usual checks with other codes.
// Getting the same answer for them, with nothing printed, shows that these functions return before
// any check.
TEST_F(VpssTest, UnsupportedCallsAnswerAtOnceWhateverTheirArguments) {
  const std::function<qv_err_code()> calls[] = {
      [] { return qv_mpi_vpss_set_chn_spread_attr(-1, 9, nullptr); },
      [] { return qv_mpi_vpss_get_chn_spread_attr(0, 0, nullptr); },
      [] { return qv_mpi_vpss_set_chn_ldc_attr(0, 0, nullptr); },
      [] { return qv_mpi_vpss_get_chn_ldc_attr(999, 0, nullptr); },
      [] { return qv_mpi_vpss_ldc_pos_query_dst_to_src(0, 0, nullptr, nullptr); },
      [] { return qv_mpi_vpss_ldc_pos_query_src_to_dst(0, 0, nullptr, nullptr); },
      [] { return qv_mpi_vpss_set_grp_fisheye_cfg(0, nullptr); },
      [] { return qv_mpi_vpss_get_grp_fisheye_cfg(0, nullptr); },
      [] { return qv_mpi_vpss_set_chn_fisheye(0, 0, nullptr); },
      [] { return qv_mpi_vpss_get_chn_fisheye(0, 0, nullptr); },
      [] { return qv_mpi_vpss_fisheye_pos_query_dst_to_src(0, 0, 0, nullptr, nullptr); },
      [] { return qv_mpi_vpss_set_ext_chn_attr(0, 0, nullptr); },
      [] { return qv_mpi_vpss_get_ext_chn_attr(0, 0, nullptr); },
      [] { return qv_mpi_vpss_set_grp_frame_interrupt_attr(0, nullptr); },
      [] { return qv_mpi_vpss_get_grp_frame_interrupt_attr(0, nullptr); },
      [] { return qv_mpi_vpss_set_chn_align(0, 0, 0); },
      [] { return qv_mpi_vpss_get_chn_align(0, 0, nullptr); },
  };
  CaptureStderr();
  for (const auto& call : calls) EXPECT_EQ(call(), kNotSupported);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(sim::control::opens_of(kVpss), 0);
}

TEST_F(VpssTest, DescriptorsAndTheirBindWords) {
  // A channel call opens only the channel's descriptor; get_chn_fd opens the group's first.
  ASSERT_EQ(qv_mpi_vpss_disable_quick_send(3, 2), kUnexist);
  // The kUnexist above came from the driver, since the call had already opened a descriptor by
  // then.
  EXPECT_EQ(sim::control::opens_of(kVpss), 1);
  sim::control::clear_trace();
  int fd = qv_mpi_vpss_get_chn_fd(5, 1);
  EXPECT_GE(fd, 0);
  auto events = sim::control::trace_of(kVpss);
  // Two pairs of open and bind: group 5 first with 0x050000, then channel 1 with 0x050001. That is
  // why events 1 and 3 are the ones compared.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(bind_word_of(events[1]), 0x050000u);
  EXPECT_EQ(bind_word_of(events[3]), 0x050001u);
  // Both lookups return descriptors that are already open: the group's is the one from the first
  // open, and asking again for the channel gives the same number.
  EXPECT_EQ(mpi_vpss_get_grp_fd(5), events[0].fd);
  EXPECT_EQ(qv_mpi_vpss_get_chn_fd(5, 1), fd);

  // Module parameters go on group 0's descriptor though group 0 was never created.
  sim::control::clear_trace();
  qv_vpss_mod_param param{{1, 2, 3}}, back{};
  ASSERT_EQ(qv_mpi_vpss_set_mod_param(&param), 0);
  ASSERT_EQ(qv_mpi_vpss_get_mod_param(&back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(param));
  events = sim::control::trace_of(kVpss);
  // Open, bind, set, get: the second call reuses the descriptor opened by the first, so only one
  // open and one bind appear.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(bind_word_of(events[1]), 0u);
  EXPECT_EQ(events[2].cmd, 0x400C504Cu);
  EXPECT_EQ(events[3].cmd, 0x800C504Du);
}

TEST_F(VpssTest, FrameAndLumaRecordsCarryTheWaitAndTheCallersAddresses) {
  qv_video_frame_info frame{};
  // Eight different bytes in one word make a shifted or truncated copy of the frame visible in the
  // comparison below.
  frame.word[3] = 0x1122334455667788ull;
  // The negative wait must reach the driver unchanged. The call is refused, but the command has
  // been traced by then, so its record can still be examined.
  EXPECT_EQ(qv_mpi_vpss_send_frame(1, &frame, -7), kIllegal);
  auto sent = sim::control::commands_of(kVpss).back();
  ASSERT_EQ(sent.cmd, 0x40C0500Du);
  mpi::vpss_send_frame_info rec;
  std::memcpy(&rec, sent.in.data(), sizeof rec);
  EXPECT_EQ(bytes_of(rec.frame), bytes_of(frame));
  EXPECT_EQ(rec.reserved, 0u);
  EXPECT_EQ(rec.milli_sec, -7);

  EXPECT_EQ(qv_mpi_vpss_get_chn_frame(1, 2, &frame, 33), kUnexist);
  sent = sim::control::commands_of(kVpss).back();
  // The named constant is used here because this record holds an address, so its size, and with it
  // the command word, can differ between builds.
  EXPECT_EQ(sent.cmd, mpi::kVpssGetChnFrame);
  mpi::vpss_get_chn_frame_info get;
  std::memcpy(&get, sent.in.data(), sizeof get);
  EXPECT_EQ(get.milli_sec, 33);
  // The record carries the caller's own pointer, not a copy of the frame.
  EXPECT_EQ(get.frame, &frame);

  // The group luma: a null array in the result record is refused; the two answer words reach
  // the caller even when the driver refuses.
  qv_rect rect{0, 0, 16, 16};
  // The two sevens are markers: they must be replaced by the driver's words and must not leak into
  // the record sent down.
  qv_vpss_grp_luma_result result{7, 7, nullptr};
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vpss_get_grp_rgn_luma(1, 1, &rect, &result, 0), kNullPtr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("NULL pointer"));
  uint64_t luma[1];
  result.luma = luma;
  mpi::vpss_grp_luma_info answer{};
  answer.answer[0] = 0xAAAA;
  answer.answer[1] = 0xBBBB;
  std::vector<uint8_t> fill(sizeof answer);
  std::memcpy(fill.data(), &answer, sizeof answer);
  // Makes the command fail with kBusy while still handing back a filled record, the case in which
  // the answer words have to be copied out despite the error.
  sim::control::inject(kVpss, mpi::kVpssGetGrpRgnLuma, kBusy, 1, fill);
  EXPECT_EQ(qv_mpi_vpss_get_grp_rgn_luma(1, 1, &rect, &result, 5), kBusy);
  EXPECT_EQ(result.regions, 0xAAAAu);
  EXPECT_EQ(result.frame_number, 0xBBBBu);
  mpi::vpss_grp_luma_info luma_rec;
  sent = sim::control::commands_of(kVpss).back();
  std::memcpy(&luma_rec, sent.in.data(), sizeof luma_rec);
  EXPECT_EQ(luma_rec.milli_sec, 5);
  EXPECT_EQ(luma_rec.num, 1u);
  EXPECT_EQ(luma_rec.rects, &rect);
  // The trace keeps the record as it was sent, before the injected bytes were written, so the
  // answer field is still 0 here and not 0xAAAA.
  EXPECT_EQ(luma_rec.answer[0], 0u);
  EXPECT_EQ(luma_rec.luma, luma);
}

// Closing with nothing open succeeds. Group 0 with channel 0 and group 255 with channel 3 are then
// opened as the far ends of the range, so a walk that stops one short at either end would miss a
// descriptor.
TEST_F(VpssTest, CloseWalksEveryGroupAndReportsAFailedClose) {
  EXPECT_EQ(qv_mpi_vpss_close_fd(), 0);
  ASSERT_GE(qv_mpi_vpss_get_chn_fd(0, 0), 0);
  ASSERT_GE(qv_mpi_vpss_get_chn_fd(255, 3), 0);
  sim::control::clear_trace();
  sim::control::fail_next_close(kVpss);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vpss_close_fd(), kBusy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("close vpss channel fail"));
  int closes = 0;
  for (auto& e : sim::control::trace_of(kVpss)) closes += e.event == sim::Event::close;
  // Two channel lookups opened two groups and two channels, which makes four closes. The first one
  // fails, so reaching four proves that the walk goes on after an error and reports it at the end.
  EXPECT_EQ(closes, 4);
  // The failure is reported once only; a second close finds nothing left to complain about.
  EXPECT_EQ(qv_mpi_vpss_close_fd(), 0);
}

class VpssFrameTest : public SimTest {
 protected:
  // The base set-up runs first because the clock and the pools belong to the simulation it
  // prepares. With the manual clock, frames come only when a test advances them, which keeps the
  // counts below exact.
  void SetUp() override {
    SimTest::SetUp();
    sim::control::use_manual_clock();
    qvtest::start_pools(24);
  }
  // The size given is the upper limit for the group's channels. The helpers return void because
  // ASSERT_EQ leaves the function it stands in with a plain return.
  void start_group(uint32_t max_w = 1280, uint32_t max_h = 720) {
    qv_vpss_grp_attr g = qvtest::vpss_grp_attr(max_w, max_h);
    ASSERT_EQ(qv_mpi_vpss_create_grp(0, &g), 0);
    ASSERT_EQ(qv_mpi_vpss_start_grp(0), 0);
  }
  // Attributes go first: enabling a channel that has none is refused, as StateErrors shows.
  void start_chn(qv_vpss_chn chn, const qv_vpss_chn_attr& a) {
    ASSERT_EQ(qv_mpi_vpss_set_chn_attr(0, chn, &a), 0);
    ASSERT_EQ(qv_mpi_vpss_enable_chn(0, chn), 0);
  }
};

TEST_F(VpssFrameTest, StateErrors) {
  qv_vpss_grp_attr g = qvtest::vpss_grp_attr(1280, 720);
  qv_vpss_chn_attr a = qvtest::vpss_chn_attr(640, 360);
  EXPECT_EQ(qv_mpi_vpss_start_grp(0), kUnexist);
  EXPECT_EQ(qv_mpi_vpss_set_chn_attr(0, 0, &a), kUnexist);
  ASSERT_EQ(qv_mpi_vpss_create_grp(0, &g), 0);
  EXPECT_EQ(qv_mpi_vpss_create_grp(0, &g), kExist);
  // 1920x1080 is larger than the group's 1280x720, so the channel is refused although the record
  // is otherwise well formed.
  qv_vpss_chn_attr big = qvtest::vpss_chn_attr(1920, 1080);
  EXPECT_EQ(qv_mpi_vpss_set_chn_attr(0, 0, &big), kIllegal);
  // The third argument is the depth of the reader's queue; 9 is refused, while 3 is accepted in
  // the tests below.
  qv_vpss_chn_attr deep = qvtest::vpss_chn_attr(640, 360, 9);
  EXPECT_EQ(qv_mpi_vpss_set_chn_attr(0, 0, &deep), kIllegal);
  // The two refused records must leave no trace: the channel still counts as having no attributes,
  // so it cannot be enabled.
  EXPECT_EQ(qv_mpi_vpss_enable_chn(0, 0), static_cast<qv_err_code>(0xA007800Bu));
  ASSERT_EQ(qv_mpi_vpss_set_chn_attr(0, 0, &a), 0);
  qv_vpss_chn_attr back{};
  ASSERT_EQ(qv_mpi_vpss_get_chn_attr(0, 0, &back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(a));
  ASSERT_EQ(qv_mpi_vpss_destroy_grp(0), 0);
  EXPECT_EQ(qv_mpi_vpss_destroy_grp(0), kUnexist);
}

// Video input at 60 fps into a group with two channels: channel 0 scales to 640x360 at 60/59
// and feeds a bound unit; channel 1 keeps the input size with a queue of 3 and a slow reader.
TEST_F(VpssFrameTest, ChannelsScaleControlTheRateAndQueueForTheReader) {
  // Holds the frame number from the record next to the counter read from the picture itself;
  // comparing them shows that a scaled picture was not paired with another frame's record.
  struct Seen {
    uint32_t width, height, number, counter;
  };
  std::vector<Seen> seen;
  auto& graph = sim::bind_graph(sim::Chip::get());
  // Stands in for the encoder at the end of the chain. The callback writes to the local vector by
  // reference, so the vector has to outlive the frames delivered in this test.
  graph.attach({QV_MOD_ID_VENC, 0, 0}, [&](const qv_chn_addr&, const sim::FrameRef& f) {
    qv_video_frame_info info;
    std::memcpy(&info, f->info.data(), sizeof info);
    auto v = qvtest::inside(info);
    seen.push_back({v.width, v.height, v.frame_number, qvtest::counter_of(info)});
    return true;
  });
  qvtest::start_vi(0, 1280, 720);
  start_group();
  start_chn(0, qvtest::vpss_chn_attr(640, 360, 0, 60, 59));
  start_chn(1, qvtest::vpss_chn_attr(1280, 720, 3));
  // One address serves in two roles: as a receiver it names group 0, as a sender it names channel
  // 0 of that group, whose 640x360 pictures reach the encoder.
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, grp{QV_MOD_ID_VPSS, 0, 0}, venc{QV_MOD_ID_VENC, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &grp), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&grp, &venc), 0);
  int fd = qv_mpi_vpss_get_chn_fd(0, 1);
  // Polls without waiting, thanks to the zero timeout. The set is rebuilt on each call because
  // select overwrites it with its result.
  auto readable = [fd] {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
  };
  EXPECT_FALSE(readable());

  qvtest::advance_frames(60);
  // 60 frames go in and the 60 to 59 rate setting drops one, which is also the single rate_skipped
  // counted below. It is not the first, since the front entry is number 0.
  ASSERT_EQ(seen.size(), 59u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].width, 640u);
    EXPECT_EQ(seen[i].height, 360u);
    EXPECT_EQ(seen[i].counter, seen[i].number);  // the scaled picture still shows its number
  }
  EXPECT_EQ(seen.front().number, 0u);

  // The slow reader finds the newest three; the input block itself, passed by reference.
  ASSERT_TRUE(readable());
  qv_video_frame_info frame;
  // Frames 0 to 59 arrived and the queue holds three, so the oldest gave way: 0 to 56 were
  // dropped, which is the 57 in queue_dropped, and 57, 58 and 59 remain.
  for (uint32_t n = 57; n < 60; ++n) {
    ASSERT_EQ(qv_mpi_vpss_get_chn_frame(0, 1, &frame, 0), 0);
    auto f = qvtest::inside(frame);
    EXPECT_EQ(f.frame_number, n);
    // Channel 1 has the size of the input, so nothing is scaled and the frame still names the
    // video input as its source. The driver counts all 60 frames as passed by reference.
    EXPECT_EQ(f.source_mod, static_cast<uint32_t>(QV_MOD_ID_VI));
    EXPECT_EQ(qvtest::counter_of(frame), n);
    EXPECT_GE(qv_mpi_vb_inquire_user_cnt(f.block), 1);
    ASSERT_EQ(qv_mpi_vpss_release_chn_frame(0, 1, &frame), 0);
  }
  EXPECT_FALSE(readable());
  EXPECT_EQ(qv_mpi_vpss_get_chn_frame(0, 1, &frame, 0), kBufEmpty);
  // The last frame was already given back in the loop, so a second release is refused.
  EXPECT_EQ(qv_mpi_vpss_release_chn_frame(0, 1, &frame), kIllegal);
  auto s = sim::control::driver<sim::VpssDriver>(kVpss).stats(0, 1);
  EXPECT_EQ(s.passed_by_ref, 60u);
  EXPECT_EQ(s.queue_dropped, 57u);
  EXPECT_EQ(sim::control::driver<sim::VpssDriver>(kVpss).stats(0, 0).rate_skipped, 1u);
  EXPECT_EQ(qv_mpi_vpss_get_chn_frame(0, 0, &frame, 0), kBufEmpty);  // depth 0
}

// The group is not bound at first, so the only frame it gets is the one sent by hand. That makes
// the block counts after each release exact.
TEST_F(VpssFrameTest, SentFramesAndTheLumaOfRegions) {
  start_group();
  start_chn(0, qvtest::vpss_chn_attr(640, 360, 2));
  qvtest::start_vi(0, 1280, 720);
  // The input needs a queue of its own before a frame can be fetched from it.
  ASSERT_EQ(qv_mpi_vi_set_frame_depth(0, 1), 0);
  qvtest::advance_frames(1);
  qv_video_frame_info frame;
  ASSERT_EQ(qv_mpi_vi_get_frame(0, &frame, 0), 0);
  ASSERT_EQ(qv_mpi_vpss_send_frame(0, &frame, 0), 0);
  // The input frame is given back only after the send has returned; the scaled result can still be
  // read from the channel afterwards.
  ASSERT_EQ(qv_mpi_vi_release_frame(0, &frame), 0);
  qv_video_frame_info out;
  ASSERT_EQ(qv_mpi_vpss_get_chn_frame(0, 0, &out, 0), 0);
  EXPECT_EQ(qvtest::inside(out).width, 640u);
  EXPECT_EQ(qvtest::counter_of(out), 0u);

  // Bars: white on the left, black on the right; the driver bounds the caller's count.
  const qv_rect rects[] = {{560, 100, 16, 16}, {8, 200, 16, 16}};
  uint64_t luma[2] = {};
  ASSERT_EQ(qv_mpi_vpss_get_chn_rgn_luma(0, 0, 2, rects, luma, 0), 0);
  EXPECT_EQ(luma[0], 16u);
  EXPECT_EQ(luma[1], 235u);
  // The array has two entries, so a count of 1000 has to be refused rather than followed past its
  // end.
  EXPECT_EQ(qv_mpi_vpss_get_chn_rgn_luma(0, 0, 1000, rects, luma, 0), kIllegal);
  ASSERT_EQ(qv_mpi_vpss_release_chn_frame(0, 0, &out), 0);
  // Both local records can still be read after the release, as they are plain copies; only the
  // blocks they name went back. A count of 0 shows that neither the group nor the channel kept a
  // hold.
  EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(qvtest::inside(out).block), 0);
  EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(qvtest::inside(frame).block), 0);
  // Measuring holds no block: with every frame given back there is nothing to measure.
  EXPECT_EQ(qv_mpi_vpss_get_chn_rgn_luma(0, 0, 1, rects, luma, 0), kBufEmpty);

  // The group measures its input, here the bound camera's newest frame (which the camera keeps).
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, grp{QV_MOD_ID_VPSS, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &grp), 0);
  qvtest::advance_frames(1);
  // Coordinates refer to the 1280x720 input. Row 400 lies below the 360 rows of the scaled
  // picture, so this region would not fit if the channel's output were measured instead.
  const qv_rect input_rect{16, 400, 32, 32};
  qv_vpss_grp_luma_result result{0, 0, luma};
  ASSERT_EQ(qv_mpi_vpss_get_grp_rgn_luma(0, 1, &input_rect, &result, 0), 0);
  EXPECT_EQ(result.regions, 1u);
  // Frame 0 was the one sent by hand, so the first frame to arrive through the binding is number
  // 1.
  EXPECT_EQ(result.frame_number, 1u);
  EXPECT_EQ(luma[0], 235u);
}

// Five frames pass into a queue of three, and one frame is fetched and deliberately not released.
// System exit has to let go of the queued and the fetched blocks alike, and the pools are shut
// down after it to show that they can be.
TEST_F(VpssFrameTest, SystemExitDropsGroupsAndTheirFrames) {
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  start_group();
  start_chn(0, qvtest::vpss_chn_attr(640, 360, 3));
  qvtest::start_vi(0, 1280, 720);
  const qv_chn_addr vi{QV_MOD_ID_VI, 0, 0}, grp{QV_MOD_ID_VPSS, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &grp), 0);
  qvtest::advance_frames(5);
  qv_video_frame_info frame;
  ASSERT_EQ(qv_mpi_vpss_get_chn_frame(0, 0, &frame, 0), 0);
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(qv_mpi_vb_exit(), 0);
}

}  // namespace
