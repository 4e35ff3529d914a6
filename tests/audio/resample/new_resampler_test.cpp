/*
 * Checks the resampler through its calls and through the filter tables behind it. The
 * parameterised suite puts each rate pair through sample counts, tone quality, constant gain and
 * an independent sum worked from the same tables; the single tests pin the phase table, lookup,
 * linear fallback, refusals, stereo layouts, clipping, reconfiguration and wide samples. Long
 * streams go through an adapter that turns a handle into a callable, while tests of chaining or
 * errors build requests by hand. A handle carries history and phase between calls, so a clean
 * start needs a new handle or a flush.
 */
#include "audio/resample/new_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "audio/resample/signal_check.h"

namespace {

using restest::Engine;

struct Free {
  void operator()(res_handle* h) const { RES_new_resampler_free(h); }
};
using Handle = std::unique_ptr<res_handle, Free>;

Handle make(int32_t in, int32_t out, int32_t channels = 1, int32_t width = 16, int32_t flag = 0) {
  return Handle(RES_new_resampler_create(in, out, channels, width, flag));
}

// Rates are read from the handle at each call, so the request matches it and asks for no
// reconfiguration. The lambda keeps only the raw pointer: the Handle must outlive the run.
Engine engine(res_handle* h, int32_t interleaved = 1) {
  return [h, interleaved](const int16_t* in, int32_t n, int16_t* out) {
    res_process_request req{n, h->in_rate, h->out_rate, interleaved};
    return RES_new_resampler_process_frame(h, in, out, &req);
  };
}

// taps counts one side of the filter: an output weighs taps frames before its position and taps
// after it, so 16 means 32 products per channel.
struct Pair {
  int32_t in, out, taps;
};

// Every pair with a polyphase filter: 20 with 16 taps, 16 with 8.
constexpr Pair kPairs[] = {
    {8000, 12000, 16},  {8000, 16000, 16},  {8000, 24000, 16},  {8000, 32000, 16},
    {8000, 48000, 16},  {11025, 22050, 16}, {11025, 44100, 16}, {12000, 16000, 16},
    {12000, 24000, 16}, {12000, 32000, 16}, {12000, 48000, 16}, {16000, 24000, 16},
    {16000, 32000, 16}, {16000, 48000, 16}, {22050, 44100, 16}, {24000, 32000, 16},
    {24000, 48000, 16}, {32000, 44100, 16}, {32000, 48000, 16}, {44100, 48000, 16},
    {8000, 11025, 8},   {16000, 22050, 8},  {8000, 22050, 8},   {16000, 44100, 8},
    {8000, 44100, 8},   {11025, 12000, 8},  {22050, 24000, 8},  {11025, 16000, 8},
    {22050, 32000, 8},  {11025, 24000, 8},  {22050, 48000, 8},  {11025, 32000, 8},
    {11025, 48000, 8},  {12000, 22050, 8},  {24000, 44100, 8},  {12000, 44100, 8},
};

class PolyphasePair : public ::testing::TestWithParam<Pair> {};

// Outputs so far = ceil(inputs so far x up / down) whatever the call sizes, and chained calls
// give the same samples as one long call.
TEST_P(PolyphasePair, CountsAndChaining) {
  const Pair p = GetParam();
  Handle whole = make(p.in, p.out);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->is_linear, 0);
  EXPECT_EQ(whole->taps, p.taps);
  // The ratio is reduced first: 44100 to 48000 gives up 160 and down 147.
  const int64_t g = std::gcd(p.in, p.out), up = p.out / g, down = p.in / g;
  auto x = restest::sine(997, p.in, 6000, 20000);
  auto one = restest::run(engine(whole.get()), x, 2048, 1, 8);

