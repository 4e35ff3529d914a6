// The "record" enhancement module: its configuration patching (equaliser spreading, DRC curve,
// user settings), 10 ms framing of chain frames, and the running microphone gain reported to the
// application's callback.
#include "vocis/record/vqe_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "vocis/record/src_lib/inc/vocis_record.h"
#include "vocis/record/src_lib/src_record/vocis_record_state.h"

namespace {

// The gain callback is a plain function with no context argument, so what it receives has to land
// in a global. A test that compares this list clears it first, or values from an earlier run would
// be mixed in.
std::vector<int32_t> g_reported;
void record_gain(int32_t gain_db) { g_reported.push_back(gain_db); }

// Opens every stage and leaves hdr to the caller. Later expectations rest on the hdr_cfg numbers:
// the minimum gain is 0, the running gain starts at 10 and the step is 2.
vqe_record_cfg config(int32_t mics, bool hdr) {
  vqe_record_cfg cfg{};
  cfg.hdr_open = hdr ? 1 : 0;
  cfg.hpf_open = cfg.rnr_open = cfg.agc_open = cfg.eq_open = cfg.drc_open = 1;
  cfg.in_chn_num = cfg.out_chn_num = mics;
  cfg.hdr_cfg = {1, 0, 20, 10, 2, record_gain};
  return cfg;
}

// Ties one module instance to a scope, so a failed ASSERT still deinitialises it. The init call
// gets a pointer to the member cfg_ rather than to the caller's object, which may be a temporary.
// When init is refused, instance stays null and the destructor passes that null on, which deinit
// accepts.
struct Module {
  Module(int32_t rate, const vqe_record_cfg& cfg) : cfg_(cfg) {
    vqe_module_config mc{0, 0, 0, &cfg_, -1};
    status = g_audio_record_work_handle.init(&instance, rate, &mc);
  }
  ~Module() { g_audio_record_work_handle.deinit(instance); }
  record_module_ctx& ctx() { return *static_cast<record_module_ctx*>(instance); }
  // The frame length is in bytes, hence twice the sample count. A mono caller passes null for the
  // second channel.
  int32_t process(int16_t* in0, int16_t* in1, int16_t* out0, int16_t* out1, int32_t samples) {
    vqe_module_frame in{in0, nullptr, in1, nullptr, 2 * samples, nullptr};
    vqe_module_frame out{out0, nullptr, out1, nullptr, 0, nullptr};
    return g_audio_record_work_handle.process(instance, &in, &out);
  }
  vqe_record_cfg cfg_;
  void* instance = nullptr;
  int32_t status = -1;
};

TEST(VqeRecord, HandleAndUnsupportedRates) {
  const vqe_module_handle* h = qv_vqe_record_get_handle();
  ASSERT_EQ(h, &g_audio_record_work_handle);
  EXPECT_STREQ(h->name, "record");
  for (const int32_t rate : {8000, 44100, 32000}) {
    Module m(rate, config(1, false));
    EXPECT_EQ(m.status, -1) << rate;  // nothing stays allocated: the leak checker watches
    EXPECT_EQ(m.instance, nullptr);
  }
  // Three kinds of missing argument: no module config, a config without the record settings, and
  // no place to put the instance.
  void* instance = nullptr;
  EXPECT_EQ(vqe_record_init(&instance, 16000, nullptr), -1);
  vqe_module_config mc{0, 0, 0, nullptr, -1};
  EXPECT_EQ(vqe_record_init(&instance, 16000, &mc), -1);
  EXPECT_EQ(vqe_record_init(nullptr, 16000, &mc), -1);
  EXPECT_EQ(vqe_record_deinit(nullptr), 0);
}

// All gains 0: band 0 is -50, bands 1 .. 41 are 0 and the top eight fall by 4 dB each. Another
// vector with negative differences checks the truncating divisions.
TEST(VqeRecord, EqualiserGainsAreSpreadOverFiftyBands) {
  // In the second vector, band 7 holds 5 and band 8 holds -6. The climb back to 5 then goes by D =
  // 2 through -4, -2 and 0, and band 12 jumps to 5 because the division dropped the remainder. The
  // top bands of both vectors fit nine steps towards -40: (-40 - 0) / 9 = -4 and (-40 + 20) / 9 =
  // -2.
  struct Case {
    int8_t g[10];
    int8_t bands[50];
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {-50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,   0,   0,   0,   0,   0,
        0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -4, -8, -12, -16, -20, -24, -28, -32}},
      // D = 11/4 = 2, C = -8/6 = -1, F = 13/7 = 1, K = -30/9 = -3, M = -20/9 = -2
      {{1, 2, 3, 4, 5, -6, 5, -3, 10, -20},
       {-50, 1,  1,  1,   2,   3,   4,   5,   -6,  -4,  -2,  0,   5,   4,   3,   2,  1,
        0,   -3, -3, -3,  -2,  -1,  0,   1,   2,   3,   10,  10,  10,  10,  7,   4,  1,
        -2,  -5, -8, -11, -14, -20, -20, -20, -22, -24, -26, -28, -30, -32, -34, -36}},
  };
  for (const Case& c : cases) {
    vqe_record_cfg cfg = config(1, false);
    std::copy(c.g, c.g + 10, cfg.eq_cfg.gain_db);
    vocis_record_params p = vocis::record::default_params();
    // A value other than 0 is planted here so that the check for 0 below shows that patching
    // resets the global gain.
    p.eq.global_gain_db = 7;
    vocis::record::patch_params(p, cfg, VOCIS_RECORD_RATE_48K);
    EXPECT_EQ(std::vector<int8_t>(p.eq.gain_db, p.eq.gain_db + 50),
              std::vector<int8_t>(c.bands, c.bands + 50));
    EXPECT_EQ(p.eq.global_gain_db, 0);
  }
  // Closed, the defaults stay.
  vqe_record_cfg cfg = config(1, false);
  // The user gains are still all 0, so an open equaliser would put 0 in band 19 and -32 in band
  // 49. The expected -3 and -12 can therefore come from the defaults alone.
  cfg.eq_open = 0;
  vocis_record_params p = vocis::record::default_params();
  vocis::record::patch_params(p, cfg, VOCIS_RECORD_RATE_16K);
  EXPECT_EQ(p.eq.gain_db[19], -3);
  EXPECT_EQ(p.eq.gain_db[49], -12);
}

