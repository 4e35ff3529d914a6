/*
 * Exercises the resampler through two entrances: a handle interface called with small blocks, and
 * a module interface that cuts a long frame into chunks and takes either an output rate or a ratio
 * code. The handle tests also cast the opaque pointer to its internal struct to see which engine
 * was picked. Stream state carries over between calls on one object, so the output comparison
 * starts from two fresh modules.
 */
#include "qv_resample.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/resample/res_handle.h"
#include "audio/resample/signal_check.h"

namespace {

struct Destroy {
  void operator()(void* h) const { qv_resample_destroy(h); }
};
using Handle = std::unique_ptr<void, Destroy>;

Handle make(int32_t in, int32_t out, int32_t channels = 1) {
  return Handle(qv_resample_create(in, out, channels));
}

const res_handle& engine_of(const Handle& h) { return *static_cast<const res_handle*>(h.get()); }

TEST(ResampleInterface, RefusesRatesAndChannelsOutsideTheLists) {
  EXPECT_EQ(make(44100, 64000), nullptr);
  EXPECT_EQ(make(7000, 16000), nullptr);
  EXPECT_EQ(make(16000, 8000, 3), nullptr);
  EXPECT_NE(make(64000, 48000), nullptr);
}

TEST(ResampleInterface, PicksTheEngineByRatePair) {
  struct Case {
    int32_t in, out, channels;
    bool fixed, linear;
    int32_t mode;
  };
  // The mode is compared for fixed-ratio rows only, so -1 is a filler. A factor of 3 is not a
  // fixed ratio here: 48000 to 16000 goes to the linear engine, while 16000 to 48000 must set
  // neither flag.
  const Case cases[] = {
      {16000, 16000, 1, true, false, 0},  {8000, 48000, 2, true, false, 5},
      {48000, 8000, 1, true, false, 6},   {16000, 48000, 1, false, false, -1},
      {48000, 16000, 1, false, true, -1}, {44100, 16000, 1, false, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    Handle h = make(c.in, c.out, c.channels);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(engine_of(h).is_fixed_ratio != 0, c.fixed);
    EXPECT_EQ(engine_of(h).is_linear != 0, c.linear);
    if (c.fixed) {
      EXPECT_EQ(engine_of(h).mode, c.mode);
    }
  }
}

TEST(ResampleInterface, StereoTimesSixGivesSixFramesPerFrame) {
  Handle h = make(8000, 48000, 2);
  std::vector<int16_t> in(320, 100), out(2 * 1000);
  // Counts are per channel: 160 frames times 6 are 960, while the interleaved buffers hold 320
  // samples in and 1920 out.
  EXPECT_EQ(qv_resample_process(h.get(), in.data(), 160, out.data()), 960);
}

TEST(ResampleInterface, RefusesOversizedCallsAndNullArguments) {
  Handle h = make(16000, 8000);
  // One sample more than the 2048 a mono call takes; the fill of 7 shows whether a refused call
  // wrote to the output.
  std::vector<int16_t> in(2049), out(4096, 7);
  EXPECT_EQ(qv_resample_process(h.get(), in.data(), 2049, out.data()), QV_RESAMPLE_ERR_SAMPLES);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(qv_resample_get_max_output_num(h.get(), 2049), QV_RESAMPLE_ERR_SAMPLES);
  EXPECT_EQ(qv_resample_process(nullptr, in.data(), 10, out.data()), QV_RESAMPLE_ERR_NULL_ARG);
  EXPECT_EQ(qv_resample_process(h.get(), nullptr, 10, out.data()), QV_RESAMPLE_ERR_NULL_ARG);
  Handle stereo = make(16000, 48000, 2);
  EXPECT_EQ(qv_resample_get_max_output_num(stereo.get(), 161), QV_RESAMPLE_ERR_SAMPLES);
  EXPECT_EQ(qv_resample_destroy(nullptr), 0);
}

// The bound callers size their buffers with holds for every engine over a long run of calls.
TEST(ResampleInterface, MaxOutputBoundsEveryCall) {
  const int32_t pairs[][2] = {{16000, 48000}, {48000, 16000}, {8000, 48000}, {48000, 8000},
                              {44100, 16000}, {16000, 44100}, {12000, 16000}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(testing::Message() << p[0] << " -> " << p[1]);
    Handle h = make(p[0], p[1]);
    std::vector<int16_t> in = restest::sine(440, p[0], 2048, 8000);
    std::vector<int16_t> out(8 * 2048);
    // Uneven sizes on one handle leave partial groups behind: at 6 to 1, 160 samples are 26 groups
    // and 4 samples over, so a later call can give one output more than its own size suggests.
    for (int32_t n : {160, 147, 2048, 1, 480, 999}) {
      const int32_t bound = qv_resample_get_max_output_num(h.get(), n);
      const int32_t got = qv_resample_process(h.get(), in.data(), n, out.data());
      EXPECT_GE(got, 0);
      EXPECT_LE(got, bound) << n;
    }
  }
}

struct Module {
  void* instance = nullptr;
  explicit Module(int32_t in_rate, int32_t out_value) {
    res_attr attr{out_value, 0, 1};
    init_result = qv_resampler_init(&instance, in_rate, &attr);
  }
  ~Module() { qv_resampler_deinit(instance); }
  int32_t run(std::vector<int16_t>& in, std::vector<int16_t>& out) {
    vqe_module_frame a{}, b{};
    a.data = in.data();
    // The length is in bytes. b.len stays 0, so no output capacity is passed on and out must
    // already be large enough for the whole result.
    a.len = static_cast<int32_t>(in.size() * 2);
    b.data = out.data();
    return qv_resampler_frame_process(instance, &a, &b);
  }
  int32_t chunk() const {
    // Reads the int32 stored right behind the first pointer of the instance, so it depends on that
    // layout and on a successful init.
    return *reinterpret_cast<const int32_t*>(static_cast<const char*>(instance) + sizeof(void*));
  }
  int32_t init_result;
};

TEST(ResModule, ChunksAreWholeGroupsOfTheDownFactor) {
  struct Case {
    int32_t in, out, chunk;
  };
  // The chunk is the largest multiple of the down factor within 2048: 682 * 3 and 341 * 6 both
  // give 2046, while 2 and 4 divide 2048 evenly.
  for (const Case& c : {Case{48000, 16000, 2046}, Case{48000, 8000, 2046}, Case{16000, 8000, 2048},
                        Case{16000, 48000, 2048}, Case{48000, 6, 2046}, Case{48000, 4, 2048},
                        Case{16000, 2, 2048}, Case{8000, 5, 2048}}) {
    Module m(c.in, c.out);
    ASSERT_EQ(m.init_result, 0) << c.in << " " << c.out;
    EXPECT_EQ(m.chunk(), c.chunk) << c.in << " " << c.out;
  }
}

TEST(ResModule, ConvertsALongFrameInChunks) {
  Module m(48000, 8000);
  ASSERT_EQ(m.init_result, 0);
  // The 4800 samples split into 2046, 2046 and 708, which give 341 + 341 + 118 = 800 outputs.
  std::vector<int16_t> in = restest::sine(500, 48000, 4800, 10000), out(1000);
  EXPECT_EQ(m.run(in, out), 800);
}

TEST(ResModule, RefusesRatioCodesForOtherInRates) {
  for (auto [in, out] :
       {std::pair{16000, 5}, {16000, 7}, {8000, 6}, {7000, 16000}, {16000, 9000}}) {
    Module m(in, out);
    EXPECT_EQ(m.init_result, -1) << in << " " << out;
  }
  EXPECT_EQ(res_create(16000, 8000, 3, 0), nullptr);
  EXPECT_STREQ(qv_vqe_resample_get_handle()->name, "res");
}

// A ratio code runs the same conversion as its output rate.
TEST(ResModule, RatioCodeMatchesItsRate) {
  std::vector<int16_t> in = restest::sine(300, 8000, 800, 9000);
  std::vector<int16_t> a(6000), b(6000);
  Module code(8000, 5), rate(8000, 48000);
  EXPECT_EQ(code.run(in, a), 4800);
  EXPECT_EQ(rate.run(in, b), 4800);
  EXPECT_EQ(a, b);
}

}  // namespace
