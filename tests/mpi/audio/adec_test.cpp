// Decoder channels: registry, creation checks, the driver's records, frame retrieval and
// release, clearing, end of stream, destruction with waiters, and the send thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mpi/audio/adec_records.h"
#include "mpi/bind_registry.h"
#include "qv_bind.h"
#include "sim/control.h"
#include "sim/nodes/adec.h"
#include "tests/mpi/audio/adec_support.h"

// The decoder is the only user of semaphores: a test can make the n-th next sem_init fail.
std::atomic<int> g_fail_sem_init_in{0};

// This definition in the test program is bound ahead of the C library's, so semaphore creation in
// the code under test arrives here first. With the counter at 0 it only forwards.
extern "C" int sem_init(sem_t* sem, int pshared, unsigned int value) noexcept {
  using Real = int (*)(sem_t*, int, unsigned int);
  // RTLD_NEXT finds the next definition after this object; a lookup in the default order would
  // return this function and make it call itself. The static keeps the address, and its first
  // initialisation is thread-safe.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sem_init"));
  // The load keeps the counter from dropping below 0. Set to 2, the first call lowers it to 1 and
  // goes through, the second lowers it to 0 and fails with EINVAL, and later calls pass again.
  if (g_fail_sem_init_in.load() > 0 && --g_fail_sem_init_in == 0) {
    errno = EINVAL;
    return -1;
  }
  return real(sem, pshared, value);
}