  Handle pieces = make(p.in, p.out);
  std::vector<int16_t> chained, buf(2048 * 8);
  // These add up to 5729 of the 6000 inputs and mix a single frame, odd counts and the largest
  // accepted block, 2048, so a call can end in the middle of a phase cycle.
  const int32_t calls[] = {1, 160, 441, 2048, 7, 1024, 2048};
  int64_t fed = 0;
  for (int32_t n : calls) {
    res_process_request req{n, p.in, p.out, 1};
    int32_t got = RES_new_resampler_process_frame(pieces.get(), x.data() + fed, buf.data(), &req);
    fed += n;
    // Integer ceiling: at 8000 to 12000 (up 3, down 2) 161 inputs make (483 + 1) / 2 = 242 outputs
    // in total. Checking the running total catches a phase lost between calls.
    ASSERT_EQ(got + int64_t(chained.size()), (fed * up + down - 1) / down) << "after " << fed;
    ASSERT_LE(got, RES_new_resampler_get_max_output_num(pieces.get(), n));
    chained.insert(chained.end(), buf.begin(), buf.begin() + got);
  }
  // The pieces saw fewer inputs, so they must be a prefix of the long run; the size check also
  // keeps std::equal inside it.
  ASSERT_LE(chained.size(), one.size());
  EXPECT_TRUE(std::equal(chained.begin(), chained.end(), one.begin()));
}

// A 1 kHz sine comes out as the ideal sine delayed by taps - 1/(2 up) input samples. Tones up
// to the pass edge keep their level, and for every tone up to the input Nyquist frequency all
// that is not the tone (its images beyond that frequency, folded back or not) stays far below it.
TEST_P(PolyphasePair, DelayPassBandAndRejection) {
  const Pair p = GetParam();
  const bool good = p.taps == 16;
  const double pass = good ? 0.36 : 0.28;
  const double ripple_db = good ? 0.1 : 0.12, rejection_db = good ? 75 : 60;
  const double up = double(p.out) / std::gcd(p.in, p.out);
  // In input samples: 16000 to 48000 has up 3, so the delay is 16 - 1/6 = 15.83.
  const double delay = p.taps - 0.5 / up;
  const double amp = 16000;
  // The skipped outputs cover the start on empty history: 32 input frames at the largest ratio, 6,
  // are 192 outputs, below 256.
  constexpr size_t kN = 8192, kSkip = 256;
  const size_t in_len = size_t((kN + kSkip) * double(p.in) / p.out) + 64;

  Handle h = make(p.in, p.out);
  auto y = restest::run(engine(h.get()), restest::sine(1000, p.in, in_len, amp), 1024, 1, 8);
  ASSERT_GE(y.size(), kN + kSkip);
  EXPECT_GT(
      restest::snr_db(y, restest::ideal(1000, p.in, p.out, kN + kSkip, amp, delay), kSkip, kN),
      good ? 74 : 62);

  for (double frac : restest::stop_band_probes(true, 0.5)) {
    const double f = frac * p.in;
    // A new handle for each tone keeps the history of the previous one out of the measurement.
    Handle s = make(p.in, p.out);
    auto ys = restest::run(engine(s.get()), restest::sine(f, p.in, in_len, amp), 2048, 1, 8);
    ASSERT_GE(ys.size(), kN + kSkip);
    restest::Tone t = restest::measure(ys, kSkip, kN, f / p.out, amp, 1, 0, 5);
    // Above the pass edge (2880 Hz for 16 taps at 8000) the level may fall, but the rejection
    // limit still applies.
    if (frac <= pass) {
      EXPECT_NEAR(t.gain_db, 0, ripple_db) << f << " Hz";
    }
    EXPECT_GT(t.spur_db, rejection_db) << f << " Hz";
  }
}

// Phases sum to 32768 exactly: a constant comes out unchanged once the history is full.
TEST_P(PolyphasePair, UnityDcGain) {
  const Pair p = GetParam();
  Handle h = make(p.in, p.out);
  std::vector<int16_t> x(2048, -12345);
  auto y = restest::run(engine(h.get()), x, 2048, 1, 8);
  ASSERT_GT(y.size(), 200u);
  // The offset is worked in integers from the left: 8000 to 12000 skips 3 x 12000 / 8000 = 4,
  // times 16 = 64 outputs, more than the 48 that 32 frames of history last.
  EXPECT_TRUE(std::all_of(y.begin() + 3 * p.out / p.in * p.taps, y.end(),
                          [](int16_t v) { return v == -12345; }));
}

