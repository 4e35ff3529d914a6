// The echo canceller bit for bit against a plain rendering of its frame and block steps
// (aec_reference.cpp): every output sample and, per frame, the suppressor's key state, over
// seconds of varied input at both rates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/vocis/aec/aec_reference.h"
#include "tests/vocis/aec/echo_scenario.h"
#include "vocis/aec/src_lib/inc/vocis_aec.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"

namespace {

using namespace vocis::aec::test;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct Input {
  std::vector<int16_t> near, far;
};

std::vector<double> tones(size_t n, int rate, double f1, double f2, double level) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = level * (std::sin(2 * M_PI * f1 * i / rate) + 0.5 * std::sin(2 * M_PI * f2 * i / rate));
  return v;
}

// Far silence while the near end rises from a whisper to loud speech (the level detector's
// thresholds, the comfort noise's onset, the pass-through after a long far silence); then far
// speech with its echo, double talk, tones, a full-scale square that clips the microphone,
// digital silence on both sides, and speech again after the jump.
Input varied(int rate, uint32_t seed) {
  const auto sec = [rate](double s) { return static_cast<size_t>(s * rate); };
  const size_t quiet = sec(3.9), total = sec(6.6);
  std::vector<double> far(total, 0.0), near_end(total, 0.0);
  const auto talk = speech_like(total, rate, 1.0, seed);
  const auto noise = white_noise(total, 20.0, seed + 1);
  for (size_t i = 0; i < quiet; ++i)
    near_end[i] = talk[i] * 8.0 * std::pow(600.0, double(i) / quiet) + noise[i];
  const auto far_talk = speech_like(total, rate, 2500.0, seed + 2);
  const auto tone = tones(total, rate, 440.0, 1250.0, 9000.0);
  const auto segment = [&](double from, double to) { return std::pair{sec(from), sec(to)}; };
  for (auto [a, b] = segment(3.9, 5.2); a < b; ++a) far[a] = far_talk[a];
  for (auto [a, b] = segment(5.2, 5.6); a < b; ++a) far[a] = tone[a];
  for (auto [a, b] = segment(5.6, 6.0); a < b; ++a) far[a] = (a / (rate / 200)) % 2 ? 32767 : -32768;
  for (auto [a, b] = segment(6.3, 6.6); a < b; ++a) far[a] = far_talk[a];
  const auto echo = EchoPath::make(rate, 4.0, 20.0, -2.0, seed + 3).apply(far);
  const auto near_talk = speech_like(total, rate, 2000.0, seed + 4);
  for (size_t i = quiet; i < total; ++i) near_end[i] = echo[i] * (far[i] == 0 ? 1.0 : 2.0) + noise[i];
  for (auto [a, b] = segment(4.6, 5.2); a < b; ++a) near_end[a] += near_talk[a];
  for (auto [a, b] = segment(6.0, 6.3); a < b; ++a) near_end[a] = 0.0;
  return {to_pcm(near_end), to_pcm(far)};
}

struct RateCase {
  uint8_t rate_index;
  uint8_t post_process;
  uint8_t first_partition;
};

class AecBitExact : public ::testing::TestWithParam<RateCase> {};

TEST_P(AecBitExact, EveryOutputSampleAndTheSuppressorStateMatchThePlainRendering) {
  const RateCase c = GetParam();
  vocis_aec_params p = g_vocis_aec_params;
  p.rate_index = c.rate_index;
  p.post_process_switch = c.post_process;
  p.first_partition = c.first_partition;
  if (c.rate_index == 0) p.echo_band_high2 = 60;
  const int rate = c.rate_index == 0 ? 8000 : 16000;
  const Input in = varied(rate, 11 + c.rate_index + 4 * c.post_process);

  std::unique_ptr<void, FreeDeleter> mem(std::aligned_alloc(8, VOCIS_AEC_STATE_SIZE + 8));
  void* handle = nullptr;
  ASSERT_EQ(vocis_aec_init(&handle, mem.get(), VOCIS_AEC_STATE_SIZE, &p), 0);
  const vocis::aec::SubState& s = *vocis::aec::sub_state(handle);
  vocis::aec::reference::Canceller ref(p);
  const int frame = ref.frame();

  std::vector<int16_t> got(frame), want(frame);
  int64_t loud = 0;
  for (size_t at = 0; at + frame <= in.near.size(); at += frame) {
    ASSERT_EQ(vocis_aec_apply(handle, &in.near[at], &in.far[at], got.data()), 0);
    ref.apply(&in.near[at], &in.far[at], want.data());
    const size_t f = at / frame;
    for (int k = 0; k < frame; ++k) {
      ASSERT_EQ(got[k], want[k]) << "frame " << f << " sample " << k;
      loud += std::abs(got[k]) > 1000;
    }
    ASSERT_EQ(s.delay_index, ref.delay_index()) << "frame " << f;
    ASSERT_EQ(s.over_drive, ref.over_drive()) << "frame " << f;
    ASSERT_EQ(s.over_drive_smoothed, ref.over_drive_smoothed()) << "frame " << f;
    ASSERT_EQ(s.echo_state, ref.echo_state()) << "frame " << f;
    ASSERT_EQ(s.diverge_state, ref.diverge_state()) << "frame " << f;
    ASSERT_EQ(s.near_vad_flag, ref.near_vad_flag()) << "frame " << f;
    ASSERT_EQ(s.far_vad_flag, ref.far_vad_flag()) << "frame " << f;
    for (int k = 0; k <= ref.block(); ++k) {
      ASSERT_EQ(s.erl_bound_gain[k], ref.erl_bound_gain(k)) << "frame " << f << " bin " << k;
      ASSERT_EQ(s.noise_floor[k], ref.noise_floor(k).m) << "frame " << f << " bin " << k;
      ASSERT_EQ(s.q_noise_floor[k], ref.noise_floor(k).q) << "frame " << f << " bin " << k;
    }
    for (int row = 0; row < 12; ++row)
      for (int w = 0; w < 2 * (ref.block() + 1); ++w)
        ASSERT_EQ(s.filter[row][w], ref.filter(row, w))
            << "frame " << f << " row " << row << " word " << w;
  }
  // The input is not trivial: a good share of the output is loud, and the bound by the
  // microphone frame both holds and acts.
  EXPECT_GT(loud, static_cast<int64_t>(in.near.size() / 20));
  EXPECT_GT(ref.bounded_frames(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, AecBitExact,
                         ::testing::Values(RateCase{0, 0, 0}, RateCase{1, 0, 0}, RateCase{0, 1, 0},
                                           RateCase{1, 1, 1}),
                         [](const auto& info) {
                           const RateCase& c = info.param;
                           return std::string(c.rate_index == 0 ? "At8k" : "At16k") +
                                  "PostProcess" + std::to_string(c.post_process) + "First" +
                                  std::to_string(c.first_partition);
                         });

}  // namespace
