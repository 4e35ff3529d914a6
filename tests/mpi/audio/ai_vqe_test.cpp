/*
 * Runs the voice enhancement calls of the audio input against an in-memory host instead of a
 * driver. The fixture installs the host before a test and removes it afterwards, so what the calls
 * do can be read back from the host's channel states, its published chains and its recorded
 * commands. Most tests start from a small valid attribute record, change a field or two, and check
 * the return code, sometimes with the text printed on standard error. The life cycle they follow
 * is set, enable, disable: setting builds a chain, enabling opens its modules and informs the
 * driver, and a new setting is refused while enhancement is enabled. One test also disables the
 * channel at successive mutex acquisitions, to prove that no chain outlives its channel.
 */
#include "mpi/audio/ai_vqe.h"

#include <gmock/gmock.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qv_ai_vqe.h"
#include "qv_resample.h"
#include "qv_vqe_hpf.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr qv_err_code kErrChn = static_cast<qv_err_code>(0xA0158003u);
constexpr qv_err_code kErrParam = static_cast<qv_err_code>(0xA0158007u);
constexpr qv_err_code kErrNull = static_cast<qv_err_code>(0xA015800Au);
constexpr qv_err_code kErrNotConfig = static_cast<qv_err_code>(0xA015800Bu);
constexpr qv_err_code kErrRefFrame = static_cast<qv_err_code>(0xA015800Cu);
constexpr qv_err_code kErrNotPerm = static_cast<qv_err_code>(0xA015800Du);
constexpr qv_err_code kErrNotEnabled = static_cast<qv_err_code>(0xA0158010u);
constexpr qv_err_code kErrChain = static_cast<qv_err_code>(0xA0158041u);
// This code starts with 0xA016 where the others start with 0xA015: a bad output channel is
// reported under a different prefix from a bad input channel.
constexpr qv_err_code kErrAoChn = static_cast<qv_err_code>(0xA0168003u);

// The layout of command 19's record.
struct DbgInfo {
  int32_t enabled;
  upvqe_config cfg;
};
// Adding the nested offsets keeps the byte position right when the configuration's layout changes
// with the pointer size. The fixed values are asserted only for 32-bit pointers.
constexpr size_t kCozyNoisyByte = offsetof(DbgInfo, cfg) + offsetof(upvqe_config, aec_cfg) +
                                  offsetof(qv_aec_cfg, cozy_noisy_mode);
constexpr size_t kWorkRateAt = offsetof(DbgInfo, cfg) + offsetof(upvqe_config, work_sample_rate);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(kCozyNoisyByte == 84 && kWorkRateAt == 44);
#endif

// Holds a copy of the argument bytes, because the caller's record may be gone by the time a test
// looks at it.
struct Command {
  uint32_t cmd;
  std::vector<uint8_t> arg;
};

// The input unit as the configuration sees it: channel states, device attributes and the
// commands sent to the driver.
class FakeAi : public mpi::AiVqeHost {
 public:
  std::array<mpi::AiVqeState, 40> states;
  std::array<std::mutex, 40> mutexes;
  // What publish() last received, kept apart from the states so that a test can notice when the
  // two disagree.
  std::array<void*, 40> published{};
  std::array<int32_t, 40> published_enabled{};
  qv_aio_attr attr[2]{};
  bool attr_set[2] = {true, true};
  std::vector<Command> commands;
  int32_t answer = 0;
  // Runs on the calling thread at the moment a mutex is asked for but not yet held. That lets a
  // single-threaded test place another thread's action at an exact point.
  std::function<void()> before_lock;

