/*
 * Drives the noise reducer's chain module through init, process and deinit, and looks behind the
 * instance pointer into the library state to see what the settings became. Module runs init in its
 * constructor and deinit in its destructor, so a test checks result first and uses ctx() or lib()
 * only after a success. The last test goes through registration and a chain slot instead, and
 * measures how far the noise in the pauses drops.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/vqe/vqe_module.h"
#include "tests/vocis/anr/anr_signals.h"
#include "vocis/anr/src_lib/src/vocis_ipcanr_state.h"
#include "vocis/anr/vqe_anr.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// cfg is a member because config keeps a pointer to it and the caller's struct may be a temporary.
// After a refused init the destructor passes a null instance on, which vqe_anr_deinit answers with
// 0.
struct Module {
  Module(int32_t rate, int32_t work_mode, const qv_anr_cfg& user) : cfg(user) {
    config = {0, 0, work_mode, &cfg, -1};
    result = vqe_anr_init(&instance, rate, &config);
  }
  ~Module() { vqe_anr_deinit(instance); }
  vqe_anr_ctx& ctx() const { return *static_cast<vqe_anr_ctx*>(instance); }
  vocis::anr::state& lib() const { return *static_cast<vocis::anr::state*>(ctx().handle); }
  // The length is in bytes, so 320 means 160 samples. The input ref is a recognizable address and
  // the output length starts at -1, which shows whether process filled in both on the output
  // frame.
  int32_t process(std::vector<int16_t>& in, std::vector<int16_t>& out, int32_t bytes) {
    vqe_module_frame a{in.data(), in.data() + 1, nullptr, nullptr, bytes, nullptr};
    vqe_module_frame b{out.data(), nullptr, nullptr, nullptr, -1, nullptr};
    const int32_t ret = vqe_anr_process(instance, &a, &b);
    out_len = b.len;
    out_ref = b.ref;
    return ret;
  }
  qv_anr_cfg cfg;
  vqe_module_config config{};
  void* instance = nullptr;
  int32_t result = 0;
  int32_t out_len = 0;
  int16_t* out_ref = nullptr;
};

qv_anr_cfg preset() { return qv_anr_cfg{}; }
// With usr_mode 1 the intensity and music switch given here win over the work mode's: user(10, 1)
// in mode 2 yields 10 and 1, where preset() yields 15 and 0.
qv_anr_cfg user(int16_t intensity, int8_t music) {
  qv_anr_cfg c{};
  c.usr_mode = 1;
  c.nr_intensity = intensity;
  c.noise_db_threshold = 45;
  c.music_probe_switch = music;
  return c;
}

TEST(VqeAnr, HandleRecord) {
  const vqe_module_handle* h = qv_vqe_anr_get_handle();
  ASSERT_EQ(h, &g_audio_anr_work_handle);
  EXPECT_STREQ(h->name, "anr");
  EXPECT_EQ(h->reserved, 0);
  EXPECT_EQ(h->lib, nullptr);
  EXPECT_EQ(h->init, &vqe_anr_init);
  EXPECT_EQ(h->process, &vqe_anr_process);
  EXPECT_EQ(h->deinit, &vqe_anr_deinit);
  EXPECT_EQ(h->loaded_by_dlopen, 0);
  EXPECT_EQ(vqe_anr_deinit(nullptr), 0);
}

TEST(VqeAnr, RatesAndRefusals) {
  struct Case {
    int32_t rate, result, frame, bands;
    const char* message;
  };
  // A library frame is 10 ms: 80 samples at 8000 Hz, 160 at 16000.
  const Case cases[] = {
      {8000, 0, 80, 24, ""},
      {16000, 0, 160, 30, ""},
      {48000, -1, 0, 0, "[Func]:vqe_anr_init [Line]:"},
      {44100, -1, 0, 0, "ANR unsupported samplerate 44100!"},
      {32000, -1, 0, 0, "ANR unsupported samplerate 32000!"},
  };
  for (const Case& c : cases) {
    // Init runs in Module's constructor, so capturing has to start before it; googletest allows
    // one stderr capture at a time, hence the read back in each round.
    CaptureStderr();
    Module m(c.rate, 0, preset());
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(m.result, c.result) << c.rate;
    EXPECT_THAT(err, HasSubstr(c.message)) << c.rate;
    if (c.result != 0) {
      EXPECT_EQ(m.instance, nullptr) << c.rate;
      continue;
    }
    EXPECT_EQ(m.ctx().frame, c.frame);
    EXPECT_EQ(m.lib().bands, c.bands);
  }
  CaptureStderr();
  EXPECT_EQ(Module(48000, 0, preset()).result, -1);
  // The match includes the number after [Line]:, so changing what vqe_anr_init prints there fails
  // this test too.
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("[Func]:vqe_anr_init [Line]:118 [Info]:ANR unsupported 48k samplerate!\n"));

  vqe_module_config config{0, 0, 0, nullptr, -1};
  void* instance = nullptr;
  CaptureStderr();
  EXPECT_EQ(vqe_anr_init(nullptr, 8000, &config), -1);
  EXPECT_EQ(vqe_anr_init(&instance, 8000, nullptr), -1);
  EXPECT_THAT(
      GetCapturedStderr(),
      HasSubstr("[Func]:vqe_anr_init [Line]:89 [Info]:anr_handle or anr_config is NULL!\n"));
  EXPECT_EQ(instance, nullptr);
}

TEST(VqeAnr, PresetsAndUserValues) {
  struct Case {
    int32_t work_mode;
    qv_anr_cfg cfg;
    int32_t result;
    int16_t intensity;
    uint8_t music;
  };
  // Mode 7 gets the same values as mode 0. A user intensity of 0 is taken as a value, not as
  // unset; 25 is accepted, while 26 or a music switch of 2 makes init fail.
  const Case cases[] = {
      {1, preset(), 0, 8, 1},     {2, preset(), 0, 15, 0},    {0, preset(), 0, 25, 1},
      {7, preset(), 0, 25, 1},    {2, user(10, 1), 0, 10, 1}, {1, user(0, 0), 0, 0, 0},
      {0, user(25, 0), 0, 25, 0}, {0, user(26, 1), -1, 0, 0}, {0, user(5, 2), -1, 0, 0},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    Module m(16000, c.work_mode, c.cfg);
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(m.result, c.result) << c.work_mode << " " << c.cfg.nr_intensity;
    if (c.result != 0) {
      EXPECT_THAT(err, HasSubstr("[Func]:anr_init_vocis"));
      EXPECT_THAT(err, HasSubstr("vocis_ipc_anr_init fail! ERROR ID: -"));
      continue;
    }
    const vocis_anr_params& p = m.lib().params;
    EXPECT_EQ(p.nr_intensity, c.intensity);
    EXPECT_EQ(p.music_probe_switch, c.music);
    EXPECT_EQ(p.rate_index, 1);
    EXPECT_EQ(p.hpf_switch, 1);
    EXPECT_EQ(p.low_band_weight, 32767);
    EXPECT_EQ(p.vad_noise_level_db, 25);
  }
  CaptureStderr();
  EXPECT_EQ(Module(8000, 0, user(26, 1)).result, -1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("vocis_ipc_anr_init fail! ERROR ID: -7\n"));
}

TEST(VqeAnr, ChainFramesAreCutIntoLibraryFrames) {
  struct Case {
    int32_t rate, bytes, library_frames;
  };
  // The count is bytes / 2 / frame: 640 bytes at 8000 Hz are 320 samples, so 4 frames of 80. One
  // byte is no whole sample and gives 0.
  for (const Case& c : {Case{16000, 320, 1}, Case{8000, 640, 4}, Case{8000, 160, 1},
                        Case{16000, 1920, 6}, Case{8000, 1, 0}, Case{8000, 0, 0}}) {
    Module m(c.rate, 0, preset());
    // At least one sample, so that the pointers process() forms stay valid for 0 and 1 bytes.
    std::vector<int16_t> in(static_cast<size_t>(std::max(c.bytes / 2, 1)), 300), out(in.size());
    EXPECT_EQ(m.process(in, out, c.bytes), 0);
    EXPECT_EQ(m.lib().frame_count, c.library_frames) << c.rate << " " << c.bytes;
    EXPECT_EQ(m.out_len, c.bytes);
    EXPECT_EQ(m.out_ref, in.data() + 1);
  }
}

// A remainder shorter than a library frame is passed through, never read or written past the
// frame (the buffers are exactly the frame's size, for AddressSanitizer).
TEST(VqeAnr, RemainderPassesUnchanged) {
  // 200 bytes are 100 samples: one library frame of 80, then 20 left over. The ramp is nonzero
  // there, so the copied tail can't be mistaken for the zeros out starts with.
  Module m(8000, 0, preset());
  std::vector<int16_t> in(100), out(100, 0);
  for (size_t n = 0; n < in.size(); ++n) in[n] = static_cast<int16_t>(n * 37);
  EXPECT_EQ(m.process(in, out, 200), 0);
  EXPECT_EQ(m.lib().frame_count, 1);
  for (size_t n = 80; n < 100; ++n) EXPECT_EQ(out[n], in[n]) << n;
}

TEST(VqeAnr, ProcessRefusals) {
  Module m(8000, 0, preset());
  // Zeros in and nines out, so even a plain copy on a refused call would show.
  std::vector<int16_t> in(80), out(80, 9);
  vqe_module_frame a{in.data(), nullptr, nullptr, nullptr, 160, nullptr}, b{};
  b.data = out.data();
  CaptureStderr();
  EXPECT_EQ(vqe_anr_process(nullptr, &a, &b), -1);
  EXPECT_EQ(vqe_anr_process(m.instance, nullptr, &b), -1);
  EXPECT_EQ(vqe_anr_process(m.instance, &a, nullptr), -1);
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("[Func]:vqe_anr_process [Line]:144 [Info]:param is NULL!\n"));
  m.lib().magic = 0;
  CaptureStderr();
  EXPECT_EQ(m.process(in, out, 160), -16);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("vocis_ipc_anr_apply fail! ERROR ID: -16.\n"));
  for (int16_t v : out) EXPECT_EQ(v, 9);
}

// Registered under "anr", filled into a chain's module slot and run the way a talk chain runs it:
// 20 ms chain frames, in place, frame by frame.
TEST(VqeAnr, RunsFromARegisteredSlotFrameByFrame) {
  vqe_module_handle_config reg{};
  reg.anr = qv_vqe_anr_get_handle();
  ASSERT_EQ(audio_vqe_register_module_handle(&reg), 0);
  vqe_module_handle slot{};
  ASSERT_EQ(MODULE_audio_vqe_module_handle_init(&slot, "vqe", "anr"), 0);
  EXPECT_STREQ(slot.name, "anr");
  EXPECT_EQ(slot.loaded_by_dlopen, 0);

  const int rate = 16000;
  const qv_anr_cfg cfg = preset();
  const vqe_module_config config{0, 0, 2, &cfg, -1};
  void* instance = nullptr;
  ASSERT_EQ(slot.init(&instance, rate, &config), 0);
  const auto speech = anr_test::harmonic_bursts(rate, 6);
  auto pcm =
      anr_test::to_pcm(anr_test::mix(speech, anr_test::white_noise(speech.size(), 3), rate, 10));
  // Copied now, since the loop below overwrites pcm.
  const auto noisy = anr_test::to_double(pcm);
  // 320 samples are 20 ms at 16000 Hz, two library frames per call.
  for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    vqe_module_frame f{&pcm[at], nullptr, nullptr, nullptr, 640, nullptr};
    ASSERT_EQ(slot.process(instance, &f, &f), 0) << at;
    ASSERT_EQ(f.len, 640);
  }
  // Comes before the slot is released, because the call goes through the slot's own pointer.
  EXPECT_EQ(slot.deinit(instance), 0);
  EXPECT_EQ(MODULE_audio_vqe_module_handle_deinit(&slot), 0);
  const auto out = anr_test::to_double(pcm);
  // Counts only the pauses in seconds 3, 4 and 5 of the 6. It captures nothing, so it converts to
  // the function pointer that power() takes.
  const auto late = [](int r, size_t n) { return n > size_t(3 * r) && anr_test::pause(r, n); };
  EXPECT_GT(anr_test::db(anr_test::power(noisy, rate, late) / anr_test::power(out, rate, late)),
            11);  // 12.5 dB quieter pauses
}

}  // namespace
