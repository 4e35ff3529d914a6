// The gain control's whole frame, every output value and the trackers' state, against the plain
// rendering of its steps in agc_reference.h, over eight and a half seconds of varied input at
// both rates, in 16-bit and wide output, with the defaults and with every knob turned.
#include <gtest/gtest.h>

#include <vector>

#include "tests/vocis/agc/agc_reference.h"
#include "tests/vocis/common/bit_exact.h"
#include "vocis/agc/src_lib/inc/vocis_agc.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"

namespace {

// The reference's own operators, against values worked out by hand.
TEST(AgcReference, OperatorsGiveTheQuotedValues) {
  using namespace agc_ref;
  // The argument is an exponent of ten in Q15: 32768 stands for 1 and gives ten times the value at
  // 0. 157827, about 4.82, would overflow 32 bits, so the result is held at the largest int32.
  EXPECT_EQ(exp10_i(0), 32888);
  EXPECT_EQ(exp10_i(32768), 328880);
  EXPECT_EQ(exp10_i(65520), 3268640);
  EXPECT_EQ(exp10_i(157827), 0x7FFFFFFF);
  // The third argument is the number of fraction bits in the quotient, which is cut, not rounded:
  // 32768 / 3 = 10922.67 gives 10922.
  EXPECT_EQ(l_divide_q(1 << 26, 3268640, 0), 20);
  EXPECT_EQ(l_divide_q(1, 3, 15), 10922);
  EXPECT_EQ(l_divide_q(100, 7, 0), 14);
  EXPECT_EQ(log10(0, 3), -20480);
  EXPECT_EQ(log10(-5, 3), -20480);
  // Counts the left shifts that leave the sign intact: 512 is 2^9, and 21 shifts bring it to 2^30.
  EXPECT_EQ(norm_ll(0), 63);
  EXPECT_EQ(norm_ll(-1), 63);
  EXPECT_EQ(norm_ll(1), 62);
  EXPECT_EQ(norm(512), 21);
  for (int k = 0; k <= 32; ++k) EXPECT_EQ(kLog2[k], std::lround(32767 * std::log2(1 + k / 32.0))) << k;
  // sqrt of a Q31 value, against the double square root.
  for (int32_t x : {1, 2, 1000, 1 << 20, 123456789, 0x40000000, 0x7FFFFFFF})
    EXPECT_NEAR(sqrt32x32(x), std::sqrt(double(x) * 2147483648.0), 1e-7 * std::sqrt(double(x) * 2147483648.0) + 2) << x;
  // The limiter constants, worked out by hand.
  int16_t m = 0, b = 0;
  // agc_frame_test.cpp holds the library's own limiter_line to these same slopes and offsets, so a
  // change to the line has to reach both renderings.
  EXPECT_EQ(limiter_anchor(-2), 29491);
  limiter_line(limiter_anchor(-2), m, b);
  EXPECT_EQ(m, 2731);
  EXPECT_EQ(b, -12288);
  EXPECT_EQ(limiter_anchor(-10), 16908);
  limiter_line(limiter_anchor(-10), m, b);
  EXPECT_EQ(m, 10395);
  EXPECT_EQ(b, -3091);
  EXPECT_EQ(Control(Params{}).init_mag_, 20);
}

struct Case {
  const char* name;
  agc_ref::Params p;
  bool wide;
  bool schedule;  // vary mode, confidence and force-mute frame by frame
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

agc_ref::Params defaults(int rate) {
  agc_ref::Params p;
  p.rate_index = rate == 16000;
  return p;
}
agc_ref::Params knobs(int rate) {
  agc_ref::Params p = defaults(rate);
  p.target_level = -10;
  p.noise_floor = -50;
  p.max_gain = 12;
  p.min_gain = -20;
  p.adjust_speed = 7;
  p.improve_snr = 1;
  p.quiet_atten = 10;
  p.speech_level_floor = -30;
  // agc_frame_test.cpp pairs use_hpf with table row use_hpf - 1, so the two rates take the last
  // and the first of its five rows.
  p.use_hpf = rate == 16000 ? 5 : 1;
  p.output_mode = 1;
  p.gain_step_up = 700;
  p.gain_step_down = 2000;
  p.fixed_gain = -1000;
  p.noise_suppress_switch = 0;
  p.confidence_floor = 8000;
  p.level_smooth = 700;
  p.suppress_depth = 716;
  p.quiet_frame_limit = 40;
  return p;
}

vocis_agc_params to_library(const agc_ref::Params& r) {
  // A parameter not copied below keeps the library's own default, so a new one must be added both
  // here and in the reference, or the two sides may run with different settings. The casts wrap
  // without an error: 200 as target_level would reach the library as -56.
  vocis_agc_params p = g_vocis_agc_params;
  p.rate_index = static_cast<uint8_t>(r.rate_index);
  p.target_level = static_cast<int8_t>(r.target_level);
  p.noise_floor = static_cast<int8_t>(r.noise_floor);
  p.max_gain = static_cast<int8_t>(r.max_gain);
  p.min_gain = static_cast<int8_t>(r.min_gain);
  p.adjust_speed = static_cast<int8_t>(r.adjust_speed);
  p.improve_snr = static_cast<int8_t>(r.improve_snr);
  p.quiet_atten = static_cast<int8_t>(r.quiet_atten);
  p.speech_level_floor = static_cast<int8_t>(r.speech_level_floor);
  p.use_hpf = static_cast<int8_t>(r.use_hpf);
  p.output_mode = static_cast<int8_t>(r.output_mode);
  p.gain_step_up = static_cast<int16_t>(r.gain_step_up);
  p.gain_step_down = static_cast<int16_t>(r.gain_step_down);
  p.fixed_gain = static_cast<int16_t>(r.fixed_gain);
  p.noise_suppress_switch = static_cast<int16_t>(r.noise_suppress_switch);
  p.confidence_floor = static_cast<int16_t>(r.confidence_floor);
  p.level_smooth = static_cast<int16_t>(r.level_smooth);
  p.suppress_depth = static_cast<int16_t>(r.suppress_depth);
  p.quiet_frame_limit = static_cast<int16_t>(r.quiet_frame_limit);
  return p;
}

using bit_exact::same;

// The lengths come from the reference, so at the lower rate only the part of each array in use is
// compared. The checks do not stop at the first difference: one bad frame reports all its
// mismatched fields, and the caller decides whether to go on.
void same_state(const vocis::agc::State& s, const agc_ref::Control& r, size_t frame) {
  EXPECT_EQ(s.hpf_x1, r.hx1_) << frame;
  EXPECT_EQ(s.hpf_x2, r.hx2_) << frame;
  EXPECT_EQ(s.hpf_y1, r.hy1_) << frame;
  EXPECT_EQ(s.hpf_y2, r.hy2_) << frame;
  same(s.history, r.hist_, r.f_, "history", frame);
  same(s.tail, r.tail_, r.f_, "tail", frame);
  same(s.suppress, r.supp_, r.bands_, "suppress", frame);
  EXPECT_EQ(s.prev_lin_gain, r.prev_gain_) << frame;
  agc_ref::same_tracking(s, r, frame);
}

class AgcBitExact : public ::testing::TestWithParam<Case> {};

TEST_P(AgcBitExact, EveryOutputValueAndTheTrackersEqualThePlainRendering) {
  const Case& c = GetParam();
  const vocis_agc_params lp = to_library(c.p);
  std::vector<unsigned char> mem(VOCIS_AGC_MEM_SIZE);
  void* handle = nullptr;
  ASSERT_EQ(vocis_agc_init(&handle, mem.data(), VOCIS_AGC_MEM_SIZE, &lp), 0);
  // The handle is the State itself, so this reference shows each frame's update without being
  // fetched again.
  const auto& state = *static_cast<const vocis::agc::State*>(handle);
  agc_ref::Control ref(c.p);
  EXPECT_EQ(state.lim_slope, ref.lim_m_);
  EXPECT_EQ(state.lim_offset, ref.lim_b_);

  const int rate = c.p.rate_index ? 16000 : 8000;
  const std::vector<int16_t> in = bit_exact::make_input(rate, 160 + c.p.rate_index);
  const size_t f = static_cast<size_t>(ref.frame_length());
  std::mt19937 rng(161);
  std::vector<int16_t> out16(f);
  std::vector<int32_t> out32(2 * f);
  // Frames count from 1, the number shown in failure messages, and a last partial frame is
  // dropped.
  for (size_t at = 0, frame = 1; at + f <= in.size(); at += f, ++frame) {
    const std::vector<int16_t> x(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + f));
    int mode = VOCIS_AGC_MODE_NORMAL, confidence = 32767, mute = 0;
    if (c.schedule) {
      // Runs of each mode, a wandering confidence and a forced mute now and then.
      const size_t run = frame / 37 % 8;
      // Each run lasts 37 frames and the cycle 296, with mode 1 filling four of the eight runs.
      // Frames 111 to 147 give run 3 and so mode 4. State carries over from run to run, so the
      // switches between modes are compared too.
      mode = run == 3 ? 4 : run == 5 ? 2 : run == 6 ? 0 : run == 7 ? 3 : 1;
      // Two draws per frame from a fixed seed keep the schedule repeatable; adding or reordering a
      // draw changes every later frame.
      confidence = static_cast<int>(rng() % 32768);
      mute = rng() % 23 == 0;
    }
    ASSERT_EQ(vocis_agc_apply(handle, x.data(), nullptr, 0, 0, mode, confidence, mute, c.wide,
                              out16.data(), out32.data()),
              0);
    const std::vector<int32_t> want = ref.frame(x, mode, confidence, mute, c.wide);
    same_state(state, ref, frame);
    // State carries forward, so frames after a mismatch would only repeat it. A limiter constant
    // that differed before the loop also ends the test here, after one frame.
    if (HasFailure()) return;
    for (size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(c.wide ? out32[k] : out16[k], want[k]) << "frame " << frame << " value " << k;
  }
}

// The names become test name suffixes, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    RatesAndParameters, AgcBitExact,
    ::testing::Values(Case{"Defaults8k", defaults(8000), false, false},
                      Case{"Defaults16k", defaults(16000), false, false},
                      Case{"Wide8k", defaults(8000), true, false},
                      Case{"Wide16k", defaults(16000), true, false},
                      Case{"EveryKnob8k", knobs(8000), false, true},
                      Case{"EveryKnob16k", knobs(16000), false, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
