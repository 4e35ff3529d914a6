// The noise reducer's whole frame, sample for sample, against the plain rendering of its steps in
// anr_reference.h, over eight and a half seconds of varied input at both rates and two sets of parameters.
#include <gtest/gtest.h>

#include <vector>

#include "tests/vocis/anr/anr_reducer.h"
#include "tests/vocis/anr/anr_reference.h"
#include "tests/vocis/common/bit_exact.h"

namespace {

// The reference's own operators, against values worked out by hand.
TEST(AnrReference, OperatorsGiveTheQuotedValues) {
  using namespace anr_ref;
  EXPECT_EQ(l_shl(0x40000000, 1), 0x7FFFFFFF);
  EXPECT_EQ(l_shl(-0x40000000, 1), INT32_MIN);
  // A negative count shifts right, and one past the word leaves 0 for a positive value.
  EXPECT_EQ(l_shl(5, -40), 0);
  EXPECT_EQ(log2(1).e, 0);
  EXPECT_EQ(log2(1).f, 0);
  EXPECT_EQ(log2(3).e, 1);
  EXPECT_EQ(log2(3).f, 19167);
  EXPECT_EQ(sqrt_lut(1), 65536);
  // The approximation is pinned, not the true root: sqrt(2) * 65536 is about 92682, yet the
  // expected value is 92688. At 2^30 the scaled root would be 2^31, so it saturates.
  EXPECT_EQ(sqrt_lut(2), 92688);
  EXPECT_EQ(sqrt_lut(100), 655312);
  EXPECT_EQ(sqrt_lut(1 << 30), 0x7FFFFFFF);
  EXPECT_EQ(sqrt_lut(0), 0);
  EXPECT_EQ(sqrt_lut(-5), 0);
  EXPECT_EQ(fn_exp10(-(1 << 26)), 214924113);
  EXPECT_EQ(l_divide_q(16, 24, 15), 21845);
  EXPECT_EQ(l_divide_q(7, 2, 0), 3);
  // Rounding goes towards minus infinity: -3.5 becomes -4, where C++ division would give -3.
  EXPECT_EQ(l_divide_q(7, -2, 0), -4);
  // The exact quotient is 12800000, and the expected result is one below it. A plain 64-bit
  // division in the reference would therefore not match.
  EXPECT_EQ(l_divide_q(100000, 2, 8), 12799999);
  EXPECT_EQ(div_q31(3, 1), 715827882);
  // The standard's table is 32767 log2(1 + k/32), rounded.
  for (int k = 0; k <= 32; ++k) EXPECT_EQ(kLog2[k], std::lround(32767 * std::log2(1 + k / 32.0))) << k;
}

struct Case {
  const char* name;
  int rate;
  anr_ref::Params p;
};

// Both switches are off here, so these runs compare no high-pass history and do not require the
// low-band pull to be reached.
anr_ref::Params knobs(int rate) {
  anr_ref::Params p;
  p.rate_index = rate == 16000;
  p.hpf_switch = 0;
  p.nr_intensity = 12;
  p.low_band_weight = 20000;
  p.vad_noise_level_db = 30;
  p.noise_floor_bias = 1024;
  p.high_band_noise_slope = 24567;
  p.high_band_atten = 40;
  p.music_probe_switch = 0;
  return p;
}

// Only the rate index is set; the other fields keep the initial values that Params gives them.
anr_ref::Params defaults(int rate) {
  anr_ref::Params p;
  p.rate_index = rate == 16000;
  return p;
}

using bit_exact::same;

// The state every step leaves behind: a constant that moves a tracker shows here even when it
// flips no decision within the input.
void same_state(const vocis::anr::state& s, const anr_ref::Reducer& r, size_t frame) {
  const int b = s.bands;
  // With the high pass switched off the count is 0, so its history is left out of the comparison.
  same(s.hp_x, std::array<int32_t, 2>{r.hx1_, r.hx2_}, r.p_.hpf_switch ? 2 : 0, "hp_x", frame);
  same(s.hp_y, std::array<int32_t, 2>{r.hy1_, r.hy2_}, r.p_.hpf_switch ? 2 : 0, "hp_y", frame);
  same(s.prev_frame, r.prev_, r.f_, "prev_frame", frame);
  same(s.tail, r.tail_, r.f_, "tail", frame);
  same(s.band_exp, r.exp_, b, "band_exp", frame);
  same(s.tonal.history, r.history_, 40, "tonal.history", frame);
  same(s.tonal.prev_power, r.tonal_prev_pow_, 64, "tonal.prev_power", frame);
  same(s.tonal.prev_dev, r.tonal_prev_dev_, 64, "tonal.prev_dev", frame);
  same(s.tonal.smoothed, r.tonal_smooth_, 64, "tonal.smoothed", frame);
  // These are EXPECT checks, so one bad frame reports each scalar that differs, not just the
  // first.
  EXPECT_EQ(s.tonal.theta, r.theta_) << frame;
  EXPECT_EQ(s.tonal.run, r.run_tonal_) << frame;
  EXPECT_EQ(s.tonal.hold, r.hold_) << frame;
  EXPECT_EQ(s.tonal.latch, r.latch_) << frame;
  same(s.band_vad.smoothed, r.sm_, b, "band_vad.smoothed", frame);
  same(s.band_vad.minimum, r.mn_, b, "band_vad.minimum", frame);
  same(s.band_vad.sub_minimum, r.mt_, b, "band_vad.sub_minimum", frame);
  same(s.band_vad.p, r.prob_, b, "band_vad.p", frame);
  EXPECT_EQ(s.band_vad.sub_frames, r.sub_frames_) << frame;
  const auto& v = s.frame_vad;
  same(v.noise_profile, r.noise_prof_, 24, "noise_profile", frame);
  same(v.speech_profile, r.speech_prof_, 24, "speech_profile", frame);
  EXPECT_EQ(v.speech_energy, r.es_) << frame;
  EXPECT_EQ(v.noise_energy, r.en_) << frame;
  EXPECT_EQ(v.music_energy, r.em_) << frame;
  EXPECT_EQ(v.music_frames, r.music_frames_) << frame;
  EXPECT_EQ(v.music_hold, r.music_hold_) << frame;
  EXPECT_EQ(v.run, r.run_) << frame;
  EXPECT_EQ(v.stall, r.stall_) << frame;
  EXPECT_EQ(v.band0_fast, r.band0_) << frame;
  EXPECT_EQ(s.low_energy_long, r.e_long_) << frame;
  EXPECT_EQ(s.low_energy_now, r.e_now_) << frame;
  EXPECT_EQ(s.quiet_frames, r.quiet_) << frame;
  same(s.noise, r.noise_, b, "noise", frame);
  same(s.noise_avg, r.avg_, b, "noise_avg", frame);
  same(s.smooth_mag, r.t_, b, "smooth_mag", frame);
  same(s.rule_gain, r.rule_gain_, b, "rule_gain", frame);
  same(s.gain_smooth, r.q_, b, "gain_smooth", frame);
  same(s.out_gain, r.out_gain_, b, "out_gain", frame);
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Case. Failures
// then print the case name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AnrBitExact : public ::testing::TestWithParam<Case> {};

TEST_P(AnrBitExact, EveryOutputSampleAndTheBandStateEqualThePlainRendering) {
  const Case& c = GetParam();
  // The library starts from its own defaults for the rate, then takes these eight fields from the
  // reference's parameters, so both sides run with the same tuning. A field set in knobs() but not
  // copied here would make the two diverge.
  vocis_anr_params lp = anr_test::default_params(c.rate);
  lp.hpf_switch = static_cast<uint8_t>(c.p.hpf_switch);
  lp.nr_intensity = static_cast<int16_t>(c.p.nr_intensity);
  lp.low_band_weight = static_cast<int16_t>(c.p.low_band_weight);
  lp.vad_noise_level_db = static_cast<int16_t>(c.p.vad_noise_level_db);
  lp.noise_floor_bias = static_cast<int16_t>(c.p.noise_floor_bias);
  lp.high_band_noise_slope = static_cast<int16_t>(c.p.high_band_noise_slope);
  lp.high_band_atten = static_cast<int16_t>(c.p.high_band_atten);
  lp.music_probe_switch = static_cast<uint8_t>(c.p.music_probe_switch);
  anr_test::Reducer lib(lp);
  ASSERT_EQ(lib.init_result, 0);
  anr_ref::Reducer ref(c.p);

  const std::vector<int16_t> in = bit_exact::make_input(c.rate, 130 + c.rate / 1000);
  const size_t f = static_cast<size_t>(ref.frame_length());
  std::vector<int16_t> got(f);
  // Frames are numbered from 1, and a remainder shorter than a frame at the end of the input is
  // dropped.
  for (size_t at = 0, frame = 1; at + f <= in.size(); at += f, ++frame) {
    const std::vector<int16_t> x(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + f));
    ASSERT_EQ(vocis_ipc_anr_apply(lib.handle, x.data(), got.data()), 0);
    const std::vector<int16_t> want = ref.frame(x);
    // The state is compared before the samples, so a drifting tracker is reported by name in the
    // first frame where it differs, even if the output still agrees.
    same_state(lib.state(), ref, frame);
    // A failure inside same_state does not leave this test by itself. Without this return each
    // later frame would repeat the same divergence.
    if (HasFailure()) return;
    for (size_t k = 0; k < f; ++k) ASSERT_EQ(got[k], want[k]) << "frame " << frame << " sample " << k;
  }
  // The input reaches the branches whose constants the check is meant to pin.
  const auto& r = ref.reached;
  // These counts come from the reference, whose state and output have matched the library up to
  // here. If the input changes and no longer reaches a branch often enough, the test fails instead
  // of passing without exercising it.
  EXPECT_GT(r.tonal, 100);
  EXPECT_GT(r.peak, 50);
  EXPECT_GT(r.noise, 50);
  EXPECT_GT(r.quiet_skip, 20);
  EXPECT_GT(r.override_ratio, 100);
  EXPECT_GT(r.saturated_ratio, 20);
  // The band-0 branch is required only at 8 kHz.
  if (c.p.rate_index == 0) {
    EXPECT_GT(r.band0, 50);
  }
  if (c.p.music_probe_switch) {
    EXPECT_GT(r.low_band_pull, 100);
  }
}

// The lambda makes the case name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RatesAndParameters, AnrBitExact,
    ::testing::Values(Case{"Defaults8k", 8000, defaults(8000)}, Case{"Defaults16k", 16000, defaults(16000)},
                      Case{"EveryKnob8k", 8000, knobs(8000)}, Case{"EveryKnob16k", 16000, knobs(16000)}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