// The kernels (vector code where there is a vector unit) give exactly the plain sum of the
// definition, worked here in 64 bits over the whole stream at once: mono and stereo, full-scale
// noise so that saturation is reached too.
TEST_P(PolyphasePair, MatchesThePlainSum) {
  const Pair p = GetParam();
  const res_filter_desc* d = res_get_filter_desc(p.in, p.out);
  ASSERT_NE(d, nullptr);
  const int32_t up = p.out / std::gcd(p.in, p.out), taps = d->taps;
  for (int ch : {1, 2}) {
    std::vector<int16_t> x(size_t(ch) * 5000);
    uint32_t seed = 12345;
    for (int16_t& v : x) v = int16_t((seed = seed * 1103515245 + 12345) >> 16);

    const int32_t start = 2 * taps;  // frames of zero history
    // With zero frames in front, the first outputs can index backwards without a special case.
    std::vector<int16_t> buf(size_t(ch) * start, 0);
    buf.insert(buf.end(), x.begin(), x.end());
    std::vector<int16_t> expected;
    // At the last position, end - 1, the forward side t to t + taps - 1 ends on the final input
    // frame.
    const int32_t end = start + int32_t(x.size()) / ch - taps + 1;
    const int16_t* bwd = d->filttab;
    // The forward side uses the mirrored row, up - 1 - phase, so phase 0 starts with the last row
    // of the table.
    const int16_t* fwd = d->filttab + (up - 1) * taps;
    // t is the first frame on the forward side. Beginning at start - taps + 1 puts the first real
    // input under the outermost forward coefficient, so one input is enough for the first output.
    for (int32_t t = start - taps + 1, phase = 0; t < end;) {
      for (int c = 0; c < ch; ++c) {
        // Up to 32 products of as much as 2^30 each could reach 2^35, so the reference adds in 64
        // bits and clamps only the rounded result.
        int64_t acc = 0;
        for (int32_t k = 0; k < taps; ++k) {
          acc += int64_t{fwd[k]} * buf[size_t((t + k) * ch + c)] +
                 int64_t{bwd[k]} * buf[size_t((t - 1 - k) * ch + c)];
        }
        expected.push_back(int16_t(std::clamp<int64_t>((acc + 0x4000) >> 15, -32768, 32767)));
      }
      // One table word drives the step: the low 8 bits hold twice the frame advance, the next 12
      // the mirrored row, the rest the next phase. The advance and both rows must come from the
      // same word.
      const uint32_t e = d->nextphasetab[phase];
      t += int32_t(e & 0xFF) / 2;
      phase = int32_t(e >> 20);
      bwd = d->filttab + phase * taps;
      fwd = d->filttab + int32_t((e >> 8) & 0xFFF) * taps;
    }
    Handle h = make(p.in, p.out, ch);
    EXPECT_EQ(restest::run(engine(h.get()), x, 2048 / ch * ch, ch, 8), expected) << ch;
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, hence 8000_12000.
INSTANTIATE_TEST_SUITE_P(AllPairs, PolyphasePair, ::testing::ValuesIn(kPairs),
                         [](const auto& info) {
                           return std::to_string(info.param.in) + "_" +
                                  std::to_string(info.param.out);
                         });

TEST(Polyphase, EightToTwelveCarriesThePhase) {
  auto x = restest::sine(440, 8000, 160, 30000);
  std::vector<int16_t> a(240);
  Handle one = make(8000, 12000);
  res_process_request r160{160, 8000, 12000, 1};
  EXPECT_EQ(RES_new_resampler_process_frame(one.get(), x.data(), a.data(), &r160), 240);
  // 100 inputs end on a whole group of 2 in, 3 out and leave phase 0; 101 inputs give 152 outputs
  // and leave phase 304 % 3 = 1, so the second call must resume inside a group.
  for (int32_t first : {100, 101}) {
    Handle split = make(8000, 12000);
    std::vector<int16_t> b(240);
    res_process_request r1{first, 8000, 12000, 1}, r2{160 - first, 8000, 12000, 1};
    const int32_t n1 = RES_new_resampler_process_frame(split.get(), x.data(), b.data(), &r1);
    EXPECT_EQ(n1, (first * 3 + 1) / 2);
    EXPECT_EQ(split->phase, (n1 * 2) % 3);  // 101 inputs stop one phase into a group
    EXPECT_EQ(RES_new_resampler_process_frame(split.get(), x.data() + first, b.data() + n1, &r2),
              240 - n1);
    EXPECT_EQ(a, b) << first;
  }
}

// The walk is 0, 2, 1, 0 with advances of 0, 1 and 1 frames: three outputs for two inputs. Each
// mirror is 2 minus the next phase.
TEST(Polyphase, NextPhaseEntriesOfEightToTwelve) {
  const res_filter_desc* d = res_get_filter_desc(8000, 12000);
  ASSERT_NE(d, nullptr);
  // {next, mirror, twice the advance}
  EXPECT_EQ(d->nextphasetab[0], (2u << 20) | (0u << 8) | 0u);
  EXPECT_EQ(d->nextphasetab[1], (0u << 20) | (2u << 8) | 2u);
  EXPECT_EQ(d->nextphasetab[2], (1u << 20) | (1u << 8) | 2u);
}

TEST(Polyphase, DescriptorLookup) {
  struct Case {
    int32_t in, out, taps;  // taps 0: no descriptor
  };
  // 64000 to 88200 and 96000 to 192000 are not in kPairs but reduce to the ratios of 32000 to
  // 44100 and 8000 to 16000, so they must find a filter. Equal rates have one with 8 taps.
  const Case cases[] = {
      {16000, 24000, 16}, {64000, 88200, 16}, {32000, 48000, 16},  {44100, 48000, 16},
      {11025, 32000, 8},  {48000, 48000, 8},  {96000, 192000, 16}, {16000, 48001, 0},
      {16001, 24000, 0},  {48000, 16000, 0},  {8000, 9000, 0},
  };
  for (const Case& c : cases) {
    const res_filter_desc* d = res_get_filter_desc(c.in, c.out);
    if (c.taps == 0) {
      EXPECT_EQ(d, nullptr) << c.in << "->" << c.out;
    } else {
      ASSERT_NE(d, nullptr) << c.in << "->" << c.out;
      EXPECT_EQ(d->taps, c.taps) << c.in << "->" << c.out;
    }
  }
}

TEST(Polyphase, FallsBackToLinear) {
  struct Case {
    int32_t in, out, channels, width;
    bool linear;
  };
  // Creation still succeeds where no polyphase path fits: a falling rate, an unlisted ratio, three
  // channels or width 17 give a linear handle, and is_linear tells the caller.
  const Case cases[] = {
      {48000, 16000, 1, 16, true},  {16000, 8000, 2, 16, true},   {8000, 9000, 1, 16, true},
      {11025, 32000, 1, 16, false}, {16000, 48000, 2, 16, false}, {16000, 48000, 3, 16, true},
      {16000, 48000, 1, 17, true},  {16000, 48000, 1, 24, false},
  };
  for (const Case& c : cases) {
    Handle h = make(c.in, c.out, c.channels, c.width);
    ASSERT_NE(h, nullptr) << c.in << "->" << c.out;
    EXPECT_EQ(h->is_linear != 0, c.linear) << c.in << "->" << c.out << " ch " << c.channels;
  }
  EXPECT_EQ(make(0, 16000), nullptr);
  EXPECT_EQ(make(8000, 192001), nullptr);
}

TEST(Polyphase, Refusals) {
  Handle mono = make(16000, 48000), stereo = make(16000, 48000, 2);
  std::vector<int16_t> in(4200), out(20000);
  // 2049 is one frame over the block limit; 161 is odd, which a stereo handle refuses and a mono
  // one accepts, giving 161 x 3 = 483 outputs.
  res_process_request ok{160, 16000, 48000, 1}, big{2049, 16000, 48000, 1},
      odd{161, 16000, 48000, 1};
  EXPECT_EQ(RES_new_resampler_process_frame(nullptr, in.data(), out.data(), &ok),
            RES_ERR_NULL_HANDLE);
  EXPECT_EQ(RES_new_resampler_process_frame(mono.get(), nullptr, out.data(), &ok),
            RES_ERR_NULL_BUF);
  EXPECT_EQ(RES_new_resampler_process_frame(mono.get(), in.data(), nullptr, &ok), RES_ERR_NULL_BUF);
  EXPECT_EQ(RES_new_resampler_process_frame(mono.get(), in.data(), out.data(), &big),
            RES_ERR_SAMPLES);
  EXPECT_EQ(RES_new_resampler_process_frame(stereo.get(), in.data(), out.data(), &odd),
            RES_ERR_SAMPLES);
  EXPECT_EQ(RES_new_resampler_process_frame(mono.get(), in.data(), out.data(), &odd), 483);
  EXPECT_EQ(RES_new_resampler_get_max_output_num(mono.get(), 2049), RES_ERR_SAMPLES);
  EXPECT_EQ(RES_new_resampler_get_max_output_num(stereo.get(), 161), RES_ERR_SAMPLES);
  EXPECT_EQ(RES_new_resampler_get_max_output_num(nullptr, 1), RES_ERR_NULL_HANDLE);
}

// These are upper bounds in frames per channel for sizing a buffer, not the count a call returns:
// 160 frames at three times the rate produce 480, yet the estimate is 483. The last case is a
// linear handle, since the rate falls.
TEST(Polyphase, MaxOutputEstimates) {
  EXPECT_EQ(RES_new_resampler_get_max_output_num(make(44100, 48000).get(), 1024), 1115);
  EXPECT_EQ(RES_new_resampler_get_max_output_num(make(16000, 48000, 2).get(), 160), 483);
  EXPECT_EQ(RES_new_resampler_get_max_output_num(make(48000, 16000).get(), 480), 161);
}

// Both channels of a stereo handle are the mono filter, whether the input is interleaved or two
// blocks.
TEST(Polyphase, StereoIsTwoMonoChannels) {
  // Different tones and signs make a swap or a leak between the channels show.
  auto left = restest::sine(1000, 44100, 2048, 25000),
       right = restest::sine(5000, 44100, 2048, -18000);
  std::vector<int16_t> inter(4096), planar(4096);
  for (size_t i = 0; i < 2048; ++i) {
    inter[2 * i] = left[i];
    inter[2 * i + 1] = right[i];
  }
  std::copy(left.begin(), left.end(), planar.begin());
  // With the interleaved field at 0, the second channel starts one channel length, 2048 samples,
  // after the first.
  std::copy(right.begin(), right.end(), planar.begin() + 2048);
  std::vector<int16_t> l(2400), r(2400), si(4800), sp(4800);
  res_process_request mono{2048, 44100, 48000, 1}, st{2048, 44100, 48000, 1},
      st_planar{2048, 44100, 48000, 0};
  // A temporary handle lives until the end of the full expression, so it outlasts the call, and
  // each call starts on empty history.
  const int32_t nl =
      RES_new_resampler_process_frame(make(44100, 48000).get(), left.data(), l.data(), &mono);
  RES_new_resampler_process_frame(make(44100, 48000).get(), right.data(), r.data(), &mono);
  EXPECT_EQ(
      RES_new_resampler_process_frame(make(44100, 48000, 2).get(), inter.data(), si.data(), &st),
      nl);
  EXPECT_EQ(RES_new_resampler_process_frame(make(44100, 48000, 2).get(), planar.data(), sp.data(),
                                            &st_planar),
            nl);
  for (int32_t i = 0; i < nl; ++i) {
    ASSERT_EQ(si[2 * i], l[i]) << i;
    ASSERT_EQ(si[2 * i + 1], r[i]) << i;
  }
  // The flag changes only how the input is read: the output is interleaved in both cases.
  EXPECT_EQ(si, sp);
}

// A full-scale square wave overshoots at its edges: the output clips, never wraps.
TEST(Polyphase, SaturatesAtFullScale) {
  std::vector<int16_t> x(2048);
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 40) % 2 ? -32768 : 32767;
  Handle h = make(16000, 48000);
  auto y = restest::run(engine(h.get()), x, 2048, 1, 4);
  EXPECT_EQ(*std::max_element(y.begin(), y.end()), 32767);
  EXPECT_EQ(*std::min_element(y.begin(), y.end()), -32768);
  // The exact delay is 3 x 15.83 = 47.5 outputs; 48 is close enough because samples near an edge
  // are skipped.
  const size_t delay = 3 * 16;  // output samples
  // A wrapped value would have the wrong sign, which the two limits above can't show. Output 200
  // stands for input (200 - 48) / 3 = 50, in the second, negative half-period (50 / 40 = 1).
  for (size_t m = 200; m + delay < y.size(); ++m) {
    const size_t i = (m - delay) / 3;         // input sample this output stands for
    if (i % 40 < 4 || i % 40 > 36) continue;  // near an edge
    ASSERT_EQ(y[m] > 0, (i / 40) % 2 == 0) << m;
  }
}

TEST(Polyphase, FlushReconfigureAndCheck) {
  auto x = restest::sine(700, 16000, 1000, 20000);
  std::vector<int16_t> first(3100), again(3100), fresh(3100);
  Handle h = make(8000, 12000);
  res_process_request to48{1000, 16000, 48000, 1};
  // A request with other rates reconfigures the handle for them.
  EXPECT_EQ(RES_new_resampler_process_frame(h.get(), x.data(), first.data(), &to48), 3000);
  EXPECT_EQ(RES_new_resampler_check(h.get(), 16000, 48000, 1, 16), 0);
  EXPECT_EQ(RES_new_resampler_check(h.get(), 8000, 12000, 1, 16), 1);
  // Without the flush the next run would start on the history of the previous one and differ from
  // a fresh handle.
  RES_new_resample_flush(h.get());
  EXPECT_EQ(RES_new_resampler_process_frame(h.get(), x.data(), again.data(), &to48), 3000);
  // A handle made directly for these rates is the yardstick: neither reconfiguring nor flushing
  // may leave a trace of the earlier state.
  Handle ref = make(16000, 48000);
  EXPECT_EQ(RES_new_resampler_process_frame(ref.get(), x.data(), fresh.data(), &to48), 3000);
  EXPECT_EQ(first, fresh);
  EXPECT_EQ(again, fresh);
  // Creation falls back to linear for these rates, but a request does not turn this polyphase
  // handle into a linear one: it gets an error.
  res_process_request down{1000, 48000, 16000, 1};
  EXPECT_EQ(RES_new_resampler_process_frame(h.get(), x.data(), first.data(), &down),
            RES_ERR_OUTPUT_NUM);
  EXPECT_EQ(RES_resample_config(h.get(), 0, 16000), -1);
  EXPECT_EQ(RES_resample_config(h.get(), 48000, 48000), 0);
  EXPECT_EQ(h->taps, 8);
  EXPECT_EQ(RES_new_resampler_check(nullptr, 1, 1, 1, 16), RES_ERR_NULL_HANDLE);
  // A linear handle answers the same check: 0 when the settings match, 1 when a rate differs.
  Handle lin = make(48000, 16000);
  EXPECT_EQ(RES_new_resampler_check(lin.get(), 48000, 16000, 1, 16), 0);
  EXPECT_EQ(RES_new_resampler_check(lin.get(), 48000, 8000, 1, 16), 1);
}

// The 32-bit history paths run the same filter: their results agree with the 16-bit path to the
// last bit of the 16-bit sample.
TEST(Polyphase, WideHistoryPathsAgree) {
  auto x = restest::sine(1500, 16000, 2048, 30000);
  std::vector<int32_t> x24(2048);
  std::transform(x.begin(), x.end(), x24.begin(),
                 [](int16_t s) { return int32_t(uint32_t(s) << 16); });
  std::vector<int16_t> ref(6200), flag16(6200);
  std::vector<int32_t> w24(6200), w18(6200);
  res_process_request req{2048, 16000, 48000, 1};
  const int32_t n =
      RES_new_resampler_process_frame(make(16000, 48000).get(), x.data(), ref.data(), &req);
  ASSERT_EQ(n, 6144);
  EXPECT_EQ(RES_new_resampler_process_frame(make(16000, 48000, 1, 16, 1).get(), x.data(),
                                            flag16.data(), &req),
            n);
  EXPECT_EQ(RES_new_resampler_process_frame(make(16000, 48000, 1, 24).get(), x24.data(), w24.data(),
                                            &req),
            n);
  EXPECT_EQ(RES_new_resampler_process_frame(make(16000, 48000, 1, 18).get(), x24.data(), w18.data(),
                                            &req),
            n);
  // Dividing by 65536 brings the wide results to the 16-bit scale with their fraction kept. Width
  // 24 leaves the low 32 - 24 = 8 bits zero, width 18 the low 14.
  for (int32_t i = 0; i < n; ++i) {
    ASSERT_NEAR(flag16[i], ref[i], 1) << i;
    ASSERT_NEAR(w24[i] / 65536.0, ref[i], 1) << i;
    ASSERT_EQ(w24[i] & 0xFF, 0) << i;
    ASSERT_EQ(w18[i] & 0x3FFF, 0) << i;
    ASSERT_NEAR(w18[i] / 65536.0, ref[i], 1) << i;
  }
}

}  // namespace
