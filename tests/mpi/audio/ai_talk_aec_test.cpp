// Echo cancellation in the talk chain on the simulated chip: the speaker plays a far-end signal,
// the microphone hears its echo (a bulk delay and a decaying response) over near-end noise, and
// the input channel's talk chain, with the output channel as its echo reference, takes the echo
// out. A second channel of the same microphone, without enhancement, gives the raw capture; the
// chain's frames must be the echo canceller's module run directly on the raw capture and the
// reference frames the input handed out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qv_ai.h"
#include "qv_ai_vqe.h"
#include "qv_ao.h"
#include "qv_sys.h"
#include "sim/nodes/ai.h"
#include "support/audio_test.h"
#include "tests/vocis/aec/echo_scenario.h"
#include "vocis/aec/vqe_aec.h"

namespace {

using namespace vocis::aec::test;
using Pcm = std::vector<int16_t>;

void register_aec() {
  vqe_module_handle_config cfg{};
  cfg.aec = qv_vqe_aec_get_handle();
  audio_vqe_register_module_handle(&cfg);  // refused without harm when already there
}

Pcm block_of(const qv_audio_frame& f) {
  const auto* p = static_cast<const int16_t*>(f.virt_addr[0]);
  return Pcm(p, p + f.len / 2);
}

// The module's default mode (comfort noise on), or its user mode with the default mode's values
// and comfort noise off.
qv_aec_cfg aec_cfg(bool comfort_noise) {
  if (comfort_noise) return qv_aec_cfg{};
  return qv_aec_cfg{
      1, 0,  1, 0, 0, 20000, 7, 38, 8, 17, {5, 17, 28, 32, 45, 56}, {11, 12, 16, 14, 15, 12, 16},
      5, 10, {}};
}

// The module run on the raw capture against the reference, frame by frame.
Pcm cancel_directly(int rate, const qv_aec_cfg& user, const std::vector<Pcm>& raw,
                    const std::vector<Pcm>& reference) {
  const vqe_module_handle* aec = qv_vqe_aec_get_handle();
  vqe_module_config cfg{0, 0, 0, &user, -1};
  void* instance = nullptr;
  EXPECT_EQ(aec->init(&instance, rate, &cfg), 0);
  Pcm out;
  for (size_t k = 0; k < raw.size(); ++k) {
    Pcm near = raw[k], far = reference[k], got(near.size());
    vqe_module_frame in{
        near.data(), far.data(), nullptr, nullptr, static_cast<int32_t>(2 * near.size()), nullptr};
    vqe_module_frame res{got.data(), nullptr, nullptr, nullptr, 0, nullptr};
    EXPECT_EQ(aec->process(instance, &in, &res), 0);
    out.insert(out.end(), got.begin(), got.end());
  }
  aec->deinit(instance);
  return out;
}

struct ChainCase {
  int rate;
  bool comfort_noise;
  double attenuation_db;  // over seconds 3 .. 8, measured
};

class AiTalkAec : public qvtest::AudioTest, public testing::WithParamInterface<ChainCase> {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    register_aec();
    ASSERT_EQ(qv_mpi_sys_init(), 0);
  }
  void TearDown() override {
    qv_mpi_ai_disable_vqe(0, 0);
    qv_mpi_ai_disable_chn(0, 0);
    qv_mpi_ai_disable_chn(0, 1);
    qv_mpi_ai_disable(0);
    qv_mpi_ao_disable_chn(0, 0);
    qv_mpi_ao_disable(0);
    qv_mpi_sys_exit();
    AudioTest::TearDown();
  }
};

