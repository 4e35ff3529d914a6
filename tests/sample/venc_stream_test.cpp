// The encoded-stream thread and its UDP sender, checked with a real UDP receiver on loopback and
// against the simulated encoder; and the two stream file writers.
#include "sample/common/sample_comm_venc_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/nodes/venc.h"
#include "support/in_temp_dir.h"
#include "support/sim_test.h"
#include "support/udp_loopback.h"
#include "support/venc_support.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The term i * 7 alone would repeat after 256 bytes; i / 251 shifts it, so a chunk that is
// repeated or out of place is noticed. With seed 1, byte 0 is 31 and byte 256 is 32.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 251);
  return v;
}

std::vector<size_t> sizes_of(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<size_t> out;
  for (auto& d : datagrams) out.push_back(d.size());
  return out;
}

// Joining the datagrams lets a test compare the payload bytes separately from the way they were
// cut.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A file that cannot be opened reads as an empty string, so callers compare with content that is
// not empty.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- The UDP sender ----

struct PackSpec {
  // The length includes the offset, so the payload is len - offset bytes: 2104 with an offset of
  // 64 carries 2040.
  uint32_t len;
  uint32_t offset;
  bool null_addr = false;
};

struct SenderCase {
  const char* name;
  std::vector<PackSpec> packs;
  std::vector<size_t> datagrams;
  std::vector<size_t> sent_packs;  // whose payloads arrive, in order
};

TEST(VencSenderTest, PayloadsLeaveIn1020ByteDatagramsPackByPack) {
  constexpr uint64_t kBufSize = 4096;
  // A datagram does not mix packs: 2500 bytes leave as 1020, 1020 and 460, and the next pack
  // starts a new one. In the last case a null address, an offset of 11 in 10 bytes and a length of
  // 4097 against a buffer of 4096 are each skipped, while the fourth pack still goes out.
  const SenderCase cases[] = {
      {"2500, 2040 and an empty payload",
       {{2500, 0}, {2040 + 64, 64}, {0, 0}},
       {1020, 1020, 460, 1020, 1020},
       {0, 1, 2}},
      {"three packs in order", {{30, 0}, {1021, 0}, {7, 2}}, {30, 1020, 1, 5}, {0, 1, 2}},
      {"unsafe packs are skipped",
       {{100, 0, true}, {10, 11}, {kBufSize + 1, 0}, {40, 0}},
       {40},
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own receiver, so datagrams left over from one case cannot be counted in
    // the next.
    qvtest::LoopbackReceiver rx;
    std::vector<std::vector<uint8_t>> storage;
    std::vector<qv_venc_pack> packs(c.packs.size());
    for (size_t i = 0; i < c.packs.size(); ++i) {
      // The extra byte gives a pack of length 0 a real address too, so it tests an empty payload
      // and not a null pointer. Growing the outer vector moves the inner ones without moving their
      // bytes, so addresses stored earlier stay valid.
      storage.push_back(pattern(c.packs[i].len + 1, static_cast<uint8_t>(i + 1)));
      packs[i].addr = c.packs[i].null_addr ? nullptr : storage[i].data();
      packs[i].len = c.packs[i].len;
      packs[i].offset = c.packs[i].offset;
    }
    qv_venc_stream stream{};
    stream.pack = packs.data();
    stream.pack_count = static_cast<uint32_t>(packs.size());
    CaptureStdout();
    EXPECT_EQ(sample_comm_venc_send_stream(&stream, kBufSize), 0);
    const std::string out = GetCapturedStdout();
    // Each skipped pack prints one line: three in the last case and none in the first, where the
    // empty payload counts as sent.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
              static_cast<long>(c.packs.size() - c.sent_packs.size()));
    const auto got = rx.take(100);
    EXPECT_THAT(sizes_of(got), ElementsAreArray(c.datagrams));
    std::vector<uint8_t> expect;
    for (size_t i : c.sent_packs) {
      expect.insert(expect.end(), storage[i].begin() + c.packs[i].offset,
                    storage[i].begin() + c.packs[i].len);
    }
    EXPECT_EQ(joined(got), expect);
  }
}

TEST(VencSenderTest, FilePostfixFollowsThePayloadType) {
  const struct {
    uint32_t payload;
    uint32_t buf_size;
    int32_t result;
    // The last entry fails on space: ".h264" needs five characters and a terminator, six bytes in
    // all, and the function is told it has five. Payload 97 fails because it has no postfix.
    const char* postfix;
  } cases[] = {{26, 10, 0, ".jpg"},   {96, 10, 0, ".h264"}, {265, 10, 0, ".h265"},
               {1002, 10, 0, ".mjp"}, {97, 10, -1, ""},     {96, 5, -1, ""}};
  for (const auto& c : cases) {
    char buf[10] = {};
    CaptureStdout();
    EXPECT_EQ(sample_comm_venc_get_file_postfix(c.payload, buf, c.buf_size), c.result) << c.payload;
    GetCapturedStdout();
    if (c.result == 0) {
      EXPECT_STREQ(buf, c.postfix);
    }
  }
}

