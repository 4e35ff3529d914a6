/*
 * Maps one stretch of simulated physical memory through two views, one cached and one not, and
 * checks which user addresses still translate back as pieces are unmapped. Mapping goes through
 * phys() and unmapping through platform::munmap, so the checks hold only if both act on the same
 * record of mappings.
 */
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "support/sim_test.h"

namespace {

using qvtest::SimTest;
using sim::control::phys;

class PhysMemTest : public SimTest {};

TEST_F(PhysMemTest, UserAddressesResolveUntilTheSeamUnmapsThem) {
  uint32_t base = *phys().alloc(0x4000);
  auto* p = static_cast<uint8_t*>(
      phys().map(nullptr, 0x4000, PROT_READ | PROT_WRITE, MAP_SHARED, base, true));
  ASSERT_NE(p, MAP_FAILED);
  auto* q = static_cast<uint8_t*>(
      phys().map(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, base + 0x3000));
  ASSERT_NE(q, MAP_FAILED);
  // A hole punched in the middle keeps both ends, each with its own physical address.
  ASSERT_EQ(platform::munmap(p + 0x1000, 0x2000), 0);
  struct Case {
    const uint8_t* addr;
    bool mapped;
    uint32_t phys;
    bool cached;
  };
  // The probes sit on both edges of each surviving piece: p + 0xFFF is the last byte before the
  // hole, p + 0x3000 the first after it.
  const Case cases[] = {
      {p, true, base, true},
      {p + 0xFFF, true, base + 0xFFF, true},
      {p + 0x1000, false, 0, false},
      {p + 0x2FFF, false, 0, false},
      {p + 0x3000, true, base + 0x3000, true},
      {p + 0x3FFF, true, base + 0x3FFF, true},
      {q + 0x10, true, base + 0x3010, false},
  };
  for (const Case& c : cases) {
    auto view = phys().lookup(c.addr);
    ASSERT_EQ(view.has_value(), c.mapped) << static_cast<const void*>(c.addr);
    if (!c.mapped) continue;
    EXPECT_EQ(view->phys, c.phys);
    EXPECT_EQ(view->cached, c.cached);
  }
  // Both views cover the page at base + 0x3000, so byte 0x3001 of p is byte 1 of q.
  p[0x3001] = 9;
  EXPECT_EQ(q[1], 9);
  // This range still contains the hole, so unmapping has to accept pages already gone, and q's
  // separate view must survive it.
  ASSERT_EQ(platform::munmap(p, 0x4000), 0);
  EXPECT_FALSE(phys().lookup(p + 0x3000));
  EXPECT_TRUE(phys().lookup(q));
  ASSERT_EQ(platform::munmap(q, 0x1000), 0);
  EXPECT_FALSE(phys().lookup(q));
}

}  // namespace
