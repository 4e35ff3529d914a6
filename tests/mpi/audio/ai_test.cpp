/*
 * Runs the audio input calls against a simulated chip and checks the frames, error codes, log
 * lines and driver commands that result. The AiTest fixture brings the system up, configures
 * device 0 and one channel, and moves a simulated clock forward by one frame period, so each
 * frame's samples and time stamp can be computed beforehand. Tests then take frames, release them,
 * and look at the recorded command trace or the driver's counters. AiDumpTest builds on that
 * fixture, adding a processing chain and files for recorded samples. Frames must be released,
 * channels disabled and the device disabled in that order, since the device answers busy
 * otherwise.
 */
#include <gmock/gmock.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "mpi/audio/ai_records.h"
#include "mpi/audio/audio_modules.h"
#include "qv_ai.h"
#include "qv_ai_vqe.h"
#include "qv_sys.h"
#include "qv_vb.h"
#include "sim/bind_graph.h"
#include "sim/nodes/ai.h"
#include "support/audio_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The codes are written as unsigned hex and cast here once, so the expected values have the same
// type as what the calls return.
constexpr qv_err_code code(uint32_t c) { return static_cast<qv_err_code>(c); }
constexpr qv_err_code kInvalidDev = code(0xA0158001);
constexpr qv_err_code kInvalidChn = code(0xA0158003);
constexpr qv_err_code kIllegal = code(0xA0158007);
constexpr qv_err_code kNullPtr = code(0xA015800A);
constexpr qv_err_code kNotPerm = code(0xA015800D);
constexpr qv_err_code kNotEnable = code(0xA0158010);
constexpr qv_err_code kBufEmpty = code(0xA0158016);
constexpr qv_err_code kBusy = code(0xA0158022);
constexpr qv_err_code kVqeFailed = code(0xA0158041);

// 1024 / 48000 s is 21333.33 us, cut to whole microseconds. Tests at other rates or frame sizes
// need their own period.
constexpr uint64_t kFrameUs = 21333;  // 1024 samples at 48 kHz

// The values are positional, so they must follow the field order of qv_aio_attr. The defaults give
// 16-bit frames of 1024 samples per channel.
qv_aio_attr attr_of(int32_t rate, int32_t snd_mode, uint32_t points = 1024,
                    int32_t bit_width = QV_AUDIO_BIT_WIDTH_16) {
  return {rate, bit_width, 0, snd_mode, 0, 3, points, 2, 0, 0};
}

// Recomputes sample n of the simulated source from its own amplitude, with n counted from the
// source's start. Tests compare for exact equality, so the formula and the rounding have to stay
// the same as the source's. Sample 0 is 0 at any frequency.
int16_t tone(double hz, uint64_t n, uint32_t rate) {
  double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate;
  return static_cast<int16_t>(std::lround(sim::media::PcmSource::kAmplitude * std::sin(phase)));
}

// Each channel has its own block: in a stereo frame block 0 is left (440 Hz from the source) and
// block 1 is right (1000 Hz).
const int16_t* samples(const qv_audio_frame& f, int block) {
  return static_cast<const int16_t*>(f.virt_addr[block]);
}

// Reaches the simulated driver behind the device node, to read its drop counters and to feed it
// played samples.
sim::AiDriver& ai_driver() { return sim::control::driver<sim::AiDriver>("/dev/ai"); }

class AiTest : public qvtest::AudioTest {
 protected:
  // The base class goes first, and its counterpart runs last in TearDown. Each test begins with
  // the system initialised but no device configured.
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  // Switches off whatever a test left running, even one that stopped at a failed assertion.
  // Results are ignored because most channels were not enabled. Channels go before their device,
  // which refuses to stop while one is active, and the system exits after both.
  void TearDown() override {
    for (uint32_t dev = 0; dev < QV_AI_DEV_MAX_NUM; ++dev) {
      for (uint32_t chn = 0; chn < QV_AI_MAX_CHN_NUM; ++chn) qv_mpi_ai_disable_chn(dev, chn);
      qv_mpi_ai_disable(dev);
    }
    qv_mpi_sys_exit();
    AudioTest::TearDown();
  }

  // Device 0 with the attributes, channel chn enabled in the mode with a reader queue.
  void start(const qv_aio_attr& attr, uint32_t chn = 0, int32_t mode = QV_AI_CHN_MODE_THREAD,
             uint32_t depth = 4) {
    // The order matters: the device needs its attributes before it is enabled, and the channel its
    // mode before it is enabled, because a running channel refuses a mode change. A failed ASSERT
    // here only leaves this helper; the calling test carries on.
    ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &attr), 0);
    ASSERT_EQ(qv_mpi_ai_enable(0), 0);
    qv_ai_chn_attr chn_attr{mode};
    ASSERT_EQ(qv_mpi_ai_set_chn_attr(0, chn, &chn_attr), 0);
    qv_ai_chn_param param{depth};
    ASSERT_EQ(qv_mpi_ai_set_chn_param(0, chn, &param), 0);
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, chn), 0);
  }

  // One more frame period, then the frame it produced.
  static qv_err_code next_frame(qv_audio_frame* f, qv_aec_frame* aec = nullptr, uint32_t chn = 0,
                                int32_t milli_sec = -1) {
    // The simulated clock moves only when told to, so the frame is captured by this step. With the
    // default wait of -1 the read then blocks until the frame thread has passed the frame on.
    advance_us(kFrameUs);
    return qv_mpi_ai_get_frame(0, chn, f, aec, milli_sec);
  }
  static void advance_us(uint64_t us) { sim::control::advance_us(us); }

  // Finds the pool id in the recorded driver traffic, from the first pool query that was answered
  // with 0, or gives -1 if there is none. It depends on the trace, so callers ask before clearing
  // it.
  static qv_vb_pool pool_id() {
    for (auto& e : sim::control::commands_of("/dev/ai")) {
      if (e.cmd == mpi::kAiGetPoolId && e.answer == 0) {
        int32_t id;
        // The answer is held as raw bytes, hence the copy into an integer.
        std::memcpy(&id, e.out.data(), sizeof id);
        return id;
      }
    }
    return -1;
  }
};

