#include "sim/clock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(Clock, ManualTimeRunsDueTasksInOrderBeforeAdvanceReturns) {
  sim::Clock clock;
  clock.set_manual(true);
  std::vector<std::pair<char, uint64_t>> runs;
  clock.every(10'000, [&] { runs.push_back({'a', clock.now_us()}); });
  clock.every(25'000, [&] { runs.push_back({'b', clock.now_us()}); });
  uint64_t start = clock.now_us();
  clock.advance_us(50'000);
  std::vector<char> order;
  for (auto& r : runs) order.push_back(r.first);
  // Tasks due at the same moment run in the order they were registered.
  EXPECT_EQ(order, (std::vector<char>{'a', 'a', 'b', 'a', 'a', 'a', 'b'}));
  EXPECT_EQ(runs[2].second - start, 25'000u);
  EXPECT_EQ(clock.now_us() - start, 50'000u);
}

TEST(Clock, CancelledTaskNeverRunsAgain) {
  sim::Clock clock;
  clock.set_manual(true);
  int runs = 0;
  int id = clock.every(1'000, [&] { ++runs; });
  clock.advance_us(3'000);
  clock.cancel(id);
  clock.advance_us(3'000);
  EXPECT_EQ(runs, 3);
}

TEST(Clock, RealTimeRunsAtItsPace) {
  sim::Clock clock;
  std::atomic<int> runs{0};
  uint64_t start = clock.now_us();
  int id = clock.every(5'000, [&] { ++runs; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock.cancel(id);
  uint64_t elapsed = clock.now_us() - start;
  int seen = runs.load();
  // Loose bounds: a loaded machine may run late (and oversleep), but never runs ahead of time.
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, static_cast<int>(elapsed / 5'000) + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), seen);
}

// The chip's threads stand for hardware: the process's signals go to the program's threads, but
// the signals of the thread's own faults stay open, so a crash there is still reported.
TEST(Clock, ItsThreadBlocksTheProcesssSignalsButNotItsFaults) {
  sim::Clock clock;
  std::atomic<bool> ran{false};
  sigset_t seen;
  sigemptyset(&seen);
  int id = clock.every(1'000, [&] {
    if (!ran) pthread_sigmask(SIG_BLOCK, nullptr, &seen);
    ran = true;
  });
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  clock.cancel(id);
  ASSERT_TRUE(ran);
  EXPECT_EQ(sigismember(&seen, SIGINT), 1);
  EXPECT_EQ(sigismember(&seen, SIGTERM), 1);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    EXPECT_EQ(sigismember(&seen, fault), 0) << fault;
}

}  // namespace