// ---- The writer that follows the stream buffer's wrap-around ----

TEST(VencPhysWriterTest, PacksAreWrittenWholeAcrossTheBufferEnd) {
  constexpr uint32_t kBase = 0x10000;
  constexpr uint32_t kSize = 256;
  std::vector<uint8_t> ring = pattern(kSize, 9);  // exactly the buffer: ASan sees any overrun
  const qv_venc_stream_buf_info buf{kBase, ring.data(), kSize};
  // The bytes a pack holds, read modulo the buffer.
  const auto expect_of = [&](uint32_t a, uint32_t len, uint32_t off) {
    std::vector<uint8_t> out;
    // The expected bytes are picked one at a time with a modulo, so they do not depend on how the
    // writer splits a pack at the buffer end.
    for (uint32_t k = off; k < len; ++k) out.push_back(ring[(a - kBase + k) % kSize]);
    return out;
  };
  struct Pack {
    uint32_t at;  // from the buffer start
    uint32_t len;
    uint32_t off;
    bool written;
  };
  // A pack at 200 with length 100 and offset 8 has its payload in bytes 208 to 255 and then 0 to
  // 43, 92 bytes in all. At 240 with length 40 and offset 20 the payload starts at position 260,
  // so it is bytes 4 to 23 with nothing before the end.
  const struct {
    const char* name;
    std::vector<Pack> packs;
  } cases[] = {
      {"inside", {{64, 100, 0, true}}},
      {"ending exactly at the end, then the next pack", {{156, 100, 4, true}, {0, 20, 0, true}}},
      {"running over the end", {{200, 100, 8, true}}},
      {"payload starting past the end", {{240, 40, 20, true}}},
      {"ending at the end with the payload all past it", {{250, 6, 6, true}, {10, 5, 0, true}}},
      {"offset past the length, then a good one", {{10, 5, 6, false}, {30, 8, 0, true}}},
      {"longer than the buffer", {{0, kSize + 1, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<qv_venc_pack> packs;
    std::vector<uint8_t> expect;
    for (const Pack& p : c.packs) {
      qv_venc_pack pk{};
      pk.phys_addr = kBase + p.at;
      pk.len = p.len;
      pk.offset = p.off;
      packs.push_back(pk);
      // A rejected pack adds nothing to the expected bytes, and the pack after it must still be
      // written.
      if (p.written) {
        auto e = expect_of(kBase + p.at, p.len, p.off);
        expect.insert(expect.end(), e.begin(), e.end());
      }
    }
    qv_venc_stream stream{};
    stream.pack = packs.data();
    stream.pack_count = static_cast<uint32_t>(packs.size());
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    CaptureStdout();
    EXPECT_EQ(sample_comm_venc_save_stream_phys_addr(f, &buf, &stream), 0);
    GetCapturedStdout();
    // The memory stream sets its pointer and size when it is flushed or closed, so the close has
    // to come before the comparison. The buffer then belongs to the caller, who frees it.
    std::fclose(f);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), expect);
    std::free(data);
  }
  // Packs outside the buffer are never read.
  qv_venc_pack below{};
  // The pack covers the addresses from 64 to 33 bytes below the buffer, so no part of it overlaps.
  below.phys_addr = kBase - 64;
  below.len = 32;
  qv_venc_stream stream{&below, 1, 0, {}};
  FILE* f = std::tmpfile();
  CaptureStdout();
  EXPECT_EQ(sample_comm_venc_save_stream_phys_addr(f, &buf, &stream), 0);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("outside the stream buffer"));
  // The position is still 0, so the rejected pack put nothing into the file, although the call
  // returned 0.
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

TEST(VencPhysWriterTest, AFailedWriteIsReportedAsAFailure) {
  std::vector<uint8_t> ring = pattern(256, 3);
  const qv_venc_stream_buf_info buf{0x10000, ring.data(), 256};
  qv_venc_pack p{};
  // The pack ends at 300 in a buffer of 256, so it has to be written in two pieces.
  p.phys_addr = 0x10000 + 200;
  p.len = 100;
  qv_venc_stream stream{&p, 1, 0, {}};
  // A stream opened for reading makes fwrite fail without needing a full disk.
  FILE* ro = std::fopen("/dev/null", "r");
  CaptureStdout();
  EXPECT_EQ(sample_comm_venc_save_stream_phys_addr(ro, &buf, &stream), -1);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("fwrite err 0"));
  std::fclose(ro);
}

// ---- The JPEG thumbnail extractor ----