TEST_F(AiTest, ThreadModeDeliversTheStereoSignalInOrderAtTheClockRate) {
  // Taken before the device starts. The clock stands still during start, so frame i is stamped at
  // the end of its period: t0 + 21333 for frame 0, t0 + 42666 for frame 1.
  const uint64_t t0 = sim::Chip::get().clock().now_us();
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO));
  for (uint32_t i = 0; i < 8; ++i) {
    qv_audio_frame f{};
    ASSERT_EQ(next_frame(&f), 0);
    EXPECT_EQ(f.seq, i);
    EXPECT_EQ(f.time_stamp, t0 + (i + 1) * kFrameUs);
    // The length is in bytes for one channel: 1024 samples of 2 bytes.
    EXPECT_EQ(f.len, 2048u);
    EXPECT_EQ(f.bit_width, QV_AUDIO_BIT_WIDTH_16);
    EXPECT_EQ(f.snd_mode, QV_AUDIO_SOUND_MODE_STEREO);
    ASSERT_NE(f.virt_addr[0], nullptr);
    ASSERT_NE(f.virt_addr[1], nullptr);
    // Steps of 97 check 11 samples per frame, from 0 to 970. The index i * 1024 + k runs on across
    // frames, so a lost, repeated or swapped frame would show as a wrong phase.
    for (uint32_t k = 0; k < 1024; k += 97) {
      ASSERT_EQ(samples(f, 0)[k], tone(440, i * 1024 + k, 48000)) << "frame " << i;
      ASSERT_EQ(samples(f, 1)[k], tone(1000, i * 1024 + k, 48000)) << "frame " << i;
    }
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
  }
  // This is a copy, so the drop counters compared at the end of the test describe the first eight
  // frames.
  auto stats = ai_driver().stats(0, 0);
  EXPECT_EQ(stats.captured, 8u);
  // The descriptor is readable while a processed frame waits, for select and poll.
  const int fd = qv_mpi_ai_get_fd(0, 0);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // All eight frames have been taken, so a poll that does not wait finds nothing.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  advance_us(kFrameUs);
  // The frame thread runs in real time although the clock is simulated, so it gets up to 20
  // seconds to finish the frame.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  qv_audio_frame f{};
  ASSERT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0), 0);
  // Taking the frame is what ends readability; it has not been released yet at this point.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
  EXPECT_EQ(stats.raw_dropped + stats.reader_dropped + stats.no_block, 0u);
}

// Thread mode hands receivers the processed frames; caller mode has no thread to hand frames
// back, so receivers get them as captured.
TEST_F(AiTest, FramesReachKernelBoundReceiversInEitherMode) {
  auto& graph = sim::bind_graph(sim::Chip::get());
  const qv_chn_addr ai{QV_MOD_ID_AI, 0, 0}, aenc{QV_MOD_ID_AENC, 0, 0};
  std::vector<sim::FrameRef> held;
  std::mutex m;
  // Deliveries come from another thread, so the list needs the mutex. The callback refers to the
  // local list and mutex, which is why the receiver is detached before the test ends.
  graph.attach(aenc, [&](const qv_chn_addr&, const sim::FrameRef& frame) {
    std::lock_guard lock(m);
    held.push_back(frame);
    return true;
  });
  ASSERT_EQ(graph.bind(ai, aenc), 0);
  for (int32_t mode : {QV_AI_CHN_MODE_THREAD, QV_AI_CHN_MODE_CALLER}) {
    start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO), 0, mode);
    for (int i = 0; i < 3; ++i) {
      qv_audio_frame f{};
      ASSERT_EQ(next_frame(&f), 0);
      ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
    }
    // Taken out under the receiver's lock and checked outside it: the capture task delivers
    // under the clock's lock, which stopping the device takes too.
    std::vector<sim::FrameRef> got;
    {
      // The swap also leaves the list empty, so the second mode again counts exactly its own three
      // frames.
      std::lock_guard lock(m);
      got.swap(held);
    }
    ASSERT_EQ(got.size(), 3u) << "mode " << mode;
    for (uint32_t i = 0; i < 3; ++i) {
      qv_audio_frame rec;
      // The frame record arrives as plain bytes; its size is checked before it is copied out.
      ASSERT_EQ(got[i]->info.size(), sizeof rec);
      std::memcpy(&rec, got[i]->info.data(), sizeof rec);
      EXPECT_EQ(rec.seq, i);
      EXPECT_EQ(rec.len, 2048u);
      // The record carries no user-space address; a receiver has to work from the physical one.
      EXPECT_EQ(rec.virt_addr[0], nullptr);
      // A receiver reaches the blocks by pool id and the audio input's mapping.
      void* base = nullptr;
      uint32_t phys = 0;
      ASSERT_EQ(mpi::mpi_ai_get_pool_addr(static_cast<qv_vb_pool>(rec.pool_id[0]), &base, &phys),
                0);
      // A block lies as far into the mapping as its physical address lies past the start of the
      // pool. Index 1 picks the right channel, hence the 1000 Hz tone below.
      auto* right = reinterpret_cast<const int16_t*>(static_cast<uint8_t*>(base) +
                                                     (rec.phys_addr[1] - phys));
      EXPECT_EQ(right[5], tone(1000, i * 1024 + 5, 48000));
    }
    got.clear();
    ASSERT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
    ASSERT_EQ(qv_mpi_ai_disable(0), 0);
    // Restarts the signal at sample 0, because the next mode's expected samples are counted from
    // frame 0 again.
    source().reset();
  }
  graph.detach(aenc);
}

