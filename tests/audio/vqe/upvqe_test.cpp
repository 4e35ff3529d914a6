/*
 * Tests the capture chain through its C interface: which modules a configuration opens and in what
 * order, how samples are framed, cached and resampled, and which calls are refused. Recording
 * fakes stand in for the modules, log their calls and add 1 to each sample, so output minus input
 * gives the number of modules passed. A write caches samples and runs the modules on each complete
 * inner frame; a read takes finished samples from the output side. The fakes' log and failure
 * switches are process-wide, and the fixture resets them before each test. Checks on processing
 * clear the init events first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/vqe/chain_support.h"
#include "audio/vqe/fake_modules.h"
#include "audio_vqe.h"

namespace {

using vqetest::fakes;

constexpr int32_t kErrArg = static_cast<int32_t>(0xA1350002u);
constexpr int32_t kErrProcess = static_cast<int32_t>(0xA1350004u);
constexpr int32_t kErrNotEnough = static_cast<int32_t>(0xA1350007u);
constexpr int32_t kErrOutFull = static_cast<int32_t>(0xA1350008u);
constexpr int32_t kErrModule = static_cast<int32_t>(0xA1350009u);

// Mono talk chain with no module open and one rate throughout. nr_mode starts at 1 because mode 0
// makes rnr run on a much longer frame.
upvqe_config talk(int32_t rate) {
  upvqe_config c{};
  c.in_sample_rate = c.work_sample_rate = c.out_sample_rate = rate;
  c.frame_sample = 160;
  c.in_chn = c.out_chn = 1;
  c.vqe_type = UPVQE_TYPE_TALK;
  c.work_mode = 1;
  c.rnr_cfg.nr_mode = 1;
  return c;
}

upvqe_config record(int32_t rate) {
  upvqe_config c = talk(rate);
  c.vqe_type = UPVQE_TYPE_RECORD;
  return c;
}

// Owns one handle. The second pointer in write and read has two uses: the right channel of a
// stereo chain, or, for a write, the reference signal that aec needs.
struct Chain {
  void* h = nullptr;
  int32_t result;
  explicit Chain(upvqe_config c) { result = audio_upvqe_create(&h, &c); }
  ~Chain() { audio_upvqe_destroy(h); }
  int32_t write(std::vector<int16_t>& x, int16_t* ref = nullptr) {
    upvqe_io_frame io{static_cast<int32_t>(x.size()), x.data(), ref};
    return audio_upvqe_write_frame(h, &io);
  }
  int32_t read(std::vector<int16_t>& out, int32_t n, int32_t partial, int16_t* second = nullptr) {
    out.assign(static_cast<size_t>(n), 0);
    upvqe_io_frame io{n, out.data(), second};
    return audio_upvqe_read_frame(h, &io, partial);
  }
};

class UpvqeTest : public testing::Test {
 protected:
  void SetUp() override { vqetest::register_fakes(); }
};

// The slots are the expected init order and also give the expected offset of the output;
// inner_frame is the sample count each process call must see.
struct MatrixCase {
  const char* what;
  upvqe_config cfg;
  std::vector<std::string> slots;
  int32_t inner_frame;
};

// Edits a copy and returns it, so a table row can state its configuration in one expression.
upvqe_config with(upvqe_config c, const std::function<void(upvqe_config&)>& edit) {
  edit(c);
  return c;
}

// Most talk modules here run on 10 ms, 160 samples at 16000 Hz. hdr doubles that to 320, and anr
// at 48000 Hz also gets 20 ms, 960 samples. The record module gets 480 samples at both 16000 and
// 48000 Hz, while wnr and talkv2 stay at 160 even at 8000 Hz.
const MatrixCase kMatrix[] = {
    {"talk 16k hpf anr agc",
     with(talk(16000), [](auto& c) { c.hpf_open = c.anr_open = c.agc_open = 1; }),
     {"hpf", "anr", "agc"},
     160},
    {"talk 16k hdr first",
     with(talk(16000), [](auto& c) { c.hpf_open = c.anr_open = c.agc_open = c.hdr_open = 1; }),
     {"hdr", "hpf", "anr", "agc"},
     320},
    {"talk 8k hpf", with(talk(8000), [](auto& c) { c.hpf_open = 1; }), {"hpf"}, 80},
    {"talk 8k hdr", with(talk(8000), [](auto& c) { c.hdr_open = 1; }), {"hdr"}, 160},
    {"talk 48k anr", with(talk(48000), [](auto& c) { c.anr_open = 1; }), {"anr"}, 960},
    {"talk every module",
     with(talk(16000),
          [](auto& c) {
            // aec makes the reference buffer compulsory, which is why the matrix passes one in
            // every case. The longest frame asked for, the 320 of hdr, applies to the whole chain.
            c.hdr_open = c.aec_open = c.hpf_open = c.anr_open = c.rnr_open = c.drc_open = 1;
            c.agc_open = c.eq_open = 1;
          }),
     {"hdr", "aec", "hpf", "anr", "rnr", "drc", "agc", "eq"},
     320},
    {"talk rnr mode 0",
     with(talk(8000),
          [](auto& c) {
            c.rnr_open = 1;
            // Stretches the frame at 8000 Hz to 960 samples, where hpf alone would run on 80.
            c.rnr_cfg.nr_mode = 0;
          }),
     {"rnr"},
     960},
    {"record 48k", with(record(48000), [](auto& c) { c.hpf_open = 1; }), {"record"}, 480},
    {"record 16k",
     with(record(16000), [](auto& c) { c.agc_open = c.eq_open = c.drc_open = 1; }),
     {"record"},
     480},
    {"record nothing open", record(48000), {}, 160},
    {"talkv2",
     with(talk(16000),
          [](auto& c) {
            c.vqe_type = UPVQE_TYPE_TALKV2;
            c.wnr_open = 1;
            // A single nonzero switch is enough to bring in talkv2, which runs after wnr.
            c.talkv2_switch[3] = 1;
          }),
     {"wnr", "talkv2"},
     160},
    {"talkv2 wnr only",
     with(talk(8000),
          [](auto& c) {
            c.vqe_type = UPVQE_TYPE_TALKV2;
            c.wnr_open = 1;
          }),
     {"wnr"},
     160},
    {"talkv2 falls back",
     with(talk(16000),
          [](auto& c) {
            c.vqe_type = UPVQE_TYPE_TALKV2;
            // With neither wnr nor a switch set, the chain opens the ordinary talk modules
            // instead.
            c.hpf_open = 1;
          }),
     {"hpf"},
     160},
    {"no module", talk(16000), {}, 160},
};

// Which modules open, in which order, with which flags, and the inner frame they run on.
TEST_F(UpvqeTest, ChainMatrix) {
  for (const MatrixCase& c : kMatrix) {
    SCOPED_TRACE(c.what);
    fakes() = {};
    Chain chain(c.cfg);
    ASSERT_EQ(chain.result, 0);
    EXPECT_EQ(fakes().names("init"), c.slots);
    for (const auto& e : fakes().events) {
      EXPECT_EQ(e.rate, c.cfg.work_sample_rate);
      EXPECT_EQ(e.cfg.work_mode, 1);
      EXPECT_EQ(e.cfg.reserved, -1);
      EXPECT_EQ(e.extra, -1);
      // The pointer is only checked for null: what it points to is valid during init, and tests
      // that need the contents copy them in on_init.
      EXPECT_NE(e.cfg.module_cfg, nullptr);
      const bool eq = e.name == "eq", agc = e.name == "agc";
      EXPECT_EQ(e.cfg.in_wide, eq ? 1 : 0) << e.name;
      EXPECT_EQ(e.cfg.out_wide, agc && c.cfg.eq_open ? 1 : 0) << e.name;
    }
    fakes().events.clear();
    const int32_t f = c.inner_frame;
    // Two inner frames, so each module must run exactly twice and nothing is left in the input
    // cache.
    std::vector<int16_t> x = vqetest::test_signal(static_cast<size_t>(2 * f), 1), out;
    std::vector<int16_t> ref(x.size());
    ASSERT_EQ(chain.write(x, ref.data()), 0);
    ASSERT_EQ(chain.read(out, 2 * f, 0), 0);
    EXPECT_EQ(out, vqetest::plus(x, static_cast<int16_t>(c.slots.size())));
    EXPECT_EQ(fakes().names("process").size(), 2 * c.slots.size());
    for (const auto& e : fakes().events) EXPECT_EQ(e.samples, f) << e.name;
  }
}

TEST_F(UpvqeTest, TheRecordModuleGetsItsAssembledConfiguration) {
  upvqe_config c = record(16000);
  c.in_chn = c.out_chn = 2;
  c.hpf_open = c.drc_open = 1;
  c.hpf_cfg = {1, 80};
  c.drc_cfg.attack_time = 33;
  // eq stays closed, yet its settings must still reach the record module: its part is filled in
  // whether or not it is open.
  c.eq_cfg.gain_db[3] = -4;
  vqe_record_cfg seen{};
  // The structure is copied here because the pointer does not stay valid after init.
  fakes().on_init = [&](const std::string& name, const vqe_module_config& cfg) {
    if (name == "record") seen = *static_cast<const vqe_record_cfg*>(cfg.module_cfg);
  };
  Chain chain(c);
  ASSERT_EQ(chain.result, 0);
  EXPECT_EQ(seen.hpf_open, 1);
  EXPECT_EQ(seen.drc_open, 1);
  EXPECT_EQ(seen.agc_open, 0);
  EXPECT_EQ(seen.in_chn_num, 2);
  EXPECT_EQ(seen.out_chn_num, 2);
  EXPECT_EQ(seen.hpf_cfg.hpf_freq, 80);
  EXPECT_EQ(seen.drc_cfg.attack_time, 33);
  EXPECT_EQ(seen.eq_cfg.gain_db[3], -4);
}

TEST_F(UpvqeTest, TheTalkv2PluginGetsItsSwitchesInItsOwnOrder) {
  upvqe_config c = talk(16000);
  c.vqe_type = UPVQE_TYPE_TALKV2;
  // Two channels pass with talkv2, whereas an ordinary talk chain refuses them.
  c.in_chn = c.out_chn = 2;
  for (int i = 0; i < 9; ++i) c.talkv2_switch[i] = 10 + i;
  c.talkv2_aec_cfg[0] = 0x5a;
  c.wnr_open = 1;
  c.wnr_cfg[5] = 0x33;
  vqe_talkv2_cfg seen{};
  vqe_wnr_cfg wnr{};
  fakes().on_init = [&](const std::string& name, const vqe_module_config& cfg) {
    if (name == "talkv2") seen = *static_cast<const vqe_talkv2_cfg*>(cfg.module_cfg);
    if (name == "wnr") wnr = *static_cast<const vqe_wnr_cfg*>(cfg.module_cfg);
  };
  Chain chain(c);
  ASSERT_EQ(chain.result, 0);
  // The last switch moves up to second place: index 0, then 8, then 1 to 7. With the values 10 + i
  // that reads 10, 18, 11 to 17.
  const int32_t order[9] = {10, 18, 11, 12, 13, 14, 15, 16, 17};
  EXPECT_TRUE(std::equal(order, order + 9, seen.talkv2_switch));
  EXPECT_EQ(seen.in_chn, 2);
  EXPECT_EQ(seen.aec_cfg[0], 0x5a);
  EXPECT_EQ(wnr.in_chn, 2);
  EXPECT_EQ(wnr.wnr_cfg[5], 0x33);
}

TEST_F(UpvqeTest, RefusedConfigurations) {
  struct Case {
    const char* what;
    upvqe_config cfg;
    int32_t result;
  };
  // Two kinds of refusal are told apart: kErrArg and a plain -1. The frame sizes 79 and 4097 lie
  // just outside the accepted range; 4096 is still accepted.
  const Case cases[] = {
      {"frame 79", with(talk(16000), [](auto& c) { c.frame_sample = 79; }), kErrArg},
      {"frame 4097", with(talk(16000), [](auto& c) { c.frame_sample = 4097; }), kErrArg},
      {"two channels in a talk chain", with(talk(16000), [](auto& c) { c.in_chn = c.out_chn = 2; }),
       -1},
      {"in differs from out", with(record(16000), [](auto& c) { c.out_chn = 2; }), -1},
      {"record with aec", with(record(16000), [](auto& c) { c.aec_open = 1; }), -1},
      {"talk at 44.1k", with(talk(44100), [](auto& c) { c.hpf_open = 1; }), kErrArg},
      {"peq in a 16k talk chain", with(talk(16000), [](auto& c) { c.peq_open = 1; }), -1},
      {"eq without agc", with(talk(16000), [](auto& c) { c.eq_open = 1; }), kErrArg},
  };
  for (const Case& c : cases) {
    fakes() = {};
    Chain chain(c.cfg);
    EXPECT_EQ(chain.result, c.result) << c.what;
    EXPECT_EQ(chain.h, nullptr) << c.what;
    // The chain is still alive here, so any deinit in the log comes from create cleaning up after
    // itself, not from the destructor.
    EXPECT_EQ(fakes().names("init").size(), fakes().names("deinit").size()) << c.what;
  }
}

TEST_F(UpvqeTest, AFailingInitUndoesTheChain) {
  fakes().fail_init = "anr";
  Chain chain(with(talk(16000), [](auto& c) { c.hpf_open = c.anr_open = c.agc_open = 1; }));
  // The module's own code comes through unchanged. anr gave no instance and agc was never reached,
  // so only hpf has to be undone.
  EXPECT_EQ(chain.result, -7);
  EXPECT_EQ(fakes().names("init"), (std::vector<std::string>{"hpf", "anr"}));
  EXPECT_EQ(fakes().names("deinit"), (std::vector<std::string>{"hpf"}));
}

TEST_F(UpvqeTest, ProcessRunsWholeInnerFramesOnly) {
  Chain chain(with(talk(16000), [](auto& c) { c.hpf_open = c.anr_open = 1; }));
  std::vector<int16_t> in = vqetest::test_signal(480, 2), out(480, 0);
  upvqe_frame f{in.data(), nullptr, out.data(), nullptr};
  fakes().events.clear();
  // 300 is not a multiple of 160, and the call is refused before any module runs instead of
  // handling the first 160 samples.
  EXPECT_EQ(audio_upvqe_process_frame(chain.h, &f, 300), kErrArg);
  EXPECT_TRUE(fakes().events.empty());
  fakes().fail_process = "anr";
  // anr succeeds once and fails on the second of three frames. The first 160 outputs are then
  // complete, with 2 added by the two modules, while sample 200, in the failed frame, keeps its 0.
  fakes().fail_after = 1;
  EXPECT_EQ(audio_upvqe_process_frame(chain.h, &f, 480), kErrProcess);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 160),
            vqetest::plus({in.begin(), in.begin() + 160}, 2));
  EXPECT_EQ(out[200], 0);
}

TEST_F(UpvqeTest, WritesAndReadsMeetInWholeFrames) {
  Chain chain(with(talk(16000), [](auto& c) { c.hpf_open = 1; }));
  std::vector<int16_t> x = vqetest::test_signal(200, 3), a(x.begin(), x.begin() + 100),
                       b(x.begin() + 100, x.end()), out;
  fakes().events.clear();
  // 100 samples make no frame, so no module runs. The next 100 bring the total to 200: one frame
  // is processed and 40 samples wait.
  ASSERT_EQ(chain.write(a), 0);
  EXPECT_TRUE(fakes().events.empty());
  ASSERT_EQ(chain.write(b), 0);
  EXPECT_EQ(fakes().names("process").size(), 1u);
  EXPECT_EQ(chain.read(out, 161, 0), kErrNotEnough);
  EXPECT_EQ(chain.read(out, 161, 1), 160);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 160),
            vqetest::plus({x.begin(), x.begin() + 160}, 1));
}

TEST_F(UpvqeTest, AFullOutputCacheRefusesTheNextWrite) {
  Chain chain(with(talk(16000), [](auto& c) { c.hpf_open = 1; }));
  std::vector<int16_t> frame(160, 5), out;
  // 84 frames of 160 fill the output cache with 13440 samples.
  for (int i = 0; i < 84; ++i) ASSERT_EQ(chain.write(frame), 0) << i;
  EXPECT_EQ(chain.write(frame), kErrOutFull);
  EXPECT_EQ(chain.write(frame), kErrOutFull);
  // Emptied in two reads of 6720, since one whole read of 13440 would exceed the cap of 12288.
  ASSERT_EQ(chain.read(out, 42 * 160, 0), 0);
  ASSERT_EQ(chain.read(out, 42 * 160, 0), 0);
  EXPECT_EQ(chain.write(frame), 0);
  EXPECT_EQ(chain.read(out, 161, 1), 160);  // the refused frames were never taken
}

// A whole read can carry at most 12,288 samples: a larger one is refused without touching the
// caller's buffer or the cache, even when more samples than that are ready.
TEST_F(UpvqeTest, AWholeReadAboveTheCapIsRefusedAndReadsNothing) {
  Chain chain(with(talk(16000), [](auto& c) { c.hpf_open = 1; }));
  const std::vector<int16_t> x = vqetest::test_signal(84 * 160, 9);
  for (int i = 0; i < 84; ++i) {
    std::vector<int16_t> frame(x.begin() + i * 160, x.begin() + (i + 1) * 160);
    ASSERT_EQ(chain.write(frame), 0) << i;
  }
  // 13000 is above the cap but below the 13440 samples ready, so the refusal cannot come from a
  // lack of data. The pattern shows whether the buffer was touched.
  std::vector<int16_t> out(13000, 0x5A5A);
  upvqe_io_frame io{13000, out.data(), nullptr};
  EXPECT_EQ(audio_upvqe_read_frame(chain.h, &io, 0), kErrArg);
  EXPECT_EQ(out, std::vector<int16_t>(13000, 0x5A5A));
  const std::vector<int16_t> want = vqetest::plus(x, 1);
  std::vector<int16_t> got;
  ASSERT_EQ(chain.read(got, 12288, 0), 0);
  EXPECT_EQ(got, std::vector<int16_t>(want.begin(), want.begin() + 12288));
  // 13440 - 12288 = 1152 samples remain, and the partial read stops there.
  EXPECT_EQ(chain.read(got, 2000, 1), 84 * 160 - 12288);
  EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 84 * 160 - 12288),
            std::vector<int16_t>(want.begin() + 12288, want.end()));
}

TEST_F(UpvqeTest, SecondBuffersAreRequiredWhereTheyAreUsed) {
  Chain stereo(with(record(16000), [](auto& c) {
    c.in_chn = c.out_chn = 2;
    c.hpf_open = 1;
  }));
  ASSERT_EQ(stereo.result, 0);
  std::vector<int16_t> l(480, 10), r(480, 20), out, out_r(480);
  // Without a right channel a stereo write is refused, and so is a stereo read below.
  EXPECT_EQ(stereo.write(l), kErrArg);
  ASSERT_EQ(stereo.write(l, r.data()), 0);
  EXPECT_EQ(stereo.read(out, 480, 0), kErrArg);
  ASSERT_EQ(stereo.read(out, 480, 0, out_r.data()), 0);
  EXPECT_EQ(out, std::vector<int16_t>(480, 11));
  EXPECT_EQ(out_r, std::vector<int16_t>(480, 21));

  Chain aec(with(talk(16000), [](auto& c) { c.aec_open = 1; }));
  std::vector<int16_t> near(160, 1), far(160, 2);
  EXPECT_EQ(aec.write(near), kErrArg);
  ASSERT_EQ(aec.write(near, far.data()), 0);
  // Points into the event log, so it must be used before further events are recorded, which could
  // move the vector's storage.
  const vqetest::ModuleEvent* e = fakes().first("process", "aec");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->has_ref);
  EXPECT_FALSE(e->has_data_r);
  EXPECT_EQ(aec.read(out, 160, 0), 0);
}

TEST_F(UpvqeTest, VolumeNeedsTheGainModule) {
  Chain chain(with(talk(16000), [](auto& c) { c.hpf_open = 1; }));
  EXPECT_EQ(audio_upvqe_set_volume(chain.h, 6), kErrModule);
  // Starts at -1 so that the 0 below must have been written by the getter, which works even
  // without the gain module.
  int32_t volume = -1;
  ASSERT_EQ(audio_upvqe_get_volume(chain.h, &volume), 0);
  EXPECT_EQ(volume, 0);
  std::vector<int16_t> frame(160, 0), out;
  fakes().events.clear();
  ASSERT_EQ(chain.write(frame), 0);
  EXPECT_EQ(fakes().names("process"), (std::vector<std::string>{"hpf"}));
  EXPECT_EQ(audio_upvqe_set_volume(nullptr, 1), kErrArg);
  char version[64];
  ASSERT_EQ(audio_upvqe_get_version(version), 0);
  EXPECT_EQ(std::string(version).rfind("SDK_AUDIO_VERSION_V3.0.7.34", 0), 0u);
}

TEST_F(UpvqeTest, PeqStageTakesWholeBlocks) {
  Chain chain(with(talk(48000), [](auto& c) {
    c.peq_open = 1;
    c.frame_sample = 960;
  }));
  ASSERT_EQ(chain.result, 0);
  std::vector<int16_t> x = vqetest::test_signal(960, 4), out;
  fakes().events.clear();
  // A block is 256 samples: 960 holds three of them, 768 samples, and 192 wait. That is why the
  // read of 960 after this write fails.
  ASSERT_EQ(chain.write(x), 0);
  EXPECT_EQ(fakes().names("process"), (std::vector<std::string>{"peq", "peq", "peq"}));
  EXPECT_EQ(chain.read(out, 960, 0), kErrNotEnough);
  ASSERT_EQ(chain.write(x), 0);  // 192 + 960 = 1152: four blocks more, 128 kept
  ASSERT_EQ(chain.read(out, 960, 0), 0);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 960), vqetest::plus(x, 1));
}

// Too long an input for the resampling buffer is refused, not written past it.
TEST_F(UpvqeTest, AnOversizedResampledWriteIsRefused) {
  upvqe_config c = talk(48000);
  c.in_sample_rate = 8000;
  c.frame_sample = 4096;
  Chain chain(c);
  ASSERT_EQ(chain.result, 0);
  std::vector<int16_t> x(4096, 1);
  // The factor is 6: 4096 samples would become 24576 and are refused, while 2048 become exactly
  // 12288 and pass.
  EXPECT_EQ(chain.write(x), kErrArg);
  std::vector<int16_t> y(2048, 1);
  EXPECT_EQ(chain.write(y), 0);
}

// Random write and read sizes through a chain that resamples in and out give, concatenated,
// the one-piece conversions around the modules.
TEST_F(UpvqeTest, CachesAndResamplersMatchTheOnePieceModel) {
  struct Case {
    int32_t in, work, out;
    bool hpf;
  };
  std::mt19937 rng(4242);
  for (const Case& c : {Case{48000, 16000, 48000, true}, Case{16000, 16000, 16000, false},
                        Case{44100, 16000, 8000, true}, Case{8000, 16000, 32000, false}}) {
    SCOPED_TRACE(testing::Message() << c.in << " " << c.work << " " << c.out);
    upvqe_config cfg = talk(c.work);
    cfg.in_sample_rate = c.in;
    cfg.out_sample_rate = c.out;
    cfg.hpf_open = c.hpf;
    Chain chain(cfg);
    ASSERT_EQ(chain.result, 0);
    const std::vector<int16_t> x = vqetest::test_signal(30000, 5);
    std::vector<int16_t> got, out;
    std::uniform_int_distribution<int32_t> wlen(1, 2000), rlen(1, 2000);
    for (size_t pos = 0; pos < x.size();) {
      const auto n = static_cast<int32_t>(std::min<size_t>(wlen(rng), x.size() - pos));
      std::vector<int16_t> frame(x.begin() + static_cast<long>(pos),
                                 x.begin() + static_cast<long>(pos) + n);
      // A refused write took nothing, so the same samples are offered again after each drain.
      int32_t ret = 0;
      while ((ret = chain.write(frame)) == kErrOutFull) vqetest::drain(chain, got, 2000);
      ASSERT_EQ(ret, 0);
      pos += static_cast<size_t>(n);
      ASSERT_GE(vqetest::drain(chain, got, rlen(rng)), 0);
    }
    while (vqetest::drain(chain, got, 2000) > 0) {
    }
    std::vector<int16_t> work = vqetest::convert(c.in, c.work, x);
    // The chain only passes on whole frames of 160 at the work rate, so the model cuts the tail:
    // about 10000 samples become 9920.
    work.resize(work.size() / 160 * 160);
    const std::vector<int16_t> want =
        vqetest::convert(c.work, c.out, vqetest::plus(work, c.hpf ? 1 : 0));
    ASSERT_LE(got.size(), want.size());
    // Allows for samples still held by the resamplers at the end. Adding to got rather than
    // subtracting from want avoids unsigned wraparound.
    EXPECT_GT(got.size() + 200, want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  }
}

}  // namespace
