/*
 * Drives the qv_mpi_vi calls against a simulated /dev/vi and checks both what reaches the device
 * and what comes back to the caller. The first group reads the simulator's trace: a call opens a
 * descriptor for its port or channel, binds it with a slot word, then sends its command, and later
 * calls on that slot reuse the descriptor. The second group runs whole captures on a hand-moved
 * clock with started block pools, following frames from the channel queue to the caller and back.
 * The library's open descriptors are state that outlasts a call, so tests that count opens or
 * events clear the trace or close the slots first.
 */
#include <gmock/gmock.h>
#include <sys/select.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpi/vi_records.h"
#include "qv_sys.h"
#include "sim/nodes/vi.h"
#include "support/sim_test.h"
#include "support/video_support.h"

namespace {

using qvtest::SimTest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// These codes share the prefix 0xA01080 and differ in the low byte alone, so a mismatch in a test
// log can be read from its last two digits.
constexpr qv_err_code kInvalidDev = static_cast<qv_err_code>(0xA0108001u);
constexpr qv_err_code kInvalidChn = static_cast<qv_err_code>(0xA0108003u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0108007u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA010800Au);
constexpr qv_err_code kNotConfig = static_cast<qv_err_code>(0xA010800Bu);
constexpr qv_err_code kNotSupported = static_cast<qv_err_code>(0xA010800Cu);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA010800Du);
constexpr qv_err_code kNotEnabled = static_cast<qv_err_code>(0xA0108010u);
constexpr qv_err_code kBufEmpty = static_cast<qv_err_code>(0xA0108016u);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0108018u);
constexpr qv_err_code kBusy = static_cast<qv_err_code>(0xA0108022u);
constexpr const char* kVi = "/dev/vi";
// Its four bytes all differ (88 77 66 55 in little-endian memory), so a truncated or byte-swapped
// argument cannot compare equal.
constexpr int32_t kValue = 0x55667788;

// Ports and channels have separate descriptor slots and separate index ranges, [0, 4) and [0, 16),
// so a table row must say which kind its index is.
enum class On { port, chn };

// One row of the table: a call reduced to a common signature, plus what the trace must show for
// it.
struct OneCommand {
  const char* name;
  std::function<qv_err_code(int, void*)> call;  // index, record (by-value calls send kValue)
  // Uses the Linux ioctl layout, so direction and record size can be taken from the word itself.
  // 0x405C4900 splits into direction 01 (write), size 0x5C = 92 bytes, type 0x49 and number 0.
  uint32_t cmd;
  On on;
  // When set, the bytes sent must be the four of kValue and the record argument is ignored.
  bool by_value;
};

// The stringized fn serves as the trace label and the pasted one picks the function, so the two
// cannot drift apart. The cast from void* lets calls with different record types share one
// signature; the caller must supply a buffer large and aligned enough for the type.
#define PORT_REC(fn, type, cmd)                                                                  \
  {                                                                                              \
#fn, [](int i, void* r) { return qv_mpi_vi_##fn(i, static_cast<type*>(r)); }, cmd, On::port, \
                                                                               false             \
  }
// Bare commands carry no data: their words have direction and size zero, for example 0x00004904,
// so the test compares no payload for them.
#define PORT_BARE(fn, cmd)                                                    \
  {                                                                           \
#fn, [](int i, void*) { return qv_mpi_vi_##fn(i); }, cmd, On::port, false \
  }
#define CHN_REC(fn, type, cmd)                                                                  \
  {                                                                                             \
#fn, [](int i, void* r) { return qv_mpi_vi_##fn(i, static_cast<type*>(r)); }, cmd, On::chn, \
                                                                               false            \
  }
#define CHN_BARE(fn, cmd)                                                    \
  {                                                                          \
#fn, [](int i, void*) { return qv_mpi_vi_##fn(i); }, cmd, On::chn, false \
  }
// The integer travels as a 4-byte write, which is why the words used with this macro begin with
// 0x4004.
#define CHN_VALUE(fn, cmd)                                                          \
  {                                                                                 \
#fn, [](int i, void*) { return qv_mpi_vi_##fn(i, kValue); }, cmd, On::chn, true \
  }

