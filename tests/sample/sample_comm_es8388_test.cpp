// The codec chip's set-up as the chip's driver sees it: the requests in their order, the word
// each carried and the setting each left in the chip, checked against the request table of the
// chip's driver interface (not against the sample layer's own tables).
#include <gmock/gmock.h>

#include <vector>

#include "sample/common/sample_comm_audio.h"
#include "sim/nodes/es8388.h"
#include "support/sim_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Request nr is sent as kBase + nr, so the low byte of a command is its number: request 35 goes
// out as 0x40044523.
constexpr uint32_t kBase = 0x40044500u;

// Every check reads the simulated driver's own log and settings through these helpers, so a test
// sees what reached the chip and not what the sample layer believes it sent.
class Es8388Test : public qvtest::SimTest {
 protected:
  static sim::Es8388Driver& chip() {
    return sim::control::driver<sim::Es8388Driver>("/dev/es8388");
  }
  // The subtraction is unsigned: a command below kBase wraps to a huge number and fails the list
  // comparison instead of passing for a valid request.
  static std::vector<uint32_t> request_numbers() {
    std::vector<uint32_t> out;
    for (auto& r : chip().requests()) out.push_back(r.cmd - kBase);
    return out;
  }
  // Returns the word of the first match, which is enough while a set-up sends each number once. A
  // log that holds two set-ups would answer for the older one.
  static uint32_t word_of(uint32_t nr) {
    for (auto& r : chip().requests()) {
      if (r.cmd == kBase + nr) return r.word;
    }
    // The failure has to be recorded here because 0 is also a legal word. Without it, a check such
    // as word_of(24) == 0 would pass for a request that was not sent.
    ADD_FAILURE() << "request " << nr << " was not sent";
    return 0;
  }
};

// The seven requests before any check on rate, work mode or bit width. The refusal cases extend
// this list, and the master-mode test relies on its length to find the clock requests.
const std::vector<uint32_t> kResetAndInput = {35, 11, 12, 25, 26, 27, 28};
// Work mode 0 sends each number from 3 to 35 once, 33 in all, but not in numeric order: 22 goes
// before 21, and 18 and 19 come near the end. Requests 0 to 2 are absent because they set the
// clock ratios.
const std::vector<uint32_t> kDemoSequence = {35, 11, 12, 25, 26, 27, 28, 5,  3,  4,  6,
                                             9,  10, 7,  8,  29, 30, 31, 32, 33, 34, 13,
                                             14, 15, 16, 17, 20, 22, 21, 23, 18, 19, 24};

// Looks at one set-up from four sides: the printed line, the order of requests, the setting each
// one left and the raw words. A right setting sent at the wrong time, or a right order with a
// wrong value, therefore still fails.
TEST_F(Es8388Test, DemonstrationSetUpSendsItsRequestsAndLeavesEverySetting) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(sample_es8388_cfg_audio(0, 48000, QV_AUDIO_BIT_WIDTH_16), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Set es8388 ok: work_mode = 0, sample_rate = 48000, bit_width = 1\n");
  EXPECT_EQ(request_numbers(), kDemoSequence);
  // Every setting the request table gives for work mode 0 and 16-bit samples.
  struct Expected {
    uint32_t nr;
    uint32_t value;
  };
  // The list covers 3 to 34 without a gap. Request 35 leaves no setting to compare, so the reset
  // is counted separately below.
  for (const Expected& e : std::vector<Expected>{
           {3, 0},  {4, 0},   {5, 0},   {6, 0},   {7, 3},   {8, 3},  {9, 0},  {10, 0},
           {11, 0}, {12, 0},  {13, 1},  {14, 1},  {15, 0},  {16, 0}, {17, 0}, {18, 0},
           {19, 0}, {20, 30}, {21, 30}, {22, 30}, {23, 30}, {24, 0}, {25, 0}, {26, 0},
           {27, 0}, {28, 0},  {29, 0},  {30, 0},  {31, 1},  {32, 1}, {33, 1}, {34, 1}}) {
    EXPECT_EQ(chip().setting(e.nr), e.value) << "request " << e.nr;
  }
  // Work mode 0 leaves the clock ratios alone.
  for (uint32_t nr : {0u, 1u, 2u}) EXPECT_FALSE(chip().setting(nr).has_value()) << nr;
  EXPECT_EQ(chip().soft_resets(), 1u);
  // Volume 30 in bits 17-24 and chip 0: the first request of its group.
  EXPECT_EQ(word_of(20), 0x3C0000u);
  // Later requests of a group carry the fields set before them: the width requests carry the
  // format, the last output-volume request the volume and its mute.
  EXPECT_EQ(word_of(8), 3u << 13);
  EXPECT_EQ(word_of(24), 0u);
  EXPECT_EQ(word_of(34), 1u << 26);
  // The whole set-up runs over a single open of the node, not one for each group of requests.
  EXPECT_EQ(sim::control::opens_of("/dev/es8388"), 1);
}

