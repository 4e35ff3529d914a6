/*
 * Drives the gain control module through its init, process and deinit entry points and compares
 * the results with the library underneath. The init tests read the chosen parameters back through
 * the handle kept in the module's context. The processing tests share a fixture that owns one
 * instance, made by make() before the first process call and released in TearDown. Chain frames
 * give their length in bytes, so a 10 ms frame of 16-bit input is 160 bytes at 8 kHz and 320 at 16
 * kHz.
 */
#include "vocis/agc/vqe_agc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/vqe/vqe_module.h"
#include "tests/vocis/agc/agc_signals.h"
#include "vocis/agc/src_lib/inc/vocis_agc.h"

namespace {

// The config carries the cfg pointer, not a copy, so cfg has to stay alive until init has read it.
vqe_module_config config_for(const qv_agc_cfg* cfg, int32_t work_mode, int32_t out_wide = 0) {
  return {0, out_wide, work_mode, cfg, -1};
}

// The library parameters an instance was made with.
vocis_agc_params params_of(void* instance) {
  vocis_agc_params p{};
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(vocis_agc_get_params(static_cast<vqe_agc_ctx*>(instance)->handle, &p), 0);
  return p;
}

TEST(VqeAgc, HandleIsTheAgcModule) {
  const vqe_module_handle* h = qv_vqe_agc_get_handle();
  // Compares addresses, so a different handle with equal contents would fail.
  EXPECT_EQ(h, &g_audio_agc_work_handle);
  EXPECT_STREQ(h->name, "agc");
  EXPECT_EQ(h->reserved, 0);
  EXPECT_EQ(h->lib, nullptr);
  EXPECT_EQ(h->init, vqe_agc_init);
  EXPECT_EQ(h->process, vqe_agc_process);
  EXPECT_EQ(h->deinit, vqe_agc_deinit);
  EXPECT_EQ(h->loaded_by_dlopen, 0);
  EXPECT_EQ(audio_vqe_check_module_handle("agc", h), 0);
}

// The rates without a 10 ms frame length, and 32-bit input, are refused at init; nothing is
// left allocated (the leak checker watches).
TEST(VqeAgc, InitRefusals) {
  const qv_agc_cfg cfg{};
  const vqe_module_config config = config_for(&cfg, 0);
  // Starts null and is checked once after the last refusal, which shows that no failed init left a
  // pointer behind.
  void* instance = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vqe_agc_init(nullptr, 16000, &config), -1);
  EXPECT_EQ(vqe_agc_init(&instance, 16000, nullptr), -1);
  for (int32_t rate : {48000, 11025, 0, -8000, 32000})
    EXPECT_EQ(vqe_agc_init(&instance, rate, &config), -1) << rate;
  const std::string err = testing::internal::GetCapturedStderr();
  // The capture holds the output of seven calls, so each line is searched for instead of comparing
  // the whole text. The match is literal, including the numbers inside the messages.
  for (const char* line :
       {"[Func]:vqe_agc_init [Line]:138 [Info]:agc_handle or config is NULL!\n",
        "[Func]:vqe_agc_init [Line]:165 [Info]:AGC unsupported 48k samplerate!\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  vqe_module_config wide_in = config;
  wide_in.in_wide = 1;
  EXPECT_EQ(vqe_agc_init(&instance, 16000, &wide_in), -1);
  qv_agc_cfg bad{};
  // User mode is needed for the zero target to count: with usr_mode 0, a zeroed cfg is accepted
  // and takes the preset target of -2.
  bad.usr_mode = 1;
  bad.target_level = 0;  // outside -40 .. -1: the library refuses it
  const vqe_module_config bad_config = config_for(&bad, 0);
  EXPECT_EQ(vqe_agc_init(&instance, 16000, &bad_config), -1);
  EXPECT_EQ(instance, nullptr);
  // Releasing null succeeds; TearDown depends on this when a test has already released its
  // instance.
  EXPECT_EQ(vqe_agc_deinit(nullptr), 0);
}

struct PresetCase {
  const char* name;
  qv_agc_cfg cfg;
  int32_t work_mode;
  int8_t target, noise_floor, max_gain, speed, improve_snr, hpf, output_mode;
  int16_t suppress_switch, depth;
};

TEST(VqeAgc, PresetsAndUserValues) {
  const qv_agc_cfg preset{};
  // The two user configs differ only in the tenth value, which switches suppression on or off.
  const qv_agc_cfg user_on = {1, -10, -50, 20, 3, 1, 2, 1, 0, 1, {}};
  const qv_agc_cfg user_off = {1, -10, -50, 20, 3, 1, 2, 1, 0, 0, {}};
  // The user rows are paired with the work mode whose preset says the opposite: suppression on
  // with mode 1, off with mode 0. The expected 1 and 921, or 0 and 716, therefore show that the
  // user's switch wins over the work mode.
  const PresetCase cases[] = {
      {"work mode 1", preset, 1, -2, -40, 10, 5, 0, 3, 0, 0, 716},
      {"work mode 0", preset, 0, -2, -40, 15, 10, 2, 3, 0, 1, 921},
      {"work mode 2", preset, 2, -2, -40, 15, 10, 2, 3, 0, 1, 921},
      {"user, suppression on", user_on, 1, -10, -50, 20, 3, 1, 2, 1, 1, 921},
      {"user, suppression off", user_off, 0, -10, -50, 20, 3, 1, 2, 1, 0, 716},
  };
  for (const PresetCase& c : cases) {
    const vqe_module_config config = config_for(&c.cfg, c.work_mode);
    void* instance = nullptr;
    // Must be an ASSERT, since params_of dereferences the instance.
    ASSERT_EQ(vqe_agc_init(&instance, 8000, &config), 0) << c.name;
    const vocis_agc_params p = params_of(instance);
    EXPECT_EQ(p.rate_index, 0) << c.name;
    EXPECT_EQ(p.target_level, c.target) << c.name;
    EXPECT_EQ(p.noise_floor, c.noise_floor) << c.name;
    EXPECT_EQ(p.max_gain, c.max_gain) << c.name;
    EXPECT_EQ(p.adjust_speed, c.speed) << c.name;
    EXPECT_EQ(p.improve_snr, c.improve_snr) << c.name;
    EXPECT_EQ(p.use_hpf, c.hpf) << c.name;
    EXPECT_EQ(p.output_mode, c.output_mode) << c.name;
    EXPECT_EQ(p.noise_suppress_switch, c.suppress_switch) << c.name;
    EXPECT_EQ(p.suppress_depth, c.depth) << c.name;
    EXPECT_EQ(p.min_gain, -25) << c.name;  // every other field keeps its default
    EXPECT_EQ(p.fixed_gain, 512) << c.name;
    EXPECT_EQ(static_cast<vqe_agc_ctx*>(instance)->frame, 80u);
    EXPECT_EQ(vqe_agc_deinit(instance), 0);
  }
}

class VqeAgcProcess : public testing::Test {
 protected:
  // A failed ASSERT in this helper leaves make() only; the test body carries on. cfg and config
  // are gone once it returns, so later process calls run without them.
  void make(int32_t rate, int32_t out_wide) {
    const qv_agc_cfg cfg{};
    const vqe_module_config config = config_for(&cfg, 0, out_wide);
    ASSERT_EQ(vqe_agc_init(&instance_, rate, &config), 0);
  }
  // Runs after a failed ASSERT too. A test that releases the instance itself has to set instance_
  // to null, or it would be released twice.
  void TearDown() override { vqe_agc_deinit(instance_); }
  void* instance_ = nullptr;
};

// Two frames in one chain frame give what two single-frame calls of the library give, and the
// wide format fills the whole 8-byte share of every sample.
TEST_F(VqeAgcProcess, CutsChainFramesIntoLibraryFrames) {
  for (int32_t out_wide : {0, 1}) {
    make(16000, out_wide);
    // 0.02 s at 16 kHz is 320 samples: two library frames, or 640 bytes.
    auto in = agc_test::speech_bursts(16000, 0.02, -20.0, -70.0, 3);
    int16_t ref = 0;
    // Sized for the larger case, 320 samples of 8 bytes; the fill pattern reveals what was left
    // unwritten.
    std::vector<int32_t> out(640, 0x55555555);
    vqe_module_frame fin{in.data(), &ref, nullptr, nullptr, 640, nullptr};
    vqe_module_frame fout{
        reinterpret_cast<int16_t*>(out.data()), nullptr, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(vqe_agc_process(instance_, &fin, &fout), 0);
    EXPECT_EQ(fout.len, out_wide ? 2560 : 640);
    // The reference pointer is handed on as it is, not copied into another buffer.
    EXPECT_EQ(fout.ref, &ref);

    agc_test::Agc lib(g_vocis_agc_params);
    vocis_agc_params p = g_vocis_agc_params;
    // Only max_gain is moved to the work mode 0 preset's 15. The comparison therefore relies on
    // the library's other defaults matching that preset, and on its default rate being 16 kHz.
    p.max_gain = 15;
    ASSERT_EQ(vocis_agc_set_params(lib.handle(), &p), 0);
    if (out_wide) {
      EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 640), lib.run_wide(in));
    } else {
      const auto expect = lib.run(in);
      EXPECT_EQ(std::memcmp(out.data(), expect.data(), 640), 0);
      // Element 160 begins at byte 640, right after the 16-bit output.
      EXPECT_EQ(out[160], 0x55555555);  // nothing written past the frames
    }
    vqe_agc_deinit(instance_);
    // Cleared so that TearDown does not release the second round's instance again.
    instance_ = nullptr;
  }
}

TEST_F(VqeAgcProcess, WideOutputOfOneFrameIsAllWritten) {
  make(16000, 1);
  std::vector<int16_t> in(160, 1000);
  // One frame takes 160 samples of 8 bytes, or 320 values; the extra element is a guard.
  std::vector<int32_t> out(321, 0x55555555);
  vqe_module_frame fin{in.data(), nullptr, nullptr, nullptr, 320, nullptr};
  vqe_module_frame fout{
      reinterpret_cast<int16_t*>(out.data()), nullptr, nullptr, nullptr, 0, nullptr};
  ASSERT_EQ(vqe_agc_process(instance_, &fin, &fout), 0);
  EXPECT_EQ(fout.len, 1280);
  // The first frame's block holds the windowed history (zeros) and then the new samples.
  EXPECT_EQ(out[0], 0);
  for (int i = 160; i < 320; ++i) ASSERT_NE(out[i], 0x55555555) << i;
  EXPECT_EQ(out[320], 0x55555555);
}

// A remainder is refused before anything is read or written: it would run past the frame.
TEST_F(VqeAgcProcess, EmptyFramesAndRemainders) {
  make(8000, 0);
  // 250 samples are 500 bytes, so the longest length tried below still lies inside the buffers.
  std::vector<int16_t> in(250, 100), out(250, 7);
  vqe_module_frame fin{in.data(), nullptr, nullptr, nullptr, 0, nullptr};
  // The 99 shows whether len was written: an empty frame sets it to 0, a refused one leaves it.
  vqe_module_frame fout{out.data(), nullptr, nullptr, nullptr, 99, nullptr};
  EXPECT_EQ(vqe_agc_process(instance_, &fin, &fout), 0);
  EXPECT_EQ(fout.len, 0);
  // A frame is 160 bytes here. 500 is three frames and 20 bytes over, while -160 divides evenly,
  // so a remainder test alone would let it through.
  for (int32_t len : {2, 158, 162, 500, 161, -160}) {
    fin.len = len;
    fout.len = 99;
    EXPECT_EQ(vqe_agc_process(instance_, &fin, &fout), -1) << len;
    EXPECT_EQ(fout.len, 99) << len;
    EXPECT_EQ(out[0], 7) << len;
  }
  EXPECT_EQ(vqe_agc_process(nullptr, &fin, &fout), -1);
  EXPECT_EQ(vqe_agc_process(instance_, nullptr, &fout), -1);
  EXPECT_EQ(vqe_agc_process(instance_, &fin, nullptr), -1);
}

// The library's refusal passes through unchanged.
TEST_F(VqeAgcProcess, LibraryCodesPassThrough) {
  make(8000, 0);
  std::vector<int16_t> in(80, 0), out(80, 0);
  // Exactly one frame, so the length is accepted and the null output is what gets refused, with
  // the library's own code instead of the module's -1.
  vqe_module_frame fin{in.data(), nullptr, nullptr, nullptr, 160, nullptr};
  vqe_module_frame fout{nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(vqe_agc_process(instance_, &fin, &fout), VOCIS_AGC_ERR_OUT_NULL);
}

}  // namespace
