// The noise reducer's whole frame, sample for sample, against the plain rendering of its steps in
// anr_reference.h, over seven seconds of varied input at both rates and two sets of parameters.
#include <gtest/gtest.h>

#include <vector>

#include "tests/vocis/anr/anr_reducer.h"
#include "tests/vocis/anr/anr_reference.h"
#include "tests/vocis/common/varied_input.h"

namespace {

// The reference's own operators, against the values the description quotes for them.
TEST(AnrReference, OperatorsGiveTheQuotedValues) {
  using namespace anr_ref;
  EXPECT_EQ(l_shl(0x40000000, 1), 0x7FFFFFFF);
  EXPECT_EQ(l_shl(-0x40000000, 1), INT32_MIN);
  EXPECT_EQ(l_shl(5, -40), 0);
  EXPECT_EQ(log2(1).e, 0);
  EXPECT_EQ(log2(1).f, 0);
  EXPECT_EQ(log2(3).e, 1);
  EXPECT_EQ(log2(3).f, 19167);
  EXPECT_EQ(sqrt_lut(1), 65536);
  EXPECT_EQ(sqrt_lut(2), 92688);
  EXPECT_EQ(sqrt_lut(100), 655312);
  EXPECT_EQ(sqrt_lut(1 << 30), 0x7FFFFFFF);
  EXPECT_EQ(sqrt_lut(0), 0);
  EXPECT_EQ(sqrt_lut(-5), 0);
  EXPECT_EQ(fn_exp10(-(1 << 26)), 214924113);
  EXPECT_EQ(l_divide_q(16, 24, 15), 21845);
  EXPECT_EQ(l_divide_q(7, 2, 0), 3);
  EXPECT_EQ(l_divide_q(7, -2, 0), -4);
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

anr_ref::Params defaults(int rate) {
  anr_ref::Params p;
  p.rate_index = rate == 16000;
  return p;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AnrBitExact : public ::testing::TestWithParam<Case> {};

TEST_P(AnrBitExact, EveryOutputSampleAndTheBandStateEqualThePlainRendering) {
  const Case& c = GetParam();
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

  const std::vector<int16_t> in = varied_input::make(c.rate, 130 + c.rate / 1000);
  const size_t f = static_cast<size_t>(ref.frame_length());
  std::vector<int16_t> got(f);
  for (size_t at = 0, frame = 1; at + f <= in.size(); at += f, ++frame) {
    const std::vector<int16_t> x(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + f));
    ASSERT_EQ(vocis_ipc_anr_apply(lib.handle, x.data(), got.data()), 0);
    const std::vector<int16_t> want = ref.frame(x);
    const vocis::anr::state& s = lib.state();
    for (int i = 0; i < s.bands; ++i) {
      EXPECT_EQ(s.noise[i], ref.noise()[i]) << "frame " << frame << " band " << i;
      EXPECT_EQ(s.rule_gain[i], ref.rule_gain()[i]) << "frame " << frame << " band " << i;
      EXPECT_EQ(s.gain_smooth[i], ref.gain_smooth()[i]) << "frame " << frame << " band " << i;
      EXPECT_EQ(s.out_gain[i], ref.out_gain()[i]) << "frame " << frame << " band " << i;
    }
    EXPECT_EQ(s.tonal.theta, ref.theta()) << "frame " << frame;
    EXPECT_EQ(s.frame_vad.run, ref.noise_run()) << "frame " << frame;
    for (size_t k = 0; k < f; ++k) ASSERT_EQ(got[k], want[k]) << "frame " << frame << " sample " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndParameters, AnrBitExact,
    ::testing::Values(Case{"Defaults8k", 8000, defaults(8000)}, Case{"Defaults16k", 16000, defaults(16000)},
                      Case{"EveryKnob8k", 8000, knobs(8000)}, Case{"EveryKnob16k", 16000, knobs(16000)}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
