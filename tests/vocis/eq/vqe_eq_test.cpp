/*
 * Tests the equaliser through its module interface: init spreads ten user gains over thirty filter
 * bands, process turns wide input into 16- or 32-bit samples, and deinit ends the instance. The
 * mapping tests cast the opaque instance to vqe_eq_ctx to read the parameters that init left in
 * the filter. The last two tests first run a synthetic voice through the gain control, once narrow
 * as the yardstick and once wide as the equaliser's input. Frame lengths count bytes: 8 a sample
 * going in, 2 or 4 coming out.
 */
#include "vocis/eq/vqe_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/vqe/vqe_module.h"
#include "tests/vocis/eq/eq_signals.h"
#include "vocis/agc/vqe_agc.h"
#include "vocis/eq/src_lib/inc/vocis_eq_fir.h"

namespace {

// The config holds only a pointer to the gains, so they must outlive its use. The leading 1 goes
// with the 8-byte input samples; agc_run passes 0 there for its 16-bit input.
vqe_module_config config_for(const qv_eq_cfg* cfg, int32_t out_wide = 0) {
  return {1, out_wide, 0, cfg, -1};
}

// Needs an instance from a successful init, since it reads the handle straight out of the context.
// It uses EXPECT because a function that returns a value cannot use gtest's ASSERT macros.
vocis_eq_fir_params params_of(void* instance) {
  vocis_eq_fir_params p{};
  EXPECT_EQ(vocis_eq_fir_get_params(static_cast<vqe_eq_ctx*>(instance)->handle, &p), 0);
  return p;
}

TEST(VqeEq, HandleIsTheEqModule) {
  const vqe_module_handle* h = qv_vqe_eq_get_handle();
  EXPECT_EQ(h, &g_audio_eq_work_handle);
  EXPECT_STREQ(h->name, "eq");
  EXPECT_EQ(h->reserved, 0);
  // The null lib goes together with loaded_by_dlopen being 0: the module is linked in, not loaded
  // at run time.
  EXPECT_EQ(h->lib, nullptr);
  EXPECT_EQ(h->init, vqe_eq_init);
  EXPECT_EQ(h->process, vqe_eq_process);
  EXPECT_EQ(h->deinit, vqe_eq_deinit);
  EXPECT_EQ(h->loaded_by_dlopen, 0);
  EXPECT_EQ(audio_vqe_check_module_handle("eq", h), 0);
}

// Refused inits leave nothing allocated (the leak checker watches).
TEST(VqeEq, InitRefusals) {
  const qv_eq_cfg user{};
  const vqe_module_config cfg = config_for(&user), no_user = config_for(nullptr);
  void* inst = nullptr;
  // Each call has a single bad argument beside otherwise valid ones, so a refusal can be traced to
  // that argument.
  EXPECT_EQ(vqe_eq_init(nullptr, 16000, &cfg), -1);
  EXPECT_EQ(vqe_eq_init(&inst, 16000, nullptr), -1);
  EXPECT_EQ(vqe_eq_init(&inst, 16000, &no_user), -1);
  for (int32_t rate : {48000, 32000, 0}) EXPECT_EQ(vqe_eq_init(&inst, rate, &cfg), -1) << rate;
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(vqe_eq_deinit(nullptr), 0);
}

struct Mapping {
  const char* name;
  std::vector<int8_t> user;   // g0 .. g9
  std::vector<int8_t> bands;  // gain_db 0 .. 29 at 16 kHz
};

class VqeEqMapping : public ::testing::TestWithParam<Mapping> {};

TEST_P(VqeEqMapping, UserGainsSpreadOverTheBands) {
  qv_eq_cfg user{};
  for (int i = 0; i < 10; ++i) user.gain_db[i] = GetParam().user[i];
  const vqe_module_config cfg = config_for(&user);
  void* inst = nullptr;
  // A failure must stop the test here, because params_of would dereference a null instance.
  ASSERT_EQ(vqe_eq_init(&inst, 16000, &cfg), 0);
  const vocis_eq_fir_params p = params_of(inst);
  EXPECT_EQ(p.rate_index, 1);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(p.gain_db[k], GetParam().bands[k]) << "band " << k;
  // Neither this value nor the balance period depends on gain_db, so both hold for every row of
  // the table.
  EXPECT_EQ(p.limit_threshold_db[0], -20);
  EXPECT_EQ(p.balance_period_ms, 1500);
  vqe_eq_deinit(inst);
}

// Band 0 stays at -50, g0 fills bands 1 and 2, and g1 to g6 take bands 3 to 8. Then g7 lands on
// band 12, g8 on 18 to 20 and g9 on 27 to 29, with whole-number steps between, truncated toward
// zero. From g6 = 3 to g7 = -2 the step is -5 / 4 = -1, giving 2, 1, 0 and then a jump to -2. In
// every_step, g8 = -7 to g9 = 14 climbs by 21 / 7 = 3 a band.
INSTANTIATE_TEST_SUITE_P(
    Table, VqeEqMapping,
    ::testing::Values(Mapping{"zeros",
                              {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                              {-50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      Mapping{"g6_3_g7_minus2",
                              {0, 0, 0, 0, 0, 0, 3, -2, -2, -2},
                              {-50, 0,  0,  0,  0,  0,  0,  0,  3,  2,  1,  0,  -2, -2, -2,
                               -2,  -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2}},
                      Mapping{"g6_0_g7_9",
                              {0, 0, 0, 0, 0, 0, 0, 9, 9, 9},
                              {-50, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 6, 9, 9, 9,
                               9,   9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
                      Mapping{"every_step",
                              {1, 2, 3, 4, 5, 6, 7, 0, -7, 14},
                              {-50, 1,  1,  2,  3,  4,  5,  6,  7, 6, 5, 4,  0,  -1, -2,
                               -3,  -4, -5, -7, -7, -7, -4, -1, 2, 5, 8, 11, 14, 14, 14}}),
    [](const auto& info) { return std::string(info.param.name); });

// At 8 kHz bands 20 .. 29 keep the defaults.
TEST(VqeEq, NarrowRateKeepsTheUpperDefaults) {
  qv_eq_cfg user{};
  for (auto& g : user.gain_db) g = 5;
  const vqe_module_config cfg = config_for(&user);
  void* inst = nullptr;
  ASSERT_EQ(vqe_eq_init(&inst, 8000, &cfg), 0);
  const vocis_eq_fir_params p = params_of(inst);
  EXPECT_EQ(p.rate_index, 0);
  // Starts at 1 because band 0 does not follow the user gains in the 16 kHz table either.
  for (int k = 1; k < 20; ++k) EXPECT_EQ(p.gain_db[k], 5) << k;
  for (int k = 20; k < 30; ++k) EXPECT_EQ(p.gain_db[k], g_vocis_eq_fir_params.gain_db[k]) << k;
  // 10 ms at 8000 samples a second.
  EXPECT_EQ(static_cast<vqe_eq_ctx*>(inst)->frame_len, 80);
  vqe_eq_deinit(inst);
}

// Output length by width, len 0 processing nothing, and a partial frame refused.
TEST(VqeEq, FrameLengths) {
  const qv_eq_cfg user{};
  std::vector<int32_t> wide(2 * 160 * 2, 100);
  std::vector<int32_t> outbuf(320);
  int16_t ref = 0;
  for (int32_t out_wide : {0, 1}) {
    const vqe_module_config cfg = config_for(&user, out_wide);
    void* inst = nullptr;
    ASSERT_EQ(vqe_eq_init(&inst, 16000, &cfg), 0);
    // 1280 bytes are one 10 ms frame at 16 kHz: 160 samples of two int32 values each.
    vqe_module_frame in{
        reinterpret_cast<int16_t*>(wide.data()), &ref, nullptr, nullptr, 1280, nullptr};
    vqe_module_frame out{
        reinterpret_cast<int16_t*>(outbuf.data()), nullptr, nullptr, nullptr, 0, nullptr};
    EXPECT_EQ(vqe_eq_process(inst, &in, &out), 0);
    // The same 160 samples leave as 4 bytes each when wide and 2 when narrow.
    EXPECT_EQ(out.len, out_wide ? 640 : 320);
    // The reference pointer is handed on, not copied into a buffer of the output frame.
    EXPECT_EQ(out.ref, &ref);
    in.len = 0;
    EXPECT_EQ(vqe_eq_process(inst, &in, &out), 0);
    EXPECT_EQ(out.len, 0);
    // One sample more than a frame; the input buffer holds two frames, so the length is wrong but
    // still within it.
    in.len = 1280 + 8;
    EXPECT_EQ(vqe_eq_process(inst, &in, &out), -1);
    EXPECT_EQ(vqe_eq_process(inst, nullptr, &out), -1);
    // A damaged guard is reported as a failure, not as success.
    in.len = 1280;
    // The length is a whole frame again, so the refusal below comes from the guard alone.
    static_cast<vqe_eq_ctx*>(inst)->guard = 0;
    EXPECT_EQ(vqe_eq_process(inst, &in, &out), -1);
    vqe_eq_deinit(inst);
  }
}

std::vector<int16_t> speechish(int rate, int frames) {
  std::vector<int16_t> x(static_cast<size_t>(rate / 100 * frames));
  for (size_t i = 0; i < x.size(); ++i) {
    // The envelope swings between 0 and 1 three times a second, so the level keeps changing as in
    // speech. The peak is at most 3000 + 1500 = 4500, well inside int16, and 1900 Hz stays below
    // half of the 8 kHz rate.
    const double t = double(i) / rate, env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    x[i] = static_cast<int16_t>(
        env * (3000 * std::sin(2 * M_PI * 440 * t) + 1500 * std::sin(2 * M_PI * 1900 * t)));
  }
  return x;
}

// Runs the gain control module over x with narrow or wide output.
std::vector<int32_t> agc_run(const std::vector<int16_t>& x, int rate, int32_t out_wide) {
  const vqe_module_config cfg{0, out_wide, 1, nullptr, -1};
  void* agc = nullptr;
  EXPECT_EQ(vqe_agc_init(&agc, rate, &cfg), 0);
  const int f = rate / 100;
  // The frame takes a non-const pointer, so the module gets a copy and the caller's signal can be
  // reused.
  std::vector<int16_t> in(x);
  std::vector<int32_t> out(x.size() * 2);  // room for wide frames
  vqe_module_frame fi{in.data(), nullptr, nullptr, nullptr, static_cast<int32_t>(2 * x.size()),
                      nullptr};
  vqe_module_frame fo{
      reinterpret_cast<int16_t*>(out.data()), nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(vqe_agc_process(agc, &fi, &fo), 0);
  vqe_agc_deinit(agc);
  // The wide result has two values a sample and goes back as it is; the narrow one is widened
  // below to one int32 a sample, so its size is the sample count.
  if (out_wide) return out;
  std::vector<int32_t> narrow(x.size());
  const auto* s16 = reinterpret_cast<const int16_t*>(out.data());
  for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = s16[i];
  (void)f;
  return narrow;
}

// The equaliser reads the gain control's wide hand-over as laid out: without filtering it gives
// exactly the overlap-add of the blocks, and that stays within a few steps of the gain control's
// own narrow output (which applies each frame's gain after the overlap-add instead of per block).
TEST(VqeEq, WideHandOverFromTheGainControlIsExact) {
  for (int rate : {8000, 16000}) {
    const std::vector<int16_t> x = speechish(rate, 100);
    const std::vector<int32_t> narrow = agc_run(x, rate, 0), wide = agc_run(x, rate, 1);
    eq_test::Eq eq(eq_test::flat_params(rate == 8000 ? 0 : 1));
    const int delay = eq.state().delay;
    const std::vector<int32_t> y = eq.run(wide, 0);
    const int l = eq.frame();
    const std::vector<int32_t> want = eq_test::overlap_added(wide, l, delay);
    for (size_t n = 0; n < narrow.size(); ++n) ASSERT_EQ(y[n], want[n]) << rate << " " << n;
    // The equaliser's output lags by delay samples, so the comparison starts there, which also
    // keeps the unsigned index from wrapping. The tolerance grows with the level: a sample of 2000
    // may differ by 4 + 20 = 24.
    for (size_t n = delay; n < narrow.size(); ++n)
      ASSERT_NEAR(y[n], narrow[n - delay], 4 + std::abs(narrow[n - delay]) / 100)
          << rate << " " << n;
  }
}

// Gain control then equaliser, both as modules at their chain defaults: the voice comes
// through at the gain control's level, shaped by at most a few dB.
TEST(VqeEq, GainControlThenEqualiser) {
  for (int rate : {8000, 16000}) {
    const std::vector<int16_t> x = speechish(rate, 200);
    const std::vector<int32_t> narrow = agc_run(x, rate, 0);
    std::vector<int32_t> wide = agc_run(x, rate, 1);
    const qv_eq_cfg user{};
    const vqe_module_config cfg = config_for(&user);
    void* eq = nullptr;
    ASSERT_EQ(vqe_eq_init(&eq, rate, &cfg), 0);
    std::vector<int16_t> y(x.size());
    vqe_module_frame fi{reinterpret_cast<int16_t*>(wide.data()), nullptr, nullptr, nullptr,
                        static_cast<int32_t>(8 * x.size()),      nullptr};
    vqe_module_frame fo{y.data(), nullptr, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(vqe_eq_process(eq, &fi, &fo), 0);
    EXPECT_EQ(fo.len, static_cast<int32_t>(2 * x.size()));
    vqe_eq_deinit(eq);
    std::vector<int32_t> y32(y.begin(), y.end());
    // Only the second of the two seconds is measured, leaving out the start-up. It spans three
    // whole envelope cycles, so the short filter delay hardly moves the level.
    const size_t from = y.size() / 2;
    const double db = 20 * std::log10(eq_test::rms(y32, from, y.size()) /
                                      eq_test::rms(narrow, from, narrow.size()));
    // 3 dB either way allows an amplitude ratio between about 0.71 and 1.41.
    EXPECT_NEAR(db, 0, 3) << rate;
  }
}

}  // namespace
