/*
 * Drives the simulated chip the way a program does, with open, ioctl, read, mmap, poll and close
 * on device node names. Each open yields a real descriptor with a handle behind it, and a command
 * is looked up by node and by its whole command word. The sim::control calls work from the other
 * side: they read the trace, inject answers and make the next close, mmap or bind fail. Mappings
 * of /dev/mem and the chip's own accesses share one physical memory, from which the allocator
 * hands out ranges.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "mpi/ioc.h"
#include "mpi/vi_records.h"
#include "mpi/vpss_records.h"
#include "platform/device.h"
#include "sim/nodes/sys.h"
#include "sim/wait.h"
#include "support/sim_test.h"

namespace {

using qvtest::SimTest;
using sim::control::phys;

class ChipTest : public SimTest {};

TEST_F(ChipTest, EveryNodeOpensAsARealDescriptor) {
  for (const char* node :
       {"/dev/sys", "/dev/mmz_userdev", "/dev/logkvr", "/dev/vb", "/dev/rgn", "/dev/vda",
        "/dev/vdec", "/dev/venc", "/dev/vi", "/dev/vpss", "/dev/vo", "/dev/hdmi", "/dev/ai",
        "/dev/ao", "/dev/aio", "/dev/aenc", "/dev/adec", "/dev/mem", "/dev/es8388"}) {
    int fd = platform::open(node, O_RDWR);
    ASSERT_GE(fd, 0) << node;
    // fcntl goes straight to the kernel, so this passes only for a descriptor the kernel knows,
    // which poll needs too.
    EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true) << node;
    EXPECT_EQ(platform::close(fd), 0);
  }
  // Cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(platform::open("/dev/nonexistent", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ChipTest, UnknownCommandOrWrongSizeIsRefusedAsByAKernel) {
  int fd = platform::open("/dev/sys", O_RDWR);
  uint32_t word = 0;
  errno = 0;
  // A command word packs direction, type character, number and argument size. All four must match:
  // number 99 is unknown here, and the next two attempts at number 15 each get one other part
  // wrong.
  EXPECT_EQ(platform::ioctl(fd, mpi::ioc_r<uint32_t>('Y', 99), &word), -1);
  EXPECT_EQ(errno, ENOTTY);
  uint64_t wide = 0;
  errno = 0;  // 'Y' 15 is the chip id, a 4-byte read
  EXPECT_EQ(platform::ioctl(fd, mpi::ioc_r<uint64_t>('Y', 15), &wide), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;  // the right size in the wrong direction
  EXPECT_EQ(platform::ioctl(fd, mpi::ioc_w<uint32_t>('Y', 15), &word), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(platform::ioctl(fd, mpi::ioc_r<uint32_t>('Y', 15), &word), 0);
  EXPECT_EQ(word, sim::SysDriver::kChipId);
}

// The frame records' reserved words travel as 0; a record with one set is refused before the
// unit looks at anything else (no group or channel exists here).
TEST_F(ChipTest, FrameRecordsWithAReservedWordSetAreRefused) {
  struct Case {
    const char* name;
    const char* node;
    uint32_t bind_cmd, bind_word, cmd;
    // Builds the record as raw bytes, since each case uses a different struct type but they all go
    // through one loop.
    std::function<std::vector<uint8_t>()> record;
    // The expected answer carries the unit's own error code, so it differs between the input and
    // the processing node.
    uint32_t illegal;
  };
  const Case cases[] = {
      {"input get frame", "/dev/vi", mpi::kViBind, mpi::vi_chn_bind_word(0), mpi::kViGetFrame,
       [] {
         mpi::vi_kernel_frame r{};
         r.reserved = 1;
         return qvtest::bytes_of(r);
       },
       0xA0108007u},
      {"processing send frame", "/dev/vpss", mpi::kVpssBind, mpi::vpss_grp_bind_word(0),
       mpi::kVpssSendFrame,
       [] {
         mpi::vpss_send_frame_info r{};
         r.reserved = 1;
         return qvtest::bytes_of(r);
       },
       0xA0078007u},
      {"processing get group frame", "/dev/vpss", mpi::kVpssBind, mpi::vpss_grp_bind_word(0),
       mpi::kVpssGetGrpFrame,
       [] {
         mpi::vpss_get_grp_frame_info r{};
         r.zero = 1;
         return qvtest::bytes_of(r);
       },
       0xA0078007u},
      {"processing release group frame", "/dev/vpss", mpi::kVpssBind, mpi::vpss_grp_bind_word(0),
       mpi::kVpssReleaseGrpFrame,
       [] {
         mpi::vpss_release_grp_frame_info r{};
         r.reserved = 1;
         return qvtest::bytes_of(r);
       },
       0xA0078007u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = platform::open(c.node, O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t word = c.bind_word;
    // Binding ties the descriptor to a channel or group before any frame command is sent. It
    // succeeds even though that channel or group was never created.
    ASSERT_EQ(platform::ioctl(fd, c.bind_cmd, &word), 0);
    std::vector<uint8_t> record = c.record();
    // The driver's code comes back through ioctl's int result, where it is negative; the cast
    // restores the unsigned form for comparison.
    EXPECT_EQ(static_cast<uint32_t>(platform::ioctl(fd, c.cmd, record.data())), c.illegal);
    platform::close(fd);
  }
}

TEST_F(ChipTest, TwoNodesOfOneTypeCharacterKeepTheirOwnCommands) {
  // 'E' 13 W 4 binds an encoder channel; on the codec-chip node of the same type it sets an
  // input gain and binds nothing. 'E' 0 W 4 is the codec chip's alone.
  uint32_t word = 3;
  int venc = platform::open("/dev/venc", O_RDWR);
  int codec = platform::open("/dev/es8388", O_RDWR);
  // The word passed is the channel number, 3, which the handle reports below.
  EXPECT_EQ(platform::ioctl(venc, mpi::ioc_w<uint32_t>('E', 13), &word), 0);
  uint32_t gain = 1u << 17;  // chip 0, gain 1
  EXPECT_EQ(platform::ioctl(codec, mpi::ioc_w<uint32_t>('E', 13), &gain), 0);
  EXPECT_EQ(sim::Chip::get().handle(venc)->chn(), 3);
  // A handle that was never bound reports channel -1, so the gain command left no trace there.
  EXPECT_EQ(sim::Chip::get().handle(codec)->chn(), -1);
  EXPECT_EQ(platform::ioctl(codec, mpi::ioc_w<uint32_t>('E', 0), &gain), 0);
  // The command just accepted by the codec chip is unknown to the encoder node, although the type
  // character is the same.
  EXPECT_EQ(platform::ioctl(venc, mpi::ioc_w<uint32_t>('E', 0), &gain), -1);
}

TEST_F(ChipTest, TraceRecordsEveryCommandWithItsBytes) {
  int fd = platform::open("/dev/sys", O_RDWR);
  uint32_t tz = 0x11223344;
  ASSERT_EQ(platform::ioctl(fd, mpi::ioc_w<uint32_t>('Y', 26), &tz), 0);
  uint32_t back = 0;
  // Reads back the value stored by the first command, so both trace entries carry the same four
  // bytes, one as input and one as output.
  ASSERT_EQ(platform::ioctl(fd, mpi::ioc_r<uint32_t>('Y', 27), &back), 0);
  auto cmds = sim::control::commands_of("/dev/sys");
  ASSERT_EQ(cmds.size(), 2u);
  // Built from the parts in the ioctl encoding: 0x4 for write, size 0x004, 0x59 for 'Y' and 0x1A
  // for 26.
  EXPECT_EQ(cmds[0].cmd, 0x4004591Au);
  EXPECT_EQ(cmds[0].in, qvtest::bytes_of(tz));
  EXPECT_EQ(cmds[1].out, qvtest::bytes_of(tz));
  EXPECT_EQ(cmds[1].fd, fd);
  EXPECT_EQ(sim::control::opens_of("/dev/sys"), 1);
}

TEST_F(ChipTest, InjectedAnswerReplacesTheDriverForCountCommands) {
  int fd = platform::open("/dev/sys", O_RDWR);
  uint32_t cmd = mpi::ioc_r<uint32_t>('Y', 15);
  // The arguments are the result to return, how many calls it applies to, and the bytes to copy
  // into the caller's argument.
  sim::control::inject("/dev/sys", cmd, static_cast<int>(0xA0028009u), 2, {1, 2, 3, 4});
  uint32_t word = 0;
  EXPECT_EQ(platform::ioctl(fd, cmd, &word), static_cast<int>(0xA0028009u));
  // The bytes 1, 2, 3, 4 land in memory in that order, so a little-endian read gives 0x04030201.
  EXPECT_EQ(word, 0x04030201u);
  EXPECT_EQ(platform::ioctl(fd, cmd, &word), static_cast<int>(0xA0028009u));
  // Both injected answers are used up, so the third call reaches the driver and overwrites the
  // word with the real id.
  EXPECT_EQ(platform::ioctl(fd, cmd, &word), 0);
  EXPECT_EQ(word, sim::SysDriver::kChipId);
}

TEST_F(ChipTest, MissingNodeAndFailingCloseAndMmap) {
  sim::control::remove_node("/dev/vb");
  EXPECT_EQ(platform::open("/dev/vb", O_RDWR), -1);
  sim::control::restore_node("/dev/vb");
  int fd = platform::open("/dev/vb", O_RDWR);
  ASSERT_GE(fd, 0);
  // Affects one close only, as the mmap and bind variants affect one call each.
  sim::control::fail_next_close("/dev/vb");
  EXPECT_EQ(platform::close(fd), -1);
  // The descriptor is gone all the same, as with a Linux close that reports an error.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // Even command 0 with a null argument gives EBADF, so the descriptor is checked before the
  // command.
  EXPECT_EQ(platform::ioctl(fd, 0, nullptr), -1);
  EXPECT_EQ(errno, EBADF);

  int mem = platform::open("/dev/mem", O_RDWR);
  sim::control::fail_next_mmap("/dev/mem");
  EXPECT_EQ(platform::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, phys().base()), MAP_FAILED);
  // The same arguments now succeed, which shows that the refusal came from the injected failure
  // and not from the request.
  void* p = platform::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, phys().base());
  EXPECT_NE(p, MAP_FAILED);
  platform::munmap(p, 4096);
}

TEST_F(ChipTest, FailNextBindRefusesTheNodesBindCommand) {
  sim::control::fail_next_bind("/dev/venc");
  int fd = platform::open("/dev/venc", O_RDWR);
  uint32_t word = 1;
  EXPECT_EQ(platform::ioctl(fd, mpi::ioc_w<uint32_t>('E', 13), &word), -1);
  // The refused bind leaves the descriptor usable: the same command works on the second try.
  EXPECT_EQ(platform::ioctl(fd, mpi::ioc_w<uint32_t>('E', 13), &word), 0);
}

TEST_F(ChipTest, PhysicalMemoryIsSharedBetweenMappingsAndTheChip) {
  auto addr = phys().alloc(3 * 4096);
  ASSERT_TRUE(addr);
  int mem = platform::open("/dev/mem", O_RDWR | O_SYNC);
  auto* a = static_cast<uint8_t*>(
      platform::mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mem, *addr));
  // Starts at the third page of the same range, so b[0] and a[8192] are the same byte.
  auto* b = static_cast<uint8_t*>(
      platform::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mem, *addr + 8192));
  ASSERT_NE(a, MAP_FAILED);
  ASSERT_NE(b, MAP_FAILED);
  a[8192 + 7] = 0x5A;
  EXPECT_EQ(b[7], 0x5A);
  EXPECT_EQ(phys().at<uint8_t>(*addr + 8192)[7], 0x5A);
  // Any range inside an allocation counts, not just its start: 100 + 12188 ends exactly at 12288.
  // The next check asks for 100 bytes more and runs over the end.
  EXPECT_TRUE(phys().allocated(*addr + 100, 3 * 4096 - 100));
  EXPECT_FALSE(phys().allocated(*addr + 100, 3 * 4096));
  platform::munmap(a, 3 * 4096);
  platform::munmap(b, 4096);

  // Nothing maps outside the memory or at an unaligned address.
  uint64_t end = uint64_t{phys().base()} + phys().size();
  // The end is computed in 64 bits so that base plus size cannot wrap around. This request starts
  // just past the memory.
  EXPECT_EQ(platform::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, end), MAP_FAILED);
  // Starts on the last valid page but needs two, so the whole range has to be checked, not only
  // its start.
  EXPECT_EQ(platform::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, mem, end - 4096), MAP_FAILED);
  EXPECT_EQ(platform::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, phys().base() - 4096),
            MAP_FAILED);
  EXPECT_EQ(platform::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, *addr + 1), MAP_FAILED);
}

TEST_F(ChipTest, AllocatorReusesFreedRangesAndRefusesTooMuch) {
  EXPECT_GE(phys().size(), 512ull << 20);
  auto a = phys().alloc(1 << 20);
  auto b = phys().alloc(1 << 20);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(phys().free(*a));
  // A range can be freed once; the second attempt reports false and changes nothing.
  EXPECT_FALSE(phys().free(*a));
  auto c = phys().alloc(4096);
  // The small request is placed in the hole left by the first block rather than after the second.
  EXPECT_EQ(*c, *a);
  // The full size cannot fit while other blocks are still held, and the result is empty instead of
  // an address.
  EXPECT_FALSE(phys().alloc(phys().size()));
  // The second argument is the alignment, here 1 MiB.
  auto big = phys().alloc(64 << 20, 1 << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big % (1 << 20), 0u);
}

TEST_F(ChipTest, HandleReadinessWakesPoll) {
  int fd = platform::open("/dev/venc", O_RDWR);
  auto h = sim::Chip::get().handle(fd);
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 only asks for the current state: nothing is ready yet.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h->notify();
    // A second notification before any clear must not need a second clear.
    h->notify();
  });
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  // Joining before the clear matters: poll may return after the first notify, and a second one
  // arriving after the clear would make the handle readable again.
  t.join();
  h->clear();
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(ChipTest, WaitFollowsTheWaitTimeAndEndsOnShutdown) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  auto start = std::chrono::steady_clock::now();
  // Times are in milliseconds: 0 tests the condition without waiting, a positive value limits the
  // wait, and -1 waits without limit. The result tells whether the condition held.
  EXPECT_FALSE(sim::wait_for(lock, cv, 0, [] { return false; }));
  EXPECT_FALSE(sim::wait_for(lock, cv, 50, [] { return false; }));
  // Allows 5 ms less than the requested 50 so that timer granularity does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_TRUE(sim::wait_for(lock, cv, -1, [] { return true; }));
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sim::control::shutdown();
  });
  // The condition never holds and there is no time limit, so only the shutdown can end this wait.
  // It still returns false, which callers must not take for a timeout alone.
  EXPECT_FALSE(sim::wait_for(lock, cv, -1, [] { return false; }));
  stopper.join();
}

TEST_F(ChipTest, LogNodeHandsOutQueuedText) {
  int fd = platform::open("/dev/logkvr", O_RDWR);
  char buf[8];
  // An empty log reads as 0 bytes at once; the call neither blocks nor fails.
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 0);
  sim::Chip::get().log("hello, log");
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "hello, l");
  // The text has 10 characters: 8 filled the buffer and 2 were kept for this read, with no
  // terminating zero added.
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 2);
}

}  // namespace
