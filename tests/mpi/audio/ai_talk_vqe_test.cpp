// Talk enhancement on the simulated chip: the simulated microphone's signal through an input
// channel's talk chain, read back frame by frame with qv_mpi_ai_get_frame, against the algorithm
// libraries run directly on the same samples. The device runs at the work rate with frames of one
// inner frame, so the chain hands every frame over unchanged and the results must be exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "audio/vqe/chain_support.h"
#include "qv_ai.h"
#include "qv_ai_vqe.h"
#include "qv_sys.h"
#include "qv_vqe_hpf.h"
#include "support/audio_test.h"
#include "vocis/agc/agc_signals.h"
#include "vocis/agc/vqe_agc.h"
#include "vocis/anr/anr_reducer.h"
#include "vocis/anr/anr_signals.h"
#include "vocis/anr/vqe_anr.h"
#include "vocis/eq/src_lib/inc/vocis_eq_fir.h"
#include "vocis/eq/vqe_eq.h"
#include "vocis/hpf/hpf_reference.h"

namespace {

constexpr int kRate = 16000;
constexpr uint32_t kPoints = 160;  // 10 ms: one inner frame of the talk chain
constexpr uint64_t kFrameUs = 10000;
constexpr qv_err_code kNotPermitted = static_cast<qv_err_code>(0xA015800Du);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0158018u);
constexpr qv_err_code kChainHeldBack = static_cast<qv_err_code>(0xA0158041u);
constexpr int kHpf120 = 1;  // the 120 Hz row, the talk preset's cut-off

// One record per module: other fixtures of this process may have registered some already, and
// a second registration of a module is refused without touching the others.
void register_talk_modules() {
  using Field = const vqe_module_handle* vqe_module_handle_config::*;
  const std::pair<Field, const vqe_module_handle*> modules[] = {
      {&vqe_module_handle_config::hpf, qv_vqe_hpf_get_handle()},
      {&vqe_module_handle_config::anr, qv_vqe_anr_get_handle()},
      {&vqe_module_handle_config::agc, qv_vqe_agc_get_handle()},
      {&vqe_module_handle_config::eq, qv_vqe_eq_get_handle()}};
  for (const auto& [field, handle] : modules) {
    vqe_module_handle_config cfg{};
    cfg.*field = handle;
    audio_vqe_register_module_handle(&cfg);
  }
}

qv_ai_talk_vqe_attr talk(uint32_t mask, int32_t rate = kRate) {
  qv_ai_talk_vqe_attr a{};
  a.open_mask = mask;
  a.work_sample_rate = rate;
  a.frame_sample = rate / 100;
  return a;
}

class AiTalkVqe : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    register_talk_modules();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    qv_mpi_ai_disable_chn(0, 0);
    qv_mpi_ai_disable(0);
    qv_mpi_sys_exit();
    AudioTest::TearDown();
  }

  // Device 0 mono hearing mic in 10 ms frames; channel 0 with the talk attributes enabled,
  // processing frames on the caller's thread unless another mode is asked for.
  static void start(std::vector<int16_t> mic, const qv_ai_talk_vqe_attr& attr, int32_t rate = kRate,
                    int32_t mode = QV_AI_CHN_MODE_CALLER) {
    source().set_buffer(std::move(mic), 1);
    const auto points = static_cast<uint32_t>(rate / 100);
    qv_aio_attr a{rate, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_MONO, 0, 3, points, 1, 0, 0};
    ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &a), 0);
    ASSERT_EQ(qv_mpi_ai_enable(0), 0);
    qv_ai_chn_attr chn_attr{mode};
    ASSERT_EQ(qv_mpi_ai_set_chn_attr(0, 0, &chn_attr), 0);
    qv_ai_chn_param param{4};
    ASSERT_EQ(qv_mpi_ai_set_chn_param(0, 0, &param), 0);
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, 0), 0);
    ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, -1, -1, &attr), 0);
    ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
  }

  // What the channel delivers over the next frames, one frame per capture period.
  static std::vector<int16_t> capture(size_t frames, uint32_t points = kPoints) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < frames; ++i) {
      sim::control::advance_us(kFrameUs);
      qv_audio_frame f{};
      EXPECT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, -1), 0) << "frame " << i;
      if (::testing::Test::HasFailure()) return out;
      EXPECT_EQ(f.len, 2 * points);
      const auto* s = static_cast<const int16_t*>(f.virt_addr[0]);
      out.insert(out.end(), s, s + f.len / 2);
      EXPECT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
    }
    return out;
  }
  // The same where the chain may hold a frame back (its resamplers' latency): such a period
  // delivers nothing.
  static std::vector<int16_t> capture_resampled(size_t frames) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < frames; ++i) {
      sim::control::advance_us(kFrameUs);
      qv_audio_frame f{};
      const qv_err_code ret = qv_mpi_ai_get_frame(0, 0, &f, nullptr, 0);
      if (ret == kChainHeldBack) continue;
      EXPECT_EQ(ret, 0) << "frame " << i;
      if (ret != 0) return out;
      const auto* s = static_cast<const int16_t*>(f.virt_addr[0]);
      out.insert(out.end(), s, s + f.len / 2);
      EXPECT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
    }
    return out;
  }
};

