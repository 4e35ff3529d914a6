/*
 * Checks how the library maps, allocates, frees, flushes and looks up chip memory, with simulated
 * drivers behind /dev/mmz_userdev and /dev/sys. A test makes a library call, then compares the
 * result with the command records in the trace, the driver's list of blocks and the simulated
 * physical memory. Cached and uncached variants share their tests through parameter tables.
 * Refusals are provoked by removing a node or by injecting an answer for one command, and the
 * trace is cleared where a test must see the commands of a single call.
 */
#include <fcntl.h>
#include <sys/mman.h>

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>

#include "mpi/mmz_records.h"
#include "platform/device.h"
#include "qv_mmz.h"
#include "sim/nodes/mmz.h"
#include "sim/nodes/sys.h"
#include "support/sim_test.h"

namespace {

using qvtest::command_words;
using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA002800Au);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0028018u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0028007u);
constexpr qv_err_code kBusy = static_cast<qv_err_code>(0xA0028022u);
constexpr qv_err_code kRefusal = static_cast<qv_err_code>(0xA0028009u);
constexpr const char* kMmz = "/dev/mmz_userdev";

sim::MmzDriver& mmz() { return sim::control::driver<sim::MmzDriver>(kMmz); }
sim::SysDriver& sys() { return sim::control::driver<sim::SysDriver>("/dev/sys"); }

// Rebuilds the allocation record from the raw bytes of a traced command: the request by default,
// or what the driver wrote back when out is true.
mpi::mmz_alloc_info record_of(const sim::TraceEntry& e, bool out = false) {
  mpi::mmz_alloc_info info;
  const auto& b = out ? e.out : e.in;
  EXPECT_EQ(b.size(), sizeof info);
  std::memcpy(&info, b.data(), sizeof info);
  return info;
}

// A block of the chip's memory that nothing else uses, for the mapping calls.
uint32_t chip_block(uint64_t len) { return *mmz().carve(len, "", "test"); }

// One row for page_span: the input range, whether it fits, and the expected page start, mapped
// length and offset of the address inside its first page.
struct Span {
  uint64_t addr, size;
  bool fits;
  uint64_t start, length;
  uint32_t offset;
};

TEST(PageSpanTest, RoundsToWholePagesAndRefusesLengthsBeyond32Bits) {
  // The length is the in-page offset plus the size, rounded up to 0x1000. For 0x10000FFF and size
  // 2 that is 0xFFF + 2 = 0x1001, so 0x2000. Offset 1 with size 0xFFFFEFFF gives exactly
  // 0xFFFFF000 and still fits; offset 2 gives 0xFFFFF001, which rounds to 0x100000000 and needs a
  // 33rd bit.
  const Span cases[] = {
      {0x10000FFF, 2, true, 0x10000000, 0x2000, 0xFFF},
      {0x10000000, 0x1000, true, 0x10000000, 0x1000, 0},
      {0x10000001, 0x1000, true, 0x10000000, 0x2000, 1},
      {0x10000000, 0xFFFFEFFF, true, 0x10000000, 0xFFFFF000, 0},
      {0x10000001, 0xFFFFEFFF, true, 0x10000000, 0xFFFFF000, 1},
      // The target's 32-bit rounding wraps these to 0; here they are refused outright.
      {0x10000002, 0xFFFFEFFF, false, 0, 0, 0},
      {0x10000FFF, 0xFFFFFFFF, false, 0, 0, 0},
      {0x10000000, 0, false, 0, 0, 0},
  };
  for (const Span& c : cases) {
    auto span = mpi::page_span(c.addr, c.size);
    ASSERT_EQ(span.has_value(), c.fits) << std::hex << c.addr << " " << c.size;
    if (!c.fits) continue;
    EXPECT_EQ(span->start, c.start);
    EXPECT_EQ(span->length, c.length);
    EXPECT_EQ(span->offset, c.offset);
  }
}