TEST_F(AiTest, TheDeviceAppliesItsTrackMode) {
  struct Case {
    qv_audio_track_mode mode;
    double left_hz, right_hz;  // 0 for silence
  };
  const Case cases[] = {{QV_AUDIO_TRACK_NORMAL, 440, 1000},
                        {QV_AUDIO_TRACK_BOTH_RIGHT, 1000, 1000},
                        {QV_AUDIO_TRACK_EXCHANGE, 1000, 440},
                        {QV_AUDIO_TRACK_LEFT_MUTE, 0, 1000}};
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO));
  uint64_t frame = 0;
  for (const Case& c : cases) {
    // Set before the clock moves, so the coming frame is captured wholly under the new mode.
    ASSERT_EQ(qv_mpi_ai_set_track_mode(0, c.mode), 0);
    qv_audio_frame f{};
    ASSERT_EQ(next_frame(&f), 0);
    // The source runs on through all the cases, so sample 7 of the four frames is sample 7, 1031,
    // 2055 and 3079 of the signal.
    const uint64_t n = frame++ * 1024 + 7;
    EXPECT_EQ(samples(f, 0)[7], c.left_hz == 0 ? 0 : tone(c.left_hz, n, 48000)) << c.mode;
    EXPECT_EQ(samples(f, 1)[7], c.right_hz == 0 ? 0 : tone(c.right_hz, n, 48000)) << c.mode;
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
  }
}

TEST_F(AiTest, ResamplingDownThroughTheChainGivesTheShorterFrames) {
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_MONO));
  ASSERT_EQ(qv_mpi_ai_enable_resample(0, 0, 8000), 0);
  // Asking again for the rate in use succeeds without change; a different rate is refused until
  // resampling has been disabled.
  EXPECT_EQ(qv_mpi_ai_enable_resample(0, 0, 8000), 0);
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_enable_resample(0, 0, 16000), kNotPerm);
  GetCapturedStderr();
  for (uint32_t i = 0; i < 4; ++i) {
    qv_audio_frame f{};
    ASSERT_EQ(next_frame(&f), 0);
    // At most ceil(1024 x 8000 / 48000) samples: what the chain has converted so far.
    EXPECT_GT(f.len, 0u);
    // 1024 x 8000 / 48000 is 170.67, rounded up to 171 samples of 2 bytes, so at most 342 bytes.
    EXPECT_LE(f.len, 2u * 171u);
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
  }
  mpi::ai_resmp_dbg_info told{};
  // Each match overwrites the one before, so the last report sent to the driver is the one
  // checked.
  for (auto& e : sim::control::commands_of("/dev/ai")) {
    if (e.cmd == mpi::kAiSetResmpDbg) std::memcpy(&told, e.in.data(), sizeof told);
  }
  EXPECT_EQ(told.enabled, 1);
  EXPECT_EQ(told.point_num, 1024);
  EXPECT_EQ(told.out_rate, 8000);
  ASSERT_EQ(qv_mpi_ai_disable_resample(0, 0), 0);
  qv_audio_frame f{};
  // With resampling off the frame has its full length again: 1024 samples, 2048 bytes.
  ASSERT_EQ(next_frame(&f), 0);
  EXPECT_EQ(f.len, 2048u);
  ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
}

TEST_F(AiTest, ResamplingAboveTheFrameLimitIsRefusedAndTheFrameGivenBack) {
  start(attr_of(8000, QV_AUDIO_SOUND_MODE_MONO), 0, QV_AI_CHN_MODE_CALLER);
  ASSERT_EQ(qv_mpi_ai_enable_resample(0, 0, 48000), 0);
  qv_audio_frame f{};
  CaptureStderr();
  // 1024 samples at 8 kHz last 128 ms, so next_frame with its 48 kHz period would not complete a
  // frame. Resampled to 48 kHz they would become 1024 x 6 = 6144 samples, the number in the
  // expected message.
  advance_us(128000);
  EXPECT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0), kNotPerm);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("point_num after ai resample is:6144"));
  // The caller got no frame and so has nothing to release; the refusing call itself must have
  // returned the block.
  EXPECT_EQ(sim::control::driver<sim::VbDriver>("/dev/vb").blocks_in_use(), 0u);
}