// Work modes 1 to 3 each run at two rates, so the values that follow the mode (flag, bclk, format)
// are told apart from the ratio, which follows the rate.
TEST_F(Es8388Test, MasterModesSetTheClockRatiosOfTheRate) {
  struct Case {
    int32_t work_mode;
    int32_t rate;
    uint32_t lrclk;
    uint32_t flag;  // polarity 3, 4 and bit-clock 6
    uint32_t bclk;
    uint32_t format;
  };
  // Rates share ratios in pairs: 8000 and 12000 give 7, 16000 and 24000 give 4, 32000 and 48000
  // give 2. The common ratio is 4 in all six cases.
  for (const Case& c : std::vector<Case>{{1, 8000, 7, 0, 0, 0},
                                         {2, 16000, 4, 0, 1, 3},
                                         {3, 48000, 2, 1, 1, 3},
                                         {1, 12000, 7, 0, 0, 0},
                                         {3, 24000, 4, 1, 1, 3},
                                         {2, 32000, 2, 0, 1, 3}}) {
    // Each case needs an empty log: word_of takes the first match, so requests left by the case
    // before would answer for this one.
    sim::control::reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sample_es8388_cfg_audio(c.work_mode, c.rate, QV_AUDIO_BIT_WIDTH_24), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(chip().setting(0), c.lrclk) << c.rate;
    EXPECT_EQ(chip().setting(1), c.lrclk) << c.rate;
    EXPECT_EQ(chip().setting(2), 4u) << c.rate;
    EXPECT_EQ(chip().setting(5), 1u);
    EXPECT_EQ(chip().setting(3), c.flag);
    EXPECT_EQ(chip().setting(4), c.flag);
    EXPECT_EQ(chip().setting(6), c.bclk);
    EXPECT_EQ(chip().setting(9), c.format);
    EXPECT_EQ(chip().setting(7), 0u);  // 24-bit
    // Common ratio first, then the two rate ratios, then master.
    auto n = request_numbers();
    // Positions 7 to 10 are the four requests right after the seven of kResetAndInput. In work
    // mode 0 request 5 stands at position 7, so the three ratio requests are put in ahead of it.
    const std::vector<uint32_t> clock(n.begin() + 7, n.begin() + 11);
    EXPECT_EQ(clock, (std::vector<uint32_t>{2, 0, 1, 5}));
    // The rate ratio requests carry the common ratio set before them.
    EXPECT_EQ(word_of(0), c.lrclk << 5);
  }
}

// One refused set-up. The name becomes the test's suffix, sent is the exact list of requests
// expected, and line need only occur somewhere in the output.
struct Refusal {
  const char* name;
  int32_t work_mode;
  int32_t rate;
  int32_t bit_width;
  std::vector<uint32_t> sent;
  const char* line;
};

class Es8388Refusal : public Es8388Test, public ::testing::WithParamInterface<Refusal> {};

// The requests sent before the refusal stay in force: the exact comparison shows that no second
// reset (35) follows to undo them.
TEST_P(Es8388Refusal, StopsAfterTheRequestsBeforeTheCheck) {
  const Refusal& c = GetParam();
  testing::internal::CaptureStdout();
  EXPECT_EQ(sample_es8388_cfg_audio(c.work_mode, c.rate, c.bit_width), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr(c.line));
  EXPECT_THAT(out, Not(HasSubstr("Set es8388 ok")));
  EXPECT_EQ(request_numbers(), c.sent);
}

// The first list is taken by value, so extending it leaves the shared kResetAndInput unchanged.
std::vector<uint32_t> with(std::vector<uint32_t> a, std::initializer_list<uint32_t> more) {
  a.insert(a.end(), more);
  return a;
}

