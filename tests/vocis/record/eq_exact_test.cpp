// The record equaliser, its taps and every output sample, against a plain rendering of its design
// and frame steps over a few seconds of varied input at both rates, with parameter changes.
#include <gtest/gtest.h>

#include <vector>

#include "tests/vocis/eq/eq_math_reference.h"
#include "tests/vocis/record/stage_reference.h"
#include "vocis/record/src_lib/src_eq/vocis_eq_fir_api.h"

namespace {

// Builds one of four gain settings, with which from 0 to 3: flat, a mixed shape with runs of equal
// gains, a single step from 3 to -10 dB, and a sign change at each band that leaves no neighbours
// equal.
record_eq_params settings(int which) {
  record_eq_params p{};
  const int8_t shapes[4][50] = {
      {},  // flat
      {-50, -50, -20, -6, 0, 3, 6, 6,  6,   4,   2,  0,  0,  -3, -3, -8, -12,
       20,  20,  10,  5,  5, 5, 0, -1, -2,  -3,  -4, -5, -6, 12, 12, 9,  9,
       0,   0,   -9,  -9, 3, 3, 3, 3,  -40, -40, 2,  2,  2,  2,  2,  7},
      {3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,
       3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   -10, -10, -10, -10, -10,
       -10, -10, -10, -10, -10, -10, -10, -10, -10, -10, -10, -10, -10, -10, -10, -10},
      {10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,
       -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10,
       10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10, 10,  -10}};
  for (int k = 0; k < 50; ++k) p.gain_db[k] = shapes[which][k];
  // The global gain adds to the band gains: setting 2 spans 7 to -6 dB and setting 3 spans 7 to
  // -13 dB. Setting 1 already reaches -50 dB, so it keeps 0; a total of -51 dB would be refused.
  p.global_gain_db = static_cast<int8_t>(which == 2 ? 4 : which == 3 ? -3 : 0);
  return p;
}

// Pins the reference helpers to fixed numbers first, so that a mismatch in the next test can be
// told apart from a broken reference.
TEST(RecordEqExact, ReferenceRoutinesGiveTheWorkedValues) {
  EXPECT_EQ(eq_ref::divide(81920, 40, 0), 2048);
  // The exact quotient is 8000 * 64 / 256 = 2000; the expected 1999 pins the routine's downward
  // error, which a plain division would not reproduce.
  EXPECT_EQ(eq_ref::divide(8000, 256, 6), 1999);
  EXPECT_EQ(eq_ref::exp10(0, 12), 4096);
  EXPECT_EQ(eq_ref::exp10(4096, 12), 40960);
  // 512 in Q12 is 0.125, and 10^0.125 * 4096 is about 5462, so the fixed-point result sits two
  // units low.
  EXPECT_EQ(eq_ref::exp10(512, 12), 5460);
  EXPECT_NEAR(eq_ref::sincos(0).sin, -3, 3);
  EXPECT_NEAR(eq_ref::sincos(0).cos, 2147483631, 8);
  EXPECT_NEAR(eq_ref::sincos(0x40000000u).sin, 2147483636, 8);
  const std::vector<int16_t> w48 = eq_ref::kaiser_half(160);
  EXPECT_EQ(std::vector<int16_t>(w48.begin(), w48.begin() + 6),
            (std::vector<int16_t>{38, 46, 55, 65, 75, 87}));
  EXPECT_EQ(eq_ref::kaiser_half(80).back(), 16384);
}

TEST(RecordEqExact, TapsAndEveryOutputSampleMatchThePlainRendering) {
  for (const int rate_index : {1, 2}) {
    const int rate = rate_index == 1 ? 16000 : 48000, l = rate_index == 1 ? 160 : 480;
    // The taps are symmetric about index h - 1, which gives an odd count: 159 at 16 kHz and 319 at
    // 48 kHz.
    const int h = rate_index == 1 ? 80 : 160, taps_n = 2 * h - 1;
    const std::vector<int16_t> a = record_ref::varied_input(rate, l, 3.0, 31);
    const std::vector<int16_t> b = record_ref::varied_input(rate, l, 3.0, 32);
    // Both rates use this static buffer in turn, so init has to run at the start of each pass.
    alignas(8) static uint8_t mem[RECORD_EQ_FIR_STATE_RESERVE];
    ASSERT_EQ(record_record_vocis_eq_fir_init(mem, 2, 2, rate_index), 0);
    // Reads the taps straight from the state, which relies on them following the head directly.
    const int32_t* lib_taps = reinterpret_cast<const int32_t*>(mem + sizeof(record_eq_fir_head));
    record_ref::RefEq ref(rate_index, 2);
    const size_t frames = a.size() / l;
    // Stops a rate after three mismatches, as one wrong tap would otherwise flood the log with bad
    // samples.
    int bad = 0;
    for (size_t f = 0; f < frames && bad < 3; ++f) {
      // A new setting every quarter of the run; the histories carry over.
      if (f % (frames / 4) == 0) {
        SCOPED_TRACE(testing::Message() << "rate " << rate << " setting " << f / (frames / 4));
        // The modulo wraps the index when the frames do not divide by four: with 302 frames a
        // quarter is 75, and frame 300 would otherwise ask for setting 4.
        const record_eq_params p = settings(static_cast<int>(f / (frames / 4)) % 4);
        ASSERT_EQ(record_record_vocis_eq_fir_set_params(mem, &p), 0);
        ref.set(p.gain_db, p.global_gain_db);
        for (int k = 0; k < taps_n && bad < 3; ++k)
          if (lib_taps[k] != ref.taps[k])
            ADD_FAILURE() << "tap " << k << ": " << lib_taps[k] << " vs " << ref.taps[k], ++bad;
      }
      std::vector<int32_t> x0(l), x1(l), y0(l), y1(l);
      // Channel 2 gets a spike of 40000, beyond the 16-bit range, at every seventh sample, with a
      // sign that flips each frame. Its input differs from channel 1's, so mixed-up histories
      // would show.
      for (int i = 0; i < l; ++i)
        x0[i] = a[f * l + i], x1[i] = (i + f) % 7 == 0 ? 40000 * ((f & 1) ? 1 : -1) : b[f * l + i];
      ASSERT_EQ(record_record_vocis_eq_fir_apply(mem, x0.data(), x1.data(), nullptr, y0.data(),
                                                 y1.data(), nullptr, 1),
                0);
      // The reference must see every frame of both channels in the same order as the library,
      // because earlier input still affects later output.
      std::vector<int32_t> w0(l), w1(l);
      ref.frame(0, x0.data(), w0.data());
      ref.frame(1, x1.data(), w1.data());
      for (int n = 0; n < l && bad < 3; ++n)
        if (y0[n] != w0[n] || y1[n] != w1[n])
          ADD_FAILURE() << "rate " << rate << " frame " << f << " sample " << n << ": " << y0[n]
                        << ", " << y1[n] << " vs " << w0[n] << ", " << w1[n],
              ++bad;
    }
  }
}

}  // namespace
