/*
 * Checks how frames are routed from a source channel to the destinations bound to it. A frame
 * reaches a unit only when two independent steps have been made, in either order: bind joins
 * source and destination, and attach puts a sink at the destination. The number deliver returns
 * counts the sinks reached directly. Frames are shared pointers, so whoever drops the last
 * reference triggers the release callback. The graph belongs to the one simulated chip, and
 * system_exit clears its binds but not its sinks.
 */
#include "sim/bind_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/chip.h"
#include "support/sim_test.h"

namespace {

using sim::BindGraph;
using sim::Frame;
using sim::FrameRef;

// The answer for a pair or address that can never be bound, and for an unbind that names the wrong
// source.
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0028007u);
// The answer for a valid pair that the current binds rule out: the source is full or the
// destination is taken.
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA002800Du);

// Flattens an address to module, device, channel so that gtest can compare and print it.
std::vector<int32_t> words(const qv_chn_addr& a) { return {a.mod_id, a.dev_id, a.chn_id}; }

class BindGraphTest : public qvtest::SimTest {
 protected:
  BindGraph& graph() { return sim::bind_graph(sim::Chip::get()); }
};

struct PairCase {
  // Becomes the suffix of the test's name, so it has to be unique and free of spaces and
  // punctuation other than the underscore.
  const char* name;
  qv_chn_addr src, dst;
  qv_err_code expect;
};

class BindGraphPairTest : public BindGraphTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(BindGraphPairTest, AcceptsThePairsOfTheApplicationOnly) {
  const PairCase& c = GetParam();
  EXPECT_EQ(graph().bind(c.src, c.dst), c.expect);
  // An accepted pair comes apart again with 0. A refused pair is just as illegal to unbind, so the
  // answer follows from the expected bind result.
  EXPECT_EQ(graph().unbind(c.src, c.dst), c.expect == 0 ? 0 : kIllegal);
}

