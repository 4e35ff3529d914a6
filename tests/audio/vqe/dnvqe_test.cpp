/*
 * Drives the playback chain through its C interface with recording fake modules in place of real
 * ones. A test fills a dnvqe_config, opens a Chain on it, writes samples, reads them back, and
 * compares the samples, the return codes or the events the fakes logged. A fake adds 1 to each
 * sample, so the offset between input and output counts the modules that ran. The fakes share one
 * process-wide state: the fixture clears it before each test, and cases that check events clear it
 * again.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio/vqe/chain_support.h"
#include "audio/vqe/fake_modules.h"
#include "audio_vqe.h"

namespace {

using vqetest::fakes;

constexpr int32_t kErrArg = static_cast<int32_t>(0xA1360002u);
constexpr int32_t kErrNotEnough = static_cast<int32_t>(0xA1360007u);
constexpr int32_t kErrOutFull = static_cast<int32_t>(0xA1360008u);

dnvqe_config playback(int32_t rate) {
  dnvqe_config c{};
  c.in_sample_rate = c.work_sample_rate = c.out_sample_rate = rate;
  c.frame_sample = 160;
  c.work_mode = 2;
  return c;
}

// Ties a handle to a scope. The destructor hands h on after a refused create too, so destroy then
// gets whatever create left there, at first null.
struct Chain {
  void* h = nullptr;
  int32_t result;
  explicit Chain(dnvqe_config c) { result = audio_dnvqe_create(&h, &c); }
  ~Chain() { audio_dnvqe_destroy(h); }
  int32_t write(const std::vector<int16_t>& x) {
    return audio_dnvqe_write_frame(h, x.data(), static_cast<int32_t>(x.size()));
  }
  // A whole read returns 0 on success, a partial one the number of samples delivered, which may be
  // below n.
  int32_t read(std::vector<int16_t>& out, int32_t n, int32_t partial) {
    out.assign(static_cast<size_t>(n), 0);
    return audio_dnvqe_read_frame(h, out.data(), n, partial);
  }
};

class DnvqeTest : public testing::Test {
 protected:
  void SetUp() override { vqetest::register_fakes(); }
};

TEST_F(DnvqeTest, SlotsRunInTheFixedOrderWithTheWideFlags) {
  struct Case {
    int32_t rate;
    bool hpf, anr, agc, eq;
    std::vector<std::string> slots;
    int32_t inner_frame;
  };
  // The inner frame is a hundredth of the work rate: 16000 gives 160, 8000 gives 80 and 48000
  // gives 480.
  const Case cases[] = {
      {16000, true, false, true, true, {"hpf", "agc", "eq"}, 160},
      {8000, true, true, true, true, {"hpf", "anr", "agc", "eq"}, 80},
      {48000, false, true, false, false, {"anr"}, 480},
      {16000, false, false, false, false, {}, 160},
  };
  for (const Case& c : cases) {
    fakes() = {};
    dnvqe_config cfg = playback(c.rate);
    cfg.hpf_open = c.hpf, cfg.anr_open = c.anr, cfg.agc_open = c.agc, cfg.eq_open = c.eq;
    Chain chain(cfg);
    ASSERT_EQ(chain.result, 0);
    EXPECT_EQ(fakes().names("init"), c.slots);
    // Only init events are logged so far. agc passes wide samples on just when eq is open, and eq
    // expects them wide.
    for (const auto& e : fakes().events) {
      EXPECT_EQ(e.cfg.in_wide, e.name == "eq" ? 1 : 0);
      EXPECT_EQ(e.cfg.out_wide, e.name == "agc" && c.eq ? 1 : 0);
      EXPECT_EQ(e.cfg.work_mode, 2);
      EXPECT_EQ(e.cfg.reserved, -1);
    }
    fakes().events.clear();
    // 960 is a multiple of 80, 160 and 480, so no partial frame stays behind and the whole read
    // can succeed.
    std::vector<int16_t> x = vqetest::test_signal(960, 6), out;
    ASSERT_EQ(chain.write(x), 0);
    ASSERT_EQ(chain.read(out, 960, 0), 0);
    EXPECT_EQ(out, vqetest::plus(x, static_cast<int16_t>(c.slots.size())));
    for (const auto& e : fakes().events) EXPECT_EQ(e.samples, c.inner_frame);
  }
}

TEST_F(DnvqeTest, RefusedConfigurationsLeaveNothingBehind) {
  dnvqe_config bad_rate = playback(44100);
  bad_rate.hpf_open = 1;
  EXPECT_EQ(Chain(bad_rate).result, -1);
  dnvqe_config short_frame = playback(16000);
  short_frame.frame_sample = 79;
  EXPECT_EQ(Chain(short_frame).result, -1);
  // The "mbc" plug-in on the test path claims another module: it never gets called.
  dnvqe_config mbc = playback(16000);
  mbc.hpf_open = mbc.mbc_open = 1;
  fakes() = {};
  EXPECT_EQ(Chain(mbc).result, -1);
  // Not even hpf is initialised, though it is registered: the missing module must be noticed
  // before the first init.
  EXPECT_EQ(fakes().names("init"), std::vector<std::string>{});
  dnvqe_config second_fails = playback(16000);
  second_fails.hpf_open = second_fails.agc_open = 1;
  fakes() = {};
  // The agc fake returns -7, which create reports as -1. hpf alone got an instance, so hpf alone
  // is deinitialised.
  fakes().fail_init = "agc";
  EXPECT_EQ(Chain(second_fails).result, -1);
  EXPECT_EQ(fakes().names("deinit"), std::vector<std::string>{"hpf"});
  void* h = nullptr;
  EXPECT_EQ(audio_dnvqe_create(&h, nullptr), kErrArg);
}

TEST_F(DnvqeTest, ReadsWaitForWholeFramesAndAFullOutputRefusesWrites) {
  dnvqe_config cfg = playback(16000);
  cfg.hpf_open = 1;
  Chain chain(cfg);
  std::vector<int16_t> half(80, 3), out;
  ASSERT_EQ(chain.write(half), 0);
  ASSERT_EQ(chain.write(half), 0);
  // The refused read takes nothing: the partial read after it still gets all 160 samples.
  EXPECT_EQ(chain.read(out, 240, 0), kErrNotEnough);
  EXPECT_EQ(chain.read(out, 240, 1), 160);
  EXPECT_EQ(out[159], 4);
  std::vector<int16_t> frame(160, 0);
  // 76 frames fill the output cache; one more waits in the input cache, then writes are refused.
  for (int i = 0; i < 77; ++i) ASSERT_EQ(chain.write(frame), 0) << i;
  EXPECT_EQ(chain.write(frame), kErrOutFull);
  // Reading one frame frees a place. The next write moves the waiting frame into it and leaves its
  // own waiting, so the last read finds 76 frames, not 77.
  EXPECT_EQ(chain.read(out, 160, 0), 0);
  EXPECT_EQ(chain.write(frame), 0);
  EXPECT_EQ(chain.read(out, 77 * 160, 1), 76 * 160);
  EXPECT_EQ(audio_dnvqe_write_frame(nullptr, frame.data(), 160), kErrArg);
  EXPECT_EQ(audio_dnvqe_read_frame(chain.h, nullptr, 160, 0), kErrArg);
}

TEST_F(DnvqeTest, AnOversizedResampledWriteIsRefused) {
  dnvqe_config cfg = playback(48000);
  cfg.in_sample_rate = 8000;
  cfg.frame_sample = 1024;
  Chain chain(cfg);
  ASSERT_EQ(chain.result, 0);
  // Going from 8000 to 48000 multiplies by 6: 4096 samples would become 24576 and are refused,
  // while 2000 become 12000 and pass.
  EXPECT_EQ(chain.write(std::vector<int16_t>(4096, 1)), kErrArg);
  EXPECT_EQ(chain.write(std::vector<int16_t>(2000, 1)), 0);
}

// Random write and read sizes give, concatenated, the one-piece conversions around the modules.
TEST_F(DnvqeTest, CachesAndResamplersMatchTheOnePieceModel) {
  std::mt19937 rng(99);
  struct Case {
    int32_t in, work, out;
  };
  for (const Case& c :
       {Case{48000, 16000, 48000}, Case{44100, 8000, 16000}, Case{16000, 16000, 16000}}) {
    SCOPED_TRACE(testing::Message() << c.in << " " << c.work << " " << c.out);
    dnvqe_config cfg = playback(c.work);
    cfg.in_sample_rate = c.in;
    cfg.out_sample_rate = c.out;
    cfg.hpf_open = 1;
    Chain chain(cfg);
    ASSERT_EQ(chain.result, 0);
    const std::vector<int16_t> x = vqetest::test_signal(30000, 8);
    std::vector<int16_t> got;
    std::uniform_int_distribution<int32_t> len(1, 2500);
    for (size_t pos = 0; pos < x.size();) {
      const auto n = static_cast<int32_t>(std::min<size_t>(len(rng), x.size() - pos));
      const std::vector<int16_t> frame(x.begin() + static_cast<long>(pos),
                                       x.begin() + static_cast<long>(pos) + n);
      int32_t ret = 0;
      while ((ret = chain.write(frame)) == kErrOutFull) vqetest::drain(chain, got, 2000);
      ASSERT_EQ(ret, 0);
      pos += static_cast<size_t>(n);
      ASSERT_GE(vqetest::drain(chain, got, len(rng)), 0);
    }
    while (vqetest::drain(chain, got, 2000) > 0) {
    }
    const int32_t frame = c.work / 100;
    std::vector<int16_t> work = vqetest::convert(c.in, c.work, x);
    // Modules run on whole inner frames, so the model drops the unfinished one: about 10000
    // samples at 16000 Hz keep 62 * 160 = 9920.
    work.resize(work.size() / static_cast<size_t>(frame) * static_cast<size_t>(frame));
    const std::vector<int16_t> want = vqetest::convert(c.work, c.out, vqetest::plus(work, 1));
    // The chain may end a little early, as a resampler can hold back input it cannot convert yet.
    // ASSERT_LE also keeps std::equal from running past want.
    ASSERT_LE(got.size(), want.size());
    EXPECT_GT(got.size() + 200, want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  }
}

}  // namespace