  // Both devices start as 16 kHz, 16-bit mono, which the basic records below satisfy. Channel 0
  // alone is enabled, so channel 1 serves as the disabled one.
  FakeAi() {
    for (auto& a : attr) {
      a.sample_rate = 16000;
      a.bit_width = QV_AUDIO_BIT_WIDTH_16;
      a.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
      a.chn_cnt = 2;
    }
    states[0].enabled = 1;
  }
  // The chains left in the states belong to this object at the end of a test, so a test may finish
  // with a configured channel.
  ~FakeAi() override {
    for (auto& s : states) audio_upvqe_destroy(s.chain);
  }
  int32_t check_open(int) override { return 0; }
  std::mutex& channel_mutex(int i) override {
    // Called just before the mutex is taken: another thread may run here.
    if (before_lock) before_lock();
    return mutexes[static_cast<size_t>(i)];
  }
  mpi::AiVqeState& state(int i) override { return states[static_cast<size_t>(i)]; }
  // The slot locks do nothing because the tests call from one thread; the channel mutexes are
  // real.
  void lock_slot(int) override {}
  void unlock_slot(int) override {}
  void publish(int i, void* chain, int32_t enabled) override {
    published[static_cast<size_t>(i)] = chain;
    published_enabled[static_cast<size_t>(i)] = enabled;
  }
  // The record is copied out even when the result says that the attributes were not set.
  bool device_attr(int dev, qv_aio_attr* out) override {
    *out = attr[dev];
    return attr_set[dev];
  }
  int32_t command(int, uint32_t cmd, void* arg) override {
    // Bits 16 to 29 of a Linux ioctl number hold the argument size. For example, 0x40045300
    // shifted right by 16 is 0x4004, and masking with 0x3FFF leaves 4 bytes to copy.
    const size_t size = (cmd >> 16) & 0x3FFF;
    const auto* p = static_cast<const uint8_t*>(arg);
    commands.push_back(
        {cmd, p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{}});
    return answer;
  }
  // What the unit's channel disable does to the state, as another thread would do it.
  void disable_channel(int i) {
    const auto k = static_cast<size_t>(i);
    // Takes the mutex directly rather than through channel_mutex(), which would run the
    // before_lock hook again from inside itself. The caller must not hold this mutex.
    std::lock_guard lock(mutexes[k]);
    mpi::AiVqeState& s = states[k];
    audio_upvqe_destroy(s.chain);
    s.chain = nullptr;
    // The published pointer is cleared under the same lock as the state's own, so neither still
    // names the destroyed chain once the mutex is free.
    publish(i, nullptr, 0);
    s.vqe_configured = s.vqe_kind = s.vqe_enabled = s.resample_enabled = 0;
    s.enabled = 0;
  }
  // Keeps the low byte, the ioctl's command number, so that tests can compare sequences such as
  // 10, 11 without the size and direction bits.
  std::vector<uint32_t> numbers() const {
    std::vector<uint32_t> out;
    for (const auto& c : commands) out.push_back(c.cmd & 0xFF);
    return out;
  }
};

class AiVqeTest : public testing::Test {
 protected:
  void SetUp() override { mpi::ai_vqe_set_host(&ai); }
  // The host is detached here, while the member it points to still exists; the fixture's members
  // are destroyed after TearDown.
  void TearDown() override { mpi::ai_vqe_set_host(nullptr); }
  static void register_hpf() {
    // Module registration belongs to the process, not to a fixture, and a module cannot be
    // registered twice. The local static runs it once and later calls reuse the result, so tests
    // can call this in any order.
    static const bool done = [] {
      vqe_module_handle_config cfg{};
      cfg.hpf = qv_vqe_hpf_get_handle();
      cfg.res = qv_vqe_resample_get_handle();
      return audio_vqe_register_module_handle(&cfg) == 0;
    }();
    ASSERT_TRUE(done);
  }
  FakeAi ai;
};

// A record the setter accepts on the default device: one filter, mono in and out, and 160 samples
// at 16 kHz, which is 10 ms. Tests break it one rule at a time.
qv_ai_record_vqe_attr record_attr() {
  qv_ai_record_vqe_attr a{};
  a.open_mask = QV_AI_RECORD_VQE_HPF;
  a.work_sample_rate = 16000;
  a.frame_sample = 160;
  a.in_chn_num = a.out_chn_num = 1;
  return a;
}

qv_ai_talk_vqe_attr talk_attr(uint32_t mask = QV_AI_TALK_VQE_HPF) {
  qv_ai_talk_vqe_attr a{};
  a.open_mask = mask;
  a.work_sample_rate = 16000;
  a.frame_sample = 160;
  return a;
}

// Builds a manual echo canceller setup whose upper band limits all equal top, so one number moves
// them to the edge of the valid range together. The erl_band values 1 to 6 rise strictly, as the
// check requires.
qv_aec_cfg user_aec(int16_t top) {
  qv_aec_cfg c{};
  c.usr_mode = 1;
  c.echo_band_low = 1;
  c.echo_band_high = top;
  c.echo_band_low2 = 2;
  c.echo_band_high2 = top;
  c.voice_protect_freq_l = 3;
  c.voice_protect_freq_l1 = top;
  for (int i = 0; i < 6; ++i) c.erl_band[i] = static_cast<int16_t>(i + 1);
  return c;
}

