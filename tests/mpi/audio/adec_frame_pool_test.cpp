/*
 * Drives the decoder's frame pool directly and checks both the nodes it hands out and the counters
 * it keeps. A node taken from the free list is on neither list until it is put on the busy or the
 * free one, and several cases turn on that lent state. Init must succeed before nodes are taken.
 */
#include "mpi/audio/adec_frame_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace mpi;

struct PoolDeleter {
  // Deinit needs the struct, so it runs before free, also when a failed ASSERT leaves a test
  // early.
  void operator()(af_buf_pool* pool) const {
    af_buf_deinit(pool);
    std::free(pool);
  }
};
using Pool = std::unique_ptr<af_buf_pool, PoolDeleter>;

Pool make_pool() { return Pool(static_cast<af_buf_pool*>(std::calloc(1, sizeof(af_buf_pool)))); }

TEST(AdecFramePool, InitCapsAndRefuses) {
  Pool pool = make_pool();
  EXPECT_EQ(af_buf_init(nullptr, 2), -1);
  EXPECT_EQ(af_buf_init(pool.get(), 0), -1);
  // The refused size of 0 leaves the pool fit for a later init; 301 is cut to 300, not refused.
  ASSERT_EQ(af_buf_init(pool.get(), 301), 0);
  EXPECT_EQ(pool->total, 300u);
  EXPECT_EQ(pool->free_num, 300u);
  EXPECT_EQ(pool->busy_num, 0u);
}

TEST(AdecFramePool, NodesOwnTwoBlocksEach) {
  Pool pool = make_pool();
  ASSERT_EQ(af_buf_init(pool.get(), 2), 0);
  const auto* mem = pool->frame_mem;
  EXPECT_EQ(pool->nodes[1].index, 1u);
  // Node 1 starts at 1 * 32768 and its second block lies 16384 further, at 49152.
  EXPECT_EQ(pool->nodes[1].frame.virt_addr[0], mem + 32768);
  EXPECT_EQ(pool->nodes[1].frame.virt_addr[1], mem + 49152);
  EXPECT_EQ(pool->nodes[1].frame.phys_addr[0], 0u);
  // The node is handed out as its frame.
  EXPECT_EQ(static_cast<void*>(&pool->nodes[1]), static_cast<void*>(&pool->nodes[1].frame));
}

TEST(AdecFramePool, ListsKeepTheirOrderAndMembership) {
  Pool pool = make_pool();
  ASSERT_EQ(af_buf_init(pool.get(), 3), 0);
  af_frame_node* a = af_buf_get_free(pool.get());
  af_frame_node* b = af_buf_get_free(pool.get());
  af_frame_node* c = af_buf_get_free(pool.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(af_buf_get_free(pool.get()), nullptr);
  EXPECT_EQ(pool->free_num, 0u);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(c->index, 2u);

  // b goes in before a, against index order, so the check below tells queue order from index
  // order.
  af_buf_put_busy(pool.get(), b);
  af_buf_put_busy(pool.get(), a);
  EXPECT_EQ(pool->busy_num, 2u);
  EXPECT_EQ(af_buf_is_busy_list_mem(pool.get(), a), 1);
  EXPECT_EQ(af_buf_is_free_list_mem(pool.get(), a), 0);
  EXPECT_EQ(af_buf_get_busy(pool.get()), b);  // oldest first
  af_buf_put_free(pool.get(), b);
  EXPECT_EQ(af_buf_is_free_list_mem(pool.get(), b), 1);
  EXPECT_EQ(pool->free_num, 1u);

  // c is still lent, on neither list, yet passes: its index 2 has to match the last argument.
  EXPECT_EQ(af_buf_is_list_mem(pool.get(), c, 2), 1);
  EXPECT_EQ(af_buf_is_list_mem(pool.get(), c, 1), 0);
  EXPECT_EQ(af_buf_is_list_mem(pool.get(), c, 3), 0);  // index = total
  EXPECT_EQ(af_buf_is_list_mem(nullptr, c, 2), 0);
  EXPECT_EQ(af_buf_is_free_list_mem(pool.get(), nullptr), 0);
}

TEST(AdecFramePool, ResetCountsLentNodesAsFree) {
  Pool pool = make_pool();
  ASSERT_EQ(af_buf_init(pool.get(), 3), 0);
  af_frame_node* lent = af_buf_get_free(pool.get());
  // Now one node is lent, one busy and one free; reset must count all three as free.
  af_buf_put_busy(pool.get(), af_buf_get_free(pool.get()));
  ASSERT_EQ(af_buf_reset(pool.get()), 0);
  EXPECT_EQ(af_buf_get_busy(pool.get()), nullptr);
  EXPECT_EQ(pool->free_num, 3u);
  EXPECT_EQ(pool->busy_num, 0u);
  // Released afterwards, the lent node goes back without the count passing the total.
  af_buf_put_free(pool.get(), lent);
  EXPECT_EQ(pool->free_num, 3u);
  // Draining counts the real nodes, since free_num alone would not show one linked twice or lost.
  int on_free_list = 0;
  while (af_buf_get_free(pool.get()) != nullptr) ++on_free_list;
  EXPECT_EQ(on_free_list, 3);
  EXPECT_EQ(af_buf_reset(nullptr), -1);
}

}  // namespace
