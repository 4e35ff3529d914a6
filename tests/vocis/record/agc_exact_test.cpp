// The record gain control, every output sample and every channel's trackers each frame, against
// the plain rendering of record_agc_reference.h at both rates, on one and two channels, with the
// record library's settings and with every knob turned, the settings changed halfway.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "tests/vocis/common/bit_exact.h"
#include "tests/vocis/record/record_agc_reference.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_api.h"
#include "vocis/record/src_lib/src_agc/vocis_agc_state.h"

namespace {

// The record library's settings for the stage.
record_agc_params library_settings() {
  // Fields not set here, such as quiet_atten, output_mode, confidence_floor and level_smooth, stay
  // zero through the value initialisation.
  record_agc_params p{};
  p.target_level = -3, p.noise_floor = -50, p.max_gain = 2, p.min_gain = -1, p.adjust_speed = 0;
  p.improve_snr = 2, p.speech_level_floor = -40, p.gain_step_up = 1024, p.gain_step_down = 3072;
  p.fixed_gain = 2048, p.suppress_depth = 512, p.quiet_frame_limit = 50;
  return p;
}
// Of the values the library settings assign, only suppress_depth is kept; four fields that are
// zero there get values here.
record_agc_params knobs() {
  record_agc_params p = library_settings();
  p.target_level = -10, p.noise_floor = -45, p.max_gain = 12, p.min_gain = -20;
  p.adjust_speed = 7, p.improve_snr = 1, p.quiet_atten = 10, p.speech_level_floor = -30;
  p.output_mode = 1, p.gain_step_up = 700, p.gain_step_down = 2000, p.fixed_gain = -1000;
  p.confidence_floor = 8000, p.level_smooth = 700, p.quiet_frame_limit = 40;
  return p;
}
// Wide gain limits and a quiet_frame_limit of 10 instead of 50 let the frame-count rules take
// effect within a short input.
record_agc_params fast(int16_t fixed_gain = 1500) {
  record_agc_params p = library_settings();
  p.target_level = -6, p.max_gain = 20, p.min_gain = -30, p.adjust_speed = 10, p.improve_snr = 2;
  p.fixed_gain = fixed_gain, p.gain_step_down = 1500, p.quiet_frame_limit = 10;
  return p;
}

// The settings in first apply to the first half of the frames and those in second from the middle
// frame on.
struct Case {
  const char* name;
  int rate_type, channels;
  record_agc_params first, second;
  int scale;      // input samples times this: the stage carries 32-bit samples
  bool schedule;  // vary mode, confidence and force-mute frame by frame
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void same_channel(const vocis::record_agc::Channel& s, const record_ref::RefAgcChannel& r,
                  int frame_len, size_t frame) {
  bit_exact::same(s.block_history, r.block_hist_, frame_len, "block_history", frame);
  bit_exact::same(s.analysis_history, r.ana_hist_, 160, "analysis_history", frame);
  bit_exact::same(s.decim_history, r.decim_hist_, 60, "decim_history", frame);
  EXPECT_EQ(s.prev_lin_gain, r.prev_gain_) << frame;
  agc_ref::same_tracking(s, r, frame);
}

class RecordAgcExact : public ::testing::TestWithParam<Case> {};

TEST_P(RecordAgcExact, EveryOutputSampleAndTheTrackersEqualThePlainRendering) {
  const Case& c = GetParam();
  // Both frame lengths last 10 ms: 160 samples at 16 kHz and 480 at 48 kHz.
  const int rate = c.rate_type == 1 ? 16000 : 48000, n = c.rate_type == 1 ? 160 : 480;
  std::vector<uint64_t> mem(RECORD_AGC_STATE_BYTES / 8);
  ASSERT_EQ(record_record_vocis_agc_init1(mem.data(), c.rate_type, c.channels), 0);
  ASSERT_EQ(record_record_vocis_agc_set_params(mem.data(), &c.first), 0);
  // This is a live view of the library's memory, so after each apply call it shows the trackers as
  // that frame left them.
  const auto& state = *reinterpret_cast<const vocis::record_agc::State*>(mem.data());
  record_ref::RefAgc ref(record_ref::agc_params_of(c.first), c.rate_type, c.channels);

  // The varied input, scaled, between half a second of near silence before and after: long
  // enough below the noise floor for the low-level rule.
  std::mt19937 rng(167);
  std::normal_distribution<double> hiss(0, 4);
  const std::vector<int16_t> a = bit_exact::make_input(rate, 165 + c.rate_type);
  const std::vector<int16_t> b = record_ref::varied_input(rate, n, double(a.size()) / rate, 166);
  std::vector<int32_t> in0, in1;
  const auto quiet = [&] {
    for (int i = 0; i < rate / 2; ++i)
      in0.push_back(std::lround(hiss(rng))), in1.push_back(std::lround(hiss(rng)));
  };
  quiet();
  // At a scale of 64 a sample of 32767 becomes 2097088, far beyond 16 bits. The second channel's
  // mix reaches at most 5/6 of full scale before scaling, and b must be at least as long as a.
  for (size_t i = 0; i < a.size(); ++i)
    in0.push_back(c.scale * a[i]), in1.push_back(c.scale * (b[i] / 2 + a[i] / 3));
  quiet();
  const size_t frames = in0.size() / size_t(n);
  int bad = 0;
  for (size_t f = 0; f < frames && bad < 3; ++f) {
    // Both sides switch settings before the same frame is processed, otherwise their trackers
    // would diverge from here on.
    if (f == frames / 2) {
      ASSERT_EQ(record_record_vocis_agc_set_params(mem.data(), &c.second), 0);
      ref.set(record_ref::agc_params_of(c.second));
    }
    const size_t len = static_cast<size_t>(n);
    std::vector<int32_t> x0(in0.begin() + long(f * len), in0.begin() + long((f + 1) * len));
    std::vector<int32_t> x1(in1.begin() + long(f * len), in1.begin() + long((f + 1) * len));
    int mode = 1, confidence = 32767, mute = 0;
    if (c.schedule) {
      // Runs of each mode, a wandering confidence and a forced mute now and then.
      const size_t run = f / 37 % 8;
      // A run lasts 37 frames and the pattern repeats after 296. Frames 111 to 147, for example,
      // are run 3 and use mode 4, while runs 0, 1, 2 and 4 use mode 1.
      mode = run == 3 ? 4 : run == 5 ? 2 : run == 6 ? 0 : run == 7 ? 3 : 1;
      confidence = static_cast<int>(rng() % 32768);
      mute = rng() % 23 == 0;
    }
    // All output buffers start with the same filler, so a sample that only one side writes shows
    // up as a difference unless it happens to equal the filler.
    std::vector<int32_t> y0(len, 0x5555), y1 = y0, w0 = y0, w1 = y0;
    ASSERT_EQ(record_record_vocis_agc_apply(mem.data(), x0.data(), x1.data(), mode, confidence,
                                            mute, y0.data(), y1.data()),
              0);
    ref.frame({x0.data(), x1.data()}, {w0.data(), w1.data()}, mode, confidence, mute);
    // The trackers are compared on every frame, so a state difference is reported even while the
    // output still agrees.
    for (int ch = 0; ch < c.channels; ++ch)
      same_channel(state.channels[ch].ch, *ref.ch[size_t(ch)], n, f);
    // With one channel y1 is passed but not compared.
    if (y0 != w0 || (c.channels == 2 && y1 != w1)) ADD_FAILURE() << "output, frame " << f;
    // HasFailure stays true once a check has failed, so the loop runs two more frames after the
    // first bad one and then stops, which keeps the log short.
    if (HasFailure()) ++bad;
  }
}

// The cases cover both rates, one and two channels, and inputs at scale 1 and 64. The case name
// becomes part of the test name, so it may hold only letters, digits and underscores and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    RatesAndParameters, RecordAgcExact,
    ::testing::Values(Case{"Library16k", 1, 1, library_settings(), fast(), 1, false},
                      Case{"Library48kTwoChannels", 2, 2, library_settings(), knobs(), 1, false},
                      Case{"EveryKnob16kTwoChannels", 1, 2, knobs(), fast(), 1, true},
                      Case{"EveryKnob48k", 2, 1, knobs(), library_settings(), 1, true},
                      Case{"Fast16kWide", 1, 2, fast(), knobs(), 64, false},
                      Case{"Fast48kWideAtTheLowLevelEdge", 2, 1, fast(1075), knobs(), 64, false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
