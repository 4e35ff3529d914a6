// A record-mode capture chain at 48 kHz with two microphones on the simulated chip: the audio
// input device captures stereo PCM, the chain's "record" module runs every stage on it, and the
// application's gain callback turns the simulated microphone's analog gain as the steering
// decides, closing the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio_vqe.h"
#include "qv_ai.h"
#include "qv_sys.h"
#include "support/audio_test.h"
#include "vocis/record/src_lib/inc/vocis_record.h"
#include "vocis/record/vqe_record.h"

namespace {

constexpr int32_t kFrame = 480;  // 10 ms at 48 kHz, the record chain's inner frame
constexpr int32_t kStartGainDb = 20;

std::vector<int32_t> g_gains;

// The application's side: the callback sets the microphone's analog gain.
void set_microphone_gain(int32_t gain_db) {
  g_gains.push_back(gain_db);
  sim::control::audio_source(0).set_analog_gain_db(gain_db - kStartGainDb);
}

upvqe_config record_chain() {
  upvqe_config c{};
  c.in_sample_rate = c.work_sample_rate = c.out_sample_rate = 48000;
  c.frame_sample = kFrame;
  c.in_chn = c.out_chn = 2;
  c.vqe_type = UPVQE_TYPE_RECORD;
  c.hpf_open = c.rnr_open = c.agc_open = c.eq_open = c.hdr_open = c.drc_open = 1;
  c.hdr_cfg = {1, 0, 30, kStartGainDb, 2, set_microphone_gain};
  return c;
}

class RecordChainTest : public qvtest::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    vqe_module_handle_config cfg{};
    cfg.record = qv_vqe_record_get_handle();
    ASSERT_EQ(audio_vqe_register_module_handle(&cfg), 0);
    ASSERT_EQ(qv_mpi_sys_init(), 0);
    const qv_aio_attr attr{
        48000, QV_AUDIO_BIT_WIDTH_16, 0, QV_AUDIO_SOUND_MODE_STEREO, 0, 3, kFrame, 2, 0, 0};
    ASSERT_EQ(qv_mpi_ai_set_pub_attr(0, &attr), 0);
    ASSERT_EQ(qv_mpi_ai_enable(0), 0);
    qv_ai_chn_param param{4};
    ASSERT_EQ(qv_mpi_ai_set_chn_param(0, 0, &param), 0);
    ASSERT_EQ(qv_mpi_ai_enable_chn(0, 0), 0);
  }
  void TearDown() override {
    qv_mpi_ai_disable_chn(0, 0);
    qv_mpi_ai_disable(0);
    qv_mpi_sys_exit();
    source().reset();
    AudioTest::TearDown();
  }
  // One captured 10 ms frame of both microphones.
  static void capture(std::vector<int16_t>& left, std::vector<int16_t>& right) {
    advance_ms(10);
    qv_audio_frame f{};
    ASSERT_EQ(qv_mpi_ai_get_frame(0, 0, &f, nullptr, -1), 0);
    ASSERT_EQ(f.len, 2u * kFrame);
    const auto* l = static_cast<const int16_t*>(f.virt_addr[0]);
    const auto* r = static_cast<const int16_t*>(f.virt_addr[1]);
    left.assign(l, l + kFrame);
    right.assign(r, r + kFrame);
    ASSERT_EQ(qv_mpi_ai_release_frame(0, 0, &f, nullptr), 0);
  }
};

TEST_F(RecordChainTest, EveryStageRunsAndTheGainCallbackSteersTheMicrophone) {
  g_gains.clear();
  // Both microphones near full scale: the steering must turn the gain down until they are not.
  source().set_tone(440, 1000, 31000);
  void* chain = nullptr;
  upvqe_config cfg = record_chain();
  ASSERT_EQ(audio_upvqe_create(&chain, &cfg), 0);
  // The same library with the same settings, run directly on the captured frames.
  vqe_record_cfg rec{1,           1,           1,          1,           1,
                     1,           2,           2,          cfg.hdr_cfg, cfg.hpf_cfg,
                     cfg.rnr_cfg, cfg.agc_cfg, cfg.eq_cfg, cfg.drc_cfg};
  vocis_record_params p = vocis::record::default_params();
  vocis::record::patch_params(p, rec, VOCIS_RECORD_RATE_48K);
  std::vector<uint64_t> mem(VOCIS_RECORD_STATE_BYTES / 8);
  void* lib = nullptr;
  ASSERT_EQ(vocis_record_init(&lib, mem.data(), VOCIS_RECORD_STATE_BYTES, &p), 0);
  std::vector<uint8_t> work(4096);
  std::vector<int16_t> left, right, out(kFrame), out_r(kFrame), e0(kFrame), e1(kFrame);
  std::vector<int16_t> last_peaks;
  int differs = 0;
  for (int k = 0; k < 600; ++k) {
    capture(left, right);
    upvqe_io_frame in{kFrame, left.data(), right.data()};
    ASSERT_EQ(audio_upvqe_write_frame(chain, &in), 0);
    upvqe_io_frame got{kFrame, out.data(), out_r.data()};
    ASSERT_EQ(audio_upvqe_read_frame(chain, &got, 0), 0);
    vocis_record_input lin{left.data(), nullptr, nullptr, right.data(), work.data()};
    vocis_record_output lout{{e0.data(), e1.data(), nullptr}, nullptr, 0, 0};
    ASSERT_EQ(vocis_record_apply(lib, &lin, &lout), 0);
    ASSERT_EQ(out, e0) << "frame " << k;
    ASSERT_EQ(out_r, e1) << "frame " << k;
    differs += out != left;
    int peak = 0;
    for (int16_t v : left) peak = std::max(peak, std::abs(int{v}));
    last_peaks.push_back(static_cast<int16_t>(peak));
  }
  audio_upvqe_destroy(chain);
  // Each report is one 2 dB step down from the one before, starting from the initial gain.
  ASSERT_GE(g_gains.size(), 2u);
  int32_t expect = kStartGainDb;
  for (const int32_t g : g_gains) EXPECT_EQ(g, expect -= 2);
  EXPECT_DOUBLE_EQ(source().analog_gain_db(), g_gains.back() - kStartGainDb);
  // The microphones came down out of the clipping zone and stayed there.
  EXPECT_LT(*std::max_element(last_peaks.end() - 100, last_peaks.end()), 29205);
  EXPECT_GT(differs, 500);  // the stages shaped the signal
  std::printf("gain reports: %zu, from %d to %d dB; last peak %d\n", g_gains.size(), kStartGainDb,
              g_gains.back(), last_peaks.back());
}

}  // namespace