namespace qvtest {
namespace {

using AdecChannel = AdecTest;

TEST_F(AdecChannel, RegistryRules) {
  qv_adec_decoder row = test_codec_row();
  int32_t handle = -1;
  ASSERT_EQ(qv_mpi_adec_register_decoder(&handle, &row), 0);
  EXPECT_EQ(handle, 5);
  // The payload type is what must be unique: the identical row is refused, yet it is accepted once
  // its type is changed to 101.
  EXPECT_EQ(qv_mpi_adec_register_decoder(&handle, &row), kAdecNotPerm);
  row.reset_decoder = nullptr;
  row.type = 101;
  EXPECT_EQ(qv_mpi_adec_register_decoder(&handle, &row), 0);  // reset is optional
  // A fresh type rules out the duplicate check, so the missing get_frame_info alone causes the
  // refusal.
  row.type = 102;
  row.get_frame_info = nullptr;
  EXPECT_EQ(qv_mpi_adec_register_decoder(&handle, &row), static_cast<qv_err_code>(0xA018800Au));
  EXPECT_EQ(qv_mpi_adec_unregister_decoder(20), kAdecIllegal);
  EXPECT_EQ(qv_mpi_adec_unregister_decoder(7), kAdecIllegal);  // a free row

  TestCodecAttr attr{4, 0, 1};
  ASSERT_EQ(create(3, kTestPayload, QV_ADEC_MODE_PACK, 4, &attr), 0);
  // A live channel pins its codec row. Once channel 3 is destroyed the handle can be given up, and
  // after that the payload type is no longer known, so the last creation is refused as illegal.
  EXPECT_EQ(qv_mpi_adec_unregister_decoder(5), kAdecNotPerm);
  ASSERT_EQ(qv_mpi_adec_destroy_chn(3), 0);
  EXPECT_EQ(qv_mpi_adec_unregister_decoder(5), 0);
  EXPECT_EQ(create(3, kTestPayload, QV_ADEC_MODE_PACK, 4, &attr), kAdecIllegal);
}

TEST_F(AdecChannel, CreationChecks) {
  qv_adec_attr_g711 g711{};
  qv_adec_attr_lpcm lpcm{};
  // Which mode is allowed depends on the payload type: LPCM is refused here with mode 1 but
  // created further down with QV_ADEC_MODE_PACK.
  struct Case {
    int32_t chn;
    int32_t type;
    int32_t mode;
    uint32_t buf_size;
    void* value;
    qv_err_code expected;
  } cases[] = {
      {32, QV_PT_G711A, 0, 4, &g711, static_cast<qv_err_code>(0xA0188003u)},
      {-1, QV_PT_G711A, 0, 4, &g711, static_cast<qv_err_code>(0xA0188003u)},
      {0, QV_PT_G711A, 0, 4, nullptr, static_cast<qv_err_code>(0xA018800Au)},
      {0, 1008, 0, 4, &g711, kAdecIllegal},
      {0, -5, 0, 4, &g711, kAdecIllegal},
      {0, QV_PT_G711A, 0, 1, &g711, kAdecIllegal},
      {0, QV_PT_G711A, 0, 301, &g711, kAdecIllegal},
      {0, QV_PT_G711A, 2, 4, &g711, kAdecIllegal},
      {0, QV_PT_AAC, 0, 4, &g711, kAdecIllegal},
      {0, QV_PT_MP3, 0, 4, &g711, kAdecIllegal},
      {0, QV_PT_LPCM, 1, 4, &lpcm, kAdecIllegal},
      {0, QV_PT_AMR, 0, 4, &g711, kAdecIllegal},  // not registered
  };
  for (const Case& c : cases) {
    qv_adec_chn_attr attr{c.type, c.buf_size, c.mode, c.value};
    EXPECT_EQ(qv_mpi_adec_create_chn(c.chn, &attr), c.expected) << c.type << " " << c.mode;
  }
  EXPECT_EQ(qv_mpi_adec_create_chn(0, nullptr), static_cast<qv_err_code>(0xA018800Au));
  // Refusals have to be decided before the driver is asked for a channel. A lone bind word is
  // tolerated; a create word would fail the check.
  EXPECT_TRUE(command_words("/dev/adec").empty() ||
              command_words("/dev/adec") == std::vector<uint32_t>{mpi::adec_cmd::bind});

  ASSERT_EQ(create(0, QV_PT_LPCM, QV_ADEC_MODE_PACK, 2, &lpcm), 0);
  EXPECT_EQ(create(0, QV_PT_LPCM, QV_ADEC_MODE_PACK, 2, &lpcm),
            static_cast<qv_err_code>(0xA0188008u));
  EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);
  EXPECT_EQ(qv_mpi_adec_destroy_chn(0), 0);  // not created: nothing to do
}

TEST_F(AdecChannel, DriverHearsAttributesStatisticsAndDestruction) {
  qv_adec_attr_g726 g726{QV_MEDIA_G726_24K};
  ASSERT_EQ(create(2, QV_PT_G726, QV_ADEC_MODE_STREAM, 20, &g726), 0);
  auto& drv = sim::control::driver<sim::AdecDriver>("/dev/adec");
  // A copy of the driver's view while the channel lives. After destruction the driver is asked
  // again, since this copy would still say created.
  auto ch = drv.channel(2);
  EXPECT_TRUE(ch.created);
  EXPECT_EQ(ch.attr.type, QV_PT_G726);
  EXPECT_EQ(ch.attr.buf_size, 20u);
  EXPECT_EQ(ch.attr.mode, QV_ADEC_MODE_STREAM);
  EXPECT_EQ(ch.stats.g726_bps, static_cast<uint32_t>(QV_MEDIA_G726_24K));
  EXPECT_EQ(ch.stats.adpcm_type, 3u);
  EXPECT_EQ(ch.stats.stream_mode, 1u);
  // The order matters: bind, create, then a statistics record, which is why the values above are
  // present before any data was sent. The size assertion guards the three index reads.
  auto words = command_words("/dev/adec");
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(words[0], mpi::adec_cmd::bind);
  EXPECT_EQ(words[1], mpi::adec_cmd::create);
  EXPECT_EQ(words[2], mpi::adec_cmd::stats);
  ASSERT_EQ(qv_mpi_adec_destroy_chn(2), 0);
  EXPECT_FALSE(drv.channel(2).created);
  EXPECT_EQ(command_words("/dev/adec").back(), mpi::adec_cmd::destroy);
}

TEST_F(AdecChannel, FramesAreLentOnceAndReleasedOnce) {
  register_test_codec();
  TestCodecAttr attr{8, 0, 1};
  TestCodecAttr other_attr{8, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 4, &attr), 0);
  ASSERT_EQ(create(1, kTestPayload, QV_ADEC_MODE_PACK, 4, &other_attr), 0);
  qv_audio_frame_info info{};
  // The last argument chooses between returning at once (0) and waiting (1). With 0 an empty
  // channel answers kAdecBufEmpty, and 2 is refused.
  EXPECT_EQ(qv_mpi_adec_get_frame(0, &info, 0), kAdecBufEmpty);
  EXPECT_EQ(qv_mpi_adec_get_frame(0, &info, 2), kAdecIllegal);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(send(0, bytes, 8, 77), 0);
  ASSERT_EQ(send(1, bytes, 8, 78), 0);
  EXPECT_EQ(state_of(0).buf_busy_num, 1u);
  ASSERT_EQ(qv_mpi_adec_get_frame(0, &info, 0), 0);
  EXPECT_EQ(info.audio_frame->time_stamp, 77u);
  EXPECT_EQ(info.audio_frame->len, 8u);
  EXPECT_EQ(info.audio_frame->bit_width, QV_AUDIO_BIT_WIDTH_16);
  EXPECT_EQ(std::memcmp(info.audio_frame->virt_addr[0], bytes, 8), 0);
  qv_audio_frame_info other{};
  ASSERT_EQ(qv_mpi_adec_get_frame(1, &other, 0), 0);