// One mapping call with the node it must use and the cache flag that a later address lookup must
// report. The name is also the one the call prints in its size message.
struct MapCall {
  const char* name;
  void* (*map)(uint32_t, uint32_t);
  const char* node;
  uint32_t cached;
};

const MapCall kMapCalls[] = {
    {"qv_mpi_sys_mmap", qv_mpi_sys_mmap, kMmz, 0},
    {"qv_mpi_sys_mmap_cached", qv_mpi_sys_mmap_cached, "/dev/sys", 1},
};

class MapTest : public SimTest, public ::testing::WithParamInterface<MapCall> {};

TEST_P(MapTest, MapsThePagesAroundTheRangeOnItsNode) {
  const MapCall& c = GetParam();
  // Three pages are carved so that the page after the mapped two is chip memory as well; a lookup
  // that fails there shows the mapping ends, not the memory.
  uint32_t phys = chip_block(0x3000);
  auto* p = static_cast<uint8_t*>(c.map(phys + 0xFFF, 2));
  ASSERT_NE(p, nullptr);
  // mmap works on whole pages, so the call has to add the in-page offset back to the address it
  // returns.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 0xFFF, 0xFFFu);
  auto maps = sim::control::trace_of(c.node);
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.back().event, sim::Event::mmap);
  EXPECT_EQ(maps.back().offset, phys);
  // Both bytes, on either side of the page boundary, are the chip's.
  p[0] = 0x5A;
  p[1] = 0xA5;
  auto* chip = sim::control::phys().at<uint8_t>(phys + 0xFFF);
  EXPECT_EQ(chip[0], 0x5A);
  EXPECT_EQ(chip[1], 0xA5);
  // The second page is mapped, the third is not.
  EXPECT_TRUE(sim::control::phys().lookup(p + 0x1000));
  // p lies 0xFFF into the first page, so p + 0x1000 is the last byte of the second page and p +
  // 0x1001 the first byte of the third.
  EXPECT_FALSE(sim::control::phys().lookup(p + 0x1001));
  qv_virt_mem_info info{};
  ASSERT_EQ(qv_mpi_sys_get_virt_mem_info(p + 1, &info), 0);
  EXPECT_EQ(info.phys_addr, phys + 0x1000);
  EXPECT_EQ(info.cached, c.cached);

  // The unmap gets the same unaligned pointer and size as the map call and has to work out the
  // pages again; both must go, not just the one that holds p.
  EXPECT_EQ(qv_mpi_sys_munmap(p, 2), 0);
  EXPECT_FALSE(sim::control::phys().lookup(p - 0xFFF));
  EXPECT_FALSE(sim::control::phys().lookup(p + 1));
}

TEST_P(MapTest, SizeOutsideTheRangeIsRefusedWithItsLine) {
  const MapCall& c = GetParam();
  // Both bounds are exclusive: 0 and 0xFFFFF000 are refused, while 0xFFFFEFFF below is the largest
  // size let through.
  for (uint32_t size : {0u, 0xFFFFF000u, 0xFFFFFFFFu}) {
    sim::control::clear_trace();
    CaptureStdout();
    EXPECT_EQ(c.map(0x40000000, size), nullptr);
    EXPECT_EQ(GetCapturedStdout(),
              "func: " + std::string(c.name) + " size should be in (0, 0xFFFFF000).\n");
    // The loop looks for mmap events alone, so an open of the node ahead of the size check does
    // not fail the test.
    for (const auto& e : sim::control::trace_of(c.node)) EXPECT_NE(e.event, sim::Event::mmap);
  }
  // The largest size passes the test and reaches mmap, which the chip refuses: it has no 4 GiB.
  sim::control::clear_trace();
  CaptureStderr();
  EXPECT_EQ(c.map(0x40000000, 0xFFFFEFFF), nullptr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("mmap error"));
  EXPECT_EQ(sim::control::trace_of(c.node).back().event, sim::Event::mmap);
  // With an in-page offset of 2 the length needs 33 bits: refused before mmap, as mmap would.
  sim::control::clear_trace();
  CaptureStderr();
  EXPECT_EQ(c.map(0x40000002, 0xFFFFEFFF), nullptr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("mmap error"));
  for (const auto& e : sim::control::trace_of(c.node)) EXPECT_NE(e.event, sim::Event::mmap);
}