TEST_F(AiTalkVqe, HighPassFilterCutsHumAndPassesTheSpeechBand) {
  qv_ai_talk_vqe_attr attr = talk(QV_AI_TALK_VQE_HPF);  // preset: 120 Hz
  const std::vector<int16_t> mic = hpftest::hum_and_speech_band(2 * kRate, kRate);
  start(mic, attr);
  const std::vector<int16_t> got = capture(mic.size() / kPoints);
  ASSERT_EQ(got.size(), mic.size());

  EXPECT_EQ(got, hpftest::talk_preset(16000, mic));
  const std::vector<double> ref = hpftest::filter_in_double(g_vocis_hpf_coef_a_16k[kHpf120],
                                                            g_vocis_hpf_coef_b_16k[kHpf120], mic);
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - ref[i]));
  EXPECT_LE(worst, 1.0);  // measured 0.50: the rounding of the 16-bit output

  const size_t settled = kRate;  // the second second
  const double hum_db = 20 * std::log10(hpftest::amplitude(got, 50, kRate, settled) / 8000);
  const double band_db = 20 * std::log10(hpftest::amplitude(got, 1000, kRate, settled) / 8000);
  std::printf("hum %.2f dB (design %.2f), 1 kHz %.3f dB, worst %.2f LSB\n", hum_db,
              hpftest::butterworth_gain_db(120, kRate, 50), band_db, worst);
  EXPECT_NEAR(hum_db, hpftest::butterworth_gain_db(120, kRate, 50), 0.1);
  EXPECT_NEAR(band_db, hpftest::butterworth_gain_db(120, kRate, 1000), 0.1);
  qv_ai_talk_vqe_attr kept{};
  ASSERT_EQ(qv_mpi_ai_get_talk_vqe_attr(0, 0, &kept), 0);
  EXPECT_EQ(kept.hpf_cfg.hpf_freq, 120);
}

// The configuration reaches the channels only while the system is up: after exit it answers
// "not ready", and a new system starts without any configuration.
TEST_F(AiTalkVqe, ConfigurationIsReadyOnlyWhileTheSystemIs) {
  start(hpftest::hum_and_speech_band(kRate, kRate), talk(QV_AI_TALK_VQE_HPF));
  qv_ai_talk_vqe_attr got{};
  ASSERT_EQ(qv_mpi_ai_get_talk_vqe_attr(0, 0, &got), 0);
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  EXPECT_EQ(qv_mpi_ai_get_talk_vqe_attr(0, 0, &got), kNotReady);
  EXPECT_EQ(qv_mpi_ai_enable_vqe(0, 0), kNotReady);
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  EXPECT_EQ(qv_mpi_ai_get_talk_vqe_attr(0, 0, &got), kNotPermitted);
}