TEST_F(AiTest, ResamplingEnableRefusals) {
  struct Case {
    qv_aio_attr attr;
    int32_t out_rate;
    qv_err_code want;
  };
  // In order: equal rates, an output rate of 7000, stereo input, 8-bit samples, then device rates
  // of 64 and 96 kHz. Two of the refusals are "not permitted" and the others "illegal parameter",
  // so the codes are part of what is checked.
  const Case cases[] = {
      {attr_of(48000, QV_AUDIO_SOUND_MODE_MONO), 48000, kNotPerm},
      {attr_of(48000, QV_AUDIO_SOUND_MODE_MONO), 7000, kIllegal},
      {attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO), 16000, kIllegal},
      {attr_of(48000, QV_AUDIO_SOUND_MODE_MONO, 1024, QV_AUDIO_BIT_WIDTH_8), 16000, kIllegal},
      {attr_of(64000, QV_AUDIO_SOUND_MODE_MONO), 12000, kIllegal},
      {attr_of(96000, QV_AUDIO_SOUND_MODE_MONO, 512), 48000, kNotPerm},
  };
  for (const Case& c : cases) {
    start(c.attr);
    CaptureStderr();
    EXPECT_EQ(qv_mpi_ai_enable_resample(0, 0, c.out_rate), c.want)
        << c.attr.sample_rate << " -> " << c.out_rate;
    GetCapturedStderr();
    // The next case brings other device attributes, so the channel and then the device are stopped
    // before start runs again.
    ASSERT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
    ASSERT_EQ(qv_mpi_ai_disable(0), 0);
  }
}

// Frames as a misbehaving driver might answer them, against the mapped pool's limits.
TEST_F(AiTest, FramesOutsideThePoolOrTooBigForTheirBlockAreGivenBackAndRefused) {
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_MONO), 0, QV_AI_CHN_MODE_CALLER);
  // Resampling puts a chain on the channel, so that 8-bit samples would have to be widened to 16
  // bits in their block.
  ASSERT_EQ(qv_mpi_ai_enable_resample(0, 0, 16000), 0);
  qv_vb_pool_info info{};
  ASSERT_EQ(qv_mpi_vb_get_pool_info(pool_id(), &info), 0);
  // The end is one past the last byte of the pool, and the pool is split evenly into blocks of
  // stride bytes.
  const uint32_t base = info.pool_phys_addr, end = base + info.pool_size;
  const uint32_t stride = info.pool_size / info.blk_cnt;
  struct Case {
    uint32_t phys;
    uint32_t len;
    int32_t bit_width;
    qv_err_code want;
  };
  // The first frame starts below the pool. The second starts 1024 bytes before the pool's end and
  // runs 1024 past it. The third stays in the pool but crosses from its first block into the
  // second. The last fits exactly as 8-bit data, yet its 1024 samples would take 2048 bytes once
  // widened.
  const Case cases[] = {
      {base - 4096, 2048, QV_AUDIO_BIT_WIDTH_16, kIllegal},
      {end - 1024, 2048, QV_AUDIO_BIT_WIDTH_16, kIllegal},
      {base + stride - 1024, 2048, QV_AUDIO_BIT_WIDTH_16, kIllegal},
      // Widening 8-bit samples would run past the end of the block.
      {base + stride - 1024, 1024, QV_AUDIO_BIT_WIDTH_8, kNotPerm},
  };
  for (const Case& c : cases) {
    mpi::ai_drv_frame rec{};
    rec.head.frame = {c.bit_width, 0, {}, {c.phys, 0}, 0, 0, c.len, {}};
    std::vector<uint8_t> fill(sizeof rec);
    std::memcpy(fill.data(), &rec, sizeof rec);
    // The driver answers the next frame request once with this record and success. The clock is
    // not moved, so no captured frame gets in between.
    sim::control::inject("/dev/ai", mpi::kAiGetFrame, 0, 1, fill);
    sim::control::clear_trace();
    qv_audio_frame f{};
    CaptureStderr();
    EXPECT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0), c.want) << std::hex << c.phys;
    GetCapturedStderr();
    auto sent = qvtest::command_words("/dev/ai");
    // The frame is taken and handed back within the one call; nothing else may reach the driver.
    EXPECT_THAT(sent, ::testing::ElementsAre(mpi::kAiGetFrame, mpi::kAiReleaseFrame));
  }
}

TEST_F(AiTest, BufferEmptyWhileWaitingWithoutLimitAsksTheDriverAgain) {
  for (int32_t mode : {QV_AI_CHN_MODE_THREAD, QV_AI_CHN_MODE_CALLER}) {
    start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO), 0, mode);
    // In thread mode the caller takes processed frames from the reader queue; in caller mode it
    // takes the captured frame directly. The injected answer has to hit the command of the mode
    // under test.
    const uint32_t take = mode == QV_AI_CHN_MODE_THREAD ? mpi::kAiGetUserFrame : mpi::kAiGetFrame;
    // Only the first request answers empty. With a wait of -1 the call must hide that and ask
    // again, which brings the real frame; with a wait of 0 the code would go back to the caller.
    sim::control::inject("/dev/ai", take, kBufEmpty, 1);
    advance_us(kFrameUs);
    qv_audio_frame f{};
    ASSERT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, -1), 0) << "mode " << mode;
    EXPECT_EQ(f.len, 2048u);
    EXPECT_NE(f.virt_addr[0], nullptr);
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
    ASSERT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
    ASSERT_EQ(qv_mpi_ai_disable(0), 0);
  }
}

TEST_F(AiTest, AFrameTheDriverDoesNotTakeBackIsGivenBack) {
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO));
  // The frame thread hands its processed frame back to the driver with this command. When that is
  // refused once, the frame reaches no reader, so the thread itself has to release it.
  sim::control::inject("/dev/ai", mpi::kAiPutFrame, kBusy, 1);
  CaptureStderr();
  advance_us(kFrameUs);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // There is no frame to wait for, so the test watches the trace until the release appears, for up
  // to 20 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    auto sent = qvtest::command_words("/dev/ai");
    if (std::count(sent.begin(), sent.end(), mpi::kAiReleaseFrame) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("put frame to aie failed"));
  auto sent = qvtest::command_words("/dev/ai");
  // Exactly one release: none would leak the block, and two would return it twice.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), mpi::kAiReleaseFrame), 1);
  EXPECT_EQ(sim::control::driver<sim::VbDriver>("/dev/vb").blocks_in_use(), 0u);
}