TEST_P(MapTest, MemoryTheChipDidNotHandOutIsNotMapped) {
  const MapCall& c = GetParam();
  CaptureStderr();
  EXPECT_EQ(c.map(0x10000000, 0x1000), nullptr);
  EXPECT_EQ(c.map(0x40000000, 0x1000), nullptr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("mmap error"));
}

TEST_P(MapTest, MissingNodeGivesNull) {
  const MapCall& c = GetParam();
  sim::control::remove_node(c.node);
  CaptureStderr();
  // The block is carved directly in the driver object, which works without the node, so the null
  // result comes from the missing node and not from a bad address.
  EXPECT_EQ(c.map(chip_block(0x1000), 0x1000), nullptr);
  GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Calls, MapTest, ::testing::ValuesIn(kMapCalls),
                         [](const auto& info) { return std::string(info.param.name); });

class MmzTest : public SimTest {};

TEST_F(MmzTest, MunmapOfNullIsRefusedWithoutASystemCall) {
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_munmap(nullptr, 0x1000), kNullPtr);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Func]:qv_mpi_sys_munmap [Line]:"));
}

// One allocation call with the number of the remap command it must send after the allocation, 20
// or 21, and the cache flag expected from the lookup.
struct AllocCall {
  const char* name;
  qv_err_code (*alloc)(uint32_t*, void**, const char*, const char*, uint32_t);
  uint32_t remap_nr;
  uint32_t cached;
};

const AllocCall kAllocCalls[] = {
    {"uncached", qv_mpi_sys_mmz_alloc, 20, 0},
    {"cached", qv_mpi_sys_mmz_alloc_cached, 21, 1},
};

class MmzAllocTest : public SimTest, public ::testing::WithParamInterface<AllocCall> {};