// Gives each setting a recognisable value, patches the defaults and looks for the value in the
// library's parameters.
TEST(VqeRecord, UserSettingsReachTheLibrary) {
  vqe_record_cfg cfg = config(2, true);
  cfg.drc_cfg = {1, 30, 60, {-100, -200, -300, -400, -500}, {-90, -180, -270, -360, -450}};
  cfg.agc_cfg.usr_mode = 1;
  cfg.agc_cfg.target_level = -6;
  cfg.agc_cfg.adjust_speed = 4;
  cfg.agc_cfg.noise_suppress_switch = 1;
  cfg.rnr_cfg = {1, 0, 8, -60};
  cfg.hpf_cfg = {1, 150};
  vocis_record_params p = vocis::record::default_params();
  vocis::record::patch_params(p, cfg, VOCIS_RECORD_RATE_48K);
  // The user curve has five points and the library's has six. The added first point has input
  // level 0 and repeats the first user output level, -90, so the curve is flat from 0 down to
  // -100.
  const int16_t old_level[6] = {0, -100, -200, -300, -400, -500};
  const int16_t new_level[6] = {-90, -90, -180, -270, -360, -450};
  EXPECT_EQ(std::vector<int16_t>(p.drc.old_level, p.drc.old_level + 6),
            std::vector<int16_t>(old_level, old_level + 6));
  EXPECT_EQ(std::vector<int16_t>(p.drc.new_level, p.drc.new_level + 6),
            std::vector<int16_t>(new_level, new_level + 6));
  EXPECT_EQ(p.drc.attack_time, 30);
  EXPECT_EQ(p.drc.release_time, 60);
  EXPECT_EQ(p.agc.target_level, -6);
  EXPECT_EQ(p.agc.adjust_speed, 4);
  EXPECT_EQ(p.agc.noise_suppress_switch, 1);
  EXPECT_EQ(p.rnr.nr_depth, 8);
  EXPECT_EQ(p.rnr.noise_threshold_db, -60);
  EXPECT_EQ(p.hlpf.hpf_cutoff_index, 0);  // whatever hpf_freq says
  EXPECT_EQ(p.hdr.min_gain_db, 0);
  EXPECT_EQ(p.hdr.gain_step_db, 2);
  EXPECT_EQ(p.hdr_init_gain_db, 10);
  EXPECT_EQ(p.mic_num, 2);
  EXPECT_EQ(p.delay_frames, 1);
  // The default and the patched curves both pass the stage's checks: the library accepts them.
  const vocis_record_params* both[] = {&vocis::record::default_params(), &p};
  // The library builds its state in memory the caller supplies. A vector of uint64_t gives 8-byte
  // alignment, and dividing by 8 relies on the state size being a multiple of 8. Each parameter
  // set is copied so that its rate can be set to 48 kHz without touching the source.
  for (const vocis_record_params* q : both) {
    std::vector<uint64_t> mem(VOCIS_RECORD_STATE_BYTES / 8);
    void* h = nullptr;
    vocis_record_params at48 = *q;
    at48.rate_index = VOCIS_RECORD_RATE_48K;
    EXPECT_EQ(vocis_record_init(&h, mem.data(), VOCIS_RECORD_STATE_BYTES, &at48), 0);
  }
}

