// The audio sample layer's HDMI path on the simulated chip: the sink's audio attributes, the
// output device that plays to it, and the capture-to-HDMI scenario run to its ENTER.
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mpi/hdmi_records.h"
#include "qv_sys.h"
#include "sample/common/sample_comm_audio.h"
#include "sample/common/sample_comm_vo.h"
#include "sim/nodes/hdmi.h"
#include "support/audio_test.h"
#include "support/tone.h"
#include "scenario_support.h"

namespace {

using qvtest::tone_power;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kHdmi = "/dev/hdmi";
constexpr uint32_t kIntf720p60 = 10;  // the video output's 1280x720 60 Hz timing

// A 16-bit or other-width output setup shared by the tests. It asks for a shared clock on purpose:
// starting device 1 must change `clk_share` to 0 and starting device 0 must leave it at 1, so the
// tests can tell the two paths apart.
qv_aio_attr hdmi_out_attr(int32_t rate, int32_t bit_width = QV_AUDIO_BIT_WIDTH_16) {
  qv_aio_attr a{};
  a.sample_rate = rate;
  a.bit_width = bit_width;
  a.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
  a.frame_num = 30;
  a.point_num_per_frame = 1024;
  a.chn_cnt = 2;
  a.clk_share = 1;
  a.i2s_type = 1;
  return a;
}

// Positions of the HDMI commands in the order the driver received them.
std::vector<uint32_t> hdmi_commands() {
  // Covers what was traced since the last `clear_trace`, repeats included, so a test clears the
  // trace after its own setup to see just the calls it checks.
  std::vector<uint32_t> out;
  for (const auto& e : sim::control::commands_of(kHdmi)) out.push_back(e.cmd);
  return out;
}

class SampleAudioHdmiTest : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    // The result is ignored because HDMI may already be closed by the test, or never have been
    // opened. It comes before the system exit, which must still succeed.
    sample_comm_vo_hdmi_stop();
    EXPECT_EQ(qv_mpi_sys_exit(), 0);
    AudioTest::TearDown();
  }
  static sim::HdmiDriver& hdmi() { return sim::control::driver<sim::HdmiDriver>(kHdmi); }
  // HDMI transmission as the video output leaves it running, before audio joins it: the sink
  // gets no audio yet.
  static void start_video_hdmi() {
    ASSERT_EQ(sample_comm_vo_hdmi_start(kIntf720p60), 0);
    // Starts from the attributes in force and changes just the audio switch, so the video timing
    // set by the start above survives. The transmitter is stopped around the change and restarted
    // after it.
    qv_hdmi_attr a = user_attr();
    a.audio_enable = 0;
    ASSERT_EQ(qv_mpi_hdmi_stop(0), 0);
    ASSERT_EQ(qv_mpi_hdmi_set_attr(0, &a), 0);
    ASSERT_EQ(qv_mpi_hdmi_start(0), 0);
  }
  // Later records overwrite earlier ones, so the last set command wins. With none in the trace the
  // record stays all zero.
  static mpi::hdmi::AttrRecord last_set_attr() {
    mpi::hdmi::AttrRecord r{};
    for (const auto& e : sim::control::commands_of(kHdmi)) {
      if (e.cmd == mpi::hdmi::kSetAttr) std::memcpy(&r, e.in.data(), sizeof r);
    }
    return r;
  }
  // Reads the attributes back through the public call, which gives rate and depth as interface
  // codes, unlike the driver's record. The check is an EXPECT because a gtest ASSERT can't be used
  // in a function that returns a value.
  static qv_hdmi_attr user_attr() {
    qv_hdmi_attr a{};
    EXPECT_EQ(qv_mpi_hdmi_get_attr(0, &a), 0);
    return a;
  }
};

// Pairs a rate in Hz with the interface's code for it, such as 48000 with 9.
struct RateCase {
  int32_t rate;
  uint32_t code;
};

class SampleAudioHdmiRate : public SampleAudioHdmiTest,
                            public ::testing::WithParamInterface<RateCase> {};

TEST_P(SampleAudioHdmiRate, StartSetsTheSinkAudioAndKeepsTheVideo) {
  start_video_hdmi();
  const uint32_t video_format = user_attr().video_format;
  // The setup has itself stopped, set and started HDMI. Without this clear, the order check below
  // would find those commands first.
  sim::control::clear_trace();
  qv_aio_attr attr = hdmi_out_attr(GetParam().rate);
  ASSERT_EQ(sample_comm_audio_start_hdmi(&attr), 0);

  const qv_hdmi_attr a = user_attr();
  EXPECT_EQ(a.audio_enable, 1u);
  EXPECT_EQ(a.sample_rate, GetParam().code);
  EXPECT_EQ(a.bit_depth, 2u);  // 16 bits
  EXPECT_EQ(a.video_format, video_format);
  // The same setting seen from the driver's side: where the public attributes hold code 9 and
  // depth 2, the driver receives 48000 and 16.
  const mpi::hdmi::AttrRecord wire = last_set_attr();
  EXPECT_EQ(wire.sample_rate, static_cast<uint32_t>(GetParam().rate));
  EXPECT_EQ(wire.bit_depth, 16u);
  EXPECT_TRUE(hdmi().started());
  // Stopped before its attributes change, started again after.
  using namespace mpi::hdmi;
  const std::vector<uint32_t> cmds = hdmi_commands();
  // Gives the position of the first match, so the extra attribute read made by `user_attr` above
  // doesn't disturb the order. A command that is absent fails the check and yields the end
  // position.
  const auto at = [&](uint32_t c) {
    const auto it = std::find(cmds.begin(), cmds.end(), c);
    EXPECT_NE(it, cmds.end());
    return it - cmds.begin();
  };
  EXPECT_LT(at(kStop), at(kGetAttr));
  EXPECT_LT(at(kGetAttr), at(kSetAttr));
  EXPECT_LT(at(kSetAttr), at(kStart));
}

