/*
 * Checks the noise reducer's C interface: sizes and defaults, parameter limits, refusal codes,
 * memory placement and the frame counter. Init builds the state inside a block supplied by the
 * caller and returns a handle into it, which set_params, get_params and apply then take. Most
 * tests get a ready instance from Reducer and read or alter its state directly, which lets them
 * reach conditions the interface alone could not produce quickly. Refused calls are checked for
 * side effects as well as for their codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/vocis/anr/anr_reducer.h"

namespace {

using namespace anr_test;

TEST(AnrApi, SizeVersionAndDefaults) {
  int32_t size = 0;
  EXPECT_EQ(vocis_ipc_anr_get_size(&size), 0);
  EXPECT_EQ(size, 11512);  // the same on the 32-bit and the 64-bit build
  EXPECT_EQ(vocis_ipc_anr_get_size(nullptr), -1);

  const vocis_version_info* v = nullptr;
  EXPECT_EQ(vocis_ipc_anr_get_version(&v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->compiler, "DS-5_RVDS4.0");
  const std::string version = v->version;
  // Only the ending is fixed, so the rest of the version text can change. A text shorter than
  // three characters would make substr throw.
  EXPECT_EQ(version.substr(version.size() - 3), "ANR");
  EXPECT_NE(v->build_time[0], '\0');
  // A null argument gives -17 here but -1 from get_size.
  EXPECT_EQ(vocis_ipc_anr_get_version(nullptr), -17);

  const vocis_anr_params& d = g_vocis_anr_params.params;
  EXPECT_EQ(d.rate_index, 0);
  EXPECT_EQ(d.hpf_switch, 1);
  EXPECT_EQ(d.nr_intensity, 25);
  EXPECT_EQ(d.low_band_weight, 32767);
  EXPECT_EQ(d.vad_noise_level_db, 25);
  EXPECT_EQ(d.noise_floor_bias, 0);
  EXPECT_EQ(d.high_band_noise_slope, 0);
  EXPECT_EQ(d.high_band_atten, 0);
  EXPECT_EQ(d.music_probe_switch, 1);
  for (uint8_t b : g_vocis_anr_params.pad) EXPECT_EQ(b, 0);
}

// change edits a fresh default record. The two expected codes differ only where the rate index is
// out of range.
struct ParamCase {
  const char* what;
  std::function<void(vocis_anr_params&)> change;
  int32_t at_init, at_set;
};

// Each field's limits, and which check wins when two fail; set_params never checks the rate.
TEST(AnrApi, ParameterChecksInOrder) {
  using P = vocis_anr_params&;
  // Rows with two faults pin down the order: rate, high-pass switch, intensity, weight, and
  // attenuation before the music switch. With rate 2 and hpf 2, init stops at -6 while set skips
  // the rate and reports -8. Slope and attenuation share -18, so that code does not tell which one
  // failed. Limits are tried on both sides, such as weight 16384 accepted and 16383 refused.
  const ParamCase cases[] = {
      {"defaults", [](P) {}, 0, 0},
      {"rate 1", [](P p) { p.rate_index = 1; }, 0, 0},
      {"rate 2", [](P p) { p.rate_index = 2; }, -6, 0},
      {"rate 2 and hpf 2", [](P p) { p.rate_index = 2, p.hpf_switch = 2; }, -6, -8},
      {"hpf 0", [](P p) { p.hpf_switch = 0; }, 0, 0},
      {"hpf 2", [](P p) { p.hpf_switch = 2; }, -8, -8},
      {"hpf 2 and intensity 26", [](P p) { p.hpf_switch = 2, p.nr_intensity = 26; }, -8, -8},
      {"intensity 0", [](P p) { p.nr_intensity = 0; }, 0, 0},
      {"intensity 26", [](P p) { p.nr_intensity = 26; }, -7, -7},
      {"intensity -1", [](P p) { p.nr_intensity = -1; }, -7, -7},
      {"intensity 26 and weight low", [](P p) { p.nr_intensity = 26, p.low_band_weight = 0; }, -7,
       -7},
      {"weight 16384", [](P p) { p.low_band_weight = 16384; }, 0, 0},
      {"weight 16383", [](P p) { p.low_band_weight = 16383; }, -9, -9},
      {"weight -1", [](P p) { p.low_band_weight = -1; }, -9, -9},
      {"vad level 10", [](P p) { p.vad_noise_level_db = 10; }, 0, 0},
      {"vad level 30", [](P p) { p.vad_noise_level_db = 30; }, 0, 0},
      {"vad level 9", [](P p) { p.vad_noise_level_db = 9; }, -10, -10},
      {"vad level 31", [](P p) { p.vad_noise_level_db = 31; }, -10, -10},
      {"bias 1024", [](P p) { p.noise_floor_bias = 1024; }, 0, 0},
      {"bias 1025", [](P p) { p.noise_floor_bias = 1025; }, -11, -11},
      {"bias -1", [](P p) { p.noise_floor_bias = -1; }, -11, -11},
      {"slope 24567", [](P p) { p.high_band_noise_slope = 24567; }, 0, 0},
      {"slope 24568", [](P p) { p.high_band_noise_slope = 24568; }, -18, -18},
      {"slope -1", [](P p) { p.high_band_noise_slope = -1; }, -18, -18},
      {"atten 32767", [](P p) { p.high_band_atten = 32767; }, 0, 0},
      {"atten -1", [](P p) { p.high_band_atten = -1; }, -18, -18},
      {"atten -1 and music 2", [](P p) { p.high_band_atten = -1, p.music_probe_switch = 2; }, -18,
       -18},
      {"music 0", [](P p) { p.music_probe_switch = 0; }, 0, 0},
      {"music 2", [](P p) { p.music_probe_switch = 2; }, -12, -12},
      {"reserved", [](P p) { p.reserved = 0xFF; }, 0, 0},
  };
  for (const ParamCase& c : cases) {
    vocis_anr_params p = default_params(8000);
    c.change(p);
    std::vector<unsigned char> mem(VOCIS_ANR_MEM_SIZE);
    void* handle = nullptr;
    // The second argument selects the rule set: 1 includes the rate check, 0 leaves it out as
    // set_params does.
    EXPECT_EQ(vocis_ipc_anr_check(&p, 1), c.at_init) << c.what;
    EXPECT_EQ(vocis_ipc_anr_check(&p, 0), c.at_set) << c.what;
    EXPECT_EQ(vocis_ipc_anr_init(&handle, mem.data(), VOCIS_ANR_MEM_SIZE, &p), c.at_init) << c.what;
    // A new instance with valid parameters for each row, so an earlier row cannot affect the set
    // result.
    Reducer r(default_params(8000));
    // Zeroed, like after below, because the two records are compared byte by byte.
    vocis_anr_params before{};
    ASSERT_EQ(vocis_ipc_anr_get_params(r.handle, &before), 0);
    EXPECT_EQ(vocis_ipc_anr_set_params(r.handle, &p), c.at_set) << c.what;
    if (c.at_set != 0) {  // a refused record leaves the previous parameters in force
      vocis_anr_params after{};
      ASSERT_EQ(vocis_ipc_anr_get_params(r.handle, &after), 0);
      EXPECT_EQ(std::memcmp(&before, &after, sizeof after), 0) << c.what;
    }
  }
}

TEST(AnrApi, InitRefusalsLeaveTheBlockUntouched) {
  vocis_anr_params p = default_params(8000);
  std::vector<unsigned char> mem(VOCIS_ANR_MEM_SIZE, 0xAB);
  // A recognisable non-null address, so a refusal that stored anything in the handle, even null,
  // would be noticed.
  void* handle = &mem;
  EXPECT_EQ(vocis_ipc_anr_init(nullptr, mem.data(), VOCIS_ANR_MEM_SIZE, &p), -2);
  EXPECT_EQ(vocis_ipc_anr_init(&handle, nullptr, VOCIS_ANR_MEM_SIZE, &p), -3);
  EXPECT_EQ(vocis_ipc_anr_init(&handle, mem.data(), VOCIS_ANR_MEM_SIZE, nullptr), -4);
  EXPECT_EQ(vocis_ipc_anr_init(&handle, mem.data(), VOCIS_ANR_MEM_SIZE - 1, &p), -5);
  // A negative size has to be compared as signed; converted to unsigned it would look huge and
  // pass.
  EXPECT_EQ(vocis_ipc_anr_init(&handle, mem.data(), -1, &p), -5);
  p.nr_intensity = 26;  // parameters are checked before the size
  // A size of 10 with valid parameters would give -5, so -7 proves the order.
  EXPECT_EQ(vocis_ipc_anr_init(&handle, mem.data(), 10, &p), -7);
  EXPECT_EQ(handle, &mem);
  for (unsigned char b : mem) ASSERT_EQ(b, 0xAB);
}

// The state sits at the first 8-byte boundary and stays inside the 11,512 bytes at any
// alignment of the block; the block is allocated exactly, so AddressSanitizer sees any overrun.
TEST(AnrApi, ExactBlockAtEveryAlignment) {
  for (int rate : {8000, 16000})
    for (size_t offset = 0; offset < 8; ++offset) {
      // The allocation starts on an 8-byte boundary on common platforms, so the offsets cover each
      // alignment. With offset 3 the state moves up 5 bytes, to raw + 8. The fill marks the bytes
      // around it that must stay unchanged.
      std::vector<unsigned char> raw(offset + VOCIS_ANR_MEM_SIZE, 0xCD);
      unsigned char* mem = raw.data() + offset;
      void* handle = nullptr;
      const vocis_anr_params p = default_params(rate);
      ASSERT_EQ(vocis_ipc_anr_init(&handle, mem, VOCIS_ANR_MEM_SIZE, &p), 0) << offset;
      const auto at = reinterpret_cast<uintptr_t>(handle);
      EXPECT_EQ(at % 8, 0u);
      EXPECT_LT(at - reinterpret_cast<uintptr_t>(mem), 8u);
      EXPECT_EQ(*static_cast<uint32_t*>(handle), 0x414E5249u);
      std::vector<int16_t> frame(static_cast<size_t>(rate / 100), 1000);
      // Running frames as well as init also catches stray writes made during processing.
      for (int n = 0; n < 3; ++n)
        ASSERT_EQ(vocis_ipc_anr_apply(handle, frame.data(), frame.data()), 0);
      // Covers the offset bytes and the gap skipped for alignment.
      for (unsigned char* b = raw.data(); b < static_cast<unsigned char*>(handle); ++b)
        ASSERT_EQ(*b, 0xCD) << "before the state, offset " << offset;
      // Covers what remains of the block after the state; how much that is depends on the gap used
      // in front.
      for (unsigned char* b = static_cast<unsigned char*>(handle) + VOCIS_ANR_STATE_SIZE;
           b < raw.data() + raw.size(); ++b)
        ASSERT_EQ(*b, 0xCD) << "after the state, offset " << offset;
    }
}

TEST(AnrApi, RateTable) {
  struct Case {
    int rate;
    int32_t frame, window, fft, bands;
  };
  // The window spans two frames, and the transform is the next power of two: 160 samples go into
  // 256, and 320 into 512.
  for (const Case& c : {Case{8000, 80, 160, 256, 24}, Case{16000, 160, 320, 512, 30}}) {
    Reducer r(default_params(c.rate));
    // Stops here if init failed, since state() is read next.
    ASSERT_EQ(r.init_result, 0);
    const auto& s = r.state();
    EXPECT_EQ(s.frame_len, c.frame);
    EXPECT_EQ(s.win_len, c.window);
    EXPECT_EQ(s.fft_len, c.fft);
    EXPECT_EQ(s.bands, c.bands);
    EXPECT_EQ(s.frame_count, 0);
    EXPECT_EQ(s.tonal.sum_ref, 0x158000);
    EXPECT_EQ(s.tonal.theta_max, 0x160000);
    EXPECT_EQ(s.tonal.theta_min, 0x140000);
    for (int16_t q : s.gain_smooth) EXPECT_EQ(q, 31129);
    // The transform tables are found separately from fft_len, and the two have to agree.
    EXPECT_EQ(vocis::anr::fft_spec(r.state())->n, c.fft);
  }
}

TEST(AnrApi, CallRefusalsAndBrokenMagic) {
  Reducer r(default_params(8000));
  std::vector<int16_t> in(80, 100), out(80, 7);
  vocis_anr_params p = default_params(8000);
  // Each code names the bad argument: -2 the handle, -13 the input, -14 the output, -4 the
  // parameter record.
  EXPECT_EQ(vocis_ipc_anr_apply(nullptr, in.data(), out.data()), -2);
  EXPECT_EQ(vocis_ipc_anr_apply(r.handle, nullptr, out.data()), -13);
  EXPECT_EQ(vocis_ipc_anr_apply(r.handle, in.data(), nullptr), -14);
  EXPECT_EQ(vocis_ipc_anr_set_params(nullptr, &p), -2);
  EXPECT_EQ(vocis_ipc_anr_set_params(r.handle, nullptr), -4);
  EXPECT_EQ(vocis_ipc_anr_get_params(nullptr, &p), -2);
  EXPECT_EQ(vocis_ipc_anr_get_params(r.handle, nullptr), -4);

  // Flipping one bit is certain to make the mark wrong. The calls below pass valid pointers, so
  // -16 can only come from the mark.
  r.state().magic ^= 1;
  EXPECT_EQ(vocis_ipc_anr_apply(r.handle, in.data(), out.data()), -16);
  for (int16_t v : out) ASSERT_EQ(v, 7);
  // A refused frame is not counted either.
  EXPECT_EQ(r.state().frame_count, 0);
  EXPECT_EQ(vocis_ipc_anr_set_params(r.handle, &p), -16);
  EXPECT_EQ(vocis_ipc_anr_get_params(r.handle, &p), -16);
}

TEST(AnrApi, SetParamsKeepsTheRateAndCopiesTheRest) {
  Reducer r(default_params(8000));
  // These values pass the checks and differ from the defaults, so a field that was not copied
  // would show up.
  vocis_anr_params p = {1, 0, 3, 20000, 12, 100, 2000, 5, 0, 0};
  ASSERT_EQ(vocis_ipc_anr_set_params(r.handle, &p), 0);
  vocis_anr_params got{};
  ASSERT_EQ(vocis_ipc_anr_get_params(r.handle, &got), 0);
  // The expected record keeps the instance's own rate index. Taking over index 1 would mean
  // 160-sample frames, while the caller still passes 80.
  p.rate_index = 0;
  EXPECT_EQ(std::memcmp(&got, &p, sizeof p), 0);
  EXPECT_EQ(r.state().frame_len, 80);
  std::vector<int16_t> frame(80, 500);
  EXPECT_EQ(vocis_ipc_anr_apply(r.handle, frame.data(), frame.data()), 0);
}

TEST(AnrApi, InPlaceMatchesSeparateBuffers) {
  for (int rate : {8000, 16000}) {
    // Two instances, because each carries history from frame to frame; both must see the same
    // inputs in the same order.
    Reducer a(default_params(rate)), b(default_params(rate));
    const size_t f = static_cast<size_t>(a.frame());
    uint32_t seed = 1;
    for (int n = 0; n < 50; ++n) {
      std::vector<int16_t> in(f), out(f);
      // A small generator that relies on unsigned wrap-around. The shift keeps the top 14 bits, so
      // samples lie in 0 to 16383; the first one is 4209.
      for (int16_t& v : in) v = static_cast<int16_t>((seed = seed * 1103515245 + 12345) >> 18);
      ASSERT_EQ(vocis_ipc_anr_apply(a.handle, in.data(), out.data()), 0);
      // Has to follow the call on a, because it overwrites the input. From here in holds b's
      // output.
      ASSERT_EQ(vocis_ipc_anr_apply(b.handle, in.data(), in.data()), 0);
      ASSERT_EQ(in, out) << "frame " << n;
    }
  }
}

// Start-up periods come once: past 0x7EEEEEEE the count goes on from 1000.
TEST(AnrApi, FrameCounterRestartsAt1000) {
  Reducer r(default_params(8000));
  std::vector<int16_t> frame(80, 0);
  vocis_ipc_anr_apply(r.handle, frame.data(), frame.data());
  EXPECT_EQ(r.state().frame_count, 1);
  // Set by hand, since counting this far would take about 246 days of 10 ms frames.
  r.state().frame_count = 0x7EEEEEEE - 1;
  vocis_ipc_anr_apply(r.handle, frame.data(), frame.data());
  // The limit itself is still a valid count; only the frame after it jumps back, and to 1000
  // rather than 0.
  EXPECT_EQ(r.state().frame_count, 0x7EEEEEEE);
  vocis_ipc_anr_apply(r.handle, frame.data(), frame.data());
  EXPECT_EQ(r.state().frame_count, 1000);
}

}  // namespace