TEST_P(MmzAllocTest, RoundTripThroughEveryMappingOfTheBlock) {
  const AllocCall& c = GetParam();
  uint32_t phys = 0;
  void* virt = nullptr;
  // The size is deliberately not a multiple of the page: 0x2345 bytes reach into a third page,
  // which the later mappings have to cover too.
  ASSERT_EQ(c.alloc(&phys, &virt, "frames", nullptr, 0x2345), 0);
  ASSERT_NE(virt, nullptr);
  EXPECT_EQ(phys % 4096, 0u);
  EXPECT_EQ(mmz().block_name(phys), "frames");

  auto sent = sim::control::commands_of(kMmz);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cmd, mpi::ioc_rw<mpi::mmz_alloc_info>('m', 10));
  EXPECT_EQ(sent[1].cmd, mpi::ioc_rw<mpi::mmz_alloc_info>('m', c.remap_nr));
  mpi::mmz_alloc_info asked = record_of(sent[0]);
  // The request leaves the physical address at 0 because the driver chooses it. The remap request
  // then carries that address, and its answer brings the user address handed to the caller.
  EXPECT_EQ(asked.phys_addr, 0u);
  EXPECT_EQ(asked.length, 0x2345u);
  EXPECT_EQ(asked.prot_flags, 0x103u);
  EXPECT_STREQ(asked.mmb_name, "frames");
  EXPECT_STREQ(asked.zone_name, "");
  EXPECT_EQ(record_of(sent[1]).phys_addr, phys);
  EXPECT_EQ(record_of(sent[1], true).user_addr, virt);

  // Written through the block's own mapping, read through a second one and through "/dev/mem".
  auto* bytes = static_cast<uint8_t*>(virt);
  for (uint32_t i = 0; i < 0x2345; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  // Starts one page into the block, and 0x1345 is what remains of 0x2345 after that page.
  auto* second = static_cast<uint8_t*>(qv_mpi_sys_mmap(phys + 0x1000, 0x1345));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::memcmp(second, bytes + 0x1000, 0x1345), 0);
  int mem = platform::open("/dev/mem", O_RDWR | O_SYNC);
  void* third = platform::mmap(nullptr, 0x3000, PROT_READ | PROT_WRITE, MAP_SHARED, mem, phys);
  ASSERT_NE(third, MAP_FAILED);
  EXPECT_EQ(std::memcmp(third, bytes, 0x2345), 0);
  // Written in the other direction: a store through the third mapping must show up in the first,
  // which a private copy of the pages would not give.
  static_cast<uint8_t*>(third)[0x2000] = 0xEE;
  EXPECT_EQ(bytes[0x2000], 0xEE);

  qv_virt_mem_info info{};
  ASSERT_EQ(qv_mpi_sys_get_virt_mem_info(bytes + 0x1234, &info), 0);
  EXPECT_EQ(info.phys_addr, phys + 0x1234);
  EXPECT_EQ(info.cached, c.cached);
  EXPECT_EQ(record_of(sim::control::commands_of(kMmz).back()).user_addr, bytes + 0x1234);

  // Flushes work on 64-byte lines, so phys + 0x10 is moved down to phys, and 0x10 + 0x30 = 0x40 is
  // exactly one line.
  ASSERT_EQ(qv_mpi_sys_flush_cache(phys + 0x10, bytes + 0x10, 0x30), 0);
  ASSERT_EQ(sys().flushes().size(), 1u);
  EXPECT_EQ(sys().flushes()[0].phys, phys);

  EXPECT_EQ(qv_mpi_sys_munmap(second, 0x1345), 0);
  EXPECT_EQ(platform::munmap(third, 0x3000), 0);
  sim::control::clear_trace();
  ASSERT_EQ(qv_mpi_sys_mmz_free(phys, virt), 0);
  // The user mapping has to go before the block does, and both records name the block by its
  // physical address. The trace was cleared after the other two mappings were dropped, so just
  // this call's commands are compared.
  EXPECT_EQ(command_words(kMmz), (std::vector<uint32_t>{mpi::kMmzUnmap, mpi::kMmzFree}));
  for (const auto& e : sim::control::commands_of(kMmz)) EXPECT_EQ(record_of(e).phys_addr, phys);
  EXPECT_EQ(mmz().block_count(), 0u);
  EXPECT_FALSE(sim::control::phys().lookup(virt));
  EXPECT_EQ(qv_mpi_sys_get_virt_mem_info(virt, &info), kIllegal);
}

TEST_P(MmzAllocTest, RefusedRemapFreesTheBlock) {
  const AllocCall& c = GetParam();
  sim::control::inject(kMmz, mpi::ioc_rw<mpi::mmz_alloc_info>('m', c.remap_nr), kRefusal);
  // Both outputs start with recognisable values, so the test can tell that a failed allocation
  // leaves them untouched.
  uint32_t phys = 0x1234;
  void* virt = &phys;
  CaptureStderr();
  EXPECT_EQ(c.alloc(&phys, &virt, "x", nullptr, 0x1000), kBusy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:system remap mmz memory failed!\n"));
  EXPECT_EQ(phys, 0x1234u);
  EXPECT_EQ(virt, &phys);
  auto sent = sim::control::commands_of(kMmz);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].cmd, mpi::kMmzFree);
  // The address to free is known only from the driver's answer to the first command. Without this
  // third command the block would stay allocated with no caller holding its address.
  EXPECT_EQ(record_of(sent[2]).phys_addr, record_of(sent[0], true).phys_addr);
  EXPECT_EQ(sent[2].answer, 0);
  EXPECT_EQ(mmz().block_count(), 0u);
}