// Command words as the chip's driver knows them; no record holds an address.
const OneCommand kOneCommands[] = {
    PORT_REC(set_dev_attr, qv_vi_dev_attr, 0x405C4900),
    PORT_REC(get_dev_attr, qv_vi_dev_attr, 0x805C4902),
    PORT_BARE(enable_dev, 0x00004904),
    PORT_BARE(disable_dev, 0x00004905),
    CHN_REC(set_chn_attr, qv_vi_chn_attr, 0x40384909),
    CHN_REC(get_chn_attr, qv_vi_chn_attr, 0x8038490A),
    CHN_REC(set_minor_chn_attr, qv_vi_chn_attr, 0x4038490B),
    CHN_REC(get_minor_chn_attr, qv_vi_chn_attr, 0x8038490C),
    CHN_BARE(enable_chn, 0x0000490D),
    CHN_BARE(disable_chn, 0x0000490E),
    CHN_BARE(enable_chn_interrupt, 0x0000490F),
    CHN_BARE(disable_chn_interrupt, 0x00004910),
    CHN_VALUE(set_frame_depth, 0x40044911),
    CHN_REC(get_frame_depth, uint32_t, 0xC0044912),
    CHN_REC(set_vbi_attr, qv_vi_vbi_attr, 0x40204918),
    CHN_REC(get_vbi_attr, qv_vi_vbi_attr, 0xC0204919),
    CHN_BARE(enable_vbi, 0x0000491A),
    CHN_BARE(disable_vbi, 0x0000491B),
    CHN_VALUE(set_vbi_mode, 0x4004491C),
    CHN_REC(get_vbi_mode, int32_t, 0xC004491D),
    CHN_REC(bind_chn, qv_vi_chn_bind_attr, 0x40084906),
    CHN_BARE(unbind_chn, 0x00004908),
    CHN_REC(get_chn_bind, qv_vi_chn_bind_attr, 0x80084907),
    PORT_REC(set_dev_attr_ex, qv_vi_dev_attr_ex, 0x406C4901),
    PORT_REC(get_dev_attr_ex, qv_vi_dev_attr_ex, 0x806C4903),
    CHN_REC(set_user_pic, qv_vi_user_pic, 0x40C04915),
    CHN_BARE(enable_user_pic, 0x00004916),
    CHN_BARE(disable_user_pic, 0x00004917),
    CHN_REC(query, qv_vi_chn_stat, 0x80244920),
    CHN_VALUE(set_rotation, 0x4004492A),
    CHN_REC(get_rotation, int32_t, 0x8004492B),
    CHN_REC(get_chn_luma, qv_vi_chn_luma, 0x8010492C),
    CHN_VALUE(set_skip_mode, 0x4004492D),
    CHN_REC(get_skip_mode, int32_t, 0x8004492E),
    PORT_BARE(enable_dll_slave, 0x00004931),
    PORT_BARE(disable_dll_slave, 0x00004932),
    CHN_REC(set_skip_mode_ex, qv_vi_skip_mode_ex, 0x400C4933),
    CHN_REC(get_skip_mode_ex, qv_vi_skip_mode_ex, 0x800C4934),
    CHN_VALUE(attach_vb_pool, 0x40044935),
    CHN_BARE(detach_vb_pool, 0x00004936),
    CHN_VALUE(detach_vb_pool_by_pool_id, 0x40044937),
    CHN_VALUE(set_chn_vb_src, 0x4004493C),
    CHN_REC(get_chn_vb_src, int32_t, 0x8004493D),
    CHN_REC(set_frame_interrupt_attr, qv_vi_frame_interrupt_attr, 0x4008493A),
    CHN_REC(get_frame_interrupt_attr, qv_vi_frame_interrupt_attr, 0x8008493B),
};

class ViTest : public SimTest {};