TEST(VencDcfTest, TheEmbeddedThumbnailIsCopiedIntoAPrivateFile) {
  qvtest::InTempDir dir;
  // The 0xFF in the middle is not followed by 0xD9, so the copy must run past it to the real end
  // marker.
  const std::vector<uint8_t> thumb = {0xFF, 0xD8, 1, 2, 0xFF, 3, 4, 5, 0xFF, 0xD9};
  // The thumbnail starts at byte 6, after the outer start marker and a four-byte segment header.
  // The outer picture has its own end marker later, so the copy must stop at the first one after
  // the inner start.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10};
  jpeg.insert(jpeg.end(), thumb.begin(), thumb.end());
  for (int i = 0; i < 40; ++i) jpeg.push_back(static_cast<uint8_t>(i));
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  write_file("photo.jpg", jpeg);
  write_file("plain.jpg", {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9});
  write_file("victim", {'k', 'e', 'e', 'p'});
  // The output name is already taken by a link to another file; the call must fail instead of
  // writing through the link.
  ASSERT_EQ(symlink("victim", "planted.thm"), 0);

  const struct {
    const char* src;
    const char* dst;
    int32_t result;
    const char* line;
  } cases[] = {
      {"photo.jpg", "photo.thm", 0, ""},
      {"plain.jpg", "plain.thm", -1, "NO DCF info, get .thm 33 fail!"},
      {"missing.jpg", "missing.thm", -1, "file missing.jpg error!"},
      {"photo.jpg", "planted.thm", -1, "file to create file planted.thm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    CaptureStdout();
    EXPECT_EQ(sample_comm_venc_get_dcf_info(c.src, c.dst), c.result);
    // The successful case has an empty line to look for, which matches any output, so its proof is
    // the file content checked below.
    EXPECT_THAT(GetCapturedStdout(), HasSubstr(c.line));
  }
  EXPECT_EQ(read_file("photo.thm"), std::string(thumb.begin(), thumb.end()));
  struct stat st {};
  ASSERT_EQ(stat("photo.thm", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file("victim"), "keep");
}

// ---- The stream thread against the simulated encoder ----

class VencStreamThreadTest : public qvtest::SimTest {
 protected:
  static sim::VencDriver& drv() { return sim::control::driver<sim::VencDriver>("/dev/venc"); }
  // The channel is ready for packs but has no reader yet, so a test can queue data before it
  // starts the stream thread.
  static void create_started(int chn, uint32_t payload) {
    const qv_venc_chn_attr attr = qvtest::venc_attr(payload, 64, 64, 65536);
    ASSERT_EQ(qv_mpi_venc_create_chn(chn, &attr), 0);
    qv_venc_recv_pic_param recv{-1};
    ASSERT_EQ(qv_mpi_venc_start_chn(chn, &recv), 0);
  }
  qvtest::InTempDir dir_;
};

TEST_F(VencStreamThreadTest, ReadyChannelsAreServedInListOrderAndTheirFilesArePrivate) {
  qvtest::LoopbackReceiver rx;
  // The second channel of the list streams two ports up, so each port carries one stream.
  qvtest::LoopbackReceiver rx_second(static_cast<uint16_t>(rx.port() + 2));
  create_started(0, QV_PT_H264);
  create_started(1, QV_PT_H265);
  const auto a = pattern(2500, 1), b = pattern(40, 2), c = pattern(1500, 3);
  // Both channels have data waiting before the thread starts, so both are ready when it first
  // looks.
  ASSERT_TRUE(drv().feed_packs(0, {a, b}));
  ASSERT_TRUE(drv().feed_packs(1, {c}));
  // The list runs against the channel numbers: channel 1 comes first and uses the receiver's base
  // port, channel 0 the port two above. This shows that the port follows the place in the list and
  // not the channel number.
  const int32_t list[] = {1, 0};
  ASSERT_EQ(sample_comm_venc_start_get_stream(list, 2), 0);
  const auto first = rx.take(500);
  EXPECT_THAT(sizes_of(first), ElementsAreArray({1020, 480}));
  EXPECT_EQ(joined(first), c);
  const auto second = rx_second.take(500);
  // The two packs of one frame are cut separately: 2500 bytes give 1020, 1020 and 460, and the
  // 40-byte pack gets its own datagram.
  EXPECT_THAT(sizes_of(second), ElementsAreArray({1020, 1020, 460, 40}));
  EXPECT_EQ(joined(second), joined({a, b}));

  const auto d = pattern(3000, 4);
  ASSERT_TRUE(drv().feed_packs(0, {d}));
  EXPECT_EQ(joined(rx_second.take(500)), d);
  // The later frame of channel 0 must not appear on the port of channel 1.
  EXPECT_TRUE(rx.take(100).empty());
  EXPECT_EQ(sample_comm_venc_stop_get_stream(2), 0);
  // With nothing lent or pending, the thread has returned each stream it took before it ended.
  EXPECT_EQ(drv().stats(0).lent, 0u);
  EXPECT_EQ(drv().stats(0).pending, 0u);

  for (const char* name : {"stream_chn0.h264", "stream_chn1.h265"}) {
    struct stat st {};
    // lstat looks at the name itself, so a link to a regular file would not pass as a regular
    // file.
    ASSERT_EQ(lstat(name, &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The stream goes out over UDP; the thread creates the files but leaves them empty.
    EXPECT_EQ(st.st_size, 0);
  }
}

TEST_F(VencStreamThreadTest, ATimeOutIsReportedAndStreamingGoesOn) {
  qvtest::LoopbackReceiver rx;
  create_started(0, QV_PT_H265);
  const int32_t list[] = {0};
  CaptureStdout();
  ASSERT_EQ(sample_comm_venc_start_get_stream(list, 1), 0);
  // The pause is longer than one 2-second wait and shorter than two, so a time-out happens before
  // any data arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  const auto late = pattern(100, 5);
  ASSERT_TRUE(drv().feed_packs(0, {late}));
  // The printed line speaks of an exit, yet a frame fed after the time-out still arrives, so the
  // thread has kept running.
  EXPECT_EQ(joined(rx.take(500)), late);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sample_comm_venc_stop_get_stream(1), 0);
  const auto stopped = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(GetCapturedStdout(),
              ContainsRegex("\\[sample_comm_venc_get_venc_stream_proc\\]-[0-9]+: get venc stream "
                            "time out, exit thread"));
  // The stop wakes the wait instead of sitting out the 2-second time-out.
  EXPECT_LT(stopped, std::chrono::milliseconds(1500));
}

// The start returns 0 in each case, because the failure happens on the thread and shows only in
// its printed line.
TEST_F(VencStreamThreadTest, ASetUpFailureEndsTheThreadWithItsLine) {
  create_started(0, QV_PT_H264);
  create_started(1, QV_PT_H264);
  write_file("victim", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink("victim", "stream_chn1.h264"), 0);
  const struct {
    const char* name;
    std::vector<int32_t> list;
    int32_t count;
    const char* line;
  } cases[] = {
      {"128 channels", std::vector<int32_t>(128, 0), 128, "input count invalid"},
      {"a channel never created", {0, 5}, 2, "wz_mpi_venc_get_chn_attr chn[5] failed with"},
      {"a planted link", {0, 1}, 2, "open file[stream_chn1.h264] failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    ASSERT_EQ(sample_comm_venc_start_get_stream(c.list.data(), c.count), 0);
    // The output is collected before the join, so the thread needs this time to reach its failure
    // and print it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(c.line));
    EXPECT_EQ(sample_comm_venc_stop_get_stream(0), 0);  // only joins
  }
  EXPECT_EQ(read_file("victim"), "keep");
}

TEST_F(VencStreamThreadTest, JpegFramesGetOneEmptyFileEach) {
  qvtest::LoopbackReceiver rx;
  create_started(0, QV_PT_JPEG);
  const auto a = pattern(700, 6), b = pattern(1100, 7);
  // The two pictures are fed by separate calls and so count as two frames, which gives the file
  // numbers 0 and 1; a file numbered 2 must not exist.
  ASSERT_TRUE(drv().feed_packs(0, {a}));
  ASSERT_TRUE(drv().feed_packs(0, {b}));
  const int32_t list[] = {0};
  ASSERT_EQ(sample_comm_venc_start_get_stream(list, 1), 0);
  EXPECT_EQ(joined(rx.take(500)), joined({a, b}));
  EXPECT_EQ(sample_comm_venc_stop_get_stream(1), 0);
  for (const char* name : {"stream_chn0_0.jpg", "stream_chn0_1.jpg"}) {
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  EXPECT_NE(stat("stream_chn0_2.jpg", &st), 0);
}

// This start takes a number of channels instead of a list but is ended by the same stop call.
TEST_F(VencStreamThreadTest, TheScalableVariantKeepsThreeLayerFilesAndSendsEachFrameOnce) {
  qvtest::LoopbackReceiver rx;
  create_started(0, QV_PT_H265);
  const auto a = pattern(1500, 8);
  ASSERT_TRUE(drv().feed_packs(0, {a}));
  ASSERT_EQ(sample_comm_venc_start_get_stream_svc_t(1), 0);
  // The received bytes must equal the frame exactly, so a second copy sent for another layer would
  // make them too long.
  EXPECT_EQ(joined(rx.take(500)), a);
  EXPECT_EQ(sample_comm_venc_stop_get_stream(1), 0);
  for (const char* name : {"tid0.h265", "tid1.h265", "tid2.h265"}) {
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