TEST_F(AiTest, EchoReferenceFramesTravelBesideTheFrame) {
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_MONO));
  CaptureStderr();
  // These codes end like kInvalidChn and kInvalidDev but have 0x16 where the input's codes have
  // 0x15: the refusal concerns the output channel 9 and the output device 2 named as the
  // reference.
  EXPECT_EQ(qv_mpi_ai_enable_aec_ref_frame(0, 0, 0, 9), code(0xA0168003));
  EXPECT_EQ(qv_mpi_ai_enable_aec_ref_frame(0, 0, 2, 0), code(0xA0168001));
  GetCapturedStderr();
  ASSERT_EQ(qv_mpi_ai_enable_aec_ref_frame(0, 0, 0, 1), 0);
  std::vector<int16_t> far(1024);
  // A ramp makes each sample tell its position: sample 100 is 700. The largest value, 1023 x 7 =
  // 7161, fits in 16 bits.
  for (size_t i = 0; i < far.size(); ++i) far[i] = static_cast<int16_t>(i * 7);
  const int16_t* blocks[] = {far.data()};
  // Played during the coming capture period.
  ai_driver().played(0, 1, blocks, far.size(), sim::Chip::get().clock().now_us(), kFrameUs);

  qv_audio_frame f{};
  CaptureStderr();
  // While a reference is enabled the caller must supply a place for it, so a null pointer is
  // refused even before any frame is due.
  EXPECT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0), kNullPtr);
  GetCapturedStderr();
  qv_aec_frame aec{};
  ASSERT_EQ(next_frame(&f, &aec), 0);
  ASSERT_EQ(aec.valid, 1);
  EXPECT_EQ(samples(aec.ref_frame, 0)[100], 700);
  ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, &aec), 0);
  // Nothing more was played: the next frame comes without a reference.
  ASSERT_EQ(next_frame(&f, &aec), 0);
  EXPECT_EQ(aec.valid, 0);
  ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, &aec), 0);
  ASSERT_EQ(qv_mpi_ai_disable_aec_ref_frame(0, 0), 0);
}

TEST_F(AiTest, DeviceAndChannelLifecycle) {
  const qv_aio_attr attr = attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO);
  qv_aio_attr got{};
  // Nothing has configured the device yet, so there are no attributes to give.
  EXPECT_EQ(qv_mpi_ai_get_pub_attr(0, &got), code(0xA015800B));
  // Counts the mappings made through the memory device, which shows whether an enable call really
  // mapped the pool or found it mapped.
  auto maps = [] {
    auto t = sim::control::trace_of("/dev/mmz_userdev");
    return std::count_if(t.begin(), t.end(), [](auto& e) { return e.event == sim::Event::mmap; });
  };
  start(attr, 0, QV_AI_CHN_MODE_CALLER);
  ASSERT_EQ(qv_mpi_ai_get_pub_attr(0, &got), 0);
  EXPECT_EQ(got.point_num_per_frame, 1024u);
  const auto mapped = maps();
  EXPECT_GE(mapped, 1);
  // A caller-mode channel has no frame thread: the frame waits for the caller.
  advance_us(kFrameUs);
  qv_audio_frame f{};
  ASSERT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0), 0);
  // One period yields one frame, which the caller now holds, so a second request without waiting
  // finds nothing.
  EXPECT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0), kBufEmpty);
  CaptureStderr();
  // The channel is still enabled, which blocks both stopping the device and changing the channel's
  // mode.
  EXPECT_EQ(qv_mpi_ai_disable(0), kBusy);
  qv_ai_chn_attr mode{QV_AI_CHN_MODE_THREAD};
  EXPECT_EQ(qv_mpi_ai_set_chn_attr(0, 0, &mode), kNotPerm);
  ASSERT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
  // Disabling a channel that is already off counts as success.
  EXPECT_EQ(qv_mpi_ai_disable_chn(0, 0), 0);
  // The frame still held keeps the device from going.
  EXPECT_EQ(qv_mpi_ai_disable(0), kBusy);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("user_vb_blk_cnt = 1"));
  ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
  ASSERT_EQ(qv_mpi_ai_disable(0), 0);
  // Enabled again, the device maps again and every channel is back in thread mode.
  ASSERT_EQ(qv_mpi_ai_enable(0), 0);
  // The second enable must do nothing: the mapping count below rises by one, not two.
  ASSERT_EQ(qv_mpi_ai_enable(0), 0);
  EXPECT_EQ(maps(), mapped + 1);
  // The channel ran in caller mode before the device was disabled, so reading thread mode here
  // proves the reset.
  ASSERT_EQ(qv_mpi_ai_get_chn_attr(0, 0, &mode), 0);
  EXPECT_EQ(mode.mode, QV_AI_CHN_MODE_THREAD);
  qv_audio_track_mode track{};
  ASSERT_EQ(qv_mpi_ai_set_track_mode(0, QV_AUDIO_TRACK_BOTH_MUTE), 0);
  ASSERT_EQ(qv_mpi_ai_get_track_mode(0, &track), 0);
  EXPECT_EQ(track, QV_AUDIO_TRACK_BOTH_MUTE);
  // Channel 5 was not enabled; its descriptor can be had all the same.
  EXPECT_GE(qv_mpi_ai_get_fd(0, 5), 0);
}

