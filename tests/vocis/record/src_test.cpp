/*
 * Runs the four sample-rate converters frame by frame and holds them against double-precision
 * models that process the whole stream in one pass with the library's own coefficient tables. The
 * converter list drives most of the tests: a fresh state is made, frames go through it in order so
 * that its history carries over, and the collected output is compared with the model or measured
 * as a gain. Further tests check the sums and symmetry of the tables themselves, the settling and
 * saturation of constant input, the separation of the two channels, and that a refused call leaves
 * state and output as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "tests/vocis/record/tone.h"
#include "vocis/record/src_lib/src_src/vocis_src_api.h"
#include "vocis/record/src_lib/src_src/vocis_src_tab.h"

namespace {

using record_test::amplitude_at;
using record_test::db;
using record_test::tone;

// 2^31, the weight of 1.0 in Q31; half of it is the weight of 1.0 in Q30.
constexpr double kQ31 = 2147483648.0;

using Apply = int32_t (*)(record_src_state*, const int16_t*, const int16_t*, int16_t*, int16_t*);

// The lengths are samples per channel in one 10 ms frame, so in_len / in_rate equals out_len /
// out_rate: 441 / 44100 = 480 / 48000.
struct Converter {
  const char* name;
  Apply apply;
  int in_len, out_len;
  double in_rate, out_rate;
};

// The order matters: the frequency points and the settling test pick converters by their index
// here.
const Converter kConverters[] = {
    {"8to16", record_record_vocis_src_8to16_apply, 80, 160, 8000, 16000},
    {"16to8", record_record_vocis_src_16to8_apply, 160, 80, 16000, 8000},
    {"441to480", record_record_vocis_src_441to480_apply, 441, 480, 44100, 48000},
    {"480to441", record_record_vocis_src_480to441_apply, 480, 441, 48000, 44100},
};

std::unique_ptr<record_src_state> make_state(int channels) {
  auto state = std::make_unique<record_src_state>();
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(record_record_vocis_src_init(state.get(), channels), 0);
  return state;
}

// Frame by frame through one converter, one or two channels.
std::vector<int16_t> convert(const Converter& c, const std::vector<int16_t>& in,
                             record_src_state* state, const std::vector<int16_t>* in1 = nullptr,
                             std::vector<int16_t>* out1 = nullptr) {
  // A trailing partial frame is dropped; in1, when given, must hold at least as many whole frames
  // as in.
  const size_t frames = in.size() / size_t(c.in_len);
  std::vector<int16_t> out(frames * size_t(c.out_len));
  // Sized before the loop, since the pointers taken below point into this buffer.
  if (out1) out1->assign(out.size(), 0);
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* second = in1 ? in1->data() + f * size_t(c.in_len) : nullptr;
    int16_t* second_out = out1 ? out1->data() + f * size_t(c.out_len) : nullptr;
    EXPECT_EQ(c.apply(state, in.data() + f * size_t(c.in_len), second,
                      out.data() + f * size_t(c.out_len), second_out),
              0);
  }
  return out;
}

// Starts from a fresh one-channel state, so the result depends on the input alone and two calls
// can be compared directly.
std::vector<int16_t> convert(const Converter& c, const std::vector<int16_t>& in) {
  auto state = make_state(1);
  return convert(c, in, state.get());
}

// ---- a double-precision model of each converter over a whole stream (silence before it) ----

double at(const std::vector<int16_t>& u, long t) {
  // Only the negative side matters to the models: their delays keep the newest index inside the
  // stream, for example m - 46 + 46 = m in the 8 to 16 model.
  return t < 0 || t >= long(u.size()) ? 0.0 : double(u[size_t(t)]);
}

std::vector<double> model_8to16(const std::vector<int16_t>& u) {
  const int32_t* table = record_record_g_vocis_isrc_doublesample_fir_q31;
  std::vector<double> out(2 * u.size());
  for (long m = 0; m < long(u.size()); ++m) {
    // Output pair m is centred 46 samples back, so the widest tap reaches just u[m], the newest
    // sample a frame-by-frame converter can have. The even output sits on sample t, the odd one
    // half-way between t and t + 1, which is why its pairs start at t and t + 1.
    const long t = m - 46;
    double even = at(u, t) * kIsrcDoubleCentreTap, odd = 0;
    for (int j = 1; j <= 46; ++j) {
      even += table[2 * j - 1] * (at(u, t - j) + at(u, t + j));
      odd += table[2 * j - 2] * (at(u, t + 1 - j) + at(u, t + j));
    }
    // Each phase's taps sum to 2^30, so this division gives unity gain at DC.
    out[size_t(2 * m)] = even / (kQ31 / 2);
    out[size_t(2 * m + 1)] = odd / (kQ31 / 2);
  }
  return out;
}

std::vector<double> model_16to8(const std::vector<int16_t>& u) {
  const int32_t* table = record_record_g_vocis_isrc_halfsample_fir_q31;
  std::vector<double> out(u.size() / 2);
  for (long m = 0; m < long(out.size()); ++m) {
    // Output m spans inputs 2m - 31 to 2m - 1. Output 0 therefore sees nothing but the silence
    // before the stream, and 31 samples of history are enough.
    const long t = 2 * m - 16;
    double acc = at(u, t) * kIsrcHalfCentreTap;
    for (int j = 1; j <= 15; ++j) acc += table[j - 1] * (at(u, t - j) + at(u, t + j));
    out[size_t(m)] = acc / kQ31;
  }
  return out;
}

// Factor 2 then the fractional stage: output o sits at z position step * o / phases.
std::vector<double> model_two_stage(const std::vector<int16_t>& u, const int32_t* frac, long step,
                                    long phases, size_t n_out) {
  const int32_t* p = record_record_g_vocis_asrc_doublesample_fir_q31_2phase;
  std::vector<double> z(2 * u.size());
  for (long g = 0; g < long(u.size()); ++g) {
    double even = 0, odd = 0;
    // The table holds 81 taps for the even phase followed by 80 for the odd one; with k starting
    // at 1, p[80 + k] begins at entry 81.
    for (int k = 0; k <= 80; ++k) even += at(u, g + k - 80) * p[k];
    for (int k = 1; k <= 80; ++k) odd += at(u, g + k - 80) * p[80 + k];
    // The taps sum to 2^30 but are divided by 2^31, so z is at half scale; the factor 2.0 on the
    // final output restores it.
    z[size_t(2 * g)] = even / kQ31;
    z[size_t(2 * g + 1)] = odd / kQ31;
  }
  std::vector<double> out(n_out);
  for (long o = 0; o < long(n_out); ++o) {
    // The quotient is the whole position in z and the remainder picks the row of 20 taps. For 147
    // / 80, output 1 has s = 1 and phase 67, output 2 has s = 3 and phase 54.
    const long s = step * o / phases, phase = step * o % phases;
    double acc = 0;
    for (int k = 0; k < 20; ++k) {
      // The last of the 20 taps falls on z[s], so no later value is needed; positions before the
      // stream count as silence.
      const long i = s + k - 19;
      if (i >= 0) acc += z[size_t(i)] * frac[20 * phase + k];
    }
    out[size_t(o)] = 2.0 * acc / kQ31;
  }
  return out;
}

// The steps are ratios of the doubled input rate to the output rate: 88200 / 48000 = 147 / 80 and
// 96000 / 44100 = 320 / 147.
std::vector<double> model(const Converter& c, const std::vector<int16_t>& u) {
  const size_t n_out = u.size() / size_t(c.in_len) * size_t(c.out_len);
  if (c.apply == record_record_vocis_src_8to16_apply) return model_8to16(u);
  if (c.apply == record_record_vocis_src_16to8_apply) return model_16to8(u);
  if (c.apply == record_record_vocis_src_441to480_apply)
    return model_two_stage(u, record_record_g_vocis_asrc_polyfir_882to480_q31, 147, 80, n_out);
  return model_two_stage(u, record_record_g_vocis_asrc_polyfir_960to441_q31, 320, 147, n_out);
}

std::vector<int16_t> noise(size_t n, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, amplitude);
  std::vector<int16_t> x(n);
  // Clamped before the cast because a normal distribution has no bounds and its tails could leave
  // the 16-bit range.
  for (auto& v : x) v = static_cast<int16_t>(std::clamp(std::lround(g(rng)), -32768L, 32767L));
  return x;
}

// ---- tables ----

int64_t sum(const int32_t* t, int from, int n) {
  // 64 bits are needed: a phase that sums to 2^31 does not fit in int32_t.
  int64_t s = 0;
  for (int i = from; i < from + n; ++i) s += t[i];
  return s;
}

TEST(RecordSrcTables, PhaseSumsSymmetryAndKeptEntries) {
  const int32_t* dbl = record_record_g_vocis_isrc_doublesample_fir_q31;
  int64_t even = kIsrcDoubleCentreTap, odd = 0;
  // The table stores one side of each symmetric response, so every entry counts twice; only the
  // even phase has a centre tap, counted once.
  for (int j = 1; j <= 46; ++j) {
    odd += 2 * int64_t{dbl[2 * j - 2]};
    even += 2 * int64_t{dbl[2 * j - 1]};
  }
  EXPECT_EQ(even, int64_t{1} << 30);
  EXPECT_EQ(odd, int64_t{1} << 30);
  const int32_t dbl_lead[] = {680762839, 58219141, -219502249, -57067488, 123001786, 55187194};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dbl[i], dbl_lead[i]) << i;

  const int32_t* two = record_record_g_vocis_asrc_doublesample_fir_q31_2phase;
  EXPECT_EQ(sum(two, 0, 81), int64_t{1} << 30);
  EXPECT_EQ(sum(two, 81, 80), int64_t{1} << 30);
  for (int k = 0; k <= 80; ++k) EXPECT_EQ(two[k], two[80 - k]) << k;
  // The odd phase has an even number of taps and mirrors between entries: 81 pairs with 160, 120
  // with 121.
  for (int k = 0; k < 80; ++k) EXPECT_EQ(two[81 + k], two[160 - k]) << k;
  const int32_t two_lead[] = {-32, 232, -748, 1643, -2616, 2631, 411, -9687};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(two[i], two_lead[i]) << i;

  const int32_t* q80 = record_record_g_vocis_asrc_polyfir_882to480_q31;
  const int32_t frac_lead[] = {316, -6053, 46870, -213012};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q80[i], frac_lead[i]) << i;
  EXPECT_EQ(q80[9], 2133704671);
  EXPECT_EQ(*std::max_element(q80, q80 + 20), q80[9]);
  // Each phase sums to 1.0; the sum of its magnitudes stays below 2.0, so 20 products of
  // full-range int32 values cannot overflow the 64-bit accumulator.
  for (const auto& [table, phases] :
       {std::pair{q80, 80}, std::pair{record_record_g_vocis_asrc_polyfir_960to441_q31, 147}}) {
    for (int p = 0; p < phases; ++p) {
      EXPECT_EQ(sum(table, 20 * p, 20), int64_t{1} << 31) << p;
      int64_t magnitude = 0;
      for (int k = 0; k < 20; ++k) magnitude += std::abs(int64_t{table[20 * p + k]});
      // An input has magnitude up to 2^31, so a tap magnitude below 2^32 keeps the accumulated sum
      // below 2^63.
      EXPECT_LT(magnitude, int64_t{1} << 32) << p;
    }
  }
}

// ---- conversion ----

// A long noise stream converted 10 ms at a time matches the model run over the whole stream in
// one go: no seam at frame edges, the lags are as designed and the phase bookkeeping is exact.
TEST(RecordSrc, FrameByFrameMatchesOneLongRunOfTheModel) {
  for (const Converter& c : kConverters) {
    SCOPED_TRACE(c.name);
    const auto in = noise(size_t(c.in_len) * 37, 6000.0, 33);
    const auto got = convert(c, in);
    const auto want = model(c, in);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    // The model does not saturate, so its values are clamped to the 16-bit range as the
    // converter's output is.
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::abs(double(got[i]) - std::clamp(want[i], -32768.0, 32767.0)));
    // Every output is the exact sum, rounded once: measured at most 0.49999 from the model.
    EXPECT_LE(worst, 0.5 + 1e-3);
  }
}

// The theoretical response of each converter at f, from the model's taps.
double designed_gain(const Converter& c, double hz) {
  const size_t n = size_t(c.in_len) * 100;  // one second
  const auto in = tone(hz, c.in_rate, 10000.0, n, 0.3);
  const auto out = model(c, in);
  // A tenth of a second, 1600 samples at 16 kHz, is well beyond the converters' start-up; the
  // longest history, 92 samples at 8 kHz, lasts 11.5 ms.
  const size_t settle = size_t(c.out_rate / 10);
  return amplitude_at(out, hz, c.out_rate, settle, size_t(c.out_rate) / 2) / 10000.0;
}

// Like the designed gain but through the real converter, and read at a frequency of its own: 4500
// Hz decimated to 8 kHz appears at 3500 Hz.
double measured_gain(const Converter& c, double hz, double out_hz) {
  const size_t n = size_t(c.in_len) * 100;
  const auto out = convert(c, tone(hz, c.in_rate, 10000.0, n, 0.3));
  const size_t settle = size_t(c.out_rate / 10);
  return amplitude_at(out, out_hz, c.out_rate, settle, size_t(c.out_rate) / 2) / 10000.0;
}

struct Point {
  int converter;
  double hz;      // input tone
  double out_hz;  // where it is measured in the output (an alias or image when it differs)
  double min_db, max_db;
};

TEST(RecordSrc, FrequencyResponse) {
  // Images and aliases are looked for where they land after folding. A 20 kHz tone at 44.1 kHz has
  // an image at 24100 Hz, which folds to 23900 Hz in a 48 kHz output. A lower limit of -200 dB
  // means that only the upper limit counts.
  const Point points[] = {
      // 8 -> 16: flat to 3.4 kHz, images of the 8 kHz input rejected.
      {0, 300, 300, -0.1, 0.1},
      {0, 3400, 3400, -0.1, 0.1},
      {0, 1000, 7000, -200, -52},
      {0, 3000, 5000, -200, -52},
      // 16 -> 8: the fixed decimator: +0.11 dB at DC, within 0.6 dB to 3 kHz, about -1.5 dB at
      // 3.4 kHz, 40 dB against aliases from 4.5 kHz.
      {1, 1000, 1000, -0.6, 0.6},
      {1, 3000, 3000, -0.6, 0.6},
      {1, 3400, 3400, -1.8, -1.0},
      {1, 4500, 3500, -200, -40},
      {1, 7000, 1000, -200, -40},
      // 44.1 -> 48: flat to 17 kHz; the images of the factor-2 stage stay 60 dB down.
      {2, 1000, 1000, -0.05, 0.05},
      {2, 17000, 17000, -0.05, 0.05},
      {2, 20000, 48000 - (44100 - 20000), -200, -60},
      {2, 10000, 48000 - (44100 - 10000), -200, -60},
      // 48 -> 44.1: flat to 18 kHz; tones between 22.05 and 24 kHz do not fold back.
      {3, 1000, 1000, -0.05, 0.05},
      {3, 18000, 18000, -0.05, 0.05},
      {3, 22500, 44100 - 22500, -200, -60},
      {3, 23900, 44100 - 23900, -200, -60},
  };
  for (const Point& p : points) {
    const Converter& c = kConverters[p.converter];
    SCOPED_TRACE(testing::Message() << c.name << " " << p.hz << " Hz -> " << p.out_hz << " Hz");
    // The floor keeps a vanishing amplitude out of the logarithm.
    const double got = db(std::max(measured_gain(c, p.hz, p.out_hz), 1e-9));
    EXPECT_GE(got, p.min_db);
    EXPECT_LE(got, p.max_db);
    if (p.hz == p.out_hz) {
      EXPECT_NEAR(got, db(designed_gain(c, p.hz)), 0.01);
    }
  }
}

TEST(RecordSrc, ConstantsSettleAndSilenceStaysSilent) {
  for (const Converter& c : kConverters) {
    SCOPED_TRACE(c.name);
    const auto silent = convert(c, std::vector<int16_t>(size_t(c.in_len) * 5, 0));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](int16_t v) { return v == 0; }));
    const auto level = convert(c, std::vector<int16_t>(size_t(c.in_len) * 5, 1000));
    const int16_t want = c.apply == record_record_vocis_src_16to8_apply ? 1013 : 1000;
    // Two frames are skipped because 8 to 16 needs 92 earlier inputs, or 184 outputs, to settle,
    // more than its 160-sample frame.
    for (size_t i = size_t(c.out_len) * 2; i < level.size(); ++i) ASSERT_EQ(level[i], want) << i;
  }
  // 8 -> 16 lags its input by 46 samples.
  const auto step = convert(kConverters[0], std::vector<int16_t>(160, 1000));
  // Index 91 is the odd output of m = 45, centred at t = -1.
  EXPECT_NEAR(step[2 * 45 + 1], 500, 20);  // half-way between input samples -1 and 0
  // The first even output whose taps all lie inside the step: m = 92 reads inputs 0 to 92.
  EXPECT_EQ(step[2 * 92], 1000);
  // The decimator's DC gain is above 1, so full scale saturates rather than wraps.
  const auto full = convert(kConverters[1], std::vector<int16_t>(160 * 3, 32767));
  for (size_t i = 80; i < full.size(); ++i) ASSERT_EQ(full[i], 32767) << i;
  const auto low = convert(kConverters[1], std::vector<int16_t>(160 * 3, -32768));
  for (size_t i = 80; i < low.size(); ++i) ASSERT_EQ(low[i], -32768) << i;
}

// Every converter keeps the second channel's own signal: it is converted in its own history,
// exactly as it would be alone.
TEST(RecordSrc, SecondChannelIsConvertedOnItsOwn) {
  for (const Converter& c : kConverters) {
    SCOPED_TRACE(c.name);
    const auto a = noise(size_t(c.in_len) * 6, 5000.0, 1);
    // Two unlike signals, so that a shared or swapped history would show in either output.
    const auto b = tone(440, c.in_rate, 8000.0, a.size());
    auto both = make_state(2);
    std::vector<int16_t> out1;
    const auto out0 = convert(c, a, both.get(), &b, &out1);
    EXPECT_EQ(out0, convert(c, a));
    EXPECT_EQ(out1, convert(c, b));
  }
}

TEST(RecordSrc, RefusalsChangeNothing) {
  int32_t size = 0;
  EXPECT_EQ(record_record_vocis_src_get_size(&size, 0), 0);
  EXPECT_EQ(size, 23760);
  EXPECT_EQ(record_record_vocis_src_get_size(nullptr, 0), -5);
  EXPECT_EQ(record_record_vocis_src_init(nullptr, 1), -1);
  auto state = make_state(1);
  EXPECT_EQ(state->words[0], 0x53524349);
  EXPECT_EQ(state->words[1], 23760);
  // A refused init must leave the state alone: words[2] still holds the 1 set by make_state(1).
  for (int channels : {0, 3, -1})
    EXPECT_EQ(record_record_vocis_src_init(state.get(), channels), -5);
  EXPECT_EQ(state->words[2], 1);

  // Long enough for two frames of the longest input, 480 samples, which the two-channel run below
  // reads from in.
  std::vector<int16_t> in(960, 1234), out(960, 77);
  for (const Converter& c : kConverters) {
    SCOPED_TRACE(c.name);
    auto two = make_state(2);
    convert(c, noise(size_t(c.in_len) * 2, 3000, 2), two.get(), &in, &out);  // non-zero history
    // The run above resized and overwrote this buffer, so the marker value has to be put back
    // before the refused calls.
    std::fill(out.begin(), out.end(), int16_t{77});
    auto bad_magic = std::make_unique<record_src_state>(*two);
    // One flipped bit in the first word and the rest a true copy, so that word alone can cause the
    // refusal.
    bad_magic->words[0] ^= 1;
    // Taken while the histories are non-zero, so a refused call that cleared or advanced them
    // would show in the comparison.
    const record_src_state before = *two;
    struct Case {
      record_src_state* state;
      const int16_t *in0, *in1;
      int16_t *out0, *out1;
      int32_t code;
    } cases[] = {
        {nullptr, in.data(), in.data(), out.data(), out.data(), -1},
        {two.get(), nullptr, in.data(), out.data(), out.data(), -16},
        {two.get(), in.data(), nullptr, out.data(), out.data(), -16},
        {two.get(), in.data(), in.data(), nullptr, out.data(), -17},
        {two.get(), in.data(), in.data(), out.data(), nullptr, -17},
        {bad_magic.get(), in.data(), in.data(), out.data(), out.data(), -14},
    };
    // Each case has one wrong argument, so the code returned belongs to that argument.
    for (const Case& k : cases) EXPECT_EQ(c.apply(k.state, k.in0, k.in1, k.out0, k.out1), k.code);
    EXPECT_EQ(std::memcmp(&before, two.get(), sizeof(before)), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 77; }));
    // One channel: the second channel's pointers are not looked at.
    auto one = make_state(1);
    EXPECT_EQ(c.apply(one.get(), in.data(), nullptr, out.data(), nullptr), 0);
  }
}

}  // namespace
