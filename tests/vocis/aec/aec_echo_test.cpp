// The echo canceller on generated scenarios: the adaptive filter's convergence, the whole
// canceller's echo attenuation, double talk, a changed echo path and a silent far end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/vocis/aec/echo_scenario.h"
#include "vocis/aec/src_lib/inc/vocis_aec.h"
#include "vocis/aec/src_lib/src/common/aec_mdf.h"
#include "vocis/aec/src_lib/src/common/aec_nlp.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"
#include "vocis/aec/src_lib/src/common/aec_sub_api.h"

namespace {

using namespace vocis::aec::test;
using vocis::aec::SubState;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The block processor alone, fed block by block.
struct Blocks {
  explicit Blocks(uint8_t rate_index, int16_t comfort_noise = 1)
      : state(static_cast<SubState*>(std::aligned_alloc(8, sizeof(SubState)))) {
    vocis_aec_params p = g_vocis_aec_params;
    p.rate_index = rate_index;
    p.cozy_noisy_mode = comfort_noise;
    if (rate_index == 0) p.echo_band_high2 = 60;
    EXPECT_EQ(vocis_aec_sub_init(state.get(), &p, 0), 0);
    rate = rate_index == 0 ? 8000 : 16000;
    block = state->block;
  }
  // Runs the near and far signals through; the linear stage's error, scaled back to samples,
  // goes to linear when asked.
  std::vector<int16_t> run(const std::vector<int16_t>& near, const std::vector<int16_t>& far,
                           std::vector<int16_t>* linear = nullptr) {
    std::vector<int16_t> out(near.size(), 0);
    if (linear != nullptr) linear->assign(near.size(), 0);
    for (size_t at = 0; at + block <= near.size(); at += block) {
      EXPECT_EQ(vocis_aec_sub_proc(state.get(), &near[at], &far[at], &out[at]), 0);
      if (linear != nullptr)
        for (int k = 0; k < block; ++k)
          (*linear)[at + k] = static_cast<int16_t>(
              std::clamp(state->error[k] >> state->input_shift, -32768, 32767));
    }
    return out;
  }
  std::unique_ptr<SubState, FreeDeleter> state;
  int rate = 8000;
  int block = 64;
};

// Echo attenuation in dB per second: near power over the power of the signal left.
std::vector<double> per_second(const std::vector<int16_t>& near, const std::vector<int16_t>& left,
                               const Blocks& b, size_t lag) {
  std::vector<double> out;
  for (size_t f = 0; f + b.rate <= near.size(); f += b.rate)
    out.push_back(
        db(power(near, f, f + b.rate - b.block) / power(left, f, f + b.rate - b.block, lag)));
  return out;
}

double correlation(const std::vector<double>& a, const std::vector<int16_t>& b, size_t from,
                   size_t to, size_t lag) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = from; i < to; ++i) {
    ab += a[i] * b[i + lag], aa += a[i] * a[i], bb += double(b[i + lag]) * b[i + lag];
  }
  return ab / std::sqrt(aa * bb + 1e-9);
}

struct EchoCase {
  uint8_t rate_index;
  double linear_db;      // the adaptive filter alone, seconds 3 .. 7
  double suppressed_db;  // the whole canceller without comfort noise, seconds 3 .. 7
  double with_noise_db;  // the whole canceller with comfort noise, seconds 3 .. 7
  int converged_by;      // the second in which the filter alone first passes 20 dB
};

class EchoOnly : public testing::TestWithParam<EchoCase> {};