// Speech-like far end through a 4 ms bulk delay and a 20 ms response at -6 dB, near noise 40 dB
// below the echo; speaker and microphone start together at the same rate and frame size.
// Measured on the chip, within what the library reaches alone on this scenario: 48.9 dB at 8 kHz
// and 53.6 dB at 16 kHz without comfort noise; 22.7 and 17.1 dB with it, as the first far burst
// falls into the noise estimator's start-up and leaves its floor above the near noise.
TEST_P(AiTalkAec, TheChainTakesThePlayedSignalsEchoOut) {
  const ChainCase c = GetParam();
  const uint32_t points = static_cast<uint32_t>(c.rate / 100);
  const size_t frames = 800;
  const size_t n = frames * points;
  source().set_buffer(to_pcm(white_noise(n + 4 * points, 10.0, 3)), 1);
  const Pcm far = to_pcm(speech_like(n, c.rate, 3000.0, 11));

  qv_aio_attr a{c.rate, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_MONO, 0, 3, points, 1, 0, 0};
  ASSERT_EQ(qv_mpi_ao_set_pub_attr(0, &a), 0);
  ASSERT_EQ(qv_mpi_ao_enable(0), 0);
  ASSERT_EQ(qv_mpi_ao_enable_chn(0, 0), 0);
  a.chn_cnt = 2;
  ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &a), 0);
  ASSERT_EQ(qv_mpi_ai_enable(0), 0);
  for (int chn : {0, 1}) {
    qv_ai_chn_attr chn_attr{QV_AI_CHN_MODE_CALLER};
    ASSERT_EQ(qv_mpi_ai_set_chn_attr(0, chn, &chn_attr), 0);
    qv_ai_chn_param param{4};
    ASSERT_EQ(qv_mpi_ai_set_chn_param(0, chn, &param), 0);
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, chn), 0);
  }
  qv_ai_talk_vqe_attr attr{};
  attr.open_mask = QV_AI_TALK_VQE_AEC;
  attr.work_sample_rate = c.rate;
  attr.frame_sample = static_cast<int32_t>(points);
  attr.aec_cfg = aec_cfg(c.comfort_noise);
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &attr), 0);
  ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
  sim::AiDriver::EchoPath path;
  path.response = EchoPath::make(c.rate, 4.0, 20.0, -6.0, 5).taps;  // the delay in its taps
  sim::control::driver<sim::AiDriver>("/dev/ai").set_echo_path(0, path);

  std::vector<Pcm> raw, reference;
  Pcm chain;
  for (size_t k = 0; k < frames; ++k) {
    Pcm frame(far.begin() + static_cast<long>(k * points),
              far.begin() + static_cast<long>((k + 1) * points));
    qv_audio_frame out{};
    out.bit_width = QV_AUDIO_BIT_WIDTH_16;
    out.snd_mode = QV_AUDIO_SOUND_MODE_MONO;
    out.virt_addr[0] = frame.data();
    out.len = 2 * points;
    ASSERT_EQ(qv_mpi_ao_send_frame(0, 0, &out, 0), 0) << k;
    advance_ms(10);

    qv_audio_frame f{};
    qv_aec_frame aec{};
    ASSERT_EQ(qv_mpi_ai_get_frame(0, 0, &f, &aec, -1), 0) << k;
    const bool processed = aec.valid == 1;
    if (processed) {
      Pcm got = block_of(f);
      ASSERT_EQ(got.size(), points);
      chain.insert(chain.end(), got.begin(), got.end());
      reference.push_back(block_of(aec.ref_frame));
    }
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, &aec), 0);
    qv_audio_frame r{};
    ASSERT_EQ(qv_mpi_ai_get_frame(0, 1, &r, nullptr, -1), 0) << k;
    if (processed) raw.push_back(block_of(r));
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 1, &r, nullptr), 0);
  }
  ASSERT_GT(raw.size(), frames - 4);
  EXPECT_EQ(chain, cancel_directly(c.rate, attr.aec_cfg, raw, reference));

  Pcm mic;
  for (const Pcm& p : raw) mic.insert(mic.end(), p.begin(), p.end());
  const size_t from = 3 * static_cast<size_t>(c.rate), to = mic.size() - points;
  const double attenuation = db(power(mic, from, to) / power(chain, from, to, points));
  std::printf("%d Hz, comfort noise %d: echo attenuated by %.1f dB\n", c.rate, c.comfort_noise,
              attenuation);
  EXPECT_NEAR(attenuation, c.attenuation_db, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, AiTalkAec,
                         testing::Values(ChainCase{8000, true, 24.8}, ChainCase{16000, true, 18.7},
                                         ChainCase{8000, false, 48.9},
                                         ChainCase{16000, false, 53.6}));

class AiAecNoReference : public AiTalkAec {};

// Echo cancellation running while no reference frame arrives: of every usr_frm_depth + 1 frames
// the first usr_frm_depth are handed out as captured, the next is refused and the count starts
// again.
TEST_F(AiAecNoReference, EveryFrameAfterTheDepthIsRefusedAndTheCountStartsAgain) {
  constexpr uint32_t kDepth = 3;
  source().set_buffer(to_pcm(white_noise(8000, 1000.0, 5)), 1);
  // The far end is an output channel that never plays.
  qv_aio_attr a{8000, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_MONO, 0, 3, 80, 2, 0, 0};
  ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &a), 0);
  ASSERT_EQ(qv_mpi_ai_enable(0), 0);
  for (int chn : {0, 1}) {
    qv_ai_chn_attr chn_attr{QV_AI_CHN_MODE_CALLER};
    ASSERT_EQ(qv_mpi_ai_set_chn_attr(0, chn, &chn_attr), 0);
    qv_ai_chn_param param{kDepth};
    ASSERT_EQ(qv_mpi_ai_set_chn_param(0, chn, &param), 0);
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, chn), 0);
  }
  qv_ai_talk_vqe_attr attr{};
  attr.open_mask = QV_AI_TALK_VQE_AEC;
  attr.work_sample_rate = 8000;
  attr.frame_sample = 80;
  ASSERT_EQ(qv_mpi_ai_set_talk_vqe_attr(0, 0, 0, 0, &attr), 0);
  ASSERT_EQ(qv_mpi_ai_enable_vqe(0, 0), 0);
  for (uint32_t k = 0; k < 3 * (kDepth + 1); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    advance_ms(10);
    qv_audio_frame f{}, r{};
    qv_aec_frame aec{};
    const qv_err_code ret = qv_mpi_ai_get_frame(0, 0, &f, &aec, -1);
    ASSERT_EQ(qv_mpi_ai_get_frame(0, 1, &r, nullptr, -1), 0);
    if (k % (kDepth + 1) == kDepth) {
      EXPECT_EQ(ret, static_cast<qv_err_code>(0xA015800Du));
    } else {
      ASSERT_EQ(ret, 0);
      EXPECT_EQ(aec.valid, 0);
      EXPECT_EQ(block_of(f), block_of(r)) << "handed out as captured";
      ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, &aec), 0);
    }
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 1, &r, nullptr), 0);
  }
}

}  // namespace