// Each call: one open, the bind with the slot's word, then exactly its command with the caller's
// record (or value) as the record bytes.
TEST_F(ViTest, EveryOneCommandCallSendsItsWordOnTheRightDescriptor) {
  for (const OneCommand& c : kOneCommands) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh simulator and empty slots. Without the close, a row would
    // reuse the descriptor an earlier row left open and its trace would lack the open and the
    // bind. The trace is cleared afterwards so that the closes themselves are not counted.
    sim::control::reset();
    sim::control::trace(true);
    ASSERT_EQ(qv_mpi_vi_close_fd(), 0);
    sim::control::clear_trace();
    // Nonzero indices, valid for their kind, so that a call which drops its index and falls back
    // to slot 0 produces a different bind word.
    const int index = c.on == On::port ? 2 : 5;
    // Large enough for the biggest record in the table, 0xC0 = 192 bytes, and aligned for the
    // casts made in the macros.
    alignas(8) uint8_t record[256];
    std::memset(record, 0x5A, sizeof record);
    // Copied before the call because read commands may overwrite the record. The length comes from
    // the command's size field and is zero for bare commands.
    const std::vector<uint8_t> sent(record, record + mpi::ioc_size(c.cmd));
    // The result is ignored on purpose: a record full of 0x5A may well be refused by the node, and
    // only the bytes sent matter here.
    c.call(index, record);
    auto events = sim::control::trace_of(kVi);
    // Must be an ASSERT, since the checks below index events 0 to 2.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, sim::Event::open);
    ASSERT_EQ(events[1].cmd, 0x40044921u);
    uint32_t word;
    std::memcpy(&word, events[1].in.data(), 4);
    // A port word is 0x800000 with the port shifted left by 16, so port 2 gives 0x820000. A
    // channel word is 0x80 plus the channel, so channel 5 gives 0x85.
    EXPECT_EQ(word, c.on == On::port ? 0x820000u : 0x85u);
    EXPECT_EQ(events[2].cmd, c.cmd);
    // Input bytes are compared only where data flows towards the driver; for pure reads the
    // command word is the whole check.
    if (mpi::ioc_dir(c.cmd) == mpi::Dir::w || mpi::ioc_dir(c.cmd) == mpi::Dir::rw) {
      std::vector<uint8_t> expected = sent;
      if (c.by_value) {
        expected.assign(4, 0);
        std::memcpy(expected.data(), &kValue, 4);
      }
      EXPECT_EQ(events[2].in, expected);
    }
  }
}

// A refused call with its code and one fragment of the message it must print. The fragments stop
// at "[line]:" or begin at "[info]:", so the source line number in between is never pinned.
struct BadCall {
  const char* name;
  std::function<qv_err_code()> call;
  qv_err_code code;
  const char* line;
};

TEST_F(ViTest, BadIndicesAndNullRecordsAreRefusedWithTheirLineBeforeOpening) {
  // Valid pointers for the bad-index rows, so that the index is the only thing wrong with those
  // calls.
  qv_vi_chn_attr chn_attr{};
  qv_vi_dev_attr dev_attr{};
  qv_video_frame_info frame{};
  const BadCall calls[] = {
      {"port 4", [&] { return qv_mpi_vi_set_dev_attr(4, &dev_attr); }, kInvalidDev,
       "[func]:qv_mpi_vi_set_dev_attr [line]:"},
      {"port -1", [] { return qv_mpi_vi_enable_dev(-1); }, kInvalidDev,
       "[info]:vi_port_id(-1) must be in [0, 4)\r\n"},
      {"dll port 4", [] { return qv_mpi_vi_enable_dll_slave(4); }, kInvalidDev,
       "[info]:vi_port_id(4) must be in [0, 4)\r\n"},
      {"chn 16", [&] { return qv_mpi_vi_set_chn_attr(16, &chn_attr); }, kInvalidChn,
       "[func]:qv_mpi_vi_set_chn_attr [line]:"},
      {"chn -1", [&] { return qv_mpi_vi_get_frame(-1, &frame, 0); }, kInvalidChn,
       "[info]:vi_chn_id(-1) must be in [0, 16)\r\n"},
      {"chn 16 fd", [] { return qv_mpi_vi_get_fd(16); }, kInvalidChn,
       "[info]:vi_chn_id(16) must be in [0, 16)\r\n"},
      {"null chn record", [] { return qv_mpi_vi_set_chn_attr(0, nullptr); }, kNullPtr,
       "[func]:qv_mpi_vi_set_chn_attr [line]:"},
      {"null port record", [] { return qv_mpi_vi_get_dev_attr(3, nullptr); }, kNullPtr,
       "[info]:NULL pointer \r\n"},
      {"null frame", [] { return qv_mpi_vi_get_frame(0, nullptr, 0); }, kNullPtr,
       "[info]:NULL pointer \r\n"},
      {"null release", [] { return qv_mpi_vi_release_frame(15, nullptr); }, kNullPtr,
       "[info]:NULL pointer \r\n"},
  };
  for (const BadCall& c : calls) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    EXPECT_EQ(c.call(), c.code);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.line));
    EXPECT_THAT(err, EndsWith("\r\n"));
  }
  // Holds for the whole table together: not one of the refused calls got as far as opening the
  // device.
  EXPECT_EQ(sim::control::opens_of(kVi), 0);
}

