/*
 * Exercises the qv_mpi_vb_* calls against a simulated /dev/vb node, checking their return values,
 * the command words and record bytes they send, and the state left in the simulated driver. Some
 * tests let the driver model answer, so pools and blocks are really taken and given back. Others
 * inject an answer for one command, which shows a call's failure path or its sent record without
 * setting up any pools. The trace in sim::control is shared by a whole test, so it is cleared
 * before the calls whose commands or opens are then counted. Pool calls follow a fixed order:
 * set_cfg, init, use, release of every block, exit.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>

#include "mpi/vb_records.h"
#include "qv_mmz.h"
#include "qv_vb.h"
#include "sim/nodes/mmz.h"
#include "sim/nodes/vb.h"
#include "support/sim_test.h"

namespace {

using qvtest::bytes_of;
using qvtest::command_words;
using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA001800Au);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0018018u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0018007u);
constexpr qv_err_code kNotSupported = static_cast<qv_err_code>(0xA001800Cu);
constexpr qv_err_code kBusy = static_cast<qv_err_code>(0xA0018022u);
// Injected as the driver's answer. Calls that return an error code must hand it back unchanged,
// while calls that return a handle, count or address turn it into their own failure value.
constexpr qv_err_code kRefusal = static_cast<qv_err_code>(0xA0018009u);
constexpr const char* kVb = "/dev/vb";

sim::VbDriver& vb() { return sim::control::driver<sim::VbDriver>(kVb); }
sim::MmzDriver& mmz() { return sim::control::driver<sim::MmzDriver>("/dev/mmz_userdev"); }

// Rebuilds a typed record from the bytes the trace kept for one command, by default those sent to
// the driver and with out set those it answered. The bytes are copied because a byte vector
// promises no alignment for Record. The size is tested with EXPECT, as ASSERT cannot be used in a
// function that returns a value.
template <class Record>
Record sent_record(const sim::TraceEntry& e, bool out = false) {
  Record r;
  const auto& b = out ? e.out : e.in;
  EXPECT_EQ(b.size(), sizeof r);
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

// The pool with the large blocks comes first on purpose. A request for 0x800 bytes fits both
// pools, so a search that took the first fit would answer with a 12441600-byte block and fail the
// smallest-fit checks.
qv_vb_cfg two_pools() {
  qv_vb_cfg cfg{};
  cfg.max_pool_cnt = 2;
  cfg.comm_pool[0] = {12441600, 4, 0, ""};
  cfg.comm_pool[1] = {0x1000, 3, 0, ""};
  return cfg;
}

class VbTest : public SimTest {};

TEST_F(VbTest, FullCycleThroughTheDriver) {
  qv_vb_cfg cfg = two_pools();
  ASSERT_EQ(qv_mpi_vb_set_cfg(&cfg), 0);
  ASSERT_EQ(qv_mpi_vb_init(), 0);
  // The comparison is of whole records, so the 14 unused pool entries must come back unchanged as
  // well.
  qv_vb_cfg back{};
  ASSERT_EQ(qv_mpi_vb_get_cfg(&back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(cfg));

  // Any common pool: the smallest blocks that fit.
  qv_vb_blk small = qv_mpi_vb_get_blk(-1, 0x800, nullptr);
  // 0x1001 is one byte more than the small pool's block, so this request has to go to the large
  // pool.
  qv_vb_blk big = qv_mpi_vb_get_blk(-1, 0x1001, nullptr);
  ASSERT_NE(small, -1);
  ASSERT_NE(big, -1);
  qv_vb_pool small_pool = qv_mpi_vb_handle_to_pool_id(small);
  qv_vb_pool big_pool = qv_mpi_vb_handle_to_pool_id(big);
  qv_vb_pool_info info{};
  ASSERT_EQ(qv_mpi_vb_get_pool_info(small_pool, &info), 0);
  EXPECT_EQ(info.blk_size, 0x1000u);
  ASSERT_EQ(qv_mpi_vb_get_pool_info(big_pool, &info), 0);
  EXPECT_EQ(info.blk_size, 12441600u);
  EXPECT_EQ(info.blk_cnt, 4u);

  // The pool is one contiguous region; every block lies inside it and maps as the chip's memory.
  uint32_t phys = qv_mpi_vb_handle_to_phys_addr(big);
  EXPECT_GE(phys, info.pool_phys_addr);
  // The ull suffix makes the sum 64 bits wide; in 32 bits a block near the top of the address
  // space could wrap and pass.
  EXPECT_LE(phys + 12441600ull, uint64_t{info.pool_phys_addr} + info.pool_size);
  EXPECT_EQ(qv_mpi_vb_phys_addr_to_handle(phys), big);
  // An address anywhere in a block resolves to its handle. 12441599 is the offset of the last
  // byte.
  EXPECT_EQ(qv_mpi_vb_phys_addr_to_handle(phys + 12441599), big);
  auto* mapped = static_cast<uint8_t*>(qv_mpi_sys_mmap(info.pool_phys_addr, info.pool_size));
  ASSERT_NE(mapped, nullptr);
  // Written through the user mapping and read back through the driver's view of the block, which
  // proves that both reach the same memory. The pool is mapped from its start, so the block's
  // offset in the pool is added first.
  mapped[phys - info.pool_phys_addr + 100] = 0x77;
  EXPECT_EQ(static_cast<uint8_t*>(vb().view(big))[100], 0x77);
  EXPECT_EQ(qv_mpi_sys_munmap(mapped, info.pool_size), 0);

  EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(big), 1);
  // Adds a second user on the driver's side. The block then needs two releases to become free, and
  // a third is refused because the count is already zero.
  ASSERT_TRUE(vb().add_ref(big));
  EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(big), 2);
  EXPECT_EQ(qv_mpi_vb_release_blk(big), 0);
  EXPECT_EQ(qv_mpi_vb_release_blk(big), 0);
  EXPECT_EQ(qv_mpi_vb_inquire_user_cnt(big), 0);
  EXPECT_EQ(qv_mpi_vb_release_blk(big), kIllegal);

  // Exit is refused while a block is in use, and then the node stays open.
  EXPECT_EQ(qv_mpi_vb_exit(), kBusy);
  EXPECT_EQ(qv_mpi_vb_release_blk(small), 0);
  // With the trace emptied here, the exit must show up as exactly two entries: the command, then
  // the close.
  sim::control::clear_trace();
  ASSERT_EQ(qv_mpi_vb_exit(), 0);
  auto trace = sim::control::trace_of(kVb);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].cmd, 0x00004209u);
  EXPECT_EQ(trace[1].event, sim::Event::close);
  EXPECT_EQ(vb().pool_count(), 0u);
  EXPECT_EQ(mmz().block_count(), 0u);
  EXPECT_FALSE(vb().initialised());

  // The next call opens the node again.
  EXPECT_EQ(qv_mpi_vb_handle_to_phys_addr(big), 0u);
  EXPECT_EQ(sim::control::opens_of(kVb), 1);  // since the exit
  // The handle is stale by now, so zero alone could also mean a failed open. An ioctl as the last
  // event shows that the driver was asked.
  EXPECT_EQ(sim::control::trace_of(kVb).back().event, sim::Event::ioctl);
}

// Exact words: these records hold no address, so they are the same on every ABI.
struct WordCall {
  const char* name;
  // Widened to 64 bits so that one table can hold signed handles and unsigned addresses without -1
  // and 0xFFFFFFFF being confused.
  std::function<int64_t()> call;
  uint32_t cmd;
  uint32_t word_in;
  // Zero for the physical address, -1 for the handle, pool and count.
  int64_t fail;
};

// The words follow the usual ioctl layout. 0xC0044205 is direction read and write (the top two
// bits), size 0x004, type 0x42 ('B') and number 5. The one word serves as both question and
// answer.
const WordCall kWordCalls[] = {
    {"phys_addr_to_handle", [] { return int64_t{qv_mpi_vb_phys_addr_to_handle(0x41234567)}; },
     0xC0044205, 0x41234567, -1},
    {"handle_to_phys_addr", [] { return int64_t{qv_mpi_vb_handle_to_phys_addr(0x10002)}; },
     0xC0044206, 0x10002, 0},
    {"handle_to_pool_id", [] { return int64_t{qv_mpi_vb_handle_to_pool_id(0x10002)}; }, 0xC0044207,
     0x10002, -1},
    {"inquire_user_cnt", [] { return int64_t{qv_mpi_vb_inquire_user_cnt(0x10002)}; }, 0xC0044215,
     0x10002, -1},
};

class VbWordCallTest : public SimTest, public ::testing::WithParamInterface<WordCall> {};

TEST_P(VbWordCallTest, AnswersTheDriversWordOrOneFailureValue) {
  const WordCall& c = GetParam();
  sim::control::remove_node(kVb);
  CaptureStderr();
  EXPECT_EQ(c.call(), c.fail);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("open err\n"));
  sim::control::restore_node(kVb);

  // An arbitrary answer that differs from the argument, so returning the input by mistake would be
  // noticed.
  std::vector<uint8_t> fill = bytes_of(uint32_t{0x00030004});
  sim::control::inject(kVb, c.cmd, 0, 1, fill);
  EXPECT_EQ(c.call(), 0x00030004);
  auto sent = sim::control::commands_of(kVb);
  // One command in total: the call made while the node was gone sent nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, c.cmd);
  EXPECT_EQ(sent[0].in, bytes_of(c.word_in));

  // The refusal comes with a plausible word in the record, and the status must win over it. The
  // injection is used up by one call, so the second call reaches the driver model.
  sim::control::inject(kVb, c.cmd, kRefusal, 1, fill);
  EXPECT_EQ(c.call(), c.fail);
  EXPECT_EQ(c.call(), c.fail);  // no such block: the driver's own refusal
}

INSTANTIATE_TEST_SUITE_P(Calls, VbWordCallTest, ::testing::ValuesIn(kWordCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VbTest, OneCommandCallsSendTheirWordsAndReturnTheAnswer) {
  struct Case {
    const char* name;
    std::function<qv_err_code()> call;
    uint32_t cmd;
    // Empty where the call passes nothing in: init and exit have no argument, and get_cfg is a
    // pure read.
    std::vector<uint8_t> in;
  };
  qv_vb_cfg cfg = two_pools();
  // The record expected from set_mod_pool_cfg: the uid in front of the caller's configuration. It
  // starts zeroed so that bytes nobody sets compare equal.
  mpi::vb_mod_pool_cfg mod{};
  mod.uid = 26;
  mod.cfg = cfg;
  qv_vb_pool_info info{};
  // Sizes can be read from the words. 0x4308420B carries 0x308, or 776 bytes, for the plain
  // configuration; 0x43104211 carries 0x310, or 784, which is 8 more for the uid and the word
  // after it.
  const Case cases[] = {
      {"destroy_pool", [] { return qv_mpi_vb_destroy_pool(17); }, 0xC0044202, bytes_of(17)},
      {"release_blk", [] { return qv_mpi_vb_release_blk(0x20005); }, 0xC0044204, bytes_of(0x20005)},
      {"init", [] { return qv_mpi_vb_init(); }, 0x00004208, {}},
      {"exit", [] { return qv_mpi_vb_exit(); }, 0x00004209, {}},
      {"set_cfg", [&] { return qv_mpi_vb_set_cfg(&cfg); }, 0x4308420B, bytes_of(cfg)},
      {"get_cfg", [&] { return qv_mpi_vb_get_cfg(&cfg); }, 0x8308420A, {}},
      {"get_pool_info", [&] { return qv_mpi_vb_get_pool_info(9, &info); }, 0xC028420C,
       bytes_of(mpi::vb_pool_info_req{9, 0, {}})},
      {"init_mod_common_pool", [] { return qv_mpi_vb_init_mod_common_pool(26); }, 0x4004420E,
       bytes_of(26u)},
      {"exit_mod_common_pool", [] { return qv_mpi_vb_exit_mod_common_pool(26); }, 0x4004420F,
       bytes_of(26u)},
      {"get_mod_pool_cfg", [&] { return qv_mpi_vb_get_mod_pool_cfg(26, &cfg); }, 0xC3104210,
       bytes_of(mpi::vb_mod_pool_cfg{26, 0, {}})},
      {"set_mod_pool_cfg", [&] { return qv_mpi_vb_set_mod_pool_cfg(26, &cfg); }, 0x43104211,
       bytes_of(mod)},
      {"delete_buf_from_ext_pool", [] { return qv_mpi_vb_delete_buf_from_ext_pool(0x30001, 9); },
       0x40204218, bytes_of(mpi::vb_ext_buf_info{0, 0x30001, 0, 0, 0, 0, 9})},
  };
  for (const Case& c : cases) {
    sim::control::clear_trace();
    // A refusal is injected for every row, so none of the pools, blocks or modules named in the
    // table has to exist, and init and exit change no state.
    sim::control::inject(kVb, c.cmd, kRefusal);
    EXPECT_EQ(c.call(), kRefusal) << c.name;
    auto sent = sim::control::commands_of(kVb);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].cmd, c.cmd) << c.name;
    EXPECT_EQ(sent[0].in, c.in) << c.name;
  }
  // A refused read leaves the caller's record as it was.
  EXPECT_EQ(bytes_of(cfg), bytes_of(two_pools()));
  EXPECT_EQ(bytes_of(info), bytes_of(qv_vb_pool_info{}));
}

TEST_F(VbTest, NameCheckCoversAll16PoolsWhateverTheCount) {
  struct Case {
    const char* name;
    std::function<qv_err_code(const qv_vb_cfg*)> set;
  };
  const Case calls[] = {
      {"set_cfg", [](const qv_vb_cfg* c) { return qv_mpi_vb_set_cfg(c); }},
      {"set_mod_pool_cfg", [](const qv_vb_cfg* c) { return qv_mpi_vb_set_mod_pool_cfg(4, c); }},
  };
  for (const Case& call : calls) {
    qv_vb_cfg cfg{};
    cfg.max_pool_cnt = 1;
    cfg.comm_pool[0] = {0x1000, 1, 0, "zone"};
    // Thirty-two characters with no terminator, one more than the longest name. It sits in entry
    // 15 although max_pool_cnt is 1, so a check that stopped at the count would miss it.
    std::memset(cfg.comm_pool[15].mmz_name, 'z', 32);
    struct Entry {
      uint64_t size;
      uint32_t count;
      bool refused;
    };
    // The same name is refused just when the entry has both a block size and a block count. If
    // either is zero the entry describes no pool, its name is ignored and the command goes out.
    for (const Entry& e : {Entry{0x1000, 1, true}, Entry{0, 1, false}, Entry{0x1000, 0, false}}) {
      cfg.comm_pool[15].blk_size = e.size;
      cfg.comm_pool[15].blk_cnt = e.count;
      sim::control::clear_trace();
      CaptureStdout();
      qv_err_code ret = call.set(&cfg);
      std::string out = GetCapturedStdout();
      if (e.refused) {
        EXPECT_EQ(ret, kIllegal) << call.name;
        EXPECT_EQ(out, "mmz name len it's too long\n") << call.name;
        EXPECT_TRUE(sim::control::commands_of(kVb).empty()) << call.name;
      } else {
        EXPECT_EQ(ret, 0) << call.name;
        EXPECT_EQ(out, "") << call.name;
        EXPECT_EQ(sim::control::commands_of(kVb).size(), 1u) << call.name;
      }
    }
    // Both calls also test the pointer before they read any entry.
    EXPECT_EQ(call.set(nullptr), kNullPtr);
  }
}

TEST_F(VbTest, UidAbove26IsRefusedBeforeTheNodeOpens) {
  qv_vb_cfg cfg{};
  // -1 stands for the negative values: a test of the upper bound alone on a signed uid would let
  // it through.
  for (qv_vb_uid uid : {27, 1000, -1}) {
    EXPECT_EQ(qv_mpi_vb_init_mod_common_pool(uid), kIllegal);
    EXPECT_EQ(qv_mpi_vb_exit_mod_common_pool(uid), kIllegal);
    EXPECT_EQ(qv_mpi_vb_get_mod_pool_cfg(uid, &cfg), kIllegal);
    EXPECT_EQ(qv_mpi_vb_set_mod_pool_cfg(uid, &cfg), kIllegal);
    // The uid is judged before the pointer, so a bad uid with a null record reports kIllegal and
    // not kNullPtr.
    EXPECT_EQ(qv_mpi_vb_set_mod_pool_cfg(uid, nullptr), kIllegal);
  }
  EXPECT_EQ(sim::control::opens_of(kVb), 0);
  // With a valid uid the null pointer is reached, and it too is refused without opening the node.
  EXPECT_EQ(qv_mpi_vb_get_mod_pool_cfg(26, nullptr), kNullPtr);
  EXPECT_EQ(sim::control::opens_of(kVb), 0);

  // 26 is a module like any other: its pools come and go with it.
  qv_vb_cfg mod{};
  mod.max_pool_cnt = 1;
  mod.comm_pool[0] = {0x2000, 2, 0, ""};
  ASSERT_EQ(qv_mpi_vb_set_mod_pool_cfg(26, &mod), 0);
  ASSERT_EQ(qv_mpi_vb_get_mod_pool_cfg(26, &cfg), 0);
  EXPECT_EQ(bytes_of(cfg), bytes_of(mod));
  EXPECT_EQ(qv_mpi_vb_exit_mod_common_pool(4), 0);  // never initialised: nothing to do
  ASSERT_EQ(qv_mpi_vb_init_mod_common_pool(26), 0);
  EXPECT_EQ(vb().pool_count(), 1u);
  EXPECT_EQ(qv_mpi_vb_exit_mod_common_pool(26), 0);
  EXPECT_EQ(vb().pool_count(), 0u);
}

TEST_F(VbTest, GetBlkSendsTheZoneNameOnlyForAnyCommonPool) {
  const std::string n40(40, 'n');
  struct Case {
    qv_vb_pool pool;
    const char* name;
    bool sent;
    std::string sent_name;
    uint32_t any;
  };
  // An explicit pool makes the name irrelevant: pool 3 accepts even the 40-character one and sends
  // an empty name. With -1 the name picks the zone, so it is sent, and one that is too long stops
  // the call before any command.
  const Case cases[] = {
      {3, n40.c_str(), true, "", 0}, {3, "zone", true, "", 0},        {-1, "zone", true, "zone", 1},
      {-1, nullptr, true, "", 1},    {-1, n40.c_str(), false, "", 1},
  };
  for (const Case& c : cases) {
    sim::control::clear_trace();
    CaptureStderr();
    // No pool is configured in this test, so every row fails. What is under test is the record
    // that was sent.
    EXPECT_EQ(qv_mpi_vb_get_blk(c.pool, 0x1234, c.name), -1);
    std::string err = GetCapturedStderr();
    auto sent = sim::control::commands_of(kVb);
    if (!c.sent) {
      EXPECT_THAT(err, HasSubstr("[Info]:mmz name it's too long\n"));
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, 0xC0404203u);
    auto rec = sent_record<mpi::vb_pool_blk_info>(sent[0]);
    EXPECT_EQ(rec.pool_id, c.pool);
    EXPECT_EQ(rec.blk_size, 0x1234u);
    EXPECT_EQ(rec.blk_cnt, 0u);
    EXPECT_EQ(rec.blk_handle, -1);
    EXPECT_EQ(rec.any_common_pool, c.any);
    EXPECT_EQ(rec.remap_mode, 0u);
    EXPECT_EQ(std::string(rec.mmz_name), c.sent_name);
  }
}

TEST_F(VbTest, CommonPoolOfANamedZone) {
  mmz().add_zone("fast", 1 << 20);
  qv_vb_cfg cfg = two_pools();
  cfg.max_pool_cnt = 3;
  std::strcpy(cfg.comm_pool[2].mmz_name, "fast");
  cfg.comm_pool[2].blk_size = 0x4000;
  cfg.comm_pool[2].blk_cnt = 1;
  ASSERT_EQ(qv_mpi_vb_set_cfg(&cfg), 0);
  ASSERT_EQ(qv_mpi_vb_init(), 0);
  // 0x100 bytes would also fit the 0x1000 pool. Getting a 0x4000 block shows that the zone name
  // narrows the search before the size is compared.
  qv_vb_blk blk = qv_mpi_vb_get_blk(-1, 0x100, "fast");
  ASSERT_NE(blk, -1);
  qv_vb_pool_info info{};
  ASSERT_EQ(qv_mpi_vb_get_pool_info(qv_mpi_vb_handle_to_pool_id(blk), &info), 0);
  EXPECT_EQ(info.blk_size, 0x4000u);
  EXPECT_EQ(mmz().block_zone(info.pool_phys_addr), "fast");
  EXPECT_EQ(qv_mpi_vb_get_blk(-1, 0x100, "fast"), -1);  // its one block is taken
  // An unknown zone fails although the unnamed pools still have free blocks; there is no fallback
  // to them.
  EXPECT_EQ(qv_mpi_vb_get_blk(-1, 0x100, "slow"), -1);
}

TEST_F(VbTest, PrivatePoolCreateGetDestroy) {
  qv_vb_pool_cfg cfg{0x3000, 2, 1, "anon"};
  // Overwrites the terminator too, which makes the name one character too long.
  std::memset(cfg.mmz_name, 'a', sizeof cfg.mmz_name);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vb_create_pool(&cfg), -1);
  EXPECT_EQ(qv_mpi_vb_create_pool(nullptr), -1);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Info]:mmz name it's too long!\n"));
  EXPECT_THAT(err, HasSubstr("[Info]:null ptr!\n"));
  EXPECT_TRUE(sim::control::commands_of(kVb).empty());

  cfg.mmz_name[31] = '\0';  // 31 characters: the longest name
  mmz().add_zone(std::string(31, 'a'), 1 << 20);
  qv_vb_pool pool = qv_mpi_vb_create_pool(&cfg);
  ASSERT_GE(pool, 0);
  // The first command in the trace is this create, because the two refused ones sent nothing.
  auto rec = sent_record<mpi::vb_pool_blk_info>(sim::control::commands_of(kVb)[0]);
  EXPECT_EQ(rec.pool_id, -1);
  EXPECT_EQ(rec.blk_size, 0x3000u);
  EXPECT_EQ(rec.blk_cnt, 2u);
  EXPECT_EQ(rec.blk_handle, -1);
  EXPECT_EQ(rec.remap_mode, 1u);
  EXPECT_EQ(std::string(rec.mmz_name), std::string(31, 'a'));

  qv_vb_blk a = qv_mpi_vb_get_blk(pool, 0x3000, nullptr);
  qv_vb_blk b = qv_mpi_vb_get_blk(pool, 1, nullptr);
  ASSERT_NE(a, -1);
  ASSERT_NE(b, -1);
  EXPECT_NE(a, b);
  EXPECT_EQ(qv_mpi_vb_get_blk(pool, 1, nullptr), -1);  // both taken
  EXPECT_EQ(qv_mpi_vb_get_blk(-1, 1, nullptr), -1);    // a private pool is not a common one
  // A pool cannot be destroyed while blocks are out. Both must be released first, after which its
  // memory goes back to the allocator.
  EXPECT_EQ(qv_mpi_vb_destroy_pool(pool), kBusy);
  EXPECT_EQ(qv_mpi_vb_release_blk(a), 0);
  EXPECT_EQ(qv_mpi_vb_release_blk(b), 0);
  EXPECT_EQ(qv_mpi_vb_destroy_pool(pool), 0);
  EXPECT_EQ(mmz().block_count(), 0u);
  EXPECT_NE(qv_mpi_vb_destroy_pool(pool), 0);
}

TEST_F(VbTest, ExternalPoolTakesOnlyMemoryTheChipHandedOut) {
  qv_vb_ext_pool_cfg cfg{0x2000, 2, 0};
  qv_vb_pool pool = qv_mpi_vb_create_ext_pool(&cfg);
  ASSERT_GE(pool, 0);
  uint32_t phys = 0;
  void* virt = nullptr;
  // Room for three blocks of 0x2000 while the pool takes two, so the last insert below fails
  // because the pool is full and not for want of memory.
  ASSERT_EQ(qv_mpi_sys_mmz_alloc(&phys, &virt, "ext", nullptr, 0x6000), 0);

  qv_vb_blk blk = qv_mpi_vb_insert_buf_to_ext_pool(pool, phys, 0x2000, 5);
  ASSERT_NE(blk, -1);
  auto rec = sent_record<mpi::vb_ext_buf_info>(sim::control::commands_of(kVb).back());
  EXPECT_EQ(sim::control::commands_of(kVb).back().cmd, 0xC0204217u);
  EXPECT_EQ(bytes_of(rec), bytes_of(mpi::vb_ext_buf_info{pool, -1, phys, 0, 0x2000, 5, 0}));
  // Outside the chip's memory, beyond the block, already a block, too small for the pool.
  EXPECT_EQ(qv_mpi_vb_insert_buf_to_ext_pool(pool, 0x10000000, 0x2000, 0), -1);
  // The range would end at offset 0x7000, past the 0x6000 bytes that were allocated.
  EXPECT_EQ(qv_mpi_vb_insert_buf_to_ext_pool(pool, phys + 0x5000, 0x2000, 0), -1);
  EXPECT_EQ(qv_mpi_vb_insert_buf_to_ext_pool(pool, phys, 0x2000, 0), -1);
  EXPECT_EQ(qv_mpi_vb_insert_buf_to_ext_pool(pool, phys + 0x2000, 0x1000, 0), -1);
  // None of the refused inserts used up a slot: the pool still has room for its second block.
  qv_vb_blk second = qv_mpi_vb_insert_buf_to_ext_pool(pool, phys + 0x2000, 0x2000, 0);
  ASSERT_NE(second, -1);
  EXPECT_EQ(qv_mpi_vb_insert_buf_to_ext_pool(pool, phys + 0x4000, 0x2000, 0), -1);  // full

  qv_vb_blk got = qv_mpi_vb_get_blk(pool, 0x2000, nullptr);
  // Which of the two blocks is handed out is left open, so the rest works with whichever came.
  ASSERT_TRUE(got == blk || got == second);
  static_cast<uint8_t*>(virt)[qv_mpi_vb_handle_to_phys_addr(got) - phys] = 0x42;
  EXPECT_EQ(*static_cast<uint8_t*>(vb().view(got)), 0x42);
  // A block in use cannot be taken out of the pool. Once released it can, and its handle then no
  // longer resolves to an address.
  EXPECT_EQ(qv_mpi_vb_delete_buf_from_ext_pool(got, 0), kBusy);
  EXPECT_EQ(qv_mpi_vb_release_blk(got), 0);
  EXPECT_EQ(qv_mpi_vb_delete_buf_from_ext_pool(got, 0), 0);
  EXPECT_EQ(qv_mpi_vb_handle_to_phys_addr(got), 0u);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vb_create_ext_pool(nullptr), -1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:null ptr!\n"));
}

TEST_F(VbTest, SupplementAddressIsOneWordAndOpensFirst) {
  sim::control::remove_node(kVb);
  CaptureStderr();
  // The node is gone and the pointer is null as well. The answer kNotReady shows that opening
  // comes before the pointer test.
  EXPECT_EQ(qv_mpi_vb_get_supplement_addr(0, nullptr), kNotReady);
  GetCapturedStderr();
  sim::control::restore_node(kVb);
  EXPECT_EQ(qv_mpi_vb_get_supplement_addr(0, nullptr), kNullPtr);
  EXPECT_TRUE(sim::control::commands_of(kVb).empty());

  qv_vb_cfg cfg = two_pools();
  ASSERT_EQ(qv_mpi_vb_set_cfg(&cfg), 0);
  ASSERT_EQ(qv_mpi_vb_init(), 0);
  qv_vb_blk blk = qv_mpi_vb_get_blk(-1, 1, nullptr);
  // The outer words are guards. Only the middle one may change, and its start value makes the
  // written zero visible.
  uint32_t words[3] = {0xDDDDDDDD, 0xEEEEEEEE, 0xDDDDDDDD};
  ASSERT_EQ(qv_mpi_vb_get_supplement_addr(blk, &words[1]), 0);
  EXPECT_EQ(words[0], 0xDDDDDDDDu);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0xDDDDDDDDu);
  auto sent = sim::control::commands_of(kVb).back();
  // The record holds a pointer, so its size and with it the command word depend on the ABI. The
  // literal word is checked for 32-bit builds: 8 bytes, a 4-byte handle and a 4-byte pointer, with
  // number 0x14, which is 20.
  EXPECT_EQ(sent.cmd, mpi::ioc_rw<mpi::vb_supplement_req>('B', 20));
#if UINTPTR_MAX == 0xFFFFFFFF
  EXPECT_EQ(sent.cmd, 0xC0084214u);
#endif
  auto req = sent_record<mpi::vb_supplement_req>(sent);
  EXPECT_EQ(req.blk_handle, static_cast<uint32_t>(blk));
  EXPECT_EQ(req.result, &words[1]);
  EXPECT_NE(qv_mpi_vb_get_supplement_addr(-5, &words[1]), 0);
}

TEST_F(VbTest, UnsupportedCallsAnswerAtOnce) {
  // A null pointer gets the same answer, so the argument is not looked at first.
  EXPECT_EQ(qv_mpi_vb_set_supplement_cfg(nullptr), kNotSupported);
  EXPECT_EQ(qv_mpi_vb_get_supplement_cfg(nullptr), kNotSupported);
  EXPECT_EQ(sim::control::opens_of(kVb), 0);
}

TEST_F(VbTest, ExitKeepsTheNodeOnRefusalAndSucceedsWhenCloseFails) {
  sim::control::inject(kVb, 0x00004209, kRefusal);
  EXPECT_EQ(qv_mpi_vb_exit(), kRefusal);
  // The refused exit kept its handle, so the next exit can use it without another open.
  EXPECT_EQ(sim::Chip::get().handles_of(kVb).size(), 1u);
  sim::control::fail_next_close(kVb);
  CaptureStderr();
  // Once the driver has accepted the exit, a failing close is merely logged. The handle is
  // forgotten all the same, and the init below opens the node a second time.
  EXPECT_EQ(qv_mpi_vb_exit(), 0);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("close vb fail"));
  EXPECT_EQ(sim::Chip::get().handles_of(kVb).size(), 0u);
  EXPECT_EQ(qv_mpi_vb_init(), static_cast<qv_err_code>(0xA001800Bu));  // not configured
  EXPECT_EQ(sim::control::opens_of(kVb), 2);
}

TEST_F(VbTest, MissingNodeIsNotReadyOrMinusOne) {
  sim::control::remove_node(kVb);
  qv_vb_cfg cfg = two_pools();
  qv_vb_pool_cfg pool_cfg{0x1000, 1, 0, ""};
  CaptureStderr();
  EXPECT_EQ(qv_mpi_vb_init(), kNotReady);
  EXPECT_EQ(qv_mpi_vb_exit(), kNotReady);
  EXPECT_EQ(qv_mpi_vb_set_cfg(&cfg), kNotReady);
  EXPECT_EQ(qv_mpi_vb_create_pool(&pool_cfg), -1);
  EXPECT_EQ(qv_mpi_vb_get_blk(-1, 1, nullptr), -1);
  EXPECT_EQ(qv_mpi_vb_insert_buf_to_ext_pool(0, 0x40000000, 1, 0), -1);
  // Six calls must give six messages: a failed open is not remembered, and each call tries again.
  std::string err = GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("open err"); at != std::string::npos;
       at = err.find("open err", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 6u);
}

}  // namespace
