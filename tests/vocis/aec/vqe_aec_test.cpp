// The "aec" enhancement module: its handle, the user and default configurations, the refusals
// with their diagnostic lines, and the framing of chain frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vocis/aec/src_lib/inc/vocis_aec.h"
#include "vocis/aec/vqe_aec.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Every field that both mode tests read differs here from the module's own value (double-talk
// threshold 30000 against 20000, for instance), so a mismatch shows which source was used.
qv_aec_cfg user_cfg() {
  qv_aec_cfg c{};
  c.usr_mode = 1;
  c.cozy_noisy_mode = 0;
  c.near_all_pass_energy = 2;
  c.near_clean_sup_energy = 2;
  c.double_talk_threshold = 30000;
  c.echo_band_low = 3;
  c.echo_band_high = 50;
  c.echo_band_low2 = 10;
  c.echo_band_high2 = 20;
  const int16_t bands[] = {3, 8, 20, 30, 40, 60};
  std::copy(bands, bands + 6, c.erl_band);
  const int16_t erl[] = {1, 2, 3, 4, 5, 6, 7};
  std::copy(erl, erl + 7, c.erl);
  c.voice_protect_freq_l = 4;
  c.voice_protect_freq_l1 = 9;
  return c;
}

// The record holds only the address of cfg, which must stay alive while the record is in use.
vqe_module_config module_cfg(const qv_aec_cfg* cfg) { return {0, 0, 0, cfg, -1}; }

// Owns one module instance from init to deinit. The destructor also runs after a failed init,
// which works because deinit accepts null. Don't copy a Module: both copies would release the same
// instance.
struct Module {
  Module(int32_t rate, const qv_aec_cfg& cfg) : cfg(cfg) {
    // `this->cfg` is the member copy, not the parameter of the same name, so the address stays
    // valid for the life of the Module.
    const vqe_module_config m = module_cfg(&this->cfg);
    result = vqe_aec_init(&instance, rate, &m);
  }
  ~Module() { vqe_aec_deinit(instance); }
  vocis_aec_params params() const {
    vocis_aec_params p{};
    // ASSERT macros return without a value, so a function with a result has to use EXPECT. Call
    // this only after init succeeded, since the instance is dereferenced.
    EXPECT_EQ(vocis_aec_get_params(static_cast<vqe_aec_ctx*>(instance)->handle, &p), 0);
    return p;
  }
  qv_aec_cfg cfg;
  void* instance = nullptr;
  int32_t result;
};

TEST(VqeAec, Handle) {
  const vqe_module_handle* h = qv_vqe_aec_get_handle();
  // Compares addresses: the getter must hand out the global record itself, not a copy.
  EXPECT_EQ(h, &g_audio_aec_work_handle);
  EXPECT_STREQ(h->name, "aec");
  EXPECT_EQ(h->reserved, 0);
  EXPECT_EQ(h->lib, nullptr);
  EXPECT_EQ(h->init, &vqe_aec_init);
  EXPECT_EQ(h->process, &vqe_aec_process);
  EXPECT_EQ(h->deinit, &vqe_aec_deinit);
  EXPECT_EQ(h->loaded_by_dlopen, 0);
}

