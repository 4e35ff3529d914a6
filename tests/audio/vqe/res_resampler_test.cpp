/*
 * Tests the streaming resampler front end and the sample cache that sit around the enhancement
 * modules. The resampler tests cut one signal into pieces of varying size, join the outputs and
 * require the result to be a prefix of the one-piece conversion, so state carried between calls
 * may neither lose nor repeat a sample. On the push side the caller offers input and takes what
 * comes out; on the pull side it first asks how much input a wanted count needs, then passes
 * exactly that much. The cache tests mirror each operation in a std::deque and compare contents
 * and counts.
 */
#include "audio/vqe/res_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "audio/vqe/chain_support.h"
#include "audio/vqe/fake_modules.h"
#include "audio/vqe/vqe_cache.h"

namespace {

// unique_ptr does not call its deleter on null, so a front end that create left null is simply
// dropped.
struct Destroy {
  void operator()(res_resampler* r) const { RES_resampler_destory(r); }
};
using Frontend = std::unique_ptr<res_resampler, Destroy>;

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that returns
// void.
Frontend make(int32_t in, int32_t out, int32_t side) {
  res_resampler* r = nullptr;
  EXPECT_EQ(RES_resampler_create(&r, in, out, side), 0);
  return Frontend(r);
}

// The peak is 9000 + 3000 = 12000, which leaves room in 16 bits, and the seed makes the samples
// repeat within a run.
std::vector<int16_t> signal(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-3000, 3000);
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 0.013 * double(i)) +
                                noise(rng));
  }
  return x;
}

class ResFrontend : public testing::Test {
 protected:
  void SetUp() override { vqetest::register_fakes(); }
};

TEST_F(ResFrontend, NoObjectForEqualOrUnsupportedRates) {
  for (auto [in, out] : {std::pair{16000, 16000}, {96000, 16000}, {16000, 64000}}) {
    // Starts from a non-null pattern to prove that create itself writes null. The return code is 0
    // even for unsupported rates, so callers have to look at the pointer to learn whether a
    // converter exists.
    res_resampler* r = reinterpret_cast<res_resampler*>(1);
    EXPECT_EQ(RES_resampler_create(&r, in, out, RES_RESAMPLER_PUSH), 0);
    EXPECT_EQ(r, nullptr);
  }
  res_resampler* r = nullptr;
  EXPECT_EQ(RES_resampler_create(&r, 16000, 8000, 5), RES_RESAMPLER_ERR_PARAM);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(RES_resampler_destory(nullptr), -1);
  EXPECT_EQ(RES_resampler_get_input_num(nullptr, 10, 1), -1);
}

TEST_F(ResFrontend, InputCountsForAPull) {
  // 441 samples at 44100 last as long as 160 at 16000, and the count asks for one more. The exact
  // 2:1 ratio needs no extra sample: 80 wanted, 160 read.
  EXPECT_EQ(RES_resampler_get_input_num(make(16000, 44100, 1).get(), 441, 1), 161);
  EXPECT_EQ(RES_resampler_get_input_num(make(16000, 8000, 1).get(), 80, 1), 160);
  EXPECT_EQ(RES_resampler_get_input_num(make(16000, 8000, 1).get(), 80, 0), 0);
}

TEST_F(ResFrontend, PushKeepsWhatTheDecimatorCannotTakeYet) {
  Frontend r = make(48000, 16000, RES_RESAMPLER_PUSH);
  std::vector<int16_t> x = signal(480, 1), out(200);
  int32_t got = 0;
  // Three inputs make one output. The first call keeps 1 sample, the second has 161 and keeps 2,
  // the third has 162 and keeps none: 53 + 53 + 54 = 160 = 480 / 3.
  const int32_t want[] = {53, 53, 54};  // 159, 158 + 1 and 162 samples converted
  for (int i = 0; i < 3; ++i) {
    res_resampler_frame f{x.data() + 160 * i, out.data(), 160, &got};
    ASSERT_EQ(RES_resampler_process_frame(r.get(), &f, RES_RESAMPLER_MODE_PUSH), 0);
    EXPECT_EQ(got, want[i]) << i;
  }
  res_resampler_frame f{x.data(), out.data(), 160, &got};
  EXPECT_EQ(RES_resampler_process_frame(r.get(), &f, 3), RES_RESAMPLER_ERR_PARAM);
}

