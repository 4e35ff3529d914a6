/*
 * Pins down the contract of the gain control's C interface: the sizes it reports, the code for
 * each bad argument and the order of the checks, and the state that init and set_params write or
 * keep. Tests take a valid parameter set, change a few fields and pass it to the check, to init on
 * a raw byte block, or to an Agc object that gives access to the handle and the state. The handle
 * points at the state block, whose first word is the magic; a test that alters it must restore it
 * before the next call that should succeed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "vocis/agc/src_lib/inc/vocis_agc.h"
#include "vocis/agc/src_lib/src/vocis_agc_state.h"

namespace {

using agc_test::Agc;
using agc_test::params_at;
using vocis::agc::State;

TEST(AgcApi, SizesAreTheSameOnEveryBuild) {
  int32_t size = 0, second = 7;
  EXPECT_EQ(vocis_agc_get_size(&size, &second), 0);
  // This is 8 bytes more than the 18016-byte bound below, which leaves room to move the state up
  // to an 8-byte boundary, at most 7 bytes on.
  EXPECT_EQ(size, 18024);
  EXPECT_EQ(second, 7);  // not written
  EXPECT_EQ(vocis_agc_get_size(nullptr, &second), -1);
  // The second pointer is required even though nothing is written through it.
  EXPECT_EQ(vocis_agc_get_size(&size, nullptr), -2);
  // The state holds no pointers: the same bytes on the 32-bit target and the 64-bit host.
  EXPECT_LE(sizeof(State), 18016u);
  // The exact size pins the layout, so a field that enlarges the state fails here first. The bound
  // above leaves 5416 bytes for growth.
  EXPECT_EQ(sizeof(State), 12600u);
  EXPECT_EQ(sizeof(vocis_agc_params), 28u);
}

TEST(AgcApi, DefaultsAreTheDocumentedOnes) {
  const vocis_agc_params& p = g_vocis_agc_params;
  EXPECT_EQ(p.rate_index, 1);
  EXPECT_EQ(p.target_level, -2);
  EXPECT_EQ(p.noise_floor, -40);
  EXPECT_EQ(p.max_gain, 25);
  EXPECT_EQ(p.min_gain, -25);
  EXPECT_EQ(p.adjust_speed, 10);
  EXPECT_EQ(p.improve_snr, 2);
  EXPECT_EQ(p.quiet_atten, 0);
  EXPECT_EQ(p.speech_level_floor, -40);
  EXPECT_EQ(p.use_hpf, 3);
  EXPECT_EQ(p.output_mode, 0);
  EXPECT_EQ(p.gain_step_up, 1024);
  EXPECT_EQ(p.gain_step_down, 3072);
  EXPECT_EQ(p.fixed_gain, 512);
  EXPECT_EQ(p.noise_suppress_switch, 1);
  EXPECT_EQ(p.confidence_floor, 0);
  EXPECT_EQ(p.level_smooth, 0);
  EXPECT_EQ(p.suppress_depth, 921);
  EXPECT_EQ(p.quiet_frame_limit, 32767);
  // The defaults must pass the check themselves: every row of kFieldCases starts from them, and a
  // bad default would hide the field under test.
  EXPECT_EQ(vocis_agc_check(&p), 0);
}

// Each row sets one field and names the code the check gives (0: accepted).
struct FieldCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*set)(vocis_agc_params&);
  int32_t code;
};

// Where a row expects 0 next to a refused value, the two mark the edge of the range: a target of
// -41 is refused and -40 accepted, a fixed gain of -3073 refused and -3072 accepted. The codes
// fall from -7 to -23 in the order of the checks.
const FieldCase kFieldCases[] = {
    {"rate 2", [](vocis_agc_params& p) { p.rate_index = 2; }, -7},
    {"rate 255 read signed", [](vocis_agc_params& p) { p.rate_index = 255; }, -7},
    {"target 0", [](vocis_agc_params& p) { p.target_level = 0; }, -8},
    {"target -41", [](vocis_agc_params& p) { p.target_level = -41; }, -8},
    {"target -40", [](vocis_agc_params& p) { p.target_level = -40; }, 0},
    {"noise floor -19", [](vocis_agc_params& p) { p.noise_floor = -19; }, -9},
    {"noise floor -66", [](vocis_agc_params& p) { p.noise_floor = -66; }, -9},
    {"max gain 31", [](vocis_agc_params& p) { p.max_gain = 31; }, -10},
    {"max gain -1", [](vocis_agc_params& p) { p.max_gain = -1; }, -10},
    {"min gain 1", [](vocis_agc_params& p) { p.min_gain = 1; }, -11},
    {"min gain -41", [](vocis_agc_params& p) { p.min_gain = -41; }, -11},
    {"speed 11", [](vocis_agc_params& p) { p.adjust_speed = 11; }, -12},
    {"improve snr 3", [](vocis_agc_params& p) { p.improve_snr = 3; }, -13},
    {"quiet atten 11", [](vocis_agc_params& p) { p.quiet_atten = 11; }, -14},
    {"speech floor -14", [](vocis_agc_params& p) { p.speech_level_floor = -14; }, -15},
    {"speech floor -51", [](vocis_agc_params& p) { p.speech_level_floor = -51; }, -15},
    {"hpf 6", [](vocis_agc_params& p) { p.use_hpf = 6; }, -16},
    {"hpf -1", [](vocis_agc_params& p) { p.use_hpf = -1; }, -16},
    {"output mode 2", [](vocis_agc_params& p) { p.output_mode = 2; }, -17},
    {"step up -1 compares unsigned", [](vocis_agc_params& p) { p.gain_step_up = -1; }, -18},
    {"step up 1025", [](vocis_agc_params& p) { p.gain_step_up = 1025; }, -18},
    {"step down 3073", [](vocis_agc_params& p) { p.gain_step_down = 3073; }, -19},
    {"step down -1", [](vocis_agc_params& p) { p.gain_step_down = -1; }, -19},
    {"fixed gain 3073", [](vocis_agc_params& p) { p.fixed_gain = 3073; }, -20},
    {"fixed gain -3073", [](vocis_agc_params& p) { p.fixed_gain = -3073; }, -20},
    {"fixed gain -3072", [](vocis_agc_params& p) { p.fixed_gain = -3072; }, 0},
    {"suppress switch 2", [](vocis_agc_params& p) { p.noise_suppress_switch = 2; }, -21},
    {"confidence floor -1", [](vocis_agc_params& p) { p.confidence_floor = -1; }, -22},
    {"level smooth 1025", [](vocis_agc_params& p) { p.level_smooth = 1025; }, -23},
    {"level smooth -1", [](vocis_agc_params& p) { p.level_smooth = -1; }, -23},
    {"suppress depth never refused", [](vocis_agc_params& p) { p.suppress_depth = -32768; }, 0},
    {"quiet frame limit never refused", [](vocis_agc_params& p) { p.quiet_frame_limit = -5; }, 0},
    {"first failing field wins",
     [](vocis_agc_params& p) {
       // Alone, this would give -10. It is set before the target level, yet the target's -8 is
       // returned, so the order of the checks decides and not the order of assignment.
       p.max_gain = 99;
       p.target_level = 5;
     },
     -8},
};

TEST(AgcApi, ParameterChecksInFieldOrder) {
  for (const FieldCase& c : kFieldCases) {
    // A fresh copy for each row keeps an earlier row's change from adding a second bad field.
    vocis_agc_params p = g_vocis_agc_params;
    c.set(p);
    EXPECT_EQ(vocis_agc_check(&p), c.code) << c.name;
    // init and set_params run the same checks.
    std::vector<uint8_t> mem(VOCIS_AGC_MEM_SIZE);
    void* h = nullptr;
    EXPECT_EQ(vocis_agc_init(&h, mem.data(), VOCIS_AGC_MEM_SIZE, &p), c.code) << c.name;
    // A new instance as well, because an accepted row replaces its parameters.
    Agc agc(g_vocis_agc_params);
    EXPECT_EQ(vocis_agc_set_params(agc.handle(), &p), c.code) << c.name;
  }
  EXPECT_EQ(vocis_agc_check(nullptr), -5);
}

TEST(AgcApi, InitRefusalsInOrderAndPlacement) {
  // The 8 spare bytes let the block start at any offset from 0 to 7 and still have its full size.
  std::vector<uint8_t> mem(VOCIS_AGC_MEM_SIZE + 8);
  void* h = nullptr;
  const vocis_agc_params& p = g_vocis_agc_params;
  vocis_agc_params bad = p;
  bad.rate_index = 9;
  // Everything is wrong here, and the missing handle pointer is reported first.
  EXPECT_EQ(vocis_agc_init(nullptr, nullptr, 0, nullptr), -3);
  EXPECT_EQ(vocis_agc_init(&h, nullptr, VOCIS_AGC_MEM_SIZE, &p), -4);
  EXPECT_EQ(vocis_agc_init(&h, mem.data(), VOCIS_AGC_MEM_SIZE, nullptr), -5);
  EXPECT_EQ(vocis_agc_init(&h, mem.data(), 10, &bad), -7);  // parameters before the size
  EXPECT_EQ(vocis_agc_init(&h, mem.data(), VOCIS_AGC_MEM_SIZE - 1, &p), -6);
  // None of the refusals above wrote to the handle.
  EXPECT_EQ(h, nullptr);
  for (int skew = 0; skew < 8; ++skew) {
    uint8_t* block = mem.data() + skew;
    ASSERT_EQ(vocis_agc_init(&h, block, VOCIS_AGC_MEM_SIZE, &p), 0);
    const auto at = reinterpret_cast<uintptr_t>(h);
    // Init moves the state up to the next multiple of 8: a block at an address 3 past one gets its
    // handle 5 bytes in. The unsigned difference below also catches a handle placed before the
    // block, because it would wrap to a huge value.
    EXPECT_EQ(at % 8, 0u);
    EXPECT_LT(at - reinterpret_cast<uintptr_t>(block), 8u);
    EXPECT_EQ(*static_cast<uint32_t*>(h), VOCIS_AGC_MAGIC);
  }
}

TEST(AgcApi, InitSetsTheDocumentedStartValues) {
  for (int rate : {8000, 16000}) {
    vocis_agc_params p = params_at(rate);
    p.quiet_atten = 4;
    p.improve_snr = 1;
    p.adjust_speed = 5;
    Agc agc(p);
    const State& st = agc.state();
    const bool wide = rate == 16000;
    // At both rates bins is half of fft_len, frame is 10 ms and window is two frames: 160 and 320
    // samples at 16000 Hz.
    EXPECT_EQ(st.fft_len, wide ? 512 : 256);
    EXPECT_EQ(st.bins, wide ? 256 : 128);
    EXPECT_EQ(st.frame, wide ? 160 : 80);
    EXPECT_EQ(st.window, wide ? 320 : 160);
    EXPECT_EQ(st.bands, wide ? 108 : 76);
    // Comes from the speed of 5 set above; GainStepFollowsTheSpeed has the other values.
    EXPECT_EQ(st.gain_step, 51);
    EXPECT_EQ(st.adjust_cap, 3072);
    EXPECT_EQ(st.quiet_tracking, 1);
    // The gain starts at the fixed gain, whose default is 512.
    EXPECT_EQ(st.gain, 512);
    EXPECT_EQ(st.prev_lin_gain, 1024);
    EXPECT_EQ(st.speech_level, -30720);
    EXPECT_EQ(st.background, -40960);
    EXPECT_EQ(st.min_bias, 2048);
    // The power of ten comes out as 3268640, and 67108864 / 3268640 = 20.5 is cut to 20.
    EXPECT_EQ(st.band_mag[0], 20);  // 2^26 / 10^(65520 / 32768) in Q15
    // The last band in use, 107 or 75, shows that the fill covers the full width at either rate.
    EXPECT_EQ(st.noise[st.bands - 1], 20);
    EXPECT_EQ(st.suppress[0], 1024);
    EXPECT_EQ(st.sub_min[11][st.bands - 1], 2048);
    EXPECT_EQ(st.level_history[9], -102400);
    // Slope and offset are those for a target level of -2: with g capped at 29491, the slope is
    // 1639 / 9831 in Q14, or 2731, and the offset is 3277 - 15565 = -12288.
    EXPECT_EQ(st.lim_slope, 2731);
    EXPECT_EQ(st.lim_offset, -12288);
  }
}

TEST(AgcApi, GainStepFollowsTheSpeed) {
  // The steps equal speed * 1024 / 100 without the fraction: 5 gives 51.2, so 51. The first
  // element is spelled std::pair because bare braces give the list no element type.
  for (auto [speed, step] : {std::pair{0, 0}, {1, 10}, {5, 51}, {10, 102}}) {
    vocis_agc_params p = g_vocis_agc_params;
    p.adjust_speed = static_cast<int8_t>(speed);
    Agc agc(p);
    EXPECT_EQ(agc.state().gain_step, step) << speed;
  }
}

// One apply call with chosen faults. Rows also carry faults that belong to later checks, so the
// expected code proves which check comes first: bad_magic is set in every row, but only the last
// one reports it.
struct ApplyCall {
  const char* name;
  bool null_handle, odd_handle, null_in, odd_in;
  int32_t out_wide;
  bool null_out, odd_out;
  int32_t mode;
  bool bad_magic;
  int32_t code;
};

// The check order: handle, alignment, input, the selected output, width, mode, magic.
const ApplyCall kApplyCalls[] = {
    {"null handle before all", true, false, true, false, 5, true, false, 9, true, -3},
    {"handle not 8-aligned", false, true, true, false, 0, true, false, 9, true, -26},
    {"null input", false, false, true, false, 0, true, false, 9, true, -24},
    {"null 16-bit output", false, false, false, false, 0, true, false, 9, true, -25},
    {"null wide output", false, false, false, false, 1, true, false, 9, true, -25},
    {"odd 16-bit output", false, false, false, false, 0, false, true, 9, true, -27},
    {"odd wide output", false, false, false, false, 1, false, true, 9, true, -27},
    {"odd input", false, false, false, true, 0, false, false, 9, true, -27},
    {"width 2", false, false, false, false, 2, false, false, 9, true, -28},
    {"mode 5", false, false, false, false, 0, false, false, 5, true, -29},
    {"negative mode", false, false, false, false, 0, false, false, -1, true, -29},
    {"wrong magic", false, false, false, false, 0, false, false, 1, true, -30},
};

TEST(AgcApi, ApplyRefusalsChangeNothing) {
  Agc agc(g_vocis_agc_params);
  auto* st = static_cast<uint8_t*>(agc.handle());
  // With the base aligned to 8, adding one byte surely gives an odd address, and the unshifted
  // buffers pass the alignment check.
  alignas(8) static int16_t in[162];
  alignas(8) static int16_t out16[162];
  alignas(8) static int32_t out32[322];
  for (const ApplyCall& c : kApplyCalls) {
    const uint32_t magic = *reinterpret_cast<uint32_t*>(st);
    // Flipping one bit is certain to differ from the valid magic.
    if (c.bad_magic) *reinterpret_cast<uint32_t*>(st) = magic ^ 1;
    // Taken after the magic is altered, so the comparison below expects the altered word too. The
    // magic may be restored only after that comparison.
    const std::vector<uint8_t> before(st, st + VOCIS_AGC_STATE_SIZE);
    // Four bytes on is still aligned for a 32-bit word but not to the 8 bytes the handle needs.
    void* handle = c.null_handle ? nullptr : c.odd_handle ? st + 4 : st;
    const int16_t* src =
        c.null_in  ? nullptr
        : c.odd_in ? reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(in) + 1)
                   : in;
    // Both outputs get the same fault, since out_wide selects the one that is checked.
    int16_t* o16 = c.null_out ? nullptr : out16;
    int32_t* o32 = c.null_out ? nullptr : out32;
    if (c.odd_out) {
      o16 = reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(out16) + 1);
      o32 = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(out32) + 1);
    }
    EXPECT_EQ(vocis_agc_apply(handle, src, nullptr, 0, 0, c.mode, 32767, 0, c.out_wide, o16, o32),
              c.code)
        << c.name;
    EXPECT_TRUE(std::memcmp(before.data(), st, before.size()) == 0) << c.name;
    *reinterpret_cast<uint32_t*>(st) = magic;
  }
  // After all the refusals the same state still takes a good call. The wide output may be null
  // because the 16-bit one is selected.
  EXPECT_EQ(vocis_agc_apply(st, in, nullptr, 0, 0, 1, 32767, 0, 0, out16, nullptr), 0);
}

TEST(AgcApi, ModeZeroRunsAsNormal) {
  const auto in = agc_test::speech_bursts(16000, 0.6, -20.0, -70.0, 11);
  Agc zero(g_vocis_agc_params), one(g_vocis_agc_params);
  // Two new instances get the same input, so the outputs must match sample for sample.
  EXPECT_EQ(zero.run(in, 0), one.run(in, 1));
  // The state records mode 1, not the 0 that was passed.
  EXPECT_EQ(zero.state().mode, 1);
}

TEST(AgcApi, SetAndGetParameters) {
  Agc agc(params_at(8000));
  vocis_agc_params out{};
  out.reserved = 0x5A;
  EXPECT_EQ(vocis_agc_get_params(nullptr, &out), -3);
  EXPECT_EQ(vocis_agc_get_params(agc.handle(), nullptr), -5);
  ASSERT_EQ(vocis_agc_get_params(agc.handle(), &out), 0);
  EXPECT_EQ(out.reserved, 0x5A);  // not written
  // The marker has to go first, because the comparison below covers the reserved byte as well.
  out.reserved = 0;
  vocis_agc_params expect = params_at(8000);
  EXPECT_EQ(std::memcmp(&out, &expect, sizeof out), 0);

  EXPECT_EQ(vocis_agc_set_params(nullptr, &expect), -3);
  EXPECT_EQ(vocis_agc_set_params(static_cast<uint8_t*>(agc.handle()) + 2, &expect), -26);
  EXPECT_EQ(vocis_agc_set_params(agc.handle(), nullptr), -5);
  // Refers to the first word of the live state, so assigning to it breaks or repairs the handle in
  // place.
  auto& magic = *static_cast<uint32_t*>(agc.handle());
  magic = 0;
  EXPECT_EQ(vocis_agc_set_params(agc.handle(), &expect), -30);
  EXPECT_EQ(vocis_agc_get_params(agc.handle(), &out), -30);
  magic = VOCIS_AGC_MAGIC;

  const vocis_version_info* version = nullptr;
  EXPECT_EQ(vocis_agc_get_version(nullptr), -31);
  ASSERT_EQ(vocis_agc_get_version(&version), 0);
  EXPECT_STREQ(version->compiler, "DS-5_RVDS4.0");
  const std::string text = version->version;
  // The text needs at least three characters; with fewer, substr would throw.
  EXPECT_EQ(text.substr(text.size() - 3), "AGC");
}

// A new rate re-sizes everything it must and keeps the signal trackers; the frames that follow
// run at the new length without reaching past the buffers (the sanitizers watch).
TEST(AgcApi, SetParamsChangesRateAndKeepsTheTrackers) {
  Agc agc(params_at(8000));
  agc.run(agc_test::speech_bursts(8000, 1.0, -20.0, -70.0, 3));
  // A reference to the live state: the checks after set_params see its new contents, so the old
  // values are copied out first.
  State& st = agc.state();
  const int32_t gain_before = st.gain, out_level = st.out_level, confidence = st.confidence;
  const int32_t history0 = st.history[0];
  // The first run must have moved the gain off its start value, or the reset checked below would
  // prove nothing.
  ASSERT_NE(gain_before, 512);
  vocis_agc_params p = params_at(16000);
  // Neither the default 512 nor likely to be reached by chance, so finding it in st.gain shows a
  // restart from the new fixed gain.
  p.fixed_gain = -100;
  ASSERT_EQ(vocis_agc_set_params(agc.handle(), &p), 0);
  EXPECT_EQ(st.frame, 160);
  EXPECT_EQ(st.bands, 108);
  EXPECT_EQ(st.gain, -100);
  EXPECT_EQ(st.adjust, 0);
  EXPECT_EQ(st.prev_lin_gain, 1024);
  // Level history and noise go back to their start values, while out_level, confidence and the
  // first history entry below keep what the 8000 Hz run left.
  EXPECT_EQ(st.level_history[0], -102400);
  EXPECT_EQ(st.noise[5], 20);
  EXPECT_EQ(st.out_level, out_level);
  EXPECT_EQ(st.confidence, confidence);
  EXPECT_EQ(st.history[0], history0);
  EXPECT_EQ(agc.frame(), 160);
  const auto out = agc.run(agc_test::speech_bursts(16000, 1.0, -20.0, -70.0, 4));
  // Measuring starts at sample 8000, which gives the gain half a second at the new rate to settle.
  EXPECT_GT(agc_test::peak_dbfs(out, 8000, 16000), -12.0);
}

}  // namespace