size_t lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST_F(AiVqeTest, RecordConfigurationsRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; their auto
    // parameter takes its type from this declaration.
    void (*edit)(qv_ai_record_vqe_attr&);
    qv_err_code code;
    const char* line;
  };
  const Case cases[] = {
      {"mask 0", [](auto& a) { a.open_mask = 0; }, kErrParam, "all not open"},
      {"mask 64", [](auto& a) { a.open_mask = 64; }, kErrParam, "open effect exclude"},
      {"frame 79", [](auto& a) { a.frame_sample = 79; }, kErrParam, "frame length: 79"},
      {"frame 4097", [](auto& a) { a.frame_sample = 4097; }, kErrParam, "frame length: 4097"},
      {"work mode 3", [](auto& a) { a.work_mode = 3; }, kErrParam, "work mode: 3"},
      {"rate 8000", [](auto& a) { a.work_sample_rate = 8000; }, kErrParam, "work sample rate"},
      {"2 in 1 out", [](auto& a) { a.in_chn_num = 2; }, kErrParam,
       "equal to output_ch now,  input_ch: 2"},
      {"record type 1", [](auto& a) { a.record_type = 1; }, kErrParam, "record_type: 1"},
  };
  // The record is rebuilt for each row, so a refusal can come only from that row's edit.
  for (const Case& c : cases) {
    qv_ai_record_vqe_attr a = record_attr();
    c.edit(a);
    CaptureStderr();
    EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), c.code) << c.what;
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.line)) << c.what;
    // Two lines are expected for a refusal, so an extra message fails the test as surely as a
    // missing one.
    EXPECT_EQ(lines(err), 2u) << c.what << err;
    // A refused first setting must not leave a half-built chain behind.
    EXPECT_EQ(ai.states[0].chain, nullptr);
  }
}

TEST_F(AiVqeTest, RecordModuleChecks) {
  qv_ai_record_vqe_attr a = record_attr();
  a.open_mask = QV_AI_RECORD_VQE_RNR;
  // The same noise reduction settings are refused at 48 kHz and accepted at 16 kHz, so the work
  // rate is what decides.
  a.work_sample_rate = 48000;
  a.rnr_cfg = {1, 1, 10, -40};
  EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), kErrParam);
  a.work_sample_rate = 16000;
  EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), 0);

  a = record_attr();
  // The module's own settings stay zero here, so usr_mode is false, which is the refused value.
  a.open_mask = QV_AI_RECORD_VQE_HDR;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), kErrParam);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("usr_mode of hdr cannot be FALSE without ACODEC!"));

  a = record_attr();
  a.open_mask = QV_AI_RECORD_VQE_DRC;
  a.drc_cfg = {1, 20, 20, {0, -100, -200, -300, -400}, {0, -50, -150, -250, -350}};
  EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), 0);
  // The accepted curve falls from 0 to -400. After the swap old_level_db[1] is -200 and
  // old_level_db[2] is -100, so the curve rises between them and the message names index 2.
  std::swap(a.drc_cfg.old_level_db[1], a.drc_cfg.old_level_db[2]);
  a.drc_cfg.new_level_db[1] = -100;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), kErrParam);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("should not be smaller than old_level_db[2]"));

  a = record_attr();
  a.in_chn_num = a.out_chn_num = 2;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), kErrParam);
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("mono mode record vqe is not support when in_chn_num is 2!"));
  // The channel count has to match the sound mode in both directions: two channels fail on a mono
  // device, and one channel fails on a stereo device.
  ai.attr[0].snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
  a.in_chn_num = a.out_chn_num = 1;
  EXPECT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &a), kErrParam);
}