// Pushing frames of random lengths gives, concatenated, exactly the one-piece conversion, and
// never more than the bound callers size their buffers with.
TEST_F(ResFrontend, PushMatchesTheOnePieceConversion) {
  const int32_t pairs[][2] = {{48000, 16000}, {48000, 8000},  {16000, 48000}, {8000, 16000},
                              {44100, 16000}, {16000, 44100}, {32000, 12000}};
  std::mt19937 rng(2025);
  for (const auto& p : pairs) {
    SCOPED_TRACE(testing::Message() << p[0] << " -> " << p[1]);
    const std::vector<int16_t> x = signal(40000, 7);
    Frontend r = make(p[0], p[1], RES_RESAMPLER_PUSH);
    std::vector<int16_t> got, buf(RES_RESAMPLER_WORK_SAMPLES);
    std::uniform_int_distribution<int32_t> len(1, 3000);
    size_t pos = 0;
    while (pos < x.size()) {
      const auto n = static_cast<int32_t>(std::min<size_t>(len(rng), x.size() - pos));
      // Taken before the call, because processing changes the held samples that the bound may
      // depend on.
      const int32_t bound = res_resampler_max_push_output(r.get(), n);
      int32_t produced = -1;
      res_resampler_frame f{x.data() + pos, buf.data(), n, &produced};
      ASSERT_EQ(RES_resampler_process_frame(r.get(), &f, RES_RESAMPLER_MODE_PUSH), 0);
      ASSERT_LE(produced, bound);
      got.insert(got.end(), buf.begin(), buf.begin() + produced);
      pos += static_cast<size_t>(n);
    }
    const std::vector<int16_t> want = vqetest::convert(p[0], p[1], x);
    // The sizes are unsigned, so a result longer than want wraps to a huge number and fails here
    // as well, before std::equal could run past the end.
    ASSERT_LE(want.size() - got.size(), 6u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  }
}

// Pulling random counts, feeding each call the input it asks for, gives exactly the wanted count
// each time (mode 1) and, concatenated, the one-piece conversion.
TEST_F(ResFrontend, PullMatchesTheOnePieceConversion) {
  const int32_t pairs[][2] = {{16000, 44100}, {16000, 8000}, {16000, 48000}, {48000, 16000},
                              {44100, 48000}, {8000, 11025}, {48000, 44100}};
  std::mt19937 rng(77);
  for (const auto& p : pairs) {
    SCOPED_TRACE(testing::Message() << p[0] << " -> " << p[1]);
    const std::vector<int16_t> x = signal(60000, 9);
    Frontend r = make(p[0], p[1], RES_RESAMPLER_PULL);
    std::vector<int16_t> got, buf(RES_RESAMPLER_WORK_SAMPLES);
    std::uniform_int_distribution<int32_t> len(1, 1500);
    size_t pos = 0;
    for (;;) {
      const int32_t wanted = len(rng);
      // Clamped at 0, since a negative count would turn into a huge offset in the size_t sum below
      // and is no valid length for the frame.
      const int32_t need = std::max(RES_resampler_get_input_num(r.get(), wanted, 1), 0);
      if (pos + static_cast<size_t>(need) > x.size()) break;
      // Goes in as the wanted count and comes back as the count delivered.
      int32_t delivered = wanted;
      res_resampler_frame f{x.data() + pos, buf.data(), need, &delivered};
      ASSERT_EQ(RES_resampler_process_frame(r.get(), &f, RES_RESAMPLER_MODE_PULL_EXACT), 0)
          << wanted << " from " << need;
      ASSERT_EQ(delivered, wanted);
      got.insert(got.end(), buf.begin(), buf.begin() + delivered);
      pos += static_cast<size_t>(need);
    }
    const std::vector<int16_t> want = vqetest::convert(p[0], p[1], x);
    ASSERT_LE(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  }
}

// A request smaller than what the last call left over takes only that much; the rest follows.
TEST_F(ResFrontend, PullNeverWritesPastTheRequest) {
  Frontend r = make(16000, 44100, RES_RESAMPLER_PULL);
  const std::vector<int16_t> x = signal(4000, 3);
  const std::vector<int16_t> want = vqetest::convert(16000, 44100, x);
  std::vector<int16_t> got;
  size_t pos = 0;
  // One input gives about 2.76 outputs, so requests for 1 or 2 samples can be smaller than what is
  // left over. The 0 checks that nothing is written at all. Together they ask for 1389 samples,
  // far fewer than want holds.
  for (int32_t wanted : {441, 1, 2, 1, 441, 3, 0, 500}) {
    const int32_t need = std::max(RES_resampler_get_input_num(r.get(), wanted, 1), 0);
    // The extra element is a marker just past the request, and it has to survive the call.
    std::vector<int16_t> buf(static_cast<size_t>(wanted) + 1, 0x7777);
    int32_t delivered = wanted;
    res_resampler_frame f{x.data() + pos, buf.data(), need, &delivered};
    ASSERT_EQ(RES_resampler_process_frame(r.get(), &f, RES_RESAMPLER_MODE_PULL_ALL), 0);
    ASSERT_GE(delivered, 0);
    ASSERT_LE(delivered, wanted);
    EXPECT_EQ(buf[static_cast<size_t>(wanted)], 0x7777) << wanted;
    got.insert(got.end(), buf.begin(), buf.begin() + delivered);
    pos += static_cast<size_t>(need);
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

// ---- caches ----

TEST(SampleCache, RandomWritesAndReadsFollowAFifo) {
  std::mt19937 rng(13);
  for (int32_t frame : {80, 160, 960, 2048}) {
    SCOPED_TRACE(frame);
    // Gives 168, 84, 14 and 6 nodes for the four frame sizes.
    const int32_t nodes = 13440 / frame;
    auto in = vqe::SampleCache::create(frame, nodes);
    auto out = vqe::SampleCache::create(frame, nodes);
    std::deque<int16_t> fifo_in, fifo_out;
    std::vector<int16_t> produced, consumed, expect;
    int16_t next = 0;
    std::uniform_int_distribution<int32_t> len(0, 14000);
    for (int step = 0; step < 400; ++step) {
      std::vector<int16_t> chunk(static_cast<size_t>(len(rng)));
      for (auto& s : chunk) s = next++;
      // A write may fill the free nodes and then all but one sample of a further frame. For an
      // empty cache of 84 nodes of 160 that is 13440 + 159 = 13599, so lengths up to 14000 also
      // reach the refusal.
      const int64_t room = int64_t{in->free_nodes()} * frame + (frame - 1) - in->partial();
      const bool fits = static_cast<int64_t>(chunk.size()) <= room;
      const int32_t used = in->used_nodes(), partial = in->partial();
      ASSERT_EQ(in->write(chunk.data(), static_cast<int32_t>(chunk.size())), fits);
      if (fits) {
        fifo_in.insert(fifo_in.end(), chunk.begin(), chunk.end());
      } else {
        // A refused write must change nothing, so the numbering goes back and the next chunk
        // continues the sequence without a gap.
        next = static_cast<int16_t>(next - static_cast<int16_t>(chunk.size()));
        ASSERT_EQ(in->used_nodes(), used);
        ASSERT_EQ(in->partial(), partial);
      }
      ASSERT_EQ(int64_t{in->used_nodes()} * frame + in->partial(),
                static_cast<int64_t>(fifo_in.size()));
      // Move whole frames on, as the processing loop does, while the output has room.
      while (in->used_nodes() > 0 && out->free_nodes() > 0) {
        // The frame is written straight into the free node and only counts once push is called;
        // pop comes last because read_node must stay valid until the comparison is done.
        std::copy_n(in->read_node(), frame, out->write_node());
        for (int32_t i = 0; i < frame; ++i) {
          ASSERT_EQ(in->read_node()[i], fifo_in.front());
          fifo_out.push_back(fifo_in.front());
          fifo_in.pop_front();
        }
        out->push();
        in->pop();
      }
      // Up to 10 more than is ready, so some reads are refused; the size check at the end of the
      // step shows that those took nothing.
      std::uniform_int_distribution<int32_t> take(0, out->ready() + 10);
      const int32_t n = take(rng);
      std::vector<int16_t> dst(static_cast<size_t>(n));
      const bool enough = n <= out->ready();
      ASSERT_EQ(out->read(dst.data(), n), enough) << n;
      if (enough) {
        for (int16_t s : dst) {
          ASSERT_EQ(s, fifo_out.front());
          fifo_out.pop_front();
        }
      }
      ASSERT_EQ(out->ready(), static_cast<int32_t>(fifo_out.size()));
    }
  }
}

TEST(SampleCache, AFullRingStaysFull) {
  auto c = vqe::SampleCache::create(160, 84);
  std::vector<int16_t> x(160 * 84 + 159, 1);
  // One sample over the limit of 13599 is refused as a whole: no node is filled, not even those
  // that would fit.
  EXPECT_FALSE(c->write(x.data(), 160 * 84 + 160));
  EXPECT_EQ(c->used_nodes(), 0);
  ASSERT_TRUE(c->write(x.data(), static_cast<int32_t>(x.size())));
  EXPECT_EQ(c->used_nodes(), 84);
  EXPECT_EQ(c->free_nodes(), 0);
  EXPECT_EQ(c->partial(), 159);
  // With 159 samples pending, one more would complete a frame that has no node to go to.
  EXPECT_FALSE(c->write(x.data(), 1));
  EXPECT_EQ(vqe::SampleCache::create(0, 4), nullptr);
}

}  // namespace
