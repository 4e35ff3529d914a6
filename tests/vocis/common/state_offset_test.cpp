/*
 * Checks that offsets taken from the start of a memory area can be turned back into pointers, and
 * that aligned offsets account for where the area begins.
 */
#include "vocis/common/state_offset.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(StateOffset, PartsAreReachedFromTheAreaStartAndSurviveACopy) {
  alignas(8) unsigned char area[256] = {};
  alignas(8) unsigned char copy[256];
  const uint32_t at = vocis::state_offset(area, area + 40);
  EXPECT_EQ(at, 40u);
  *vocis::state_at<int32_t>(area, at) = 1234;
  std::memcpy(copy, area, sizeof area);
  EXPECT_EQ(*vocis::state_at<const int32_t>(copy, at), 1234);
}

TEST(StateOffset, AlignmentIsOfTheRealAddress) {
  alignas(32) unsigned char area[128];
  // A base 8 bytes past a 32-byte boundary needs offset 24, not 0, when from is 0.
  for (uint32_t shift : {0u, 8u, 16u, 24u}) {
    const void* base = area + shift;
    for (uint32_t from = 0; from < 40; ++from) {
      const uint32_t off = vocis::state_align(base, from, 32);
      EXPECT_GE(off, from);
      EXPECT_LT(off - from, 32u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(vocis::state_at<unsigned char>(base, off)) % 32, 0u);
    }
  }
}

}  // namespace