// The indices -7 and 99 lie outside both ranges yet give kNotSupported rather than an
// invalid-index code, so these calls must not check their index first.
TEST_F(ViTest, UnsupportedCallsAnswerAtOnce) {
  EXPECT_EQ(qv_mpi_vi_enable_cas_chn(-7), kNotSupported);
  EXPECT_EQ(qv_mpi_vi_disable_cas_chn(99), kNotSupported);
  EXPECT_EQ(wz_mpi_vi_enable_cas_chn(0), kNotSupported);
  EXPECT_EQ(sim::control::opens_of(kVi), 0);
}

TEST_F(ViTest, DescriptorsOpenOncePerSlotAndModuleParametersUsePortZero) {
  uint32_t depth;
  ASSERT_EQ(qv_mpi_vi_get_frame_depth(5, &depth), 0);
  ASSERT_EQ(qv_mpi_vi_get_frame_depth(5, &depth), 0);
  int fd = qv_mpi_vi_get_fd(5);
  EXPECT_GE(fd, 0);
  // Two depth reads and a get_fd on channel 5 share one descriptor, so get_fd hands out the slot's
  // own and opens nothing more.
  EXPECT_EQ(sim::control::opens_of(kVi), 1);

  // The record is looked at only after port 0's descriptor is open and bound.
  sim::control::clear_trace();
  // Unlike the null records tested above, this one is refused late: the trace holds the open and
  // the bind but no command. Moving the null check earlier would break the event count below.
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vi_set_mod_param(nullptr), kNullPtr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[func]:qv_mpi_vi_set_mod_param"));
  auto events = sim::control::trace_of(kVi);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].cmd, 0x40044921u);
  // The port form of the bind word with index 0: 0x800000 | (0 << 16).
  EXPECT_EQ(events[1].in, qvtest::bytes_of(0x800000u));

  qv_vi_mod_param param{};
  param.word[8] = 7;
  param.word[10] = 9;
  ASSERT_EQ(qv_mpi_vi_set_mod_param(&param), 0);
  qv_vi_mod_param back{};
  ASSERT_EQ(qv_mpi_vi_get_mod_param(&back), 0);
  EXPECT_EQ(qvtest::bytes_of(back), qvtest::bytes_of(param));
  EXPECT_EQ(qvtest::command_words(kVi).back(), 0x802C4939u);
  // The count restarted at clear_trace, so this one open is port 0's, made by the refused null
  // call and reused by the set and the get.
  EXPECT_EQ(sim::control::opens_of(kVi), 1);
}