INSTANTIATE_TEST_SUITE_P(Rates, SampleAudioHdmiRate,
                         ::testing::Values(RateCase{48000, 9}, RateCase{44100, 8},
                                           RateCase{32000, 7}));

// One way for the start to fail. `func` is the function named in the printed line and `info` the
// text that must follow it; `hdmi_open` tells whether the video output is brought up first.
struct StartFailure {
  const char* name;
  bool hdmi_open;
  int32_t rate;
  int32_t bit_width;
  const char* func;
  const char* info;
};

class SampleAudioHdmiStartFailure : public SampleAudioHdmiTest,
                                    public ::testing::WithParamInterface<StartFailure> {};

TEST_P(SampleAudioHdmiStartFailure, IsPrintedAndTurnsNoAudioOn) {
  const StartFailure& c = GetParam();
  if (c.hdmi_open) start_video_hdmi();
  qv_aio_attr attr = hdmi_out_attr(c.rate, c.bit_width);
  // Drops the set command sent by `start_video_hdmi`, which would otherwise fail the check that no
  // set command reached the driver.
  sim::control::clear_trace();
  CaptureStdout();
  EXPECT_EQ(sample_comm_audio_start_hdmi(&attr), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr(std::string("[func]:") + c.func + " [line]:"));
  EXPECT_THAT(out, HasSubstr(std::string(" [info]:") + c.info + "\n"));
  EXPECT_THAT(hdmi_commands(), Not(Contains(mpi::hdmi::kSetAttr)));
  // `user_attr` expects its read to succeed, so the attributes are looked at just in the cases
  // that opened HDMI.
  if (c.hdmi_open) {
    EXPECT_EQ(user_attr().audio_enable, 0u);
  }
}

// The cases stop the start at different steps: stopping HDMI, turning the rate or the width into a
// code, and setting the attributes. In the last of these the library call itself fails, and still
// no set command shows in the driver's trace.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleAudioHdmiStartFailure,
    ::testing::Values(
        StartFailure{"RateWithoutCode", true, 16000, QV_AUDIO_BIT_WIDTH_16, "hdmi_set_audio_param",
                     "invalid sample rate =  16000"},
        StartFailure{"WidthWithoutCode", true, 48000, 7, "hdmi_set_audio_param",
                     "invalid bit width =  7"},
        // The interface has a number for 8-bit HDMI audio; the chip plays only 16 bits.
        StartFailure{"SinkRefusesTheWidth", true, 48000, QV_AUDIO_BIT_WIDTH_8,
                     "sample_comm_audio_start_hdmi", "wz_mpi_hdmi_set_attr failed"},
        StartFailure{"HdmiNotOpen", false, 48000, QV_AUDIO_BIT_WIDTH_16,
                     "sample_comm_audio_start_hdmi", "wz_mpi_hdmi_stop failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SampleAudioHdmiTest, OutputDeviceOneStartsAndStopsTheHdmiPath) {
  start_video_hdmi();
  qv_aio_attr attr = hdmi_out_attr(48000);
  // Starting this device also sets up HDMI audio: the switch goes from 0 to 1 and 48000 becomes
  // code 9, with no separate call from the test.
  ASSERT_EQ(sample_comm_audio_start_ao(SAMPLE_AUDIO_HDMI_AO_DEV, attr.chn_cnt, &attr, 0, 0), 0);
  EXPECT_EQ(attr.clk_share, 0u) << "the HDMI output keeps its own clock";
  EXPECT_EQ(user_attr().audio_enable, 1u);
  EXPECT_EQ(user_attr().sample_rate, 9u);
  EXPECT_TRUE(hdmi().started());

  sim::control::clear_trace();
  // Stopping the audio device takes the whole HDMI output down, video included: the transmitter is
  // stopped and closed, not just muted.
  ASSERT_EQ(sample_comm_audio_stop_ao(SAMPLE_AUDIO_HDMI_AO_DEV, attr.chn_cnt, 0), 0);
  EXPECT_FALSE(hdmi().started());
  EXPECT_FALSE(hdmi().opened());
  EXPECT_THAT(hdmi_commands(), Contains(mpi::hdmi::kClose));
}

TEST_F(SampleAudioHdmiTest, OutputPlaysWithoutHdmiButItsStopReportsTheHdmiFailure) {
  qv_aio_attr attr = hdmi_out_attr(48000);
  CaptureStdout();
  // HDMI was never opened here. The start prints the failure and still returns 0, so the caller
  // can't learn of it from the result.
  ASSERT_EQ(sample_comm_audio_start_ao(SAMPLE_AUDIO_HDMI_AO_DEV, attr.chn_cnt, &attr, 0, 0), 0);
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("wz_mpi_hdmi_stop failed"));
  CaptureStdout();
  // The stop, by contrast, passes the failure up: the inner stop's -1 is printed as 0xffffffff and
  // the outer call returns -1 too.
  EXPECT_EQ(sample_comm_audio_stop_ao(SAMPLE_AUDIO_HDMI_AO_DEV, attr.chn_cnt, 0), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("sample_comm_audio_stop_hdmi: sample_comm_vo_hdmi_stop failed with"));
  EXPECT_THAT(out, HasSubstr("sample_comm_audio_stop_ao: sample_comm_audio_stop_hdmi failed with "
                             "0xffffffff!\n"));
}