  EXPECT_EQ(qv_mpi_adec_release_frame(0, &other), kAdecIllegal);  // another channel's node
  // The frame pointer is genuine and only the id is changed, so the pointer alone does not
  // identify a lent frame. The refusal leaves the frame lent: the genuine handle is still accepted
  // afterwards.
  qv_audio_frame_info forged = info;
  forged.id = 3;
  EXPECT_EQ(qv_mpi_adec_release_frame(0, &forged), kAdecIllegal);
  EXPECT_EQ(qv_mpi_adec_release_frame(0, &info), 0);
  EXPECT_EQ(qv_mpi_adec_release_frame(0, &info), kAdecIllegal);  // twice
  EXPECT_EQ(qv_mpi_adec_release_frame(1, &other), 0);

  // A frame waiting on the busy list cannot be given back through an old handle of its node.
  ASSERT_EQ(send(0, bytes, 8, 79), 0);
  qv_audio_frame_info waiting{};
  ASSERT_EQ(qv_mpi_adec_get_frame(0, &waiting, 0), 0);
  const qv_audio_frame_info stale = waiting;
  ASSERT_EQ(qv_mpi_adec_release_frame(0, &waiting), 0);
  for (int i = 0; i < 3; ++i) {  // round the other nodes until the stale one is decoded into
    ASSERT_EQ(send(0, bytes, 8, 90 + i), 0);
    Frame f;
    ASSERT_TRUE(take(0, &f));
  }
  // The channel has 4 nodes, and a released one goes behind the other free ones. The three rounds
  // above used up the other three, so this send decodes into the node that stale points to.
  ASSERT_EQ(send(0, bytes, 8, 99), 0);
  EXPECT_EQ(stale.audio_frame->time_stamp, 99u);  // the node now holds the waiting frame
  EXPECT_EQ(qv_mpi_adec_release_frame(0, &stale), kAdecIllegal);
  qv_adec_chn_state st = state_of(0);
  // The refused release must not have moved the node: of 4 nodes, 1 is busy with the frame stamped
  // 99 and 3 are free.
  EXPECT_EQ(st.buf_total_num, 4u);
  EXPECT_EQ(st.buf_free_num, 3u);
  EXPECT_EQ(st.buf_busy_num, 1u);
  Frame last;
  ASSERT_TRUE(take(0, &last));
  EXPECT_EQ(last.time_stamp, 99u);

  auto& drv = sim::control::driver<sim::AdecDriver>("/dev/adec");
  auto stats = drv.channel(0).stats;
  // Channel 0 had six successful sends, stamped 77, 79, 90, 91, 92 and 99, and each frame was
  // fetched and released once. The refused gets and releases did not count.
  EXPECT_EQ(stats.send_calls, 6u);
  EXPECT_EQ(stats.decoded, 6u);
  EXPECT_EQ(stats.got, 6u);
  EXPECT_EQ(stats.released, 6u);
  EXPECT_EQ(stats.stream_mode, 0u);
  uint32_t codec_info = 0;
  EXPECT_EQ(qv_mpi_adec_get_frame_info(0, &codec_info), 0);
  EXPECT_EQ(codec_info, 0x1234u);
  EXPECT_EQ(qv_mpi_adec_get_frame_info(9, &codec_info), kAdecUnexist);
}