TEST_F(ViTest, AFailedOpenOrBindIsNotReadyAndPrintsTheOpenLine) {
  sim::control::remove_node(kVi);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qv_mpi_vi_enable_chn(3), kNotReady);
  EXPECT_EQ(qv_mpi_vi_enable_dev(1), kNotReady);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("open chn 3 err, ret:-1 \n"));
  EXPECT_THAT(out, HasSubstr("open vi(1,0) err, ret:-1 \n"));
  sim::control::restore_node(kVi);
  // Here the open succeeds and the bind fails. The half-made descriptor must not stay in the slot:
  // the retry opens again and works, which makes two opens, while the attempts on the removed node
  // add none.
  sim::control::fail_next_bind(kVi);
  EXPECT_EQ(qv_mpi_vi_enable_chn_interrupt(3), kNotReady);
  EXPECT_EQ(qv_mpi_vi_enable_chn_interrupt(3), 0);
  EXPECT_EQ(sim::control::opens_of(kVi), 2);
}

TEST_F(ViTest, CloseWalksEverySlotAndReportsAFailedClose) {
  // Closing with no slot in use is a success, not an error.
  EXPECT_EQ(qv_mpi_vi_close_fd(), 0);
  uint32_t depth;
  // Fills the first and last slot of both kinds, ports 0 and 3 and channels 0 and 15, so a walk
  // that stops one short misses a close.
  ASSERT_EQ(qv_mpi_vi_enable_dll_slave(0), 0);
  ASSERT_EQ(qv_mpi_vi_enable_dll_slave(3), 0);
  ASSERT_EQ(qv_mpi_vi_get_frame_depth(0, &depth), 0);
  ASSERT_EQ(qv_mpi_vi_get_frame_depth(15, &depth), 0);
  sim::control::clear_trace();
  sim::control::fail_next_close(kVi);
  CaptureStderr();
  // The failure is remembered and returned only after the walk ends: all four closes are still
  // attempted, as counted below.
  EXPECT_EQ(qv_mpi_vi_close_fd(), kBusy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("close vi dev fail"));
  int closes = 0;
  for (auto& e : sim::control::trace_of(kVi)) closes += e.event == sim::Event::close;
  EXPECT_EQ(closes, 4);
  // Every slot is empty again: the next call opens afresh and a second close has nothing to do.
  EXPECT_EQ(qv_mpi_vi_close_fd(), 0);
  ASSERT_EQ(qv_mpi_vi_get_frame_depth(15, &depth), 0);
  // Only channel 15's new open is counted, because the trace was cleared after the first four.
  EXPECT_EQ(sim::control::opens_of(kVi), 1);
}

TEST_F(ViTest, GetFramePassesTheWaitTimeUncheckedAndWritesOnlyOnSuccess) {
  qv_video_frame_info frame;
  std::memset(&frame, 0xA5, sizeof frame);
  const auto before = qvtest::bytes_of(frame);
  // The refusal comes from the device side: the command is in the trace with -5 in it, so the
  // library neither rejects nor clamps a negative wait.
  EXPECT_EQ(qv_mpi_vi_get_frame(2, &frame, -5), kIllegal);
  EXPECT_EQ(qvtest::bytes_of(frame), before);
  auto cmds = sim::control::commands_of(kVi);
  ASSERT_EQ(cmds.back().cmd, 0xC0C04913u);
  // The command record is larger than the caller's: size field 0xC0 = 192 bytes, of which 184 are
  // the frame and the rest holds the wait time and a reserved word.
  mpi::vi_kernel_frame sent;
  std::memcpy(&sent, cmds.back().in.data(), sizeof sent);
  EXPECT_EQ(sent.milli_sec, -5);
  EXPECT_EQ(sent.reserved, 0u);

  // An injected answer with frame bytes: exactly the 184 frame bytes reach the caller.
  std::vector<uint8_t> fill(192, 0x3C);
  sim::control::inject(kVi, 0xC0C04913u, 0, 1, fill);
  EXPECT_EQ(qv_mpi_vi_get_frame(2, &frame, 0), 0);
  // Copying all 192 bytes back would write 8 bytes past the end of the caller's frame.
  EXPECT_EQ(qvtest::bytes_of(frame), std::vector<uint8_t>(184, 0x3C));
}

// Fixture for tests that need real frames. Time moves only when a test advances it, so frame
// counts and timestamps are exact, and the pool's 8 blocks of 640 * 360 * 2 = 460800 bytes limit
// how many frames can be held at once.
class ViCaptureTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim::control::use_manual_clock();
    qvtest::start_pools(8, 640 * 360 * 2);
  }
};

