/*
 * Tests NodeSlots, which keeps one descriptor per slot of a device node and opens it on first use,
 * and the layout of the error codes. A NodeDesc supplies the path, the error to return, an
 * optional report function and the bind command sent right after the open. The tests follow a slot
 * from empty (-1) through open and bind to close, and use simulated failures to check that a
 * failed step leaves the slot empty and ready for another try.
 */
#include <fcntl.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <thread>

#include "mpi/node.h"
#include "sim/chip.h"
#include "support/sim_test.h"

namespace {

using qvtest::bytes_of;
using qvtest::command_words;

// The bind value is the slot number with 0x40 set, so slot 2 binds as 0x42 and a mix-up between
// slot and channel would show.
const mpi::NodeDesc kChannelNode{
    "/dev/vdec",
    O_RDWR,
    QV_MOD_ID_VDEC,
    mpi::not_ready(QV_MOD_ID_VDEC),
    [](int slot, int result) { std::printf("open chn %d err, ret:%d \n", slot, result); },
    mpi::ioc_w<uint32_t>('D', 9),
    [](int slot) { return static_cast<uint32_t>(slot) | 0x40u; }};

// The final true lets an open succeed although its bind failed. With no report function set, the
// node has nothing of its own to print.
const mpi::NodeDesc kUnboundNode{"/dev/vda",
                                 O_RDWR,
                                 QV_MOD_ID_VDA,
                                 mpi::not_ready(QV_MOD_ID_VDA),
                                 nullptr,
                                 mpi::ioc_w<uint32_t>('V', 13),
                                 [](int slot) { return static_cast<uint32_t>(slot); },
                                 nullptr,
                                 true};

class NodeTest : public qvtest::SimTest {};

TEST_F(NodeTest, FirstUseOpensAndBindsLaterUsesReuse) {
  std::mutex m;
  mpi::NodeSlots slots(kChannelNode, 4, &m);
  EXPECT_EQ(slots.fd(2), -1);
  int fd = slots.open(2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(slots.open(2), fd);
  EXPECT_EQ(slots.fd(2), fd);
  EXPECT_EQ(sim::control::opens_of("/dev/vdec"), 1);
  auto sent = sim::control::commands_of("/dev/vdec");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, 0x40044409u);
  EXPECT_EQ(sent[0].in, bytes_of(uint32_t{0x42}));
  EXPECT_EQ(sim::Chip::get().handle(fd)->chn(), 0x42);
}

TEST_F(NodeTest, RacingFirstCallsOpenOnce) {
  // No mutex is passed in, and the slots must still let a single thread open the node while the
  // others get its descriptor.
  mpi::NodeSlots slots(kChannelNode, 1, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> fds(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { fds[i] = slots.open(0); });
  for (auto& t : threads) t.join();
  for (int fd : fds) EXPECT_EQ(fd, fds[0]);
  EXPECT_EQ(sim::control::opens_of("/dev/vdec"), 1);
}

TEST_F(NodeTest, FailedBindClosesTheDescriptorAndTheNextCallRetries) {
  std::mutex m;
  mpi::NodeSlots slots(kChannelNode, 2, &m);
  sim::control::fail_next_bind("/dev/vdec");
  EXPECT_EQ(slots.open(1), mpi::not_ready(QV_MOD_ID_VDEC));
  EXPECT_EQ(slots.fd(1), -1);
  auto events = sim::control::trace_of("/dev/vdec");
  // The three events are the open, the failed bind and the close; without the close the descriptor
  // would leak on each retry.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event, sim::Event::close);
  EXPECT_GE(slots.open(1), 0);
  EXPECT_EQ(sim::control::opens_of("/dev/vdec"), 2);
}

TEST_F(NodeTest, NodeWhoseBindMayFailKeepsItsDescriptor) {
  std::mutex m;
  mpi::NodeSlots slots(kUnboundNode, 2, &m);
  sim::control::fail_next_bind("/dev/vda");
  int fd = slots.open(0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(slots.fd(0), fd);
}

TEST_F(NodeTest, MissingNodeReportsOnEveryCall) {
  std::mutex m;
  mpi::NodeSlots slots(kChannelNode, 2, &m);
  sim::control::remove_node("/dev/vdec");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(slots.open(1), static_cast<int>(0xA0058018u));
  EXPECT_EQ(slots.open(1), static_cast<int>(0xA0058018u));
  // The report shows -1, the result of the open itself, while the caller gets the module's error
  // code. Nothing is remembered from the first failure.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "open chn 1 err, ret:-1 \nopen chn 1 err, ret:-1 \n");
  sim::control::restore_node("/dev/vdec");
  EXPECT_GE(slots.open(1), 0);
}

TEST_F(NodeTest, CloseEmptiesTheSlotWhateverCloseAnswers) {
  std::mutex m;
  mpi::NodeSlots slots(kChannelNode, 1, &m);
  int fd = slots.open(0);
  sim::control::fail_next_close("/dev/vdec");
  EXPECT_EQ(slots.close(0), -1);
  EXPECT_EQ(slots.fd(0), -1);
  // The descriptor really is closed although close answered -1, so keeping it for a retry could
  // hit a number already reused elsewhere.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(slots.close(0), 0);
}

TEST(NodeCodes, ErrorCodesFollowTheModuleLayout) {
  // The module number sits in bits 16 and up and the error in the low bits, over 0xA0008000:
  // module 2 with error 0x0A gives 0xA002800A.
  EXPECT_EQ(static_cast<uint32_t>(mpi::err(QV_MOD_ID_SYS, QV_ERR_NULL_PTR)), 0xA002800Au);
  EXPECT_EQ(static_cast<uint32_t>(mpi::not_ready(QV_MOD_ID_VDA)), 0xA03F8018u);
  EXPECT_EQ(static_cast<uint32_t>(mpi::not_supported(QV_MOD_ID_VB)), 0xA001800Cu);
  EXPECT_EQ(static_cast<uint32_t>(QV_DEF_ERR(QV_MOD_ID_ADEC, QV_ERR_AUDIO_PROCESS)), 0xA0188041u);
}

}  // namespace