// A 4 ms bulk delay and a 20 ms decaying response at -6 dB, speech-like far end, near noise 40 dB
// below the echo.
TEST_P(EchoOnly, FilterConvergesAndTheSuppressorAddsToIt) {
  const EchoCase c = GetParam();
  std::vector<double> linear_db, suppressed_db, noise_db;
  for (int16_t comfort : {0, 1}) {
    Blocks b(c.rate_index, comfort);
    const size_t n = static_cast<size_t>(b.rate) * 8;
    const auto far_d = speech_like(n, b.rate, 3000.0, 11);
    const auto echo = EchoPath::make(b.rate, 4.0, 20.0, -6.0, 5).apply(far_d);
    const auto near = to_pcm(sum(echo, white_noise(n, 10.0, 3)));
    std::vector<int16_t> lin;
    const auto out = b.run(near, to_pcm(far_d), &lin);
    if (comfort == 0) linear_db = per_second(near, lin, b, 0);
    (comfort == 0 ? suppressed_db : noise_db) = per_second(near, out, b, b.block);
  }
  int converged = 99;
  for (size_t i = 0; i < linear_db.size() && converged == 99; ++i)
    if (linear_db[i] >= 20.0) converged = static_cast<int>(i);
  EXPECT_LE(converged, c.converged_by);
  for (size_t sec = 3; sec < linear_db.size(); ++sec) {
    SCOPED_TRACE(sec);
    EXPECT_GE(linear_db[sec], c.linear_db);
    EXPECT_GE(suppressed_db[sec], c.suppressed_db);
    EXPECT_GE(suppressed_db[sec], linear_db[sec]);
    EXPECT_GE(noise_db[sec], c.with_noise_db);
  }
}

// Measured: filter alone 38..44 dB from second 3 (8 kHz) and 41..44 dB (16 kHz), converged in
// the second second at 8 kHz and in the first at 16 kHz; with the suppressor 44..57 dB. With
// comfort noise 19.7..24.4 dB (8 kHz) and 14.8..20.7 dB (16 kHz): the first far burst begins at
// 120 ms, inside the estimator's 20-block start-up, so the noise floor starts at the echo level,
// about 40 dB above the near noise; it can only fall as fast as the smoothed near power (0.9 per
// block, 0.46 dB), and the 100..500 ms far pauses leave it 18..21 dB above the near noise.
INSTANTIATE_TEST_SUITE_P(Rates, EchoOnly,
                         testing::Values(EchoCase{0, 35.0, 40.0, 18.0, 2},
                                         EchoCase{1, 35.0, 40.0, 13.0, 1}));

// The same scenario with the far end silent for the first 300 ms: the floor learns the near noise
// alone and keeps it, so comfort noise fills the suppressed bins at the noise level: the output
// over seconds 3 .. 7 measured -1.3 dB (8 kHz) and -1.0 dB (16 kHz) against the near noise, the
// attenuation 43.2 and 43.9 dB.
TEST(AecEcho, ComfortNoiseAtTheNearNoiseLevel) {
  for (uint8_t ri : {0, 1}) {
    Blocks b(ri, 1);
    const size_t n = static_cast<size_t>(b.rate) * 8;
    auto far_d = speech_like(n, b.rate, 3000.0, 11);
    std::fill(far_d.begin(), far_d.begin() + b.rate * 3 / 10, 0.0);
    const auto echo = EchoPath::make(b.rate, 4.0, 20.0, -6.0, 5).apply(far_d);
    const auto noise = to_pcm(white_noise(n, 10.0, 3));
    const auto near = to_pcm(sum(echo, white_noise(n, 10.0, 3)));
    const auto out = b.run(near, to_pcm(far_d));
    const size_t from = 3 * b.rate, to = n - b.block;
    EXPECT_NEAR(db(power(out, from, to, b.block) / power(noise, from, to)), -1.1, 1.5) << b.rate;
    EXPECT_GE(db(power(near, from, to) / power(out, from, to, b.block)), 40.0) << b.rate;
  }
}

// Near-end bursts during far activity after convergence keep their shape: the output's
// correlation with the clean near end over the bursts (measured 0.884 at 8 kHz, 0.834 at 16 kHz).
TEST(AecEcho, DoubleTalkKeepsTheNearEnd) {
  for (uint8_t ri : {0, 1}) {
    Blocks b(ri, 0);
    const size_t n = static_cast<size_t>(b.rate) * 8;
    const auto far_d = speech_like(n, b.rate, 3000.0, 11);
    const auto echo = EchoPath::make(b.rate, 4.0, 20.0, -6.0, 5).apply(far_d);
    std::vector<double> talk = speech_like(n, b.rate, 1500.0, 29);
    std::fill(talk.begin(), talk.begin() + 4 * b.rate, 0.0);
    const auto near = to_pcm(sum(sum(echo, talk), white_noise(n, 10.0, 3)));
    const auto out = b.run(near, to_pcm(far_d));
    const double r = correlation(talk, out, 4 * b.rate, n - b.block, b.block);
    EXPECT_GE(r, 0.8) << b.rate;
  }
}