// Each case stops at a different check. A master at 44100 ends before any clock request; a bad
// work mode ends after 5, 3, 4, 6; a bad width ends after 9 and 10. Work mode -1 is paired with
// 44100 to show that the rate is not checked outside the master modes: the message names the mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, Es8388Refusal,
    ::testing::Values(Refusal{"master_at_44100", 1, 44100, 1, kResetAndInput,
                              "[Info]:not support sample_rate:44100.\n"},
                      Refusal{"work_mode_6", 6, 48000, 1, with(kResetAndInput, {5, 3, 4, 6}),
                              "[Info]:not support work_mode:6.\n"},
                      Refusal{"negative_work_mode", -1, 44100, 1,
                              with(kResetAndInput, {5, 3, 4, 6}),
                              "[Info]:not support work_mode:-1.\n"},
                      Refusal{"eight_bit", 0, 48000, 0, with(kResetAndInput, {5, 3, 4, 6, 9, 10}),
                              "[Info]:not support bit_width:0.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// 44100 is refused in master mode 1, yet here the full sequence must go out, since work mode 0
// sets no ratio.
TEST_F(Es8388Test, SlaveModeNeverLooksAtTheRate) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(sample_es8388_cfg_audio(0, 44100, QV_AUDIO_BIT_WIDTH_16), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(request_numbers(), kDemoSequence);
}

// The driver's answer must come back unchanged (7, not -1), which lets a caller tell a refused
// request from a refused argument.
TEST_F(Es8388Test, RefusedRequestEndsTheSetUpWithItsAnswerAndText) {
  struct Case {
    uint32_t nr;
    const char* group;
    const char* text;
  };
  // Request 35 is the first of the set-up and 24 the last, so both ends are covered. Work mode 1
  // is used below because request 2 is not sent in mode 0.
  for (const Case& c :
       std::vector<Case>{{2, "sample_es8388_set_clk_mode", "es83888 set ADC LRCLK ratio fail."},
                         {35, "sample_es8388_soft_reset", "es8388 reset failed"},
                         {8, "sample_es8388_set_data_ctrl", "es83888 set DAC width fail."},
                         {24, "sample_es8388_set_output_volume", "es83888 set DAC unmute fail."}}) {
    // The reset must come before the new injection: an answer still waiting for request 2 would
    // stop the set-up before it got to 8.
    sim::control::reset();
    sim::control::trace(true);
    sim::control::inject("/dev/es8388", kBase + c.nr, 7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sample_es8388_cfg_audio(1, 48000, QV_AUDIO_BIT_WIDTH_16), 7) << c.nr;
    const std::string out = testing::internal::GetCapturedStdout();
    // The match stops at "[Line]:", so the source line number in the message may change freely.
    EXPECT_THAT(out, HasSubstr(std::string("[Func]:") + c.group + " [Line]:"));
    EXPECT_THAT(out, HasSubstr(std::string("[Info]:") + c.text + "\n"));
    EXPECT_THAT(out, Not(HasSubstr("Set es8388 ok")));
    // Nothing after the refused request; the descriptor is closed again.
    auto cmds = sim::control::commands_of("/dev/es8388");
    // This must be an ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().cmd, kBase + c.nr);
    const auto all = sim::control::trace_of("/dev/es8388");
    EXPECT_EQ(all.back().event, sim::Event::close) << c.nr;
  }
}

// Both entry points open the node themselves, so each must fail with -1. The node is put back
// before the log is read, and the empty log shows that no request got through.
TEST_F(Es8388Test, MissingNodeIsReportedAndNothingSent) {
  sim::control::remove_node("/dev/es8388");
  testing::internal::CaptureStdout();
  EXPECT_EQ(sample_es8388_cfg_audio(0, 48000, QV_AUDIO_BIT_WIDTH_16), -1);
  EXPECT_EQ(sample_es8388_disable(), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("can't open es8388(/dev/es8388).\n"));
  sim::control::restore_node("/dev/es8388");
  EXPECT_TRUE(chip().requests().empty());
}

// Starts with the disable call, whose log must hold the reset alone, then passes the rate, width
// and mode of a qv_aio_attr through the adapter. 8000 succeeds in master mode 3; 44100 has no
// ratio there and comes back as -1.
TEST_F(Es8388Test, DisableOnlyResetsAndAdapterTakesTheDeviceAttributes) {
  EXPECT_EQ(sample_es8388_disable(), 0);
  EXPECT_EQ(request_numbers(), std::vector<uint32_t>{35});
  qv_aio_attr attr{};
  attr.sample_rate = 8000;
  attr.bit_width = QV_AUDIO_BIT_WIDTH_16;
  attr.work_mode = 3;
  testing::internal::CaptureStdout();
  EXPECT_EQ(sample_comm_audio_cfg_acodec(&attr), 0);
  attr.sample_rate = 44100;
  EXPECT_EQ(sample_comm_audio_cfg_acodec(&attr), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("work_mode = 3, sample_rate = 8000, bit_width = 1\n"));
  EXPECT_THAT(out, HasSubstr("sample_comm_audio_cfg_acodec: sample_es8388_cfg_audio failed\n"));
  // 99 marks the output as untouched: a rate without a ratio must leave lrclk as the caller set
  // it.
  uint32_t lrclk = 99, common = 99;
  EXPECT_EQ(sample_es8388_get_clk_ratio(11025, &lrclk, &common), -1);
  EXPECT_EQ(lrclk, 99u);
}

}  // namespace
