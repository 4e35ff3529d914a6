// Fixture of every audio test: a fresh simulated chip on the manual clock, the PCM each capture
// device hears (a stereo tone by default, or whatever the test sets), the PCM each output device
// played, and at the end the check that no buffer-pool block is still held by anyone.
#pragma once

#include <cstdint>

#include "audio_vqe.h"
#include "qv_resample.h"
#include "sim/nodes/vb.h"
#include "support/sim_test.h"

namespace qvtest {

class AudioTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim::control::use_manual_clock();
    register_resampler();
  }
  // The chains convert rates through the "res" module, which the application registers.
  static void register_resampler() {
    static const bool registered = [] {
      vqe_module_handle_config cfg{};
      cfg.res = qv_vqe_resample_get_handle();
      return audio_vqe_register_module_handle(&cfg) == 0;
    }();
    (void)registered;
  }
  void TearDown() override {
    EXPECT_EQ(sim::control::driver<sim::VbDriver>("/dev/vb").blocks_in_use(), 0u)
        << "buffer-pool blocks are still held at the end of the test";
    SimTest::TearDown();
  }

  static sim::media::PcmSource& source(int dev = 0) { return sim::control::audio_source(dev); }
  static sim::media::PcmSink& sink(int dev = 0) { return sim::control::audio_sink(dev); }
  // Moves the chip's time on; capture and playback due by then have run when this returns.
  static void advance_ms(uint64_t ms) { sim::control::advance_ms(ms); }
};

}  // namespace qvtest