// After the echo path changes (4 ms, -6 dB to 12 ms, -3 dB at 5 s), the filter converges again
// on the new one: measured 39 dB before, 2 dB in the second of the change, 42 dB from 2 s after.
TEST(AecEcho, ReconvergesAfterAPathChange) {
  for (uint8_t ri : {0, 1}) {
    Blocks b(ri, 0);
    const size_t n = static_cast<size_t>(b.rate) * 10;
    const auto far_d = white_noise(n, 2000.0, 17);
    auto echo = EchoPath::make(b.rate, 4.0, 20.0, -6.0, 5).apply(far_d);
    const auto moved = EchoPath::make(b.rate, 12.0, 20.0, -3.0, 6).apply(far_d);
    std::copy(moved.begin() + 5 * b.rate, moved.end(), echo.begin() + 5 * b.rate);
    const auto near = to_pcm(sum(echo, white_noise(n, 10.0, 3)));
    std::vector<int16_t> lin;
    b.run(near, to_pcm(far_d), &lin);
    const auto figures = per_second(near, lin, b, 0);
    EXPECT_GE(figures[4], 25.0);
    EXPECT_LT(figures[5], figures[4] - 10.0);  // the change is seen
    EXPECT_GE(figures[8], 25.0);
    EXPECT_GE(figures[9], 25.0);
  }
}

// The echo path goes away at 5 s while the far end goes on: the error (near minus a stale echo
// estimate) outgrows the near end, the divergence state swaps the error spectrum for the near one,
// and the strong divergence clears the filter. Measured: divergence flagged 6 (8 kHz) and 7
// (16 kHz) blocks after the cut, the filter cleared after 35 and 40 blocks, the output over the
// next full second 6.6 and 6.2 dB below the near noise.
TEST(AecEcho, DivergenceAfterTheEchoPathIsCut) {
  for (uint8_t ri : {0, 1}) {
    Blocks b(ri, 0);
    const size_t n = static_cast<size_t>(b.rate) * 7, cut = 5 * static_cast<size_t>(b.rate);
    const auto far_d = white_noise(n, 2000.0, 17);
    auto echo = EchoPath::make(b.rate, 4.0, 20.0, -6.0, 5).apply(far_d);
    std::fill(echo.begin() + static_cast<long>(cut), echo.end(), 0.0);
    const auto noise = to_pcm(white_noise(n, 10.0, 3));
    const auto near = to_pcm(sum(echo, white_noise(n, 10.0, 3)));
    const auto far = to_pcm(far_d);
    std::vector<int16_t> out(n);
    int diverged = -1, cleared = -1;
    for (size_t at = 0; at + b.block <= n; at += b.block) {
      ASSERT_EQ(vocis_aec_sub_proc(b.state.get(), &near[at], &far[at], &out[at]), 0);
      const int after = static_cast<int>((int64_t(at) - int64_t(cut)) / b.block);
      if (at < cut) {
        if (at + b.rate >= cut) {
          EXPECT_EQ(b.state->diverge_state, 0);  // converged
        }
        continue;
      }
      if (diverged < 0 && b.state->diverge_state == 1) diverged = after;
      const bool zero =
          std::all_of(std::begin(b.state->filter), std::end(b.state->filter), [](const auto& row) {
            return std::all_of(std::begin(row), std::end(row), [](int32_t v) { return v == 0; });
          });
      if (cleared < 0 && zero) cleared = after;
    }
    EXPECT_GE(diverged, 0);
    EXPECT_LE(diverged, 10) << b.rate;
    EXPECT_GE(cleared, diverged);
    EXPECT_LE(cleared, 50) << b.rate;
    const size_t from = cut + static_cast<size_t>(b.rate), to = n - b.block;
    EXPECT_LE(db(power(out, from, to, b.block) / power(noise, from, to)), -3.0) << b.rate;
  }
}