// Several rows sit on a limit and have a partner one step past it: channel 15 of module 16 binds
// and 16 does not, group 255 of module 7 binds and 256 does not, channel 127 of module 8 binds and
// 128 does not.
INSTANTIATE_TEST_SUITE_P(
    Pairs, BindGraphPairTest,
    ::testing::Values(PairCase{"vi_vpss", {16, 0, 15}, {7, 255, 0}, 0},
                      PairCase{"vi_venc", {16, 0, 0}, {8, 0, 127}, 0},
                      PairCase{"vi_vo", {16, 0, 0}, {15, 39, 63}, 0},
                      PairCase{"vpss_venc", {7, 3, 3}, {8, 0, 0}, 0},
                      PairCase{"vpss_vo", {7, 0, 1}, {15, 0, 0}, 0},
                      PairCase{"vpss_vda", {7, 0, 1}, {63, 0, 127}, 0},
                      PairCase{"vdec_vpss", {5, 0, 127}, {7, 0, 0}, 0},
                      PairCase{"vdec_vo", {5, 0, 3}, {15, 2, 1}, 0},
                      PairCase{"vo_vo", {15, 1, 0}, {15, 2, 3}, 0},
                      PairCase{"ai_aenc", {21, 1, 19}, {23, 0, 48}, 0},
                      PairCase{"ai_ao", {21, 0, 0}, {22, 1, 8}, 0},
                      PairCase{"venc_vpss", {8, 0, 0}, {7, 0, 0}, kIllegal},
                      PairCase{"vi_ao", {16, 0, 0}, {22, 0, 0}, kIllegal},
                      PairCase{"adec_ao", {24, 0, 0}, {22, 0, 0}, kIllegal},
                      PairCase{"unknown_module", {99, 0, 0}, {7, 0, 0}, kIllegal},
                      PairCase{"vi_chn_16", {16, 0, 16}, {7, 0, 0}, kIllegal},
                      PairCase{"vpss_grp_256", {16, 0, 0}, {7, 256, 0}, kIllegal},
                      PairCase{"venc_chn_128", {7, 0, 0}, {8, 0, 128}, kIllegal},
                      PairCase{"negative_chn", {21, 0, -1}, {23, 0, 0}, kIllegal},
                      PairCase{"ao_dev_2", {21, 0, 0}, {22, 2, 0}, kIllegal}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindGraphTest, ASourceFeeds64DestinationsAndADestinationHasOneSource) {
  const qv_chn_addr vi{16, 0, 0};
  for (int32_t grp = 0; grp < 64; ++grp) ASSERT_EQ(graph().bind(vi, {7, grp, 0}), 0) << grp;
  // The 65th destination is refused although group 64 itself is free.
  EXPECT_EQ(graph().bind(vi, {7, 64, 0}), kNotPerm);
  EXPECT_EQ(graph().bind({16, 0, 1}, {7, 5, 0}), kNotPerm);
  // Binding an existing pair again is an error, not a silent success.
  EXPECT_EQ(graph().bind(vi, {7, 5, 0}), kNotPerm);
  // Group 5 belongs to channel 0, so channel 1 cannot release it. The list below still has all 64
  // entries.
  EXPECT_EQ(graph().unbind({16, 0, 1}, {7, 5, 0}), kIllegal);
  qv_bind_dest_list list;
  ASSERT_EQ(graph().dests_of(vi, &list), 0);
  ASSERT_EQ(list.num, 64u);
  EXPECT_EQ(words(list.mpp_chn[63]), (std::vector<int32_t>{7, 63, 0}));
  ASSERT_EQ(graph().unbind(vi, {7, 5, 0}), 0);
  EXPECT_EQ(graph().unbind(vi, {7, 5, 0}), 0);  // nothing bound any more: nothing to do
  // The unbind freed one place, so the destination refused above now fits.
  EXPECT_EQ(graph().bind(vi, {7, 64, 0}), 0);
  ASSERT_EQ(graph().dests_of(vi, &list), 0);
  // Removing entry 5 moves the later ones down by one: group 6 goes from index 6 to 5, group 63 to
  // index 62, and the new group 64 lands at index 63.
  EXPECT_EQ(words(list.mpp_chn[5]), (std::vector<int32_t>{7, 6, 0}));  // order kept
  EXPECT_EQ(words(list.mpp_chn[63]), (std::vector<int32_t>{7, 64, 0}));
}

// A fake unit channel: counts what reaches it and keeps the last frame.
struct FakeSink {
  std::atomic<int> frames{0};
  // Holds a reference, so the frame's release callback cannot run until this is reset or
  // overwritten.
  FrameRef kept;
  std::vector<int32_t> at;
  // The closure captures this, so the sink must outlive every delivery that can still reach it.
  sim::FrameSink fn() {
    return [this](const qv_chn_addr& a, const FrameRef& f) {
      at = words(a);
      kept = f;
      ++frames;
      return true;
    };
  }
};

TEST_F(BindGraphTest, AFrameTravelsFromAFakeSourceToAFakeSinkAndGoesBackOnce) {
  FakeSink vpss, other;
  graph().attach({7, 0, 3}, vpss.fn());  // a processing group takes frames as a whole
  graph().attach({7, 1, 0}, other.fn());
  // The bind names channel 0 while the sink was attached with channel 3; both mean group 0.
  ASSERT_EQ(graph().bind({16, 0, 0}, {7, 0, 0}), 0);

  int released = 0;
  auto frame = std::make_shared<Frame>(0x40001000u, 4096u, 17, [&] { ++released; });
  EXPECT_EQ(graph().deliver({16, 2, 0}, frame), 1);  // the source's device does not count
  EXPECT_EQ(vpss.frames, 1);
  EXPECT_EQ(other.frames, 0);
  // The sink is told the address from the bind, not the one it was attached with.
  EXPECT_EQ(vpss.at, (std::vector<int32_t>{7, 0, 0}));
  EXPECT_EQ(vpss.kept->phys, 0x40001000u);
  EXPECT_EQ(vpss.kept->block, 17);
  // Drops the test's own reference, which leaves the sink's copy as the last one.
  frame.reset();
  EXPECT_EQ(released, 0);  // the sink still holds it
  vpss.kept.reset();
  EXPECT_EQ(released, 1);

  // Unbound sources and bound destinations without a unit reach nobody.
  EXPECT_EQ(graph().deliver({16, 0, 1}, std::make_shared<Frame>(0, 0)), 0);
  // A bind needs no attached unit to succeed; frames sent along it simply count as 0.
  ASSERT_EQ(graph().bind({16, 0, 1}, {8, 0, 0}), 0);
  EXPECT_EQ(graph().deliver({16, 0, 1}, std::make_shared<Frame>(0, 0)), 0);
  // Detaching ignores the channel as well: this removes the sink attached as channel 3.
  graph().detach({7, 0, 0});
  EXPECT_EQ(graph().deliver({16, 0, 0}, std::make_shared<Frame>(0, 0)), 0);
}

TEST_F(BindGraphTest, AUnitMayDeliverOnToItsOwnDestinations) {
  FakeSink venc;
  int released = 0;
  // Processing group 0 passes every frame on from its channel 1.
  graph().attach({7, 0, 0}, [&](const qv_chn_addr&, const FrameRef& f) {
    // Calls deliver from inside a delivery, so the graph must not hold a lock across the sink call
    // that the inner call would wait for.
    return graph().deliver({7, 0, 1}, f) == 1;
  });
  graph().attach({8, 0, 2}, venc.fn());
  ASSERT_EQ(graph().bind({16, 0, 0}, {7, 0, 0}), 0);
  ASSERT_EQ(graph().bind({7, 0, 1}, {8, 0, 2}), 0);
  // The result is 1, not 2: the outer call counts the group's sink, and the encoder's is counted
  // by the inner call.
  EXPECT_EQ(graph().deliver({16, 0, 0}, std::make_shared<Frame>(1, 1, -1, [&] { ++released; })), 1);
  EXPECT_EQ(venc.frames, 1);
  EXPECT_EQ(venc.at, (std::vector<int32_t>{8, 0, 2}));
  venc.kept.reset();
  EXPECT_EQ(released, 1);
}

TEST_F(BindGraphTest, SystemExitDropsBindsButKeepsTheUnits) {
  FakeSink aenc;
  graph().attach({23, 0, 0}, aenc.fn());
  ASSERT_EQ(graph().bind({21, 0, 0}, {23, 0, 0}), 0);
  sim::Chip::get().system_exit();
  qv_bind_dest_list list;
  // A source without binds is a valid question with an empty answer, not an error.
  ASSERT_EQ(graph().dests_of({21, 0, 0}, &list), 0);
  EXPECT_EQ(list.num, 0u);
  EXPECT_EQ(graph().deliver({21, 0, 0}, std::make_shared<Frame>(0, 0)), 0);
  // Binding again is enough for frames to flow, because the sink stayed attached.
  ASSERT_EQ(graph().bind({21, 0, 0}, {23, 0, 0}), 0);
  EXPECT_EQ(graph().deliver({21, 0, 0}, std::make_shared<Frame>(0, 0)), 1);
}

TEST_F(BindGraphTest, DetachWaitsForADeliveryInProgress) {
  std::atomic<bool> inside{false}, done{false};
  graph().attach({8, 0, 0}, [&](const qv_chn_addr&, const FrameRef&) {
    inside = true;
    // Keeps the delivery open long enough for detach to be called in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    return true;
  });
  ASSERT_EQ(graph().bind({7, 0, 0}, {8, 0, 0}), 0);
  std::thread producer([&] { graph().deliver({7, 0, 0}, std::make_shared<Frame>(0, 0)); });
  while (!inside) std::this_thread::yield();
  graph().detach({8, 0, 0});
  // Once detach returns, no sink call is still running, so a unit may free what its sink uses. An
  // early return would find done still false.
  EXPECT_TRUE(done);
  producer.join();
  EXPECT_EQ(graph().deliver({7, 0, 0}, std::make_shared<Frame>(0, 0)), 0);
}

}  // namespace