TEST_F(AiTest, BadInputGetsItsCodeAndReachesNoDriver) {
  // No frame thread: every command in the trace is one of the calls below.
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO), 0, QV_AI_CHN_MODE_CALLER);
  qv_audio_frame f{};
  qv_aio_attr attr{};
  qv_ai_chn_param param{};
  qv_ai_chn_attr bad_mode{2};
  struct Case {
    const char* what;
    qv_err_code got;
    qv_err_code want;
  };
  // Looked up here because the trace it is read from is cleared just below.
  const qv_vb_pool pool = pool_id();
  CaptureStderr();
  sim::control::clear_trace();
  // The calls run while the table is being built, in the order written, and their results are
  // compared later, once the log capture has ended.
  const Case cases[] = {
      {"dev 2", qv_mpi_ai_enable(2), kInvalidDev},
      {"dev -1", qv_mpi_ai_set_pub_attr(static_cast<uint32_t>(-1), &attr), kInvalidDev},
      {"chn 20", qv_mpi_ai_enable_chn(0, 20), kInvalidChn},
      {"get chn 20", qv_mpi_ai_get_frame(0, 20, &f, nullptr, 0), kInvalidChn},
      {"null attr", qv_mpi_ai_get_pub_attr(0, nullptr), kNullPtr},
      {"null frame", qv_mpi_ai_get_frame(0, 0, nullptr, nullptr, 0), kNullPtr},
      {"null release", qv_mpi_ai_release_frame(0, 0, nullptr, nullptr), kNullPtr},
      {"null param", qv_mpi_ai_set_chn_param(0, 0, nullptr), kNullPtr},
      {"null status", qv_mpi_ai_query_file_status(0, 0, nullptr), kNullPtr},
      {"null track", qv_mpi_ai_get_track_mode(0, nullptr), kNullPtr},
      {"wait -2", qv_mpi_ai_get_frame(0, 0, &f, nullptr, -2), kIllegal},
      {"track 8", qv_mpi_ai_set_track_mode(0, static_cast<qv_audio_track_mode>(8)), kIllegal},
  };
  // The trace is copied before the second table, whose calls may reach the driver. Only the calls
  // above must have sent nothing.
  const auto sent = qvtest::command_words("/dev/ai");
  // These rely on the state set up above: channel 0 is enabled, channel 1 is not, and channel 2 is
  // outside the configured count.
  const Case driver_cases[] = {
      {"mode 2", qv_mpi_ai_set_chn_attr(0, 1, &bad_mode), kIllegal},
      {"chn beyond chn_cnt", qv_mpi_ai_set_chn_attr(0, 2, &bad_mode), kInvalidChn},
      {"disabled chn", qv_mpi_ai_get_frame(0, 1, &f, nullptr, 0), kNotEnable},
      {"resample disabled chn", qv_mpi_ai_enable_resample(0, 1, 8000), kNotEnable},
      {"chn param", qv_mpi_ai_get_chn_param(0, 0, &param), 0},
      {"busy device", qv_mpi_ai_disable(0), kBusy},
  };
  std::string lines = GetCapturedStderr();
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  for (const Case& c : driver_cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_THAT(sent, ::testing::IsEmpty());
  EXPECT_THAT(lines, HasSubstr("ai dev 2 is invalid"));
  EXPECT_THAT(lines, HasSubstr("ai chnid 20 is invalid"));
  EXPECT_THAT(lines, HasSubstr("milli_sec(-2) can not be lower than -1."));
  EXPECT_THAT(lines, HasSubstr("illegal param: track_mode(8)!"));
  EXPECT_THAT(lines, HasSubstr("mode: 2 error!"));
  EXPECT_THAT(lines, HasSubstr("chn attr check failed!"));
  EXPECT_THAT(lines, HasSubstr("disable aidev(0) fail, chn(0) busy now!"));

  void* base = nullptr;
  uint32_t phys = 0;
  CaptureStderr();
  // An unknown pool gives a plain -1, while a null pointer with the right pool gives the module's
  // own code.
  EXPECT_EQ(mpi::mpi_ai_get_pool_addr(-1, &base, &phys), -1);
  ASSERT_GE(pool, 0);
  EXPECT_EQ(mpi::mpi_ai_get_pool_addr(pool + 1, &base, &phys), -1);
  EXPECT_EQ(mpi::mpi_ai_get_pool_addr(pool, nullptr, &phys), kNullPtr);
  EXPECT_EQ(mpi::mpi_ai_get_pool_addr(pool, &base, &phys), 0);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("vb pool is invalid."));
}

TEST_F(AiTest, TwoConcurrentDisablesStopTheThreadOnce) {
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO));
  // Both threads wait on the same future, so setting it lets them go at nearly the same moment.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto disable = [&] {
    ready.wait();
    return qv_mpi_ai_disable_chn(0, 0);
  };
  auto a = std::async(std::launch::async, disable);
  auto b = std::async(std::launch::async, disable);
  go.set_value();
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  auto sent = qvtest::command_words("/dev/ai");
  // Both calls report success, but one finds the channel already disabled, so the driver hears of
  // it once.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), mpi::kAiDisableChn), 1);
}