// The talk setter takes the input device and channel, then the output device and channel that
// supply the echo reference. The checks below separate masks, output channel, reference frames and
// band limits.
TEST_F(AiVqeTest, TalkChecks) {
  qv_ai_talk_vqe_attr eq_only = talk_attr(QV_AI_TALK_VQE_EQ);
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &eq_only), kErrNotPerm);
  qv_ai_talk_vqe_attr bit2 = talk_attr(4);
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &bit2), 0);
  EXPECT_NE(ai.states[0].chain, nullptr);
  // The equaliser alone is still refused when the channel already has a chain, so the answer does
  // not depend on an earlier setting.
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &eq_only), kErrNotPerm);
  qv_ai_talk_vqe_attr over = talk_attr(60);
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &over), kErrParam);

  register_hpf();  // resampling between the device rate and a work rate of 8 kHz
  qv_ai_talk_vqe_attr aec = talk_attr(QV_AI_TALK_VQE_AEC);
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 9, &aec), kErrAoChn);
  ai.states[0].ref_frame_enabled = 1;
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 1, &aec), kErrRefFrame);
  // Cleared again so that the band cases below are not refused for the reference frame first.
  ai.states[0].ref_frame_enabled = 0;

  struct Band {
    int32_t rate;
    int16_t top;
    qv_err_code code;
  };
  // The upper limit follows the work rate: 8000 / 125 = 64 bands give a highest index of 63, and
  // 16000 / 125 = 128 give 127. Each pair tests the last accepted value and the first refused one.
  for (const Band& b : {Band{8000, 63, 0}, Band{8000, 64, kErrParam}, Band{16000, 127, 0},
                        Band{16000, 128, kErrParam}}) {
    aec.work_sample_rate = b.rate;
    aec.aec_cfg = user_aec(b.top);
    EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 1, 2, &aec), b.code) << b.rate << " " << b.top;
  }
  // The accepted settings stored their output pair, and the refused one that came last did not
  // clear it.
  EXPECT_EQ(ai.states[0].ao_dev, 1);
  EXPECT_EQ(ai.states[0].ao_chn, 2);
  aec.aec_cfg = user_aec(60);
  // Makes the second value equal to the first, 1 and 1, to show that equality is refused too. The
  // top of 60 is within range at 16 kHz, so the band limits do not refuse the record first.
  aec.aec_cfg.erl_band[1] = 1;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 1, 2, &aec), kErrParam);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("erl_band[1]: 1 <= erl_band[0]: 1!"));
}

TEST_F(AiVqeTest, TheSameConfigurationKeepsTheChain) {
  qv_ai_talk_vqe_attr a = talk_attr();
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &a), 0);
  void* chain = ai.states[0].chain;
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &a), 0);
  // An identical record must not rebuild the chain, which keeps its address.
  EXPECT_EQ(ai.states[0].chain, chain);
  a.frame_sample = 320;
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &a), 0);
  // After a real change the test compares the published pointer with the stored one instead of
  // asking for a new address, since an allocator may return the old address again.
  EXPECT_EQ(ai.published[0], ai.states[0].chain);
  EXPECT_EQ(ai.states[0].vqe_kind, 2);
  EXPECT_EQ(ai.states[0].open[0], 1);
}

// The shared fields of the two kinds can agree; the other kind replaces the stored one anyway.
TEST_F(AiVqeTest, TheOtherKindReplacesTheStoredConfiguration) {
  register_hpf();
  const qv_ai_record_vqe_attr r = record_attr();
  const qv_ai_talk_vqe_attr t = talk_attr();
  // The second pass starts with the talk configuration left by the first, so its opening talk call
  // repeats a stored setting before the record call replaces it.
  for (bool record_first : {true, false}) {
    SCOPED_TRACE(record_first ? "record, then talk" : "talk, then record");
    if (record_first) {
      ASSERT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &r), 0);
      ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t), 0);
    } else {
      ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t), 0);
      ASSERT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &r), 0);
    }
    const bool talk_last = record_first;
    // Kind 2 stands for talk and 4 for record. The getters below follow it: the one of the stored
    // kind succeeds and the other answers kErrNotPerm.
    EXPECT_EQ(ai.states[0].vqe_kind, talk_last ? 2 : 4);
    upvqe_config cfg{};
    ASSERT_EQ(audio_upvqe_get_config(ai.states[0].chain, &cfg), 0);
    EXPECT_EQ(cfg.vqe_type, talk_last ? UPVQE_TYPE_TALK : UPVQE_TYPE_RECORD);
    qv_ai_talk_vqe_attr got_t{};
    qv_ai_record_vqe_attr got_r{};
    EXPECT_EQ(qv_mpi_ai_get_talk_vqe_attr(0, 0, &got_t), talk_last ? 0 : kErrNotPerm);
    EXPECT_EQ(qv_mpi_ai_get_record_vqe_attr(0, 0, &got_r), talk_last ? kErrNotPerm : 0);
    if (talk_last) {
      ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
      ASSERT_EQ(audio_upvqe_get_config(ai.states[0].chain, &cfg), 0);
      EXPECT_EQ(cfg.vqe_type, UPVQE_TYPE_TALK);
      EXPECT_EQ(cfg.hpf_open, 1);
      // Needed before the next pass, because the setters refuse a channel whose enhancement is
      // enabled.
      ASSERT_EQ(qv_mpi_ai_disable_vqe(0, 0), 0);
    }
  }
}