TEST_P(MmzAllocTest, RefusalsAndNullPointers) {
  const AllocCall& c = GetParam();
  uint32_t phys = 0;
  void* virt = nullptr;
  CaptureStderr();
  EXPECT_EQ(c.alloc(nullptr, &virt, "x", nullptr, 0x1000), kNullPtr);
  EXPECT_EQ(c.alloc(&phys, nullptr, "x", nullptr, 0x1000), kNullPtr);
  // The pointers are checked before the node is opened, so the two refused calls have left no open
  // behind.
  EXPECT_EQ(sim::control::opens_of(kMmz), 0);
  sim::control::remove_node(kMmz);
  EXPECT_EQ(c.alloc(&phys, &virt, "x", nullptr, 0x1000), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("open mmz_userdev"));
  sim::control::restore_node(kMmz);
  // Unknown zone, empty block, a zone too small: the driver refuses the allocation.
  mmz().add_zone("small", 0x2000);
  CaptureStderr();
  EXPECT_EQ(c.alloc(&phys, &virt, "x", "nowhere", 0x1000), kIllegal);
  EXPECT_EQ(c.alloc(&phys, &virt, "x", nullptr, 0), kIllegal);
  // One byte more than the zone holds. The allocation of exactly 0x2000 further down succeeds,
  // which also shows that the refused attempts used up none of the zone.
  EXPECT_EQ(c.alloc(&phys, &virt, "x", "small", 0x2001), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:system alloc mmz memory failed!\n"));
  EXPECT_EQ(mmz().block_count(), 0u);
  ASSERT_EQ(c.alloc(&phys, &virt, "x", "small", 0x2000), 0);
  EXPECT_EQ(mmz().block_zone(phys), "small");
}

INSTANTIATE_TEST_SUITE_P(Calls, MmzAllocTest, ::testing::ValuesIn(kAllocCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MmzTest, NamesAreCutTo31CharactersAndAlwaysTerminated) {
  const std::string n40(40, 'n'), n31(31, 'n'), z40(40, 'z'), z31(31, 'z');
  // The zone is registered under the 31-character name, so the 40-character one finds it only if
  // the library cuts it before sending.
  mmz().add_zone(z31, 1 << 20);
  struct Case {
    const char* block;
    const char* zone;
    std::string sent_block, sent_zone;
  };
  const Case cases[] = {
      {n40.c_str(), z40.c_str(), n31, z31},
      {n31.c_str(), z31.c_str(), n31, z31},
      {"", nullptr, "", ""},
      {nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    sim::control::clear_trace();
    uint32_t phys = 0;
    void* virt = nullptr;
    ASSERT_EQ(qv_mpi_sys_mmz_alloc(&phys, &virt, c.block, c.zone, 0x1000), 0);
    mpi::mmz_alloc_info sent = record_of(sim::control::commands_of(kMmz)[0]);
    EXPECT_EQ(std::string(sent.mmb_name), c.sent_block);
    EXPECT_EQ(std::string(sent.zone_name), c.sent_zone);
    EXPECT_EQ(sent.mmb_name[31], '\0');
    EXPECT_EQ(mmz().block_name(phys), c.sent_block);
    EXPECT_EQ(qv_mpi_sys_mmz_free(phys, virt), 0);
  }
  EXPECT_EQ(mmz().block_count(), 0u);
}

TEST_F(MmzTest, DriverRefusesRecordsWithUnterminatedNames) {
  // Talks to the driver directly, because the library terminates the names itself and could not
  // produce such a record.
  int fd = platform::open(kMmz, O_RDWR);
  mpi::mmz_alloc_info info{};
  info.length = 0x1000;
  std::memset(info.zone_name, 'z', sizeof info.zone_name);
  EXPECT_EQ(platform::ioctl(fd, mpi::kMmzAlloc, &info), kIllegal);
  // The record is reset so that the zone name is valid again and the block name alone causes the
  // second refusal.
  info = {};
  info.length = 0x1000;
  std::memset(info.mmb_name, 'n', sizeof info.mmb_name);
  EXPECT_EQ(platform::ioctl(fd, mpi::kMmzAlloc, &info), kIllegal);
  EXPECT_EQ(mmz().block_count(), 0u);
}

TEST_F(MmzTest, FreeWhoseUnmapIsRefusedKeepsTheBlock) {
  uint32_t phys = 0;
  void* virt = nullptr;
  ASSERT_EQ(qv_mpi_sys_mmz_alloc(&phys, &virt, "b", nullptr, 0x1000), 0);
  // A refused unmap must stop the call before the free command; otherwise the block could be
  // handed out again while this process still has it mapped. The caller gets the library's own
  // code, not the injected one.
  sim::control::inject(kMmz, mpi::kMmzUnmap, kRefusal);
  sim::control::clear_trace();
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_mmz_free(phys, virt), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:system unmap mmz memory failed!\n"));
  EXPECT_EQ(command_words(kMmz), std::vector<uint32_t>{mpi::kMmzUnmap});
  EXPECT_EQ(mmz().block_count(), 1u);
  static_cast<uint8_t*>(virt)[0] = 1;  // still mapped

  // This time the unmap goes through and the free is refused. The retry after it succeeds although
  // the mapping is already gone, so a caller can repeat the free.
  sim::control::inject(kMmz, mpi::kMmzFree, kRefusal);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_mmz_free(phys, virt), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:system free mmz memory failed!\n"));
  EXPECT_EQ(qv_mpi_sys_mmz_free(phys, virt), 0);
  EXPECT_EQ(mmz().block_count(), 0u);
}

TEST_F(MmzTest, FreeOfMemoryTheCallerDoesNotOwnIsRefused) {
  // Outside physical memory, inside it but never allocated, and a block of another unit.
  uint32_t unit_block = chip_block(0x1000);
  *sim::control::phys().at<uint32_t>(unit_block) = 0xCAFEF00D;
  // 64u << 20 is 64 MiB above 0x40000000. The last two addresses are the start and the inside of a
  // block carved by the test, which must keep both its contents and its place in the driver's
  // list.
  for (uint32_t phys : {0x10000000u, 0x40000000u + (64u << 20), unit_block, unit_block + 4}) {
    CaptureStderr();
    EXPECT_EQ(qv_mpi_sys_mmz_free(phys, nullptr), kIllegal) << std::hex << phys;
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("unmap mmz memory failed"));
  }
  EXPECT_EQ(*sim::control::phys().at<uint32_t>(unit_block), 0xCAFEF00Du);
  EXPECT_EQ(mmz().block_count(), 1u);
}

TEST_F(MmzTest, FlushRecordCoversWholeCacheLines) {
  uint32_t phys = chip_block(0x2000);
  uint8_t buf[0x200];
  // The pointer starts in the middle of the buffer because the record's user start moves down by
  // up to 0x3F bytes and should stay inside it.
  uint8_t* virt = buf + 0x100;
  struct Case {
    uint32_t phys_off;
    uint32_t size;
    qv_err_code answer;
    uint32_t length, start;
    uint32_t back;  // how far the user start moves down
  };
  // The start is rounded down to 64 bytes, and the length is the offset in the line plus the size,
  // rounded up. For 0x10 and 0x31 that is 0x41, so 0x80; for 0x7F and 1 it is 0x3F + 1 = 0x40. The
  // user start moves down by the same offset, so both addresses keep naming the same byte.
  const Case cases[] = {
      {0x10, 0x30, 0, 0x40, 0, 0x10},
      {0x10, 0x31, 0, 0x80, 0, 0x10},
      {0x40, 0x40, 0, 0x40, 0x40, 0},
      {0x7F, 1, 0, 0x40, 0x40, 0x3F},
      {0x1FC0, 0x41, kIllegal, 0x80, 0x1FC0, 0},  // one line past the block: the chip refuses
  };
  for (const Case& c : cases) {
    sim::control::clear_trace();
    EXPECT_EQ(qv_mpi_sys_flush_cache(phys + c.phys_off, virt, c.size), c.answer);
    auto sent = sim::control::commands_of("/dev/sys");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, mpi::kSysFlushCache);
    mpi::sys_flush_cache_info rec;
    ASSERT_EQ(sent[0].in.size(), sizeof rec);
    std::memcpy(&rec, sent[0].in.data(), sizeof rec);
    EXPECT_EQ(rec.length, c.length);
    EXPECT_EQ(rec.phys_start, phys + c.start);
    EXPECT_EQ(rec.user_start, virt - c.back);
  }
  // The fifth row was sent but refused, so the driver has recorded four flushes.
  EXPECT_EQ(sys().flushes().size(), 4u);
#if UINTPTR_MAX == 0xFFFFFFFF
  // The record holds a pointer, so its size follows the build: on 32 bits it is 0x0C = 12 bytes,
  // and that size is part of the command word.
  EXPECT_EQ(mpi::kSysFlushCache, 0x400C5917u);
#endif
}

TEST_F(MmzTest, FlushChecksComeBeforeTheNode) {
  uint8_t buf[4];
  sim::control::remove_node("/dev/sys");
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_flush_cache(0x40000000, nullptr, 4), kNullPtr);
  EXPECT_EQ(qv_mpi_sys_flush_cache(0, buf, 4), kIllegal);
  EXPECT_EQ(qv_mpi_sys_flush_cache(0x40000000, buf, 0), kIllegal);
  std::string lines = GetCapturedStderr();
  EXPECT_THAT(lines, HasSubstr("[Info]:Null pointer \n"));
  EXPECT_THAT(lines, HasSubstr("[Info]:size and addr can't be 0.\n"));
  // A range whose line-rounded length needs 33 bits is refused rather than wrapped.
  CaptureStderr();
  // Offset 1 in the line plus 0xFFFFFFFF is 0x100000000. Cut to 32 bits the length would be 0 and
  // the flush would cover nothing.
  EXPECT_EQ(qv_mpi_sys_flush_cache(0x40000001, buf, 0xFFFFFFFF), kIllegal);
  GetCapturedStderr();
  EXPECT_EQ(sim::control::opens_of("/dev/sys"), 0);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_flush_cache(0x40000000, buf, 4), kNotReady);
  GetCapturedStderr();
}