TEST_F(ViCaptureTest, StateRefusals) {
  qv_vi_chn_attr a = qvtest::vi_chn_attr(640, 360);
  // The expected codes follow the setup order: a port or channel needs attributes before it can be
  // enabled, and a channel also needs its port enabled.
  EXPECT_EQ(qv_mpi_vi_enable_dev(0), kNotConfig);
  EXPECT_EQ(qv_mpi_vi_enable_chn(0), kNotConfig);
  ASSERT_EQ(qv_mpi_vi_set_chn_attr(0, &a), 0);
  EXPECT_EQ(qv_mpi_vi_enable_chn(0), kNotEnabled);  // its port is off
  qv_vi_chn_attr odd = qvtest::vi_chn_attr(641, 360);
  EXPECT_EQ(qv_mpi_vi_set_chn_attr(1, &odd), kIllegal);
  qv_vi_chn_attr half_rate = qvtest::vi_chn_attr(640, 360);
  // Changes the source rate alone and is refused; the rate control test below sets both rates, 60
  // and 30, and is accepted.
  half_rate.src_frame_rate = 30;
  EXPECT_EQ(qv_mpi_vi_set_chn_attr(1, &half_rate), kIllegal);
  qvtest::start_vi(0, 640, 360);
  // Teardown runs in reverse: the port cannot go off while its channel is on, and succeeds once
  // the channel is disabled.
  EXPECT_EQ(qv_mpi_vi_disable_dev(0), kNotPerm);
  qv_video_frame_info frame;
  EXPECT_EQ(qv_mpi_vi_get_frame(0, &frame, 0), kBufEmpty);  // depth 0 keeps nothing
  // One above the largest depth that these tests see accepted, which is 8.
  EXPECT_EQ(qv_mpi_vi_set_frame_depth(0, 9), kIllegal);
  EXPECT_EQ(qv_mpi_vi_release_frame(0, &frame), kIllegal);
  ASSERT_EQ(qv_mpi_vi_disable_chn(0), 0);
  EXPECT_EQ(qv_mpi_vi_disable_dev(0), 0);
  // A disabled channel answers kNotEnabled, whereas an enabled one with an empty queue answers
  // kBufEmpty.
  EXPECT_EQ(qv_mpi_vi_get_frame(0, &frame, 0), kNotEnabled);
}

TEST_F(ViCaptureTest, FramesComeInOrderAtTheClockRateAndGoBackToTheirPool) {
  qvtest::start_vi(1, 640, 360);
  ASSERT_EQ(qv_mpi_vi_set_frame_depth(1, 2), 0);
  int fd = qv_mpi_vi_get_fd(1);
  // A zero timeout makes select a poll that returns at once. The set is rebuilt on every call
  // because select overwrites it.
  auto readable = [fd] {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
  };
  qv_video_frame_info frame;
  EXPECT_EQ(qv_mpi_vi_get_frame(1, &frame, 0), kBufEmpty);
  EXPECT_FALSE(readable());

  std::vector<qv_video_frame_info> taken;
  uint64_t last_pts = 0;
  for (uint32_t n = 0; n < 5; ++n) {
    // The frame period is 1000000 / 60 = 16666 us in integer arithmetic. Stopping at 16665 must
    // yield nothing and the next microsecond must yield the frame, so both early and late delivery
    // fail.
    sim::control::advance_us(1000000 / 60 - 1);
    ASSERT_EQ(qv_mpi_vi_get_frame(1, &frame, 0), kBufEmpty) << "early at " << n;
    sim::control::advance_us(1);
    ASSERT_TRUE(readable());
    ASSERT_EQ(qv_mpi_vi_get_frame(1, &frame, 0), 0);
    sim::media::VideoFrame f = qvtest::inside(frame);
    EXPECT_EQ(f.frame_number, n);
    EXPECT_EQ(qvtest::counter_of(frame), n);  // the picture shows its own number
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    if (n > 0) {
      EXPECT_EQ(f.pts - last_pts, 1000000u / 60);
    }
    last_pts = f.pts;
    // The queue's hold has passed to the caller, leaving a single user on the block.
    EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(f.block), 1);
    // The frames are kept, not released, so five are on loan at once although the depth is 2:
    // depth limits the queued frames, not those lent out.
    taken.push_back(frame);
  }
  EXPECT_FALSE(readable());
  for (const auto& t : taken) {
    ASSERT_EQ(qv_mpi_vi_release_frame(1, &t), 0);
    EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(qvtest::inside(t).block), 0);
  }
  EXPECT_EQ(qv_mpi_vi_release_frame(1, &taken[0]), kIllegal);  // not lent any more

  // A full queue drops its oldest frame.
  qvtest::advance_frames(3);
  // Frames 5, 6 and 7 arrive in a queue of two, so 5 is dropped and 6 is the oldest left.
  ASSERT_EQ(qv_mpi_vi_get_frame(1, &frame, 0), 0);
  EXPECT_EQ(qvtest::inside(frame).frame_number, 6u);
  ASSERT_EQ(qv_mpi_vi_release_frame(1, &frame), 0);
  EXPECT_EQ(sim::control::driver<sim::ViDriver>(kVi).stats(1).queue_dropped, 1u);
}