// The calls release the channel mutex while they read the chain's configuration. A channel
// disabled at any point where the mutex is free must end without a chain, and no call may
// report a chain it made on it.
TEST_F(AiVqeTest, AChannelDisabledWhileTheMutexIsFreeKeepsNoChain) {
  register_hpf();
  qv_ai_record_vqe_attr r = record_attr(), r2 = record_attr();
  r2.frame_sample = 320;
  qv_ai_talk_vqe_attr t = talk_attr(), t2 = talk_attr();
  t2.frame_sample = 320;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<qv_err_code()> op;
    // Disabling enhancement on a channel that has just gone may return 0, since it is already off.
    // The other calls would be claiming a chain that no longer exists.
    bool may_succeed;
  };
  const Case cases[] = {
      {"first talk setting", [] {}, [&] { return qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t); },
       false},
      {"talk setting changed",
       [&] { ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t), 0); },
       [&] { return qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t2); }, false},
      {"record setting changed", [&] { ASSERT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &r), 0); },
       [&] { return qv_mpi_ai_set_record_vqe_attr(0, 0, &r2); }, false},
      {"record after talk", [&] { ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t), 0); },
       [&] { return qv_mpi_ai_set_record_vqe_attr(0, 0, &r); }, false},
      {"enable", [&] { ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t), 0); },
       [] { return qv_mpi_ai_enable_vqe(0, 0); }, false},
      {"disable",
       [&] {
         ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &t), 0);
         ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
       },
       [] { return qv_mpi_ai_disable_vqe(0, 0); }, true},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // Repeats the call with the disable moved one acquisition later each time. A call that takes
    // the mutex twice runs with at = 1 and 2, and the run with at = 3 ends the loop.
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(c.what) + ", disabled before lock " + std::to_string(at));
      // Gives each run the same start: no chain, no configuration, enhancement off. The channel is
      // then enabled again because disable_channel() cleared that too.
      ai.disable_channel(0);
      ai.states[0].enabled = 1;
      c.prepare();
      int locks = 0;
      // Installed after prepare(), so that only the acquisitions of the tested call are counted.
      // The equality test makes it fire once, even if the call goes on to lock again.
      ai.before_lock = [&] {
        if (++locks == at) ai.disable_channel(0);
      };
      const qv_err_code ret = c.op();
      // The hook refers to this iteration's counter, so it must be removed before the counter goes
      // out of scope.
      ai.before_lock = nullptr;
      // Leaves before the checks, because the channel was not disabled in this run and may rightly
      // have a chain.
      if (locks < at) break;  // the call ended before this point
      EXPECT_EQ(ai.states[0].chain, nullptr);
      EXPECT_EQ(ai.published[0], nullptr);
      EXPECT_EQ(ai.states[0].vqe_configured, 0);
      EXPECT_EQ(ai.states[0].vqe_enabled, 0);
      if (!c.may_succeed) {
        EXPECT_NE(ret, 0);
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(AiVqeTest, ChannelStatesThatRefuseAConfiguration) {
  qv_ai_talk_vqe_attr a = talk_attr();
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 1, 0, 0, &a), kErrNotEnabled);
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 20, 0, 0, &a), kErrChn);
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, nullptr), kErrNull);
  ai.attr[0].sample_rate = 64000;
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &a), kErrNotPerm);
  // Restored so that the next refusal is caused by the enabled flag and not by the device rate.
  ai.attr[0].sample_rate = 16000;
  ai.states[0].vqe_enabled = 1;
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &a), kErrNotPerm);
  // The v2 calls answer kErrNotPerm even for a null record, where the plain setter above answers
  // kErrNull.
  EXPECT_EQ(qv_mpi_ai_set_talk_vqe_v2_attr(0, 0, 0, 0, nullptr), kErrNotPerm);
  EXPECT_EQ(qv_mpi_ai_get_talk_vqe_v2_attr(0, 0, nullptr), kErrNotPerm);
}