// Resampling enable releases the channel mutex before it builds the new chain; a channel
// disabled from another thread meanwhile must end without a chain. The two calls start together
// many times, the disable a little later in each round, so that it falls into that window in
// some rounds.
TEST_F(AiTest, ResamplingEnableRacingAChannelDisableLeavesNoChain) {
  start(attr_of(8000, QV_AUDIO_SOUND_MODE_MONO, 80), 0, QV_AI_CHN_MODE_CALLER);
  // The enable call may be refused in some rounds, and its log lines are kept out of the output
  // for all 1000.
  CaptureStderr();
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round ends with the channel disabled. In the first round it is still enabled from
    // start, and enabling it again succeeds.
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, 0), 0);
    std::atomic<int> waiting{2};
    // Each thread counts itself in and spins until both have arrived. Spinning avoids the wake-up
    // delay of a blocking wait, which could be longer than the window being sought.
    auto together = [&] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) {
      }
    };
    auto enable = std::async(std::launch::async, [&] {
      together();
      return qv_mpi_ai_enable_resample(0, 0, 16000);
    });
    auto disable = std::async(std::launch::async, [&] {
      together();
      // The delay sweeps from 0 to 99 us and repeats ten times over the 1000 rounds. It is a busy
      // wait because a sleep is too coarse for single microseconds.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100);
      while (std::chrono::steady_clock::now() < until) {
      }
      return qv_mpi_ai_disable_chn(0, 0);
    });
    // Either order is allowed, so the result of enabling is not checked. Both futures must be
    // finished before the state is read, and before the counter they share goes away.
    enable.get();
    ASSERT_EQ(disable.get(), 0);
    // Looks at the channel's internal state directly; the public call below must agree that no
    // processing is set up.
    ASSERT_EQ(g_ast_vqe_state[0].chain, nullptr) << "a chain on a disabled channel";
    qv_ai_talk_vqe_attr t{};
    ASSERT_EQ(qv_mpi_ai_get_talk_vqe_attr(0, 0, &t), kNotPerm);
  }
  GetCapturedStderr();
}

TEST_F(AiTest, SystemExitStopsTheFrameThreadOfAnEnabledChannel) {
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO));
  // Gives the frame thread a frame to work on, which is neither read nor released before the
  // system exits.
  advance_us(kFrameUs);
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  // Brings the system back so the channel can be queried and TearDown has something to shut down.
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  // The channel record starts afresh; nothing runs on it any more.
  qv_audio_frame f{};
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0), kNotEnable);
  GetCapturedStderr();
}

TEST_F(AiTest, DumpRequestsNeedExistingFilesAndBoundedPaths) {
  start(attr_of(48000, QV_AUDIO_SOUND_MODE_MONO));
  ASSERT_EQ(qv_mpi_ai_enable_resample(0, 0, 16000), 0);
  // The process id keeps test processes running side by side out of each other's directories.
  auto dir = std::filesystem::temp_directory_path() / ("ai_dump_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  qv_audio_save_file_info info{};
  info.cfg = 1;
  info.file_size = 1;
  std::snprintf(info.file_path, sizeof info.file_path, "%s", dir.c_str());
  std::snprintf(info.file_name, sizeof info.file_name, "t");
  CaptureStderr();
  // The directory exists but is empty, so the request fails at the first file it looks for. A dump
  // does not create its files.
  EXPECT_EQ(qv_mpi_ai_save_file(0, 0, &info), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("ai chn0 sin file can't be realpath"));
  // The rate parts: the device rate for what goes in, the resampled rate for what comes out.
  for (const char* name :
       {"sin_ai_dev0_chn0_48k_t.pcm", "sou_ai_dev0_chn0_16k_t.pcm", "rin_ai_dev0_chn0_48k_t.pcm"}) {
    // The requested name "t" becomes the last part of the file name, after device, channel and
    // rate. One byte is enough for the file to exist.
    std::ofstream(dir / name).put('x');
  }
  ASSERT_EQ(qv_mpi_ai_save_file(0, 0, &info), 0);
  qv_audio_file_status status{};
  ASSERT_EQ(qv_mpi_ai_query_file_status(0, 0, &status), 0);
  EXPECT_EQ(status.saving, 1);
  // Unterminated fields are cut, never read past their end.
  std::memset(info.file_name, 'n', sizeof info.file_name);
  // The name now fills its whole field with no terminating zero, so the full path no longer fits
  // and the request is refused.
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_save_file(0, 0, &info), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("sin file path snprintf_s fail"));
  std::filesystem::remove_all(dir);
}

TEST_F(AiTest, RealTimeChannelDeliversTwoSecondsOfFramesWithoutDrop) {
  // From here frames arrive with real time, so the test just waits for them and does not move the
  // clock.
  sim::control::use_real_clock();
  qv_aio_attr attr = attr_of(48000, QV_AUDIO_SOUND_MODE_STEREO);
  attr.frame_num = 10;  // room for a frame thread slowed down by a busy host
  // A reader queue of 30 frames holds 640 ms, so a slow reader does not cause drops.
  start(attr, 0, QV_AI_CHN_MODE_THREAD, 30);
  qv_audio_frame f{};
  ASSERT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, -1), 0);
  // The two seconds are measured between frame time stamps, not from the moment the calls return.
  const uint64_t first = f.time_stamp;
  uint32_t frames = 1, seq = f.seq;
  ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
  for (;;) {
    ASSERT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, -1), 0);
    // Each sequence number must be one more than the last, so a single lost frame fails here.
    EXPECT_EQ(f.seq, ++seq);
    const bool done = f.time_stamp >= first + 2000000;
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
    if (done) break;
    ++frames;
  }
  // 2 s hold 93.75 frames of 1024 samples at 48 kHz.
  EXPECT_NEAR(frames, 94, 1);
  auto stats = ai_driver().stats(0, 0);
  EXPECT_EQ(stats.raw_dropped + stats.reader_dropped + stats.no_block, 0u);
}

}  // namespace