TEST_F(ViCaptureTest, ChannelFrameRateControlAndLuma) {
  qvtest::start_vi(0, 640, 360);
  qv_vi_chn_attr a = qvtest::vi_chn_attr(640, 360);
  a.src_frame_rate = 60;
  a.dst_frame_rate = 30;
  ASSERT_EQ(qv_mpi_vi_set_chn_attr(0, &a), 0);
  ASSERT_EQ(qv_mpi_vi_set_frame_depth(0, 8), 0);
  // Twelve source frames at 60 to 30 leave six, numbered 0 to 5, which fit in the queue of 8
  // without drops. Numbering therefore follows the delivered frames, not the source ones.
  qvtest::advance_frames(12);
  qv_vi_chn_luma luma{};
  ASSERT_EQ(qv_mpi_vi_get_chn_luma(0, &luma), 0);
  EXPECT_EQ(luma.pixels, 640u * 360u);
  // Luma is measured on the newest frame, number 5, and takes nothing from the queue: all six are
  // still there for the loop below.
  EXPECT_EQ(luma.frame_number, 5u);
  double mean = static_cast<double>(luma.luma_sum) / luma.pixels;
  // A loose check that the picture is neither flat black nor flat white in video-range luma, where
  // 16 is black and 235 is white.
  EXPECT_GT(mean, 16.0);
  EXPECT_LT(mean, 235.0);
  int got = 0;
  qv_video_frame_info frame;
  while (qv_mpi_vi_get_frame(0, &frame, 0) == 0) {
    ++got;
    ASSERT_EQ(qv_mpi_vi_release_frame(0, &frame), 0);
  }
  EXPECT_EQ(got, 6);
  // Nothing holds a frame any more, so there is none to measure.
  EXPECT_EQ(qv_mpi_vi_get_chn_luma(0, &luma), kBufEmpty);
}

TEST_F(ViCaptureTest, SystemExitGivesEveryBlockBack) {
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  qvtest::start_vi(0, 640, 360);
  ASSERT_EQ(qv_mpi_vi_set_frame_depth(0, 3), 0);
  qvtest::advance_frames(4);
  qv_video_frame_info frame;
  ASSERT_EQ(qv_mpi_vi_get_frame(0, &frame, 0), 0);  // one held by the caller, three queued
  // The pools refuse to close while blocks are in use. The code belongs to another module but ends
  // in 0x22, as kBusy does.
  EXPECT_EQ(qv_mpi_vb_exit(), static_cast<qv_err_code>(0xA0018022u));
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  // System exit also takes back the block the caller never released. The caller's copy of the
  // frame record still names that block, so its user count can be asked for.
  EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(qvtest::inside(frame).block), 0);
  EXPECT_EQ(qv_mpi_vb_exit(), 0);
}

}  // namespace
