/*
 * Checks mpi::audio_alloc and mpi::audio_free against the simulated mmz driver. Each test calls
 * the pair, then compares the return value with what the simulation recorded: the blocks still
 * held, how often the node was opened, and the commands it received in order. Failures come from a
 * table run by one parameterised test, and separate tests cover retry after a missing node,
 * refused release and concurrent first use. Arranged faults must be in place before the call they
 * are meant to hit.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mpi/audio/audio_mem.h"
#include "mpi/mmz_records.h"
#include "mpi/sys_internal.h"
#include "qv_mmz.h"
#include "sim/nodes/mmz.h"
#include "support/sim_test.h"

namespace {

using qvtest::command_words;
using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr char kMmz[] = "/dev/mmz_userdev";

sim::MmzDriver& mmz() { return sim::control::driver<sim::MmzDriver>(kMmz); }

// Copies the input of the index-th command sent to the node, counted from 0. An index past the end
// fails the test but still returns a zeroed record; EXPECT is used because ASSERT cannot return
// from a non-void function.
mpi::mmz_alloc_info record_sent(size_t index) {
  mpi::mmz_alloc_info info{};
  auto sent = sim::control::commands_of(kMmz);
  EXPECT_LT(index, sent.size());
  if (index < sent.size()) std::memcpy(&info, sent[index].in.data(), sizeof info);
  return info;
}

class AudioMemTest : public SimTest {};

TEST_F(AudioMemTest, AllocateMapAndFreeRoundTrip) {
  uint64_t phys = 0;
  void* virt = nullptr;
  ASSERT_EQ(mpi::audio_alloc("aenc(0)_strm", &phys, &virt, 10000), 0);
  ASSERT_NE(virt, nullptr);
  EXPECT_NE(phys, 0u);
  // The driver calls below take 32-bit addresses, so this makes sure that the casts drop nothing.
  EXPECT_EQ(phys >> 32, 0u);
  EXPECT_EQ(mmz().block_name(static_cast<uint32_t>(phys)), "aenc(0)_strm");
  EXPECT_EQ(mmz().block_zone(static_cast<uint32_t>(phys)), "");

  // Its own descriptor: the system module's stays closed.
  EXPECT_EQ(sim::control::opens_of(kMmz), 1);
  EXPECT_EQ(mpi::mmz_node().fd(), -1);

  // The mapping is the block: what is written through it reads back through another mapping.
  std::vector<uint8_t> pattern(10000);
  // The bytes run 3, 10, 17 and wrap past 255 (i = 36 gives 255, i = 37 gives 6), so a shifted or
  // blank mapping would not match.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(virt, pattern.data(), pattern.size());
  void* second = qv_mpi_sys_mmap(static_cast<uint32_t>(phys), 10000);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::memcmp(second, pattern.data(), pattern.size()), 0);
  ASSERT_EQ(qv_mpi_sys_munmap(second, 10000), 0);

  auto alloc = record_sent(0);
  EXPECT_EQ(alloc.length, 10000u);
  EXPECT_EQ(alloc.prot_flags, 0x103u);
  EXPECT_STREQ(alloc.zone_name, "");
  ASSERT_EQ(mpi::audio_free(phys, virt), 0);
  EXPECT_EQ(mmz().block_count(), 0u);
  // Index 3 is the free, after alloc 0, remap 1 and unmap 2; the second mapping above adds no
  // command to this log.
  EXPECT_EQ(record_sent(3).phys_addr, static_cast<uint32_t>(phys));
  EXPECT_EQ(command_words(kMmz),
            (std::vector<uint32_t>{mpi::kMmzAlloc, mpi::kMmzRemap, mpi::kMmzUnmap, mpi::kMmzFree}));
}

TEST_F(AudioMemTest, NameIsCutTo31Characters) {
  const std::string name(40, 'n');
  uint64_t phys = 0;
  void* virt = nullptr;
  ASSERT_EQ(mpi::audio_alloc(name.c_str(), &phys, &virt, 4096), 0);
  EXPECT_EQ(mmz().block_name(static_cast<uint32_t>(phys)), name.substr(0, 31));
  EXPECT_EQ(mpi::audio_free(phys, virt), 0);
}

// One failing call and the exact traces it may leave; an empty line demands that standard error
// stays empty.
struct AllocFailure {
  const char* name;
  std::function<int32_t()> call;
  std::function<void()> arrange;
  const char* line;  // perror text on standard error, or ""
  int opens;         // of the node after the call
  std::vector<uint32_t> commands;
};

// Globals because the table's captureless lambdas need addresses that exist before any test runs;
// the test resets both before each call.
uint64_t g_phys;
void* g_virt;

// The expected counts fix the order of checks: null output pointers are refused before the node is
// opened (0 opens), a bad name after it (1 open, no command). A refused allocation sends no free,
// while a refused mapping must give its block back.
const AllocFailure kAllocFailures[] = {
    {"NullPhysicalAddress",
     [] { return mpi::audio_alloc("a", nullptr, &g_virt, 64); },
     [] {},
     "ptr is null",
     0,
     {}},
    {"NullUserAddress",
     [] { return mpi::audio_alloc("a", &g_phys, nullptr, 64); },
     [] {},
     "ptr is null",
     0,
     {}},
    {"EmptyName", [] { return mpi::audio_alloc("", &g_phys, &g_virt, 64); }, [] {}, "", 1, {}},
    {"NullName", [] { return mpi::audio_alloc(nullptr, &g_phys, &g_virt, 64); }, [] {}, "", 1, {}},
    {"MissingNode",
     [] { return mpi::audio_alloc("a", &g_phys, &g_virt, 64); },
     [] { sim::control::remove_node(kMmz); },
     "open /dev/mmz_userdev",
     0,
     {}},
    {"ZoneExhausted",
     [] { return mpi::audio_alloc("a", &g_phys, &g_virt, 0xFFFFF000u); },
     [] {},
     "",
     1,
     {mpi::kMmzAlloc}},
    {"MapRefusedFreesTheBlock",
     [] { return mpi::audio_alloc("a", &g_phys, &g_virt, 64); },
     [] { sim::control::inject(kMmz, mpi::kMmzRemap, -1); },
     "",
     1,
     {mpi::kMmzAlloc, mpi::kMmzRemap, mpi::kMmzFree}},
};

class AudioMemFailureTest : public SimTest, public ::testing::WithParamInterface<AllocFailure> {};

TEST_P(AudioMemFailureTest, AnswersMinusOneAndKeepsNothing) {
  const AllocFailure& c = GetParam();
  c.arrange();
  g_phys = 0;
  g_virt = nullptr;
  CaptureStderr();
  EXPECT_EQ(c.call(), -1);
  std::string err = GetCapturedStderr();
  if (c.line[0] != '\0') {
    EXPECT_THAT(err, HasSubstr(c.line));
  } else {
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(g_phys, 0u);
  EXPECT_EQ(g_virt, nullptr);
  EXPECT_EQ(sim::control::opens_of(kMmz), c.opens);
  EXPECT_EQ(command_words(kMmz), c.commands);
  EXPECT_EQ(mmz().block_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioMemFailureTest, ::testing::ValuesIn(kAllocFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed open must not be remembered: both calls fail while the node is gone, and the same
// allocation succeeds once it is restored.
TEST_F(AudioMemTest, MissingNodeIsTriedAgainOnTheNextCall) {
  sim::control::remove_node(kMmz);
  uint64_t phys = 0;
  void* virt = nullptr;
  CaptureStderr();
  EXPECT_EQ(mpi::audio_free(0x80000000u, nullptr), -1);
  EXPECT_EQ(mpi::audio_alloc("a", &phys, &virt, 64), -1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("open /dev/mmz_userdev"));
  sim::control::restore_node(kMmz);
  ASSERT_EQ(mpi::audio_alloc("a", &phys, &virt, 64), 0);
  EXPECT_EQ(mpi::audio_free(phys, virt), 0);
}

// Each injected refusal hits one call. The first free stops at the unmap, the second at the free
// command, and the block survives both, so the caller can retry with the same pair until it
// returns 0.
TEST_F(AudioMemTest, RefusedUnmapLeavesTheBlockAllocated) {
  uint64_t phys = 0;
  void* virt = nullptr;
  ASSERT_EQ(mpi::audio_alloc("ao_buf", &phys, &virt, 8192), 0);
  sim::control::inject(kMmz, mpi::kMmzUnmap, -1);
  EXPECT_EQ(mpi::audio_free(phys, virt), -1);
  EXPECT_EQ(mmz().block_count(), 1u);
  sim::control::inject(kMmz, mpi::kMmzFree, -1);
  EXPECT_EQ(mpi::audio_free(phys, virt), -1);
  EXPECT_EQ(mmz().block_count(), 1u);
  EXPECT_EQ(mpi::audio_free(phys, virt), 0);
  EXPECT_EQ(mmz().block_count(), 0u);
}

TEST_F(AudioMemTest, ConcurrentFirstCallsOpenTheNodeOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<uint64_t> phys(kThreads);
  std::vector<void*> virt(kThreads);
  std::vector<int32_t> result(kThreads, -1);
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it; each thread writes only its own
    // elements, which are read after the joins, so no lock is needed.
    threads.emplace_back([&, i] { result[i] = mpi::audio_alloc("chn", &phys[i], &virt[i], 4096); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sim::control::opens_of(kMmz), 1);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(result[i], 0);
    EXPECT_EQ(mpi::audio_free(phys[i], virt[i]), 0);
  }
}

}  // namespace