// Nodes and room are counted apart: with buf_size 5 a clear brings the free count to 5, yet only 4
// sends fit. The last argument 0 makes a send return at once; left out, the send waits for room.
TEST_F(AdecChannel, PackModeHoldsAtMostBufSizeMinusOneFrames) {
  register_test_codec();
  TestCodecAttr attr{4, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 5, &attr), 0);
  const uint8_t bytes[4] = {9, 9, 9, 9};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(0, bytes, 4, i, 0), 0);
  EXPECT_EQ(send(0, bytes, 4, 4, 0), kAdecBufFull);
  // Clearing gives every slot back: buf_size - 1 sends pass again, not more.
  ASSERT_EQ(qv_mpi_adec_clr_chn_buf(0), 0);
  EXPECT_EQ(state_of(0).buf_free_num, 5u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(0, bytes, 4, i, 0), 0);
  EXPECT_EQ(send(0, bytes, 4, 4, 0), kAdecBufFull);
  Frame f;
  ASSERT_TRUE(take(0, &f));
  EXPECT_EQ(send(0, bytes, 4, 5, 0), 0);
}

TEST_F(AdecChannel, PackModeInputRules) {
  register_test_codec();
  // Frames are 6 bytes long and decode calls 2, 4 and so on fail. The test relies on that count,
  // so an added send would shift which one fails.
  TestCodecAttr attr{6, 2, 1};  // every second frame fails
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 3, &attr), 0);
  std::vector<uint8_t> big(16385, 1);
  // None of these five refusals may reach the decoder: had one been decoded, the failing second
  // call would already hit the first good send below.
  EXPECT_EQ(send(0, big.data(), big.size(), 0), kAdecIllegal);
  EXPECT_EQ(send(0, big.data(), 0, 0), kAdecIllegal);
  EXPECT_EQ(send(0, nullptr, 4, 0), static_cast<qv_err_code>(0xA018800Au));
  EXPECT_EQ(send(0, big.data(), 6, 0, 2), kAdecIllegal);
  EXPECT_EQ(send(5, big.data(), 6, 0), kAdecUnexist);

  // Two frames in one send: only the first is decoded.
  std::vector<uint8_t> two = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Bytes 1 to 6 become a frame and 7 to 12 are dropped. Had both been decoded, this call would
  // have used up the failing decode.
  ASSERT_EQ(send(0, two.data(), two.size(), 5), 0);
  // The decoder's failure costs neither the slot nor the node, and delivers nothing.
  EXPECT_EQ(send(0, two.data(), 6, 6), kAdecCodecHandle);
  // The first frame holds one of the 3 nodes. The failed decode returned its own, so 2 are free.
  EXPECT_EQ(state_of(0).buf_free_num, 2u);
  ASSERT_EQ(send(0, two.data() + 6, 6, 7), 0);
  EXPECT_EQ(send(0, two.data(), 6, 8, 0), kAdecBufFull);  // the failed send gave its slot back
  Frame a, b;
  ASSERT_TRUE(take(0, &a));
  ASSERT_TRUE(take(0, &b));
  EXPECT_EQ(a.left, std::vector<uint8_t>(two.begin(), two.begin() + 6));
  EXPECT_EQ(b.left, std::vector<uint8_t>(two.begin() + 6, two.end()));
  // The failed decode took no sequence number, so the two delivered frames are consecutive.
  EXPECT_EQ(a.seq + 1, b.seq);
  EXPECT_FALSE(take(0, &a));
}