// Each library frame with a gain step moves the running gain and calls back with it, up to
// three times per 480-sample chain frame at 16 kHz; the module's samples are the library's.
TEST(VqeRecord, GainStepsReachTheCallbackAndSamplesMatchTheLibrary) {
  for (const int32_t rate : {16000, 48000}) {
    for (const bool hdr : {true, false}) {
      const vqe_record_cfg cfg = config(2, hdr);
      Module m(rate, cfg);
      ASSERT_EQ(m.status, 0);
      EXPECT_EQ(m.ctx().gain_total, hdr ? 10 : 0);
      // The library run directly with the same parameters.
      vocis_record_params p = vocis::record::default_params();
      // The literals are rate indices, 1 for 16 kHz and 2 for 48 kHz. The module and the direct
      // run must start from equal parameters, or the sample comparison means nothing.
      vocis::record::patch_params(p, cfg, rate == 16000 ? 1 : 2);
      std::vector<uint64_t> mem(VOCIS_RECORD_STATE_BYTES / 8);
      void* lib = nullptr;
      ASSERT_EQ(vocis_record_init(&lib, mem.data(), VOCIS_RECORD_STATE_BYTES, &p), 0);
      // Quiet, then loud, so that the gain goes up and then down.
      const double seconds = hdr ? 8.0 : 1.0;
      // With hdr the signal lasts 8 s, and its last 2 s of quiet noise are overwritten by the loud
      // bursts. Without hdr no gain step is expected, so 1 s is enough to compare samples.
      auto m0 = agc_test::white_noise(rate, seconds, -70, 11);
      auto loud = agc_test::speech_bursts(rate, seconds / 4, -1, -30, 12);
      std::copy(loud.begin(), loud.end(), m0.end() - loud.size());
      auto m1 = m0;
      g_reported.clear();
      std::vector<int32_t> expect;
      int32_t total = hdr ? 10 : 0;
      // One library frame is 10 ms: 160 samples at 16 kHz, so three fit in a 480-sample chain
      // frame, and 480 at 48 kHz, so one does.
      const int f = rate / 100;
      std::vector<int16_t> o0(480), o1(480), e0(480), e1(480);
      uint8_t scratch[4096] = {};
      for (size_t k = 0; k + 480 <= m0.size(); k += 480) {
        ASSERT_EQ(m.process(&m0[k], &m1[k], o0.data(), o1.data(), 480), 0);
        for (int j = 0; j < 480; j += f) {
          vocis_record_input in{&m0[k + j], nullptr, nullptr, &m1[k + j], scratch};
          vocis_record_output out{{&e0[j], &e1[j], nullptr}, nullptr, 0, 0};
          ASSERT_EQ(vocis_record_apply(lib, &in, &out), 0);
          // The library returns a change while the callback gets the running total, so the steps
          // are summed here. From 10, a step of 2 followed by a step of -2 would add 12 and then
          // 10 to the list. A zero step adds nothing, just as the module must not call back for
          // it.
          if (out.hdr_gain_step != 0) expect.push_back(total += out.hdr_gain_step);
        }
        ASSERT_EQ(o0, e0);
        ASSERT_EQ(o1, e1);
      }
      if (hdr) {
        EXPECT_EQ(g_reported, expect) << rate;
        // Two empty lists would also compare equal, so this makes sure that the signal really
        // moved the gain.
        EXPECT_GT(expect.size(), 2u);
        EXPECT_EQ(m.ctx().gain_total, expect.back());
      } else {
        // The callback is set in the configuration here too, so the silence comes from hdr being
        // closed.
        EXPECT_TRUE(g_reported.empty());
      }
    }
  }
}

// The output is filled with 7 as a marker, so any write by a refused call would show. At 16 kHz a
// library frame is 160 samples, so 200 samples leave 40 over and the whole call is refused,
// including the first full frame. Lengths of 0 and of 1 byte, less than one sample, succeed
// instead.
TEST(VqeRecord, LengthsAndLibraryFailures) {
  Module m(16000, config(1, true));
  ASSERT_EQ(m.status, 0);
  std::vector<int16_t> in(480, 100), out(480, 7);
  EXPECT_EQ(m.process(in.data(), nullptr, out.data(), nullptr, 0), 0);
  vqe_module_frame one{in.data(), nullptr, nullptr, nullptr, 1, nullptr},
      o{out.data(), nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(vqe_record_process(m.instance, &one, &o), 0);
  EXPECT_EQ(o.len, 1);
  // A remainder that is not a whole library frame: refused, nothing read or written.
  EXPECT_EQ(m.process(in.data(), nullptr, out.data(), nullptr, 200), -1);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 7; }));
  EXPECT_EQ(vqe_record_process(nullptr, &one, &o), -1);
  // The library's code comes back unchanged.
  static_cast<vocis::record::State*>(m.ctx().handle)->head_guard = 0;
  // The guard word at the head of the library's state was just zeroed, so the library rejects the
  // state, and its own error code must come through in place of the module's -1.
  EXPECT_EQ(m.process(in.data(), nullptr, out.data(), nullptr, 480), VOCIS_RECORD_ERR_GUARD);
}

}  // namespace
