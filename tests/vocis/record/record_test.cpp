// The record library's frame pipeline: plumbing (pass-through, delay, silent start, channel
// counts), the rate converters at both ends, each stage alone against the same stage run
// directly, the microphone-gain input choice, and every refusal with its code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/vocis/agc/agc_signals.h"
#include "tests/vocis/record/tone.h"
#include "vocis/record/src_lib/inc/vocis_record.h"
#include "vocis/record/src_lib/src_common/vocis_common_api.h"
#include "vocis/record/src_lib/src_record/vocis_record_state.h"
#include "vocis/record/vqe_record.h"

namespace {

using Frame = std::vector<int16_t>;

// Every stage off, one microphone and one output at 16 kHz, no delay: the bare pipeline.
vocis_record_params bare(int8_t rate_index = VOCIS_RECORD_RATE_16K, int8_t mics = 1,
                         int8_t outs = 1, int8_t delay = 0) {
  // The stage switches are cleared after the defaults are taken, so a test that turns one stage
  // back on runs it with default settings. mc_switch is not among the bytes cleared and keeps its
  // default until a test sets it.
  vocis_record_params p = vocis::record::default_params();
  p.rate_index = rate_index;
  p.mic_num = mics;
  p.out_chn_num = outs;
  p.delay_frames = delay;
  p.hdr_switch = p.drc_switch = p.agc_switch = p.eq_switch = p.hlpf_switch = p.rnr_switch = 0;
  return p;
}

// Ten milliseconds of samples at the caller's rate, such as 44100 / 100 = 441. The default branch
// serves 48 kHz, and also gives 480 for an index the library refuses, so a Record built on bad
// parameters still gets a usable frame size.
int interface_frame(int8_t rate_index) {
  switch (rate_index) {
    case VOCIS_RECORD_RATE_8K:
      return 80;
    case VOCIS_RECORD_RATE_16K:
      return 160;
    case VOCIS_RECORD_RATE_44K1:
      return 441;
    default:
      return 480;
  }
}

// One pipeline instance together with the memory it lives in. The handle is set over mem, so a
// copied Record would still drive the first one's block; the tests build each in place.
struct Record {
  // A constructor cannot use ASSERT in gtest, so the result of init is kept in status and the test
  // must check it before the first apply. The members are initialised in declaration order:
  // params, mem, frame.
  explicit Record(const vocis_record_params& p)
      : params(p), mem(VOCIS_RECORD_STATE_BYTES / 8), frame(interface_frame(p.rate_index)) {
    status = vocis_record_init(&handle, mem.data(), VOCIS_RECORD_STATE_BYTES, &p);
  }
  // Direct access to the state lets tests damage guard words or preset the frame counter, which
  // the public calls do not offer. Valid only after a successful init.
  vocis::record::State& state() { return *static_cast<vocis::record::State*>(handle); }
  // One frame per call: outs[c] gets channel c; returns the call's result.
  int32_t apply(const int16_t* m0, const int16_t* m1, std::vector<Frame>& outs) {
    // The 0x5555 fill exposes a channel the pipeline leaves unwritten: it would show up as neither
    // silence nor signal. The buffers are replaced on each call, so the pointers below must be
    // taken after this line.
    outs.assign(3, Frame(frame, 0x5555));
    // The second microphone goes in the fourth field. The two null fields between are unused by
    // these one- and two-microphone tests.
    vocis_record_input in{m0, nullptr, nullptr, m1, scratch};
    vocis_record_output out{{outs[0].data(), outs[1].data(), outs[2].data()}, nullptr, 0, 0};
    const int32_t r = vocis_record_apply(handle, &in, &out);
    // The step and the channel count are copied out whatever the call returned, because the stage
    // failure test reads out_chn_num after an error.
    step = out.hdr_gain_step;
    out_chn_num = out.out_chn_num;
    return r;
  }
  // Whole frames of both microphones; the outputs concatenated per channel.
  std::vector<Frame> run(const Frame& m0, const Frame& m1 = {}) {
    std::vector<Frame> all(3);
    std::vector<Frame> outs;
    // A tail shorter than one frame is dropped, so the outputs can be shorter than m0. When m1 is
    // given it must be at least as long as m0, since it is indexed by the same k.
    for (size_t k = 0; k + frame <= m0.size(); k += frame) {
      // EXPECT rather than ASSERT, since ASSERT needs a function returning void. After a failing
      // frame the loop goes on and the output keeps its length.
      EXPECT_EQ(apply(&m0[k], m1.empty() ? nullptr : &m1[k], outs), 0);
      for (int c = 0; c < 3; ++c) all[c].insert(all[c].end(), outs[c].begin(), outs[c].end());
      // One entry per frame, added to those of earlier runs on the same Record.
      steps.push_back(step);
    }
    return all;
  }
  vocis_record_params params;
  // 64-bit words rather than bytes, so that the block handed to init is aligned to eight bytes.
  std::vector<uint64_t> mem;
  size_t frame;
  void* handle = nullptr;
  // Stays -1 until init has returned, so an instance that was never initialised does not look like
  // a success.
  int32_t status = -1;
  int8_t step = 0, out_chn_num = 0;
  std::vector<int8_t> steps;
  uint8_t scratch[4096] = {};
};

// Callers give the two microphones different seeds, so that swapped or mixed channels cannot pass
// for correct ones.
Frame noise(int rate, double seconds, double dbfs, uint32_t seed) {
  return agc_test::white_noise(rate, seconds, dbfs, seed);
}

// Only 16 and 48 kHz can be compared bit for bit, as the 8 and 44.1 kHz interfaces go through
// converters. The delay is the one permitted difference between input and output.
TEST(RecordPipeline, EveryStageOffIsABitExactDelay) {
  for (const int8_t rate : {VOCIS_RECORD_RATE_16K, VOCIS_RECORD_RATE_48K}) {
    for (int8_t delay = 0; delay <= 3; ++delay) {
      for (const int8_t mics : {1, 2}) {
        // The output count follows the microphone count, so each output has a microphone to be
        // compared with.
        Record rec(bare(rate, mics, mics, delay));
        ASSERT_EQ(rec.status, 0);
        const int hz = rate == VOCIS_RECORD_RATE_16K ? 16000 : 48000;
        // Over a thousand frames, so the ring and its indexes wrap many times.
        const double seconds = rate == VOCIS_RECORD_RATE_16K ? 11.0 : 2.0;
        const Frame m0 = noise(hz, seconds, -10, 1), m1 = noise(hz, seconds, -20, 2);
        const auto out = rec.run(m0, mics == 2 ? m1 : Frame{});
        // The delay is counted in interface frames: 3 frames at 48 kHz are 3 * 480 = 1440 samples.
        const size_t lag = delay * rec.frame;
        EXPECT_TRUE(
            std::all_of(out[0].begin(), out[0].begin() + lag, [](int16_t v) { return v == 0; }));
        // Output sample lag must equal input sample 0. The range ends with the output, so the last
        // lag samples of m0 are still in the ring and are not compared. With delay 0 the silence
        // check above covers an empty range and this one the whole signal.
        EXPECT_TRUE(std::equal(out[0].begin() + lag, out[0].end(), m0.begin()))
            << int(rate) << " " << int(delay) << " " << int(mics);
        if (mics == 2) {
          EXPECT_TRUE(std::equal(out[1].begin() + lag, out[1].end(), m1.begin()));
          EXPECT_TRUE(
              std::all_of(out[1].begin(), out[1].begin() + lag, [](int16_t v) { return v == 0; }));
        }
        EXPECT_EQ(rec.out_chn_num, mics);
      }
    }
  }
}

// With three outputs the third is silence on every frame, the silent start included (nothing
// stale is left in it); with one microphone and two outputs the second is silence.
TEST(RecordPipeline, ChannelsTheChainDoesNotProduceAreSilence) {
  for (const int8_t rate : {VOCIS_RECORD_RATE_16K, VOCIS_RECORD_RATE_8K, VOCIS_RECORD_RATE_44K1}) {
    // Two frames of delay, so that frames 0 and 1 are the silent start and frames 2 to 5 carry
    // signal.
    vocis_record_params p = bare(rate, 2, 3, 2);
    p.mode = 4;  // three outputs need a mode outside 0 .. 3
    Record three(p);
    ASSERT_EQ(three.status, 0);
    // The 3200 samples are enough for six frames at the largest size used here, 6 * 441 = 2646.
    // The noise only has to be non-zero, so its nominal rate need not match the interface.
    const Frame m = noise(16000, 0.2, -10, 3);
    std::vector<Frame> outs;
    for (int k = 0; k < 6; ++k) {
      ASSERT_EQ(three.apply(&m[k * three.frame], &m[k * three.frame], outs), 0);
      EXPECT_TRUE(std::all_of(outs[2].begin(), outs[2].end(), [](int16_t v) { return v == 0; }));
      // During the silent start the channels that do have a microphone must be silent too, while
      // channel 2 is checked on all six frames.
      for (int c = 0; c < 3 && k < 2; ++c)
        EXPECT_TRUE(std::all_of(outs[c].begin(), outs[c].end(), [](int16_t v) { return v == 0; }));
    }
    // Two microphones into one output: the second processed channel goes nowhere.
    Record two_one(bare(rate, 2, 1, 0));
    ASSERT_EQ(two_one.status, 0);
    const Frame t = record_test::tone(1000,
                                      rate == VOCIS_RECORD_RATE_16K  ? 16000
                                      : rate == VOCIS_RECORD_RATE_8K ? 8000
                                                                     : 44100,
                                      8000, 20 * two_one.frame);
    const auto one = two_one.run(t, t);
    // The tone peaks at 8000. The margin of 1000 allows for the converters, yet a silent or
    // strongly weakened first channel fails.
    EXPECT_GT(*std::max_element(one[0].begin(), one[0].end()), 7000);
    Record mono_two(bare(rate, 1, 2, 0));
    ASSERT_EQ(mono_two.status, 0);
    // With delay 0 this frame is no silent start, so the zeros in the second output come from the
    // missing channel, over the 0x5555 fill that apply put there.
    ASSERT_EQ(mono_two.apply(m.data(), nullptr, outs), 0);
    EXPECT_TRUE(std::all_of(outs[1].begin(), outs[1].end(), [](int16_t v) { return v == 0; }));
  }
}

// The silent start writes one interface frame, not a working frame, into each output: the
// bytes around the caller's buffers stay untouched.
TEST(RecordPipeline, SilentStartStaysInsideInterfaceFrames) {
  for (const int8_t rate : {VOCIS_RECORD_RATE_8K, VOCIS_RECORD_RATE_44K1}) {
    Record rec(bare(rate, 2, 2, 3));
    ASSERT_EQ(rec.status, 0);
    const int n = interface_frame(rate);
    // 600 marked samples on either side of the frame. If 480 samples were written for a 441-sample
    // interface, the 39 extra would land in the upper margin and be seen there.
    std::vector<int16_t> guarded0(n + 1200, 0x3333), guarded1(n + 1200, 0x3333);
    // A non-zero constant input, so zeros in the output cannot be the input let through early.
    const Frame m(n, 1000);
    vocis_record_input in{m.data(), nullptr, nullptr, m.data(), rec.scratch};
    vocis_record_output out{{guarded0.data() + 600, guarded1.data() + 600, nullptr}, nullptr, 0, 0};
    // As many calls as frames of delay: every one is still in the silent start. A fourth would
    // deliver the first real frame. The same buffers are reused, so a stray write in any of the
    // three calls stays visible.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(vocis_record_apply(rec.handle, &in, &out), 0);
    for (auto* g : {&guarded0, &guarded1}) {
      EXPECT_TRUE(std::all_of(g->begin(), g->begin() + 600, [](int16_t v) { return v == 0x3333; }));
      EXPECT_TRUE(
          std::all_of(g->begin() + 600, g->begin() + 600 + n, [](int16_t v) { return v == 0; }));
      EXPECT_TRUE(
          std::all_of(g->begin() + 600 + n, g->end(), [](int16_t v) { return v == 0x3333; }));
    }
  }
}

// 8 and 44.1 kHz interfaces: 80 or 441 samples in and out per call; a sine keeps its level
// through both converters, on each microphone in its own line (the second microphone keeps its
// own tone at 44.1 kHz too).
TEST(RecordPipeline, InterfaceRatesRoundTripKeepLevelAndLength) {
  struct Case {
    int8_t rate;
    double fs, hz0, hz1;
  } cases[] = {{VOCIS_RECORD_RATE_8K, 8000, 1000, 440},
               {VOCIS_RECORD_RATE_44K1, 44100, 1000, 3000}};
  for (const Case& c : cases) {
    Record rec(bare(c.rate, 2, 2, 1));
    ASSERT_EQ(rec.status, 0);
    // One second is exactly 100 frames at both rates, so run drops no tail.
    const size_t n = static_cast<size_t>(c.fs);  // one second
    const Frame m0 = record_test::tone(c.hz0, c.fs, 10000, n),
                m1 = record_test::tone(c.hz1, c.fs, 5000, n);
    const auto out = rec.run(m0, m1);
    ASSERT_EQ(out[0].size(), n / rec.frame * rec.frame);
    // The window skips the delay frame and the settling of the converters. It lasts a quarter of a
    // second, in which each tone completes whole cycles: 440 Hz makes 110 of them and 1000 Hz
    // makes 250.
    const size_t from = n / 2, span = n / 4;
    for (int ch = 0; ch < 2; ++ch) {
      const double own = ch == 0 ? c.hz0 : c.hz1, other = ch == 0 ? c.hz1 : c.hz0;
      const double amp = ch == 0 ? 10000 : 5000;
      // Half a decibel is about 6 percent: a tone of 10000 may measure from about 9440 to 10590.
      EXPECT_NEAR(record_test::db(record_test::amplitude_at(out[ch], own, c.fs, from, span) / amp),
                  0.0, 0.5)
          << c.fs << " channel " << ch;
      // Crosstalk is measured against the channel's own level. Channel 1 may hold at most 50 of
      // the 10000 played into channel 0, which is the stricter side.
      EXPECT_LT(record_test::amplitude_at(out[ch], other, c.fs, from, span), amp * 0.01);
    }
  }
}

// Each stage switched on alone gives exactly what that stage gives when run by itself on the
// same frames (with the sub-record the pipeline hands it).
TEST(RecordPipeline, EachStageAloneIsTheStagesOwnEffect) {
  // These values index the array of switches below, so both lists must keep the same order.
  enum Which { kHlpf, kRnr, kAgc, kEq, kDrc };
  for (const int8_t rate : {VOCIS_RECORD_RATE_16K, VOCIS_RECORD_RATE_48K}) {
    for (const int mics : {1, 2}) {
      for (const Which which : {kHlpf, kRnr, kAgc, kEq, kDrc}) {
        // No delay, so frame k of the pipeline lines up with frame k of the stage run directly.
        vocis_record_params p = bare(rate, static_cast<int8_t>(mics), static_cast<int8_t>(mics), 0);
        int8_t* sw[] = {&p.hlpf_switch, &p.rnr_switch, &p.agc_switch, &p.eq_switch, &p.drc_switch};
        *sw[which] = 1;
        Record rec(p);
        ASSERT_EQ(rec.status, 0);
        const int hz = rate == VOCIS_RECORD_RATE_16K ? 16000 : 48000;
        const int f = hz / 100;
        const Frame m0 = agc_test::speech_bursts(hz, 0.5, -6, -40, 4);
        const Frame m1 = agc_test::speech_bursts(hz, 0.5, -12, -45, 5);
        const auto out = rec.run(m0, mics == 2 ? m1 : Frame{});
        // The same stage, alone, in a block of its own.
        auto direct = std::make_unique<vocis::record::State>();
        auto& st = *direct;
        std::vector<Frame> expect(2, Frame(m0.size() / f * f));
        // The same rate index goes to the pipeline and to the stage, which fits the two rates
        // tried here, where the bare pipeline passes samples unchanged.
        const int32_t r = rate, m = mics;
        // The init calls take rate and channel count in different orders: hlpf and eq put the
        // channels first, the others the rate. Both are plain int32_t, so a swap would compile
        // without complaint. Parameters are set after init.
        switch (which) {
          case kHlpf:
            ASSERT_EQ(record_record_vocis_hlpf_init(&st.hlpf, m, r), 0);
            ASSERT_EQ(record_record_vocis_hlpf_set_params(&st.hlpf, &p.hlpf), 0);
            break;
          case kRnr:
            ASSERT_EQ(record_record_vocis_rnr_init(&st.rnr, r, m, m), 0);
            ASSERT_EQ(record_record_vocis_rnr_set_params(&st.rnr, &p.rnr, 0), 0);
            break;
          case kAgc:
            ASSERT_EQ(record_record_vocis_agc_init1(st.agc, r, m), 0);
            ASSERT_EQ(record_record_vocis_agc_set_params(st.agc, &p.agc), 0);
            break;
          case kEq:
            ASSERT_EQ(record_record_vocis_eq_fir_init(st.eq, m, m, r), 0);
            ASSERT_EQ(record_record_vocis_eq_fir_set_params(st.eq, &p.eq), 0);
            break;
          case kDrc:
            ASSERT_EQ(record_record_vocis_drc_init(&st.drc, r, m), 0);
            ASSERT_EQ(record_record_vocis_drc_set_params(&st.drc, &p.drc), 0);
            break;
        }
        for (size_t k = 0; k + f <= m0.size(); k += f) {
          Frame s0(m0.begin() + k, m0.begin() + k + f), s1(m1.begin() + k, m1.begin() + k + f);
          // Sample widths differ by stage: hlpf reads 16 bits and writes 32, rnr, agc and eq work
          // on 32 bits at both ends, and drc reads 32 bits and writes 16. The widened copies serve
          // the stages that need them.
          std::vector<int32_t> x0(s0.begin(), s0.end()), x1(s1.begin(), s1.end()), y0(f), y1(f);
          // With one microphone the second channel is passed as null, except to rnr, which is
          // given a buffer in every slot.
          int32_t* y1p = m == 2 ? y1.data() : nullptr;
          const int32_t* x1p = m == 2 ? x1.data() : nullptr;
          int16_t* e0 = &expect[0][k];
          int16_t* e1 = &expect[1][k];
          switch (which) {
            case kHlpf:
              ASSERT_EQ(record_record_vocis_hlpf_apply(
                            &st.hlpf, s0.data(), m == 2 ? s1.data() : nullptr, y0.data(), y1p),
                        0);
              break;
            case kRnr:
              // This stage takes three channels in and out. Unused slots repeat the last real
              // channel, so with two microphones slot 2 is slot 1 again, and with one microphone
              // all three are slot 0.
              ASSERT_EQ(record_record_vocis_rnr_apply(
                            &st.rnr, x0.data(), m == 2 ? x1p : x0.data(), m == 2 ? x1p : x0.data(),
                            y0.data(), m == 2 ? y1p : y0.data(), m == 2 ? y1p : y0.data()),
                        0);
              break;
            case kAgc:
              ASSERT_EQ(record_record_vocis_agc_apply(st.agc, x0.data(), x1p, 1, 32767, 0,
                                                      y0.data(), y1p),
                        0);
              break;
            case kEq:
              ASSERT_EQ(record_record_vocis_eq_fir_apply(st.eq, x0.data(), x1p, nullptr, y0.data(),
                                                         y1p, nullptr, 1),
                        0);
              break;
            case kDrc:
              ASSERT_EQ(record_record_vocis_drc_apply(&st.drc, 0, x0.data(), x1p, nullptr, nullptr,
                                                      e0, m == 2 ? e1 : nullptr, nullptr, nullptr),
                        0);
              // This stage has already written 16-bit samples into expect. Going on to the copy
              // below would overwrite them with the untouched zeros of y0.
              continue;
          }
          record_record_record_copy_int32_to_int16(e0, y0.data(), f);
          if (m == 2) record_record_record_copy_int32_to_int16(e1, y1.data(), f);
        }
        // Vector equality also compares the lengths, so a missing frame fails as well.
        EXPECT_EQ(out[0], expect[0]) << int(rate) << " mics " << mics << " stage " << which;
        if (mics == 2) {
          EXPECT_EQ(out[1], expect[1]) << int(rate) << " stage " << which;
        }
        // The stage did something: its output is not the input.
        EXPECT_NE(out[0], Frame(m0.begin(), m0.begin() + out[0].size())) << which;
      }
    }
  }
}

// The microphone-gain stage sees the louder microphone's newest frame and its step comes out
// in the output record; the samples are not changed by it.
TEST(RecordPipeline, MicrophoneGainStageSeesTheLouderMicrophone) {
  vocis_record_params p = bare(VOCIS_RECORD_RATE_16K, 2, 2, 1);
  p.hdr_switch = 1;
  p.hdr_init_gain_db = 10;
  Record rec(p);
  ASSERT_EQ(rec.status, 0);
  // Microphone 0 quiet throughout; microphone 1 quiet for 7 s, then loud: the gain goes up,
  // then down.
  Frame m0 = noise(16000, 9.0, -70, 6), m1 = noise(16000, 9.0, -3, 7);
  // For 7 s microphone 1 is exactly half of microphone 0, so microphone 0 has the higher peak.
  // From then on noise at -3 dBFS against -70 makes microphone 1 the louder one.
  for (size_t i = 0; i < 7 * 16000; ++i) m1[i] = static_cast<int16_t>(m0[i] / 2);
  const auto out = rec.run(m0, m1);
  record_hdr_state hdr{};
  // A second instance of the stage with the same start gain and settings gives the expected steps,
  // fed frame by frame as the pipeline should feed it.
  ASSERT_EQ(record_record_vocis_hdr_init(&hdr, 1, p.hdr_init_gain_db), 0);
  ASSERT_EQ(record_record_vocis_hdr_set_params(&hdr, &p.hdr), 0);
  std::vector<int8_t> expect;
  for (size_t k = 0; k + 160 <= m0.size(); k += 160) {
    const int16_t peak0 = record_record_record_calc_max_abs_int16(&m0[k], 160);
    const int16_t peak1 = record_record_record_calc_max_abs_int16(&m1[k], 160);
    int8_t step = 0;
    // The comparison is strict, so equal peaks choose microphone 0. The current frame is used
    // although the samples come out one frame later, which ties the step to the newest input.
    ASSERT_EQ(record_record_vocis_hdr_apply(&hdr, peak1 > peak0 ? &m1[k] : &m0[k], &step), 0);
    expect.push_back(step);
  }
  EXPECT_EQ(rec.steps, expect);
  // Steps both down and up must occur; otherwise two lists of zeros would satisfy the comparison
  // above.
  EXPECT_TRUE(std::any_of(expect.begin(), expect.end(), [](int8_t s) { return s < 0; }));
  EXPECT_TRUE(std::any_of(expect.begin(), expect.end(), [](int8_t s) { return s > 0; }));
  // One frame of delay is 160 samples. Beyond that the louder microphone's samples are unchanged,
  // even where the stage asked for a gain step.
  EXPECT_TRUE(std::equal(out[1].begin() + 160, out[1].end(), m1.begin()));
}

// The multi-microphone check on its own: the pipeline's outputs are the frames after the stage's
// decision and error processing run directly; a dead second microphone is replaced by the first.
TEST(RecordPipeline, MicrophoneCheckReplacesADeadMicrophone) {
  for (const int8_t rate : {VOCIS_RECORD_RATE_16K, VOCIS_RECORD_RATE_48K}) {
    vocis_record_params p = bare(rate, 2, 2, 0);
    p.mc_switch = 1;
    Record rec(p);
    ASSERT_EQ(rec.status, 0);
    const int hz = rate == VOCIS_RECORD_RATE_16K ? 16000 : 48000, f = hz / 100;
    const Frame m0 = agc_test::speech_bursts(hz, 3.0, -10, -60, 13);
    // At -90 dBFS the RMS is about one unit of a 16-bit sample, which plays the dead microphone
    // next to speech at -10 dBFS.
    const Frame m1 = noise(hz, 3.0, -90, 14);
    const auto out = rec.run(m0, m1);
    auto direct = std::make_unique<record_mc_state>();
    ASSERT_EQ(record_record_vocis_mc_init(direct.get(), rate), 0);
    ASSERT_EQ(record_record_vocis_mc_set_params(direct.get(), &p.mc), 0);
    std::vector<uint8_t> work(RECORD_MC_WORK_BYTES + 4096);
    size_t replaced = 0;
    for (size_t k = 0; k + f <= m0.size(); k += f) {
      // Private copies, because the error processing below edits the frames in place. The
      // zero-filled a2 and spare fill the slots of microphones that are not there.
      Frame a0(m0.begin() + k, m0.begin() + k + f), a1(m1.begin() + k, m1.begin() + k + f), a2(f);
      Frame spare(f);
      const int16_t* const mics[4] = {a0.data(), a1.data(), a2.data(), spare.data()};
      // Carries the decision from the check to the error processing, so the two calls must stay in
      // this order. Afterwards a0 and a1 hold the frames the pipeline should deliver.
      int16_t result = 0;
      ASSERT_EQ(record_record_vocis_mc_apply(direct.get(), mics, 1, 2, &result, 0, work.data()), 0);
      record_record_vocis_voice_mic_err_porc(result, 0, a0.data(), a1.data(), a2.data(), 2, f);
      ASSERT_TRUE(std::equal(a0.begin(), a0.end(), out[0].begin() + k)) << k;
      ASSERT_TRUE(std::equal(a1.begin(), a1.end(), out[1].begin() + k)) << k;
      // Counts frames in which the second channel became a copy of the first. Silent frames are
      // left out, since two silent channels are equal without any replacement.
      replaced += a1 == a0 && a0 != Frame(f, 0);
    }
    // Without this, a check that never found the microphone dead would pass the comparisons above.
    EXPECT_GT(replaced, 0u) << int(rate);
    // With the check on, the work area is required.
    Frame o0(f), o1(f);
    vocis_record_input in{m0.data(), nullptr, nullptr, m1.data(), nullptr};
    vocis_record_output o{{o0.data(), o1.data(), nullptr}, nullptr, 0, 0};
    // A new instance, so the refusal comes from the null work area and not from anything left by
    // the frames already run.
    Record fresh(p);
    EXPECT_EQ(vocis_record_apply(fresh.handle, &in, &o), VOCIS_RECORD_ERR_INPUT);
  }
}

// Starts from parameters that init accepts and breaks one thing at a time, so each code can be
// tied to one cause. The codes are compared as numbers because callers see them as numbers.
TEST(RecordPipeline, InitRefusals) {
  // The pattern reveals any write by a refused call. The extra word lies past the size given to
  // init, so a write beyond the block shows as well.
  std::vector<uint64_t> mem(VOCIS_RECORD_STATE_BYTES / 8 + 1, 0xABABABABABABABABu);
  void* h = nullptr;
  const vocis_record_params ok = bare();
  EXPECT_EQ(vocis_record_init(nullptr, mem.data(), VOCIS_RECORD_STATE_BYTES, &ok), -1);
  EXPECT_EQ(vocis_record_init(&h, nullptr, VOCIS_RECORD_STATE_BYTES, &ok), -6);
  EXPECT_EQ(vocis_record_init(&h, mem.data(), VOCIS_RECORD_STATE_BYTES, nullptr), -4);
  // A block one byte short is refused before anything is written into it.
  EXPECT_EQ(vocis_record_init(&h, mem.data(), VOCIS_RECORD_STATE_BYTES - 1, &ok), -7);
  EXPECT_TRUE(
      std::all_of(mem.begin(), mem.end(), [](uint64_t w) { return w == 0xABABABABABABABABu; }));
  // Codes from -100 down belong to a stage: the hundreds tell which one, such as -205 for a drc
  // field and -809 for an mc field. The sub-records are checked even when their stage is off:
  // bare() clears hdr_switch, yet a gain_step_db of 4 is refused.
  struct Case {
    void (*spoil)(vocis_record_params&);
    int32_t code;
  } cases[] = {
      {[](vocis_record_params& p) { p.rate_index = 4; }, -9},
      {[](vocis_record_params& p) { p.rate_index = -1; }, -9},
      {[](vocis_record_params& p) { p.rate_index = 0, p.mic_num = 3; }, -9},
      {[](vocis_record_params& p) { p.rate_index = 3, p.mic_num = 3; }, -9},
      {[](vocis_record_params& p) { p.out_chn_num = 0; }, -11},
      {[](vocis_record_params& p) { p.out_chn_num = 4; }, -11},
      {[](vocis_record_params& p) { p.delay_frames = 4; }, -16},
      {[](vocis_record_params& p) { p.delay_frames = -1; }, -16},
      {[](vocis_record_params& p) { p.out_chn_num = 3; }, -17},
      {[](vocis_record_params& p) { p.mic_num = 0; }, -17},
      {[](vocis_record_params& p) { p.mode = 5, p.mic_num = 3; }, -17},
      {[](vocis_record_params& p) { p.hdr.gain_step_db = 4; }, -106},
      {[](vocis_record_params& p) { p.drc.attack_time = 9; }, -205},
      {[](vocis_record_params& p) { p.rnr.nr_depth = 21; }, -415},
      {[](vocis_record_params& p) { p.agc_switch = 2; }, -15},
      {[](vocis_record_params& p) { p.mc.hold_frames = 10; }, -809},
      {[](vocis_record_params& p) { p.hlpf.type = 2; }, -615},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one spoilt field does not carry over into the next.
    vocis_record_params p = ok;
    c.spoil(p);
    EXPECT_EQ(vocis_record_init(&h, mem.data(), VOCIS_RECORD_STATE_BYTES, &p), c.code);
  }
  int32_t size = 0;
  EXPECT_EQ(vocis_record_get_size(nullptr, 0), -2);
  EXPECT_EQ(vocis_record_get_size(&size, 0), 0);
  // The exact size is pinned, so a change in the layout of the state shows up here.
  EXPECT_EQ(size, 164368);
  const vocis_record_version_info* v = nullptr;
  EXPECT_EQ(vocis_record_get_version(nullptr), -3);
  ASSERT_EQ(vocis_record_get_version(&v), 0);
  EXPECT_EQ(v->version, 200000000);
}

// Rate, microphone count and delay are fixed at init. Asking for others later is not an error: the
// call succeeds and keeps the old values while taking over the switches.
TEST(RecordPipeline, SetParamsKeepsTheFixedBytesAndRefusesBadSwitches) {
  Record rec(bare(VOCIS_RECORD_RATE_8K, 1, 1, 2));
  ASSERT_EQ(rec.status, 0);
  vocis_record_params p = bare(VOCIS_RECORD_RATE_48K, 2, 2, 0);
  p.agc_switch = 1;
  ASSERT_EQ(vocis_record_set_params(rec.handle, &p), 0);
  vocis_record_params got{};
  ASSERT_EQ(vocis_record_get_params(rec.handle, &got), 0);
  EXPECT_EQ(got.rate_index, VOCIS_RECORD_RATE_8K);  // the caller's, not the working rate
  EXPECT_EQ(got.mic_num, 1);
  EXPECT_EQ(got.delay_frames, 2);
  EXPECT_EQ(got.agc_switch, 1);
  // A switch byte of 2: refused, the old settings stay.
  p.eq_switch = 2;
  // Changed together with the bad eq_switch, so a partly applied record would show: the agc switch
  // must still read back as 1.
  p.agc_switch = 0;
  EXPECT_EQ(vocis_record_set_params(rec.handle, &p), -15);
  ASSERT_EQ(vocis_record_get_params(rec.handle, &got), 0);
  EXPECT_EQ(got.agc_switch, 1);
  EXPECT_EQ(got.eq_switch, 0);
  // A mode above 1 turns the high/low-pass filter off.
  p = bare();
  p.hlpf_switch = 1;
  // The combination is accepted, but the filter's switch reads back as 0, so a caller sees the
  // settings in force and not the ones it sent.
  p.mode = 2;
  ASSERT_EQ(vocis_record_set_params(rec.handle, &p), 0);
  ASSERT_EQ(vocis_record_get_params(rec.handle, &got), 0);
  EXPECT_EQ(got.hlpf_switch, 0);
  // A bad sub-record comes back with its stage's offset.
  p = bare();
  p.hdr.gain_step_db = 4;
  EXPECT_EQ(vocis_record_set_params(rec.handle, &p), -106);
  EXPECT_EQ(vocis_record_set_params(nullptr, &p), -1);
  EXPECT_EQ(vocis_record_set_params(rec.handle, nullptr), -4);
  EXPECT_EQ(vocis_record_get_params(nullptr, &got), -1);
  EXPECT_EQ(vocis_record_get_params(rec.handle, nullptr), -4);
}

// Spoils one pointer at a time and restores it before the next case. The third output stays null
// throughout, which is accepted because only two outputs are configured.
TEST(RecordPipeline, ApplyRefusals) {
  Record rec(bare(VOCIS_RECORD_RATE_16K, 2, 2, 1));
  ASSERT_EQ(rec.status, 0);
  Frame m(160, 1), o0(160), o1(160);
  vocis_record_input in{m.data(), nullptr, nullptr, m.data(), rec.scratch};
  vocis_record_output out{{o0.data(), o1.data(), nullptr}, nullptr, 0, 0};
  EXPECT_EQ(vocis_record_apply(nullptr, &in, &out), -1);
  out.out[1] = nullptr;
  EXPECT_EQ(vocis_record_apply(rec.handle, &in, &out), -12);
  out.out[1] = o1.data();
  in.mic1 = nullptr;
  EXPECT_EQ(vocis_record_apply(rec.handle, &in, &out), -13);
  in.mic1 = m.data();
  EXPECT_EQ(vocis_record_apply(rec.handle, &in, &out), 0);
  // The count is 1 after three refused calls and one good one, so a refused call does not advance
  // the pipeline.
  EXPECT_EQ(rec.state().frame_count, 1u);
  // A damaged guard word is reported on every later call.
  rec.state().tail_guard = 0;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(vocis_record_apply(rec.handle, &in, &out), -8);
  // The guard is repaired first, so that the magic is the only damaged word when -5 is expected.
  rec.state().tail_guard = VOCIS_RECORD_GUARD;
  rec.state().magic = 0;
  EXPECT_EQ(vocis_record_apply(rec.handle, &in, &out), -5);
  EXPECT_EQ(vocis_record_set_params(rec.handle, &rec.params), -5);
}

// A stage failing inside the chain becomes the frame's result with its offset, but the frame
// still completes: the ring moves on.
TEST(RecordPipeline, AChainStageFailureIsReportedAndTheFrameCompletes) {
  vocis_record_params p = bare(VOCIS_RECORD_RATE_16K, 1, 1, 0);
  p.agc_switch = 1;
  Record rec(p);
  ASSERT_EQ(rec.status, 0);
  reinterpret_cast<uint32_t*>(rec.state().agc + 8)[0] = 0;  // the first channel instance's magic
  // 0.02 s at 16 kHz is 320 samples, the two frames used below.
  const Frame m = noise(16000, 0.02, -10, 15);
  std::vector<Frame> outs;
  EXPECT_EQ(rec.apply(m.data(), nullptr, outs), RECORD_AGC_ERR_MAGIC - VOCIS_RECORD_OFFSET_AGC);
  EXPECT_EQ(rec.state().frame_count, 1u);
  EXPECT_EQ(rec.out_chn_num, 1);
  // Nothing repairs the damaged instance, so the next frame fails as well and is still counted.
  EXPECT_EQ(rec.apply(&m[160], nullptr, outs), -320);
  EXPECT_EQ(rec.state().frame_count, 2u);
}

TEST(RecordPipeline, FrameCountWrapsToAThousand) {
  Record rec(bare(VOCIS_RECORD_RATE_16K, 1, 1, 3));
  ASSERT_EQ(rec.status, 0);
  // Preset because 2^30 frames of 10 ms would take about 124 days to run.
  rec.state().frame_count = 1u << 30;
  const Frame m = noise(16000, 0.01, -10, 8);
  std::vector<Frame> outs;
  ASSERT_EQ(rec.apply(m.data(), nullptr, outs), 0);
  // The counter goes back to 1000 and not to 0, which keeps it far above the largest delay of 3
  // frames.
  EXPECT_EQ(rec.state().frame_count, 1000u);
}

// Runs the stereo wrapper and the plain stage side by side on the same frames and expects
// identical samples, then checks the wrapper's own refusals.
TEST(RecordStereoDrc, IsTheDrcStageOnTwoLinkedChannels) {
  int32_t size = 0;
  EXPECT_EQ(record_record_vocis_se_drc_get_size(nullptr, 0), -2);
  ASSERT_EQ(record_record_vocis_se_drc_get_size(&size, 0), 0);
  EXPECT_EQ(size, 80);
  // Should the defaults be returned by value, binding a reference to this member keeps the whole
  // temporary alive as long as p.
  const record_drc_params& p = vocis::record::default_params().drc;
  // Ten 64-bit words are the 80 bytes reported above, so a size of 79 is one byte short.
  std::vector<uint64_t> block(10);
  void* h = nullptr;
  EXPECT_EQ(record_record_vocis_se_drc_init(&h, block.data(), 79, 1, 2, &p), -7);
  EXPECT_EQ(record_record_vocis_se_drc_init(nullptr, block.data(), 80, 1, 2, &p), -1);
  EXPECT_EQ(record_record_vocis_se_drc_init(&h, nullptr, 80, 1, 2, &p), -6);
  EXPECT_EQ(record_record_vocis_se_drc_init(&h, block.data(), 80, 1, 2, nullptr), -4);
  record_drc_params bad = p;
  bad.attack_time = 9;
  EXPECT_EQ(record_record_vocis_se_drc_init(&h, block.data(), 80, 1, 2, &bad), -205);
  ASSERT_EQ(record_record_vocis_se_drc_init(&h, block.data(), 80, 1, 2, &p), 0);
  record_drc_state direct{};
  ASSERT_EQ(record_record_vocis_drc_init(&direct, 1, 2), 0);
  ASSERT_EQ(record_record_vocis_drc_set_params(&direct, &p), 0);
  const Frame a = noise(16000, 0.2, -3, 9), b = noise(16000, 0.2, -9, 10);
  for (size_t k = 0; k + 160 <= a.size(); k += 160) {
    Frame o0(160), o1(160), e0(160), e1(160);
    ASSERT_EQ(record_record_vocis_se_drc_apply(h, &a[k], &b[k], o0.data(), o1.data()), 0);
    // The wrapper takes 16-bit samples while the stage reads 32-bit ones, so the direct run needs
    // widened copies.
    std::vector<int32_t> x0(a.begin() + k, a.begin() + k + 160),
        x1(b.begin() + k, b.begin() + k + 160);
    ASSERT_EQ(record_record_vocis_drc_apply(&direct, 0, x0.data(), x1.data(), nullptr, nullptr,
                                            e0.data(), e1.data(), nullptr, nullptr),
              0);
    EXPECT_EQ(o0, e0);
    EXPECT_EQ(o1, e1);
  }
  Frame o(160);
  EXPECT_EQ(record_record_vocis_se_drc_apply(h, a.data(), nullptr, o.data(), o.data()), -13);
  EXPECT_EQ(record_record_vocis_se_drc_apply(h, a.data(), a.data(), o.data(), nullptr), -12);
  record_drc_params got{};
  ASSERT_EQ(record_record_vocis_se_drc_get_params(h, &got), 0);
  EXPECT_EQ(got.release_time, p.release_time);
  std::vector<uint64_t> mono_block(10);
  // The handle now refers to a one-channel state in a block of its own. The wrapper's apply works
  // on two channels and refuses it with -10.
  ASSERT_EQ(record_record_vocis_se_drc_init(&h, mono_block.data(), 80, 1, 1, &p), 0);
  EXPECT_EQ(record_record_vocis_se_drc_apply(h, a.data(), a.data(), o.data(), o.data()), -10);
  static_cast<record_drc_state*>(h)->tail_guard = 0;
  // The state still has one channel, yet -8 comes back instead of -10, so the guard is checked
  // before the channel count.
  EXPECT_EQ(record_record_vocis_se_drc_apply(h, a.data(), a.data(), o.data(), o.data()), -8);
}

}  // namespace