namespace {

// A channel whose enhancement chain runs without modules, and the directory of its dump files.
class AiDumpTest : public AiTest {
 protected:
  void SetUp() override {
    AiTest::SetUp();
    start(attr_of(48000, QV_AUDIO_SOUND_MODE_MONO));
    // Input, working and output rates are equal and no module is switched on, so samples leave the
    // chain as they came in and the file of output samples can be compared with the same tone.
    upvqe_config cfg{};
    cfg.in_sample_rate = cfg.work_sample_rate = cfg.out_sample_rate = 48000;
    cfg.frame_sample = 1024;
    cfg.in_chn = cfg.out_chn = 1;
    cfg.vqe_type = UPVQE_TYPE_TALK;
    ASSERT_EQ(mpi::ai_enable_vqe_inner(0, 0, cfg), 0);
    dir_ = std::filesystem::temp_directory_path() / ("ai_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The files have to exist before a dump is requested. The single byte also serves as a marker:
    // a file still 1 byte long was not written, and one of 0 bytes was opened and emptied.
    for (const char* kind : {"sin", "sou", "rin"}) {
      std::ofstream(path(kind)).put('x');
    }
  }
  // The channel has to stop first, because its frame thread may still be writing to the files
  // about to be removed.
  void TearDown() override {
    AiTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Must match the name the library builds from device, channel, rate and the "t" given in
  // request. All three kinds say 48k because the chain keeps the rate.
  std::filesystem::path path(const std::string& kind) const {
    return dir_ / (kind + "_ai_dev0_chn0_48k_t.pcm");
  }
  // The size limit is given in KiB, so 8 allows 8192 bytes per file.
  qv_err_code request(int32_t kib) {
    qv_audio_save_file_info info{};
    info.cfg = 1;
    info.file_size = kib;
    std::snprintf(info.file_path, sizeof info.file_path, "%s", dir_.c_str());
    std::snprintf(info.file_name, sizeof info.file_name, "t");
    return qv_mpi_ai_save_file(0, 0, &info);
  }
  static std::vector<int16_t> read_pcm(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An odd last byte is dropped, since it makes no whole sample.
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }
  int32_t saving() {
    qv_audio_file_status status{};
    // A fatal ASSERT cannot be used in a function that returns a value. If the query fails, the
    // test is marked failed and the zeroed status is returned.
    EXPECT_EQ(qv_mpi_ai_query_file_status(0, 0, &status), 0);
    return status.saving;
  }
  void pass_frames(int count) {
    for (int i = 0; i < count; ++i) {
      qv_audio_frame f{};
      // Each frame is read and released before the clock moves on, so any count can pass through
      // without filling the reader queue of depth 4.
      ASSERT_EQ(next_frame(&f), 0);
      ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
    }
  }

  std::filesystem::path dir_;
};

TEST_F(AiDumpTest, ADumpHoldsExactlyTheFramesCapturedUpToItsLimit) {
  ASSERT_EQ(request(8), 0);  // 8 KiB: four frames of 1024 samples
  EXPECT_EQ(saving(), 1);
  // Two frames more than the limit allows, to show that the dump stops by itself.
  pass_frames(6);
  EXPECT_EQ(saving(), 0);
  for (const char* kind : {"sin", "sou"}) {
    auto pcm = read_pcm(path(kind));
    // 8192 bytes are 4096 samples, so the marker byte is gone and frames five and six were left
    // out.
    ASSERT_EQ(pcm.size(), 4u * 1024u) << kind;
    for (size_t n = 0; n < pcm.size(); ++n) {
      // Starting at sample 0 with no gap shows that the dump began with the first frame after the
      // request.
      ASSERT_EQ(pcm[n], tone(440, n, 48000)) << kind << " sample " << n;
    }
  }
  // Without echo cancellation no reference file is written.
  EXPECT_EQ(std::filesystem::file_size(path("rin")), 1u);
}

TEST_F(AiDumpTest, AFileSwappedForASymbolicLinkIsNotFollowed) {
  ASSERT_EQ(request(8), 0);
  auto target = dir_ / "elsewhere";
  std::ofstream(target) << "keep";
  // The swap comes after the request was accepted. The files are opened when the first frame
  // arrives, so the check has to hold at that moment too.
  std::filesystem::remove(path("sou"));
  std::filesystem::create_symlink(target, path("sou"));
  CaptureStderr();
  pass_frames(1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("open file failed when save vqe data"));
  // Failing to open one file ends the whole dump.
  EXPECT_EQ(saving(), 0);
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  // The link's target must keep its content; following the link would have emptied or overwritten
  // it.
  EXPECT_EQ(kept, "keep");
}

TEST_F(AiDumpTest, ASizeOfZeroEndsTheDumpAtTheFirstFrame) {
  ASSERT_EQ(request(0), 0);
  // The second frame shows that the dump stays ended and channel frames still flow.
  pass_frames(2);
  EXPECT_EQ(saving(), 0);
  // The marker byte is gone, so the file was opened and emptied, but no sample was written.
  EXPECT_EQ(std::filesystem::file_size(path("sin")), 0u);
}

}  // namespace
