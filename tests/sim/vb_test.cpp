/*
 * Exercises the block pools behind /dev/vb: pools are configured by ioctl, then blocks are taken,
 * shared and released directly on the driver object. One test follows pool choice and user counts
 * step by step, the other lets four threads compete for eight blocks. Each calls init_pools first,
 * because every block comes from the pools it sets up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "mpi/vb_records.h"
#include "platform/device.h"
#include "sim/nodes/vb.h"
#include "support/sim_test.h"

#include <fcntl.h>

namespace {

using qvtest::SimTest;

sim::VbDriver& vb() { return sim::control::driver<sim::VbDriver>("/dev/vb"); }

// Configures and initialises common pools through the node, as the library would.
void init_pools(std::initializer_list<qv_vb_pool_cfg> pools) {
  qv_vb_cfg cfg{};
  // The zeroed pool count doubles as the write index, so it ends equal to the number of pools
  // given.
  for (const auto& p : pools) cfg.comm_pool[cfg.max_pool_cnt++] = p;
  int fd = platform::open("/dev/vb", O_RDWR);
  ASSERT_EQ(platform::ioctl(fd, mpi::kVbSetCfg, &cfg), 0);
  ASSERT_EQ(platform::ioctl(fd, mpi::kVbInit, nullptr), 0);
}

class VbDriverTest : public SimTest {};

TEST_F(VbDriverTest, UnitsTakeAndShareBlocksBySize) {
  init_pools({{0x1000, 2, 0, ""}, {0x10000, 1, 0, ""}});
  auto a = vb().get_common_block(0x800);
  auto b = vb().get_common_block(0x1000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pool, b->pool);
  EXPECT_EQ(a->size, 0x1000u);
  EXPECT_NE(a->phys, b->phys);
  // The small pool is empty, so the next small request falls to the bigger blocks.
  auto c = vb().get_common_block(0x800);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size, 0x10000u);
  // All three blocks are taken by now, so even one byte fails; 0x10001 would exceed the largest
  // block anyway.
  EXPECT_FALSE(vb().get_common_block(1));
  EXPECT_FALSE(vb().get_common_block(0x10001));
  EXPECT_EQ(vb().blocks_in_use(), 3u);

  // A frame handed on to a second unit stays taken until both let it go.
  ASSERT_TRUE(vb().add_ref(a->handle));
  EXPECT_EQ(vb().user_count(a->handle), 2);
  auto* view = static_cast<uint8_t*>(vb().view(a->handle));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view, sim::control::phys().at<uint8_t>(a->phys));
  EXPECT_TRUE(vb().release(a->handle));
  // The first release only drops the count from 2 to 1, so the small pool still has no free block.
  EXPECT_FALSE(vb().get_block(a->pool, 1));
  EXPECT_TRUE(vb().release(a->handle));
  EXPECT_EQ(vb().user_count(a->handle), 0);
  EXPECT_EQ(vb().view(a->handle), nullptr);
  EXPECT_FALSE(vb().release(a->handle));
  EXPECT_FALSE(vb().add_ref(a->handle));
  EXPECT_EQ(vb().blocks_in_use(), 2u);
  // The other small block is still held by b, so the pool can only hand back the handle just
  // released.
  auto again = vb().get_block(a->pool, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle, a->handle);
  EXPECT_FALSE(vb().block(-1));
  EXPECT_FALSE(vb().release(0x7FFF0000));
}

TEST_F(VbDriverTest, ConcurrentUnitsNeverShareAFreeBlock) {
  init_pools({{0x1000, 8, 0, ""}});
  std::atomic<int> taken{0};
  std::atomic<bool> clash{false};
  std::vector<std::atomic<int>> owners(8);
  std::vector<std::thread> units;
  for (int t = 0; t < 4; ++t) {
    units.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto blk = vb().get_common_block(0x1000);
        if (!blk) continue;
        ++taken;
        auto index = static_cast<size_t>(blk->handle & 0xFFFF);
        // fetch_add returns the count before the increment, so anything but 0 means another thread
        // holds the same block.
        if (owners[index].fetch_add(1) != 0) clash = true;
        // The count must drop before the release; afterwards another thread could take the block,
        // see the old count and report a false clash.
        owners[index].fetch_sub(1);
        vb().release(blk->handle);
      }
    });
  }
  for (auto& u : units) u.join();
  EXPECT_FALSE(clash.load());
  EXPECT_GT(taken.load(), 0);
  // With every thread joined all eight blocks must be free again, and a block handed out twice
  // would leave the set smaller than 8.
  std::set<qv_vb_blk> all;
  for (int i = 0; i < 8; ++i) all.insert(vb().get_common_block(1)->handle);
  EXPECT_EQ(all.size(), 8u);
}

}  // namespace