TEST_F(MmzTest, VirtMemInfoOpensBeforeItsNullCheck) {
  qv_virt_mem_info info{};
  sim::control::remove_node(kMmz);
  CaptureStderr();
  // Both pointers are null here, yet the missing node is what gets reported, so the open comes
  // first. The flush call does it the other way round.
  EXPECT_EQ(qv_mpi_sys_get_virt_mem_info(nullptr, nullptr), kNotReady);
  GetCapturedStderr();
  sim::control::restore_node(kMmz);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_get_virt_mem_info(nullptr, &info), kNullPtr);
  EXPECT_EQ(qv_mpi_sys_get_virt_mem_info(&info, nullptr), kNullPtr);
  EXPECT_TRUE(sim::control::commands_of(kMmz).empty());
  // An address that maps no chip memory: the driver's answer is reported, then the code.
  EXPECT_EQ(qv_mpi_sys_get_virt_mem_info(&info, &info), kIllegal);
  EXPECT_THAT(
      GetCapturedStderr(),
      HasSubstr("[Info]:Get virt mem info failed(ret:" + std::to_string(kIllegal) + ").\n"));
  // The driver's bit 0 is the cache flag, the rest the address.
  std::vector<uint8_t> fill(sizeof(mpi::mmz_alloc_info), 0);
  // 0x40001235 splits into address 0x40001234 and cache flag 1. The word is copied to the front of
  // the record, where the physical address is.
  uint32_t word = 0x40001235;
  std::memcpy(fill.data(), &word, sizeof word);
  sim::control::inject(kMmz, mpi::kMmzGetVirtMemInfo, 0, 1, fill);
  ASSERT_EQ(qv_mpi_sys_get_virt_mem_info(&info, &info), 0);
  EXPECT_EQ(info.phys_addr, 0x40001234u);
  EXPECT_EQ(info.cached, 1u);
}

}  // namespace