TEST_F(SampleAudioHdmiTest, OtherOutputDevicesLeaveHdmiAlone) {
  start_video_hdmi();
  sim::control::clear_trace();
  qv_aio_attr attr = hdmi_out_attr(48000);
  ASSERT_EQ(sample_comm_audio_start_ao(0, attr.chn_cnt, &attr, 0, 0), 0);
  ASSERT_EQ(sample_comm_audio_stop_ao(0, attr.chn_cnt, 0), 0);
  // Device 0 keeps the caller's shared clock, where device 1 clears it.
  EXPECT_EQ(attr.clk_share, 1u);
  // The event thread polls on; nothing else reaches the transmitter.
  for (uint32_t cmd : {mpi::hdmi::kStop, mpi::hdmi::kSetAttr, mpi::hdmi::kClose}) {
    EXPECT_THAT(hdmi_commands(), Not(Contains(cmd)));
  }
  EXPECT_TRUE(hdmi().started());
}

TEST_F(SampleAudioHdmiTest, ScenarioPlaysTheCaptureOnHdmiAtItsRateUntilEnter) {
  start_video_hdmi();
  CaptureStdout();
  // The capture at 16 kHz reaches the HDMI output at 48 kHz, three output samples for one.
  constexpr size_t kPlayed = 48000 / 2;
  // Sampled while the scenario runs, because its stop closes HDMI and the attributes can't be
  // checked afterwards.
  bool audio_on = false;
  const int32_t ret = qvtest::run_scenario(
      sample_audio_ai_hdmi_ao,
      [&] {
        const size_t n = sink(SAMPLE_AUDIO_HDMI_AO_DEV).samples();
        // Looks at HDMI once half a second, 24000 samples, has been played, by which time audio
        // must be on.
        if (n >= kPlayed) {
          audio_on =
              hdmi().started() && user_attr().audio_enable == 1u && user_attr().sample_rate == 9u;
        }
        return n;
      },
      48000 * 64 / 1000, kPlayed);
  // Stays false if the speaker never reached the count, so a stalled scenario fails here as well.
  EXPECT_TRUE(audio_on);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(ret, 0) << out;
  EXPECT_THAT(out, HasSubstr("bind ai(0,0) to ao(1,0) ok \n"));
  EXPECT_THAT(out, HasSubstr("bind ai(0,1) to ao(1,1) ok \n"));
  EXPECT_THAT(out, HasSubstr("\nplease press twice ENTER to exit this sample"));

  const auto& played = sink(SAMPLE_AUDIO_HDMI_AO_DEV);
  EXPECT_EQ(played.rate(), 48000u);
  ASSERT_GE(played.samples(), kPlayed);
  std::vector<int16_t> left = played.channel(0);
  // Drops the first 0.1 s, 4800 samples at 48 kHz. The length check above guarantees that at least
  // 19200 remain to measure.
  left.erase(left.begin(), left.begin() + 4800);  // past the resampler's start
  // The channel's capture is one of the microphone's two tones.
  const double tone = std::max(tone_power(left, sim::media::PcmSource::kLeftHz, 48000),
                               tone_power(left, sim::media::PcmSource::kRightHz, 48000));
  // 700 Hz is neither microphone tone and serves as the floor: a factor of 100 in power is 20 dB.
  // Samples played at the wrong rate would shift the tone and fail this.
  EXPECT_GT(tone, 100 * tone_power(left, 700, 48000)) << "the captured tone is heard at its pitch";
  EXPECT_FALSE(hdmi().opened()) << "the scenario's stop ends HDMI";
  // These globals outlive the test, so they are set here for whatever runs next in the same
  // process.
  g_sample_ao_resample_rate = 96001;
  g_sample_ao_resample_flag = 0;
  g_sample_ai_aenc_by_thread = 0;
}

}  // namespace
