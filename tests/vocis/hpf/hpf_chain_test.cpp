// The filter as the chains run it: registered as "hpf", reached through the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio_vqe.h"
#include "qv_resample.h"
#include "qv_vqe_hpf.h"

namespace {

// The registration result sits in a function-local static, so the handles are registered on the
// first call only. Later tests just check the stored result again, whichever test runs first.
void register_once() {
  static const bool done = [] {
    vqe_module_handle_config cfg{};
    cfg.hpf = qv_vqe_hpf_get_handle();
    cfg.res = qv_vqe_resample_get_handle();
    return audio_vqe_register_module_handle(&cfg) == 0;
  }();
  ASSERT_TRUE(done);
}

std::vector<int16_t> tone(double f, size_t n) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(
        std::lround(16000 * std::sin(2 * std::numbers::pi * f * double(i) / 16000)));
  }
  return x;
}

// The level has no full-scale reference, so only the difference of two results is meaningful. The
// caller must keep from below y.size(), because the mean divides by the remaining count.
double rms_db(const std::vector<int16_t>& y, size_t from) {
  double sum = 0;
  for (size_t i = from; i < y.size(); ++i) sum += double(y[i]) * y[i];
  return 10 * std::log10(sum / double(y.size() - from));
}

// Gain of the preset (120 Hz) section: -15.3 dB at 50 Hz, 0 dB at 1 kHz.
constexpr double kGain50Hz = -15.34;

TEST(HpfInChains, CaptureChainAtTalkRateRemovesHum) {
  register_once();
  upvqe_config c{};
  c.in_sample_rate = c.work_sample_rate = c.out_sample_rate = 16000;
  c.frame_sample = 320;
  c.in_chn = c.out_chn = 1;
  c.vqe_type = UPVQE_TYPE_TALK;
  c.hpf_open = 1;
  void* chain = nullptr;
  ASSERT_EQ(audio_upvqe_create(&chain, &c), 0);
  upvqe_config kept{};
  ASSERT_EQ(audio_upvqe_get_config(chain, &kept), 0);
  EXPECT_EQ(kept.hpf_cfg.hpf_freq, 120);  // the preset's cut-off
  for (double f : {50.0, 1000.0}) {
    // One second is exactly 50 frames of 320, so no frame reads past the end of x. The chain keeps
    // its state from the 50 Hz pass into the 1 kHz pass.
    std::vector<int16_t> x = tone(f, 16000), y;
    for (size_t pos = 0; pos < x.size(); pos += 320) {
      upvqe_io_frame in{320, x.data() + pos, nullptr};
      ASSERT_EQ(audio_upvqe_write_frame(chain, &in), 0);
      std::vector<int16_t> out(320);
      upvqe_io_frame o{320, out.data(), nullptr};
      ASSERT_EQ(audio_upvqe_read_frame(chain, &o, 0), 0);
      y.insert(y.end(), out.begin(), out.end());
    }
    // Skipping the first 8000 samples, half a second, leaves out the settling of the filter. At 50
    // Hz the ratio to the cut-off is 50/120, its fourth power r is about 0.0301, and 10 log10(r /
    // (1 + r)) gives -15.34 dB.
    const double gain = rms_db(y, 8000) - rms_db(x, 8000);
    EXPECT_NEAR(gain, f < 100 ? kGain50Hz : 0.0, 0.3) << f;
  }
  audio_upvqe_destroy(chain);
}

TEST(HpfInChains, PlaybackChainRemovesHumAcrossResampling) {
  register_once();
  dnvqe_config c{};
  c.in_sample_rate = c.out_sample_rate = 48000;
  c.work_sample_rate = 16000;
  c.frame_sample = 480;
  c.hpf_open = 1;
  void* chain = nullptr;
  ASSERT_EQ(audio_dnvqe_create(&chain, &c), 0);
  for (double f : {50.0, 1000.0}) {
    std::vector<int16_t> x(48000);
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<int16_t>(
          std::lround(16000 * std::sin(2 * std::numbers::pi * f * double(i) / 48000)));
    }
    std::vector<int16_t> y, out(960);
    for (size_t pos = 0; pos < x.size(); pos += 960) {
      ASSERT_EQ(audio_dnvqe_write_frame(chain, x.data() + pos, 960), 0);
      // A read may return fewer than 960 samples, so only the count it reports is appended and y
      // can end up shorter than x.
      const int32_t got = audio_dnvqe_read_frame(chain, out.data(), 960, 1);
      ASSERT_GE(got, 0);
      y.insert(y.end(), out.begin(), out.begin() + got);
    }
    // More than 40000 samples guarantees over 16000 in the window that starts at 24000, a third of
    // a second at 48 kHz.
    ASSERT_GT(y.size(), 40000u);
    const double gain = rms_db(y, 24000) - rms_db(x, 24000);
    EXPECT_NEAR(gain, f < 100 ? kGain50Hz : 0.0, 0.3) << f;
  }
  audio_dnvqe_destroy(chain);
}

}  // namespace