// With no far end the near end is kept: before the all-pass (477 silent blocks) the suppressor
// still shapes it a little (measured 19.2 dB at 8 kHz, 21.5 dB at 16 kHz of difference to the
// input), afterwards the output is the input one block late.
TEST(AecEcho, SilentFarEndPassesTheNearEnd) {
  for (uint8_t ri : {0, 1}) {
    Blocks b(ri, 1);
    const size_t n = static_cast<size_t>(b.rate) * 6;
    const auto near = to_pcm(sum(speech_like(n, b.rate, 2000.0, 7), white_noise(n, 30.0, 3)));
    const std::vector<int16_t> far(n, 0);
    const auto out = b.run(near, far);
    std::vector<int16_t> diff(n - b.block);
    for (size_t i = 0; i + b.block < n; ++i)
      diff[i] = static_cast<int16_t>(out[i + b.block] - near[i]);
    const size_t all_pass = 478 * static_cast<size_t>(b.block);
    EXPECT_GE(db(power(near, b.block, 3 * b.rate) / power(diff, b.block, 3 * b.rate)), 17.0);
    EXPECT_GE(db(power(near, all_pass, n - b.block) / power(diff, all_pass, n - b.block)), 60.0);
  }
}

// The delay index names the filter partition that holds the bulk delay (a partition spans one
// block, 8 ms at either rate: 24 ms is partition 3), and it moves only when the delay-estimate
// counter restarts, every 10 (8 kHz) or 20 (16 kHz) blocks.
TEST(AecBlock, DelayIndexNamesThePartitionOfTheBulkDelay) {
  const struct {
    double delay_ms;
    int partition;
  } cases[] = {{4.0, 0}, {12.0, 1}, {24.0, 3}, {40.0, 5}};
  for (uint8_t ri : {0, 1}) {
    for (const auto& c : cases) {
      Blocks b(ri, 0);
      const size_t n = static_cast<size_t>(b.rate) * 3;
      const auto far_d = white_noise(n, 2000.0, 17);
      const auto near = to_pcm(sum(EchoPath::make(b.rate, c.delay_ms, 2.0, -6.0, 5).apply(far_d),
                                   white_noise(n, 10.0, 3)));
      const auto far = to_pcm(far_d);
      std::vector<int16_t> out(b.block);
      for (size_t at = 0; at + b.block <= n; at += b.block) {
        const int32_t before = b.state->delay_index;
        vocis_aec_sub_proc(b.state.get(), &near[at], &far[at], out.data());
        if (b.state->delay_index != before) {
          EXPECT_EQ(b.state->block_count % (10 * b.state->rate_factor), 0);
        }
      }
      EXPECT_EQ(b.state->delay_index, c.partition) << b.rate << " Hz, " << c.delay_ms << " ms";
    }
  }
}

// With the far end silent the filter stays zero and the index keeps whatever it held.
TEST(AecBlock, DelayIndexStaysWithAZeroFilter) {
  Blocks b(1, 0);
  b.state->delay_index = 4;
  const auto near = to_pcm(white_noise(60 * size_t(b.block), 300.0, 3));
  b.run(near, std::vector<int16_t>(near.size(), 0));
  EXPECT_EQ(b.state->delay_index, 4);
  for (const auto& row : b.state->filter)
    EXPECT_TRUE(std::all_of(std::begin(row), std::end(row), [](int32_t v) { return v == 0; }));
}

TEST(AecBlock, SilenceLevelAndGuard) {
  Blocks b(0);
  const std::vector<int16_t> zeros(64, 0);
  EXPECT_EQ(vocis_aec_get_framed_b(b.state.get(), zeros.data()), 418);
  std::vector<int16_t> out(64);
  b.state->guard_params = 0;
  const int32_t count = b.state->block_count;
  EXPECT_EQ(vocis_aec_sub_proc(b.state.get(), zeros.data(), zeros.data(), out.data()), -18);
  EXPECT_EQ(b.state->block_count, count);
}