TEST_F(AdecChannel, EndOfStreamInPackMode) {
  register_test_codec();
  TestCodecAttr attr{4, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 4, &attr), 0);
  EXPECT_EQ(qv_mpi_adec_send_end_of_stream(0, 2), kAdecIllegal);
  // With 0 the end is only marked, and the next send takes the mark off again because the stream
  // goes on.
  ASSERT_EQ(qv_mpi_adec_send_end_of_stream(0, 0), 0);
  EXPECT_EQ(state_of(0).end_of_stream, 1u);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(send(0, bytes, 4, 0), 0);
  EXPECT_EQ(state_of(0).end_of_stream, 0u);
  int resets = test_codec_stats().resets;
  ASSERT_EQ(qv_mpi_adec_send_end_of_stream(0, 1), 0);  // reset and cleared at once
  EXPECT_EQ(test_codec_stats().resets, resets + 1);
  // The frame decoded just before was not fetched, so 4 free nodes prove that the instant form
  // discards waiting frames.
  EXPECT_EQ(state_of(0).buf_free_num, 4u);
  Frame f;
  EXPECT_FALSE(take(0, &f));
}

TEST_F(AdecChannel, DestructionWakesEveryWaiter) {
  register_test_codec();
  TestCodecAttr attr{4, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 2, &attr), 0);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(send(0, bytes, 4, 0), 0);  // the only slot is taken: a blocking send waits
  std::atomic<int> waiting{0};
  // Sized before the threads start, so each thread writes its own element without a lock. The
  // joins order those writes before the loop that reads them. A call that wrongly succeeded would
  // leave 0 and fail the comparison.
  std::vector<qv_err_code> results(3, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ++waiting;
      qv_audio_frame_info info{};
      // The first of them may still get the decoded frame; then it waits like the other.
      qv_err_code ret = qv_mpi_adec_get_frame(0, &info, 1);
      // The frame is kept on purpose: releasing it would make room and let the blocked sender
      // succeed, and its result would then not be kAdecUnexist.
      if (ret == 0) ret = qv_mpi_adec_get_frame(0, &info, 1);
      results[static_cast<size_t>(i)] = ret;
    });
  }
  threads.emplace_back([&] {
    ++waiting;
    results[2] = send(0, bytes, 4, 1);
  });
  ASSERT_TRUE(eventually([&] { return waiting == 3; }));
  usleep(20000);  // let them reach their waits; destruction must cope either way
  // Three calls may be waiting on the channel now. They must come back with kAdecUnexist rather
  // than sleep on, or the joins would hang.
  ASSERT_EQ(qv_mpi_adec_destroy_chn(0), 0);
  for (auto& t : threads) t.join();
  for (qv_err_code r : results) EXPECT_EQ(r, kAdecUnexist);
  // The channel can be made again on the same semaphores.
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 2, &attr), 0);
  ASSERT_EQ(send(0, bytes, 4, 2), 0);
  Frame f;
  ASSERT_TRUE(take(0, &f, 1));
  EXPECT_EQ(f.time_stamp, 2u);
}

// A clear or an instant end of stream empties the channel; a reader blocked in a blocking get
// goes on waiting, and so does every later one, until a frame is decoded.
TEST_F(AdecChannel, ABlockingGetWaitsThroughAClear) {
  register_test_codec();
  TestCodecAttr attr{4, 0, 1};
  struct Case {
    qv_adec_mode mode;
    std::function<qv_err_code()> clear;
  } cases[] = {
      {QV_ADEC_MODE_PACK, [] { return qv_mpi_adec_clr_chn_buf(0); }},
      {QV_ADEC_MODE_PACK, [] { return qv_mpi_adec_send_end_of_stream(0, 1); }},
      {QV_ADEC_MODE_STREAM, [] { return qv_mpi_adec_clr_chn_buf(0); }},
      {QV_ADEC_MODE_STREAM, [] { return qv_mpi_adec_send_end_of_stream(0, 1); }},
  };
  const uint8_t bytes[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    ASSERT_EQ(create(0, kTestPayload, c.mode, 4, &attr), 0);
    // The rounds share one channel, so a wake-up left over by one clear would upset a later get.
    // The stamp 100 + round tells which round a frame came from.
    for (uint64_t round = 0; round < 4; ++round) {
      // Even rounds clear while the reader waits, odd ones before it starts.
      if (round % 2 == 1) {
        ASSERT_EQ(c.clear(), 0);
      }
      std::atomic<bool> started{false};
      // Plain variables are enough, because the test reads them only after the join.
      qv_err_code got = 0;
      uint64_t stamp = 0;
      std::thread reader([&] {
        started = true;
        qv_audio_frame_info info{};
        got = qv_mpi_adec_get_frame(0, &info, 1);
        if (got != 0) return;
        stamp = info.audio_frame->time_stamp;
        EXPECT_EQ(qv_mpi_adec_release_frame(0, &info), 0);
      });
      // From here to the join the checks are EXPECT, not ASSERT: an early return would destroy a
      // joinable std::thread and end the program through std::terminate.
      EXPECT_TRUE(eventually([&] { return started.load(); }));
      usleep(20000);  // let it reach its wait; the answer must be the same if it has not
      if (round % 2 == 0) {
        EXPECT_EQ(c.clear(), 0);
      }
      EXPECT_EQ(send(0, bytes, 4, 100 + round), 0);
      reader.join();
      EXPECT_EQ(got, 0) << c.mode << " round " << round;
      EXPECT_EQ(stamp, 100 + round) << c.mode << " round " << round;
    }
    qv_audio_frame_info info{};
    // With everything consumed, a get that does not wait has to find the channel empty, whatever
    // the clears did to the semaphore's count.
    EXPECT_EQ(qv_mpi_adec_get_frame(0, &info, 0), kAdecBufEmpty);
    ASSERT_EQ(qv_mpi_adec_destroy_chn(0), 0);
  }
}