TEST(VqeAec, UserModeTakesTheUsersFields) {
  Module m(8000, user_cfg());
  ASSERT_EQ(m.result, 0);
  // 80 samples are 10 ms at 8000 Hz.
  EXPECT_EQ(static_cast<vqe_aec_ctx*>(m.instance)->frame, 80);
  const vocis_aec_params p = m.params();
  EXPECT_EQ(p.cozy_noisy_mode, 0);
  // user_cfg does not set this field, nor post_process_switch or rate_index; their zeros here do
  // not come from values it chose.
  EXPECT_EQ(p.first_partition, 0);
  EXPECT_EQ(p.near_all_pass_energy, 2);
  EXPECT_EQ(p.post_process_switch, 0);
  EXPECT_EQ(p.rate_index, 0);
  EXPECT_EQ(p.double_talk_threshold, 30000);
  EXPECT_EQ(p.echo_band_low, 3);
  EXPECT_EQ(p.echo_band_high, 50);
  EXPECT_EQ(p.echo_band_low2, 10);
  EXPECT_EQ(p.echo_band_high2, 20);
  EXPECT_EQ(std::vector<int16_t>(p.erl_band, p.erl_band + 6),
            (std::vector<int16_t>{3, 8, 20, 30, 40, 60}));
  EXPECT_EQ(std::vector<int16_t>(p.erl, p.erl + 7), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(p.voice_protect_freq_l, 4);
  EXPECT_EQ(p.voice_protect_freq_l1, 9);
}

// The module's own values, the same at both rates, over the table's first band.
TEST(VqeAec, DefaultModeValues) {
  qv_aec_cfg cfg = user_cfg();
  // Only the mode changes. The user's other values stay in the record, so one that leaked into the
  // default mode would fail a comparison below.
  cfg.usr_mode = 0;
  for (int32_t rate : {8000, 16000}) {
    Module m(rate, cfg);
    ASSERT_EQ(m.result, 0) << rate;
    const vocis_aec_params p = m.params();
    EXPECT_EQ(p.rate_index, rate == 16000);
    EXPECT_EQ(p.cozy_noisy_mode, 1);
    EXPECT_EQ(p.near_all_pass_energy, 1);
    EXPECT_EQ(p.double_talk_threshold, 20000);
    EXPECT_EQ(p.echo_band_low, 7);
    EXPECT_EQ(p.echo_band_high, 38);
    EXPECT_EQ(p.echo_band_low2, 8);
    EXPECT_EQ(p.echo_band_high2, 17);
    EXPECT_EQ(std::vector<int16_t>(p.erl_band, p.erl_band + 6),
              (std::vector<int16_t>{5, 17, 28, 32, 45, 56}));
    EXPECT_EQ(std::vector<int16_t>(p.erl, p.erl + 7),
              (std::vector<int16_t>{11, 12, 16, 14, 15, 12, 16}));
    EXPECT_EQ(p.voice_protect_freq_l, 5);
    EXPECT_EQ(p.voice_protect_freq_l1, 10);
  }
}

// One init call to be refused: the flags pick the pointer to withhold, erl_band5 replaces the last
// band edge, and func and line are the texts the diagnostic must contain.
struct InitRefusal {
  const char* what;
  int32_t rate;
  bool null_instance, null_config, null_user;
  int16_t erl_band5;
  const char* func;
  const char* line;
};

// Each refusal returns -1, so the diagnostic alone tells the causes apart. The library's own code,
// such as -24, appears only in that text.
TEST(VqeAec, InitRefusals) {
  const InitRefusal cases[] = {
      {"null instance", 16000, true, false, false, 60, "vqe_aec_init", "handle or config is NULL!"},
      {"null config", 16000, false, true, false, 60, "vqe_aec_init", "handle or config is NULL!"},
      {"null user record", 16000, false, false, true, 60, "vqe_aec_init",
       "handle or config is NULL!"},
      {"48 kHz", 48000, false, false, false, 60, "vqe_aec_init", "AEC Unsupported 48k samplerate!"},
      {"44.1 kHz", 44100, false, false, false, 60, "vqe_aec_init",
       "AEC Unsupported samplerate 44100!"},
      {"a band the library refuses", 8000, false, false, false, 65, "aec_init_vocis",
       "vocis_aec_init ret is -24."},
  };
  for (const InitRefusal& c : cases) {
    qv_aec_cfg cfg = user_cfg();
    // 60 passes in UserModeTakesTheUsersFields at 8000 Hz, so in the 65 row this edge alone causes
    // the refusal.
    cfg.erl_band[5] = c.erl_band5;
    const vqe_module_config m = module_cfg(c.null_user ? nullptr : &cfg);
    void* instance = nullptr;
    CaptureStderr();
    EXPECT_EQ(
        vqe_aec_init(c.null_instance ? nullptr : &instance, c.rate, c.null_config ? nullptr : &m),
        -1)
        << c.what;
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[Info]:") + c.line), std::string::npos) << c.what << err;
    // The space after the name demands its end, so a longer function name with the same beginning
    // does not match.
    EXPECT_NE(err.find(std::string("[Func]:") + c.func + " "), std::string::npos) << c.what << err;
    // A failed init leaves the caller's pointer null, even when the library is what refused.
    EXPECT_EQ(instance, nullptr) << c.what;
  }
}

// The frame records point into the vectors, so the vectors are declared first and must not be
// resized. The 77 in out and the -5 in result.len are markers that reveal whether a call wrote
// there.
struct ProcessFixture : ::testing::Test {
  Module m{8000, user_cfg()};
  std::vector<int16_t> near = std::vector<int16_t>(480, 1000), far = std::vector<int16_t>(480, 3);
  std::vector<int16_t> out = std::vector<int16_t>(480, 77);
  vqe_module_frame in{near.data(), far.data(), nullptr, nullptr, 0, nullptr};
  vqe_module_frame result{out.data(), nullptr, nullptr, nullptr, -5, nullptr};
};

// len counts bytes, so 0 and 1 hold no whole 16-bit sample. The call still succeeds and passes len
// and the far-end pointer on to the result.
TEST_F(ProcessFixture, ShortLengthsDoNothing) {
  for (int32_t len : {0, 1}) {
    in.len = len;
    EXPECT_EQ(vqe_aec_process(m.instance, &in, &result), 0);
    EXPECT_EQ(result.len, len);
    EXPECT_EQ(result.ref, far.data());
    EXPECT_EQ(out[0], 77);
  }
}

// Whole chain frames of 1, 2, 3 and 6 library frames: the first library frame of the stream is
// silence; the rest is the library's.
TEST_F(ProcessFixture, WholeFramesGoThroughTheLibrary) {
  in.len = 80 * 2;
  EXPECT_EQ(vqe_aec_process(m.instance, &in, &result), 0);
  EXPECT_EQ(result.len, 160);
  for (int k = 0; k < 80; ++k) ASSERT_EQ(out[k], 0) << k;
  // The marker just past the first 80 samples must survive.
  EXPECT_EQ(out[80], 77) << "one frame only";
  // The same instance continues its stream, so the opening silence is not expected again. Six
  // frames are 960 bytes, exactly the 480 samples in each buffer.
  for (int frames : {2, 3, 6}) {
    in.len = 160 * frames;
    EXPECT_EQ(vqe_aec_process(m.instance, &in, &result), 0) << frames;
  }
}

TEST_F(ProcessFixture, Refusals) {
  CaptureStderr();
  EXPECT_EQ(vqe_aec_process(nullptr, &in, &result), -1);
  EXPECT_EQ(vqe_aec_process(m.instance, nullptr, &result), -1);
  EXPECT_EQ(vqe_aec_process(m.instance, &in, nullptr), -1);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[Info]:param is NULL!"), std::string::npos) << err;

  CaptureStderr();
  in.len = 2 * 100;  // a frame and a part
  EXPECT_EQ(vqe_aec_process(m.instance, &in, &result), -1);
  err = GetCapturedStderr();
  EXPECT_NE(err.find("[Info]:len 200 is not a whole number of 80-sample frames!"),
            std::string::npos)
      << err;
  // The length is checked before any work: even the whole frame at the start of the 100 samples is
  // left unprocessed.
  EXPECT_EQ(out[0], 77) << "nothing processed";

  CaptureStderr();
  // The length is valid again, so the missing far end gets as far as the library. Its code -14 is
  // returned as it is, unlike in init, where a library error becomes -1.
  in.len = 160;
  in.ref = nullptr;
  EXPECT_EQ(vqe_aec_process(m.instance, &in, &result), -14);
  err = GetCapturedStderr();
  EXPECT_NE(err.find("[Info]:vocis_aec_apply ret is -14"), std::string::npos) << err;
}

// The Module destructor relies on this after a failed init.
TEST(VqeAec, DeinitAcceptsNull) { EXPECT_EQ(vqe_aec_deinit(nullptr), 0); }

}  // namespace
