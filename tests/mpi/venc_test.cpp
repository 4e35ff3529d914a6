/*
 * Exercises the encoder module from two sides: the packet translation and quality arithmetic as
 * plain functions, and the public calls against a simulated driver node. Most driver tests create
 * and start a channel, feed packs straight into the driver, take them through the library and give
 * them back, then compare payloads, counters and the trace of opens, commands, mappings and
 * unmappings. Injected answers stand in for driver states that are hard to reach, such as a
 * refused command or an empty buffer. Frames must be released oldest first, and a ring is read
 * through a mapping that shows it twice in a row, so a frame crossing its end stays contiguous.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "mpi/venc_internal.h"
#include "mpi/venc_records.h"
#include "platform/device.h"
#include "qv_sys.h"
#include "qv_venc.h"
#include "sim/nodes/venc.h"
#include "support/sim_test.h"
#include "support/venc_support.h"

namespace {

using qvtest::bytes_of;
using qvtest::command_words;
using qvtest::venc_attr;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace cmd = mpi::venc_cmd;

constexpr qv_err_code kInvalidChn = static_cast<qv_err_code>(0xA0088003u);
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0088007u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA008800Au);
constexpr qv_err_code kNoMem = static_cast<qv_err_code>(0xA0088014u);
constexpr qv_err_code kBufEmpty = static_cast<qv_err_code>(0xA0088016u);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0088018u);
// Injected wherever a test needs a refusal. It is also the simulated driver's real answer for a
// channel that does not exist, so some tests expect it without injecting it.
constexpr qv_err_code kRefusal = static_cast<qv_err_code>(0xA0088009u);
const char kNode[] = "/dev/venc";

// ---- Pure rules: packet translation and quality figures ----

struct TranslateCase {
  const char* name;
  uint32_t payload;
  uint32_t phys;  // driver view: header address
  uint32_t user_phys;
  // Zero means that the packet has no address in the mapping.
  uintptr_t user_addr;
};

// Translating to the user's view steps over the header: the physical address grows by its length
// and len shrinks by it. Translating back must restore both exactly, because the driver compares
// what it is given. offset passes through both ways.
TEST(VencTranslationTest, PacketsTurnIntoAddressesInsideTheMappingAndBack) {
  // The physical start, the size, the user mapping and the kernel mapping of a one-megabyte ring.
  // A header at 0x10000FC0 with 64 bytes has its data at 0x10001000, which is 0x1000 into the ring
  // and so at 0xB6001000 for the user.
  const mpi::VencBufView buf{0x10000000u, 0x100000u, 0xB6000000u, 0xC8000000u};
  const TranslateCase cases[] = {
      {"inside", 1, 0x10000FC0u, 0x10001000u, 0xB6001000u},
      {"data at the ring end reads at its start", 1, 0x100FFFC0u, 0x10100000u, 0xB6000000u},
      {"header at the start", 1, 0x10000000u, 0x10000040u, 0xB6000040u},
      {"data at the buffer start", 1, 0x0FFFFFC0u, 0x10000000u, 0},
      {"beyond the end", 1, 0x10100000u, 0x10100040u, 0},
      {"below the buffer", 1, 0x00001000u, 0x00001040u, 0},
      {"wide header", 1006, 0x10000F80u, 0x10001000u, 0xB6001000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t h = mpi::venc_pack_header_len(c.payload);
    qv_venc_pack pack{};
    pack.phys_addr = c.phys;
    pack.len = 1000;
    pack.offset = 7;
    mpi::venc_pack_to_user(pack, buf, h);
    EXPECT_EQ(pack.phys_addr, c.user_phys);
    EXPECT_EQ(pack.len, 1000 - h);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pack.addr), c.user_addr);
    EXPECT_EQ(pack.offset, 7u);
    mpi::venc_pack_to_driver(pack, buf, h);
    EXPECT_EQ(pack.phys_addr, c.phys);
    EXPECT_EQ(pack.len, 1000u);
    // The header's address decides whether a packet is inside, not the data's. With the header at
    // 0x0FFFFFC0 the data begins exactly at the ring's start, and the packet still gets no
    // address.
    const bool inside = c.phys >= buf.phys && c.phys < buf.phys + buf.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pack.addr),
              inside ? uintptr_t{0xC8000000u + (c.phys - buf.phys)} : 0);
  }
  // A packet inside the ring comes back at the kernel address of its header.
  qv_venc_pack pack{};
  pack.phys_addr = 0x10000FC0u;
  pack.len = 100;
  mpi::venc_pack_to_user(pack, buf, 64);
  mpi::venc_pack_to_driver(pack, buf, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pack.addr), uintptr_t{0xC8000FC0u});
}

// A psnr of 0 in a row means that only the rescaled sum is compared.
struct QualityCase {
  uint32_t payload;
  uint32_t pix;
  uint64_t sse;
  double psnr;
  uint64_t rescaled;
};

// Payloads 96 and 265 have their own scale each, so the same SSE gives 21.8 and 29.0 dB. Payload
// 1002 has no figure to compute: it gets the fixed 99.9 and keeps its SSE.
TEST(VencQualityTest, PsnrAndRescaledSse) {
  const QualityCase cases[] = {
      {96, 2073600, 1000000000ull, 21.8096, 227555555441ull},
      {265, 2073600, 1000000000ull, 29.0112, 173375661288ull},
      {96, 2073600, 1, 0, 113},
      {265, 2073600, 1, 0, 85},
      {96, 100, 0, 0, 0},  // no unsigned wrap for an SSE of 0
      {265, 100, 0, 0, 0},
      {1002, 100, 12345, 99.9, 12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.payload << " sse " << c.sse);
    if (c.psnr != 0) {
      EXPECT_NEAR(mpi::mpi_venc_calc_psnr(c.payload, c.pix, c.sse), c.psnr, 5e-5);
    }
    EXPECT_EQ(mpi::venc_rescale_sse(c.payload, c.sse), c.rescaled);
  }
  // A is computed exactly before the logarithm: 10 log10(151690320000 / SSE).
  EXPECT_DOUBLE_EQ(mpi::mpi_venc_calc_psnr(96, 2073600, 151690320000ull), 0.0);
  // An SSE equal to the numerator makes the ratio 1 and the logarithm exactly 0, which holds only
  // if the numerator, 796374180000 here, was not rounded.
  EXPECT_DOUBLE_EQ(mpi::mpi_venc_calc_psnr(265, 2073600, 796374180000ull), 0.0);
}

// ---- Against the simulated encoder ----

class VencTest : public qvtest::SimTest {
 protected:
  sim::VencDriver& drv() { return sim::control::driver<sim::VencDriver>(kNode); }

  // The -1 asks for pictures without a count. The assertions leave only this helper when they
  // fail, so the test itself continues.
  void create_started(int32_t chn, const qv_venc_chn_attr& attr) {
    ASSERT_EQ(qv_mpi_venc_create_chn(chn, &attr), 0);
    qv_venc_recv_pic_param p{-1};
    ASSERT_EQ(qv_mpi_venc_start_chn(chn, &p), 0);
  }

  // Polls with a zero timeout, so it never blocks. The descriptor is readable while the driver
  // holds a frame that has not been taken yet.
  static bool readable(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
  }

  // The i / 251 term breaks the 256-byte period of i * 7. Without it, data read from a wrong page
  // would match: bytes 0 and 4096 would be equal, while with it they differ by 16.
  static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return v;
  }
};

// The limit is 128, so 128 itself is the first bad channel. The check comes before any open, which
// the empty trace at the end confirms.
TEST_F(VencTest, BadChannelIsRefusedBeforeAnyNodeIsOpened) {
  qv_venc_chn_attr attr = venc_attr(QV_PT_H265, 320, 240);
  for (int32_t chn : {128, -1, 200}) {
    CaptureStderr();
    EXPECT_EQ(qv_mpi_venc_create_chn(chn, &attr), kInvalidChn);
    EXPECT_EQ(qv_mpi_venc_close_fd(chn), kInvalidChn);
    EXPECT_EQ(qv_mpi_venc_get_fd(chn), kInvalidChn);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[Func]:mpi_venc_check_chn [Line]:"));
    EXPECT_THAT(err, HasSubstr("[Info]:func:mpi_venc_check_chn, chn id " + std::to_string(chn) +
                               " err,should in [0,VENC_MAX_CHN_NUM)\n"));
  }
  // The error code is returned through an int and has its top bit set, so a caller can treat any
  // negative value as a failure.
  EXPECT_LT(qv_mpi_venc_get_fd(200), 0);
  EXPECT_TRUE(sim::control::trace_of(kNode).empty());
}

TEST_F(VencTest, NullRecordIsReportedAfterTheChannelIsOpenedAndBound) {
  CaptureStderr();
  EXPECT_EQ(qv_mpi_venc_create_chn(5, nullptr), kNullPtr);
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("[Info]:func:mpi_venc_check_null,NULL pointer detected\n"));
  EXPECT_EQ(command_words(kNode), std::vector<uint32_t>{cmd::bind});
  // The bind carries the channel number as a single 32-bit word.
  EXPECT_EQ(sim::control::commands_of(kNode)[0].in, bytes_of(uint32_t{5}));
  EXPECT_EQ(sim::control::opens_of(kNode), 1);  // not the mapping descriptor yet
}

TEST_F(VencTest, MissingNodeIsNotReadyWithTheOpenLine) {
  // With the node gone the open fails, so the call ends before any command could be sent.
  sim::control::remove_node(kNode);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_venc_stop_chn(3), kNotReady);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:func:mpi_venc_open, chn 3 open err!\n"));
}

// One mapping of twice the ring's length shows the ring two times in a row. A frame that runs past
// the end can then be read in one piece from the first half into the second.
TEST_F(VencTest, CreateMapsTheRingTwiceSoItsSecondHalfMirrorsTheFirst) {
  qv_venc_chn_attr attr = venc_attr(QV_PT_H265, 320, 240, 10000);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  EXPECT_EQ(command_words(kNode), (std::vector<uint32_t>{cmd::bind, cmd::create, cmd::buf_info}));
  auto sent = sim::control::commands_of(kNode);
  EXPECT_EQ(sent[1].in, bytes_of(attr));
  const auto st = drv().stats(0);
  // 10000 bytes are rounded up to three pages of 4096. The double mapping depends on this: the
  // second copy can start only at a page boundary.
  EXPECT_EQ(st.buf_size, 12288u);  // whole pages

  qv_venc_stream_buf_info info{};
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), 0);
  EXPECT_EQ(info.phys_addr, st.buf_phys);
  EXPECT_EQ(info.buf_size, st.buf_size);
  ASSERT_NE(info.user_addr, nullptr);
  // Mapped already: the information call does not ask the driver again.
  EXPECT_EQ(command_words(kNode).back(), cmd::buf_info);
  EXPECT_EQ(command_words(kNode).size(), 3u);

  // Writes through the chip's view of the memory and reads through the user's mapping. The first
  // byte must appear at 0 and at buf_size, the last one at 2 * buf_size - 1.
  auto* chip_view = sim::control::phys().at<uint8_t>(st.buf_phys);
  chip_view[0] = 0x5A;
  chip_view[st.buf_size - 1] = 0xA5;
  EXPECT_EQ(info.user_addr[0], 0x5A);
  EXPECT_EQ(info.user_addr[st.buf_size], 0x5A);
  EXPECT_EQ(info.user_addr[2 * st.buf_size - 1], 0xA5);
  int mmaps = 0;
  for (auto& e : sim::control::trace_of(kNode)) {
    if (e.event == sim::Event::mmap) {
      ++mmaps;
      // The offset given to mmap is the physical address of the ring.
      EXPECT_EQ(e.offset, st.buf_phys);
    }
  }
  EXPECT_EQ(mmaps, 1);
}

struct CreateFailure {
  const char* name;
  std::function<void(const std::vector<uint8_t>& info)> arrange;
  qv_err_code result;
  // True where the driver already has the channel when the failure occurs, so the library must
  // send a destroy before it returns the error.
  bool destroys;
};

// Builds the driver's answer about a ring. needs tells whether the caller must map it, and id
// identifies the buffer; the kernel address is fixed at 0xC0000000.
std::vector<uint8_t> buf_info_bytes(uint32_t phys, uint32_t size, uint32_t needs, uint32_t id) {
  mpi::venc_kernel_buf_info info{phys, 0, 0xC0000000u, size, QV_PT_H265, needs, id};
  return bytes_of(info);
}

// A create has three steps: the command, the buffer query and the mapping. A failure in the first
// leaves nothing to undo; one in a later step must end with a destroy. An empty buffer is an error
// only if the driver says that it must be mapped.
TEST_F(VencTest, CreateRollsBackWhatTheDriverCannotComplete) {
  const CreateFailure cases[] = {
      {"create refused", [](auto&) { sim::control::inject(kNode, cmd::create, kRefusal); },
       kRefusal, false},
      {"buffer information refused",
       [](auto&) { sim::control::inject(kNode, cmd::buf_info, kRefusal); }, kRefusal, true},
      {"empty buffer that must be mapped",
       [](auto&) {
         sim::control::inject(kNode, cmd::buf_info, 0, 1, buf_info_bytes(0x40000000u, 0, 1, 9));
       },
       kNoMem, true},
      {"empty buffer that need not be mapped",
       [](auto&) {
         sim::control::inject(kNode, cmd::buf_info, 0, 1, buf_info_bytes(0x40000000u, 0, 0, 9));
       },
       0, false},
      {"mapping fails", [](auto&) { sim::control::fail_next_mmap(kNode); }, kNoMem, true},
      // A doubled length beyond the address space is refused before mmap could wrap it.
      {"buffer too large to map",
       [](auto&) {
         sim::control::inject(kNode, cmd::buf_info, 0, 1,
                              buf_info_bytes(0x40000000u, 0xFFFFF000u, 1, 9));
       },
       kNoMem, true},
  };
  int32_t chn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange({});
    sim::control::clear_trace();
    qv_venc_chn_attr attr = venc_attr(QV_PT_H265, 320, 240);
    CaptureStderr();
    EXPECT_EQ(qv_mpi_venc_create_chn(chn, &attr), c.result);
    // Ends the capture, because only one capture of standard error can be active at a time and the
    // next row starts another.
    GetCapturedStderr();
    auto words = command_words(kNode);
    // The rollback has to be the last command, with nothing sent for the channel after it.
    EXPECT_EQ(words.back() == cmd::destroy, c.destroys);
    // Every row uses a new channel, so a channel that one row leaves created cannot turn the next
    // create into a refusal.
    ++chn;
  }
}

// The mapping descriptor is shared by all channels and goes away with the last of them. Closing a
// channel that is not open succeeds, both before the first use and after an earlier close.
TEST_F(VencTest, ClosingTheLastChannelClosesTheMappingDescriptor) {
  EXPECT_EQ(qv_mpi_venc_close_fd(9), 0);  // never opened, before any initialisation
  qv_venc_chn_attr attr = venc_attr(QV_PT_H264, 320, 240);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  ASSERT_GE(qv_mpi_venc_get_fd(1), 0);
  // One open for each of the two channels and one for mapping; channel 1 needs no second mapping
  // descriptor.
  EXPECT_EQ(sim::control::opens_of(kNode), 3);
  auto open_count = [] { return sim::Chip::get().handles_of(kNode).size(); };
  EXPECT_EQ(qv_mpi_venc_close_fd(0), 0);
  EXPECT_EQ(open_count(), 2u);  // channel 1 and the mapping descriptor
  EXPECT_EQ(qv_mpi_venc_close_fd(1), 0);
  EXPECT_EQ(open_count(), 0u);
  EXPECT_EQ(qv_mpi_venc_close_fd(1), 0);
}

// A system exit must release everything a channel still holds, without a destroy or close from the
// caller. The module then starts over from nothing on the next create.
TEST_F(VencTest, SystemExitClosesAndUnmapsEverythingAndTheNextCallStartsAgain) {
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  qv_venc_chn_attr attr = venc_attr(QV_PT_H265, 320, 240);
  ASSERT_EQ(qv_mpi_venc_create_chn(2, &attr), 0);
  qv_venc_stream_buf_info info{};
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(2, &info), 0);
  // mincore accepts only page-aligned addresses, so the pointer is rounded down to its page. The
  // call returns 0 only if that page is mapped.
  uint8_t* page = info.user_addr - (reinterpret_cast<uintptr_t>(info.user_addr) & 4095);
  unsigned char vec[2];
  ASSERT_EQ(mincore(page, 4096, vec), 0);

  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_TRUE(sim::Chip::get().handles_of(kNode).empty());
  // The mapping is gone: unmapped whole through the seam (the address range itself may already
  // hold another mapping of the process).
  size_t unmapped = 0;
  for (auto& e : sim::control::trace_of(kNode))
    unmapped += e.event == sim::Event::munmap && e.answer == 0;
  EXPECT_EQ(unmapped, 1u);

  ASSERT_EQ(qv_mpi_venc_create_chn(2, &attr), 0);
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(2, &info), 0);
  EXPECT_NE(info.user_addr, nullptr);
}

// Eight threads make the first use at the same moment. The shared descriptor must still be opened
// exactly once, or the surplus one would never be closed with the last channel.
TEST_F(VencTest, FirstUseOfManyChannelsAtOnceOpensOneMappingDescriptor) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int chn = 0; chn < kThreads; ++chn) {
    threads.emplace_back([chn, &failures] {
      qv_venc_chn_attr attr = venc_attr(QV_PT_H264, 64, 64, 8192);
      if (qv_mpi_venc_create_chn(chn, &attr) != 0) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int sync_opens = 0;
  // The mapping descriptor is the one opened with O_SYNC, which tells it apart from the channel
  // descriptors.
  for (auto& h : sim::Chip::get().handles_of(kNode)) sync_opens += (h->flags() & O_SYNC) != 0;
  EXPECT_EQ(sync_opens, 1);
  EXPECT_EQ(sim::control::opens_of(kNode), kThreads + 1);
}

// Each of these calls is a single command on a bound channel. Every one runs twice: once normally,
// to compare the bytes sent, and once with an injected refusal, to see that the answer is returned
// as it is.
TEST_F(VencTest, OneCommandCallsSendTheirRecordsAndReturnTheDriversAnswer) {
  qv_venc_chn_attr attr = venc_attr(QV_PT_H264, 320, 240);
  ASSERT_EQ(qv_mpi_venc_create_chn(1, &attr), 0);
  qv_venc_recv_pic_param recv{25};
  qv_venc_rc_param rc{};
  // An easily recognised value, read back further down to show that the driver stored the record.
  rc.mode.cbr.max_reencode_times = 0x11223344;
  struct Call {
    const char* name;
    std::function<qv_err_code()> call;
    uint32_t cmd;
    std::vector<uint8_t> in;
  };
  const Call calls[] = {
      {"start", [&] { return qv_mpi_venc_start_chn(1, &recv); }, cmd::start, bytes_of(recv)},
      {"stop", [] { return qv_mpi_venc_stop_chn(1); }, cmd::stop, {}},
      {"reset", [] { return qv_mpi_venc_reset_chn(1); }, cmd::reset, {}},
      {"idr", [] { return qv_mpi_venc_request_idr(1, 7); }, cmd::request_idr, bytes_of(int32_t{7})},
      {"set attr", [&] { return qv_mpi_venc_set_chn_attr(1, &attr); }, cmd::set_chn_attr,
       bytes_of(attr)},
      {"set rc", [&] { return qv_mpi_venc_set_rc_param(1, &rc); }, cmd::set_rc_param, bytes_of(rc)},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Leaves just this call's command in the trace, so that one entry is expected.
    sim::control::clear_trace();
    EXPECT_EQ(c.call(), 0);
    auto sent = sim::control::commands_of(kNode);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, c.cmd);
    EXPECT_EQ(sent[0].in, c.in);
    sim::control::inject(kNode, c.cmd, kRefusal);
    EXPECT_EQ(c.call(), kRefusal);
  }
  qv_venc_chn_attr back{};
  ASSERT_EQ(qv_mpi_venc_get_chn_attr(1, &back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(attr));
  qv_venc_rc_param rc_back{};
  ASSERT_EQ(qv_mpi_venc_get_rc_param(1, &rc_back), 0);
  EXPECT_EQ(rc_back.mode.cbr.max_reencode_times, 0x11223344);
  EXPECT_EQ(command_words(kNode).back(), cmd::get_rc_param);
  EXPECT_EQ(qv_mpi_venc_get_chn_attr(1, nullptr), kNullPtr);
  EXPECT_EQ(qv_mpi_venc_start_chn(1, nullptr), kNullPtr);
  // The driver keeps the channel's rules: a second create is refused, and so is a destroyed one.
  EXPECT_EQ(qv_mpi_venc_create_chn(1, &attr), static_cast<qv_err_code>(0xA0088008u));
  ASSERT_EQ(qv_mpi_venc_destroy_chn(1), 0);
  EXPECT_EQ(qv_mpi_venc_destroy_chn(1), kRefusal);
}

// Follows two frames from the ring to the caller and back. Taking a frame lends it: it stops
// counting as readable but keeps its place in the ring until it is released, and the packs point
// into the mapping, not to copies.
TEST_F(VencTest, FramesAreLentInPlaceAndGivenBackOldestFirst) {
  create_started(0, venc_attr(QV_PT_H265, 320, 240, 16384));
  const int fd = qv_mpi_venc_get_fd(0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  const auto a0 = pattern(300, 1), a1 = pattern(1500, 2), b0 = pattern(40, 3);
  ASSERT_TRUE(drv().feed_packs(0, {a0, a1}));
  ASSERT_TRUE(drv().feed_packs(0, {b0}));
  EXPECT_TRUE(readable(fd));

  qv_venc_chn_status status{};
  // A marker in a field that the query must leave as the caller set it.
  status.reserved = 0xDEADBEEF;
  ASSERT_EQ(qv_mpi_venc_query_status(0, &status), 0);
  // cur_packs counts the packs of the oldest frame, here a0 and a1, and left_stream_frames counts
  // whole frames. Both happen to be 2.
  EXPECT_EQ(status.cur_packs, 2u);
  EXPECT_EQ(status.left_stream_frames, 2u);
  EXPECT_EQ(status.reserved, 0xDEADBEEFu);

  qvtest::TakenFrame first(4), second(4);
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &first.stream, 0), 0);
  ASSERT_EQ(first.stream.pack_count, 2u);
  EXPECT_EQ(first.payload(0), a0);
  EXPECT_EQ(first.payload(1), a1);
  EXPECT_EQ(first.packs[0].len, a0.size());
  EXPECT_TRUE(readable(fd));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &second.stream, 0), 0);
  EXPECT_EQ(second.payload(0), b0);
  // Both frames are lent now, so nothing is left to take although nothing has been released.
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(second.stream.seq, first.stream.seq + 1);

  // The driver takes frames back only in order, with exactly the values it handed out.
  EXPECT_NE(qv_mpi_venc_release_stream(0, &second.stream), 0);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &first.stream), 0);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &second.stream), 0);
  EXPECT_EQ(drv().stats(0).lent, 0u);
  EXPECT_EQ(qv_mpi_venc_get_stream(0, &second.stream, 0), kBufEmpty);
}

// Pins the request for a frame: the buffer query goes first, so that the mapping is known before a
// frame arrives, then the wait time together with the caller's stream record.
TEST_F(VencTest, GetStreamSendsTheWaitTimeAndACopyOfTheCallersRecord) {
  create_started(0, venc_attr(QV_PT_H264, 64, 64, 8192));
  ASSERT_TRUE(drv().feed_packs(0, {pattern(10, 1)}));
  qvtest::TakenFrame f(3);
  f.stream.seq = 0x01020304;
  // Copied before the call, which overwrites the record with the driver's answer.
  const qv_venc_stream sent = f.stream;
  sim::control::clear_trace();
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 250), 0);
  auto cmds = sim::control::commands_of(kNode);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].cmd, cmd::buf_info);
  EXPECT_EQ(cmds[1].cmd, cmd::get_stream);
  mpi::venc_kernel_stream expect{};
  expect.milli_sec = 250;
  expect.stream = sent;
  EXPECT_EQ(cmds[1].in, bytes_of(expect));
}

// A thread waiting without limit must not hang when its channel is destroyed from another thread;
// it returns with the driver's refusal.
TEST_F(VencTest, DestroyWakesAWaitingGetStreamAndClearsTheBuffer) {
  create_started(0, venc_attr(QV_PT_H264, 64, 64, 8192));
  qvtest::TakenFrame f(2);
  qv_err_code answer = 0;
  std::thread waiter([&] { answer = qv_mpi_venc_get_stream(0, &f.stream, -1); });
  // Gives the waiter time to reach the driver before the channel goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  // answer is a plain variable written by the thread, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(answer, kRefusal);
  qv_venc_stream_buf_info info{};
  EXPECT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), kRefusal);  // no channel any more
}

// The information call is a second chance to map: it asks the driver when nothing is mapped yet,
// and a failed attempt is not remembered.
TEST_F(VencTest, StreamBufferInformationMapsWhenItCan) {
  qv_venc_chn_attr attr = venc_attr(QV_PT_H265, 320, 240);
  // Created without a mapping (the buffer did not need one), so the call asks the driver.
  sim::control::inject(kNode, cmd::buf_info, 0, 1, buf_info_bytes(0x40000000u, 0, 0, 3));
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  sim::control::fail_next_mmap(kNode);
  qv_venc_stream_buf_info info{};
  CaptureStderr();
  EXPECT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), kNoMem);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Func]:memmap [Line]:"));
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), 0);  // the next call maps again
  EXPECT_NE(info.user_addr, nullptr);
  EXPECT_EQ(info.phys_addr, drv().stats(0).buf_phys);

  // After destroy nothing is mapped: an empty buffer is reported as it is.
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  sim::control::inject(kNode, cmd::buf_info, 0, 1, buf_info_bytes(0x40001000u, 0, 1, 4));
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), 0);
  // With a size of 0 there is nothing to map, so the physical address is passed on with a null
  // pointer and no error.
  EXPECT_EQ(info.phys_addr, 0x40001000u);
  EXPECT_EQ(info.user_addr, nullptr);
  EXPECT_EQ(info.buf_size, 0u);
}

// The count given at start limits how many pictures are taken: with 2, the third is refused.
// Stopping refuses pictures as well, and refused ones are not added to the frame counter.
TEST_F(VencTest, AChannelTakesAsManyPicturesAsItsStartAsked) {
  qv_venc_chn_attr attr = venc_attr(QV_PT_H264, 64, 64, 8192);
  ASSERT_EQ(qv_mpi_venc_create_chn(0, &attr), 0);
  EXPECT_FALSE(drv().feed_packs(0, {pattern(10, 1)}));  // not started
  qv_venc_recv_pic_param two{2};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &two), 0);
  EXPECT_TRUE(drv().feed_packs(0, {pattern(10, 1)}));
  EXPECT_TRUE(drv().feed_packs(0, {pattern(10, 2)}));
  EXPECT_FALSE(drv().feed_packs(0, {pattern(10, 3)}));
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  EXPECT_FALSE(drv().feed_packs(0, {pattern(10, 4)}));
  EXPECT_EQ(drv().stats(0).frames, 2u);
}

// A frame that crosses the end of the ring lies in two places in memory. The payload comparison
// passes only because the second copy of the ring follows the first without a gap.
TEST_F(VencTest, AFrameThatWrapsTheRingEndReadsContiguously) {
  create_started(0, venc_attr(QV_PT_H264, 64, 64, 8192));
  const auto filler = pattern(5000, 9);
  ASSERT_TRUE(drv().feed_packs(0, {filler}));
  qvtest::TakenFrame f(2);
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
  // 5000 bytes used of 8192: this one starts near the end and runs on at the ring start.
  const auto wrapped = pattern(4000, 77);
  ASSERT_TRUE(drv().feed_packs(0, {wrapped}));
  qvtest::TakenFrame g(2);
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &g.stream, 0), 0);
  const auto st = drv().stats(0);
  // The head has passed the end and begun again: 5000 and 4000 bytes together exceed 8192, so it
  // stands below where the first frame ended.
  EXPECT_LT(st.ring_head, 5000u);  // it did wrap
  EXPECT_EQ(g.payload(0), wrapped);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &g.stream), 0);
}

// 3000 and 2000 bytes do not fit into 4096, so the second frame is refused and the first one stays
// untouched.
TEST_F(VencTest, AFullRingDropsTheNewFrameAndCountsIt) {
  create_started(0, venc_attr(QV_PT_H264, 64, 64, 4096));
  ASSERT_TRUE(drv().feed_packs(0, {pattern(3000, 1)}));
  EXPECT_FALSE(drv().feed_packs(0, {pattern(2000, 2)}));
  EXPECT_EQ(drv().stats(0).dropped, 1u);
  EXPECT_EQ(drv().stats(0).frames, 1u);

  // The loss outlives the channel: the report at the process's end still tells it.
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  char* text = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&text, &len);
  sim::Chip::get().report_drops(out);
  // The stream must be closed before text and len are used, because they are brought up to date
  // only by a flush or close. The buffer then belongs to the test, which frees it.
  std::fclose(out);
  EXPECT_EQ(std::string(text, len),
            "simulated venc chn 0: 1 frames encoded, 0 dropped while the encoder was busy, 1 "
            "dropped for a full stream buffer\n");
  std::free(text);
}

// A release rewrites the packs to the driver's view in place. After a refusal they must be turned
// back, or a second attempt would apply the translation twice and no longer match what the driver
// lent.
TEST_F(VencTest, RefusedReleaseLeavesThePacksAsGetStreamReturnedThem) {
  create_started(0, venc_attr(QV_PT_H265, 320, 240));
  ASSERT_TRUE(drv().feed_packs(0, {pattern(100, 1), pattern(200, 2), pattern(300, 3)}));
  qvtest::TakenFrame f(3);
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  const auto before = f.bytes();
  sim::control::inject(kNode, cmd::release_stream, kRefusal);
  EXPECT_EQ(qv_mpi_venc_release_stream(0, &f.stream), kRefusal);
  EXPECT_EQ(f.bytes(), before);
  // What reached the driver was its own view: header included, kernel addresses.
  auto sent = sim::control::commands_of(kNode).back();
  EXPECT_EQ(sent.cmd, cmd::release_stream);
  EXPECT_EQ(sent.in, bytes_of(f.stream));
  // The injected refusal never reached the driver's own bookkeeping, so the frame is still lent
  // and the same record is accepted now.
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
}

// The order is: open the descriptors, check pointers and wait time, then ask the driver about the
// buffer. A stream record whose pack pointer is null counts as a null pointer, for taking and for
// releasing alike.
TEST_F(VencTest, GetStreamChecksItsArgumentsInTheModuleOrder) {
  qvtest::TakenFrame f(1);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_venc_get_stream(0, &f.stream, -2), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Func]:qv_mpi_venc_get_stream [Line]:"));
  // Both descriptors were opened before the wait time was looked at.
  EXPECT_EQ(sim::control::opens_of(kNode), 2);
  qv_venc_stream no_packs{};
  EXPECT_EQ(qv_mpi_venc_get_stream(0, &no_packs, 0), kNullPtr);
  EXPECT_EQ(qv_mpi_venc_release_stream(0, &no_packs), kNullPtr);
  EXPECT_EQ(qv_mpi_venc_get_stream(0, nullptr, 0), kNullPtr);
  // Not created: the driver's refusal of the buffer information, with the line.
  CaptureStderr();
  // The arguments are good this time, so the buffer query is the first step to fail.
  EXPECT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), static_cast<qv_err_code>(0xA0088009u));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:chnl:0,venc get stm info err 0xa0088009\n"));
}

// The wait must really take place: an empty ring gives its error only after the time is over, and
// with -1 the call returns once a frame arrives from another thread.
TEST_F(VencTest, WaitTimeTravelsToTheDriver) {
  create_started(0, venc_attr(QV_PT_H264, 64, 64, 8192));
  qvtest::TakenFrame f(2);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 60), kBufEmpty);
  // Five milliseconds less than the requested 60 allow for the granularity of the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));
  std::thread feeder([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    drv().feed_packs(0, {pattern(10, 1)});
  });
  EXPECT_EQ(qv_mpi_venc_get_stream(0, &f.stream, -1), 0);
  feeder.join();
  EXPECT_EQ(f.stream.pack_count, 1u);
}

// The library writes through the pack array, so it must not believe an answer that names more
// packs than the caller has, a different array, or a packet too short to hold its header. In each
// case the caller's stream record stays as it was.
TEST_F(VencTest, AnAnswerOutsideTheCallersPacksFailsAndLeavesTheRecordUnwritten) {
  create_started(0, venc_attr(QV_PT_H265, 320, 240));
  qvtest::TakenFrame f(2);
  std::array<qv_venc_pack, 4> other{};
  struct Bad {
    const char* name;
    std::function<void(mpi::venc_kernel_stream&)> spoil;
  };
  const Bad cases[] = {
      {"more packs than the array holds", [](auto& k) { k.stream.pack_count = 3; }},
      {"another array", [&](auto& k) { k.stream.pack = other.data(); }},
      {"packet shorter than its header", [&](auto& k) { k.stream.pack[0].len = 63; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This marker differs from the 1 in the injected answer, so a record that was overwritten
    // would show it.
    f.stream.seq = 0x5555;
    f.packs[0] = {};
    mpi::venc_kernel_stream k{};
    k.stream = f.stream;
    k.stream.pack_count = 1;
    k.stream.seq = 1;
    // k.stream.pack points at these same packs, so this sets the length in the answer too. At 64
    // the packet is just its header and is acceptable, which leaves the case's own change as the
    // only reason to refuse.
    f.packs[0].len = 64;
    c.spoil(k);
    const auto before = bytes_of(f.stream);
    sim::control::inject(kNode, cmd::get_stream, 0, 1, bytes_of(k));
    EXPECT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), kIllegal);
    EXPECT_EQ(bytes_of(f.stream), before);
  }
}

// A frame whose description the library refuses goes back at once: a driver that takes frames
// back in order would otherwise refuse every later release.
TEST_F(VencTest, ARefusedAnswerGivesTheLentFrameBack) {
  create_started(0, venc_attr(QV_PT_H265, 320, 240, 8192));
  ASSERT_TRUE(drv().feed_packs(0, {pattern(200, 1)}));
  // Ten bytes cannot hold the header, so the library refuses the frame although the driver has
  // already lent it.
  drv().spoil_next_stream(0, [](qv_venc_pack* packs) { packs[0].len = 10; });
  qvtest::TakenFrame f(2);
  EXPECT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), kIllegal);
  EXPECT_EQ(drv().stats(0).lent, 0u);
  EXPECT_EQ(command_words(kNode).back(), cmd::release_stream);

  // A new frame can be taken and released normally, which would fail if the refused one were still
  // first in line.
  const auto data = pattern(300, 2);
  ASSERT_TRUE(drv().feed_packs(0, {data}));
  qvtest::TakenFrame next(2);
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &next.stream, 0), 0);
  EXPECT_EQ(next.payload(0), data);
  EXPECT_EQ(qv_mpi_venc_release_stream(0, &next.stream), 0);
}

// The driver reports raw sums, and the library turns them into PSNR and rescaled SSE on the way to
// the caller. The edge cases are a picture of no pixels, an SSE of 0 and a payload type without a
// figure.
TEST_F(VencTest, QualityFiguresOfTakenFramesAndStatus) {
  create_started(0, venc_attr(QV_PT_H264, 320, 240));
  qvtest::TakenFrame f(1);
  auto answer = [&](uint32_t pix, uint64_t sse) {
    mpi::venc_kernel_stream k{};
    k.stream.pack = f.stream.pack;
    k.stream.info.psnr = 1.5;
    k.stream.info.pix_num = pix;
    k.stream.info.sse = sse;
    // Entries are converted from the front while their first field is 1. Entry 2 has a 2 there and
    // ends the walk, so entry 3 keeps its sum of 1 while entries 0 and 1 change from 1 to 113.
    for (uint32_t i : {0u, 1u, 3u}) k.stream.info.sse_info[i] = {1, 0, 1};
    k.stream.info.sse_info[2] = {2, 0, 1};
    return bytes_of(k);
  };
  sim::control::inject(kNode, cmd::get_stream, 0, 1, answer(2073600, 1000000000ull));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  EXPECT_NEAR(f.stream.info.psnr, 21.8096, 5e-5);
  EXPECT_EQ(f.stream.info.sse, 227555555441ull);
  EXPECT_EQ(f.stream.info.sse_info[0].sse, 113u);
  EXPECT_EQ(f.stream.info.sse_info[1].sse, 113u);
  EXPECT_EQ(f.stream.info.sse_info[2].sse, 1u);  // the walk stops here
  EXPECT_EQ(f.stream.info.sse_info[3].sse, 1u);

  sim::control::inject(kNode, cmd::get_stream, 0, 1, answer(0, 1000));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  // With no pixels there is nothing to compute: the driver's PSNR and sum are handed on as they
  // came.
  EXPECT_EQ(f.stream.info.psnr, 1.5);
  EXPECT_EQ(f.stream.info.sse, 1000u);

  sim::control::inject(kNode, cmd::get_stream, 0, 1, answer(100, 0));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  // An SSE of 0 would divide by zero, so the result is the fixed 99.9.
  EXPECT_EQ(f.stream.info.psnr, 99.9);
  EXPECT_EQ(f.stream.info.sse, 0u);

  struct StatusCase {
    uint32_t payload;
    uint32_t pix;
    uint64_t sse;
    double psnr;
    uint64_t out_sse;
  };
  // The payload type comes from the driver's answer, not from the channel that was created. For
  // 1002 the query reports an SSE of 0, unlike the rescaling function, which returns it unchanged.
  for (const StatusCase& c :
       {StatusCase{1002, 100, 5000, 99.9, 0}, StatusCase{96, 0, 5000, 0.0, 5000},
        StatusCase{265, 2073600, 1000000000ull, 29.0112, 173375661288ull},
        StatusCase{96, 2073600, 0, 99.9, 0}}) {
    mpi::venc_kernel_chn_status k{};
    k.payload_type = c.payload;
    qv_venc_chn_status st{};
    st.cur_packs = 3;
    st.reserved = 0x77;
    st.pix_num = c.pix;
    st.sse = c.sse;
    std::memcpy(k.status, &st, sizeof k.status);
    sim::control::inject(kNode, cmd::query_status, 0, 1, bytes_of(k));
    qv_venc_chn_status out{};
    // The driver's answer is built with 0x77 in this field; the caller's own value must survive
    // the query.
    out.reserved = 0x1234;
    ASSERT_EQ(qv_mpi_venc_query_status(0, &out), 0);
    EXPECT_NEAR(out.psnr, c.psnr, 5e-5);
    EXPECT_EQ(out.sse, c.out_sse);
    EXPECT_EQ(out.cur_packs, 3u);
    EXPECT_EQ(out.reserved, 0x1234u);
  }
}

// An address handed out before the first frame stays valid: the buffer keeps its mapping until
// the driver reports another one.
TEST_F(VencTest, TheFirstFrameUsesTheMappingTheBufferAlreadyHas) {
  struct Case {
    const char* name;
    int32_t chn;
    bool mapped_by_create;  // else by the information call: create met an empty buffer
  };
  for (const Case& c : {Case{"mapped by create", 0, true}, Case{"mapped on request", 1, false}}) {
    SCOPED_TRACE(c.name);
    sim::control::clear_trace();
    if (!c.mapped_by_create) {
      // An empty buffer that needs no mapping lets the create succeed unmapped, which leaves the
      // mapping to the information call.
      sim::control::inject(kNode, cmd::buf_info, 0, 1, buf_info_bytes(0x40000000u, 0, 0, 77));
    }
    create_started(c.chn, venc_attr(QV_PT_H265, 320, 240, 8192));
    qv_venc_stream_buf_info info{};
    ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(c.chn, &info), 0);
    ASSERT_NE(info.user_addr, nullptr);
    const auto data = pattern(300, 9);
    ASSERT_TRUE(drv().feed_packs(c.chn, {data}));
    qvtest::TakenFrame f(1);
    ASSERT_EQ(qv_mpi_venc_get_stream(c.chn, &f.stream, 0), 0);
    EXPECT_EQ(f.payload(0), data);
    // A pack's address is the mapping's start plus its physical distance from the ring's start, so
    // both routes lead to the same byte.
    EXPECT_EQ(f.packs[0].addr, info.user_addr + (f.packs[0].phys_addr - info.phys_addr));
    EXPECT_EQ(std::memcmp(info.user_addr + (f.packs[0].phys_addr - info.phys_addr), data.data(),
                          data.size()),
              0);
    int mmaps = 0;
    for (auto& e : sim::control::trace_of(kNode)) mmaps += e.event == sim::Event::mmap;
    // Taking the frame must not map the ring a second time, or the pointer handed out before it
    // would go stale.
    EXPECT_EQ(mmaps, 1);
    ASSERT_EQ(qv_mpi_venc_release_stream(c.chn, &f.stream), 0);
  }
}

// Covers a channel number that is used again with a different ring. If the library kept the old
// mapping, the payload would be read from memory that now belongs to something else.
TEST_F(VencTest, ANewBufferIsMappedAgainAndFramesUseIt) {
  create_started(0, venc_attr(QV_PT_H265, 320, 240, 8192));
  ASSERT_TRUE(drv().feed_packs(0, {pattern(100, 1)}));
  qvtest::TakenFrame f(1);
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
  const uint32_t old_phys = drv().stats(0).buf_phys;

  // Another channel takes the freed range, so the re-created one gets a new buffer and id.
  qv_venc_chn_attr attr = venc_attr(QV_PT_H265, 320, 240, 65536);
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_create_chn(1, &attr), 0);
  create_started(0, attr);
  EXPECT_NE(drv().stats(0).buf_phys, old_phys);
  const auto data = pattern(700, 5);
  ASSERT_TRUE(drv().feed_packs(0, {data}));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  EXPECT_EQ(f.payload(0), data);
  qv_venc_stream_buf_info info{};
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), 0);
  EXPECT_EQ(f.packs[0].addr, info.user_addr + (f.packs[0].phys_addr - info.phys_addr));
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
}

// Counts the node's events of one kind with a given answer: 0 for calls that succeeded and -1 for
// unmappings that were refused.
int events_of(sim::Event event, int answer) {
  int n = 0;
  for (auto& e : sim::control::trace_of(kNode)) n += e.event == event && e.answer == answer;
  return n;
}

// Fixes two rules of the simulated node: a ring can be mapped neither through a channel's
// descriptor nor through one opened plainly, and a mapping can be removed only as a whole. The
// library's own destroy must follow the second rule.
TEST_F(VencTest, OnlyTheMappingDescriptorMapsAndOnlyWholeMappingsGoAway) {
  create_started(0, venc_attr(QV_PT_H265, 320, 240, 8192));
  qv_venc_stream_buf_info info{};
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), 0);
  const size_t len = 2 * info.buf_size;  // the ring and its mirror; the ring is whole pages

  const int chn_fd = qv_mpi_venc_get_fd(0);
  const int plain_fd = platform::open(kNode, O_RDWR);
  for (int fd : {chn_fd, plain_fd}) {
    EXPECT_EQ(platform::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, info.phys_addr),
              MAP_FAILED)
        << fd;
  }
  platform::close(plain_fd);

  // First the front half alone, then everything except the first page; both are partial and must
  // fail.
  EXPECT_EQ(platform::munmap(info.user_addr, len / 2), -1);
  EXPECT_EQ(platform::munmap(info.user_addr + 4096, len - 4096), -1);
  EXPECT_EQ(events_of(sim::Event::munmap, -1), 2);
  EXPECT_EQ(info.user_addr[0], info.user_addr[info.buf_size]);  // still mapped
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  // Just one successful unmapping, made by the destroy for the full length.
  EXPECT_EQ(events_of(sim::Event::munmap, 0), 1);
}

// A ring that starts inside its first page and ends inside its last: mapped around it, read at
// the in-page offset, frame after frame as it fills and starts over.
TEST_F(VencTest, ARingInsideItsPagesIsMappedAroundItAndReadInPlace) {
  // The ring starts 0x678, or 1656, bytes into its page. Its 10000 bytes end at 11656, so three
  // pages cover it and the size is not rounded up this time.
  drv().offset_next_buffer(0x678);
  create_started(0, venc_attr(QV_PT_H265, 320, 240, 10000));
  const auto st = drv().stats(0);
  ASSERT_EQ(st.buf_phys & 0xFFFu, 0x678u);
  ASSERT_EQ(st.buf_size, 10000u);
  qv_venc_stream_buf_info info{};
  ASSERT_EQ(qv_mpi_venc_get_stream_buf_info(0, &info), 0);
  // mmap works on whole pages, so the library maps from the page's start and adds the offset to
  // the address it hands out.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.user_addr) & 0xFFFu, 0x678u);
  for (auto& e : sim::control::trace_of(kNode)) {
    if (e.event == sim::Event::mmap) {
      EXPECT_EQ(e.offset, st.buf_phys - 0x678u);
    }
  }
  // The twelve frames add up to 37242 bytes, more than three times the ring, so the write position
  // passes the end several times and at different places.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto data = pattern(2900 + 37 * static_cast<size_t>(i), static_cast<uint8_t>(i));
    ASSERT_TRUE(drv().feed_packs(0, {data}));
    qvtest::TakenFrame f(1);
    ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
    EXPECT_EQ(f.payload(0), data);
    ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
  }
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  EXPECT_EQ(events_of(sim::Event::munmap, 0), 1);
}

// A reset gives the channel a new ring, so the mapping from the create no longer fits. The next
// frame taken must bring the change about: one unmapping for the old ring and a second mapping for
// the new one.
TEST_F(VencTest, AResetRingIsANewBufferThatIsMappedAgain) {
  create_started(0, venc_attr(QV_PT_H264, 320, 240, 8192));
  qvtest::TakenFrame f(1);
  ASSERT_TRUE(drv().feed_packs(0, {pattern(100, 1)}));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_reset_chn(0), 0);
  qv_venc_recv_pic_param p{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &p), 0);
  const auto data = pattern(500, 3);
  ASSERT_TRUE(drv().feed_packs(0, {data}));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
  EXPECT_EQ(f.payload(0), data);
  EXPECT_EQ(events_of(sim::Event::mmap, 0), 2);
  EXPECT_EQ(events_of(sim::Event::munmap, 0), 1);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
}

// A driver that says the caller need not map its ring: create still maps it; a new ring after a
// reset is then neither mapped nor recorded, so its packs have no address, and the driver, which
// knows its packs by their kernel address, cannot take that frame back until the ring is mapped
// and recorded again.
TEST_F(VencTest, ARingThatNeedsNoMappingIsMappedOnlyAtCreate) {
  drv().report_needs_mapping(false);
  create_started(0, venc_attr(QV_PT_H264, 320, 240, 8192));
  EXPECT_EQ(events_of(sim::Event::mmap, 0), 1);
  qvtest::TakenFrame first(1), second(1), third(1);
  const auto first_data = pattern(100, 1);
  ASSERT_TRUE(drv().feed_packs(0, {first_data}));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &first.stream, 0), 0);
  EXPECT_EQ(first.payload(0), first_data);
  ASSERT_EQ(qv_mpi_venc_release_stream(0, &first.stream), 0);

  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  ASSERT_EQ(qv_mpi_venc_reset_chn(0), 0);
  qv_venc_recv_pic_param p{-1};
  ASSERT_EQ(qv_mpi_venc_start_chn(0, &p), 0);
  ASSERT_TRUE(drv().feed_packs(0, {pattern(200, 2)}));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &second.stream, 0), 0);
  EXPECT_EQ(second.packs[0].addr, nullptr);
  // The old ring was unmapped when the new one was noticed, and nothing was mapped in its place,
  // which is why the pack has no address.
  EXPECT_EQ(events_of(sim::Event::munmap, 0), 1);
  EXPECT_EQ(events_of(sim::Event::mmap, 0), 1);
  // Without a recorded ring the pack cannot be given its kernel address, so the driver does not
  // recognise it. The frame stays lent.
  EXPECT_EQ(qv_mpi_venc_release_stream(0, &second.stream), static_cast<int>(0xA0088007));
  EXPECT_EQ(second.packs[0].addr, nullptr);

  drv().report_needs_mapping(true);
  const auto third_data = pattern(300, 3);
  ASSERT_TRUE(drv().feed_packs(0, {third_data}));
  ASSERT_EQ(qv_mpi_venc_get_stream(0, &third.stream, 0), 0);
  EXPECT_EQ(third.payload(0), third_data);
  EXPECT_EQ(events_of(sim::Event::mmap, 0), 2);
  // Taking the third frame recorded the ring again, so the kernel address can now be worked out
  // from the physical one. The second frame still has to go back first, being the older.
  EXPECT_EQ(qv_mpi_venc_release_stream(0, &second.stream), 0);
  EXPECT_EQ(qv_mpi_venc_release_stream(0, &third.stream), 0);
}

// The camera's picture has the detail of a scene: constant bit rate at the main demonstration's
// settings reaches its target instead of idling far below it.
TEST_F(VencTest, TheTestPictureKeepsConstantBitRateNearItsTarget) {
  constexpr uint32_t kKbps = 5120, kFps = 60, kFrames = 90;
  create_started(0, venc_attr(QV_PT_H265, 1920, 1080, 1920 * 1080, kFps, kKbps));
  uint64_t bytes = 0, frames = 0;
  qvtest::TakenFrame f(16);
  for (uint32_t i = 0; i < kFrames; ++i) {
    drv().feed_test_picture(0);
    while (drv().stats(0).pending > 0) {
      // The field is the capacity of the pack array going in and the number of packs coming out,
      // so it must be set again before each call.
      f.stream.pack_count = 16;
      ASSERT_EQ(qv_mpi_venc_get_stream(0, &f.stream, 0), 0);
      for (uint32_t k = 0; k < f.stream.pack_count; ++k) bytes += f.payload(k).size();
      ++frames;
      ASSERT_EQ(qv_mpi_venc_release_stream(0, &f.stream), 0);
    }
  }
  // The rate is computed from the frames that actually came out, so there must be enough of them
  // for the average to mean something.
  ASSERT_GT(frames, kFrames / 2);
  const double kbps = static_cast<double>(bytes) * 8 / 1000 / frames * kFps;
  RecordProperty("kbit_per_s", static_cast<int>(kbps));
  EXPECT_NEAR(kbps, kKbps, kKbps * 0.10);
}

// Each codec really encodes: its packs are Annex B NAL units (parameter sets apart from the
// slices, repeated before every IDR) or whole JPEG pictures.
struct CodecCase {
  const char* name;
  uint32_t payload;
  std::vector<uint32_t> idr_types;  // NAL types of the first frame, in order
};

// Encodes three pictures per codec: the first must begin with parameter sets and an IDR slice, the
// second is a plain P frame, and an IDR is requested before the third. The NAL types are read from
// the bytes themselves and compared with the type reported for each pack.
TEST_F(VencTest, EachCodecEncodesTheTestPictureIntoPacks) {
  const CodecCase cases[] = {
      {"h265", QV_PT_H265, {32, 33, 34, 20}},
      {"h264", QV_PT_H264, {7, 8, 6, 5}},  // x264 puts its SEI in front of the first slice
      {"mjpeg", QV_PT_MJPEG, {0}},
  };
  int32_t chn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_started(chn, venc_attr(c.payload, 64, 64, 65536));
    for (int i = 0; i < 3; ++i) {
      if (i == 2) {
        ASSERT_EQ(qv_mpi_venc_request_idr(chn, 1), 0);
      }
      ASSERT_TRUE(drv().feed_test_picture(chn));
      qvtest::TakenFrame f(8);
      ASSERT_EQ(qv_mpi_venc_get_stream(chn, &f.stream, 0), 0);
      std::vector<uint32_t> types;
      for (uint32_t p = 0; p < f.stream.pack_count; ++p) {
        auto bytes = f.payload(p);
        ASSERT_GE(bytes.size(), 4u);
        if (c.payload == QV_PT_MJPEG) {
          // 0xFF 0xD8 is the marker that begins every JPEG picture.
          EXPECT_EQ(bytes[0], 0xFF);
          EXPECT_EQ(bytes[1], 0xD8);
          types.push_back(0);
        } else {
          // A start code is 00 00 01 or 00 00 00 01. A 1 in the third byte means the short form,
          // so the NAL header is at index 3, otherwise at 4.
          size_t sc = bytes[2] == 1 ? 3 : 4;
          ASSERT_EQ(bytes[sc - 1], 1);
          // H.264 keeps the type in the low five bits, so 0x67 gives 7. H.265 keeps it in the six
          // bits above the lowest, so 0x40 gives 32.
          types.push_back(c.payload == QV_PT_H264 ? bytes[sc] & 0x1F : (bytes[sc] >> 1) & 0x3F);
        }
        EXPECT_EQ(f.packs[p].data_type, types.back());
      }
      if (i == 0) {
        EXPECT_EQ(types, c.idr_types);
      } else if (i == 1 && c.payload != QV_PT_MJPEG) {
        EXPECT_EQ(types.size(), 1u);  // a P frame: one slice
      } else if (i == 2 && c.payload == QV_PT_H265) {
        EXPECT_EQ(types, (std::vector<uint32_t>{32, 33, 34, 20}));
      } else if (i == 2 && c.payload == QV_PT_H264) {
        // The requested IDR repeats the parameter sets but has no SEI pack, which only the first
        // frame carries.
        EXPECT_EQ(types, (std::vector<uint32_t>{7, 8, 5}));
      }
      ASSERT_EQ(qv_mpi_venc_release_stream(chn, &f.stream), 0);
    }
    ++chn;
  }
}

}  // namespace