// A 48 kHz device with the chain working at 16 kHz: the chain's push and pull front ends hand on
// exactly what the resampler gives when run over the whole signal in one piece, so the result is
// still exact, only shorter by what the resamplers hold.
TEST_F(AiTalkVqe, AcrossResamplingTheFilterStillMatchesTheOnePieceConversion) {
  const std::vector<int16_t> mic = hpftest::hum_and_speech_band(2 * 48000, 48000);
  start(mic, talk(QV_AI_TALK_VQE_HPF), 48000);
  const std::vector<int16_t> got = capture_resampled(mic.size() / 480);
  const std::vector<int16_t> want = vqetest::convert(
      16000, 48000, hpftest::talk_preset(16000, vqetest::convert(48000, 16000, mic)));
  ASSERT_GT(got.size(), mic.size() - 960);
  ASSERT_LE(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  const double hum_db = 20 * std::log10(hpftest::amplitude(got, 50, 48000, 48000) / 8000);
  EXPECT_NEAR(hum_db, hpftest::butterworth_gain_db(120, kRate, 50), 0.2);
}

// The noise reducer behind the high-pass filter, in a user setting (intensity 15, no music
// protection), on speech-like bursts in white noise at 5 dB SNR, at both talk rates.
TEST_F(AiTalkVqe, NoiseReducerRunsBehindTheHighPassFilterFrameByFrame) {
  using namespace anr_test;
  struct Case {
    int rate;
    double seg_gain, pause_drop;  // at least, from the fourth second on
  };
  // Measured: 4.81 and 11.7 dB at 8 kHz, 6.67 and 12.4 dB at 16 kHz.
  for (const Case& c : {Case{8000, 4.5, 11.0}, Case{16000, 6.0, 11.5}}) {
    SCOPED_TRACE(c.rate);
    qv_ai_talk_vqe_attr attr = talk(QV_AI_TALK_VQE_HPF | QV_AI_TALK_VQE_ANR, c.rate);
    attr.anr_cfg = {1, 15, 40, 0, {}};
    const auto speech = harmonic_bursts(c.rate, 6);
    const std::vector<int16_t> mic = to_pcm(mix(speech, white_noise(speech.size(), 27), c.rate, 5));
    start(mic, attr, c.rate);
    const auto points = static_cast<uint32_t>(c.rate / 100);
    const std::vector<int16_t> got = capture(mic.size() / points, points);
    ASSERT_EQ(got.size(), mic.size());

    Reducer direct(c.rate, 15, 0);
    ASSERT_EQ(direct.init_result, 0);
    EXPECT_EQ(got, direct.run(hpftest::talk_preset(c.rate, mic)));
    EXPECT_EQ(direct.last, 0);

    // Measured against the filtered clean and noisy signals through the reducer's linear path
    // (intensity 0: its own high-pass, bins 0 to 2 removed and the one-frame delay, every gain
    // at one).
    auto linear = [&](const std::vector<int16_t>& x) {
      Reducer r(c.rate, 0, 0);
      return to_double(r.run(hpftest::talk_preset(c.rate, x)));
    };
    const auto clean = linear(to_pcm(speech));
    const auto noisy = linear(mic);
    const auto out = to_double(got);
    const size_t from = 3 * static_cast<size_t>(c.rate);
    const double seg_gain =
        segmental_snr(clean, out, c.rate, from) - segmental_snr(clean, noisy, c.rate, from);
    const double pause_drop =
        db(power(tail(noisy, from), c.rate, pause) / power(tail(out, from), c.rate, pause));
    std::printf("%d Hz: segmental SNR gain %.2f dB, noise in the pauses down %.1f dB\n", c.rate,
                seg_gain, pause_drop);
    EXPECT_GT(seg_gain, c.seg_gain);
    EXPECT_GT(pause_drop, c.pause_drop);
    qv_mpi_ai_disable_chn(0, 0);
    qv_mpi_ai_disable(0);
  }
}

// A user setting of the gain control and an equaliser curve for the talk chain.
void set_agc_and_eq(qv_ai_talk_vqe_attr& attr) {
  attr.agc_cfg.usr_mode = 1;
  attr.agc_cfg.target_level = -6;
  attr.agc_cfg.noise_floor = -50;
  attr.agc_cfg.max_gain = 20;
  attr.agc_cfg.adjust_speed = 5;
  const int8_t gains[QV_VQE_EQ_BAND_NUM] = {0, 2, 4, 6, 4, 2, 0, -3, -6, -3};
  std::copy(std::begin(gains), std::end(gains), attr.eq_cfg.gain_db);
}

// The gain control library with the user's values of a qv_agc_cfg, giving its wide output.
std::vector<int32_t> agc_library_wide(const qv_agc_cfg& user, const std::vector<int16_t>& x) {
  vocis_agc_params p = agc_test::params_at(kRate);
  p.target_level = user.target_level;
  p.noise_floor = user.noise_floor;
  p.max_gain = user.max_gain;
  p.adjust_speed = user.adjust_speed;
  p.improve_snr = user.improve_snr;
  p.use_hpf = user.use_hpf;
  p.output_mode = user.output_mode;
  p.noise_suppress_switch = user.noise_suppress_switch;
  p.suppress_depth = static_cast<int16_t>(user.noise_suppress_switch != 0 ? 921 : 716);
  agc_test::Agc agc(p);
  EXPECT_EQ(agc.status(), 0);
  return agc.run_wide(x);
}

// The equaliser library on wide input, 16-bit output, with the user's ten gains spread over
// its bands as the module spreads them.
std::vector<int16_t> eq_library(const qv_eq_cfg& user, const std::vector<int32_t>& wide) {
  vocis_eq_fir_params p = g_vocis_eq_fir_params;
  p.rate_index = 1;
  vqe_eq_map_gains(user, 1, p);
  std::vector<uint8_t> mem(VOCIS_EQ_FIR_MEM_SIZE_16K), scratch(VOCIS_EQ_FIR_SCRATCH_SIZE);
  void* eq = nullptr;
  EXPECT_EQ(vocis_eq_fir_init(&eq, mem.data(), VOCIS_EQ_FIR_MEM_SIZE_16K, &p), 0);
  std::vector<int16_t> out(wide.size() / 2);
  for (size_t k = 0; k < out.size() / kPoints; ++k) {
    EXPECT_EQ(vocis_eq_fir_apply(eq, wide.data() + 2 * kPoints * k, 0, out.data() + kPoints * k,
                                 nullptr, 1, scratch.data()),
              0);
  }
  return out;
}

// The gain control hands its wide output to the equaliser; the chain's result must be the two
// libraries run in a row on the same samples.
TEST_F(AiTalkVqe, GainControlHandsItsWideOutputToTheEqualiser) {
  qv_ai_talk_vqe_attr attr = talk(QV_AI_TALK_VQE_AGC | QV_AI_TALK_VQE_EQ);
  set_agc_and_eq(attr);
  const std::vector<int16_t> mic = agc_test::speech_bursts(kRate, 4, -30, -65, 31);
  start(mic, attr);
  const std::vector<int16_t> got = capture(mic.size() / kPoints);
  ASSERT_EQ(got.size(), mic.size());
  EXPECT_EQ(got, eq_library(attr.eq_cfg, agc_library_wide(attr.agc_cfg, mic)));

  // The quiet bursts were brought up towards the target.
  const size_t from = 2 * kRate;
  const double in_peak = agc_test::peak_dbfs(mic, from, mic.size());
  const double out_peak = agc_test::peak_dbfs(got, from, got.size());
  std::printf("burst peak %.1f dBFS in, %.1f dBFS out\n", in_peak, out_peak);
  EXPECT_GT(out_peak - in_peak, 20.0);  // measured -29.7 -> -7.7 dBFS
}

// Every talk module but the echo canceller, in the channel's own frame thread: filter, noise
// reducer, gain control and equaliser equal the four libraries run in a row.
TEST_F(AiTalkVqe, WholeTalkChainInTheFrameThreadEqualsTheLibrariesInARow) {
  qv_ai_talk_vqe_attr attr =
      talk(QV_AI_TALK_VQE_HPF | QV_AI_TALK_VQE_ANR | QV_AI_TALK_VQE_AGC | QV_AI_TALK_VQE_EQ);
  attr.anr_cfg = {1, 15, 40, 0, {}};
  set_agc_and_eq(attr);
  const std::vector<int16_t> mic = agc_test::speech_bursts(kRate, 3, -30, -50, 37);
  start(mic, attr, kRate, QV_AI_CHN_MODE_THREAD);
  const std::vector<int16_t> got = capture(mic.size() / kPoints);
  ASSERT_EQ(got.size(), mic.size());

  anr_test::Reducer anr(kRate, 15, 0);
  ASSERT_EQ(anr.init_result, 0);
  const std::vector<int16_t> reduced = anr.run(hpftest::talk_preset(kRate, mic));
  EXPECT_EQ(got, eq_library(attr.eq_cfg, agc_library_wide(attr.agc_cfg, reduced)));
}

}  // namespace