// The whole canceller, frame by frame, on its public interface, with the parameters of the
// module's default mode.
struct Frames {
  explicit Frames(uint8_t rate_index) : mem(std::aligned_alloc(8, VOCIS_AEC_STATE_SIZE)) {
    vocis_aec_params p = g_vocis_aec_params;
    p.rate_index = rate_index;
    p.double_talk_threshold = 20000;
    p.echo_band_low2 = 8;
    p.echo_band_high2 = 17;
    const int16_t bands[] = {5, 17, 28, 32, 45, 56}, erl[] = {11, 12, 16, 14, 15, 12, 16};
    std::copy(std::begin(bands), std::end(bands), p.erl_band);
    std::copy(std::begin(erl), std::end(erl), p.erl);
    p.voice_protect_freq_l = 5;
    p.voice_protect_freq_l1 = 10;
    EXPECT_EQ(vocis_aec_init(&handle, mem.get(), VOCIS_AEC_STATE_SIZE, &p), 0);
    frame = rate_index == 0 ? 80 : 160;
  }
  std::vector<int16_t> run(const std::vector<int16_t>& near, const std::vector<int16_t>& far) {
    std::vector<int16_t> out(near.size(), 0);
    for (size_t at = 0; at + frame <= near.size(); at += frame)
      EXPECT_EQ(vocis_aec_apply(handle, &near[at], &far[at], &out[at]), 0);
    return out;
  }
  std::unique_ptr<void, FreeDeleter> mem;
  void* handle = nullptr;
  size_t frame = 80;
};

int peak(const std::vector<int16_t>& v, size_t from, size_t to) {
  int p = 0;
  for (size_t i = from; i < to; ++i) p = std::max(p, std::abs(int{v[i]}));
  return p;
}

// Five seconds of a full-scale square far end whose echo clips the microphone, then far
// silence: the filter has learnt an echo the microphone never carried, and what it would take
// away once the far end stops is louder than the microphone itself. No output frame may be
// louder than the microphone frame it carries (the one before it).
TEST(AecEcho, NoFrameLouderThanTheMicrophoneAfterAClippedFarEnd) {
  for (uint8_t rate_index : {0, 1}) {
    Frames c(rate_index);
    const int rate = rate_index == 0 ? 8000 : 16000;
    const size_t loud = 5 * rate, total = 6 * rate;
    std::vector<double> far(total, 0.0);
    for (size_t i = 0; i < loud; ++i) far[i] = (i / (rate / 400)) % 2 ? 32767.0 : -32768.0;
    const auto path = EchoPath::make(rate, 4.0, 20.0, 0.0, 7);
    const auto near = to_pcm(sum(path.apply(far), white_noise(total, 10.0, 8)));
    const auto out = c.run(near, to_pcm(far));
    int louder = 0;
    for (size_t f = c.frame; f + c.frame <= total; f += c.frame) {
      const int p_out = peak(out, f, f + c.frame), p_in = peak(near, f - c.frame, f);
      EXPECT_LE(p_out, p_in) << "rate " << rate << " frame " << f / c.frame;
      louder += p_out > p_in;
    }
    EXPECT_EQ(louder, 0) << "rate " << rate;
    // The far end's stop is still carried: the frames around it are not muted.
    EXPECT_GT(peak(out, loud, loud + 2 * c.frame), 1000);
  }
}

// A room-length echo path: a 150 ms tail behind a 4 ms delay, three times the 48 ms the filter
// covers. After convergence the canceller alone still takes at least 10 dB off the echo.
TEST(AecEcho, RoomLengthEchoPathIsReduced) {
  for (uint8_t rate_index : {0, 1}) {
    Frames c(rate_index);
    const int rate = rate_index == 0 ? 8000 : 16000;
    const size_t total = 8 * rate;
    const auto far = speech_like(total, rate, 3000.0, 21);
    const auto echo = EchoPath::make(rate, 4.0, 150.0, -6.0, 22).apply(far);
    const auto near = to_pcm(sum(echo, white_noise(total, 10.0, 23)));
    const auto out = c.run(near, to_pcm(far));
    const double down = db(power(near, 3 * rate, total - c.frame) /
                           power(out, 3 * rate, total - c.frame, c.frame));
    std::printf("%d Hz: echo down %.1f dB\n", rate, down);
    EXPECT_GT(down, 10.0) << rate;  // measured 28.2 dB at both rates
  }
}

}  // namespace