TEST_F(AdecChannel, ASemaphoreThatCannotBeMadeFailsCreation) {
  register_test_codec();
  TestCodecAttr attr{4, 0, 1};
  const uint8_t bytes[4] = {1, 2, 3, 4};
  for (int which : {1, 2}) {  // the read semaphore, then the write semaphore
    for (qv_adec_mode mode : {QV_ADEC_MODE_PACK, QV_ADEC_MODE_STREAM}) {
      // Only the growth of the counters is compared, since they run on from one pass to the next.
      // Equal growth also covers a creation that fails before it opens the decoder.
      const int opens = test_codec_stats().opens;
      const int closes = test_codec_stats().closes;
      // The count starts at the next sem_init: 1 hits the first semaphore of this creation, while
      // 2 lets that one pass and hits the second, so that one finished semaphore has to be undone.
      g_fail_sem_init_in = which;
      EXPECT_EQ(create(0, kTestPayload, mode, 4, &attr), static_cast<qv_err_code>(0xA0188014u));
      // Disarmed even if the creation did not use up the count, so that the good creation below
      // cannot be hit.
      g_fail_sem_init_in = 0;
      EXPECT_EQ(test_codec_stats().opens - opens, test_codec_stats().closes - closes);
      qv_adec_chn_state st{};
      EXPECT_EQ(qv_mpi_adec_query_chn_status(0, &st), kAdecUnexist);
      // Nothing is left behind: the channel is made again and works.
      ASSERT_EQ(create(0, kTestPayload, mode, 4, &attr), 0);
      ASSERT_EQ(send(0, bytes, 4, 7), 0);
      Frame f;
      ASSERT_TRUE(take(0, &f, 1));
      EXPECT_EQ(f.time_stamp, 7u);
      ASSERT_EQ(qv_mpi_adec_destroy_chn(0), 0);
    }
  }
}

// A stand-in for the audio output: answers busy for the first `busy` offers, then a chosen
// answer, and records the sequence numbers it saw.
struct TestReceiver {
  // receive runs on a channel's send thread while the test sets and reads these fields.
  std::mutex mutex;
  std::vector<uint32_t> seen;
  // Holds the frames that got past the busy answers, including those then refused with answer.
  std::vector<uint32_t> accepted;
  int busy = 0;
  qv_err_code answer = 0;
};
TestReceiver* g_receiver = nullptr;

