/*
 * Runs the bounded copy, fill and format calls on small stack buffers and checks both the returned
 * code and the bytes left behind. Two tables of cases feed the parameterised suites, where one
 * body makes the call and picks its checks from the expected outcome. Separate tests cover
 * overlap, filling and formatting. The table suites fill the destination with 'x' first, so a
 * cleared buffer can be told from an untouched one.
 */
#include "platform/safe_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct MemCase {
  const char* name;
  size_t dest_max;
  bool null_dest;
  bool null_src;
  size_t count;
  errno_t expect;
  // Must stay false where dest_max exceeds the 16-byte array, since the check reads dest_max bytes
  // of it.
  bool dest_cleared;
};

class MemcpyTest : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemcpyTest, CopiesOrRefusesAndClears) {
  const MemCase& c = GetParam();
  char dest[16];
  std::memset(dest, 'x', sizeof dest);
  const char src[16] = "abcdefghijklmno";
  errno_t r = memcpy_s(c.null_dest ? nullptr : dest, c.dest_max, c.null_src ? nullptr : src, c.count);
  EXPECT_EQ(r, c.expect);
  if (c.expect == QV_EOK) {
    EXPECT_EQ(0, std::memcmp(dest, src, c.count));
  } else if (c.dest_cleared) {
    // The whole of dest_max is zeroed, not just count bytes: null_src asks for 4 but bytes 0 to 7
    // must be 0.
    for (size_t i = 0; i < c.dest_max; ++i) EXPECT_EQ(dest[i], 0) << i;
  } else if (!c.null_dest) {
    // With a size of zero or size_t(-1) no usable extent is known, so nothing may be cleared.
    EXPECT_EQ(dest[0], 'x');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemcpyTest,
    ::testing::Values(MemCase{"fits", 16, false, false, 16, QV_EOK, false},
                      MemCase{"zero_count", 16, false, false, 0, QV_EOK, false},
                      MemCase{"too_long", 8, false, false, 9, QV_ERANGE, true},
                      MemCase{"null_src", 8, false, true, 4, QV_EINVAL, true},
                      MemCase{"null_dest", 8, true, false, 4, QV_EINVAL, false},
                      MemCase{"zero_dest", 0, false, false, 0, QV_EINVAL, false},
                      MemCase{"huge_dest", size_t(-1), false, false, 4, QV_EINVAL, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafeMem, MemcpyRefusesOverlapAndClears) {
  char buf[16] = "abcdefghijklmno";
  // The source is bytes 0 to 7 and the destination bytes 2 to 9. The sizes fit, so sharing bytes 2
  // to 7 is the only reason to refuse.
  EXPECT_EQ(memcpy_s(buf + 2, 8, buf, 8), QV_EOVERLAP);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[9], 0);
}

TEST(SafeMem, MemmoveHandlesOverlap) {
  char buf[16] = "abcdefghijklmno";
  EXPECT_EQ(memmove_s(buf + 2, 14, buf, 8), QV_EOK);
  EXPECT_EQ(std::string(buf, 10), "ababcdefgh");
  EXPECT_EQ(memmove_s(buf, 4, buf + 1, 5), QV_ERANGE);
  EXPECT_EQ(buf[0], 0);
}

TEST(SafeMem, MemsetFillsAtMostTheDestination) {
  char buf[8];
  EXPECT_EQ(memset_s(buf, 8, 'a', 8), QV_EOK);
  EXPECT_EQ(buf[7], 'a');
  char big[12] = {};
  // Unlike the copies, an overlong fill still writes the 4 bytes that fit before it reports the
  // range error.
  EXPECT_EQ(memset_s(big, 4, 'b', 10), QV_ERANGE);
  EXPECT_EQ(big[3], 'b');
  EXPECT_EQ(big[4], 0);
  EXPECT_EQ(memset_s(nullptr, 4, 0, 1), QV_EINVAL);
}

struct StrCase {
  const char* name;
  size_t dest_max;
  const char* src;
  size_t count;  // SIZE_MAX: strcpy_s
  errno_t expect;
  const char* result;
};

class StrcpyTest : public ::testing::TestWithParam<StrCase> {};

TEST_P(StrcpyTest, TerminatesOrEmpties) {
  const StrCase& c = GetParam();
  char dest[32];
  // This fill holds no terminator, so a matching string proves that the call wrote one.
  std::memset(dest, 'x', sizeof dest);
  errno_t r = c.count == SIZE_MAX ? strcpy_s(dest, c.dest_max, c.src)
                                  : strncpy_s(dest, c.dest_max, c.src, c.count);
  EXPECT_EQ(r, c.expect);
  EXPECT_STREQ(dest, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrcpyTest,
    ::testing::Values(StrCase{"strcpy_fits", 8, "abcdefg", SIZE_MAX, QV_EOK, "abcdefg"},
                      StrCase{"strcpy_no_room_for_nul", 7, "abcdefg", SIZE_MAX, QV_ERANGE, ""},
                      StrCase{"strcpy_null_src", 8, nullptr, SIZE_MAX, QV_EINVAL, ""},
                      StrCase{"strncpy_cuts_at_count", 8, "abcdefg", 3, QV_EOK, "abc"},
                      StrCase{"strncpy_short_src", 8, "ab", 6, QV_EOK, "ab"},
                      StrCase{"strncpy_too_long", 4, "abcdefg", 6, QV_ERANGE, ""},
                      StrCase{"strncpy_exact", 4, "abcdefg", 3, QV_EOK, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafeMem, SnprintfWritesCutsOrEmpties) {
  char buf[8];
  EXPECT_EQ(snprintf_s(buf, sizeof buf, 7, "%s-%d", "ab", 12), 5);
  EXPECT_STREQ(buf, "ab-12");
  // A cut at count keeps the text and a full buffer empties it, yet both return -1.
  EXPECT_EQ(snprintf_s(buf, sizeof buf, 3, "%s", "abcdef"), -1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(snprintf_s(buf, sizeof buf, sizeof buf, "%s", "abcdefghij"), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(snprintf_s(nullptr, 8, 7, "x"), -1);
}

}  // namespace