TEST_F(AiVqeTest, GettersReturnWhatWasSetOfTheirKind) {
  qv_ai_record_vqe_attr r = record_attr();
  r.open_mask = QV_AI_RECORD_VQE_HPF | QV_AI_RECORD_VQE_EQ;
  r.eq_cfg.gain_db[2] = -7;
  ASSERT_EQ(qv_mpi_ai_set_record_vqe_attr(0, 0, &r), 0);
  qv_ai_record_vqe_attr got{};
  ASSERT_EQ(qv_mpi_ai_get_record_vqe_attr(0, 0, &got), 0);
  EXPECT_EQ(got.open_mask, r.open_mask);
  EXPECT_EQ(got.frame_sample, 160);
  EXPECT_EQ(got.eq_cfg.gain_db[2], -7);
  qv_ai_talk_vqe_attr t{};
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_get_talk_vqe_attr(0, 0, &t), kErrNotPerm);
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("AI chn 0 isn't config vqe by qv_mpi_ai_set_talk_vqe_attr!"));
}

TEST_F(AiVqeTest, EnableOpensTheModulesAndDisableClosesThem) {
  register_hpf();
  qv_ai_talk_vqe_attr a = talk_attr();
  EXPECT_EQ(qv_mpi_ai_enable_vqe(0, 0), kErrNotConfig);
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &a), 0);
  // The device changes after the configuration was accepted, so enabling has to check the sound
  // mode again. The refusal keeps the configuration: enabling succeeds once the device is mono
  // again.
  ai.attr[0].snd_mode = QV_AUDIO_SOUND_MODE_STEREO;
  CaptureStderr();
  EXPECT_EQ(qv_mpi_ai_enable_vqe(0, 0), kErrParam);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("vqe don't support stereo!"));
  ai.attr[0].snd_mode = QV_AUDIO_SOUND_MODE_MONO;
  ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
  EXPECT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
  EXPECT_EQ(ai.states[0].vqe_enabled, 1);
  EXPECT_EQ(ai.published_enabled[0], 1);
  upvqe_config cfg{};
  ASSERT_EQ(audio_upvqe_get_config(ai.states[0].chain, &cfg), 0);
  EXPECT_EQ(cfg.hpf_open, 1);
  // Two successful enables produced one command, so the repeated call returned 0 without
  // contacting the driver.
  ASSERT_EQ(ai.numbers(), std::vector<uint32_t>{19});
  int32_t enabled = 0;
  // The argument is a byte vector, so the value is copied out instead of being read through a cast
  // pointer.
  std::memcpy(&enabled, ai.commands[0].arg.data(), 4);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(ai.commands[0].arg[kCozyNoisyByte], 2);  // the closed echo canceller's part

  ASSERT_EQ(qv_mpi_ai_disable_vqe(0, 0), 0);
  ASSERT_EQ(audio_upvqe_get_config(ai.states[0].chain, &cfg), 0);
  EXPECT_EQ(cfg.hpf_open, 0);
  // Disabling sends command 19 once more, and its record carries a work rate of 96001 in place of
  // the configured 16000.
  EXPECT_EQ(ai.numbers(), (std::vector<uint32_t>{19, 19}));
  int32_t rate = 0;
  std::memcpy(&rate, ai.commands[1].arg.data() + kWorkRateAt, 4);
  EXPECT_EQ(rate, 96001);
  EXPECT_EQ(qv_mpi_ai_disable_vqe(0, 0), 0);
  // The stored configuration survives: enabling again opens the filter again.
  ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
  ASSERT_EQ(audio_upvqe_get_config(ai.states[0].chain, &cfg), 0);
  EXPECT_EQ(cfg.hpf_open, 1);
}

// An echo canceller that cannot be loaded fails the rebuild: the driver's echo cancellation is
// stopped again rather than left running for a channel without enhancement.
TEST_F(AiVqeTest, AFailedEnableStopsTheDriversEchoCancellation) {
  qv_ai_talk_vqe_attr a = talk_attr(QV_AI_TALK_VQE_AEC);
  // The setting succeeds although the canceller cannot be loaded; the failure shows only when
  // enabling opens the modules.
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 1, 3, &a), 0);
  EXPECT_EQ(qv_mpi_ai_enable_vqe(0, 0), kErrChain);
  // Command 10 starts the driver's echo cancellation and 11 stops it. Command 19 is absent because
  // the enable did not complete.
  ASSERT_EQ(ai.numbers(), (std::vector<uint32_t>{10, 11}));
  // The output device 1 and channel 3 from the setting, as two little-endian 32-bit words.
  EXPECT_EQ(ai.commands[0].arg, (std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0}));
  // The failure also drops the stored configuration, so the channel must be configured again
  // before another enable.
  EXPECT_EQ(ai.states[0].vqe_configured, 0);
  EXPECT_EQ(ai.states[0].vqe_enabled, 0);
  EXPECT_EQ(ai.states[0].chain, nullptr);
}

}  // namespace