int32_t receive(int32_t, int32_t, int32_t, uint32_t data_type, void* data) {
  EXPECT_EQ(data_type, mpi::MPI_BIND_DATA_AUDIO_FRAME);
  auto* frame = static_cast<qv_audio_frame*>(data);
  // A qv_aec_frame is expected directly behind the audio frame in memory, hence frame + 1, and for
  // decoded audio it has to be marked as not valid.
  auto* aec = reinterpret_cast<qv_aec_frame*>(frame + 1);
  EXPECT_EQ(aec->valid, 0);
  std::lock_guard lock(g_receiver->mutex);
  // Noted before the busy check, so that a frame offered again shows up again.
  g_receiver->seen.push_back(frame->seq);
  if (g_receiver->busy > 0) {
    --g_receiver->busy;
    return static_cast<int32_t>(0xA016800Du);
  }
  g_receiver->accepted.push_back(frame->seq);
  return g_receiver->answer;
}

class AdecSend : public AdecTest {
 protected:
  void SetUp() override {
    AdecTest::SetUp();
    // Set before the receiver is registered, because receive follows this pointer as soon as it is
    // called.
    g_receiver = &receiver_;
    // This test's receiver stands in for the audio output's own.
    mpi::mpi_sys_bind_unregister_receiver(QV_MOD_ID_AO);
    mpi::mpi_bind_receiver ao{QV_MOD_ID_AO, 1, 9, receive, nullptr};
    ASSERT_EQ(mpi::mpi_sys_bind_register_receiver(&ao), 0);
  }
  void TearDown() override {
    // The channels go first: their send threads call receive, which uses receiver_, and receiver_
    // dies with the fixture.
    for (int chn = 0; chn < 2; ++chn) qv_mpi_adec_destroy_chn(chn);
    mpi::mpi_sys_bind_unregister_receiver(QV_MOD_ID_AO);
    AdecTest::TearDown();
  }
  static void bind(int32_t chn) {
    qv_chn_addr src{QV_MOD_ID_ADEC, 0, chn}, dst{QV_MOD_ID_AO, 0, 0};
    ASSERT_EQ(qv_mpi_sys_bind(&src, &dst), 0);
  }
  // Returns a copy, so the lock is held only briefly. A caller that already holds the mutex would
  // deadlock here, because std::mutex is not recursive.
  std::vector<uint32_t> accepted() {
    std::lock_guard lock(receiver_.mutex);
    return receiver_.accepted;
  }
  TestReceiver receiver_;
};

TEST_F(AdecSend, BusyOutputGetsTheSameFrameAgain) {
  register_test_codec();
  TestCodecAttr attr{4, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 8, &attr), 0);
  {
    std::lock_guard lock(receiver_.mutex);
    receiver_.busy = 3;
  }
  const uint8_t bytes[4] = {1, 2, 3, 4};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send(0, bytes, 4, i), 0);
  // Nothing is sent while the channel is not bound: the frames wait.
  EXPECT_TRUE(accepted().empty());
  bind(0);
  ASSERT_TRUE(eventually([&] { return accepted().size() == 5; }));
  EXPECT_EQ(accepted(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  std::lock_guard lock(receiver_.mutex);
  // Frame 0 shows four times, for three busy answers and the accepted offer, and frame 1 only
  // after it: a busy output holds up the queue instead of letting later frames overtake.
  EXPECT_EQ(receiver_.seen, (std::vector<uint32_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_TRUE(eventually([&] { return state_of(0).buf_free_num == 8; }));
}

TEST_F(AdecSend, AnyOtherRefusalDropsTheFrame) {
  register_test_codec();
  TestCodecAttr attr{4, 0, 1};
  ASSERT_EQ(create(0, kTestPayload, QV_ADEC_MODE_PACK, 8, &attr), 0);
  {
    std::lock_guard lock(receiver_.mutex);
    // This is not the busy code, so the send thread must not try again. receive still lists the
    // frame as accepted, and that is what the test counts.
    receiver_.answer = static_cast<qv_err_code>(0xA0168007u);
  }
  bind(0);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(0, bytes, 4, i), 0);
  ASSERT_TRUE(eventually([&] { return accepted().size() == 3; }));
  EXPECT_TRUE(eventually([&] { return state_of(0).buf_free_num == 8; }));
  std::lock_guard lock(receiver_.mutex);
  // No number appears twice, so nothing was offered again, and the free count of 8 above shows
  // that a dropped frame still gives its node back.
  EXPECT_EQ(receiver_.seen, (std::vector<uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace qvtest
